// The service's side of the off-site copies: the uploader is attached,
// fed with every new archive and told about a pairing with wipe.

#include <fcntl.h>

#include <cerrno>

#include "base/fd.h"
#include "base/log.h"
#include "offsite/uploader.h"
#include "server/server.h"

namespace tb::server {

Result<void> Server::EnableOffsite(const offsite::Settings& given) {
  offsite::Settings s = given;
  // The guard's floor holds in the bucket too: a retention of its own below
  // it is raised to it (a negative one, never by age, stays).
  if (int64_t floor = opt_.Guard.KeepDays; s.Cfg.RetentionDays > 0 && s.Cfg.RetentionDays < floor) {
    s.Cfg.RetentionDays = floor;
  }
  offsite::Service env;
  env.ArchiveDir = archives_.Dir;
  // The running retention, with the guard's floor: a setting changed at run
  // time counts for a bucket without a retention of its own.
  env.LocalRetentionDays = [this] { return retentionDays(); };
  env.MayUpload = [this](std::string_view name) { return mayUpload(name); };
  env.Env = env_;
  env.Log = log_;
  Result<std::unique_ptr<offsite::Uploader>> u = offsite::Uploader::New(s, std::move(env));
  if (!u) return Fail(u.error());
  offsite_ = std::move(*u);
  return {};
}

void Server::offsiteSubmit(const archive::Archive& a) {
  if (!offsite_) return;
  // Opened now, under the work lock: the upload reads this descriptor, so a
  // pruning or a deletion of the file meanwhile doesn't cut it short.
  Result<std::filesystem::path> path = archives_.Path(a.Name);
  Fd fd(path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1);
  if (fd.get() < 0) {
    // The next pass of the uploader finds it in the directory.
    Error err = path ? SysError("open", path->string(), errno) : path.error();
    log_->Warn("off-site upload mislukt", {{"archive", a.Name}, {"err", err}});
    return;
  }
  offsite_->Submit(a.Name, std::move(fd));
}

void Server::offsiteAfterWipe(std::string_view oldInstance, std::string_view newInstance) {
  if (offsite_) offsite_->PairedWithWipe(oldInstance, newInstance);
}

}  // namespace tb::server
