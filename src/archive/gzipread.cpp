// The reading side of the archive stream before the archive library sees
// it: the gzip layer with zlib, and the check of every tar header's type.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/stream.h"
#include "base/text.h"

namespace tb::archive::detail {

namespace {

// The archive library's gzip filter does not check a member's trailer, so a
// changed byte that still inflates, or a wrong length, would be unpacked as
// if nothing were wrong. zlib checks the CRC-32 and the length of every
// member. Concatenated members read as one stream; an error is sticky.
class GzipReader final : public Reader {
 public:
  explicit GzipReader(Reader& src) : src_(src), in_(new char[kCopyBuffer]) {}
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() override {
    if (init_) inflateEnd(&z_);
  }

  Result<void> Init() {
    // windowBits 15 + 16 accepts only a gzip wrapper.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return Fail("gzip: init mislukt");
    init_ = true;
    return {};
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (err_) return Fail(*err_);
    auto r = inflateInto(buf, std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    if (!r) err_ = r.error();
    return r;
  }

 private:
  Result<std::size_t> inflateInto(char* buf, std::size_t n) {
    if (n == 0) return 0;
    for (;;) {
      if (memberDone_) {
        // Another member follows, unless the source ends here.
        if (z_.avail_in == 0 && !eof_) TB_TRY(fill());
        if (z_.avail_in == 0) return 0;
        if (inflateReset(&z_) != Z_OK) return Fail("gzip: interne fout");
        memberDone_ = false;
      }
      if (z_.avail_in == 0 && !eof_) TB_TRY(fill());
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        memberDone_ = true;
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_OK) {
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        if (eof_) return Fail(ErrUnexpectedEOF);  // the member was cut short
        continue;
      }
      return Fail("gzip: " + std::string(z_.msg != nullptr ? z_.msg : "ongeldige gegevens"));
    }
  }

  // Source errors pass through unchanged.
  Result<void> fill() {
    auto r = src_.Read(in_.get(), kCopyBuffer);
    if (!r) return Fail(r.error());
    if (*r == 0) eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.get());
    z_.avail_in = static_cast<uInt>(*r);
    return {};
  }

  Reader& src_;
  std::unique_ptr<char[]> in_;
  z_stream z_{};
  bool init_ = false;
  bool eof_ = false;
  bool memberDone_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<Reader>> NewGzipReader(Reader& src) {
  auto gz = std::make_unique<GzipReader>(src);
  TB_TRY(gz->Init());
  return std::unique_ptr<Reader>(std::move(gz));
}

Result<std::size_t> TarHeaders::Read(char* buf, std::size_t n) {
  if (err_) return Fail(*err_);
  auto got = src_.Read(buf, n);
  if (!got) return got;
  if (auto r = scan(buf, *got); !r) {
    err_ = r.error();
    return Fail(r.error());
  }
  return got;
}

Result<void> TarHeaders::scan(const char* p, std::size_t n) {
  while (n > 0 && !done_) {
    if (dataLeft_ > 0 || padLeft_ > 0) {
      std::size_t take;
      if (dataLeft_ > 0) {
        take = static_cast<std::size_t>(std::min<uint64_t>(dataLeft_, n));
        if (collect_) meta_.append(p, take);
        dataLeft_ -= take;
        if (dataLeft_ == 0 && collect_) endMeta();
      } else {
        take = static_cast<std::size_t>(std::min<uint64_t>(padLeft_, n));
        padLeft_ -= take;
      }
      p += take;
      n -= take;
      pos_ += take;
      continue;
    }
    std::size_t take = std::min(kBlock - have_, n);
    std::memcpy(block_.data() + have_, p, take);
    have_ += take;
    p += take;
    n -= take;
    pos_ += take;
    if (have_ == kBlock) {
      have_ = 0;
      TB_TRY(header(pos_ - kBlock));
    }
  }
  return {};
}

Result<void> TarHeaders::header(uint64_t at) {
  // The library ends the archive at the first zero block, whatever follows.
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == 0; })) {
    done_ = true;
    return {};
  }
  if (!inGroup_) {
    groupStart_ = at;
    inGroup_ = true;
  }
  char type = block_[156];
  auto size = sizeField();
  std::string name = entryName();
  auto invalid = [&] { return Fail("ongeldig item in archief: " + Quote(name)); };
  if (!size) return invalid();
  switch (type) {
    case 'x':  // extended header of the next entry
    case 'L':  // GNU long name of the next entry
      if (*size > kMaxMeta) return invalid();
      startData(*size, type);
      return {};
    case 'g':  // global extended header
    case 'K':  // GNU long link name: only a link uses it, and links fail
      startData(*size, 0);
      return {};
    case '0':
    case '\0':
    case '5':
      break;
    default:
      return invalid();
  }
  uint64_t dataSize = paxSize_ ? *paxSize_ : *size;
  bool slash = !name.empty() && name.back() == '/';
  Kind kind = type == '5' || (type == '\0' && slash) ? Kind::Dir : Kind::File;
  // A file named like a directory is taken for one by the library, and a
  // directory holds no data (the library would not skip it).
  if ((kind == Kind::File && slash) || (kind == Kind::Dir && dataSize != 0)) return invalid();
  entries_.push_back(Entry{kind, groupStart_, std::move(name), paxMTime_});
  inGroup_ = false;
  paxSize_.reset();
  paxMTime_.reset();
  paxPath_.reset();
  longName_.reset();
  startData(dataSize, 0);
  return {};
}

void TarHeaders::startData(uint64_t size, char collect) {
  dataLeft_ = size;
  padLeft_ = (kBlock - size % kBlock) % kBlock;
  collect_ = collect;
  meta_.clear();
  if (size == 0 && collect_) endMeta();
}

void TarHeaders::endMeta() {
  if (collect_ == 'L') {
    longName_ = meta_.substr(0, meta_.find('\0'));
  } else {
    paxRecords();
  }
  collect_ = 0;
  meta_.clear();
}

// Applies the records of an extended header up to the first malformed
// one, as the archive library does; only the name, the size and the
// modification time matter here.
void TarHeaders::paxRecords() {
  std::string_view rest(meta_);
  while (!rest.empty()) {
    std::size_t i = 0;
    uint64_t len = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && len <= kMaxMeta) {
      len = len * 10 + static_cast<uint64_t>(rest[i] - '0');
      ++i;
    }
    if (i == 0 || i >= rest.size() || rest[i] != ' ' || len > rest.size() || len <= i + 1 ||
        rest[len - 1] != '\n') {
      return;
    }
    std::string_view rec = rest.substr(i + 1, len - i - 2);
    rest.remove_prefix(len);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      paxPath_ = std::string(value.substr(0, value.find('\0')));
    } else if (key == "size") {
      paxSize_ = decimal(value);
    } else if (key == "mtime") {
      paxMTime_ = paxTime(value);
    }
  }
}

// A pax time: decimal seconds with an optional sign and fraction, counted
// from 1970 in both directions, so -1.25 is a second and a quarter before.
// The archive library adds the fraction to the whole seconds whatever the
// sign, a second late before 1970; that is why it is read here. Digits
// beyond the ninth are cut off; anything malformed gives nothing.
std::optional<struct timespec> TarHeaders::paxTime(std::string_view v) {
  bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  std::size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // 18 digits stay well inside the 64-bit range.
  if (whole.empty() || whole.size() > 18 || !digits(whole) || !digits(frac)) return std::nullopt;
  int64_t sec = 0, nsec = 0;
  for (char c : whole) sec = sec * 10 + (c - '0');
  for (std::size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (negative) {
    sec = -sec;
    if (nsec != 0) {
      --sec;
      nsec = 1000000000 - nsec;
    }
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(nsec);
  return ts;
}

// A decimal size; anything else counts as 0 (which then has to agree with
// the library's reading or the entry is refused).
uint64_t TarHeaders::decimal(std::string_view v) {
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (std::numeric_limits<int64_t>::max() - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The size field: octal digits after optional blanks, ended by NUL or
// blank, or a positive base-256 number. Anything else is refused rather
// than guessed at.
std::optional<uint64_t> TarHeaders::sizeField() const {
  const char* f = block_.data() + 124;
  constexpr std::size_t kWidth = 12;
  if (static_cast<unsigned char>(f[0]) == 0x80) {
    uint64_t n = 0;
    for (std::size_t i = 1; i < kWidth; ++i) {
      if (n > (std::numeric_limits<uint64_t>::max() >> 8)) return std::nullopt;
      n = (n << 8) | static_cast<unsigned char>(f[i]);
    }
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return n;
  }
  std::size_t i = 0;
  while (i < kWidth && f[i] == ' ') ++i;
  uint64_t n = 0;
  for (; i < kWidth && f[i] >= '0' && f[i] <= '7'; ++i)
    n = n * 8 + static_cast<uint64_t>(f[i] - '0');
  for (; i < kWidth; ++i) {
    if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
  }
  return n;
}

// The entry's name: an extended header's path, else a GNU long name, else
// the header's own name (with its prefix in the POSIX form).
std::string TarHeaders::entryName() const {
  if (paxPath_) return *paxPath_;
  if (longName_) return *longName_;
  const char* b = block_.data();
  std::string name(b, strnlen(b, 100));
  if (std::memcmp(b + 257, "ustar\0", 6) == 0 && b[345] != '\0') {
    name = std::string(b + 345, strnlen(b + 345, 155)) + "/" + name;
  }
  return name;
}

}  // namespace tb::archive::detail
