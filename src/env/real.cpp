#include "env/real.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/fd.h"
#include "base/io.h"
#include "base/mutex.h"
#include "diskusage/usage.h"

namespace tb::env {

namespace {

// A condition variable adds the wait to the current time, so longer waits
// are taken in slices of this size, and a deadline never overflows the
// clock.
constexpr Duration kSlice = std::chrono::hours(24 * 365);

class RealEnv final : public Env {
 public:
  Time Now() override { return Time::Now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }

  Result<void> Sleep(std::stop_token st, Duration d) override {
    if (st.stop_requested()) return Fail(ErrCanceled);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (d > Duration::zero()) {
      Duration step = std::min(d, kSlice);
      // With a predicate that never holds, this returns only on the timeout
      // or on a stop request, never on a spurious wake-up.
      cv.wait_for(lock, st, step, [] { return false; });
      if (st.stop_requested()) return Fail(ErrCanceled);
      d -= step;
    }
    return {};
  }

  void WaitFor(std::stop_token st, Duration d, const std::function<bool()>& woken) override {
    // A loop computes its wait again after the slice; no wait needs more.
    d = std::clamp(d, Duration{0}, kSlice);
    MutexLock lock(mu_);
    cv_.WaitFor(mu_, st, d, [&] { return woken && woken(); });
  }

  void Wake() override {
    // Taking the lock orders the notification after a waiter's check of
    // woken(), so a wake-up between the check and the wait is not lost.
    { MutexLock lock(mu_); }
    cv_.NotifyAll();
  }

  Result<uint64_t> FreeBytes(const std::filesystem::path& dir) override {
    return diskusage::Usage(dir);
  }

  bool MayWrite(std::size_t) override { return true; }

  // Everything written on the file system, not only below dir: for the
  // mirror, one call per checkpoint costs far less than a flush of every
  // downloaded file and of every changed directory.
  Result<void> Flush(const std::filesystem::path& dir) override {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) return {};
    if (fd.get() < 0) return Fail(SysError("open", dir.native(), errno));
    if (::syncfs(fd.get()) != 0) return Fail(SysError("sync", dir.native(), errno));
    return {};
  }

  void KillPoint(std::string_view) override {}
  void TamperPoint(std::string_view, const std::filesystem::path&) override {}

 private:
  Mutex mu_;
  CondVar cv_;
};

}  // namespace

Env& Real() {
  static Env* const real = new RealEnv();
  return *real;
}

}  // namespace tb::env
