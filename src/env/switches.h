#pragma once

// Test builds only (TB_TEST_SWITCHES): the switches that tests of the real
// binary set in its process environment, and the environment they shape.
// A build without the option has neither this code nor the variables'
// names.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"

namespace tb::env {

// A switch that is set: the variable and its value.
struct Switch {
  std::string Name;
  std::string Value;
};

struct Switches {
  // Every switch that is set, in the order below; the start warns of each.
  std::vector<Switch> Active;
  // TESSIK_BACKUP_TEST_KILL_AT: the kill point at which the process ends
  // itself with SIGKILL. Empty: none.
  std::string KillAt;
  // TESSIK_BACKUP_TEST_DISK_BYTES: the data directory acts as a volume of
  // this many bytes: what the regular files below it hold is used, the
  // rest is free.
  std::optional<uint64_t> DiskBytes;
  // TESSIK_BACKUP_TEST_PEER_STALL: the stall limit and both first-byte
  // waits of every call to the peer.
  std::optional<Duration> PeerStall;
  // TESSIK_BACKUP_TEST_MANIFEST_FILES: how many entries a manifest may
  // bring.
  std::optional<std::size_t> ManifestFiles;
  // TESSIK_BACKUP_TEST_TAMPER_AT: the tamper point at which the file just
  // written gets one byte in its middle flipped. Empty: none.
  std::string TamperAt;
};

// Reads the switches from the process environment. An empty value counts
// as unset; a value that does not read as its kind is an error naming the
// variable.
Result<Switches> ReadSwitches();

// The real environment as s changes it: its kill point, and the small
// volume at dataDir. Without either, the real environment's behaviour.
std::unique_ptr<Env> SwitchedEnv(const Switches& s, const std::filesystem::path& dataDir);

}  // namespace tb::env
