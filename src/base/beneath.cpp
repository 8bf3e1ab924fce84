/*
 * Walks down a relative path one component at a time, opening each relative to the descriptor of
 * the directory before it, so a link swapped in higher up cannot redirect the rest.
 * OpenParentBeneath splits off the last name and hands the remainder to OpenDirBeneath, which
 * calls OpenStepBeneath per component. Missing or blocking entries are dealt with in that step
 * alone.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tb {

namespace {

// O_NOFOLLOW guards only the last part of a path, so opens with these flags must name a single
// component.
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

}  // namespace

Result<StepBeneath> OpenStepBeneath(int parent, std::string_view name, std::string_view shown,
                                    Descend how, bool makeFirst) {
  std::string comp(name);
  if (unsafeComponent(comp)) return Fail(SysError("open", shown, EINVAL));
  StepBeneath step;
  auto make = [&]() -> Result<void> {
    if (::mkdirat(parent, comp.c_str(), 0750) == 0) {
      step.made = true;
    } else if (errno != EEXIST) {  // EEXIST: made meanwhile; the next open decides
      return Fail(SysError("mkdir", shown, errno));
    }
    return {};
  };
  bool mayMake = how != Descend::Existing;
  if (makeFirst && mayMake) TB_TRY(make());
  // At most two opens: under Replace with a file in the way, attempt 0 gets ENOTDIR, the file is
  // unlinked and the directory made, and attempt 1 decides. A mkdir done up front uses up the
  // first attempt.
  for (int attempt = makeFirst && mayMake ? 1 : 0;; ++attempt) {
    step.dir = Fd(::openat(parent, comp.c_str(), kDirFlags));
    if (step.dir.get() >= 0) return step;
    // A link refused by O_NOFOLLOW reports ELOOP or ENOTDIR depending on
    // the flags; either way it is something in the way.
    int err = errno == ELOOP ? ENOTDIR : errno;
    if (!mayMake || attempt > 0 || (err == ENOTDIR && how != Descend::Replace)) {
      return Fail(SysError("open", shown, err));
    }
    if (err == ENOTDIR) {
      if (::unlinkat(parent, comp.c_str(), 0) != 0) return Fail(SysError("remove", shown, errno));
    } else if (err != ENOENT) {
      return Fail(SysError("open", shown, err));
    }
    TB_TRY(make());
  }
}

Result<Fd> OpenDirBeneath(int root, std::string_view shown, std::string_view rel, Descend how) {
  Fd cur(::openat(root, ".", kDirFlags));
  if (cur.get() < 0) return Fail(SysError("open", shown, errno));
  if (rel.empty()) return cur;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto step = OpenStepBeneath(cur.get(), rel.substr(start, end - start),
                                join(shown, rel.substr(0, end)), how);
    if (!step) return Fail(step.error());
    // The move closes the parent only now, after the child has been opened through it.
    cur = std::move(step->dir);
    if (end == rel.size()) return cur;
    start = end + 1;
  }
}

Result<ParentBeneath> OpenParentBeneath(const std::filesystem::path& root, std::string_view rel,
                                        Descend how) {
  std::size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Checked before the descent, so a refused last name leaves no newly made directories behind.
  if (unsafeComponent(name)) return Fail(SysError("open", join(root.native(), rel), EINVAL));
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return Fail(SysError("open", root.native(), errno));
  auto dir = OpenDirBeneath(top.get(), root.native(), parent, how);
  if (!dir) return Fail(dir.error());
  return ParentBeneath{std::move(*dir), std::string(name)};
}

}  // namespace tb
