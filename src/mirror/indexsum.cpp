/*
 * Adds up the index in one pass, holding only a 64 KiB block and the parser's current token.
 * SummarizeIndex opens the file and gives nlohmann's SAX parser a pair of FdIter, which pull bytes
 * one at a time from a shared FdChars. The parser calls Summer for each token; Summer tracks the
 * depth and the current member name, and stops the parse by returning false. A read error looks
 * like the end of the text to the parser, so its errno is kept aside and checked first.
 */
#include "mirror/indexsum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fd.h"

namespace tb::mirror {

namespace {

using Json = nlohmann::json;

// Depth 1 is the index object, depth 2 an entry; nothing lies deeper.
class Summer final : public nlohmann::json_sax<Json> {
 public:
  IndexSummary sum;
  bool bad = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return size(v); }
  // The parser reports non-negative integers here and negative ones as number_integer. A value
  // above the signed range is clamped: 2^63 counts as 2^63 - 1.
  bool number_unsigned(number_unsigned_t v) override {
    return size(v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())
                    ? std::numeric_limits<int64_t>::max()
                    : static_cast<int64_t>(v));
  }
  // An integer too large for 64 bits also arrives as a float, so a size of 2^64 is refused rather
  // than clamped.
  bool number_float(number_float_t, const string_t&) override {
    return depth_ == 2 && key_ != "size" ? true : refuse();
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override {
    if (depth_ >= 2) return refuse();
    if (depth_ == 1) ++sum.Entries;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return refuse(); }
  bool end_array() override { return refuse(); }
  bool key(string_t& k) override {
    // At depth 1 the names are paths, so an entry whose path is "size" is not taken for a size
    // member.
    if (depth_ == 2) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse();
  }

 private:
  bool refuse() {
    bad = true;
    return false;
  }
  // Only an entry's members may be scalars.
  bool scalar() { return depth_ == 2 && key_ != "size" ? true : refuse(); }
  bool size(int64_t v) {
    if (depth_ != 2) return refuse();
    if (key_ != "size") return true;
    // The builtin stores the wrapped sum even when it overflows, so it must be replaced. Overflow
    // needs two operands of the same sign, so the sign of v picks the limit.
    if (__builtin_add_overflow(sum.Bytes, v, &sum.Bytes)) {
      sum.Bytes = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// The bytes of a descriptor for the parser, read in large blocks.
class FdChars {
 public:
  explicit FdChars(int fd) : fd_(fd) {}
  int err = 0;  // the errno of a failed read

  // The next byte, or EOF at the end and on a read error.
  int get() {
    if (pos_ == len_ && !fill()) return std::char_traits<char>::eof();
    // Without the cast, a 0xFF byte could come out as -1 and pass for EOF.
    return static_cast<unsigned char>(buf_[pos_++]);
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
};

// An input iterator over FdChars, the shape nlohmann's parser reads.
class FdIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  FdIter() = default;
  // Reads the first byte at once, since operator* only returns what next() stored.
  explicit FdIter(FdChars* src) : src_(src) { next(); }
  reference operator*() const { return c_; }
  FdIter& operator++() {
    next();
    return *this;
  }
  FdIter operator++(int) {
    FdIter old = *this;
    next();
    return old;
  }
  // Only tells whether both are at the end; positions are not compared. Copies share one FdChars,
  // so advancing one consumes bytes for all.
  bool operator==(const FdIter& o) const { return atEnd() == o.atEnd(); }

 private:
  bool atEnd() const { return src_ == nullptr; }
  // Must not be called once the end is reached, as src_ is null from then on.
  void next() {
    int c = src_->get();
    if (c == std::char_traits<char>::eof()) {
      src_ = nullptr;
    } else {
      c_ = static_cast<char>(c);
    }
  }
  FdChars* src_ = nullptr;
  char c_ = 0;
};

}  // namespace

Result<IndexSummary> SummarizeIndex(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return IndexSummary{};
    return Fail(SysError("open", path.native(), errno));
  }
  // On the heap because the object carries its 64 KiB buffer.
  auto chars = std::make_unique<FdChars>(fd.get());
  Summer s;
  bool ok = false;
  try {
    ok = Json::sax_parse(FdIter(chars.get()), FdIter(), &s);
  } catch (const std::exception&) {
    ok = false;
  }
  if (chars->err != 0) return Fail(SysError("read", path.native(), chars->err));
  if (!ok || s.bad) return Fail(path.native() + ": geen geldige index");
  return s.sum;
}

}  // namespace tb::mirror
