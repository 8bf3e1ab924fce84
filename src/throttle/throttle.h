#pragma once

// Download rate limiter: a token bucket in bytes with fractional tokens, a
// burst of a quarter second (at least 16384 bytes) and pay-after-read
// accounting. One limiter is shared by every download of the service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/io.h"
#include "env/real.h"

namespace tb::throttle {

using Clock = std::chrono::steady_clock;

class Limiter {
 public:
  // New: rate in bytes per second; 0 or less means unlimited. The bucket
  // fills by env's steady clock and debts are slept off with env's Sleep;
  // env must outlive the limiter.
  static std::shared_ptr<Limiter> New(int64_t rate, Env& env = env::Real());
  Limiter(int64_t rate, Env& env);

  // Both do the right thing on an absent (null) limiter: nothing, and 0.
  static void SetRate(Limiter* l, int64_t rate);
  static int64_t Rate(const Limiter* l);

  // Books n bytes and sleeps off any debt. A cancelled sleep returns
  // ErrCanceled and leaves the debt booked. Returns at once for a null
  // limiter, n <= 0 or an unlimited rate.
  static Result<void> Wait(Limiter* l, std::stop_token st, int64_t n);

  // The largest number of bytes to read (or hand on) at once: the burst,
  // 16384 when unlimited, whole bytes. For callback-driven transfers:
  // cut each delivered chunk to this size and Wait for each piece.
  static std::size_t Chunk(const Limiter* l);

  // The callback form of the reader below, for transfers that push their
  // data: hands data on in pieces of at most Chunk bytes and pays for each
  // piece before handing it on, exactly as a read through `reader` would.
  // Stops at the first failing wait (the piece is then not handed on) or the
  // first failing sink.
  static Result<void> Deliver(Limiter* l, std::stop_token st, std::string_view data,
                              const std::function<Result<void>(std::string_view)>& sink);

  // Current state, for tests.
  double Tokens() const;
  double Burst() const;

 private:
  mutable std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
  Env& env_;
};

// The throttling stream wrapper: each Read returns at most one burst and
// then waits until the rate allows the bytes just read. If the wait fails,
// the bytes read are lost to the caller together with the wait's error.
class reader : public Reader {
 public:
  reader(std::stop_token st, Reader& r, Limiter& l) : ctx_(std::move(st)), r_(r), l_(l) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::stop_token ctx_;
  Reader& r_;
  Limiter& l_;
};

}  // namespace tb::throttle
