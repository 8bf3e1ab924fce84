#pragma once

// What the service asks of the world around it: the clocks, the waits, the
// disk and the points at which a test may kill it. One Env is handed from
// Server::New down to everything that reads a clock, waits, asks for free
// space, writes below the data directory or passes a kill point, so that a
// test replaces all of that at once by giving a fake one. The real one is
// env::Real() (src/env); test builds add one shaped by test switches.
//
// Every method may be called from any thread at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace tb {

class Env {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Env() = default;

  // ---- Time ------------------------------------------------------------------
  // The wall clock of every dated rule, record and log line.
  virtual Time Now() = 0;
  // The clock of limits and deadlines: never goes back.
  virtual SteadyTime Steady() = 0;
  // A pause of d. Ends early with ErrCanceled when st is stopped (also one
  // stopped before the call); d <= 0 returns at once.
  virtual Result<void> Sleep(std::stop_token st, Duration d) = 0;
  // The wait of a background loop: returns when d has passed, when woken()
  // holds, or when st is stopped, whichever comes first. woken (may be
  // empty: never) is checked at the start and again after every Wake.
  virtual void WaitFor(std::stop_token st, Duration d, const std::function<bool()>& woken) = 0;
  // Makes every running WaitFor check its woken() again.
  virtual void Wake() = 0;

  // ---- Disk ------------------------------------------------------------------
  // Bytes that this program may still write on the volume that holds dir.
  virtual Result<uint64_t> FreeBytes(const std::filesystem::path& dir) = 0;
  // Whether n more bytes may be written below the data directory. Asked
  // before every write of a buffer there; false fails that write with
  // ENOSPC. The real environment always admits.
  virtual bool MayWrite(std::size_t n) = 0;
  // Puts everything written on dir's file system on stable storage. A dir
  // that does not exist has nothing to flush.
  virtual Result<void> Flush(const std::filesystem::path& dir) = 0;

  // ---- Faults ----------------------------------------------------------------
  // A named step of a rollback or a pairing at which a test may kill the
  // process. The real environment does nothing.
  virtual void KillPoint(std::string_view step) = 0;
  // A named step, right after the service wrote `file` and before it reads
  // the file back, at which a test may damage the file to prove that the
  // damage is found. The real environment does nothing.
  virtual void TamperPoint(std::string_view step, const std::filesystem::path& file) = 0;
};

}  // namespace tb
