/*
 * Paces byte streams by letting the token count go below zero and sleeping until the rate has paid
 * the debt back. Wait does the accounting; Deliver and reader::Read cut transfers to Chunk and pay
 * through it. The mutex guards the rate and bucket fields and is released before a sleep, so other
 * callers can book or change the rate meanwhile.
 */
#include "throttle/throttle.h"

#include <algorithm>
#include <limits>

namespace tb::throttle {

namespace {

constexpr double kMinBurst = 16384;

// The floor takes over below 65536 bytes per second: 40000 would give 10000 and gets 16384, while
// 100000 gives 25000.
double burstOf(double rate) {
  return std::max(rate * 0.25, kMinBurst);
}

// Seconds as whole nanoseconds, truncated; a wait too long for the 64-bit
// nanosecond range (a tiny rate with a large debt) saturates instead of
// overflowing.
Duration nanosOf(double seconds) {
  double ns = seconds * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace

// last_ reads the env parameter because env_ is declared, and so initialised, after it. The bucket
// starts full.
Limiter::Limiter(int64_t rate, Env& env)
    : rate_(static_cast<double>(rate)),
      burst_(burstOf(rate_)),
      tokens_(burst_),
      last_(env.Steady()),
      env_(env) {}

std::shared_ptr<Limiter> Limiter::New(int64_t rate, Env& env) {
  return std::make_shared<Limiter>(rate, env);
}

void Limiter::SetRate(Limiter* l, int64_t rate) {
  if (l == nullptr) return;
  std::lock_guard lock(l->mu_);
  l->rate_ = static_cast<double>(rate);
  l->burst_ = burstOf(l->rate_);
  // Lowering the rate cuts saved tokens to the new burst; raising it adds none, and a debt stays
  // booked.
  l->tokens_ = std::min(l->tokens_, l->burst_);
}

int64_t Limiter::Rate(const Limiter* l) {
  if (l == nullptr) return 0;
  std::lock_guard lock(l->mu_);
  // INT64_MAX as a double is 2^63, which does not convert back.
  if (l->rate_ >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(l->rate_);
}

Result<void> Limiter::Wait(Limiter* l, std::stop_token st, int64_t n) {
  if (l == nullptr || n <= 0) return {};
  Duration wait{0};
  {
    std::lock_guard lock(l->mu_);
    if (l->rate_ <= 0) return {};
    Clock::time_point t = l->env_.Steady();
    auto elapsed = t - l->last_;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    double secs =
        static_cast<double>(whole.count()) +
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) /
            1e9;
    l->tokens_ = std::min(l->tokens_ + secs * l->rate_, l->burst_);
    l->last_ = t;
    // The debt is booked before the lock goes, so concurrent callers queue
    // behind it; a cancelled sleep does not give it back.
    l->tokens_ -= static_cast<double>(n);
    // At rate 100000 with a full bucket of 25000, booking 40000 leaves -15000, a wait of 0.15 s; a
    // second caller booking 10000 at once waits 0.25 s.
    if (l->tokens_ < 0) wait = nanosOf(-l->tokens_ / l->rate_);
  }
  if (wait > Duration::zero()) return l->env_.Sleep(std::move(st), wait);
  return {};
}

std::size_t Limiter::Chunk(const Limiter* l) {
  if (l == nullptr) return static_cast<std::size_t>(kMinBurst);
  std::lock_guard lock(l->mu_);
  return static_cast<std::size_t>(l->burst_);
}

Result<void> Limiter::Deliver(Limiter* l, std::stop_token st, std::string_view data,
                              const std::function<Result<void>(std::string_view)>& sink) {
  while (!data.empty()) {
    // The size is asked again for each piece, so a new rate applies within a transfer. It is at
    // least 16384, so the loop advances.
    std::string_view piece = data.substr(0, Chunk(l));
    data.remove_prefix(piece.size());
    TB_TRY(Wait(l, st, static_cast<int64_t>(piece.size())));
    TB_TRY(sink(piece));
  }
  return {};
}

double Limiter::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

double Limiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

Result<std::size_t> reader::Read(char* buf, std::size_t n) {
  n = std::min(n, Limiter::Chunk(&l_));
  Result<std::size_t> got = r_.Read(buf, n);
  // Only bytes that arrived are paid for; an end of stream or a failed read costs nothing.
  if (got && *got > 0) {
    TB_TRY(Limiter::Wait(&l_, ctx_, static_cast<int64_t>(*got)));
  }
  return got;
}

}  // namespace tb::throttle
