#pragma once

// How far one piece of running work has come: counters that the threads
// doing the work add to and any other thread reads, without a lock. Each
// counter is exact on its own; a reader may see one updated before another
// (done a moment ahead of expected), so whoever shows a fraction caps it.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/io.h"

namespace tb {

struct Meter {
  std::atomic<int64_t> DoneBytes{0};
  std::atomic<int64_t> ExpectedBytes{0};  // 0: not known (yet)
  std::atomic<int64_t> DoneFiles{0};
  std::atomic<int64_t> ExpectedFiles{0};
  // Bytes moved besides the measure above: fetched by a sync, written by an
  // archive run.
  std::atomic<int64_t> MovedBytes{0};

  // Back to nothing done and nothing expected, at the start of a run.
  void Reset() {
    DoneBytes.store(0, std::memory_order_relaxed);
    ExpectedBytes.store(0, std::memory_order_relaxed);
    DoneFiles.store(0, std::memory_order_relaxed);
    ExpectedFiles.store(0, std::memory_order_relaxed);
    MovedBytes.store(0, std::memory_order_relaxed);
  }
};

// Relaxed: the counters order nothing else, they are only shown.
inline void Add(std::atomic<int64_t>& c, int64_t n) {
  c.fetch_add(n, std::memory_order_relaxed);
}
inline int64_t Get(const std::atomic<int64_t>& c) {
  return c.load(std::memory_order_relaxed);
}

// Passes everything on to a writer and adds its length to a counter once
// it was taken.
class CountingWriter : public Writer {
 public:
  CountingWriter(Writer& to, std::atomic<int64_t>& count) : to_(to), count_(count) {}
  Result<void> Write(std::string_view data) override {
    Result<void> r = to_.Write(data);
    if (r) Add(count_, static_cast<int64_t>(data.size()));
    return r;
  }

 private:
  Writer& to_;
  std::atomic<int64_t>& count_;
};

}  // namespace tb
