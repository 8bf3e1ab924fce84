// Drives the archive stream for scripts/bench-archive, which times it
// against tar, gzip and pigz on the same tree:
//   archive_bench write <dir> [threads]  archive of <dir> to standard output;
//                                        threads 1 is the single-stream writer
//   archive_bench extract <file> <dir>   unpacks <file> into <dir>
//   archive_bench threads                the compression threads WriteTarGz uses
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "archive/archive.h"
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
  } else if (cmd == "threads" && argc == 2) {
    std::printf("%d\n", tb::archive::detail::CompressionThreads());
  } else {
    std::fprintf(stderr,
                 "usage: archive_bench write <dir> [threads] | extract <file> <dir> | threads\n");
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "archive_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
