#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/io.h"

namespace tb {

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                             Env* env) {
  std::string tmp = path.string() + ".tmp";
  // Whatever a crash or someone else left at the temporary name goes first,
  // and the name is then created afresh without following a link: a planted
  // link would otherwise have its target overwritten, and the file renamed
  // into place would not be the one just written.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", tmp, errno));
  // What failed to be written whole goes again: on a full disk it holds
  // space that is needed elsewhere.
  auto failed = [&](const Error& e) {
    (void)::unlink(tmp.c_str());
    return Fail(e);
  };
  // The umask may have taken bits away; set them exactly.
  if (::fchmod(fd.get(), mode) != 0) return failed(SysError("chmod", tmp, errno));
  if (auto w = FdWriter(fd.get(), tmp, env).Write(data); !w) return failed(w.error());
  if (::fsync(fd.get()) != 0) return failed(SysError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return failed(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(SysError("rename", tmp + " " + path.string(), errno));
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> SyncDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir.string(), errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", dir.string(), errno));
  return {};
}

Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", partial.string(), errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir.string(), ENOTDIR));
  return {};
}

}  // namespace tb
