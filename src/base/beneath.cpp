#include "base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>

namespace tb {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool unsafeComponent(std::string_view c) {
  return c.empty() || c == "." || c == "..";
}

std::string join(std::string_view shown, std::string_view rel) {
  std::string out(shown);
  if (!rel.empty()) {
    out += '/';
    out += rel;
  }
  return out;
}

// The directory rel below root in one step, where the system can refuse
// every link and every way out of root on its own; rel must hold no unsafe
// component. An invalid Fd when it can't, or when the step fails: the way
// one component at a time then decides, with its own errors.
Fd openDirAtOnce(int root, std::string_view rel) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  std::string path(rel);
  struct open_how how {};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return Fd(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
#else
  (void)root;
  (void)rel;
  return Fd(-1);
#endif
}

bool safePath(std::string_view rel) {
  for (;;) {
    std::size_t slash = rel.find('/');
    if (unsafeComponent(rel.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<Fd> OpenDirBeneath(int root, std::string_view shown, std::string_view rel, Descend how) {
  // Where the directories are there already (the usual case), one call
  // replaces one per component.
  if (!rel.empty() && safePath(rel)) {
    if (Fd at = openDirAtOnce(root, rel); at.get() >= 0) return at;
  }
  Fd cur(::openat(root, ".", kDirFlags));
  if (cur.get() < 0) return Fail(SysError("open", shown, errno));
  if (rel.empty()) return cur;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string comp(rel.substr(start, end - start));
    std::string_view upTo = rel.substr(0, end);
    if (unsafeComponent(comp)) return Fail(SysError("open", join(shown, upTo), EINVAL));
    for (int attempt = 0;; ++attempt) {
      Fd next(::openat(cur.get(), comp.c_str(), kDirFlags));
      if (next.get() >= 0) {
        cur = std::move(next);
        break;
      }
      // A link refused by O_NOFOLLOW reports ELOOP or ENOTDIR depending on
      // the flags; either way it is something in the way.
      int err = errno == ELOOP ? ENOTDIR : errno;
      if (how == Descend::Existing || attempt > 0 || (err == ENOTDIR && how != Descend::Replace)) {
        return Fail(SysError("open", join(shown, upTo), err));
      }
      if (err == ENOTDIR) {
        if (::unlinkat(cur.get(), comp.c_str(), 0) != 0) {
          return Fail(SysError("remove", join(shown, upTo), errno));
        }
      } else if (err != ENOENT) {
        return Fail(SysError("open", join(shown, upTo), err));
      }
      // EEXIST: made meanwhile by someone else; the next open decides.
      if (::mkdirat(cur.get(), comp.c_str(), 0750) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", join(shown, upTo), errno));
      }
    }
    if (end == rel.size()) return cur;
    start = end + 1;
  }
}

Result<ParentBeneath> OpenParentBeneath(const std::filesystem::path& root, std::string_view rel,
                                        Descend how) {
  std::size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (unsafeComponent(name)) return Fail(SysError("open", join(root.native(), rel), EINVAL));
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return Fail(SysError("open", root.native(), errno));
  auto dir = OpenDirBeneath(top.get(), root.native(), parent, how);
  if (!dir) return Fail(dir.error());
  return ParentBeneath{std::move(*dir), std::string(name)};
}

}  // namespace tb
