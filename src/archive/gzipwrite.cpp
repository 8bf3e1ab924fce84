// The gzip layer of the archive writer, on the calling thread or on
// several. Written with zlib directly because the header must carry the
// operating-system code 255 and a zero mtime, which the gzip filters of the
// archive libraries at hand do not let a caller choose.

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/stream.h"
#include "base/file.h"
#include "base/text.h"

namespace tb::archive::detail {

namespace {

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
      TB_TRY(pump(Z_NO_FLUSH));
      data.remove_prefix(n);
    }
    return {};
  }

  Result<void> Finish() override {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return pump(Z_FINISH);
  }

 private:
  Result<void> pump(int flush) {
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
  ~ParallelGzip() override { stop(); }

  Result<void> Init() {
    try {
      for (Slot& s : slots_) s.in.reset(new char[kDictSize + kBlockSize]);
      threads_.reserve(static_cast<std::size_t>(workers_));
      for (int i = 0; i < workers_; ++i) {
        threads_.emplace_back([this](std::stop_token st) { work(st); });
      }
    } catch (const std::exception& ex) {
      stop();
      return Fail(std::string("gzip: ") + ex.what());
    }
    current().state = State::Filling;
    return {};
  }

  Result<void> Write(std::string_view data) override {
    if (failed_) return Fail(*failed_);
    while (!data.empty()) {
      Slot& s = current();
      std::size_t take = std::min(data.size(), kBlockSize - s.len);
      std::memcpy(s.in.get() + s.dict + s.len, data.data(), take);
      s.len += take;
      data.remove_prefix(take);
      if (s.len == kBlockSize) TB_TRY(submit(false));
    }
    return {};
  }

  Result<void> Finish() override {
    if (failed_) return Fail(*failed_);
    TB_TRY(submit(true));
    TB_TRY(writeOut(next_));
    // Trailer: CRC-32 and length modulo 2^32, both little-endian.
    char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
      trailer[4 + i] = static_cast<char>((total_ >> (8 * i)) & 0xff);
    }
    return out(std::string_view(trailer, sizeof trailer));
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

  Slot& at(uint64_t seq) { return slots_[seq % slots_.size()]; }
  Slot& current() { return at(next_); }

  // Queues the block being filled and starts the next one with the end of
  // this one as its dictionary.
  Result<void> submit(bool last) {
    uint64_t seq = next_;
    {
      std::lock_guard lock(mu_);
      Slot& s = at(seq);
      s.last = last;
      s.state = State::Queued;
      queue_.push_back(seq);
    }
    work_.notify_one();
    ++next_;
    if (last) return {};
    // Room for the next block: everything older than the ring is written.
    TB_TRY(writeOut(next_ + 1 > slots_.size() ? next_ + 1 - slots_.size() : 0));
    const Slot& prev = at(seq);
    Slot& s = current();
    s.dict = std::min(kDictSize, prev.len);
    std::memcpy(s.in.get(), prev.in.get() + prev.dict + prev.len - s.dict, s.dict);
    s.len = 0;
    s.last = false;
    s.state = State::Filling;
    return {};
  }

  // Writes the blocks before `upTo` in order, waiting for each to be
  // compressed; blocks already done after them are written too.
  Result<void> writeOut(uint64_t upTo) {
    while (written_ < next_) {
      Slot& s = at(written_);
      {
        std::unique_lock lock(mu_);
        if (written_ >= upTo && s.state != State::Done) return {};
        done_.wait(lock, [&] { return s.state == State::Done; });
      }
      if (s.err) return abort(*s.err);
      if (written_ == 0) {
        // Magic, deflate, no flags, mtime 0, no extra flags, OS unknown.
        static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
        TB_TRY(out(std::string_view(kHeader, sizeof kHeader)));
      }
      TB_TRY(out(s.out));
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

  Result<void> out(std::string_view data) {
    if (auto r = sink_.Write(data); !r) return abort(r.error());
    return {};
  }

  // The first failure is kept; the workers drop what is queued and end.
  std::unexpected<Error> abort(const Error& err) {
    if (!failed_) failed_ = err;
    stop();
    return Fail(*failed_);
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
    }
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joins
  }

  void work(std::stop_token st) {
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
      Slot& s = at(seq);
      s.err.reset();
      if (!init) {
        s.err = Error("gzip: init mislukt");
      } else {
        try {
          compress(z, s);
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

  static void compress(z_stream& z, Slot& s) {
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

}  // namespace

Result<std::unique_ptr<GzipOut>> NewGzipOut(Writer& sink, int threads) {
  if (threads <= 1) {
    auto one = std::make_unique<GzipWriter>(sink);
    TB_TRY(one->Init());
    return std::unique_ptr<GzipOut>(std::move(one));
  }
  auto many = std::make_unique<ParallelGzip>(sink, std::min(threads, kMaxCompressionThreads));
  TB_TRY(many->Init());
  return std::unique_ptr<GzipOut>(std::move(many));
}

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

}  // namespace tb::archive::detail
