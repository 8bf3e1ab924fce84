// The live records of running work.

#include "server/progress.h"

#include "offsite/uploader.h"
#include "server/server.h"

namespace tb::server::detail {

WorkProgress Activity::Read(WorkKind kind) const {
  WorkProgress p;
  p.Kind = kind;
  p.Running = Running.load(std::memory_order_acquire);
  if (!p.Running) return p;  // idle reads as nothing done and nothing expected
  p.Since = Time::FromUnixMillis(SinceMillis.load(std::memory_order_relaxed));
  p.Step = static_cast<PushStep>(Step.load(std::memory_order_relaxed));
  p.DoneBytes = Get(Counters.DoneBytes);
  p.ExpectedBytes = Get(Counters.ExpectedBytes);
  p.DoneFiles = Get(Counters.DoneFiles);
  p.ExpectedFiles = Get(Counters.ExpectedFiles);
  p.MovedBytes = Get(Counters.MovedBytes);
  return p;
}

Running::Running(Activity& a, Time now) : a_(a) {
  a_.Counters.Reset();
  a_.Step.store(static_cast<int>(PushStep::None), std::memory_order_relaxed);
  a_.SinceMillis.store(now.UnixMillis(), std::memory_order_relaxed);
  a_.Running.store(true, std::memory_order_release);
}

Running::~Running() {
  a_.Running.store(false, std::memory_order_release);
}

}  // namespace tb::server::detail

namespace tb::server {

std::array<WorkProgress, kWorkKinds> Server::Progress() const {
  std::array<WorkProgress, kWorkKinds> out;
  for (std::size_t i = 0; i < kWorkKinds; ++i) {
    out[i] = activity_[i].Read(static_cast<WorkKind>(i));
  }
  // The uploader keeps its own; it runs beside the work lock, not under it.
  WorkProgress& up = out[static_cast<std::size_t>(WorkKind::Offsite)];
  if (offsite_ && offsite_->Uploading()) {
    const Meter& m = offsite_->Current();
    up.Running = true;
    up.DoneBytes = Get(m.DoneBytes);
    up.ExpectedBytes = Get(m.ExpectedBytes);
  }
  return out;
}

}  // namespace tb::server
