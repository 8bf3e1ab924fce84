#pragma once

// A mutex, a scoped lock and a condition variable whose use clang checks at
// compile time (-Wthread-safety, `make thread-safety`): a field marked
// GUARDED_BY(mu_) may only be touched while mu_ is held, a function marked
// REQUIRES(mu_) only be called with it held, one marked EXCLUDES(mu_) only
// without. libstdc++'s std::mutex carries no such attributes, so the analysis
// could not see it taken or released. Under g++ the attributes expand to
// nothing and the types cost what std::mutex and std::lock_guard cost.
//
// lock(), unlock() and try_lock() keep the standard's lower-case names, so
// that the standard's lock types and std::condition_variable_any accept
// these types too.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define TB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TB_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock; the name appears in the analysis' messages.
#define CAPABILITY(name) TB_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY TB_THREAD_ATTRIBUTE(scoped_lockable)
// The field may only be read or written with the lock held.
#define GUARDED_BY(x) TB_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer points to may only be touched with the lock held.
#define PT_GUARDED_BY(x) TB_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The lock order: this lock is taken before those.
#define ACQUIRED_BEFORE(...) TB_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// The caller must hold the locks.
#define REQUIRES(...) TB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) TB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes the locks (no argument: this object) and returns with
// them held.
#define ACQUIRE(...) TB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function releases the locks (no argument: this object).
#define RELEASE(...) TB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function holds the locks afterwards exactly when it returns the value.
#define TRY_ACQUIRE(...) TB_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) TB_THREAD_ATTRIBUTE(lock_returned(x))
// The function is not analysed: only where a comment says why the analysis
// cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS TB_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tb {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The primitive itself: the std::mutex below carries no attributes, so
  // the analysis cannot see that these take or release anything.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds m from construction to destruction, like std::lock_guard. The
// adopting form takes over a lock that the caller already holds (after a
// TRY_ACQUIRE function said yes).
template <typename M>
class SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  Locked(M& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~Locked() RELEASE() { m_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  M& m_;
};

using MutexLock = Locked<Mutex>;

// A condition variable for Mutex. Every wait is called with mu held and
// returns with it held; the predicate is checked with mu held, so a lambda
// that reads guarded fields says so: [&]() REQUIRES(mu_) { return ready_; }.
class CondVar {
 public:
  template <typename Pred>
  void Wait(Mutex& mu, Pred ready) REQUIRES(mu) {
    cv_.wait(mu, std::move(ready));
  }
  // False when st was stopped before ready() held.
  template <typename Pred>
  bool Wait(Mutex& mu, std::stop_token st, Pred ready) REQUIRES(mu) {
    return cv_.wait(mu, std::move(st), std::move(ready));
  }
  // The value of ready() at the end: it held, d passed or st was stopped.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::stop_token st, std::chrono::duration<Rep, Period> d, Pred ready)
      REQUIRES(mu) {
    return cv_.wait_for(mu, std::move(st), d, std::move(ready));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace tb
