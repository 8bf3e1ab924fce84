#pragma once

// The one temporary-directory helper and the one file reader of the tests.
// Both are independent of the code under test: they use the standard
// library only, so a fault in the project's own file helpers cannot hide
// behind them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tb::testutil {

// A fresh, empty directory of its own below the system's temporary
// directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file at rel below the directory, creating missing parents, and
  // gives its path.
  std::filesystem::path Write(std::string_view rel, std::string_view data) const {
    std::filesystem::path p = path_ / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << p;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A fixture with a fresh directory per test: dir_, and Write below it.
class TempDirTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(std::string_view rel, std::string_view data) {
    return tmp_.Write(rel, data);
  }

  TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

// The whole content of a file. A file that cannot be read fails the test and
// gives the empty text.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << p;
    return {};
  }
  // Blocks rather than an istreambuf_iterator, which gcc's optimiser reports
  // as a possible null dereference.
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) ADD_FAILURE() << "cannot read " << p;
  return out;
}

}  // namespace tb::testutil
