#include "home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "keys.h"
#include "protocol/protocol.h"

namespace tb::sim {

namespace {

// An exclusive flock on a file, released when it goes out of scope.
class FileLock {
 public:
  // Each call opens the file anew, so the lock also excludes other threads of this process. It is
  // not taken on sim.json itself, because a save replaces that file and a lock on the old one
  // would exclude nobody.
  static Result<FileLock> Take(const std::filesystem::path& p) {
    Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(SysError("open", p.string(), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(SysError("flock", p.string(), errno));
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

Result<void> Save(const std::filesystem::path& p, const SimState& s) {
  nlohmann::ordered_json j;
  j["instance_id"] = s.instanceID;
  j["key_sha256"] = s.keyDigest;
  j["signing_secret"] = s.signingSecret;
  j["server_id"] = s.serverID;
  j["server_url"] = s.serverURL;
  return WriteFileAtomic(p, JsonCompact(j) + "\n", 0600);
}

}  // namespace

Result<SimState> Home::Load() const {
  auto text = ReadFile(StateFile());
  if (!text) {
    if (IsNotExist(text.error())) return SimState{};
    return Fail(text.error());
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions off, a syntax error gives a discarded value, which is no object either.
  if (!j.is_object()) return Fail(StateFile().string() + ": ongeldige JSON");
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Filled by position: all five are strings, so a wrong order would still compile.
  return SimState{str("instance_id"), str("key_sha256"), str("signing_secret"), str("server_id"),
                  str("server_url")};
}

Result<SimState> Home::Update(const std::function<void(SimState&)>& change) const {
  TB_TRY(MakeDirs(dir_, 0750));
  auto lock = FileLock::Take(dir_ / "sim.lock");
  if (!lock) return Fail(lock.error());
  auto s = Load();
  // A state file that cannot be read or parsed ends the update here, before Save could overwrite
  // it.
  if (!s) return Fail(s.error());
  change(*s);
  TB_TRY(Save(StateFile(), *s));
  return *s;
}

Result<SimState> Home::Init() const {
  // A crash between the two renames of a restore leaves the live tree
  // only under its old name; put it back before anything else.
  std::error_code ec;
  std::filesystem::path old = Dir() / "instance.old";
  if (!std::filesystem::exists(Instance(), ec) && std::filesystem::is_directory(old, ec)) {
    if (::rename(old.c_str(), Instance().c_str()) != 0) {
      return Fail(SysError("rename", old.string(), errno));
    }
  }
  TB_TRY(MakeDirs(Instance(), 0750));
  auto s = Load();
  if (!s) return Fail(s.error());
  if (!s->instanceID.empty()) return s;
  auto id = RandomHex(16);
  if (!id) return Fail(id.error());
  return Update([&](SimState& st) {
    // Checked again under the lock: of two first runs at once, the later one keeps the id already
    // stored.
    if (st.instanceID.empty()) st.instanceID = *id;
  });
}

Result<std::string> Home::IssueKey() const {
  TB_TRY(Init());
  auto key = NewKey();
  if (!key) return Fail(key.error());
  TB_TRY(Update([&](SimState& s) {
    s.keyDigest = KeyDigest(*key);
    s.signingSecret = protocol::SigningSecret(*key);
  }));
  return key;
}

}  // namespace tb::sim
