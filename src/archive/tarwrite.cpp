// The writer of the archive stream: the regular files of a tree as a pax
// tar archive in one gzip member. The tar layer is written by hand: the pax
// writer of the installed archive library drops the fraction of a second in
// its restricted mode, writes an hdrcharset record or refuses non-ASCII
// names depending on the process locale, and so can't give the exact,
// locale-independent headers wanted here (an extended header only for a
// fractional or out-of-range mtime, a non-ASCII or unsplittable name, or a
// size of 8 GiB or more).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "archive/stream.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/meter.h"
#include "base/text.h"
#include "protocol/logical.h"

namespace tb::archive {

using detail::Block;
using detail::kBlock;
using detail::kCopyBuffer;

namespace {

// Largest value of an 11-digit octal ustar field plus one: 8 GiB for sizes,
// and the first mtime that the header can't hold.
constexpr uint64_t kOctal11Limit = uint64_t{1} << 33;

const Block kZeroBlock{};

// Writes v as width-1 zero-padded octal digits and a NUL. v must fit.
void putOctal(char* field, std::size_t width, uint64_t v) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void putString(char* field, std::size_t width, std::string_view s) {
  if (!s.empty()) std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Splits a name into ustar's 155-byte prefix and 100-byte name at a slash.
bool splitUstar(std::string_view name, std::string_view& prefix, std::string_view& base) {
  if (name.size() <= 100) {
    prefix = {};
    base = name;
    return true;
  }
  for (std::size_t i = 0; i < name.size() && i <= 155; ++i) {
    if (name[i] != '/') continue;
    std::size_t rest = name.size() - i - 1;
    if (rest >= 1 && rest <= 100) {
      prefix = name.substr(0, i);
      base = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One pax record: "<len> <key>=<value>\n", where len counts the whole record.
void appendPaxRecord(std::string& out, std::string_view key, std::string_view value) {
  std::size_t body = key.size() + value.size() + 3;  // blank, '=', newline
  std::size_t len = body + 1;
  for (;;) {
    std::size_t total = body + std::to_string(len).size();
    if (total == len) break;
    len = total;
  }
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// Seconds with up to nine fractional digits, trailing zeros dropped. A time
// before 1970 counts down from zero: -1.5 is one and a half seconds before.
std::string paxTime(int64_t sec, int64_t nsec) {
  std::string out;
  uint64_t whole;
  uint64_t frac = static_cast<uint64_t>(nsec);
  if (sec < 0) {
    // push_back rather than assigning a literal: g++ 12 at -O2 reports a
    // false -Wrestrict overlap for the assignment inlined here.
    out.push_back('-');
    uint64_t mag = uint64_t{0} - static_cast<uint64_t>(sec);
    if (frac != 0) {
      whole = mag - 1;
      frac = 1000000000 - frac;
    } else {
      whole = mag;
    }
  } else {
    whole = static_cast<uint64_t>(sec);
  }
  out += std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - std::min<std::size_t>(9, digits.size()), '0');
    std::string_view f(digits);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  return out;
}

void finishHeader(Block& b) {
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  putOctal(b.data() + 148, 7, sum);  // six digits and a NUL, then the blank
  b[155] = ' ';
}

Block ustarHeader(std::string_view name, uint64_t size, unsigned mode, uint64_t mtime, char type) {
  Block b{};
  std::string_view prefix, base;
  if (!splitUstar(name, prefix, base)) {
    prefix = {};
    base = name.substr(0, 100);  // the pax path record carries the real name
  }
  putString(b.data(), 100, base);
  putOctal(b.data() + 100, 8, mode);
  putOctal(b.data() + 108, 8, 0);  // uid
  putOctal(b.data() + 116, 8, 0);  // gid
  putOctal(b.data() + 124, 12, size);
  putOctal(b.data() + 136, 12, mtime);
  b[156] = type;
  std::memcpy(b.data() + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(b.data() + 263, "00", 2);     // version
  putOctal(b.data() + 329, 8, 0);           // devmajor
  putOctal(b.data() + 337, 8, 0);           // devminor
  putString(b.data() + 345, 155, prefix);
  finishHeader(b);
  return b;
}

Result<void> writePadding(Writer& w, uint64_t size) {
  std::size_t rest = static_cast<std::size_t>(size % kBlock);
  if (rest == 0) return {};
  return w.Write(std::string_view(kZeroBlock.data(), kBlock - rest));
}

// The header of one regular file, preceded by a pax extended header when a
// value does not fit the ustar block exactly.
Result<void> writeFileHeader(Writer& w, std::string_view name, uint64_t size, unsigned mode,
                             int64_t sec, int64_t nsec) {
  std::string records;
  std::string_view prefix, base;
  if (!isAscii(name) || !splitUstar(name, prefix, base)) appendPaxRecord(records, "path", name);
  bool mtimeFits = sec >= 0 && static_cast<uint64_t>(sec) < kOctal11Limit;
  if (nsec != 0 || !mtimeFits) appendPaxRecord(records, "mtime", paxTime(sec, nsec));
  if (size >= kOctal11Limit) appendPaxRecord(records, "size", std::to_string(size));

  uint64_t ustarMtime = mtimeFits ? static_cast<uint64_t>(sec) : (sec < 0 ? 0 : kOctal11Limit - 1);
  uint64_t ustarSize = size < kOctal11Limit ? size : 0;

  if (!records.empty()) {
    // The extended header's own name is informational; keep it ASCII.
    std::string_view last = name.substr(name.rfind('/') + 1);
    std::string xname = "PaxHeaders.0/";
    for (char c : last) {
      auto u = static_cast<unsigned char>(c);
      xname += (u < 0x20 || u >= 0x7f) ? '_' : c;
    }
    if (xname.size() > 100) xname.resize(100);
    Block x = ustarHeader(xname, records.size(), 0644, ustarMtime, 'x');
    TB_TRY(w.Write(std::string_view(x.data(), x.size())));
    TB_TRY(w.Write(records));
    TB_TRY(writePadding(w, records.size()));
  }
  Block h = ustarHeader(name, ustarSize, mode, ustarMtime, '0');
  return w.Write(std::string_view(h.data(), h.size()));
}

// Writes one entry: header, exactly the size recorded in it, padding. With
// sha, the content is hashed there as it is read, on this thread: the
// compression runs on others, so the hashing mostly costs no time of its
// own. The size written is left in size.
Result<void> addFile(Writer& tw, const std::string& local, std::string_view name,
                     std::span<char> buf, Sha256* sha, uint64_t& size) {
  // O_NOFOLLOW and O_NONBLOCK: if the walked file was swapped for a link or
  // a FIFO in the meantime, fail instead of following or hanging.
  Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", local, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", local, errno));
  if (!S_ISREG(st.st_mode)) return Fail(SysError("open", local, EINVAL));
  size = static_cast<uint64_t>(st.st_size);
  TB_TRY(writeFileHeader(tw, name, size, static_cast<unsigned>(st.st_mode & 0777),
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  uint64_t left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", local, errno));
    }
    if (n == 0) return Fail(Error::Wrap(local, ErrUnexpectedEOF));  // the file shrank
    if (sha != nullptr) sha->Update(buf.data(), static_cast<std::size_t>(n));
    TB_TRY(tw.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    left -= static_cast<uint64_t>(n);
  }
  return writePadding(tw, size);
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.rune < 0) return false;
    i += r.width;
  }
  return true;
}

// The paths of the files to archive, relative to the source directory,
// packed into one buffer: a large tree costs its names and one offset per
// file, not an allocation per file.
struct PathList {
  std::string names;                // each name ends with a NUL
  std::vector<std::size_t> starts;  // offsets into names

  std::string_view operator[](std::size_t i) const {
    return std::string_view(names.data() + starts[i]);
  }
  // Ascending byte order. The full local paths all start with the source
  // directory and a separator, so their order is the order of the rest.
  void Sort() {
    std::sort(starts.begin(), starts.end(), [this](std::size_t a, std::size_t b) {
      return std::string_view(names.data() + a) < std::string_view(names.data() + b);
    });
  }
};

// Every regular file under src (no link followed) whose relative path is a
// logical path. Anything else in the tree is a stray and is passed over.
// That includes names that are not UTF-8: the mirror only holds names from
// the peer's JSON manifest, which are UTF-8, and every pax reader expects
// path records in UTF-8. A missing src gives an empty list.
Result<PathList> collectFiles(const std::filesystem::path& src) {
  namespace fs = std::filesystem;
  PathList files;
  std::error_code ec;
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return files;
    return Fail(SysError("walk", src.native(), ec.value()));
  }
  const std::string& root = src.native();
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::file_status st = it->symlink_status(ec);
    if (ec) return Fail(SysError("stat", it->path().native(), ec.value()));
    if (st.type() != fs::file_type::regular) continue;
    std::string_view rel(it->path().native());
    rel.remove_prefix(std::min(root.size(), rel.size()));
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!protocol::CleanLogical(rel) || !isValidUtf8(rel)) continue;
    files.starts.push_back(files.names.size());
    files.names.append(rel);
    files.names.push_back('\0');
  }
  if (ec) return Fail(SysError("walk", src.native(), ec.value()));
  return files;
}

// Writes the tar layer for the files into tw, end blocks included.
Result<void> writeTar(Writer& tw, const std::filesystem::path& src, const PathList& files,
                      const WriteOptions& opt) {
  std::string root = src.native();
  if (!root.ends_with('/')) root += '/';
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  std::string local;
  for (std::size_t i = 0; i < files.starts.size(); ++i) {
    std::string_view rel = files[i];
    local.assign(root).append(rel);
    std::optional<Sha256> sha;
    if (opt.OnMember) sha.emplace();
    uint64_t size = 0;
    TB_TRY(addFile(tw, local, rel, std::span<char>(buf.get(), kCopyBuffer), sha ? &*sha : nullptr,
                   size));
    if (opt.OnMember) {
      std::string digest = sha->Digest();
      TB_TRY(opt.OnMember(Member{rel, size, digest}));
    }
  }
  if (opt.BeforeEnd) TB_TRY(opt.BeforeEnd());
  TB_TRY(tw.Write(std::string_view(kZeroBlock.data(), kBlock)));
  return tw.Write(std::string_view(kZeroBlock.data(), kBlock));
}

}  // namespace

namespace detail {

Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src, int threads,
                        const WriteOptions& opt) {
  Result<std::unique_ptr<GzipOut>> made = NewGzipOut(sink, threads);
  if (!made) return Fail(made.error());
  std::unique_ptr<GzipOut> gz = std::move(*made);
  auto files = collectFiles(src);
  if (!files) return Fail(files.error());
  files->Sort();
  if (opt.Fed == nullptr) {
    TB_TRY(writeTar(*gz, src, *files, opt));
  } else {
    CountingWriter counted(*gz, *opt.Fed);
    TB_TRY(writeTar(counted, src, *files, opt));
  }
  return gz->Finish();
}

}  // namespace detail

Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src, const WriteOptions& opt) {
  return detail::WriteTarGz(sink, src, detail::CompressionThreads(), opt);
}

void MemberList::Add(std::string_view path, uint64_t size, std::string_view sha256) {
  Slot s{names_.size(), path.size(), size, {}};
  std::memcpy(s.sha256.data(), sha256.data(), std::min(sha256.size(), s.sha256.size()));
  names_.append(path);
  slots_.push_back(s);
}

Member MemberList::operator[](std::size_t i) const {
  const Slot& s = slots_[i];
  return Member{std::string_view(names_).substr(s.start, s.length), s.size,
                std::string_view(s.sha256.data(), s.sha256.size())};
}

Result<void> HashingWriter::Write(std::string_view data) {
  sha_.Update(data);
  return to_.Write(data);
}

Result<uint64_t> SourceBytes(const std::filesystem::path& src) {
  auto files = collectFiles(src);
  if (!files) return Fail(files.error());
  std::string root = src.native();
  if (!root.ends_with('/')) root += '/';
  uint64_t sum = 0;
  std::string local;
  for (std::size_t i = 0; i < files->starts.size(); ++i) {
    local.assign(root).append((*files)[i]);
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (__builtin_add_overflow(sum, static_cast<uint64_t>(st.st_size), &sum)) {
      return std::numeric_limits<uint64_t>::max();
    }
  }
  return sum;
}

}  // namespace tb::archive
