#pragma once

// Test-only: a data directory that behaves as if it lay on a small volume,
// so that tests of a full disk run where no file system can be mounted.
// Every write of the program's own files in the data directory asks
// DiskRoomFor first; in every run without the environment variable
// TESSIK_BACKUP_TEST_DISK_BYTES that is one look at a flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tb::detail {

extern std::atomic<bool> diskSimulated;

bool roomOnSimulatedDisk(std::size_t n);

// Reads TESSIK_BACKUP_TEST_DISK_BYTES (a byte count) once, on the first
// call; with it set, dir (the data directory) acts as a volume of that
// size from then on: what the regular files below it hold is used, the
// rest is free.
void SimulateDiskIfAsked(const std::filesystem::path& dir);

// Whether n more bytes fit. False means: fail the write with ENOSPC.
inline bool DiskRoomFor(std::size_t n) {
  return !diskSimulated.load(std::memory_order_relaxed) || roomOnSimulatedDisk(n);
}

// The free bytes of the simulated volume; nothing when there is none.
std::optional<uint64_t> SimulatedFree();

}  // namespace tb::detail
