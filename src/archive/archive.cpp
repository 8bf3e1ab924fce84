#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/testdisk.h"
#include "base/text.h"
#include "protocol/logical.h"

namespace tb::archive {

namespace {

constexpr std::size_t kBlock = 512;
// One fixed copy buffer per stream; large enough that the per-call overhead
// of read(2) and deflate() does not show.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Largest value of an 11-digit octal ustar field plus one: 8 GiB for sizes,
// and the first mtime that the header can't hold.
constexpr uint64_t kOctal11Limit = uint64_t{1} << 33;

// ---------------------------------------------------------------------------
// Gzip layer. Written with zlib directly because the header must carry the
// operating-system code 255 and a zero mtime, which the gzip filters of the
// archive libraries at hand do not let a caller choose.

// A gzip member over a sink: the tar layer writes into it, Finish ends it.
class GzipOut : public Writer {
 public:
  // Ends the deflate stream and writes the gzip trailer.
  virtual Result<void> Finish() = 0;
};

// The member as one deflate stream on the calling thread.
class GzipWriter final : public GzipOut {
 public:
  explicit GzipWriter(Writer& sink) : sink_(sink), out_(new unsigned char[kCopyBuffer]) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override {
    if (init_) deflateEnd(&z_);
  }

  Result<void> Init() {
    // windowBits 15 + 16 asks for a gzip wrapper; level 6 is gzip's default.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: " + std::string(z_.msg != nullptr ? z_.msg : "init mislukt"));
    }
    init_ = true;
    header_.os = 255;  // unknown
    header_.time = 0;
    if (deflateSetHeader(&z_, &header_) != Z_OK) return Fail("gzip: header niet ingesteld");
    return {};
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      // avail_in is 32 bits wide; feed huge writes in pieces.
      std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(n);
      TB_TRY(Pump(Z_NO_FLUSH));
      data.remove_prefix(n);
    }
    return {};
  }

  Result<void> Finish() override {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return Pump(Z_FINISH);
  }

 private:
  Result<void> Pump(int flush) {
    for (;;) {
      z_.next_out = out_.get();
      z_.avail_out = static_cast<uInt>(kCopyBuffer);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: interne fout");
      std::size_t have = kCopyBuffer - z_.avail_out;
      if (have > 0) {
        TB_TRY(sink_.Write(std::string_view(reinterpret_cast<const char*>(out_.get()), have)));
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
      } else if (z_.avail_out != 0) {
        return {};  // all input consumed
      }
    }
  }

  Writer& sink_;
  z_stream z_{};
  gz_header header_{};
  bool init_ = false;
  std::unique_ptr<unsigned char[]> out_;
};

// The same member, compressed on several threads. The input is cut into
// blocks; each block is deflated on its own with the 32 KiB before it as
// the dictionary and ended with a sync flush (the last one with the end of
// the stream), so that the pieces, written in order, are one deflate
// stream. Matches found across a block border are lost, which costs a
// fraction of a percent. The CRC-32 of the whole is joined from the
// blocks' CRCs. A fixed ring of blocks bounds the memory: the writer waits
// for the oldest block to be written out before it refills its slot.
class ParallelGzip final : public GzipOut {
 public:
  static constexpr std::size_t kBlockSize = 128 * 1024;
  static constexpr std::size_t kDictSize = 32 * 1024;

  ParallelGzip(Writer& sink, int workers)
      : sink_(sink), workers_(workers), slots_(static_cast<std::size_t>(2 * workers + 1)) {}
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;
  // Stops and joins the workers (threads_ is the last member).
  ~ParallelGzip() override { Stop(); }

  Result<void> Init() {
    try {
      for (Slot& s : slots_) s.in.reset(new char[kDictSize + kBlockSize]);
      threads_.reserve(static_cast<std::size_t>(workers_));
      for (int i = 0; i < workers_; ++i) {
        threads_.emplace_back([this](std::stop_token st) { Work(st); });
      }
    } catch (const std::exception& ex) {
      Stop();
      return Fail(std::string("gzip: ") + ex.what());
    }
    Current().state = State::Filling;
    return {};
  }

  Result<void> Write(std::string_view data) override {
    if (failed_) return Fail(*failed_);
    while (!data.empty()) {
      Slot& s = Current();
      std::size_t take = std::min(data.size(), kBlockSize - s.len);
      std::memcpy(s.in.get() + s.dict + s.len, data.data(), take);
      s.len += take;
      data.remove_prefix(take);
      if (s.len == kBlockSize) TB_TRY(Submit(false));
    }
    return {};
  }

  Result<void> Finish() override {
    if (failed_) return Fail(*failed_);
    TB_TRY(Submit(true));
    TB_TRY(WriteOut(next_));
    // Trailer: CRC-32 and length modulo 2^32, both little-endian.
    char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
      trailer[4 + i] = static_cast<char>((total_ >> (8 * i)) & 0xff);
    }
    return Out(std::string_view(trailer, sizeof trailer));
  }

 private:
  enum class State { Free, Filling, Queued, Done };
  struct Slot {
    std::unique_ptr<char[]> in;  // dictionary, then the block
    std::size_t dict = 0, len = 0;
    bool last = false;
    State state = State::Free;  // guarded by mu_ from Queued on
    std::string out;            // the compressed block, once Done
    uLong crc = 0;
    std::optional<Error> err;
  };

  Slot& At(uint64_t seq) { return slots_[seq % slots_.size()]; }
  Slot& Current() { return At(next_); }

  // Queues the block being filled and starts the next one with the end of
  // this one as its dictionary.
  Result<void> Submit(bool last) {
    uint64_t seq = next_;
    {
      std::lock_guard lock(mu_);
      Slot& s = At(seq);
      s.last = last;
      s.state = State::Queued;
      queue_.push_back(seq);
    }
    work_.notify_one();
    ++next_;
    if (last) return {};
    // Room for the next block: everything older than the ring is written.
    TB_TRY(WriteOut(next_ + 1 > slots_.size() ? next_ + 1 - slots_.size() : 0));
    const Slot& prev = At(seq);
    Slot& s = Current();
    s.dict = std::min(kDictSize, prev.len);
    std::memcpy(s.in.get(), prev.in.get() + prev.dict + prev.len - s.dict, s.dict);
    s.len = 0;
    s.last = false;
    s.state = State::Filling;
    return {};
  }

  // Writes the blocks before `upTo` in order, waiting for each to be
  // compressed; blocks already done after them are written too.
  Result<void> WriteOut(uint64_t upTo) {
    while (written_ < next_) {
      Slot& s = At(written_);
      {
        std::unique_lock lock(mu_);
        if (written_ >= upTo && s.state != State::Done) return {};
        done_.wait(lock, [&] { return s.state == State::Done; });
      }
      if (s.err) return Abort(*s.err);
      if (written_ == 0) {
        // Magic, deflate, no flags, mtime 0, no extra flags, OS unknown.
        static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
        TB_TRY(Out(std::string_view(kHeader, sizeof kHeader)));
      }
      TB_TRY(Out(s.out));
      crc_ = crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.len));
      total_ += s.len;
      {
        std::lock_guard lock(mu_);
        s.state = State::Free;
      }
      ++written_;
    }
    return {};
  }

  Result<void> Out(std::string_view data) {
    if (auto r = sink_.Write(data); !r) return Abort(r.error());
    return {};
  }

  // The first failure is kept; the workers drop what is queued and end.
  std::unexpected<Error> Abort(const Error& err) {
    if (!failed_) failed_ = err;
    Stop();
    return Fail(*failed_);
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
    }
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joins
  }

  void Work(std::stop_token st) {
    z_stream z{};
    bool init = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      uint64_t seq;
      {
        std::unique_lock lock(mu_);
        if (!work_.wait(lock, st, [&] { return !queue_.empty(); })) break;
        seq = queue_.front();
        queue_.pop_front();
      }
      Slot& s = At(seq);
      s.err.reset();
      if (!init) {
        s.err = Error("gzip: init mislukt");
      } else {
        try {
          Compress(z, s);
        } catch (const std::exception& ex) {
          s.err = Error(std::string("gzip: ") + ex.what());
        }
      }
      {
        std::lock_guard lock(mu_);
        s.state = State::Done;
      }
      done_.notify_all();
    }
    if (init) deflateEnd(&z);
  }

  static void Compress(z_stream& z, Slot& s) {
    auto* data = reinterpret_cast<Bytef*>(s.in.get());
    s.crc = crc32(crc32(0, nullptr, 0), data + s.dict, static_cast<uInt>(s.len));
    deflateReset(&z);
    if (s.dict > 0 && deflateSetDictionary(&z, data, static_cast<uInt>(s.dict)) != Z_OK) {
      s.err = Error("gzip: interne fout");
      return;
    }
    // Room for the bound plus the sync marker; grown if ever short.
    s.out.resize(deflateBound(&z, static_cast<uLong>(s.len)) + 16);
    z.next_in = data + s.dict;
    z.avail_in = static_cast<uInt>(s.len);
    std::size_t used = 0;
    int flush = s.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(s.out.data() + used);
      z.avail_out = static_cast<uInt>(s.out.size() - used);
      int rc = deflate(&z, flush);
      used = s.out.size() - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        s.err = Error("gzip: interne fout");
        return;
      }
      bool done = s.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0;
      if (done) break;
      s.out.resize(s.out.size() * 2);
    }
    s.out.resize(used);
  }

  Writer& sink_;
  const int workers_;
  std::mutex mu_;
  std::condition_variable_any work_;  // a block was queued (or a stop)
  std::condition_variable done_;      // a block was compressed
  std::vector<Slot> slots_;           // the ring; states guarded by mu_
  std::deque<uint64_t> queue_;        // blocks waiting for a worker; mu_
  uint64_t next_ = 0;                 // the block being filled
  uint64_t written_ = 0;              // the next block to write out
  uLong crc_ = crc32(0, nullptr, 0);  // of the blocks written out
  uint64_t total_ = 0;                // their length
  std::optional<Error> failed_;
  std::vector<std::jthread> threads_;
};

// ---------------------------------------------------------------------------
// Tar layer. Also written by hand: the pax writer of the installed archive
// library drops the fraction of a second in its restricted mode, writes an
// hdrcharset record or refuses non-ASCII names depending on the process
// locale, and so can't give the exact, locale-independent headers wanted
// here (an extended header only for a fractional or out-of-range mtime, a
// non-ASCII or unsplittable name, or a size of 8 GiB or more).

using Block = std::array<char, kBlock>;

const Block kZeroBlock{};

// Writes v as width-1 zero-padded octal digits and a NUL. v must fit.
void PutOctal(char* field, std::size_t width, uint64_t v) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void PutString(char* field, std::size_t width, std::string_view s) {
  if (!s.empty()) std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Splits a name into ustar's 155-byte prefix and 100-byte name at a slash.
bool SplitUstar(std::string_view name, std::string_view& prefix, std::string_view& base) {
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

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One pax record: "<len> <key>=<value>\n", where len counts the whole record.
void AppendPaxRecord(std::string& out, std::string_view key, std::string_view value) {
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
std::string PaxTime(int64_t sec, int64_t nsec) {
  std::string out;
  uint64_t whole;
  uint64_t frac = static_cast<uint64_t>(nsec);
  if (sec < 0) {
    out = "-";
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

void FinishHeader(Block& b) {
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  PutOctal(b.data() + 148, 7, sum);  // six digits and a NUL, then the blank
  b[155] = ' ';
}

Block UstarHeader(std::string_view name, uint64_t size, unsigned mode, uint64_t mtime, char type) {
  Block b{};
  std::string_view prefix, base;
  if (!SplitUstar(name, prefix, base)) {
    prefix = {};
    base = name.substr(0, 100);  // the pax path record carries the real name
  }
  PutString(b.data(), 100, base);
  PutOctal(b.data() + 100, 8, mode);
  PutOctal(b.data() + 108, 8, 0);  // uid
  PutOctal(b.data() + 116, 8, 0);  // gid
  PutOctal(b.data() + 124, 12, size);
  PutOctal(b.data() + 136, 12, mtime);
  b[156] = type;
  std::memcpy(b.data() + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(b.data() + 263, "00", 2);     // version
  PutOctal(b.data() + 329, 8, 0);           // devmajor
  PutOctal(b.data() + 337, 8, 0);           // devminor
  PutString(b.data() + 345, 155, prefix);
  FinishHeader(b);
  return b;
}

Result<void> WritePadding(Writer& w, uint64_t size) {
  std::size_t rest = static_cast<std::size_t>(size % kBlock);
  if (rest == 0) return {};
  return w.Write(std::string_view(kZeroBlock.data(), kBlock - rest));
}

// The header of one regular file, preceded by a pax extended header when a
// value does not fit the ustar block exactly.
Result<void> WriteFileHeader(Writer& w, std::string_view name, uint64_t size, unsigned mode,
                             int64_t sec, int64_t nsec) {
  std::string records;
  std::string_view prefix, base;
  if (!IsAscii(name) || !SplitUstar(name, prefix, base)) AppendPaxRecord(records, "path", name);
  bool mtimeFits = sec >= 0 && static_cast<uint64_t>(sec) < kOctal11Limit;
  if (nsec != 0 || !mtimeFits) AppendPaxRecord(records, "mtime", PaxTime(sec, nsec));
  if (size >= kOctal11Limit) AppendPaxRecord(records, "size", std::to_string(size));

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
    Block x = UstarHeader(xname, records.size(), 0644, ustarMtime, 'x');
    TB_TRY(w.Write(std::string_view(x.data(), x.size())));
    TB_TRY(w.Write(records));
    TB_TRY(WritePadding(w, records.size()));
  }
  Block h = UstarHeader(name, ustarSize, mode, ustarMtime, '0');
  return w.Write(std::string_view(h.data(), h.size()));
}

// Writes one entry: header, exactly the size recorded in it, padding.
Result<void> addFile(Writer& tw, const std::string& local, std::string_view name,
                     std::span<char> buf) {
  // O_NOFOLLOW and O_NONBLOCK: if the walked file was swapped for a link or
  // a FIFO in the meantime, fail instead of following or hanging.
  Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", local, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", local, errno));
  if (!S_ISREG(st.st_mode)) return Fail(SysError("open", local, EINVAL));
  auto size = static_cast<uint64_t>(st.st_size);
  TB_TRY(WriteFileHeader(tw, name, size, static_cast<unsigned>(st.st_mode & 0777),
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
    TB_TRY(tw.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    left -= static_cast<uint64_t>(n);
  }
  return WritePadding(tw, size);
}

bool IsValidUtf8(std::string_view s) {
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
Result<PathList> CollectFiles(const std::filesystem::path& src) {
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
    if (!protocol::CleanLogical(rel) || !IsValidUtf8(rel)) continue;
    files.starts.push_back(files.names.size());
    files.names.append(rel);
    files.names.push_back('\0');
  }
  if (ec) return Fail(SysError("walk", src.native(), ec.value()));
  return files;
}

// Writes the tar layer for the files into tw, end blocks included.
Result<void> WriteTar(Writer& tw, const std::filesystem::path& src, const PathList& files) {
  std::string root = src.native();
  if (!root.ends_with('/')) root += '/';
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  std::string local;
  for (std::size_t i = 0; i < files.starts.size(); ++i) {
    std::string_view rel = files[i];
    local.assign(root).append(rel);
    TB_TRY(addFile(tw, local, rel, std::span<char>(buf.get(), kCopyBuffer)));
  }
  TB_TRY(tw.Write(std::string_view(kZeroBlock.data(), kBlock)));
  return tw.Write(std::string_view(kZeroBlock.data(), kBlock));
}

}  // namespace

namespace detail {

// Rounded up: a quota of one and a half cores still runs two threads.
std::optional<int> CoresFromCpuMax(std::string_view cpuMax) {
  std::size_t sp = cpuMax.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto quota = ParseInt64(cpuMax.substr(0, sp));
  auto period = ParseInt64(TrimSpace(cpuMax.substr(sp + 1)));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  int64_t cores = (*quota + *period - 1) / *period;
  return static_cast<int>(std::min<int64_t>(cores, std::numeric_limits<int>::max()));
}

int CompressionThreads() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // The quota of the process's cgroup and of every cgroup above it.
  std::string group;
  if (auto text = ReadFile("/proc/self/cgroup")) {
    std::string_view rest(*text);
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.starts_with("0::/")) group = std::string(line.substr(3));
    }
  }
  while (!group.empty()) {
    if (auto text = ReadFile("/sys/fs/cgroup" + group + "/cpu.max")) {
      if (auto q = CoresFromCpuMax(TrimSpace(*text))) cores = std::min(cores, *q);
    }
    group.erase(group.rfind('/'));
  }
  return std::clamp(cores, 1, kMaxCompressionThreads);
}

Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src, int threads) {
  std::unique_ptr<GzipOut> gz;
  if (threads <= 1) {
    auto one = std::make_unique<GzipWriter>(sink);
    TB_TRY(one->Init());
    gz = std::move(one);
  } else {
    auto many = std::make_unique<ParallelGzip>(sink, std::min(threads, kMaxCompressionThreads));
    TB_TRY(many->Init());
    gz = std::move(many);
  }
  auto files = CollectFiles(src);
  if (!files) return Fail(files.error());
  files->Sort();
  TB_TRY(WriteTar(*gz, src, *files));
  return gz->Finish();
}

}  // namespace detail

Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src) {
  return detail::WriteTarGz(sink, src, detail::CompressionThreads());
}

// ---------------------------------------------------------------------------
// Reading: the gzip layer with zlib, the tar layer with the archive library.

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
    auto r = Inflate(buf, std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    if (!r) err_ = r.error();
    return r;
  }

 private:
  Result<std::size_t> Inflate(char* buf, std::size_t n) {
    if (n == 0) return 0;
    for (;;) {
      if (memberDone_) {
        // Another member follows, unless the source ends here.
        if (z_.avail_in == 0 && !eof_) TB_TRY(Fill());
        if (z_.avail_in == 0) return 0;
        if (inflateReset(&z_) != Z_OK) return Fail("gzip: interne fout");
        memberDone_ = false;
      }
      if (z_.avail_in == 0 && !eof_) TB_TRY(Fill());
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
  Result<void> Fill() {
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

// Follows the inflated tar stream block by block on its way to the archive
// library and decides from each header's type flag what the entry is: the
// library reports contiguous files, sparse files and unknown types as
// regular files and a file whose name ends in a slash as a directory, and
// does not expose the flag. An entry of any other type fails the read at
// once, so the library never sees its header.
class TarHeaders final : public Reader {
 public:
  enum class Kind { File, Dir };
  struct Entry {
    Kind kind;
    uint64_t offset;   // where its first header (extended ones included) starts
    std::string name;  // as the headers give it
  };

  explicit TarHeaders(Reader& src) : src_(src) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (err_) return Fail(*err_);
    auto got = src_.Read(buf, n);
    if (!got) return got;
    if (auto r = Scan(buf, *got); !r) {
      err_ = r.error();
      return Fail(r.error());
    }
    return got;
  }

  // The next entry in stream order, once its header has passed.
  std::optional<Entry> Next() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

 private:
  // Extended header data and long names beyond this are refused; the
  // archive library has limits of its own in that range.
  static constexpr uint64_t kMaxMeta = 1 << 20;

  Result<void> Scan(const char* p, std::size_t n) {
    while (n > 0 && !done_) {
      if (dataLeft_ > 0 || padLeft_ > 0) {
        std::size_t take;
        if (dataLeft_ > 0) {
          take = static_cast<std::size_t>(std::min<uint64_t>(dataLeft_, n));
          if (collect_) meta_.append(p, take);
          dataLeft_ -= take;
          if (dataLeft_ == 0 && collect_) EndMeta();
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
        TB_TRY(Header(pos_ - kBlock));
      }
    }
    return {};
  }

  Result<void> Header(uint64_t at) {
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
    auto size = SizeField();
    std::string name = Name();
    auto invalid = [&] { return Fail("ongeldig item in archief: " + Quote(name)); };
    if (!size) return invalid();
    switch (type) {
      case 'x':  // extended header of the next entry
      case 'L':  // GNU long name of the next entry
        if (*size > kMaxMeta) return invalid();
        StartData(*size, type);
        return {};
      case 'g':  // global extended header
      case 'K':  // GNU long link name: only a link uses it, and links fail
        StartData(*size, 0);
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
    entries_.push_back(Entry{kind, groupStart_, std::move(name)});
    inGroup_ = false;
    paxSize_.reset();
    paxPath_.reset();
    longName_.reset();
    StartData(dataSize, 0);
    return {};
  }

  void StartData(uint64_t size, char collect) {
    dataLeft_ = size;
    padLeft_ = (kBlock - size % kBlock) % kBlock;
    collect_ = collect;
    meta_.clear();
    if (size == 0 && collect_) EndMeta();
  }

  void EndMeta() {
    if (collect_ == 'L') {
      longName_ = meta_.substr(0, meta_.find('\0'));
    } else {
      PaxRecords();
    }
    collect_ = 0;
    meta_.clear();
  }

  // Applies the records of an extended header up to the first malformed
  // one, as the archive library does; only the name and the size matter
  // here.
  void PaxRecords() {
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
        paxSize_ = Decimal(value);
      }
    }
  }

  // A decimal size; anything else counts as 0 (which then has to agree with
  // the library's reading or the entry is refused).
  static uint64_t Decimal(std::string_view v) {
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
  std::optional<uint64_t> SizeField() const {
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
  std::string Name() const {
    if (paxPath_) return *paxPath_;
    if (longName_) return *longName_;
    const char* b = block_.data();
    std::string name(b, strnlen(b, 100));
    if (std::memcmp(b + 257, "ustar\0", 6) == 0 && b[345] != '\0') {
      name = std::string(b + 345, strnlen(b + 345, 155)) + "/" + name;
    }
    return name;
  }

  Reader& src_;
  std::optional<Error> err_;
  uint64_t pos_ = 0;  // stream offset of the next byte scanned
  Block block_{};
  std::size_t have_ = 0;  // bytes of the header in block_
  uint64_t dataLeft_ = 0, padLeft_ = 0;
  char collect_ = 0;  // 'x' or 'L' while their data is gathered in meta_
  std::string meta_;
  bool done_ = false;  // past the end of the archive
  bool inGroup_ = false;
  uint64_t groupStart_ = 0;
  std::optional<uint64_t> paxSize_;
  std::optional<std::string> paxPath_, longName_;
  std::deque<Entry> entries_;
};

// Runs the reads of src on a thread of its own, a few buffers ahead of the
// caller, so that inflating an archive and writing its files use two cores.
// Only for a source whose reads end by themselves (a file): the thread is
// joined on every way out, and a read that blocks would keep it waiting.
class ReadAhead final : public Reader {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kChunks = 4;

  explicit ReadAhead(Reader& src) : src_(src) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() override = default;  // thread_, the last member, is joined first

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (direct_) return src_.Read(buf, n);
    if (!thread_.joinable() && !ended_) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      } catch (const std::exception&) {
        direct_ = true;  // without a thread, the caller reads for itself
        return src_.Read(buf, n);
      }
    }
    while (cur_.pos == cur_.len) {
      std::unique_lock lock(mu_);
      if (cur_.data) {
        free_.push_back(std::move(cur_));
        cur_ = Chunk{};
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return !full_.empty() || ended_; });
      if (full_.empty()) {
        if (err_) return Fail(*err_);
        return 0;
      }
      cur_ = std::move(full_.front());
      full_.pop_front();
    }
    std::size_t k = std::min(n, cur_.len - cur_.pos);
    std::memcpy(buf, cur_.data.get() + cur_.pos, k);
    cur_.pos += k;
    return k;
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t len = 0, pos = 0;
  };

  void Run(std::stop_token st) {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return !free_.empty() || allocated_ < kChunks; })) return;
        if (!free_.empty()) {
          c = std::move(free_.back());
          free_.pop_back();
        }
      }
      std::optional<Error> err;
      std::size_t got = 0;
      try {
        if (!c.data) {
          c.data.reset(new char[kChunk]);
          std::lock_guard lock(mu_);
          ++allocated_;
        }
        auto r = src_.Read(c.data.get(), kChunk);
        if (r) {
          got = *r;
        } else {
          err = r.error();
        }
      } catch (const std::exception& ex) {
        err = Error(std::string("onverwachte fout: ") + ex.what());
      }
      {
        std::lock_guard lock(mu_);
        if (err || got == 0) {
          err_ = std::move(err);
          ended_ = true;
        } else {
          c.len = got;
          c.pos = 0;
          full_.push_back(std::move(c));
        }
      }
      cv_.notify_all();
      if (err || got == 0) return;
    }
  }

  Reader& src_;
  bool direct_ = false;
  Chunk cur_;  // the caller's
  std::mutex mu_;
  std::condition_variable_any cv_;  // a chunk was read or given back, or the end
  std::deque<Chunk> full_;          // mu_
  std::vector<Chunk> free_;         // mu_
  std::size_t allocated_ = 0;       // mu_
  bool ended_ = false;              // the source ended or failed (err_); mu_
  std::optional<Error> err_;        // mu_
  std::jthread thread_;
};

// Reads r to its end, so that a reader below checks what is left.
Result<void> ReadToEnd(Reader& r, std::span<char> buf) {
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
  }
}

// Whether a directory entry's name is the target itself or a directory on
// the way to a logical path (data, data/repos, state/ssh, ...). Directories
// are never created from the archive, only checked.
bool ValidDirName(std::string_view name) {
  if (name == "./" || name == ".") return true;
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name == "data" || name == "state") return true;
  return protocol::CleanLogical(name) || protocol::CleanLogical(std::string(name) + "/x");
}

struct ReadContext {
  Reader* src = nullptr;
  std::unique_ptr<char[]> buf;
  std::optional<Error> err;
};

la_ssize_t ReadCallback(struct archive* a, void* client, const void** out) {
  auto* ctx = static_cast<ReadContext*>(client);
  auto n = ctx->src->Read(ctx->buf.get(), kCopyBuffer);
  if (!n) {
    ctx->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = ctx->buf.get();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The error of a failed library call: the source's own error when reading
// the source failed, else the library's text.
Error LibError(struct archive* a, const ReadContext& ctx) {
  if (ctx.err) return *ctx.err;
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "onleesbaar archief");
}

// Opens directories below the target one component at a time, never
// following a symbolic link and failing on anything in the way (only this
// process writes the target, so something there is not ours to remove).
// The directories on the way to the last parent stay open: entries come in
// the order of their paths, so the next parent is mostly the same one or
// shares all but its last components with it, and costs one open at most.
class ParentDirs {
 public:
  ParentDirs(int root, std::string rootName) : root_(root), rootName_(std::move(rootName)) {}

  // The descriptor of the directory `rel` below the root ("" is the root),
  // creating what is missing with mode 0750. rel's components are those of
  // a logical path: none is empty, "." or "..".
  Result<int> Open(std::string_view rel) {
    if (rel == rel_) return Top();
    // Keep the open directories that rel shares, in whole components.
    std::size_t keep = 0, pos = 0;
    while (keep < open_.size() && pos < rel.size()) {
      std::size_t end = std::min(rel.find('/', pos), rel.size());
      if (rel.substr(pos, end - pos) != open_[keep].name) break;
      ++keep;
      pos = end + 1;
    }
    open_.resize(keep);
    rel_ = rel.substr(0, keep == 0 ? 0 : pos - 1);
    while (pos < rel.size()) {
      std::size_t end = std::min(rel.find('/', pos), rel.size());
      bool parentMade = !open_.empty() && open_.back().made;
      auto dir = Child(Top(), parentMade, rel.substr(pos, end - pos), rel.substr(0, end));
      if (!dir) return Fail(dir.error());
      open_.push_back(std::move(*dir));
      rel_ = rel.substr(0, end);
      pos = end + 1;
    }
    return Top();
  }

  std::string Name(std::string_view rel) const { return rootName_ + "/" + std::string(rel); }

 private:
  struct Level {
    std::string name;
    Fd fd;
    bool made;  // by this extraction
  };

  int Top() const { return open_.empty() ? root_ : open_.back().fd.get(); }

  // The directory `name` in parent, made if missing; upTo names it in
  // errors. In a directory made just now nothing is there yet, so making
  // comes first.
  Result<Level> Child(int parent, bool parentMade, std::string_view name,
                      std::string_view upTo) const {
    auto step = OpenStepBeneath(parent, name, Name(upTo), Descend::Create, parentMade);
    if (!step) return Fail(step.error());
    return Level{std::string(name), std::move(step->dir), step->made};
  }

  int root_;
  std::string rootName_;
  std::vector<Level> open_;  // the directories of rel_, outermost first
  std::string rel_;
};

// Writes the data of the current entry into fd; sparse entries leave holes.
Result<void> CopyEntry(struct archive* a, const ReadContext& ctx, struct archive_entry* e, int fd,
                       const std::string& name) {
  int64_t end = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &data, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(LibError(a, ctx));
    const char* p = static_cast<const char*>(data);
    if (!tb::detail::DiskRoomFor(size)) return Fail(SysError("write", name, ENOSPC));
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", name, errno));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
    end = std::max<int64_t>(end, offset);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end) {
    if (::ftruncate(fd, archive_entry_size(e)) != 0) return Fail(SysError("write", name, errno));
  }
  return {};
}

}  // namespace

namespace {

// Unpacks src into target; with ahead, src is read and inflated on a thread
// of its own (see ReadAhead).
Result<void> extract(Reader& src, const std::filesystem::path& target, bool ahead) {
  TB_TRY(MakeDirs(target, 0750));
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(SysError("open", target.native(), errno));
  ParentDirs dirs(root.get(), target.native());

  // Gzip is required, not guessed: a stream that is not gzip fails in the
  // gzip layer instead of being read as some other format.
  GzipReader gz(src);
  TB_TRY(gz.Init());
  std::optional<ReadAhead> pre;
  if (ahead) pre.emplace(gz);
  Reader& inflated = pre ? static_cast<Reader&>(*pre) : gz;
  TarHeaders headers(inflated);
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("archief: geen geheugen");
  ReadContext ctx;
  ctx.src = &headers;
  ctx.buf.reset(new char[kCopyBuffer]);
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return Fail(LibError(a.get(), ctx));
  }
  if (archive_read_open(a.get(), &ctx, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return Fail(LibError(a.get(), ctx));
  }

  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      // Every header seen must have been an entry of the library's too.
      if (auto left = headers.Next()) return Fail("ongeldig item in archief: " + Quote(left->name));
      // The gzip layer checks the trailer of every member on the way.
      return ReadToEnd(inflated, std::span<char>(ctx.buf.get(), kCopyBuffer));
    }
    // Anything but success or a warning, including a request to retry after
    // a damaged header, ends the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(LibError(a.get(), ctx));

    const char* rawName = archive_entry_pathname(e);
    std::string raw = rawName != nullptr ? rawName : "";
    auto invalid = [&] { return Fail("ongeldig item in archief: " + Quote(raw)); };
    // The header seen on the way and the library's entry must be the same
    // one, or the two readings of the stream have drifted apart.
    auto seen = headers.Next();
    if (!seen || seen->offset != static_cast<uint64_t>(archive_read_header_position(a.get()))) {
      return invalid();
    }
    if (seen->kind == TarHeaders::Kind::Dir) {
      if (archive_entry_filetype(e) != AE_IFDIR || rawName == nullptr || !ValidDirName(raw)) {
        return invalid();
      }
      continue;
    }

    std::string_view name(raw);
    if (name.starts_with("./")) name.remove_prefix(2);
    auto logical = protocol::CleanLogical(name);
    bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                   archive_entry_symlink(e) == nullptr;
    if (!regular || !logical || rawName == nullptr) return invalid();

    // The logical path has no empty, "." or ".." component and no leading
    // slash, and ParentDirs opens every directory with O_NOFOLLOW, so the
    // file can only land below the target however the archive is built.
    std::string_view path(*logical);
    std::size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? "" : path.substr(0, slash);
    std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
    auto dir = dirs.Open(parent);
    if (!dir) return Fail(dir.error());
    std::string fullName = dirs.Name(path);
    auto mode = static_cast<mode_t>((archive_entry_perm(e) & 0755) | 0600);
    Fd fd(::openat(*dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail(SysError("open", fullName, errno));
    TB_TRY(CopyEntry(a.get(), ctx, e, fd.get(), fullName));
    struct timespec times[2];
    times[0].tv_sec = archive_entry_mtime(e);
    times[0].tv_nsec = archive_entry_mtime_nsec(e);
    times[1] = times[0];
    (void)::futimens(fd.get(), times);  // a file system without the precision is no error
    if (::close(fd.release()) != 0) return Fail(SysError("close", fullName, errno));
  }
}

}  // namespace

Result<void> ExtractReader(Reader& src, const std::filesystem::path& target) {
  return extract(src, target, false);
}

Result<void> Extract(const std::filesystem::path& archivePath,
                     const std::filesystem::path& target) {
  Fd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", archivePath.native(), errno));
  FdReader reader(fd.get(), archivePath.native());
  // A file's reads end by themselves: it can be inflated on a second thread.
  return extract(reader, target, true);
}

}  // namespace tb::archive
