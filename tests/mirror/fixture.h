#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mirror/mirror.h"
#include "mirror/remote.h"
#include "tessik.h"
#include "testutil/fakeenv.h"
#include "testutil/tempdir.h"

namespace tb::mirror::testing {

namespace fs = std::filesystem;

// A temporary directory (dir_) with the instance's data (peer/) served by an
// in-process stand-in, and a data directory (data/) for the mirror.
class PeerFixture : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    peerDir = dir_ / "peer";
    dataDir = dir_ / "data";
    fs::create_directories(peerDir);
    fs::create_directories(dataDir);
    peer = std::make_unique<sim::Tessik>(peerDir, "sleutel");
    ASSERT_TRUE(peer->Start());
    remote.BaseURL = peer->URL();
    remote.Key = "sleutel";
    remote.Version = "v0.2.0";
    m.Dir = dataDir / "mirror";
    m.Index = dataDir / "mirror.index.json";
    m.Env = &env;
  }
  void TearDown() override {
    remote = Remote();  // closes the kept-alive connection, so the peer stops at once
    peer.reset();
  }

  // A file of the instance with a fixed modification time.
  void PeerFile(const std::string& rel, const std::string& content,
                int64_t mtimeMs = 1700000000123) {
    fs::path p = peerDir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtimeMs / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (mtimeMs % 1000) * 1000000;
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  fs::path peerDir, dataDir;
  // The mirror's: real unless a test replaces its flush.
  testutil::FakeEnv env{Time(), testutil::FakeEnv::PauseMode::Real,
                        testutil::FakeEnv::SteadyMode::Real};
  std::unique_ptr<sim::Tessik> peer;
  Remote remote;
  Mirror m;
};

}  // namespace tb::mirror::testing
