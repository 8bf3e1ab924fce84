#include "env/switches.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "env/forwarding.h"
#include "env/real.h"

namespace tb::env {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKillAt = "TESSIK_BACKUP_TEST_KILL_AT";
constexpr const char* kDiskBytes = "TESSIK_BACKUP_TEST_DISK_BYTES";
constexpr const char* kPeerStall = "TESSIK_BACKUP_TEST_PEER_STALL";
constexpr const char* kManifestFiles = "TESSIK_BACKUP_TEST_MANIFEST_FILES";
constexpr const char* kTamperAt = "TESSIK_BACKUP_TEST_TAMPER_AT";

// The value of a switch that is set and not empty.
std::optional<std::string> value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The bytes of the regular files below root, links not followed. Files
// that vanish during the walk are passed over.
uint64_t used(const fs::path& root) {
  uint64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      sum += static_cast<uint64_t>(st.st_size);
    }
  }
  return sum;
}

class Switched final : public Forwarding {
 public:
  Switched(const Switches& s, fs::path root)
      : Forwarding(Real()),
        killAt_(s.KillAt),
        tamperAt_(s.TamperAt),
        root_(std::move(root)),
        capacity_(s.DiskBytes) {}

  Result<uint64_t> FreeBytes(const fs::path& dir) override {
    if (!capacity_) return Forwarding::FreeBytes(dir);
    return simulatedFree();
  }
  bool MayWrite(std::size_t n) override { return !capacity_ || simulatedFree() >= n; }

  void KillPoint(std::string_view step) override {
    if (!killAt_.empty() && step == killAt_) ::raise(SIGKILL);
  }

  // Flips every bit of the byte in the middle of the file, on stable
  // storage, as a bad sector would leave it.
  void TamperPoint(std::string_view step, const fs::path& file) override {
    if (tamperAt_.empty() || step != tamperAt_) return;
    Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return;
    off_t at = st.st_size / 2;
    char b = 0;
    if (::pread(fd.get(), &b, 1, at) != 1) return;
    b = static_cast<char>(~b);
    if (::pwrite(fd.get(), &b, 1, at) == 1) (void)::fsync(fd.get());
  }

 private:
  // Counted afresh for every question, so that files which others write
  // into the directory or remove from it (a test's ballast) count at once.
  // That is a walk of the directory per write: meant for the small trees
  // of tests.
  uint64_t simulatedFree() const {
    uint64_t u = used(root_);
    return u < *capacity_ ? *capacity_ - u : 0;
  }

  const std::string killAt_;
  const std::string tamperAt_;
  const fs::path root_;
  const std::optional<uint64_t> capacity_;
};

}  // namespace

Result<Switches> ReadSwitches() {
  Switches s;
  if (std::optional<std::string> v = value(kKillAt)) {
    s.KillAt = *v;
    s.Active.push_back({kKillAt, *v});
  }
  if (std::optional<std::string> v = value(kDiskBytes)) {
    s.DiskBytes = parseCount(*v);
    if (!s.DiskBytes) return Fail(std::string(kDiskBytes) + ": geen aantal bytes");
    s.Active.push_back({kDiskBytes, *v});
  }
  if (std::optional<std::string> v = value(kPeerStall)) {
    Result<Duration> d = ParseStdDuration(*v);
    if (!d) return Fail(kPeerStall, d.error());
    s.PeerStall = *d;
    s.Active.push_back({kPeerStall, *v});
  }
  if (std::optional<std::string> v = value(kManifestFiles)) {
    std::optional<int64_t> n = ParseInt64(*v);
    if (!n || *n < 0) return Fail(std::string(kManifestFiles) + ": geen aantal");
    s.ManifestFiles = static_cast<std::size_t>(*n);
    s.Active.push_back({kManifestFiles, *v});
  }
  if (std::optional<std::string> v = value(kTamperAt)) {
    s.TamperAt = *v;
    s.Active.push_back({kTamperAt, *v});
  }
  return s;
}

std::unique_ptr<Env> SwitchedEnv(const Switches& s, const fs::path& dataDir) {
  return std::make_unique<Switched>(s, dataDir);
}

}  // namespace tb::env
