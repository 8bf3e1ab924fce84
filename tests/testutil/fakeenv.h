#pragma once

// The one fake environment of the tests: a wall clock that moves only when
// the test (or a pause) moves it, loop waits that end on that clock, pauses
// that are recorded and end as the test chooses, and the disk answers a
// test wants. Whatever the test does not replace is the real environment's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "env/real.h"

namespace tb::testutil {

class FakeEnv : public Env {
 public:
  // How a pause (Sleep: the limiter's, WaitUp's, a back-off) ends.
  enum class PauseMode {
    Advance,  // at once, the clock moved on by the pause
    Return,   // at once, the clock as it was
    Real,     // after a real wait, as in the real environment
  };
  // What the steady clock is.
  enum class SteadyMode {
    Fake,  // starts at its epoch and moves with the wall clock only
    Real,  // the system's, untouched by Advance: real limits in real time
  };

  // A wait of a background loop.
  struct Asked {
    Time at;        // the clock when the loop went to sleep
    Duration d;     // how long it asked to sleep
    bool kickable;  // whether a wake-up ends it
  };

  // Sat 2026-05-02 10:00:00 UTC unless given.
  explicit FakeEnv(Time start = Time::FromUnix(1777716000, 0), PauseMode p = PauseMode::Advance,
                   SteadyMode s = SteadyMode::Fake)
      : start_(start), pauses_(p), steady_(s) {}

  Time Now() override {
    std::lock_guard l(mu_);
    return start_ + moved_;
  }
  SteadyTime Steady() override {
    if (steady_ == SteadyMode::Real) return std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    return SteadyTime{} + moved_;
  }

  // Every pause is recorded, also one asked for under a stopped token,
  // which then ends at once with ErrCanceled (the hook is not run).
  Result<void> Sleep(std::stop_token st, Duration d) override {
    std::function<Result<void>(Duration)> hook;
    {
      std::lock_guard l(mu_);
      slept_.push_back(d);
      hook = onPause_;
    }
    if (st.stop_requested()) return Fail(ErrCanceled);
    if (hook) TB_TRY(hook(d));
    if (pauses_ == PauseMode::Real) return env::Real().Sleep(std::move(st), d);
    if (st.stop_requested()) return Fail(ErrCanceled);
    if (pauses_ == PauseMode::Advance) Advance(d);
    return {};
  }

  void WaitFor(std::stop_token st, Duration d, const std::function<bool()>& woken) override {
    std::unique_lock l(mu_);
    Duration end = moved_ + d;
    asked_.push_back({start_ + moved_, d, static_cast<bool>(woken)});
    cv_.notify_all();
    cv_.wait(l, st, [&] { return (woken && woken()) || moved_ >= end; });
  }
  void Wake() override {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }

  Result<uint64_t> FreeBytes(const std::filesystem::path& dir) override {
    std::function<Result<uint64_t>(const std::filesystem::path&)> f;
    {
      std::lock_guard l(mu_);
      f = free_;
    }
    return f ? f(dir) : env::Real().FreeBytes(dir);
  }
  bool MayWrite(std::size_t) override { return true; }
  Result<void> Flush(const std::filesystem::path& dir) override {
    std::function<Result<void>(const std::filesystem::path&)> f;
    {
      std::lock_guard l(mu_);
      f = flush_;
    }
    return f ? f(dir) : env::Real().Flush(dir);
  }
  void KillPoint(std::string_view) override {}
  void TamperPoint(std::string_view step, const std::filesystem::path& file) override {
    std::function<void(std::string_view, const std::filesystem::path&)> f;
    {
      std::lock_guard l(mu_);
      f = tamper_;
    }
    if (f) f(step, file);
  }

  // ---- What the test does ---------------------------------------------------
  // Moves the clock on; loop waits whose time has come end.
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    moved_ += d;
    cv_.notify_all();
  }
  // The next wait a loop asks for; waits until it does.
  Asked Next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return asked_.size() > seen_; });
    return asked_[seen_++];
  }
  // Every pause asked for so far, in order.
  std::vector<Duration> Slept() const {
    std::lock_guard l(mu_);
    return slept_;
  }
  // Runs before every pause ends; its error ends the pause. Empty: none.
  void OnPause(std::function<Result<void>(Duration)> hook) {
    std::lock_guard l(mu_);
    onPause_ = std::move(hook);
  }
  // Replace the free-space answer and the flush; empty: the real ones.
  void SetFree(std::function<Result<uint64_t>(const std::filesystem::path&)> f) {
    std::lock_guard l(mu_);
    free_ = std::move(f);
  }
  void SetFlush(std::function<Result<void>(const std::filesystem::path&)> f) {
    std::lock_guard l(mu_);
    flush_ = std::move(f);
  }
  // Runs at every tamper point with its step and file; empty: nothing.
  void SetTamper(std::function<void(std::string_view, const std::filesystem::path&)> f) {
    std::lock_guard l(mu_);
    tamper_ = std::move(f);
  }

 private:
  const Time start_;
  const PauseMode pauses_;
  const SteadyMode steady_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Duration moved_{0};
  std::vector<Asked> asked_;
  std::size_t seen_ = 0;
  std::vector<Duration> slept_;
  std::function<Result<void>(Duration)> onPause_;
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_;
  std::function<Result<void>(const std::filesystem::path&)> flush_;
  std::function<void(std::string_view, const std::filesystem::path&)> tamper_;
};

}  // namespace tb::testutil
