#include "mirror/remote.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <spanstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/pipe.h"
#include "base/text.h"

namespace tb::mirror {

using Clock = std::chrono::steady_clock;

const Error ErrFileGone("bestand verdwenen");

Error MakeHTTPError(int status, std::string msg) {
  std::string text = fmt::format("Tessik HTTP {}: {}", status, msg);
  return Error::WithPayload(std::move(text), HTTPError{status, std::move(msg)});
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace detail {

// One request as an operation describes it.
struct Call {
  std::string_view method = "GET";
  std::string path;                   // starts with "/", may carry a query
  const std::string* body = nullptr;  // a fixed body
  Reader* stream = nullptr;           // a body of unknown length
  Writer* sink = nullptr;             // a successful reply's body; null discards it
  bool throttle = false;              // pass the body through the limiter
  bool slowReply = false;             // the instance may think long before it answers
  Duration timeout{0};                // for the whole call; 0: none
};

// One easy handle inside its own multi handle: the multi handle keeps the
// connection cache and lets a cancellation wake the transfer loop at once.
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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  std::atomic<int64_t> connects{0};

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    GlobalInit();
    return std::make_unique<Handle>();
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }
};

}  // namespace detail

namespace {

using detail::Call;

constexpr std::string_view kInfoPath = "/api/v1/backup/info";
constexpr std::string_view kManifestPath = "/api/v1/backup/manifest";
constexpr std::string_view kFilePath = "/api/v1/backup/file";
constexpr std::string_view kConnectPath = "/api/v1/backup/connect";
constexpr std::string_view kRestorePath = "/api/v1/backup/restore";

Error TooBig(std::size_t cap) {
  return Error(fmt::format("antwoord van Tessik is te groot (meer dan {} bytes)", cap));
}

// A body of at most cap bytes, kept in memory.
class CappedWriter : public Writer {
 public:
  explicit CappedWriter(std::size_t cap) : cap_(cap) {}
  Result<void> Write(std::string_view data) override {
    if (data.size() > cap_ - out.size()) return Fail(TooBig(cap_));
    out.append(data);
    return {};
  }
  std::string out;

 private:
  std::size_t cap_;
};

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The exception being handled, as an error. Only inside a catch block.
Error Thrown() {
  try {
    throw;
  } catch (const std::exception& ex) {
    return Error(std::string("onverwachte fout: ") + ex.what());
  } catch (...) {
    return Error("onverwachte fout");
  }
}

Error NoReply(Duration limit) {
  return Error("Tessik reageert niet: geen gegevens binnen " + FormatCompactDuration(limit));
}

// Ends both sides of a pipe when it goes out of scope. Declared after the
// thread that uses the other end, it runs before that thread is joined, so
// the join never waits for a partner that is gone.
struct PipeEnder {
  explicit PipeEnder(Pipe& p) : pipe(p) {}
  Pipe& pipe;
  PipeEnder(const PipeEnder&) = delete;
  PipeEnder& operator=(const PipeEnder&) = delete;
  ~PipeEnder() {
    pipe.CloseWrite(ErrCanceled);
    pipe.CloseRead(ErrCanceled);
  }
};

// ---- The transfer and libcurl's callbacks ------------------------------------

// The state of one transfer, shared with libcurl's callbacks. Only the
// thread of req touches it.
struct Transfer {
  const Remote* remote = nullptr;
  const Call* call = nullptr;
  std::stop_token st;
  throttle::Limiter* limiter = nullptr;
  std::function<Clock::time_point()> now;

  int status = 0;
  protocol::Headers headers;    // of the reply whose status is `status`
  std::size_t headerBytes = 0;  // of every reply of the transfer, interim ones included
  int64_t delivered = 0;
  std::string errBody;
  bool errBodyFull = false;
  std::size_t discarded = 0;
  bool discardFull = false;
  std::optional<Error> failure;  // raised inside a callback

  // For the limits. lastMove is also set whenever one of our callbacks
  // returns, so that time spent in the limiter, a sink or a producer (which
  // keeps libcurl waiting) is never taken for silence of the instance.
  Clock::time_point lastMove;
  Clock::time_point sentAt;  // when the request was out, if sent
  bool sent = false;
  bool replied = false;  // a byte of the reply arrived
  curl_off_t up = 0, down = 0;

  void moved() { lastMove = now(); }
};

// Anything but the full count makes libcurl end the transfer.
constexpr std::size_t kAbort = 0;

// The one place where libcurl's header lines become protocol::Headers.
void header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx reply may come before the final one).
    t.headers = {};
    t.status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = ParseInt64(line.substr(sp + 1, 3));
      if (code) t.status = static_cast<int>(*code);
    }
    return;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    // End of this reply's header block: hand the peer's protocol values on
    // before anyone looks at the status.
    if (t.status >= 200 && t.remote->OnPeer) {
      auto [peer, present] = protocol::TessikFromHeader(t.headers);
      if (present) t.remote->OnPeer(peer);
    }
    return;
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t.headers.Add(TrimSpace(trimmed.substr(0, colon)), TrimSpace(trimmed.substr(colon + 1)));
  }
}

std::size_t body(Transfer& t, std::string_view chunk) {
  if (t.st.stop_requested()) {
    t.failure = ErrCanceled;
    return kAbort;
  }
  if (t.status >= 300) {
    std::size_t keep = std::min(chunk.size(), kErrorBodyCap - t.errBody.size());
    t.errBody.append(chunk.substr(0, keep));
    if (t.errBody.size() < kErrorBodyCap) return chunk.size();
    t.errBodyFull = true;  // enough to explain the failure; drop the rest
    return kAbort;
  }
  if (t.call->sink == nullptr) {
    // Nobody wants this body; read a little of it to keep the connection
    // usable, but don't let a peer keep us busy with it.
    t.discarded += chunk.size();
    if (t.discarded <= kErrorBodyCap) return chunk.size();
    t.discardFull = true;
    return kAbort;
  }
  auto deliver = [&t](std::string_view piece) -> Result<void> {
    TB_TRY(t.call->sink->Write(piece));
    t.delivered += static_cast<int64_t>(piece.size());
    return {};
  };
  // Throttled: one burst at a time, paid for before it is handed on.
  Result<void> r = t.limiter == nullptr
                       ? deliver(chunk)
                       : throttle::Limiter::Deliver(t.limiter, t.st, chunk, deliver);
  if (!r) {
    t.failure = r.error();
    return kAbort;
  }
  return chunk.size();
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
      t->failure =
          Error(fmt::format("kopregels van Tessik zijn te groot (meer dan {} bytes)", kHeaderCap));
      return kAbort;
    }
    header(*t, std::string_view(data, len));
    t->replied = true;
    t->moved();
    return len;
  } catch (...) {
    t->failure = Thrown();
    return kAbort;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    std::size_t r = body(*t, std::string_view(data, size * n));
    t->moved();
    return r;
  } catch (...) {
    t->failure = Thrown();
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
    auto r = t->call->stream->Read(buf, size * n);
    t->moved();
    if (!r) {
      t->failure = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0 && !t->sent) {
      t->sent = true;
      t->sentAt = t->lastMove;
    }
    return *r;
  } catch (...) {
    t->failure = Thrown();
    return CURL_READFUNC_ABORT;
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
    t->failure = Thrown();
    return 1;
  }
}

// ---- Building the request -------------------------------------------------

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Request {
  std::string url;
  Slist headers;
};

Result<Request> buildRequest(const Remote& r, const Call& c) {
  if (HasControl(r.Key) || HasControl(r.Version)) {
    return Fail("sleutel of versie bevat ongeldige tekens");
  }
  std::string_view base = r.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  Request out;
  out.url = std::string(base) + c.path;

  // The headers of every request; libcurl's own Accept, Expect and (for a
  // POST) Content-Type are switched off by naming them without a value.
  protocol::Headers h;
  h.Set("Authorization", "Bearer " + r.Key);
  h.Set("User-Agent", "tessik-backup");
  protocol::SetOwnHeaders(h, r.Version);
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(out.headers.get(), line.c_str());
    if (l != nullptr) {
      (void)out.headers.release();  // l is the same list, one line longer
      out.headers.reset(l);
    }
    return l != nullptr;
  };
  bool ok = true;
  for (const auto& [k, v] : h.All()) ok = ok && add(k + ": " + v);
  ok = ok && add("Accept:") && add("Expect:");
  if (c.method == "POST") ok = ok && add("Content-Type:");
  if (c.stream != nullptr) ok = ok && add("Transfer-Encoding: chunked");
  if (!ok) return Fail("geen geheugen voor de kopregels");
  return out;
}

// The options point into rq, c, t and errbuf, which must outlive the
// transfer; the handle is reset before it is used again.
void setOptions(CURL* e, const Request& rq, const Call& c, Transfer& t, const CallLimits& limits,
                char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, rq.headers.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  auto millis = [](Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
  };
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(limits.connect));
  if (c.timeout > Duration::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(c.timeout));
  if (c.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (c.body != nullptr) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    } else if (c.stream != nullptr) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
  } else if (c.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(c.method).c_str());
  }
}

// ---- Running the transfer -------------------------------------------------

enum class End { Done, Canceled, Limit, Failed };
struct Outcome {
  End end = End::Done;
  CURLcode code = CURLE_OK;  // of a transfer that ran to its end
};

Outcome multiFailed(CURLMcode mc, char* errbuf) {
  std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
  return {End::Failed, CURLE_FAILED_INIT};
}

// Runs the transfer in the handle's multi handle, where a stop request and
// the limits can end it whatever it is waiting for. firstByte applies once
// the request is out until the reply begins, stall at every other time.
Outcome runTransfer(detail::Handle& h, Transfer& t, Duration firstByte, Duration stall,
                    char* errbuf) {
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    return multiFailed(mc, errbuf);
  }
  struct Attached {
    detail::Handle& h;
    ~Attached() { curl_multi_remove_handle(h.multi, h.easy); }
  } attached{h};
  // Wakes the loop below at once, whatever the transfer is waiting for.
  std::stop_callback wake(t.st, [m = h.multi] { curl_multi_wakeup(m); });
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
    bool waiting = t.sent && !t.replied;
    Duration limit = waiting ? firstByte : stall;
    Duration left = (waiting ? t.sentAt : t.lastMove) + limit - t.now();
    if (left <= Duration::zero()) {
      t.failure = NoReply(limit);
      return {End::Limit};
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    if (CURLMcode mc =
            curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return multiFailed(mc, errbuf);
    }
  }
}

// ---- Classifying the outcome ----------------------------------------------

std::string ErrorMessage(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(TrimSpace(text));
}

// elapsed: the real time the transfer took, for libcurl's own clocks.
Result<int64_t> classify(const Outcome& o, const Transfer& t, const Call& c, const Request& rq,
                         const char* errbuf, const CallLimits& limits, Duration elapsed) {
  if (o.end == End::Canceled) return Fail(ErrCanceled);
  if (o.end == End::Limit) return Fail(*t.failure);
  bool ownAbort = o.code == CURLE_WRITE_ERROR && (t.errBodyFull || t.discardFull);
  if (o.code != CURLE_OK && !ownAbort) {
    if (t.failure) return Fail(*t.failure);
    if (o.code == CURLE_OPERATION_TIMEDOUT) {
      // Two of libcurl's clocks run out this way: the limit of the whole
      // call and the connect limit.
      if (c.timeout > Duration::zero() && elapsed >= c.timeout) return Fail(ErrDeadline);
      return Fail(NoReply(limits.connect));
    }
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(o.code);
    return Fail(fmt::format("{} {}: {}", c.method, rq.url, why));
  }
  if (t.status < 300) return t.delivered;
  if (t.status == 404 && c.path.starts_with(kFilePath)) return Fail(ErrFileGone);
  return Fail(MakeHTTPError(t.status, ErrorMessage(t.errBody)));
}

}  // namespace

Remote::Remote() : pool_(std::make_shared<detail::Pool>()) {}

int64_t Remote::ConnectionsOpened() const {
  return pool_->connects.load();
}

Clock::time_point Remote::now() const {
  return Now ? Now() : Clock::now();
}

Result<int64_t> Remote::req(std::stop_token st, const Call& c) const {
  try {
    if (st.stop_requested()) return Fail(ErrCanceled);
    auto rq = buildRequest(*this, c);
    if (!rq) return Fail(rq.error());
    auto handle = pool_->Take();
    if (handle->multi == nullptr || handle->easy == nullptr) return Fail("libcurl start niet");
    curl_easy_reset(handle->easy);

    Transfer t;
    t.remote = this;
    t.call = &c;
    t.st = st;
    if (c.throttle) t.limiter = Limiter.get();
    t.now = [this] { return now(); };
    t.lastMove = t.now();
    if (c.stream == nullptr) {
      t.sent = true;  // a fixed body goes out with the headers
      t.sentAt = t.lastMove;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    setOptions(handle->easy, *rq, c, t, Limits, errbuf);

    auto start = Clock::now();
    Outcome o = runTransfer(*handle, t, c.slowReply ? Limits.slowFirstByte : Limits.firstByte,
                            Limits.stall, errbuf);
    Duration elapsed = Clock::now() - start;
    long opened = 0;
    curl_easy_getinfo(handle->easy, CURLINFO_NUM_CONNECTS, &opened);
    pool_->connects += opened;
    // Options point into this frame; drop them before the handle is reused.
    curl_easy_reset(handle->easy);
    pool_->Give(std::move(handle));
    return classify(o, t, c, *rq, errbuf, Limits, elapsed);
  } catch (...) {
    return Fail(Thrown());
  }
}

Result<nlohmann::json> Remote::getJSON(std::stop_token st, std::string_view path, std::size_t cap,
                                       Duration timeout) const {
  CappedWriter text(cap);
  Call c;
  c.path = std::string(path);
  c.sink = &text;
  c.timeout = timeout;
  TB_TRY(req(st, c));
  // One JSON value; whatever follows it is not looked at.
  std::ispanstream in(std::span<const char>(text.out.data(), text.out.size()));
  return protocol::ReadJSON(in);
}

Result<protocol::Info> Remote::Info(std::stop_token st) const {
  auto j = getJSON(st, kInfoPath, kInfoCap);
  if (!j) return Fail(j.error());
  return protocol::InfoFromJson(*j);
}

Result<protocol::Manifest> Remote::Manifest(std::stop_token st) const {
  try {
    // A large instance lists hundreds of thousands of files: the reply is
    // decoded while it arrives, so that only the entries are held, never
    // the text or a tree of it.
    Pipe pipe;
    Result<protocol::Manifest> decoded = Fail(ErrCanceled);
    std::jthread decoder([&] {
      try {
        decoded = protocol::ManifestFromReader(pipe.ReadEnd(), ManifestCaps);
        if (decoded) {
          // What follows the value is not looked at; a little of it is read
          // so that the connection stays usable, more ends the transfer.
          char buf[4096];
          std::size_t rest = 0;
          for (;;) {
            auto n = pipe.ReadEnd().Read(buf, sizeof buf);
            if (!n || *n == 0) break;
            rest += *n;
            if (rest > kErrorBodyCap) break;
          }
        }
      } catch (...) {
        decoded = Fail(Thrown());
      }
      // A failed decoding ends the transfer with its error.
      pipe.CloseRead(decoded ? std::nullopt : std::optional<Error>(decoded.error()));
    });
    PipeEnder ender{pipe};
    Result<int64_t> res;
    {
      // A cancellation also frees a transfer that waits for the decoder.
      std::stop_callback cancel(st, [&] { pipe.CloseRead(ErrCanceled); });
      Call c;
      c.path = std::string(kManifestPath);
      c.sink = &pipe.WriteEnd();
      c.slowReply = true;
      res = req(st, c);
    }
    // A failed transfer stops the decoder with its error; a finished one
    // lets it read to the end.
    pipe.CloseWrite(res ? std::nullopt : std::optional<Error>(res.error()));
    decoder.join();
    // The transfer fails with ErrClosedPipe only when the decoder, done with
    // the value, stopped reading what followed it.
    if (!res && !(decoded && res.error().Is(ErrClosedPipe))) return Fail(res.error());
    return decoded;
  } catch (...) {
    return Fail(Thrown());
  }
}

Result<int64_t> Remote::Fetch(std::stop_token st, std::string_view logicalPath,
                              Writer& sink) const {
  Call c;
  c.path = std::string(kFilePath) + "?path=" + QueryEscape(logicalPath);
  c.sink = &sink;
  c.throttle = true;
  return req(st, c);
}

Result<void> Remote::Connect(std::stop_token st, std::string_view publicURL,
                             std::string_view serverID) const {
  nlohmann::ordered_json j;
  j["server_id"] = serverID;
  j["server_url"] = publicURL;
  std::string text = JsonCompact(j);
  Call c;
  c.method = "POST";
  c.path = std::string(kConnectPath);
  c.body = &text;
  TB_TRY(req(st, c));
  return {};
}

Result<void> Remote::Restore(std::stop_token st, Producer produce) const {
  try {
    Pipe pipe;
    std::jthread producer([&] {
      std::optional<Error> err;
      try {
        if (auto r = produce(pipe.WriteEnd()); !r) err = r.error();
      } catch (...) {
        err = Thrown();
      }
      pipe.CloseWrite(err);
    });
    PipeEnder ender{pipe};
    Result<int64_t> res;
    {
      // A cancellation must also free a transfer that waits for the producer.
      std::stop_callback cancel(st, [&] { pipe.CloseRead(ErrCanceled); });
      Call c;
      c.method = "POST";
      c.path = std::string(kRestorePath);
      c.stream = &pipe.ReadEnd();
      c.slowReply = true;
      res = req(st, c);
    }
    // Whatever the outcome, a producer that is still writing stops now.
    pipe.CloseRead();
    producer.join();
    if (!res) return Fail(res.error());
    return {};
  } catch (...) {
    return Fail(Thrown());
  }
}

Result<void> Remote::WaitUp(std::stop_token st, Duration total) const {
  auto sleep = [this](std::stop_token s, Duration d) {
    return Sleep ? Sleep(std::move(s), d) : throttle::sleepCtx(std::move(s), d);
  };
  auto deadline = now() + total;
  // The instance is restarting; asking at once would only find the old one.
  // This pause is not cut short by a stop request.
  TB_TRY(sleep(std::stop_token{}, Timings.firstPause));
  for (;;) {
    auto probe = getJSON(st, kInfoPath, kInfoCap, Timings.probeLimit);
    if (probe) {
      auto info = protocol::InfoFromJson(*probe);
      if (info) return {};
      probe = Fail(info.error());
    }
    if (now() > deadline) return Fail("Tessik kwam niet terug", probe.error());
    TB_TRY(sleep(st, Timings.between));
  }
}

}  // namespace tb::mirror
