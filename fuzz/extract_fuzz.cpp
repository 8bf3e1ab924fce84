// Arbitrary bytes into the extractor: whatever it accepts or refuses, nothing
// may appear outside its target directory, no link may appear at all, and
// every file that appears has a logical path.
// The first byte picks the layer: even feeds the rest as it is (gzip layer
// first), odd wraps the rest in a gzip member so the tar layer is reached
// without the fuzzer having to find valid deflate data.
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/archive.h"
#include "base/io.h"
#include "protocol/logical.h"

namespace fs = std::filesystem;

namespace {

std::string Gzip(const uint8_t* data, size_t size) {
  std::string out(compressBound(size) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const fs::path& Parent() {
  static const fs::path parent = [] {
    std::string tmpl = (fs::temp_directory_path() / "tb-extract-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    return fs::path(tmpl);
  }();
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path& parent = Parent();
  const fs::path target = parent / "target";
  std::string input = (data[0] & 1) != 0
                          ? Gzip(data + 1, size - 1)
                          : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  tb::StringReader src(std::move(input));
  // A refusal is as good an outcome as a success: what counts is what the
  // extractor left on disk, checked below either way.
  [[maybe_unused]] tb::Result<void> outcome = tb::archive::ExtractReader(src, target);

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(parent, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(parent).string();
    if (rel != "target" && rel.rfind("target/", 0) != 0) {
      std::fprintf(stderr, "outside the target: %s\n", p.c_str());
      abort();
    }
    auto st = it->symlink_status(ec);
    if (!ec && st.type() != fs::file_type::regular && st.type() != fs::file_type::directory) {
      std::fprintf(stderr, "not a file or directory: %s\n", p.c_str());
      abort();
    }
    if (!ec && st.type() == fs::file_type::regular &&
        !tb::protocol::CleanLogical(p.lexically_relative(target).string())) {
      std::fprintf(stderr, "not a logical path: %s\n", p.c_str());
      abort();
    }
  }
  fs::remove_all(target, ec);
  return 0;
}
