// Drives the off-site upload for scripts/bench-offsite, which times it
// against one `curl -T` PUT of the same file to the same stand-in:
//   offsite_bench serve          the stand-in bucket (bodies hashed, not
//                                kept) on a free port, printed on a line;
//                                it ends when standard input ends
//   offsite_bench upload PORT FILE [RECIPIENT...]
//                                uploads FILE as an archive, as the
//                                service does (encrypted to the age
//                                recipients, if any), and prints the part
//                                size and the peak resident memory
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "bucket.h"
#include "offsite/uploader.h"
#include "rss.h"

namespace {

int Serve() {
  tb::sim::BucketOptions o;
  o.keepBodies = false;
  tb::sim::Bucket b(o);
  if (auto r = b.Start(); !r) {
    std::fprintf(stderr, "offsite_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", b.Port());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

int Upload(int port, const char* file, std::vector<std::string> recipients) {
  tb::sim::BucketOptions o;  // the same defaults as the server's
  tb::offsite::Settings s;
  s.Cfg.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  s.Cfg.Region = o.region;
  s.Cfg.Bucket = o.bucket;
  s.Cfg.PathStyle = true;
  s.Cfg.AccessKeyID = o.accessKey;
  s.Cfg.SecretAccessKeyFile = "/unused";
  s.Secret = o.secret;
  s.Cfg.AgeRecipients = std::move(recipients);
  tb::offsite::Service env;
  static std::ostream quiet(nullptr);  // no buffer: the log lines are dropped
  env.Log = std::make_shared<tb::Logger>(quiet);
  auto u = tb::offsite::Uploader::New(s, std::move(env));
  if (!u) {
    std::fprintf(stderr, "offsite_bench: %s\n", u.error().Message().c_str());
    return 1;
  }
  tb::Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::perror(file);
    return 1;
  }
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (auto r = (*u)->Upload({}, "tessik-20260101-000000.tar.gz", fd.get()); !r) {
    std::fprintf(stderr, "offsite_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "part %lld bytes, %d in flight, peak RSS %ld KiB\n",
               static_cast<long long>(tb::offsite::PartSize(size, (*u)->tuning.minPart)),
               (*u)->tuning.parallel, RssKiB("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 2) return Serve();
  if (cmd == "upload" && argc >= 4) {
    return Upload(std::atoi(argv[2]), argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  std::fprintf(stderr, "usage: offsite_bench serve | upload PORT FILE [RECIPIENT...]\n");
  return 2;
}
