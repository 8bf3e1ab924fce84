// Drives the archive stream for scripts/bench-archive, which times it
// against tar and gzip on the same tree:
//   archive_bench write <dir>            archive of <dir> to standard output
//   archive_bench extract <file> <dir>   unpacks <file> into <dir>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "archive/archive.h"
#include "base/io.h"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  tb::Result<void> r;
  if (cmd == "write" && argc == 3) {
    tb::FdWriter out(STDOUT_FILENO, "stdout");
    r = tb::archive::WriteTarGz(out, argv[2]);
  } else if (cmd == "extract" && argc == 4) {
    r = tb::archive::Extract(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: archive_bench write <dir> | extract <file> <dir>\n");
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "archive_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
