/*
 * Runs the bounded in-memory pipe between two threads, checking order, the end of the stream and
 * how closing either side with an error reaches the other.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tb {
namespace {

// A read of 0 bytes is the end of the stream. On an error, the bytes read before it are still
// returned.
std::string ReadAll(Reader& r, std::optional<Error>* err) {
  std::string out;
  char buf[7];  // odd size, so reads cross the ring's end
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Pipe, StreamsMoreThanItsCapacityInOrder) {
  Pipe p(16);
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  // Writing needs its own thread: 5000 bytes do not fit in 16, so a writer here would wait for a
  // reader that never starts.
  std::jthread w([&] {
    for (std::size_t i = 0; i < data.size(); i += 13) {
      ASSERT_TRUE(p.WriteEnd().Write(std::string_view(data).substr(i, 13)));
    }
    p.CloseWrite();
  });
  std::optional<Error> err;
  EXPECT_EQ(ReadAll(p.ReadEnd(), &err), data);
  EXPECT_FALSE(err);
}

TEST(Pipe, WriterErrorReachesReader) {
  Pipe p(16);
  const Error boom("kapot");
  std::jthread w([&] {
    ASSERT_TRUE(p.WriteEnd().Write("abc"));
    p.CloseWrite(boom);
  });
  w.join();
  std::optional<Error> err;
  ReadAll(p.ReadEnd(), &err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(boom));
}

TEST(Pipe, ClosingTheReadEndUnblocksAWaitingWriter) {
  for (bool withErr : {false, true}) {
    Pipe p(4);
    const Error stop("gestopt");
    std::optional<Error> got;
    std::jthread w([&] {
      auto r = p.WriteEnd().Write("0123456789");  // blocks: only 4 fit
      if (!r) got = r.error();
    });
    // Gives the writer time to fill the 4 bytes and wait, which is the state under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.CloseRead(withErr ? std::optional<Error>(stop) : std::nullopt);
    // After the join, got can be read without a lock.
    w.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Is(withErr ? stop : ErrClosedPipe)) << got->Message();
  }
}

}  // namespace
}  // namespace tb
