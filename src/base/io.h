#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

class Env;

// Fixed errors shared by every stream and every cancellable wait.
extern const Error ErrUnexpectedEOF;  // "onverwacht einde van de gegevens"
extern const Error ErrCanceled;       // "geannuleerd"
extern const Error ErrDeadline;       // "tijdslimiet verstreken"

// A byte sink. Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// A byte source. Read returns 1..n bytes, or 0 at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Writes to / reads from a file descriptor it does not own. A writer of a
// file below the data directory is given the service's environment, which
// admits each write first (Env::MayWrite) and fails a refused one with
// ENOSPC; without one, every write goes to the file.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name, Env* env = nullptr)
      : fd_(fd), name_(std::move(name)), env_(env) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
  Env* env_;
};

class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// In memory, for small data and tests.
class StringWriter : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace tb
