/*
 * Stores entries as fixed-size records in blocks, with their texts copied into separate text
 * blocks. Add checks the limits and builds a temporary record that still points at the caller's
 * texts; Append copies those texts through keep, takes a slot from grow and redirects the
 * pointers. Blocks stay in place when the list grows, so pointers into them remain valid while the
 * blocks live.
 */
#include "protocol/entries.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "protocol/protocol.h"

namespace tb::protocol {

namespace {

// Upper-case digits are refused on purpose: such a digest is held as text, so Sha256 can return it
// exactly as it came.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of a digest written as 64 lower-case hexadecimal digits.
bool parseDigest(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Digest::Text keeps a pointer and a length where the bytes would go.
struct TextRef {
  const char* data;
  std::size_t len;
};
static_assert(sizeof(TextRef) <= 32);

// Only meaningful when r.digest is Digest::Text. The bytes are copied out because the array need
// not be aligned for a pointer; the result owns nothing.
TextRef textOf(const EntryList::Record& r) {
  TextRef t;
  std::memcpy(&t, r.sha256.data(), sizeof t);
  return t;
}

}  // namespace

std::string EntryList::Record::Sha256() const {
  switch (digest) {
    case Digest::None:
      return "";
    case Digest::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out(64, '0');
      for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kHex[sha256[i] >> 4];
        out[2 * i + 1] = kHex[sha256[i] & 15];
      }
      return out;
    }
    case Digest::Text: {
      TextRef t = textOf(*this);
      return std::string(t.data, t.len);
    }
  }
  return "";
}

bool EntryList::Record::SameDigest(const Record& o) const {
  // Two records without a digest do not count as equal, since nothing is known about their
  // content.
  if (digest == Digest::None || o.digest == Digest::None) return false;
  if (digest == Digest::Bytes && o.digest == Digest::Bytes) return sha256 == o.sha256;
  // A text that is no lower-case digest never equals one that is.
  if (digest != o.digest) return false;
  // Both are texts here. The characters are compared, as equal texts may lie at different
  // addresses.
  TextRef a = textOf(*this), b = textOf(o);
  return std::string_view(a.data, a.len) == std::string_view(b.data, b.len);
}

EntryList::Record& EntryList::grow() {
  // True for an empty list and whenever the last block is full. Position 4096, for example,
  // becomes slot 0 of the second block.
  if (size_ == blocks_.size() * kPerBlock) {
    blocks_.push_back(std::make_unique<Record[]>(kPerBlock));
  }
  ++size_;
  return (*this)[size_ - 1];
}

const char* EntryList::keep(std::string_view text) {
  if (text.empty()) return "";
  // This applies above 262144 bytes. Paths are at most 65535 bytes long, so only digest texts can
  // get here. free_ and left_ are untouched and still describe the shared block.
  if (text.size() * 4 > kTextBlock) {
    // A large text gets a block of its own, so that the rest of the shared
    // one stays usable.
    textBlocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    texts_ += text.size();
    std::memcpy(textBlocks_.back().get(), text.data(), text.size());
    return textBlocks_.back().get();
  }
  // The unused tail of the old block is given up. A text that gets this far is at most a quarter
  // of a block, so it fits the new one.
  if (text.size() > left_) {
    textBlocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    texts_ += kTextBlock;
    free_ = textBlocks_.back().get();
    left_ = kTextBlock;
  }
  char* p = free_;
  std::memcpy(p, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return p;
}

Result<void> EntryList::Add(std::string_view path, int64_t size, int64_t mtime, uint32_t mode,
                            std::string_view sha256) {
  // Checked before the length is narrowed to 16 bits below, which would otherwise cut it short.
  if (path.size() > kMaxPath) return Fail("pad langer dan " + std::to_string(kMaxPath) + " bytes");
  if (size_ >= kMaxEntries) return Fail("meer dan " + std::to_string(kMaxEntries) + " items");
  Record r;
  r.size = size;
  r.mtime = mtime;
  r.mode = mode;
  r.path = path.data();
  r.pathLen = static_cast<uint16_t>(path.size());
  if (sha256.empty()) {
    r.digest = Digest::None;
  } else if (parseDigest(sha256, r.sha256)) {
    r.digest = Digest::Bytes;
  } else {
    r.digest = Digest::Text;
    TextRef t{sha256.data(), sha256.size()};
    std::memcpy(r.sha256.data(), &t, sizeof t);
  }
  Append(r);
  return {};
}

Result<void> EntryList::Add(const Entry& e) {
  return Add(e.Path, e.Size, e.MTime, e.Mode, e.SHA256);
}

void EntryList::Append(const Record& r) {
  // Both texts are copied before the record is placed: they may lie in this
  // list's own blocks.
  const char* path = keep(r.Path());
  std::optional<TextRef> text;
  if (r.digest == Digest::Text) {
    TextRef t = textOf(r);
    text = TextRef{keep(std::string_view(t.data, t.len)), t.len};
  }
  Record& to = grow();
  // Copies the source's pointers too, so the path and any digest text must be redirected to this
  // list's copies afterwards.
  to = r;
  to.path = path;
  if (text) std::memcpy(to.sha256.data(), &*text, sizeof *text);
}

Entry EntryList::Get(std::size_t i) const {
  const Record& r = (*this)[i];
  return Entry{std::string(r.Path()), r.size, r.mtime, r.mode, r.Sha256()};
}

bool EntryList::SortedUnique() const {
  for (std::size_t i = 1; i < size_; ++i) {
    // Strictly less, so a repeated path also fails; lists of zero or one entry pass.
    if (!((*this)[i - 1].Path() < (*this)[i].Path())) return false;
  }
  return true;
}

std::vector<uint32_t> EntryList::Order() const {
  std::vector<uint32_t> order(size_);
  // Sorting positions leaves the records in place, and kMaxEntries keeps every position within 32
  // bits. Paths b, a, c give 1, 0, 2.
  for (std::size_t i = 0; i < size_; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return (*this)[a].Path() < (*this)[b].Path(); });
  return order;
}

}  // namespace tb::protocol
