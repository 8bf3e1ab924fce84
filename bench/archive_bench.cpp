// Drives the archive stream for scripts/bench-archive, which times it
// against tar, gzip and pigz on the same tree:
//   archive_bench write <dir> [threads]  archive of <dir> to standard output;
//                                        threads 1 is the single-stream writer
//   archive_bench write-checked <dir>    the same as the service writes it: each
//                                        file's content and the output hashed,
//                                        the members kept
//   archive_bench extract <file> <dir>   unpacks <file> into <dir>
//   archive_bench readback <dir> <file>  writes the archive of <dir> to <file> as
//                                        the service does, flushes it, then reads
//                                        it back from the disk and prints the
//                                        seconds the reading back took
//   archive_bench dropcache <file>       flushes <file> and drops its cached pages
//   archive_bench threads                the compression threads WriteTarGz uses
//   archive_bench scrub <file> [sha256]  the scrub's reading of <file>: its
//                                        digest compared with sha256, or
//                                        without it, inflated as well
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/scrub.h"
#include "base/fd.h"
#include "base/io.h"

namespace {

// The writing of the service: content digests kept, the output hashed.
tb::Result<void> writeChecked(tb::Writer& out, const char* dir, tb::archive::MemberList& members,
                              std::string& sha256) {
  tb::archive::HashingWriter hashed(out);
  tb::archive::WriteOptions opt;
  opt.OnMember = [&members](const tb::archive::Member& m) -> tb::Result<void> {
    members.Add(m.Path, m.Size, m.Sha256);
    return {};
  };
  TB_TRY(tb::archive::WriteTarGz(hashed, dir, opt));
  sha256 = hashed.HexDigest();
  return {};
}

tb::Result<void> readBack(const char* dir, const char* file) {
  tb::Fd fd(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (fd.get() < 0) return tb::Fail(tb::SysError("open", file, errno));
  tb::FdWriter w(fd.get(), file);
  tb::archive::MemberList members;
  std::string sha256;
  TB_TRY(writeChecked(w, dir, members, sha256));
  if (::fsync(fd.get()) != 0) return tb::Fail(tb::SysError("sync", file, errno));
  auto t0 = std::chrono::steady_clock::now();
  tb::Result<std::string> diff = tb::archive::ReadBack(file, sha256, &members);
  auto t1 = std::chrono::steady_clock::now();
  if (!diff) return tb::Fail(diff.error());
  if (!diff->empty()) return tb::Fail("verschil: " + *diff);
  std::printf("%.6f\n", std::chrono::duration<double>(t1 - t0).count());
  return {};
}

tb::Result<void> dropCache(const char* file) {
  tb::Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tb::Fail(tb::SysError("open", file, errno));
  if (::fsync(fd.get()) != 0) return tb::Fail(tb::SysError("sync", file, errno));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  tb::Result<void> r;
  if (cmd == "write" && (argc == 3 || argc == 4)) {
    tb::FdWriter out(STDOUT_FILENO, "stdout");
    r = argc == 4 ? tb::archive::detail::WriteTarGz(out, argv[2], std::atoi(argv[3]))
                  : tb::archive::WriteTarGz(out, argv[2]);
  } else if (cmd == "write-checked" && argc == 3) {
    tb::FdWriter out(STDOUT_FILENO, "stdout");
    tb::archive::MemberList members;
    std::string sha256;
    r = writeChecked(out, argv[2], members, sha256);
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
  } else if (cmd == "readback" && argc == 4) {
    r = readBack(argv[2], argv[3]);
  } else if (cmd == "dropcache" && argc == 3) {
    r = dropCache(argv[2]);
  } else if (cmd == "threads" && argc == 2) {
    std::printf("%d\n", tb::archive::detail::CompressionThreads());
  } else {
    std::fprintf(
        stderr,
        "usage: archive_bench write <dir> [threads] | write-checked <dir> | extract "
        "<file> <dir> | readback <dir> <file> | dropcache <file> | scrub <file> [sha256] | "
        "threads\n");
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "archive_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
