#pragma once

// An environment that passes every call on to another one; a subclass
// overrides only what it changes (a test build's switches, a benchmark that
// times the flushes, a fixed clock).

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/env.h"

namespace tb::env {

class Forwarding : public Env {
 public:
  // to must outlive this environment.
  explicit Forwarding(Env& to) : to_(to) {}

  Time Now() override { return to_.Now(); }
  SteadyTime Steady() override { return to_.Steady(); }
  Result<void> Sleep(std::stop_token st, Duration d) override {
    return to_.Sleep(std::move(st), d);
  }
  void WaitFor(std::stop_token st, Duration d, const std::function<bool()>& woken) override {
    to_.WaitFor(std::move(st), d, woken);
  }
  void Wake() override { to_.Wake(); }
  Result<uint64_t> FreeBytes(const std::filesystem::path& dir) override {
    return to_.FreeBytes(dir);
  }
  bool MayWrite(std::size_t n) override { return to_.MayWrite(n); }
  Result<void> Flush(const std::filesystem::path& dir) override { return to_.Flush(dir); }
  void KillPoint(std::string_view step) override { to_.KillPoint(step); }
  void TamperPoint(std::string_view step, const std::filesystem::path& file) override {
    to_.TamperPoint(step, file);
  }

 private:
  Env& to_;
};

}  // namespace tb::env
