#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tb {

// Returned by a write to a pipe whose reading end was closed without an
// error of its own, and by a read from a pipe closed that way.
extern const Error ErrClosedPipe;  // "pipe gesloten"

// A bounded in-memory pipe between two tasks: one writes into WriteEnd(), the
// other reads from ReadEnd(). A writer blocks while the buffer is full, a
// reader while it is empty. Either side may close its end, optionally with an
// error; the other side then stops waiting:
//   - CloseWrite(): the reader gets the rest of the data and then the end of
//     the stream; CloseWrite(err): the reader gets err at once.
//   - CloseRead(err): every later or waiting write fails with err (with
//     ErrClosedPipe when no error is given), and so do reads.
// All members are safe to call from any thread.
class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 256 * 1024);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Writer& WriteEnd() { return writer_; }
  Reader& ReadEnd() { return reader_; }

  void CloseWrite(std::optional<Error> err = std::nullopt);
  void CloseRead(std::optional<Error> err = std::nullopt);

 private:
  class WriteSide : public Writer {
   public:
    explicit WriteSide(Pipe& p) : p_(p) {}
    Result<void> Write(std::string_view data) override { return p_.write(data); }

   private:
    Pipe& p_;
  };
  class ReadSide : public Reader {
   public:
    explicit ReadSide(Pipe& p) : p_(p) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override { return p_.read(buf, n); }

   private:
    Pipe& p_;
  };

  Result<void> write(std::string_view data);
  Result<std::size_t> read(char* buf, std::size_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> ring_;
  std::size_t head_ = 0;  // next byte to read
  std::size_t size_ = 0;  // bytes buffered
  bool writeClosed_ = false;
  std::optional<Error> writeErr_;
  bool readClosed_ = false;
  std::optional<Error> readErr_;
  WriteSide writer_{*this};
  ReadSide reader_{*this};
};

}  // namespace tb
