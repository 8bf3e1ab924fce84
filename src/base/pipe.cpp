/*
 * Moves bytes between threads through a ring buffer, with one mutex guarding the state and one
 * condition variable serving both sides. Writes and reads wake the other side after changing
 * size_, and closing an end wakes all waiters.
 */
#include "base/pipe.h"

#include <algorithm>
#include <cstring>

namespace tb {

const Error ErrClosedPipe("pipe gesloten");

// At least one byte, since positions are taken modulo the ring size.
Pipe::Pipe(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // The first close wins; a later one cannot replace its error.
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

void Pipe::CloseRead(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = std::move(err);
  cv_.notify_all();
}

Result<void> Pipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return readClosed_ || writeClosed_ || size_ < ring_.size(); });
    if (readClosed_) return Fail(readErr_.value_or(ErrClosedPipe));
    if (writeClosed_) return Fail(ErrClosedPipe);
    // Copy into the free space, which may wrap around the end of the ring.
    std::size_t tail = (head_ + size_) % ring_.size();
    // With 8 slots, head_ 6 and size_ 1, tail is 7: one byte fits before the end, and the next
    // round continues at 0.
    std::size_t n = std::min(data.size(), std::min(ring_.size() - size_, ring_.size() - tail));
    std::memcpy(ring_.data() + tail, data.data(), n);
    size_ += n;
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

Result<std::size_t> Pipe::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readClosed_ || writeClosed_ || size_ > 0; });
  if (readClosed_) return Fail(readErr_.value_or(ErrClosedPipe));
  // Checked before size_, so an error overtakes bytes still buffered.
  if (writeErr_) return Fail(*writeErr_);
  if (size_ == 0) return 0;  // closed by the writer and drained
  std::size_t got = std::min(n, std::min(size_, ring_.size() - head_));
  std::memcpy(buf, ring_.data() + head_, got);
  head_ = (head_ + got) % ring_.size();
  size_ -= got;
  cv_.notify_all();
  return got;
}

}  // namespace tb
