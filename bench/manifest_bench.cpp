// How much memory decoding a large manifest takes: the text buffered whole
// and parsed into a tree ("tree"), against decoding it while it is read
// ("stream"). Each way runs in a process of its own and prints the growth of
// the peak resident size over the size before decoding, and the time taken.
//   manifest_bench [entries]   default 300000

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/hash.h"
#include "base/io.h"
#include "protocol/protocol.h"
#include "rss.h"

namespace {

// A manifest shaped like a large instance's: many repositories with their
// object files, each with a digest.
void Generate(const std::string& file, long n) {
  std::ofstream out(file, std::ios::binary);
  out << R"({"instance_id":"bench","created_at":"2025-12-15T02:43:09Z","files":[)";
  for (long i = 0; i < n; ++i) {
    if (i > 0) out << ',';
    std::string digest = tb::Sha256Hex(std::to_string(i));
    out << R"({"path":"data/repos/org-)" << i % 97 << "/repo-" << i % 1013 << ".git/objects/"
        << digest.substr(0, 2) << '/' << digest.substr(2, 38) << R"(","size":)" << 1000 + i
        << R"(,"mtime":1765766589123,"mode":33188,"sha256":")" << digest << "\"}";
  }
  out << "]}\n";
}

int Measure(const std::string& mode, const std::string& file) {
  long before = RssKiB("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  tb::Result<tb::protocol::Manifest> m;
  if (mode == "tree") {
    // The baseline: the body kept whole, then parsed into a tree.
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string body = buf.str();
    nlohmann::json j = nlohmann::json::parse(body);
    m = tb::protocol::ManifestFromJson(j);
  } else {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    tb::FdReader r(fd, file);
    m = tb::protocol::ManifestFromReader(r);
    ::close(fd);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!m) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), m.error().Message().c_str());
    return 1;
  }
  long peak = RssKiB("VmHWM:");
  std::printf("%-6s entries=%zu peak_growth=%.1f MiB time=%.2f s\n", mode.c_str(), m->Files.size(),
              static_cast<double>(peak - before) / 1024, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return Measure(argv[1], argv[2]);
  long n = argc > 1 ? std::atol(argv[1]) : 300000;
  std::string file = "/tmp/manifest_bench." + std::to_string(::getpid()) + ".json";
  Generate(file, n);
  std::ifstream size(file, std::ios::binary | std::ios::ate);
  std::printf("manifest: %ld entries, %.1f MiB of text\n", n,
              static_cast<double>(size.tellg()) / (1 << 20));
  std::fflush(stdout);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
  int rc = 0;
  for (const char* mode : {"tree", "stream"}) {
    std::string cmd = std::string(self) + " " + mode + " " + file;
    if (std::system(cmd.c_str()) != 0) rc = 1;
  }
  ::unlink(file.c_str());
  return rc;
}
