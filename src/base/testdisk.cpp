#include "base/testdisk.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

namespace tb::detail {

std::atomic<bool> diskSimulated{false};

namespace {

struct Volume {
  std::mutex mu;
  std::filesystem::path root;
  uint64_t capacity = 0;
};

Volume& volume() {
  static Volume v;
  return v;
}

// The bytes of the regular files below root, links not followed. Files
// that vanish during the walk are passed over.
uint64_t used(const std::filesystem::path& root) {
  uint64_t sum = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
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

// Counted afresh for every write, so that files which others write into
// the directory or remove from it (a test's ballast) count at once. That
// is a walk of the directory per write: meant for the small trees of tests.
uint64_t freeBytes(const Volume& v) {
  uint64_t u = used(v.root);
  return u < v.capacity ? v.capacity - u : 0;
}

}  // namespace

void SimulateDiskIfAsked(const std::filesystem::path& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const char* s = std::getenv("TESSIK_BACKUP_TEST_DISK_BYTES");
    if (s == nullptr || *s == '\0') return;
    std::string_view text(s);
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (ec != std::errc() || end != text.data() + text.size()) return;
    Volume& v = volume();
    std::lock_guard lock(v.mu);
    v.root = dir;
    v.capacity = bytes;
    diskSimulated.store(true);
  });
}

bool roomOnSimulatedDisk(std::size_t n) {
  Volume& v = volume();
  std::lock_guard lock(v.mu);
  return freeBytes(v) >= n;
}

std::optional<uint64_t> SimulatedFree() {
  if (!diskSimulated.load(std::memory_order_relaxed)) return std::nullopt;
  Volume& v = volume();
  std::lock_guard lock(v.mu);
  return freeBytes(v);
}

}  // namespace tb::detail
