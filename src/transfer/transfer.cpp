#include "transfer/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "base/io.h"
#include "base/text.h"

namespace tb::transfer {

using Clock = std::chrono::steady_clock;

namespace detail {

// One easy handle inside its own multi handle: the multi handle keeps the
// connection for the next request and lets a stop request wake the
// transfer loop at once.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace detail

Error CaughtError() {
  try {
    throw;
  } catch (const std::exception& ex) {
    return Error(std::string("onverwachte fout: ") + ex.what());
  } catch (...) {
    return Error("onverwachte fout");
  }
}

namespace {

// Anything but the full count makes libcurl end the transfer.
constexpr std::size_t kAbort = 0;

// The state of one transfer, shared with libcurl's callbacks. Only the
// thread of Perform touches it.
struct Transfer {
  const Policy* policy = nullptr;
  const Request* rq = nullptr;
  Receiver* rx = nullptr;
  std::stop_token st;
  Env* env = nullptr;

  int status = 0;                // of the reply being received
  std::size_t headerBytes = 0;   // of every reply of the transfer, interim ones included
  int64_t read = 0;              // of the source
  bool enough = false;           // the receiver ended the body
  std::optional<Error> failure;  // raised inside a callback

  // For the limits. lastMove is also set whenever a callback returns, so
  // that time spent in the receiver or the source (which keeps libcurl
  // waiting) is never taken for silence of the other side.
  Clock::time_point lastMove;
  Clock::time_point sentAt;  // when the request was out, if sent
  bool sent = false;
  bool replied = false;  // a byte of the reply arrived
  curl_off_t up = 0, down = 0;

  Clock::time_point clock() const { return env->Steady(); }
  void moved() { lastMove = clock(); }
};

// "HTTP/1.1 200 OK": the three digits after the first blank, or 0.
int StatusOf(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// The one place where libcurl's header lines become the receiver's calls.
void header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    t.status = StatusOf(line);
    t.rx->Begin(t.status);
    return;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    if (t.status >= 200) t.rx->HeadersDone(t.status);
    return;
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t.rx->Header(TrimSpace(trimmed.substr(0, colon)), TrimSpace(trimmed.substr(colon + 1)));
  }
}

// The callbacks run inside libcurl's C frames, which no exception may cross:
// each catches everything, keeps it as the transfer's failure and ends the
// transfer.

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  try {
    t->headerBytes += len;
    if (t->headerBytes > kHeaderCap) {
      t->failure = Error(fmt::format("kopregels van {} zijn te groot (meer dan {} bytes)",
                                     t->policy->name, kHeaderCap));
      return kAbort;
    }
    header(*t, std::string_view(data, len));
    t->replied = true;
    t->moved();
    return len;
  } catch (...) {
    t->failure = CaughtError();
    return kAbort;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->st.stop_requested()) {
      t->failure = ErrCanceled;
      return kAbort;
    }
    Result<Next> r = t->rx->Body(std::string_view(data, size * n));
    t->moved();
    if (!r) {
      t->failure = r.error();
      return kAbort;
    }
    if (*r == Next::Enough) {
      t->enough = true;
      return kAbort;
    }
    return size * n;
  } catch (...) {
    t->failure = CaughtError();
    return kAbort;
  }
}

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->st.stop_requested()) {
      t->failure = ErrCanceled;
      return CURL_READFUNC_ABORT;
    }
    Source& src = *t->rq->source;
    Result<std::size_t> r = src.Read(buf, size * n);
    t->moved();
    if (!r) {
      t->failure = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->read += static_cast<int64_t>(*r);
    std::optional<int64_t> length = src.Length();
    if (!t->sent && (*r == 0 || (length && t->read >= *length))) {
      t->sent = true;
      t->sentAt = t->lastMove;
    }
    return *r;
  } catch (...) {
    t->failure = CaughtError();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body when it has to send it again on the same
// request (after a refused 100-continue, a reconnect).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (origin != SEEK_SET || !t->rq->source->Rewind(offset)) return CURL_SEEKFUNC_CANTSEEK;
    t->read = offset;
    t->sent = false;
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    t->failure = CaughtError();
    return CURL_SEEKFUNC_FAIL;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (dlnow != t->down || ulnow != t->up) {
      t->down = dlnow;
      t->up = ulnow;
      t->moved();
    }
    if (!t->st.stop_requested()) return 0;
    t->failure = ErrCanceled;
    return 1;
  } catch (...) {
    t->failure = CaughtError();
    return 1;
  }
}

// ---- Building the request -------------------------------------------------

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A control character would end the line early and start another header,
// or a body, of the caller's text; a tab is a blank.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

Result<Slist> headerList(const Request& rq) {
  Slist out;
  auto add = [&](const char* line) {
    curl_slist* l = curl_slist_append(out.get(), line);
    if (l == nullptr) return false;
    (void)out.release();  // l is the same list, one line longer
    out.reset(l);
    return true;
  };
  for (const std::string& line : rq.headers) {
    if (HasControl(line)) return Fail("kopregel bevat ongeldige tekens");
    if (!add(line.c_str())) return Fail("geen geheugen voor de kopregels");
  }
  // libcurl sends a body of unknown length in chunks only when asked to.
  bool chunked = rq.source != nullptr && !rq.source->Length();
  if (chunked && !add("Transfer-Encoding: chunked")) return Fail("geen geheugen voor de kopregels");
  return out;
}

long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

// The options point into p, rq, headers, connectTo, t and errbuf, which must
// outlive the transfer; the handle is reset before it is used again.
void setOptions(CURL* e, const Policy& p, const Request& rq, const Slist& headers,
                const Slist& connectTo, Transfer& t, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  const char* schemes = p.http && p.https ? "http,https" : p.https ? "https" : "http";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, schemes);
  if (!p.proxies) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!p.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, p.userAgent.c_str());
  if (p.pathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (p.receiveBuffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, p.receiveBuffer);
  if (!p.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, p.caFile.c_str());
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  if (rq.sign != nullptr) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, rq.sign->provider.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, rq.sign->accessKey.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, rq.sign->secret.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (rq.limits.connect > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(rq.limits.connect));
  }
  if (rq.limits.total > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(rq.limits.total));
  }

  // The method libcurl picks from the body; any other is named.
  std::string_view implied = "GET";
  if (rq.source != nullptr) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (p.sendBuffer > 0) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, p.sendBuffer);
    if (std::optional<int64_t> length = rq.source->Length()) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
      implied = "PUT";
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      implied = "POST";
    }
  } else if (rq.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would then read the body from stdin.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body->empty() ? "" : rq.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
    implied = "POST";
  }
  if (rq.method != implied) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(rq.method).c_str());
  }
}

// ---- Running the transfer -------------------------------------------------

enum class End { Done, Canceled, Limit, Failed };
struct Outcome {
  End end = End::Done;
  CURLcode code = CURLE_OK;  // of a transfer that ran to its end
  Limit limit = Limit::Stall;
  Duration length{0};  // of that limit
};

Outcome multiFailed(CURLMcode mc, char* errbuf) {
  std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
  return {End::Failed, CURLE_FAILED_INIT};
}

// Runs the transfer in the handle's multi handle, where a stop request and
// the limits can end it whatever it is waiting for. firstByte applies once
// the request is out until the reply begins, stall at every other time;
// libcurl keeps the connect and total limits itself.
Outcome run(detail::Handle& h, Transfer& t, const Limits& limits, char* errbuf) {
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    return multiFailed(mc, errbuf);
  }
  struct Attached {
    detail::Handle& h;
    ~Attached() { curl_multi_remove_handle(h.multi, h.easy); }
  } attached{h};
  // Wakes the loop below at once, whatever the transfer is waiting for.
  std::stop_callback wake(t.st, [m = h.multi] { curl_multi_wakeup(m); });
  constexpr auto kLongest = std::chrono::milliseconds(1000);
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      return multiFailed(mc, errbuf);
    }
    if (running == 0) {
      Outcome o;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
        if (m->msg == CURLMSG_DONE) o.code = m->data.result;
      }
      return o;
    }
    if (t.st.stop_requested()) return {End::Canceled};
    bool waiting = t.sent && !t.replied && limits.firstByte > Duration::zero();
    Limit which = waiting ? Limit::FirstByte : Limit::Stall;
    Duration limit = waiting ? limits.firstByte : limits.stall;
    auto wait = kLongest;
    if (limit > Duration::zero()) {
      Duration left = (waiting ? t.sentAt : t.lastMove) + limit - t.clock();
      if (left <= Duration::zero()) return {End::Limit, CURLE_OK, which, limit};
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left),
                        std::chrono::milliseconds(1), kLongest);
    }
    if (CURLMcode mc =
            curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return multiFailed(mc, errbuf);
    }
  }
}

// ---- Classifying the outcome ----------------------------------------------

// elapsed: the real time the transfer took, for libcurl's own clocks.
Result<Reply> classify(const Outcome& o, const Transfer& t, const Policy& p, const Request& rq,
                       const char* errbuf, Duration elapsed) {
  auto broke = [&](std::string_view why) {
    return Error(fmt::format("{} {}: {}", rq.method, rq.url, TrimSpace(why)));
  };
  auto limitHit = [&](Limit which, Duration limit) {
    if (p.limitError != nullptr) return p.limitError(which, limit);
    if (errbuf[0] != '\0') return broke(errbuf);
    return broke("geen gegevens binnen " + FormatCompactDuration(limit));
  };
  if (o.end == End::Canceled) return Fail(ErrCanceled);
  if (o.end == End::Limit) return Fail(limitHit(o.limit, o.length));
  if (o.code != CURLE_OK && !(o.code == CURLE_WRITE_ERROR && t.enough)) {
    if (t.failure) return Fail(*t.failure);
    if (o.code == CURLE_OPERATION_TIMEDOUT) {
      // Two of libcurl's clocks run out this way: the limit of the whole
      // call and the connect limit.
      const Limits& l = rq.limits;
      if (l.total > Duration::zero() && elapsed >= l.total) {
        return Fail(limitHit(Limit::Total, l.total));
      }
      return Fail(limitHit(Limit::Connect, l.connect));
    }
    return Fail(broke(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(o.code)));
  }
  return Reply{t.status};
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> HostOf(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("geen geheugen voor een adres");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Quote(url) + ": " + curl_url_strerror(rc));
  }
  char* host = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    return Fail(Quote(url) + ": " + curl_url_strerror(rc));
  }
  std::string out(host);
  curl_free(host);
  if (out.empty()) return Fail(Quote(url) + ": geen host");
  return out;
}

Pool::Pool(Policy policy) : policy_(std::move(policy)) {}

Pool::~Pool() = default;

int64_t Pool::ConnectionsOpened() const {
  return connects_.load();
}

std::unique_ptr<detail::Handle> Pool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  GlobalInit();
  return std::make_unique<detail::Handle>();
}

void Pool::give(std::unique_ptr<detail::Handle> h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

Result<Reply> Pool::Perform(std::stop_token st, const Request& rq, Receiver& rx, Env& env) {
  try {
    if (st.stop_requested()) return Fail(ErrCanceled);
    Result<Slist> headers = headerList(rq);
    if (!headers) return Fail(headers.error());
    std::unique_ptr<detail::Handle> handle = take();
    if (handle->multi == nullptr || handle->easy == nullptr) return Fail("libcurl start niet");
    curl_easy_reset(handle->easy);

    Transfer t;
    t.policy = &policy_;
    t.rq = &rq;
    t.rx = &rx;
    t.st = st;
    t.env = &env;
    t.lastMove = t.clock();
    if (rq.source == nullptr) {
      t.sent = true;  // a fixed body goes out with the headers
      t.sentAt = t.lastMove;
    }
    Slist connectTo;
    if (!policy_.connectTo.empty()) {
      connectTo.reset(curl_slist_append(nullptr, policy_.connectTo.c_str()));
      if (!connectTo) return Fail("geen geheugen voor het verbindingsadres");
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    setOptions(handle->easy, policy_, rq, *headers, connectTo, t, errbuf);

    auto start = Clock::now();
    Outcome o = run(*handle, t, rq.limits, errbuf);
    Duration elapsed = Clock::now() - start;
    long opened = 0;
    curl_easy_getinfo(handle->easy, CURLINFO_NUM_CONNECTS, &opened);
    connects_ += opened;
    // Options point into this frame; drop them before the handle is reused.
    curl_easy_reset(handle->easy);
    give(std::move(handle));
    return classify(o, t, policy_, rq, errbuf, elapsed);
  } catch (...) {
    return Fail(CaughtError());
  }
}

}  // namespace tb::transfer
