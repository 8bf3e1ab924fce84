#pragma once

// Opening paths below a directory one component at a time without following
// a symbolic link, so that nothing planted below the directory can lead a
// write or a removal to a place outside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tb {

// What the way down does with a directory that is missing, and with
// something else (a link, a file) that stands where a directory belongs.
enum class Descend {
  Existing,  // every directory must be there; anything else fails
  Create,    // missing directories are made (0750); anything in the way fails
  Replace,   // as Create, but whatever stands in the way is removed first
};

// One step of the way down: the directory `name` (a single component) in
// the open directory `parent`, handled as `how` says. `shown` names it in
// errors. made tells whether this step created it; makeFirst tries mkdir
// before the open, for a caller that knows the parent is new and empty (it
// saves a failing open per directory when a whole tree is being made).
struct StepBeneath {
  Fd dir;
  bool made = false;
};
Result<StepBeneath> OpenStepBeneath(int parent, std::string_view name, std::string_view shown,
                                    Descend how, bool makeFirst = false);

// The directory `rel` below the open directory `root`. rel is a relative
// path of components joined by single slashes, "" being root itself; an
// empty, "." or ".." component fails with EINVAL. Errors name the path as
// `shown` (root's name) joined with rel up to the failing component, and
// carry the errno (ENOENT for a missing directory, ENOTDIR for a link or a
// file in the way).
Result<Fd> OpenDirBeneath(int root, std::string_view shown, std::string_view rel, Descend how);

// The directory that holds the last component of `rel` below the directory
// at `root`, opened as OpenDirBeneath does, and that last component (never
// empty, "." or ".."). root itself is opened as given.
struct ParentBeneath {
  Fd dir;
  std::string name;
};
Result<ParentBeneath> OpenParentBeneath(const std::filesystem::path& root, std::string_view rel,
                                        Descend how);

}  // namespace tb
