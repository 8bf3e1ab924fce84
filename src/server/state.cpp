/*
 * Reads and writes the small files of the data directory and turns the pairing state and rollback
 * progress into JSON. Reading goes through readNoFollow and writing through writeDurable, for
 * state and secrets alike. Nothing is kept in memory between calls: each load or lookup goes to
 * disk again.
 */
#include "server/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"

namespace tb::server {

namespace {

// Reads a file of the data directory without following a link planted in
// its place: a link there is an unreadable file, never someone else's data.
Result<std::string> readNoFollow(const std::filesystem::path& path) {
  // With O_NOFOLLOW, open fails with ELOOP if the last path component is a link; links in the
  // directories before it are still followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path.native(), errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path.native(), errno));
    }
    // A read may return fewer bytes than asked, so only 0 ends the file: 10000 bytes may arrive as
    // 4096, 4096 and 1808, then 0.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A text member: absent and null leave out unchanged.
Result<void> text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string(key) + ": verwacht tekst");
  out = it->get<std::string>();
  return {};
}

// Writes data as the file name of dir, whole and durable.
Result<void> writeDurable(const std::filesystem::path& dir, std::string_view name,
                          std::string_view data, mode_t mode, Env* env) {
  TB_TRY(WriteFileAtomic(dir / name, data, mode, env));
  return SyncDir(dir);
}

}  // namespace

nlohmann::ordered_json ToJson(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.TessikURL.empty()) j["tessik_url"] = s.TessikURL;
  if (!s.Key.empty()) j["key"] = s.Key;
  if (!s.InstanceID.empty()) j["instance_id"] = s.InstanceID;
  j["connected_at"] = FormatRFC3339(s.ConnectedAt);
  return j;
}

Result<State> StateFromJson(const nlohmann::json& j) {
  State s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("verwacht een object");
  TB_TRY(text(j, "tessik_url", s.TessikURL));
  TB_TRY(text(j, "key", s.Key));
  TB_TRY(text(j, "instance_id", s.InstanceID));
  std::string at;
  TB_TRY(text(j, "connected_at", at));
  // Absent, null and empty text all leave ConnectedAt at its default; other text must parse or the
  // whole state is refused.
  if (!at.empty()) {
    Result<Time> t = ParseRFC3339(at);
    if (!t) return Fail("connected_at", t.error());
    s.ConnectedAt = *t;
  }
  return s;
}

nlohmann::ordered_json ToJson(const RollbackStatus& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = r.State;
  if (!r.Archive.empty()) j["archive"] = r.Archive;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["at"] = FormatRFC3339(r.At);
  return j;
}

Result<State> LoadState(const std::filesystem::path& dataDir) {
  std::filesystem::path path = dataDir / kStateFile;
  Result<std::string> data = readNoFollow(path);
  if (!data) {
    // Only a missing file counts as unpaired. Other errors, such as EACCES, go up, so an
    // unreadable pairing is not taken for none.
    if (ErrnoOf(data.error()) == ENOENT) return State{};
    return Fail(data.error());
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*data);
  } catch (const std::exception& e) {
    return Fail(path.native() + ": " + e.what());
  }
  Result<State> s = StateFromJson(j);
  if (!s) return Fail(path.native(), s.error());
  return s;
}

Result<void> SaveState(const std::filesystem::path& dataDir, const State& s, Env* env) {
  std::string text;
  try {
    // Strict about invalid UTF-8: a key is never silently altered.
    text = ToJson(s).dump(2);
  } catch (const std::exception& e) {
    // This comes before the write, so text that cannot be encoded leaves the stored file alone.
    return Fail(std::string(kStateFile) + ": " + e.what());
  }
  return writeDurable(dataDir, kStateFile, text, 0600, env);
}

Result<std::string> SecretFile(const std::filesystem::path& dataDir, std::string_view name,
                               std::string_view prefix, mode_t mode, Env* env) {
  Result<std::string> old = readNoFollow(dataDir / name);
  if (old) {
    std::string_view value = TrimSpace(*old);
    // An existing value is returned as it is, without a prefix check, so mode matters only for a
    // newly written file.
    if (!value.empty()) return std::string(value);
  }
  Result<std::string> random = RandomHex(24);
  if (!random) return Fail(random.error());
  std::string value = std::string(prefix) + *random;
  TB_TRY(writeDurable(dataDir, name, value + "\n", mode, env));
  return value;
}

Result<std::string> MovedSecretFile(const std::filesystem::path& dir,
                                    const std::filesystem::path& formerDir, std::string_view name,
                                    std::string_view prefix, mode_t mode) {
  Result<std::string> here = readNoFollow(dir / name);
  if (!here || TrimSpace(*here).empty()) {
    if (Result<std::string> former = readNoFollow(formerDir / name)) {
      if (std::string_view value = TrimSpace(*former); !value.empty()) {
        TB_TRY(writeDurable(dir, name, std::string(value) + "\n", mode, nullptr));
      }
    }
  }
  // Settles three cases: it finds the value dir already had or the one just copied, or creates a
  // new one when neither directory had any.
  Result<std::string> value = SecretFile(dir, name, prefix, mode);
  // Removal waits for a value stored in dir, so a stop before this point leaves the old copy for
  // the next call to use or remove.
  if (value) (void)::unlink((formerDir / name).c_str());
  return value;
}

Result<std::string> ReadAdminToken(const std::filesystem::path& dataDir) {
  Result<std::string> data = readNoFollow(dataDir / kAdminTokenFile);
  // A blank file is no error here: it gives an empty string, where SecretFile would create a
  // value.
  if (!data) return Fail(data.error());
  return std::string(TrimSpace(*data));
}

}  // namespace tb::server
