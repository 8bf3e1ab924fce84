#include "archive/scrub.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "archive/stream.h"
#include "base/hash.h"
#include "base/io.h"

namespace tb::archive {

const Error ErrDamaged("archief beschadigd");

std::string detail::DigestDifference(std::string_view got, std::string_view want) {
  return "SHA-256 " + std::string(got) + " in plaats van " + std::string(want);
}

namespace {

// Large enough that a read costs little more than the disk's own time,
// small enough that a pause for the work lock comes soon.
constexpr std::size_t kScrubChunk = 1 << 20;

// The file at fd read from offset 0 with pread, hashed as it goes, with the
// pause before every read but the first. Its own errors are kept, so that
// the gzip layer's can be told apart from them.
class ScrubSource final : public Reader {
 public:
  ScrubSource(int fd, const std::string& name, const ScrubPause& pause)
      : fd_(fd), name_(name), pause_(pause) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (err_) return Fail(*err_);
    if (eof_ || n == 0) return 0;
    if (started_ && pause_) {
      if (Result<void> p = pause_(offset_); !p) return failed(p.error());
    }
    started_ = true;
    n = std::min(n, kScrubChunk);
    ssize_t got;
    do {
      got = ::pread(fd_, buf, n, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return failed(SysError("read", name_, errno));
    if (got == 0) {
      eof_ = true;
      return 0;
    }
    sha_.Update(buf, static_cast<std::size_t>(got));
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset_), got, POSIX_FADV_DONTNEED);
    offset_ += static_cast<uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  const std::optional<Error>& Err() const { return err_; }
  uint64_t Offset() const { return offset_; }
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  Result<std::size_t> failed(Error e) {
    err_ = e;
    return Fail(std::move(e));
  }

  int fd_;
  const std::string& name_;
  const ScrubPause& pause_;
  Sha256 sha_;
  uint64_t offset_ = 0;
  bool started_ = false, eof_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<ScrubResult> ScrubFile(int fd, const std::string& name, std::string_view want,
                              const ScrubPause& pause) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ScrubSource src(fd, name, pause);
  std::unique_ptr<char[]> buf(new char[kScrubChunk]);
  ScrubResult out;
  if (want.empty()) {
    Result<std::unique_ptr<Reader>> gz = detail::NewGzipReader(src);
    if (!gz) return Fail(gz.error());
    for (;;) {
      Result<std::size_t> n = (*gz)->Read(buf.get(), kScrubChunk);
      if (n && *n > 0) continue;
      if (n) break;
      if (src.Err()) return Fail(*src.Err());
      out.Damage = n.error().Message() + " (na " + std::to_string(src.Offset()) + " bytes)";
      break;
    }
  }
  // What the gzip layer left unread (after damage) still counts for the
  // digest, and without want nothing has been read yet.
  for (;;) {
    Result<std::size_t> n = src.Read(buf.get(), kScrubChunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  out.Sha256 = src.HexDigest();
  if (!want.empty() && out.Sha256 != want) {
    out.Damage = detail::DigestDifference(out.Sha256, want);
  }
  return out;
}

void IdleIOPriority() {
  // From linux/ioprio.h, which not every C library ships: the class sits
  // above the 13 bits of the level; the idle class has no levels.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  // With who "process" and id 0 the kernel sets the calling thread's.
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

}  // namespace tb::archive
