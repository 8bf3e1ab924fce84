#pragma once

// The stand-in instance as the tessik-sim program runs it: the backup API of
// Tessik over the served tree of a home directory, with the key check
// against the stored digest, pairing kept in the home's state file, and
// restores that swap the tree and then restart the listener.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "home.h"
#include "tessik.h"

namespace tb::sim {

struct InstanceOptions {
  int port = 0;  // 0: any free port on 127.0.0.1
  int64_t protocol = 1;
  int64_t minProtocol = 1;
  std::string version = "sim";
  bool hasStorage = true;
  // How long the listener stays down after a restore, like a restarting
  // instance.
  Duration restartDelay = std::chrono::seconds(2);
  // Waits out the restart delay; null: a real wait, cut short by Stop.
  // Tests hold the instance down with it for as long as they need.
  std::function<void(std::stop_token, Duration)> restartWait;
};

// A digest over path, size, modification and change time of every file of
// the tree that the manifest would list: it differs when any of them changed.
// Cheap (no file is read), for polling.
std::string TreeStamp(const std::filesystem::path& dir);

class Instance {
 public:
  Instance(Home home, InstanceOptions opt, Logger& log);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Prepares the home, listens and writes the address to HOME/addr.
  Result<void> Start();
  void Stop();

  int Port() const { return port_; }
  std::string URL() const;
  Tessik& Server() { return peer_; }
  // Restores that completed (the tree was swapped).
  int Restores() const;

 private:
  Result<RestoreTarget> BeginRestore();
  Result<void> SwapIn(const std::filesystem::path& fresh);
  bool KeyOK(std::string_view presented);
  Result<void> Connected(const std::string& id, const std::string& url);
  protocol::Info InfoOf(const SimState& s) const;
  void Restarter(std::stop_token stop);

  Home home_;
  InstanceOptions opt_;
  Logger& log_;
  Tessik peer_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool restoring_ = false;
  bool restored_ = false;       // a restore is in; the restart follows its reply
  bool restartWanted_ = false;  // the reply is out
  int restores_ = 0;
  // The state file as last read, recognised by inode, size and mtime.
  struct StateStamp {
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const StateStamp&) const = default;
  } stamp_;
  SimState state_;

  std::mutex lifeMu_;  // Start/Stop of the listener
  bool stopped_ = false;
  std::jthread restarter_;
};

}  // namespace tb::sim
