#include "http/server.h"

// <utility> before any Asio header: Asio's coroutine support uses
// std::exchange without including it.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/forms.h"
#include "http/reply.h"
#include "http/tls_impl.h"

namespace tb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The request line and headers together.
constexpr std::size_t kMaxHeader = 64 * 1024;
// A body is held in blocks of this size as it arrives (the last one may be
// smaller when the length is announced).
constexpr std::size_t kBodyBlock = 64 * 1024;
// The first block of a body whose length is not announced, at least.
constexpr std::size_t kFirstBlock = 4 * 1024;
// Bytes held in a connection's input buffer at most.
constexpr std::size_t kMaxBuffered = 256 * 1024;
// The smallest read while a header is awaited: a header mostly comes whole
// and small, and an idle connection should hold little.
constexpr std::size_t kHeaderRead = 512;
// The smallest read of a body, or of input that is dropped: in reads of
// header size a 1 MiB body would take two thousand trips through the I/O
// threads, while larger reads leave each connection that receives a body
// with a larger input buffer.
constexpr std::size_t kBodyRead = 8 * 1024;
// An input buffer that grew beyond this for a body is given back before the
// connection waits for its next request.
constexpr std::size_t kIdleBuffer = 4 * 1024;
// Bytes of pipelined requests kept while a handler runs; beyond that the
// connection stops reading until the reply is out.
constexpr std::size_t kMaxPipelined = 64 * 1024;
// After the last reply of a closing connection, the time its client has to
// stop sending. Reading on until then keeps the reply from being destroyed
// by a reset that unread input would cause.
constexpr auto kLinger = 2s;
// One read of a file that is being sent.
constexpr std::size_t kFileChunk = 64 * 1024;
// Connections accepted at most in one go.
constexpr int kAcceptBurst = 256;
// Connections told to close for new ones that may still hold their
// descriptors: each closes on its own strand, which may be busy. Beyond
// this many, accepting waits for them, or a flood of new connections would
// take descriptors faster than the evicted ones give theirs back.
constexpr std::size_t kMaxEvicting = 64;
// Failed accepts are logged at most this often.
constexpr auto kAcceptLogEvery = 1s;
// Body memory above which the allocator is asked to give back what it
// keeps, once every body has gone again; and how long after that.
constexpr std::size_t kTrimAbove = 16 << 20;
constexpr auto kTrimAfter = 1s;
// What an open connection costs the process besides its body: the socket,
// its strand and timer, its input buffer at the size of a body read, and
// what the allocator loses around them. Counted against the memory for
// bodies, so that thousands of connections and their bodies together stay
// within it: measured under the attack test, 3,215 plain connections took
// 22 KiB each beyond their bodies. A TLS connection adds OpenSSL's record
// buffers, one of 17 KiB each way, and its session state.
constexpr std::size_t kConnectionCost = 24 * 1024;
constexpr std::size_t kTLSConnectionCost = 64 * 1024;

// Handler threads: a task gets an idle thread or a new one, so a handler
// that blocks never delays another. Threads idle for a minute end, except
// the last few. Submit runs on the I/O threads and must never wait long:
// new threads are started, and ended ones joined, by a thread of the pool's
// own, because starting a thread can take long on a busy machine (and fails
// when the system has no more), and the I/O threads serve every connection.
class Pool {
 public:
  using Task = std::move_only_function<void()>;

  Pool() : keeper_([this] { keep(); }) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs every task already submitted, then joins all threads.
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    keeperCv_.notify_all();
    keeper_.join();
    threads_.clear();  // joins
  }

  void Submit(Task task) {
    bool grow;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      grow = idle_ + starting_ < queue_.size();
      if (grow) {
        ++starting_;
        ++toStart_;
      }
    }
    if (grow) {
      keeperCv_.notify_one();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr auto kIdleLinger = 60s;
  static constexpr std::size_t kKeepIdle = 4;

  void work() {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      bool woken = cv_.wait_for(lock, kIdleLinger, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (!queue_.empty()) {
        Task t = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        t();
        t = nullptr;  // what the task holds goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (stop_ || (!woken && idle_ >= kKeepIdle)) break;
    }
    if (!stop_) {
      finished_.push_back(std::this_thread::get_id());
      keeperCv_.notify_one();
    }
  }

  // Starts the threads that Submit asked for and joins the ones that ended.
  // On shutdown it still starts the threads asked for, so that every task
  // submitted runs.
  void keep() {
    std::unique_lock lock(mu_);
    while (true) {
      keeperCv_.wait(lock, [&] { return stop_ || toStart_ > 0 || !finished_.empty(); });
      std::list<std::jthread> ended;
      for (std::thread::id id : finished_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::jthread& t) { return t.get_id() == id; });
        if (it != threads_.end()) ended.splice(ended.end(), threads_, it);
      }
      finished_.clear();
      std::size_t add = std::exchange(toStart_, 0);
      lock.unlock();
      ended.clear();  // joins; they are past their last use of mu_
      std::list<std::jthread> started;
      for (std::size_t i = 0; i < add; ++i) {
        try {
          started.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // No thread to be had now: the task waits for the next thread
          // that is idle, or that the next Submit starts.
          std::lock_guard l(mu_);
          --starting_;
        }
      }
      lock.lock();
      threads_.splice(threads_.end(), started);
      if (stop_ && toStart_ == 0) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;             // a task, or the end
  std::condition_variable keeperCv_;       // threads to start or to join, or the end
  std::deque<Task> queue_;                 // mu_
  std::size_t idle_ = 0;                   // mu_: threads waiting for a task
  std::size_t starting_ = 0;               // mu_: threads asked for that have not begun work
  std::size_t toStart_ = 0;                // mu_: of those, the ones the keeper has yet to start
  bool stop_ = false;                      // mu_
  std::vector<std::thread::id> finished_;  // mu_: ended, not yet joined
  std::list<std::jthread> threads_;        // mu_
  std::jthread keeper_;                    // last: it uses everything above
};

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The client address that connections are counted by. An IPv6 client can
// mostly choose among the addresses of a whole /64, so that counts as one.
struct PeerId {
  std::string key;      // "4" and the 4 address bytes, or "6" and the first 8
  bool exempt = false;  // 127.0.0.1 or ::1: a reverse proxy on this machine
};

PeerId peerOf(const asio::ip::address& a) {
  PeerId p;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    p.key = "4" + std::string(b.begin(), b.end());
    p.exempt = a.to_v4() == asio::ip::address_v4::loopback();
  } else {
    auto b = a.to_v6().to_bytes();
    p.key = "6" + std::string(b.begin(), b.begin() + 8);
    p.exempt = a.to_v6() == asio::ip::address_v6::loopback();
  }
  return p;
}

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Splits a request target into path and query. Absolute-form targets
// ("http://host/p?q") keep their path; anything else that does not start
// with "/" is refused.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    std::size_t start = target.find("://") + 3;
    std::size_t end = target.find_first_of("/?", start);
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.front() == '?') {
      path = "/";
      query = target.substr(1);
      return true;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  std::size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return PercentDecode(path, false).has_value();
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Whether the request's Transfer-Encoding lets its body be read: 0 when it
// does (none, or chunked alone), else the status to refuse it with. Only a
// final chunked marks where the body ends; a request without it, or with
// chunked before its end, cannot be framed (400), and codings before a final
// chunked are ones this server does not decode (501). The parser reads
// "chunked, identity" as a request without a body, so that its body would
// be taken for the next request: such a request must never be answered as
// if it were whole.
int checkTransferCoding(const Parser& p) {
  const auto& m = p.get();
  auto [first, last] = m.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return 0;
  if (m.count(bhttp::field::content_length) > 0) return 400;
  std::size_t codings = 0;
  bool chunkedBefore = false;  // chunked somewhere before the last coding
  bool otherBefore = false;    // another coding before the last
  std::string_view lastName;
  for (auto f = first; f != last; ++f) {
    std::string_view list = sv(f->value());
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.empty()) continue;  // lists may hold empty elements
      if (codings > 0) {
        if (EqualFold(lastName, "chunked")) {
          chunkedBefore = true;
        } else {
          otherBefore = true;
        }
      }
      lastName = name;
      ++codings;
    }
  }
  if (codings == 0 || chunkedBefore || !EqualFold(lastName, "chunked")) return 400;
  if (otherBefore) return 501;
  // The parser must have seen the same: it decodes the body.
  return p.chunked() ? 0 : 400;
}

}  // namespace

class ConnBase;

struct Server::Impl {
  Impl(Router r, Options o)
      : router(std::move(r)),
        opt(std::move(o)),
        maxConns(opt.maxConnections != 0 ? opt.maxConnections : DefaultMaxConnections()),
        work(asio::make_work_guard(ioc)),
        ctrl(asio::make_strand(ioc)),
        acceptor(ctrl),
        graceTimer(ctrl),
        retryTimer(ctrl),
        trimTimer(ctrl) {}

  ~Impl() {
    std::lock_guard lock(mu);
    destroying = true;
  }

  void Accept();
  // Under mu: whether accepting must wait for evictions on their way, and
  // if so, that it waits (Accept starts again once they are done).
  bool pauseAccepting();
  // Under mu, after evicting went down: whether a paused Accept is due now.
  bool resumeAccepting();
  void AcceptFailed(const beast::error_code& ec);
  void Adopt(tcp::socket s);
  void StartStop(std::chrono::milliseconds grace);
  void ForceStop();
  // Ends Serve once every connection has closed or been closed by force.
  void CheckDone();
  void Unregister(ConnBase* c);
  // An eviction found the connection busy: it stays, and counts again.
  void Spare(ConnBase* c);
  void MarkForced();
  std::vector<std::shared_ptr<ConnBase>> Live();
  // Under mu: the connection to close for a new one, or null when every
  // connection is busy.
  std::shared_ptr<ConnBase> PickVictim();

  // Counts body bytes held in memory against opt.maxBodyMemory, less what
  // the open connections cost; false, and nothing counted, when they do not
  // fit.
  bool Charge(std::size_t bytes);
  void Uncharge(std::size_t bytes);
  // Asks the allocator, a little later, to give back the memory it keeps;
  // at most one such request at a time.
  void ScheduleTrim();

  const Router router;
  const Options opt;
  const std::size_t maxConns;
  std::string addr;

  std::mutex mu;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // mu
  // mu: the connections of each client address (PeerId::key), oldest first.
  std::unordered_map<std::string, std::map<std::uint64_t, ConnBase*>> peers;
  std::size_t evicting = 0;   // mu: connections told to close for a new one
  bool acceptPaused = false;  // mu: Accept waits for evictions
  std::size_t forced = 0;     // mu: connections closed by force that still exist
  bool stopping = false;      // mu
  bool destroying = false;    // mu
  std::atomic<bool> shutdownCalled{false};
  std::atomic<bool> stopFlag{false};  // stopping, readable from handler threads

  std::atomic<std::size_t> bodyBytes{0};  // body memory counted now
  std::atomic<std::size_t> connBytes{0};  // what the open connections cost
  std::atomic<bool> trimWanted{false};    // it passed kTrimAbove since the last trim
  std::atomic<bool> trimQueued{false};    // a trim is on its way

  // ctrl: the accept order, and failed accepts not logged yet.
  std::uint64_t accepted = 0;
  std::uint64_t acceptUnlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> acceptLogged;
  beast::error_code acceptError;

  // Declared after what the connections use in their destructors and before
  // the pool, so that on destruction the handlers end first, then the I/O
  // objects, then the io_context with the connections its queue still holds.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::strand<asio::io_context::executor_type> ctrl;  // acceptor and shutdown
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;
  asio::steady_timer retryTimer;
  asio::steady_timer trimTimer;
  Pool pool;
};

namespace {

// Body bytes held in memory on behalf of one request, counted against
// Options::maxBodyMemory until they are released: when the body is freed,
// at the latest when this object goes. Moves with the body from the
// connection to the handler.
class BodyCharge {
 public:
  explicit BodyCharge(Server::Impl& impl) : impl_(&impl) {}
  BodyCharge(BodyCharge&& o) noexcept : impl_(o.impl_), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&&) = delete;
  BodyCharge(const BodyCharge&) = delete;
  ~BodyCharge() { Release(); }

  // Counts `bytes` in all; false when that is more than now and the cap
  // does not allow it (the count stays as it was).
  bool Set(std::size_t bytes) {
    if (bytes < bytes_) {
      impl_->Uncharge(bytes_ - bytes);
    } else if (bytes > bytes_ && !impl_->Charge(bytes - bytes_)) {
      return false;
    }
    bytes_ = bytes;
    return true;
  }
  std::size_t Bytes() const { return bytes_; }
  void Release() {
    if (bytes_ != 0) impl_->Uncharge(std::exchange(bytes_, 0));
  }

 private:
  Server::Impl* impl_;
  std::size_t bytes_ = 0;
};

// A request body as it arrives, in blocks counted against the memory for
// bodies; joined into one string when it is complete. Blocks of one size are
// what the allocator reuses best: a body that grows by doubling, as a string
// does, leaves its smaller buffers behind as holes that the larger ones of
// the bodies still growing cannot use, and 256 MiB of bodies held that way
// kept twice as much memory resident (bench/http_memory).
class BodyBuffer {
 public:
  explicit BodyBuffer(Server::Impl& impl) : charge_(impl) {}

  std::size_t size() const { return size_; }

  // Where up to `want` more bytes go: the place, and in `fits` how many fit
  // there (at least one). Null when the memory for bodies is used up. `left`
  // is what the body still has to bring, when its length was announced: no
  // block is larger than that.
  char* Room(std::size_t want, std::optional<std::uint64_t> left, std::size_t& fits) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      std::size_t size = kBodyBlock;
      if (left) {
        size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kBodyBlock));
      } else if (blocks_.empty()) {
        size = std::clamp(want, kFirstBlock, kBodyBlock);
      }
      if (!charge_.Set(charge_.Bytes() + size)) return nullptr;
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size, 0});
    }
    Block& b = blocks_.back();
    fits = std::min(want, b.size - b.used);
    return b.data.get() + b.used;
  }

  // `n` bytes were put where Room said.
  void Commit(std::size_t n) {
    blocks_.back().used += n;
    size_ += n;
  }

  // The first `limit` bytes at most, in one piece, with what counts for
  // them; the buffer is empty after.
  std::pair<std::string, BodyCharge> Take(std::size_t limit) {
    std::string body;
    body.reserve(std::min(size_, limit));
    for (const Block& b : blocks_) {
      body.append(b.data.get(), std::min(b.used, limit - body.size()));
    }
    blocks_.clear();
    size_ = 0;
    // The string counts from now on (a short one holds its bytes inside and
    // counts nothing); while both were held, one body's worth on this
    // thread was not counted. Never more than the blocks, so never refused.
    BodyCharge charge = std::move(charge_);
    (void)charge.Set(body.capacity() > std::string().capacity() ? body.capacity() : 0);
    return {std::move(body), std::move(charge)};
  }

  void Clear() {
    blocks_.clear();
    size_ = 0;
    charge_.Release();
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  BodyCharge charge_;
};

}  // namespace

// What the server sees of a connection, whatever its stream: its place in
// the registry, whether it may be closed for a new one, and the shutdown.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  // `cost` is what the connection holds besides a body (kConnectionCost).
  ConnBase(Server::Impl& impl, PeerId peer, std::uint64_t seq, std::size_t cost)
      : impl_(impl), peer_(std::move(peer)), seq_(seq), cost_(cost) {
    impl_.connBytes.fetch_add(cost_, std::memory_order_relaxed);
  }
  virtual ~ConnBase() {
    impl_.connBytes.fetch_sub(cost_, std::memory_order_relaxed);
    impl_.Unregister(this);
  }
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  virtual void Start() = 0;
  // Shutdown: a connection that waits for a request closes now, others after
  // their reply.
  virtual void OnStop() = 0;
  // Shutdown deadline: close now and cancel a running handler.
  virtual void OnForceStop() = 0;
  // Closes the connection, without a reply, when it waits for a request or
  // receives one; spares it otherwise.
  virtual void Evict() = 0;
  virtual asio::any_io_executor Executor() = 0;

  bool Forced() const { return forced_; }

  Server::Impl& impl_;
  const PeerId peer_;
  const std::uint64_t seq_;  // accept order
  // Whether Evict would close it now. Read by the accepting side without the
  // connection's strand, so only a hint: Evict decides.
  std::atomic<bool> evictable_{true};
  bool evicting_ = false;  // impl_.mu: Evict is on its way

 protected:
  bool forced_ = false;  // closed by the shutdown deadline

 private:
  const std::size_t cost_;
};

namespace {

using TLSStream = beast::ssl_stream<tcp::socket>;

// One client connection over a plain socket or TLS. Everything but the
// handler runs on its strand.
template <class Stream>
class Connection final : public ConnBase {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

 public:
  // `tls` is the context of a TLS connection, null for a plain one.
  Connection(Server::Impl& impl, tcp::socket sock, const asio::ip::address& remote,
             std::uint16_t port, PeerId peer, std::uint64_t seq,
             std::shared_ptr<asio::ssl::context> tls)
      : ConnBase(impl, std::move(peer), seq, kTLS ? kTLSConnectionCost : kConnectionCost),
        tls_(std::move(tls)),
        stream_(makeStream(std::move(sock), tls_.get())),
        timer_(stream_.get_executor()),
        buf_(kMaxBuffered),
        body_(impl),
        remoteHost_(remote.to_string()),
        remotePort_(std::to_string(port)) {}

  void Start() override {
    asio::dispatch(stream_.get_executor(), [self = self()] {
      if constexpr (kTLS) {
        self->handshake();
      } else {
        self->beginRequest();
      }
    });
  }

  void OnStop() override {
    stopping_ = true;
    if (state_ == State::kHeader) close();
  }

  void OnForceStop() override {
    if (forced_) return;
    forced_ = true;
    stop_.request_stop();
    close();
    impl_.MarkForced();
  }

  void Evict() override {
    if (state_ == State::kHeader || state_ == State::kBody) return close();
    impl_.Spare(this);
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

 private:
  enum class State { kHeader, kBody, kHandling, kWriting, kClosing, kClosed };

  static Stream makeStream(tcp::socket sock, asio::ssl::context* tls) {
    if constexpr (kTLS) {
      return Stream(std::move(sock), *tls);
    } else {
      (void)tls;
      return sock;
    }
  }

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  void setState(State s) {
    state_ = s;
    evictable_.store(s == State::kHeader || s == State::kBody, std::memory_order_relaxed);
  }

  // The handshake is part of the wait for the first request: the header
  // deadline starts before it and goes on after it.
  void handshake() {
    if (stopping_) return close();
    armTimer(impl_.opt.readHeaderTimeout, [this] {
      if (state_ == State::kHeader) close();
    });
    stream_.async_handshake(asio::ssl::stream_base::server, [self = self()](beast::error_code ec) {
      if (self->state_ == State::kClosed) return;
      if (ec) return self->close();
      self->beginRequest(false);
    });
  }

  void beginRequest(bool withTimer = true) {
    if (state_ == State::kClosed) return;
    if (stopping_) return close();
    setState(State::kHeader);
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // cut by hand
    body_.Clear();
    cut_ = false;
    if (withTimer) {
      armTimer(impl_.opt.readHeaderTimeout, [this] {
        if (state_ == State::kHeader) close();
      });
    }
    if (reading_) {
      // A read from the handler's time is still out; its completion resumes
      // parsing, as the input buffer must not change under it.
      socket().cancel();
      return;
    }
    if (buf_.size() == 0 && buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
    parse();
  }

  // Feeds buffered input to the parser; reads more when it needs more.
  void parse() {
    auto& p = *parser_;
    beast::error_code ec;
    while (true) {
      if (state_ == State::kHeader) {
        if (buf_.size() == 0) return read();
        std::size_t n = p.put(buf_.data(), ec);
        buf_.consume(n);
        if (ec == bhttp::error::need_more) return read();
        if (ec) return refuse(400);
        if (!p.is_header_done()) continue;
        if (!headerDone()) return;
        continue;
      }
      if (state_ != State::kBody) return;
      if (body_.size() > kMaxBody) {
        cut_ = true;
        return dispatch();
      }
      if (p.is_done()) return dispatch();
      if (buf_.size() == 0) return read();
      // Room for one byte more than allowed, so that a body of exactly
      // kMaxBody bytes is not taken for a longer one.
      std::size_t room = std::min(kMaxBody + 1 - body_.size(), buf_.size());
      std::optional<std::uint64_t> left;
      if (auto len = p.content_length()) left = *len - body_.size();
      std::size_t fits = 0;
      char* at = body_.Room(room, left, fits);
      if (at == nullptr) {
        refuse(503);
        return impl_.ScheduleTrim();
      }
      p.get().body().data = at;
      p.get().body().size = fits;
      std::size_t n = p.put(buf_.data(), ec);
      buf_.consume(n);
      body_.Commit(fits - p.get().body().size);
      p.get().body().data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more) return read();
      if (ec) return refuse(400);
    }
  }

  // The header is in: the body deadline starts, unless there is no body.
  // False when the connection ended.
  bool headerDone() {
    auto& m = parser_->get();
    if (m.version() != 10 && m.version() != 11) {
      refuse(400);
      return false;
    }
    if (int status = checkTransferCoding(*parser_); status != 0) {
      refuse(status);
      return false;
    }
    setState(State::kBody);
    if (parser_->is_done()) {
      cancelTimer();
      return true;
    }
    bodyTimed_ = true;
    armTimer(impl_.opt.readBodyTimeout, [this] {
      if (state_ == State::kBody) close();
    });
    // The announced length is the client's word: nothing is reserved on
    // it, the body grows only as bytes arrive, so that idle connections
    // announcing large bodies hold no memory.
    if (m.version() == 11 && buf_.size() == 0 &&
        EqualFold(sv(m[bhttp::field::expect]), "100-continue")) {
      // Clients that ask wait for this before they send the body; nothing
      // else is being written now, and 25 bytes fit any send buffer.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    }
    return true;
  }

  void dispatch() {
    if (bodyTimed_) {
      bodyTimed_ = false;
      cancelTimer();
    }
    auto& m = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(sv(m.method_string()));
    req->target = std::string(sv(m.target()));
    if (!splitTarget(req->target, req->path, req->query)) return refuse(400);
    for (const auto& f : m) req->headers.Add(sv(f.name_string()), sv(f.value()));
    auto [body, bodyCharge] = body_.Take(kMaxBody);  // the charge goes with the body
    req->body = std::move(body);
    req->bodyCut = cut_;
    req->remoteHost = remoteHost_;
    req->remotePort = remotePort_;
    req->remoteAddr = JoinHostPort(remoteHost_, remotePort_);
    req->tls = kTLS;
    stop_ = std::stop_source();
    req->stop = stop_.get_token();

    bool keepAlive = m.keep_alive() && !cut_ && !stopping_;
    detail::ReplyContext ctx;
    ctx.head = req->method == "HEAD";
    ctx.conditional = ctx.head || req->method == "GET";
    ctx.close = !keepAlive;
    ctx.keepAliveHeader = keepAlive && m.version() == 10;
    parser_.reset();
    if (cut_) buf_.consume(buf_.size());  // the rest of the body is dropped as it comes
    setState(State::kHandling);

    // The body's memory counts as free again before the reply leaves: a
    // client that has its reply may send the next body at once.
    Match match = impl_.router.Find(req->method, req->path);
    if (match.status != 0 || match.run == Run::kInline) {
      req->params = std::move(match.params);
      Response res = handle(*req, match);
      ctx.request = &req->headers;
      detail::WireReply w = detail::Finish(ctx, std::move(res), impl_.opt.decorate, impl_.opt.log);
      req.reset();
      bodyCharge.Release();
      return onReply(std::move(w));
    }

    // The handler may block: it runs on a thread of its own while this side
    // keeps reading, to notice a client that goes away.
    req->params = std::move(match.params);
    read();
    impl_.pool.Submit([self = self(), req = std::move(req), handler = match.handler, ctx,
                       charge = std::move(bodyCharge)]() mutable {
      Match mt;
      mt.handler = handler;
      Response res = self->handle(*req, mt);
      ctx.request = &req->headers;
      if (self->impl_.stopFlag.load()) ctx.close = true;
      detail::WireReply w =
          detail::Finish(ctx, std::move(res), self->impl_.opt.decorate, self->impl_.opt.log);
      req.reset();
      charge.Release();
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self = std::move(self), w = std::move(w)]() mutable {
        self->onReply(std::move(w));
      });
    });
  }

  // Runs the route's handler, or makes the 404 or 405 reply.
  Response handle(const Request& req, const Match& match) {
    Response res;
    if (impl_.opt.decorate) impl_.opt.decorate(res.headers);
    if (match.status == 405) {
      MethodNotAllowed(res, match.allow);
    } else if (match.handler == nullptr) {
      NotFound(res);
    } else {
      try {
        (*match.handler)(req, res);
      } catch (const std::exception& e) {
        if (impl_.opt.log != nullptr) {
          impl_.opt.log->Error("HTTP: handler gooide een uitzondering",
                               {{"path", req.path}, {"err", e.what()}});
        }
        res = Response();
        if (impl_.opt.decorate) impl_.opt.decorate(res.headers);
        PlainText(res, 500, "500 Internal Server Error");
      } catch (...) {
        if (impl_.opt.log != nullptr) {
          impl_.opt.log->Error("HTTP: handler gooide een uitzondering", {{"path", req.path}});
        }
        res = Response();
        if (impl_.opt.decorate) impl_.opt.decorate(res.headers);
        PlainText(res, 500, "500 Internal Server Error");
      }
    }
    return res;
  }

  // A request the transport answers itself (malformed: 400; a transfer
  // coding it does not decode: 501; no memory left for its body: 503); the
  // connection closes after the reply.
  void refuse(int status) {
    cancelTimer();
    bodyTimed_ = false;
    parser_.reset();
    body_.Clear();
    setState(State::kHandling);
    Response res;
    if (impl_.opt.decorate) impl_.opt.decorate(res.headers);
    PlainText(res, status, std::to_string(status) + " " + std::string(detail::Reason(status)));
    detail::ReplyContext ctx;
    ctx.close = true;
    onReply(detail::Finish(ctx, std::move(res), impl_.opt.decorate, impl_.opt.log));
  }

  void onReply(detail::WireReply w) {
    if (state_ == State::kClosed) return;
    setState(State::kWriting);
    reply_ = std::move(w);
    closeAfter_ = reply_.close || stopping_ || peerGone_;
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(reply_.head), asio::buffer(reply_.body)};
    asio::async_write(stream_, bufs,
                      [self = self()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) return close();
    if (reply_.file.get() >= 0 && reply_.length > 0) return sendFileChunk();
    reply_ = detail::WireReply();
    if (closeAfter_ || stopping_ || peerGone_) return linger();
    beginRequest();
  }

  // Streams the file from the I/O side, one chunk at a time.
  void sendFileChunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kFileChunk);
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(reply_.length, kFileChunk));
    ssize_t n = ::pread(reply_.file.get(), chunk_.get(), want, static_cast<off_t>(reply_.offset));
    if (n <= 0) {
      // The length is promised already; all that is left is to cut the reply.
      if (impl_.opt.log != nullptr) {
        impl_.opt.log->Error("HTTP: bestand lezen mislukt tijdens verzenden",
                             {{"err", n < 0 ? SysError("read", "", errno).Message()
                                            : std::string("bestand werd korter")}});
      }
      return close();
    }
    reply_.offset += static_cast<uint64_t>(n);
    reply_.length -= static_cast<uint64_t>(n);
    asio::async_write(stream_, asio::buffer(chunk_.get(), static_cast<std::size_t>(n)),
                      [self = self()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  // The last reply is out: the sending side closes, and input is read and
  // dropped until the client closes too or kLinger has passed. Over TLS the
  // closing is the TLS shutdown, which reads until the client's answer.
  void linger() {
    setState(State::kClosing);
    chunk_.reset();
    if (peerGone_) return close();
    armTimer(kLinger, [this] { close(); });
    if constexpr (kTLS) {
      // One read at a time on a TLS stream, and the shutdown reads too: a
      // read still out from the handler's time is ended first, and its
      // completion starts the shutdown.
      if (reading_) {
        socket().cancel();
        return;
      }
      return shutdownTLS();
    } else {
      beast::error_code ec;
      socket().shutdown(tcp::socket::shutdown_send, ec);
      read();
    }
  }

  void shutdownTLS() {
    if constexpr (kTLS) {
      stream_.async_shutdown([self = self()](beast::error_code) { self->close(); });
    }
  }

  void read() {
    if (reading_ || state_ == State::kClosed || peerGone_) return;
    if (state_ == State::kClosing || cut_) buf_.consume(buf_.size());
    std::size_t room = buf_.max_size() - buf_.size();
    if (state_ == State::kHandling || state_ == State::kWriting) {
      room = buf_.size() >= kMaxPipelined ? 0 : kMaxPipelined - buf_.size();
    }
    std::size_t least =
        state_ == State::kBody || state_ == State::kClosing || cut_ ? kBodyRead : kHeaderRead;
    std::size_t want =
        std::min(room, std::clamp<std::size_t>(buf_.capacity() - buf_.size(), least, 65536));
    if (want == 0) {
      // A full buffer the parser cannot make progress on (an endless chunk
      // line, say) would otherwise wait for its deadline.
      if (state_ == State::kHeader || state_ == State::kBody) refuse(400);
      return;
    }
    reading_ = true;
    stream_.async_read_some(
        buf_.prepare(want),
        [self = self()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    reading_ = false;
    buf_.commit(n);
    switch (state_) {
      case State::kClosed:
        return;
      case State::kHeader:
      case State::kBody:
        if (ec == asio::error::operation_aborted) return parse();  // resumed by BeginRequest
        if (ec) return close();  // the client left before its request was complete
        return parse();
      case State::kHandling:
      case State::kWriting:
        if (ec) {
          // Gone, or done sending; either way no reply is awaited any more.
          peerGone_ = true;
          stop_.request_stop();
          return;
        }
        return read();
      case State::kClosing:
        if constexpr (kTLS) {
          return shutdownTLS();  // the read Linger ended
        } else {
          if (ec) return close();
          return read();
        }
    }
  }

  template <class F>
  void armTimer(std::chrono::steady_clock::duration d, F onExpiry) {
    std::uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = self(), gen, onExpiry](beast::error_code ec) {
      if (ec || gen != self->timerGen_) return;
      onExpiry();
    });
  }

  void cancelTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void close() {
    if (state_ == State::kClosed) return;
    setState(State::kClosed);
    cancelTimer();
    beast::error_code ec;
    socket().close(ec);
    reply_ = detail::WireReply();
    chunk_.reset();
    body_.Clear();
  }

  std::shared_ptr<asio::ssl::context> tls_;  // before stream_, which uses it
  Stream stream_;
  asio::steady_timer timer_;  // header deadline, then body deadline, later the linger time
  std::uint64_t timerGen_ = 0;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  BodyBuffer body_;
  State state_ = State::kHeader;
  bool reading_ = false;     // a read is out; buf_ must not change
  bool stopping_ = false;    // shutdown began: no further request
  bool peerGone_ = false;    // the client closed or failed while its request ran
  bool cut_ = false;         // the body was cut at kMaxBody
  bool bodyTimed_ = false;   // the timer is the body deadline
  bool closeAfter_ = false;  // the connection closes after the current reply
  std::stop_source stop_;
  detail::WireReply reply_;
  std::unique_ptr<char[]> chunk_;
  std::string remoteHost_, remotePort_;
};

}  // namespace

void Server::Impl::Unregister(ConnBase* c) {
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  conns.erase(it);
  if (auto p = peers.find(c->peer_.key); p != peers.end()) {
    p->second.erase(c->seq_);
    if (p->second.empty()) peers.erase(p);
  }
  bool resume = false;
  if (c->evicting_) {
    --evicting;
    resume = resumeAccepting();
  }
  if (c->Forced()) --forced;
  if (stopping && !destroying && conns.size() == forced) ioc.stop();
  if (resume) asio::post(ioc, [this] { Accept(); });
}

void Server::Impl::Spare(ConnBase* c) {
  std::lock_guard lock(mu);
  if (c->evicting_) {
    c->evicting_ = false;
    --evicting;
    if (resumeAccepting()) asio::post(ioc, [this] { Accept(); });
  }
}

bool Server::Impl::pauseAccepting() {
  if (evicting < kMaxEvicting) return false;
  acceptPaused = true;
  return true;
}

bool Server::Impl::resumeAccepting() {
  if (!acceptPaused || evicting >= kMaxEvicting || stopping || destroying) return false;
  acceptPaused = false;
  return true;
}

void Server::Impl::MarkForced() {
  std::lock_guard lock(mu);
  ++forced;
  if (!destroying && conns.size() == forced) ioc.stop();
}

void Server::Impl::CheckDone() {
  std::lock_guard lock(mu);
  if (stopping && !destroying && conns.size() == forced) ioc.stop();
}

std::vector<std::shared_ptr<ConnBase>> Server::Impl::Live() {
  std::vector<std::shared_ptr<ConnBase>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : conns) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<ConnBase> Server::Impl::PickVictim() {
  using Peer = std::map<std::uint64_t, ConnBase*>;
  auto oldestIdle = [&](const Peer& peer) -> std::shared_ptr<ConnBase> {
    for (const auto& [seq, c] : peer) {
      if (c->evicting_ || !c->evictable_.load(std::memory_order_relaxed)) continue;
      if (auto it = conns.find(c); it != conns.end()) {
        if (auto s = it->second.lock()) return s;
      }
    }
    return nullptr;
  };
  const Peer* most = nullptr;
  for (const auto& [key, peer] : peers) {
    if (most == nullptr || peer.size() > most->size()) most = &peer;
  }
  if (most == nullptr) return nullptr;
  if (auto v = oldestIdle(*most)) return v;
  // Every connection of that address is busy: the next largest one.
  std::vector<const Peer*> order;
  for (const auto& [key, peer] : peers) {
    if (&peer != most) order.push_back(&peer);
  }
  std::ranges::stable_sort(order, std::ranges::greater(), &Peer::size);
  for (const Peer* peer : order) {
    if (auto v = oldestIdle(*peer)) return v;
  }
  return nullptr;
}

bool Server::Impl::Charge(std::size_t bytes) {
  std::size_t now = bodyBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now + connBytes.load(std::memory_order_relaxed) > opt.maxBodyMemory) {
    Uncharge(bytes);
    return false;
  }
  if (now > kTrimAbove) trimWanted.store(true, std::memory_order_relaxed);
  return true;
}

void Server::Impl::Uncharge(std::size_t bytes) {
  if (bodyBytes.fetch_sub(bytes, std::memory_order_acq_rel) == bytes &&
      trimWanted.exchange(false)) {
    ScheduleTrim();
  }
}

// glibc keeps freed memory in its arenas for reuse, and little of it goes
// back on its own: measured with bench/http_memory (1,100 connections
// holding most of 1 MiB bodies, then closing), 250 MiB stayed resident a
// minute after the connections had gone; with the arenas capped at one
// (M_ARENA_MAX), 260 MiB. malloc_trim gives back every free page: it runs
// once the last body has gone, and while bodies are refused for want of
// memory, since the bodies still growing cannot reuse all the blocks that
// the refused ones leave (each I/O thread allocates from an arena of its
// own).
void Server::Impl::ScheduleTrim() {
  if (trimQueued.exchange(true)) return;
  {
    std::lock_guard lock(mu);
    if (destroying) return;
  }
  asio::post(ctrl, [this] {
    trimTimer.expires_after(kTrimAfter);
    trimTimer.async_wait([this](beast::error_code ec) {
      trimQueued = false;
#ifdef __GLIBC__
      if (!ec) ::malloc_trim(0);
#else
      (void)ec;
#endif
    });
  });
}

void Server::Impl::Accept() {
  {
    std::lock_guard lock(mu);
    if (pauseAccepting()) return;
  }
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, most likely: wait a little and go on.
      AcceptFailed(ec);
      retryTimer.expires_after(100ms);
      retryTimer.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    if (acceptUnlogged > 0) AcceptFailed({});
    Adopt(std::move(s));
    // The rest of the backlog is taken now: one accept per trip through the
    // I/O threads' queue would leave new clients waiting behind the work of
    // every other connection while the service is busy. The acceptor does
    // not block (see Listen); an error ends the burst and shows again on
    // the next async_accept.
    for (int i = 0; i < kAcceptBurst; ++i) {
      {
        std::lock_guard lock(mu);
        if (evicting >= kMaxEvicting) break;  // Accept below waits
      }
      tcp::socket more(asio::make_strand(ioc));
      acceptor.accept(more, ec);
      if (ec) break;
      Adopt(std::move(more));
    }
    Accept();
  });
}

// While the descriptors are used up, an accept fails every 100 ms: one line
// a second says so, with the failures since the line before. Called with no
// error once accepts succeed again, to log the failures not yet logged.
void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  if (ec) {
    ++acceptUnlogged;
    acceptError = ec;
  }
  auto now = std::chrono::steady_clock::now();
  if (acceptLogged && now - *acceptLogged < kAcceptLogEvery) return;
  if (opt.log != nullptr) {
    opt.log->Error("HTTP: verbinding aannemen mislukt",
                   {{"err", acceptError.message()}, {"count", acceptUnlogged}});
  }
  acceptUnlogged = 0;
  acceptLogged = now;
}

void Server::Impl::Adopt(tcp::socket s) {
  beast::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return;  // gone already
  s.set_option(tcp::no_delay(true), ec);
  asio::ip::address remote = unmapped(ep.address());
  PeerId peer = peerOf(remote);
  if (!peer.exempt) {
    std::lock_guard lock(mu);
    auto it = peers.find(peer.key);
    if (it != peers.end() && it->second.size() >= opt.maxConnectionsPerAddress) return;
  }
  std::shared_ptr<ConnBase> c;
  try {
    if (opt.tls) {
      c = std::make_shared<Connection<TLSStream>>(*this, std::move(s), remote, ep.port(),
                                                  std::move(peer), ++accepted,
                                                  opt.tls->impl().Current());
    } else {
      c = std::make_shared<Connection<tcp::socket>>(*this, std::move(s), remote, ep.port(),
                                                    std::move(peer), ++accepted, nullptr);
    }
  } catch (const std::exception& e) {
    // No memory, or no TLS state to be had: this client is turned away.
    if (opt.log != nullptr)
      opt.log->Error("HTTP: verbinding opzetten mislukt", {{"err", e.what()}});
    return;
  }
  std::shared_ptr<ConnBase> victim;
  {
    // Only this strand adds connections, so the counts checked above can
    // only have gone down since.
    std::lock_guard lock(mu);
    if (conns.size() - evicting >= maxConns) {
      victim = PickVictim();
      if (victim == nullptr) return;  // every connection is busy: c closes
      victim->evicting_ = true;
      ++evicting;
    }
    conns.emplace(c.get(), c);
    peers[c->peer_.key].emplace(c->seq_, c.get());
  }
  if (victim) asio::post(victim->Executor(), [victim] { victim->Evict(); });
  c->Start();
}

void Server::Impl::StartStop(std::chrono::milliseconds grace) {
  beast::error_code ec;
  acceptor.close(ec);
  retryTimer.cancel();
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  stopFlag = true;
  for (auto& c : Live()) {
    asio::post(c->Executor(), [c] { c->OnStop(); });
  }
  graceTimer.expires_after(grace);
  graceTimer.async_wait([this](beast::error_code e) {
    if (!e) ForceStop();
  });
  CheckDone();
}

void Server::Impl::ForceStop() {
  for (auto& c : Live()) asio::post(c->Executor(), [c] { c->OnForceStop(); });
  CheckDone();
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Router router,
                                               Options options) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail("listen tcp " + std::string(addr), hp.error());
  if (!hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos &&
      (hp->port.size() > 5 || std::stoi(hp->port) > 65535)) {
    return Fail("listen tcp " + std::string(addr) + ": ongeldige poort");
  }
  auto impl = std::make_unique<Impl>(std::move(router), std::move(options));
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Fail("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " + ec.message());
  };

  beast::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (hp->host.empty()) {
    tcp::resolver res(impl->ioc);
    auto r = res.resolve("::", hp->port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) return fail("lookup", ec);
    ep = r.begin()->endpoint();
    dual = true;
  } else {
    tcp::resolver res(impl->ioc);
    auto r = res.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec || r.empty()) return fail("lookup", ec);
    ep = r.begin()->endpoint();
    for (const auto& e : r) {
      if (e.endpoint().address().is_v4()) {
        ep = e.endpoint();
        break;
      }
    }
  }

  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && dual) {
    // No IPv6 on this machine: every IPv4 interface is what is left.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dual = false;
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  acc.non_blocking(true, ec);
  if (ec) return fail("socket", ec);
  tcp::endpoint bound = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  impl->addr = JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::string Server::Addr() const {
  return impl_->addr;
}

Result<void> Server::Serve() {
  Impl& s = *impl_;
  asio::dispatch(s.ctrl, [&s] {
    if (s.acceptor.is_open()) s.Accept();
  });
  std::mutex errMu;
  std::optional<std::string> failure;
  auto run = [&] {
    try {
      s.ioc.run();
    } catch (const std::exception& e) {
      std::lock_guard lock(errMu);
      if (!failure) failure = e.what();
      s.ioc.stop();
    }
  };
  {
    std::vector<std::jthread> extra;
    for (int i = 1; i < s.opt.ioThreads; ++i) extra.emplace_back(run);
    run();
  }
  if (failure) return Fail("HTTP-server: " + *failure);
  return {};
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (impl_->shutdownCalled.exchange(true)) return;
  Impl* s = impl_.get();
  asio::post(s->ctrl, [s, grace] { s->StartStop(grace); });
}

std::size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  if (rl.rlim_cur < 256 + 16) return 16;
  return static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur - 256, 4096));
}

Result<FileLimit> RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(SysError("getrlimit", "NOFILE", errno));
  FileLimit out;
  out.before = out.after = rl.rlim_cur;
  if (rl.rlim_cur == rl.rlim_max) return out;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(SysError("setrlimit", "NOFILE", errno));
  out.after = rl.rlim_cur;
  out.raised = true;
  return out;
}

}  // namespace tb::http
