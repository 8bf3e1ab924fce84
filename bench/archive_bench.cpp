// Drives the archive stream for scripts/bench-archive, which times it
// against tar, gzip and pigz on the same tree:
//   archive_bench write <dir> [threads]  archive of <dir> to standard output;
//                                        threads 1 is the single-stream writer
//   archive_bench extract <file> <dir>   unpacks <file> into <dir>
//   archive_bench threads                the compression threads WriteTarGz uses
//   archive_bench scrub <file> [sha256]  the scrub's reading of <file>: its
//                                        digest compared with sha256, or
//                                        without it, inflated as well
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "archive/archive.h"
#include "archive/scrub.h"
#include "base/fd.h"
#include "base/io.h"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  tb::Result<void> r;
  if (cmd == "write" && (argc == 3 || argc == 4)) {
    tb::FdWriter out(STDOUT_FILENO, "stdout");
    r = argc == 4 ? tb::archive::detail::WriteTarGz(out, argv[2], std::atoi(argv[3]))
                  : tb::archive::WriteTarGz(out, argv[2]);
  } else if (cmd == "extract" && argc == 4) {
    r = tb::archive::Extract(argv[2], argv[3]);
  } else if (cmd == "scrub" && (argc == 3 || argc == 4)) {
    tb::Fd fd(::open(argv[2], O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      std::perror(argv[2]);
      return 1;
    }
    auto found = tb::archive::ScrubFile(fd.get(), argv[2], argc == 4 ? argv[3] : "", {});
    if (!found) {
      r = tb::Fail(found.error());
    } else if (!found->Damage.empty()) {
      r = tb::Fail(found->Damage);
    }
  } else if (cmd == "threads" && argc == 2) {
    std::printf("%d\n", tb::archive::detail::CompressionThreads());
  } else {
    std::fprintf(stderr,
                 "usage: archive_bench write <dir> [threads] | extract <file> <dir> | "
                 "scrub <file> [sha256] | threads\n");
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "archive_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
