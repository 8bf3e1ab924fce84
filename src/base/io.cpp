/*
 * Implements byte streams over file descriptors and memory, hiding interrupted system calls and
 * partial writes from callers.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env.h"

namespace tb {

const Error ErrUnexpectedEOF("onverwacht einde van de gegevens");
const Error ErrCanceled("geannuleerd");
const Error ErrDeadline("tijdslimiet verstreken");

Result<void> FdWriter::Write(std::string_view data) {
  // Asked once for the full length before the first byte goes out, so a refused write leaves the
  // file untouched.
  if (env_ != nullptr && !env_->MayWrite(data.size())) {
    return Fail(SysError("write", name_, ENOSPC));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name_, errno));
    }
    // The kernel may take less than offered: of 10 bytes with 4 taken, the next round writes the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", name_, errno));
  }
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  // Once all data is consumed this is 0, which signals the end.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace tb
