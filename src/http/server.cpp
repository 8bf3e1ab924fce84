#include "http/server.h"

// <utility> before any Asio header: Asio's coroutine support uses
// std::exchange without including it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/forms.h"
#include "http/reply.h"

namespace tb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The request line and headers together.
constexpr std::size_t kMaxHeader = 64 * 1024;
// What an announced body length may reserve before its bytes arrive.
constexpr std::size_t kReserveBody = 64 * 1024;
// Bytes held in a connection's input buffer at most.
constexpr std::size_t kMaxBuffered = 256 * 1024;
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

std::string endpointHost(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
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

}  // namespace

class Connection;

struct Server::Impl {
  Impl(Router r, Options o)
      : router(std::move(r)),
        opt(std::move(o)),
        work(asio::make_work_guard(ioc)),
        ctrl(asio::make_strand(ioc)),
        acceptor(ctrl),
        graceTimer(ctrl),
        retryTimer(ctrl) {}

  ~Impl() {
    std::lock_guard lock(mu);
    destroying = true;
  }

  void Accept();
  void Adopt(tcp::socket s);
  void StartStop(std::chrono::milliseconds grace);
  void ForceStop();
  // Ends Serve once every connection has closed or been closed by force.
  void CheckDone();
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
  void MarkForced();
  std::vector<std::shared_ptr<Connection>> Live();

  const Router router;
  const Options opt;
  std::string addr;

  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // mu
  std::size_t forced = 0;   // mu: connections closed by force that still exist
  bool stopping = false;    // mu
  bool destroying = false;  // mu
  std::atomic<bool> shutdownCalled{false};
  std::atomic<bool> stopFlag{false};  // stopping, readable from handler threads

  // Declared after what the connections use in their destructors and before
  // the pool, so that on destruction the handlers end first, then the I/O
  // objects, then the io_context with the connections its queue still holds.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::strand<asio::io_context::executor_type> ctrl;  // acceptor and shutdown
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;
  asio::steady_timer retryTimer;
  Pool pool;
};

// One client connection. Everything but the handler runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& impl, tcp::socket sock)
      : impl_(impl), sock_(std::move(sock)), timer_(sock_.get_executor()), buf_(kMaxBuffered) {
    beast::error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remoteHost_ = endpointHost(ep);
      remotePort_ = std::to_string(ep.port());
    }
  }
  ~Connection() { impl_.Unregister(this); }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->beginRequest(); });
  }

  // Shutdown: a connection that waits for a request closes now, others after
  // their reply.
  void OnStop() {
    stopping_ = true;
    if (state_ == State::kHeader) close();
  }

  // Shutdown deadline: close now and cancel a running handler.
  void OnForceStop() {
    if (forced_) return;
    forced_ = true;
    stop_.request_stop();
    close();
    impl_.MarkForced();
  }

  bool Forced() const { return forced_; }
  tcp::socket::executor_type Executor() { return sock_.get_executor(); }

 private:
  enum class State { kHeader, kBody, kHandling, kWriting, kClosing, kClosed };

  void beginRequest() {
    if (state_ == State::kClosed) return;
    if (stopping_) return close();
    state_ = State::kHeader;
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // cut by hand
    body_.clear();
    cut_ = false;
    armTimer(impl_.opt.readHeaderTimeout, [this] {
      if (state_ == State::kHeader) close();
    });
    if (reading_) {
      // A read from the handler's time is still out; its completion resumes
      // parsing, as the input buffer must not change under it.
      sock_.cancel();
      return;
    }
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
        if (ec) return badRequest();
        if (!p.is_header_done()) continue;
        if (!headerDone()) return;
        continue;
      }
      if (state_ != State::kBody) return;
      if (body_.size() > kMaxBody) {
        cut_ = true;
        body_.resize(kMaxBody);
        return dispatch();
      }
      if (p.is_done()) return dispatch();
      if (buf_.size() == 0) return read();
      // Room for one byte more than allowed, so that a body of exactly
      // kMaxBody bytes is not taken for a longer one.
      std::size_t room = std::min(kMaxBody + 1 - body_.size(), buf_.size());
      std::size_t old = body_.size();
      body_.resize(old + room);
      p.get().body().data = body_.data() + old;
      p.get().body().size = room;
      std::size_t n = p.put(buf_.data(), ec);
      buf_.consume(n);
      body_.resize(old + room - p.get().body().size);
      p.get().body().data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more) return read();
      if (ec) return badRequest();
    }
  }

  // The header is in: no deadline from here on. False when the connection
  // ended.
  bool headerDone() {
    cancelTimer();
    auto& m = parser_->get();
    if (m.version() != 10 && m.version() != 11) {
      badRequest();
      return false;
    }
    state_ = State::kBody;
    // The announced length is the client's word: a little is reserved on
    // it, the rest grows only as bytes arrive, so that idle connections
    // announcing large bodies hold no memory.
    if (auto len = parser_->content_length()) {
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*len, kReserveBody)));
    }
    if (m.version() == 11 && !parser_->is_done() && buf_.size() == 0 &&
        EqualFold(sv(m[bhttp::field::expect]), "100-continue")) {
      // Clients that ask wait for this before they send the body; nothing
      // else is being written now, and 25 bytes fit any send buffer.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    }
    return true;
  }

  void dispatch() {
    auto& m = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(sv(m.method_string()));
    req->target = std::string(sv(m.target()));
    if (!splitTarget(req->target, req->path, req->query)) return badRequest();
    for (const auto& f : m) req->headers.Add(sv(f.name_string()), sv(f.value()));
    req->body = std::move(body_);
    body_ = {};
    req->bodyCut = cut_;
    req->remoteHost = remoteHost_;
    req->remotePort = remotePort_;
    req->remoteAddr = JoinHostPort(remoteHost_, remotePort_);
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
    state_ = State::kHandling;

    Match match = impl_.router.Find(req->method, req->path);
    if (match.status != 0 || match.run == Run::kInline) {
      req->params = std::move(match.params);
      Response res = handle(*req, match);
      ctx.request = &req->headers;
      return onReply(detail::Finish(ctx, std::move(res), impl_.opt.decorate, impl_.opt.log));
    }

    // The handler may block: it runs on a thread of its own while this side
    // keeps reading, to notice a client that goes away.
    req->params = std::move(match.params);
    read();
    impl_.pool.Submit([self = shared_from_this(), req, handler = match.handler, ctx]() mutable {
      Match mt;
      mt.handler = handler;
      Response res = self->handle(*req, mt);
      ctx.request = &req->headers;
      if (self->impl_.stopFlag.load()) ctx.close = true;
      detail::WireReply w =
          detail::Finish(ctx, std::move(res), self->impl_.opt.decorate, self->impl_.opt.log);
      auto ex = self->sock_.get_executor();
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

  // Malformed input: 400, then the connection closes.
  void badRequest() {
    cancelTimer();
    parser_.reset();
    state_ = State::kHandling;
    Response res;
    if (impl_.opt.decorate) impl_.opt.decorate(res.headers);
    PlainText(res, 400, "400 Bad Request");
    detail::ReplyContext ctx;
    ctx.close = true;
    onReply(detail::Finish(ctx, std::move(res), impl_.opt.decorate, impl_.opt.log));
  }

  void onReply(detail::WireReply w) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    reply_ = std::move(w);
    closeAfter_ = reply_.close || stopping_ || peerGone_;
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(reply_.head), asio::buffer(reply_.body)};
    asio::async_write(sock_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWritten(ec);
    });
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
    asio::async_write(
        sock_, asio::buffer(chunk_.get(), static_cast<std::size_t>(n)),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  // The last reply is out: the sending side closes, and input is read and
  // dropped until the client closes too or kLinger has passed.
  void linger() {
    state_ = State::kClosing;
    chunk_.reset();
    if (peerGone_) return close();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    armTimer(kLinger, [this] { close(); });
    read();
  }

  void read() {
    if (reading_ || state_ == State::kClosed || peerGone_) return;
    if (state_ == State::kClosing || cut_) buf_.consume(buf_.size());
    std::size_t room = buf_.max_size() - buf_.size();
    if (state_ == State::kHandling || state_ == State::kWriting) {
      room = buf_.size() >= kMaxPipelined ? 0 : kMaxPipelined - buf_.size();
    }
    std::size_t want =
        std::min(room, std::clamp<std::size_t>(buf_.capacity() - buf_.size(), 512, 65536));
    if (want == 0) {
      // A full buffer the parser cannot make progress on (an endless chunk
      // line, say) would otherwise wait for ever: the body has no deadline.
      if (state_ == State::kHeader || state_ == State::kBody) badRequest();
      return;
    }
    reading_ = true;
    sock_.async_read_some(
        buf_.prepare(want),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    reading_ = false;
    buf_.commit(n);
    switch (state_) {
      case State::kClosed:
        return;
      case State::kHeader:
      case State::kBody:
        if (ec == asio::error::operation_aborted) return parse();  // resumed by beginRequest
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
        if (ec) return close();
        return read();
    }
  }

  template <class F>
  void armTimer(std::chrono::steady_clock::duration d, F onExpiry) {
    std::uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen, onExpiry](beast::error_code ec) {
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
    state_ = State::kClosed;
    cancelTimer();
    beast::error_code ec;
    sock_.close(ec);
    reply_ = detail::WireReply();
    chunk_.reset();
  }

  Server::Impl& impl_;
  tcp::socket sock_;
  asio::steady_timer timer_;  // header deadline, later the linger time
  std::uint64_t timerGen_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string body_;
  State state_ = State::kHeader;
  bool reading_ = false;     // a read is out; buf_ must not change
  bool stopping_ = false;    // shutdown began: no further request
  bool forced_ = false;      // closed by the shutdown deadline
  bool peerGone_ = false;    // the client closed or failed while its request ran
  bool cut_ = false;         // the body was cut at kMaxBody
  bool closeAfter_ = false;  // the connection closes after the current reply
  std::stop_source stop_;
  detail::WireReply reply_;
  std::unique_ptr<char[]> chunk_;
  std::string remoteHost_, remotePort_;
};

void Server::Impl::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  conns.emplace(c.get(), c);
}

void Server::Impl::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  conns.erase(it);
  if (c->Forced()) --forced;
  if (stopping && !destroying && conns.size() == forced) ioc.stop();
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

std::vector<std::shared_ptr<Connection>> Server::Impl::Live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : conns) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, most likely: wait a little and go on.
      if (opt.log != nullptr) {
        opt.log->Error("HTTP: verbinding aannemen mislukt", {{"err", ec.message()}});
      }
      retryTimer.expires_after(100ms);
      retryTimer.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    Adopt(std::move(s));
    // The rest of the backlog is taken now: one accept per trip through the
    // I/O threads' queue would leave new clients waiting behind the work of
    // every other connection while the service is busy. The acceptor does
    // not block (see Listen); an error ends the burst and shows again on
    // the next async_accept.
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket more(asio::make_strand(ioc));
      acceptor.accept(more, ec);
      if (ec) break;
      Adopt(std::move(more));
    }
    Accept();
  });
}

void Server::Impl::Adopt(tcp::socket s) {
  beast::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(*this, std::move(s));
  Register(c);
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

}  // namespace tb::http
