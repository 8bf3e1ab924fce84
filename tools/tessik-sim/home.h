#pragma once

// The stand-in's home directory:
//   HOME/instance/   the served tree (data/..., state/...), swapped whole by a restore
//   HOME/sim.json    the stand-in's own state, outside the served tree so that
//                    a restore keeps it
//   HOME/sim.lock    serialises changes of sim.json between processes
//   HOME/addr        the address that `serve` listens on

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace tb::sim {

// What the stand-in keeps about itself and its pairing. The backup-server
// key itself is not kept: its digest serves the bearer check and its
// signing secret the signed calls; neither lets anyone read the instance's
// data through the backup API.
struct SimState {
  std::string instanceID;
  std::string keyDigest;      // KeyDigest of the issued key
  std::string signingSecret;  // protocol::SigningSecret of the issued key
  std::string serverID;       // from the last connect
  std::string serverURL;
};

class Home {
 public:
  explicit Home(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Instance() const { return dir_ / "instance"; }
  std::filesystem::path StateFile() const { return dir_ / "sim.json"; }
  std::filesystem::path AddrFile() const { return dir_ / "addr"; }

  // Creates the home and the empty served tree (0750) when missing, and the
  // instance id on first use.
  Result<SimState> Init() const;

  // The state as stored; a missing file is the empty state.
  Result<SimState> Load() const;

  // Reads, changes and writes the state whole (0600), under a file lock so
  // that a `key` run beside a serving process loses nothing.
  Result<SimState> Update(const std::function<void(SimState&)>& change) const;

  // A new backup-server key replacing the old one; the key is returned once
  // and only its digest and signing secret are stored.
  Result<std::string> IssueKey() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tb::sim
