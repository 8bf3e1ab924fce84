/*
 * Gives tests a default-filled configuration and a scratch directory, which exists only between
 * SetUp and TearDown, so Write must be called in that span.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tb::config {

// A configuration with every default filled in.
inline Config DefaultConfig() {
  Config c;
  c.Defaults();
  return c;
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("config-") + info->test_suite_name() + "-" + info->name() + "-" +
            std::to_string(::getpid()));
    // Clears leftovers from a crashed run whose process id has come round again; a missing
    // directory is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(std::string_view name, std::string_view text) {
    std::filesystem::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is returned; an existing file of that name is overwritten.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

}  // namespace tb::config
