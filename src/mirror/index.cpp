#include "mirror/index.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "protocol/protocol.h"

namespace tb::mirror {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Record = protocol::EntryList::Record;

// One entry as the file gives it; its path is the member name.
struct Fields {
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
  std::string_view sha256;
};

// Receives the members of an index in file order.
class Members {
 public:
  virtual ~Members() = default;
  virtual Result<void> Member(std::string_view key, const Fields& f) = 0;
  // Forgets what it received: the careful reading starts again from the top.
  virtual void Reset() = 0;
};

bool blank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// ---- The fast reading ---------------------------------------------------------
//
// The file is read in windows of a few megabytes, each cut after the last
// member that is whole in it, and each such run of members is handed to
// simdjson as an object of its own: the comma before the run becomes "{",
// the one after it "}". Finding the cut needs only the nesting depth and
// whether a byte lies inside a string; simdjson validates everything else.
// The memory stays that of one window however large the index grows.
// Anything this reading does not take as it is (a syntax error, a value of
// the wrong type, an entry larger than the largest window) leaves the
// decision to the careful reading below, which knows the exact complaint.

enum class Fast { Done, Undecided, ReadFailed };

class FastReader {
 public:
  FastReader(int fd, Members& to) : fd_(fd), to_(to) {}
  int err = 0;  // the errno of a failed read

  Fast Run() {
    if (parser_.allocate(kWindow) != simdjson::SUCCESS) return Fast::Undecided;
    buf_ = std::make_unique_for_overwrite<char[]>(cap_ + simdjson::SIMDJSON_PADDING);
    // Up to the opening brace, which stays at the start of the buffer.
    for (;;) {
      std::size_t p = 0;
      while (p < len_ && blank(buf_[p])) ++p;
      if (p < len_) {
        if (buf_[p] != '{') return Fast::Undecided;
        std::memmove(buf_.get(), buf_.get() + p, len_ - p);
        len_ -= p;
        break;
      }
      len_ = 0;
      if (!more()) return ended();
    }
    std::size_t start = 0, scan = 1, cut = kNone;
    bool first = true;
    for (;;) {
      std::size_t end = kNone;
      for (; scan < len_ && end == kNone; ++scan) {
        char c = buf_[scan];
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
          continue;
        }
        switch (c) {
          case '"':
            inString_ = true;
            break;
          case '{':
          case '[':
            ++depth_;
            break;
          case '}':
          case ']':
            if (--depth_ == 0) end = scan;
            break;
          case ',':
            if (depth_ == 1) cut = scan;
            break;
          default:
            break;
        }
      }
      if (end != kNone) {
        if (!chunk(start, end, !first)) return Fast::Undecided;
        // Only blanks may follow the object.
        std::size_t p = end + 1;
        for (;;) {
          while (p < len_ && blank(buf_[p])) ++p;
          if (p < len_) return Fast::Undecided;
          p = len_ = 0;
          if (!more()) return err != 0 ? Fast::ReadFailed : Fast::Done;
        }
      }
      if (len_ == cap_) {
        if (cut != kNone) {
          // The run of whole members goes to the parser; the comma after it
          // opens the next run.
          buf_[cut] = '}';
          if (!chunk(start, cut, true)) return Fast::Undecided;
          first = false;
          buf_[cut] = '{';
          std::memmove(buf_.get(), buf_.get() + cut, len_ - cut);
          len_ -= cut;
          scan -= cut;
          start = 0;
          cut = kNone;
        } else if (!grow()) {
          return Fast::Undecided;
        }
      }
      if (!more()) return ended();
    }
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  static constexpr std::size_t kMaxWindow = 64 << 20;  // an entry is a few hundred bytes
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Reads into the free part of the buffer; false at the end or on failure.
  bool more() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get() + len_, cap_ - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) return false;
      len_ += static_cast<std::size_t>(n);
      return true;
    }
  }
  // The text ended before the object did, or a read failed.
  Fast ended() const { return err != 0 ? Fast::ReadFailed : Fast::Undecided; }

  bool grow() {
    if (cap_ >= kMaxWindow) return false;
    std::size_t cap = cap_ * 2;
    auto buf = std::make_unique_for_overwrite<char[]>(cap + simdjson::SIMDJSON_PADDING);
    std::memcpy(buf.get(), buf_.get(), len_);
    buf_ = std::move(buf);
    cap_ = cap;
    return parser_.allocate(cap_) == simdjson::SUCCESS;
  }

  // Hands the members in buf_[start, end] (braces at both ends) on.
  bool chunk(std::size_t start, std::size_t end, bool holdsMember) {
    // A run next to a cut holds a member: "{}" there came from a comma
    // after the opening brace, two commas in a row or a comma before the
    // closing brace, none of which JSON allows.
    if (holdsMember) {
      std::size_t p = start + 1;
      while (p < end && blank(buf_[p])) ++p;
      if (buf_[p] != '"') return false;
    }
    simdjson::dom::element doc;
    if (parser_.parse(buf_.get() + start, end - start + 1, false).get(doc)) return false;
    simdjson::dom::object members;
    if (doc.get_object().get(members)) return false;
    for (auto [key, value] : members) {
      Fields f;
      if (!entry(value, f)) return false;
      if (!to_.Member(key, f)) return false;
    }
    return true;
  }

  static bool entry(simdjson::dom::element value, Fields& f) {
    if (value.is_null()) return true;  // a zero entry, as for any absent field
    simdjson::dom::object fields;
    if (value.get_object().get(fields)) return false;
    for (auto [k, v] : fields) {
      // A field given twice counts with its last value, as in the careful
      // reading.
      if (k == "path") {
        if (!v.is_null() && !v.is_string()) return false;
      } else if (k == "size") {
        if (!integer(v, f.size)) return false;
      } else if (k == "mtime") {
        if (!integer(v, f.mtime)) return false;
      } else if (k == "mode") {
        int64_t mode = 0;
        if (!integer(v, mode) || mode < 0 || mode > std::numeric_limits<uint32_t>::max()) {
          return false;
        }
        f.mode = static_cast<uint32_t>(mode);
      } else if (k == "sha256") {
        f.sha256 = {};
        if (!v.is_null() && v.get_string().get(f.sha256)) return false;
      }
    }
    return true;
  }

  // An integer without fraction or exponent that fits 64 signed bits.
  static bool integer(simdjson::dom::element v, int64_t& out) {
    out = 0;
    if (v.is_null()) return true;
    if (v.type() != simdjson::dom::element_type::INT64) return false;
    return !v.get_int64().get(out);
  }

  int fd_;
  Members& to_;
  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = kWindow, len_ = 0;
  int64_t depth_ = 1;
  bool inString_ = false, escaped_ = false;
};

// ---- The careful reading ----------------------------------------------------
//
// nlohmann's streaming parser over the whole file, each member's value built
// as a small tree and read by the entry rules of the protocol: the same
// verdict and the same complaint as parsing the whole file into a tree.

// The bytes of a descriptor for the parser, read in large blocks.
class FdChars {
 public:
  explicit FdChars(int fd) : fd_(fd) {}
  int err = 0;  // the errno of a failed read

  // The next byte, or EOF at the end and on a read error.
  int get() {
    if (pos_ == len_ && !fill()) return std::char_traits<char>::eof();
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
  bool operator==(const FdIter& o) const { return atEnd() == o.atEnd(); }

 private:
  bool atEnd() const { return src_ == nullptr; }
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

class Careful final : public nlohmann::json_sax<Json> {
 public:
  Careful(Members& to, const std::string& name) : to_(to), name_(name) {}

  // After the parse: the verdict, the first complaint in the order in
  // which a whole-tree reading finds them.
  Result<void> Verdict(bool parsed) const {
    if (syntax_) return Fail(*syntax_);
    if (!parsed) return Fail(name_ + ": ongeldige JSON");
    if (notObject_) return Fail(name_ + ": geen JSON-object");
    if (entryErr_) return Fail(*entryErr_);
    return {};
  }

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool b) override { return scalar(Json(b)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& s) override { return scalar(Json(std::move(s))); }
  bool binary(binary_t&) override { return scalar(Json()); }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (stack_.empty()) {
      member_ = k;
    } else {
      keys_.back() = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (const auto* pe = dynamic_cast<const Json::parse_error*>(&ex)) {
      syntax_ = name_ + ": ongeldige JSON bij byte " + std::to_string(pe->byte);
    } else {
      syntax_ = name_ + ": ongeldige JSON";
    }
    return false;
  }

 private:
  // Places v where the parser stands: the root, a member's value or inside
  // one.
  Json* place(Json v) {
    if (!rootSeen_) {
      rootSeen_ = true;
      if (!v.is_object()) notObject_ = true;
      return nullptr;
    }
    if (stack_.empty()) {
      value_ = std::move(v);
      return &value_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool scalar(Json v) {
    if (notObject_) return true;
    bool member = rootSeen_ && stack_.empty() && depth_ == 1;
    place(std::move(v));
    if (member) finish();
    return true;
  }
  bool open(Json v) {
    if (notObject_) return true;
    bool root = !rootSeen_;
    Json* at = place(std::move(v));
    ++depth_;
    if (!root && !notObject_) {
      stack_.push_back(at);
      keys_.emplace_back();
    }
    return true;
  }
  bool close() {
    if (notObject_) return true;
    --depth_;
    if (stack_.empty()) return true;  // the root, or inside a refused one
    stack_.pop_back();
    keys_.pop_back();
    if (stack_.empty()) finish();
    return true;
  }
  // A member's value is complete.
  void finish() {
    if (entryErr_) return;
    Result<protocol::Entry> e = protocol::EntryFromJson(value_);
    if (!e) {
      entryErr_ = Error::Wrap(name_ + ": " + Quote(member_), e.error());
      return;
    }
    Fields f{e->Size, e->MTime, e->Mode, e->SHA256};
    if (Result<void> r = to_.Member(member_, f); !r) {
      entryErr_ = Error::Wrap(name_ + ": " + Quote(member_), r.error());
    }
  }

  Members& to_;
  const std::string& name_;
  bool rootSeen_ = false, notObject_ = false;
  int64_t depth_ = 0;
  std::string member_;
  Json value_;
  std::vector<Json*> stack_;       // the containers open inside value_
  std::vector<std::string> keys_;  // the key pending in each of them
  std::optional<std::string> syntax_;
  std::optional<Error> entryErr_;
};

// Reads the index at path into to. Returns whether there was a file.
Result<bool> readMembers(const fs::path& path, Members& to) {
  const std::string& name = path.native();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError("open", name, errno));
  }
  {
    FastReader fast(fd.get(), to);
    Fast f = fast.Run();
    if (f == Fast::Done) return true;
    if (f == Fast::ReadFailed) return Fail(SysError("read", name, fast.err));
  }
  to.Reset();
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(SysError("seek", name, errno));
  auto chars = std::make_unique<FdChars>(fd.get());
  Careful c(to, name);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(FdIter(chars.get()), FdIter(), &c);
  } catch (const std::bad_alloc&) {
    return Fail(name + ": onvoldoende geheugen");
  } catch (const std::exception&) {
    parsed = false;
  }
  if (chars->err != 0) return Fail(SysError("read", name, chars->err));
  TB_TRY(c.Verdict(parsed));
  return true;
}

// Builds the entries, sorted and each path once.
class Collect final : public Members {
 public:
  explicit Collect(IndexFile& out) : out_(out) {}
  Result<void> Member(std::string_view key, const Fields& f) override {
    if (!out_.entries.empty() && !(out_.entries[out_.entries.size() - 1].Path() < key)) {
      out_.ordered = false;
    }
    return out_.entries.Add(key, f.size, f.mtime, f.mode, f.sha256);
  }
  void Reset() override {
    out_.entries = protocol::EntryList();
    out_.ordered = true;
  }

 private:
  IndexFile& out_;
};

// Sorts entries that came out of order; of a path listed twice the last
// stays.
void putInOrder(IndexFile& f) {
  std::vector<uint32_t> order = f.entries.Order();
  protocol::EntryList sorted;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && f.entries[order[i]].Path() == f.entries[order[i + 1]].Path()) {
      continue;
    }
    sorted.Append(f.entries[order[i]]);
  }
  f.entries = std::move(sorted);
}

// Sums the entries of an index in ascending order, each path once: the
// index as this program writes it. Whether it was is found out on the way.
class Sum final : public Members {
 public:
  Result<void> Member(std::string_view key, const Fields& f) override {
    if (sum.Entries > 0 && !(last_ < key)) ordered = false;
    last_.assign(key);
    ++sum.Entries;
    AddSaturating(sum.Bytes, f.size);
    return {};
  }
  void Reset() override {
    sum = {};
    ordered = true;
    last_.clear();
  }
  IndexSummary sum;
  bool ordered = true;

 private:
  std::string last_;
};

// Whether the JSON writer puts s between quotes as it is: printable ASCII
// without a character that it escapes.
bool plainJson(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AddSaturating(int64_t& sum, int64_t n) {
  if (__builtin_add_overflow(sum, n, &sum)) {
    sum = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

Result<IndexFile> ReadIndex(const fs::path& path, IndexFile* partial) {
  IndexFile f;
  Collect c(f);
  Result<bool> there = readMembers(path, c);
  if (!there) {
    if (partial != nullptr) *partial = std::move(f);
    return Fail(there.error());
  }
  f.missing = !*there;
  if (!f.ordered) putInOrder(f);
  return f;
}

Result<IndexSummary> SummarizeIndex(const fs::path& path) {
  Sum s;
  TB_TRY(readMembers(path, s));
  if (s.ordered) return s.sum;
  // Written by someone else, perhaps with a path listed twice: the entries
  // decide what counts.
  Result<IndexFile> f = ReadIndex(path);
  if (!f) return Fail(f.error());
  IndexSummary sum;
  for (std::size_t i = 0; i < f->entries.size(); ++i) {
    ++sum.Entries;
    AddSaturating(sum.Bytes, f->entries[i].size);
  }
  return sum;
}

std::optional<std::size_t> FindPath(const protocol::EntryList& sorted, std::string_view path) {
  std::size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid].Path() < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < sorted.size() && sorted[lo].Path() == path) return lo;
  return std::nullopt;
}

IndexWriter::IndexWriter(int fd, std::string name, Env* env)
    : fd_(fd), name_(std::move(name)), env_(env) {
  buf_.reserve(kFlushAt + 4096);
  buf_ += '{';
}

Result<void> IndexWriter::Add(std::string_view path, const Record& r) {
  if (totals_.Entries > 0) buf_ += ',';
  ++totals_.Entries;
  AddSaturating(totals_.Bytes, r.size);
  std::string digest = r.Sha256();
  if (!plainJson(path) || !plainJson(digest)) {
    // Escapes are the JSON writer's business.
    buf_ += JsonCompact(Json(std::string(path)));
    buf_ += ':';
    buf_ += JsonCompact(protocol::ToJson(
        protocol::Entry{std::string(path), r.size, r.mtime, r.mode, std::move(digest)}));
  } else {
    // The usual entry, spelt out directly: the same text as the writer's.
    buf_ += '"';
    buf_ += path;
    buf_ += R"(":{"path":")";
    buf_ += path;
    buf_ += R"(","size":)";
    appendInt(buf_, r.size);
    buf_ += R"(,"mtime":)";
    appendInt(buf_, r.mtime);
    buf_ += R"(,"mode":)";
    appendInt(buf_, r.mode);
    if (!digest.empty()) {
      buf_ += R"(,"sha256":")";
      buf_ += digest;
      buf_ += '"';
    }
    buf_ += '}';
  }
  if (buf_.size() >= kFlushAt) return flush();
  return {};
}

Result<void> IndexWriter::Finish() {
  buf_ += '}';
  return flush();
}

Result<void> IndexWriter::flush() {
  TB_TRY(FdWriter(fd_, name_, env_).Write(buf_));
  written_ += buf_.size();
  buf_.clear();
  return {};
}

}  // namespace tb::mirror
