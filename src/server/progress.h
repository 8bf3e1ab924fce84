#pragma once

// The running work that the service shows while it happens: which kinds run,
// since when, and how far they have come. Kept in atomics that the working
// threads update and anyone reads without the work lock or mu, so that a
// page that refreshes every few seconds or a client that asks twice a second
// never waits for the work it watches.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/meter.h"
#include "base/time.h"

namespace tb::server {

enum class WorkKind { Sync, Archive, Rollback, Restore, Offsite };
inline constexpr std::size_t kWorkKinds = 5;
// The label values of /metrics, in the order of WorkKind.
inline constexpr std::array<std::string_view, kWorkKinds> kWorkKindNames = {
    "sync", "archive", "rollback", "restore", "offsite"};

// Where a rollback (or the push of a restore) stands.
enum class PushStep { None, Checking, Unpacking, Indexing, Pushing, WaitingUp };

// One kind of work as it stands: a copy of the counters.
struct WorkProgress {
  WorkKind Kind = WorkKind::Sync;
  bool Running = false;
  Time Since;  // start of the running work; zero when none runs
  PushStep Step = PushStep::None;
  int64_t DoneBytes = 0;
  int64_t ExpectedBytes = 0;  // 0: not known
  int64_t DoneFiles = 0;
  int64_t ExpectedFiles = 0;
  int64_t MovedBytes = 0;  // fetched (sync), written (archive)
};

namespace detail {

// The live record of one kind of work.
struct Activity {
  Meter Counters;
  std::atomic<bool> Running{false};
  std::atomic<int64_t> SinceMillis{0};  // Unix milliseconds
  std::atomic<int> Step{0};             // PushStep

  WorkProgress Read(WorkKind kind) const;
};

// Marks an activity running from its making to its end, with its counters
// reset at the start. Set to idle again on every way out.
class Running {
 public:
  Running(Activity& a, Time now);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void Step(PushStep s) { a_.Step.store(static_cast<int>(s), std::memory_order_relaxed); }
  Meter& Counters() { return a_.Counters; }

 private:
  Activity& a_;
};

}  // namespace detail

}  // namespace tb::server
