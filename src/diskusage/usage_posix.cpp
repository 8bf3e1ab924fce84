#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "diskusage/usage.h"

namespace tb::diskusage {

Result<uint64_t> Usage(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return Fail(SysError("statvfs", p, EINVAL));
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return Fail(SysError("statvfs", p, errno));
  // f_bavail counts the blocks an unprivileged user may still use, in units
  // of the fragment size f_frsize (not f_bsize).
  uint64_t blocks = st.f_bavail;
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (unit != 0 && blocks > std::numeric_limits<uint64_t>::max() / unit) {
    return std::numeric_limits<uint64_t>::max();
  }
  return blocks * unit;
}

}  // namespace tb::diskusage
