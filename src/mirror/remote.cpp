#include "mirror/remote.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <spanstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/pipe.h"
#include "base/text.h"

namespace tb::mirror {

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

namespace {

constexpr std::string_view kInfoPath = "/api/v1/backup/info";
constexpr std::string_view kManifestPath = "/api/v1/backup/manifest";
constexpr std::string_view kFilePath = "/api/v1/backup/file";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// Passes a body of at most cap bytes on.
class CappedPass : public Writer {
 public:
  CappedPass(Writer& out, std::size_t cap) : out_(out), cap_(cap) {}
  Result<void> Write(std::string_view data) override {
    if (data.size() > cap_ - passed_) return Fail(TooBig(cap_));
    passed_ += data.size();
    return out_.Write(data);
  }

 private:
  Writer& out_;
  std::size_t cap_;
  std::size_t passed_ = 0;
};

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

namespace detail {

// One easy handle inside its own multi handle: the multi handle keeps the
// connection cache and lets a cancellation wake the transfer loop at once.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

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

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Remote* remote = nullptr;
  const Remote::Call* call = nullptr;
  std::stop_token st;
  throttle::Limiter* limiter = nullptr;

  int status = 0;
  protocol::Headers headers;  // of the reply whose status is `status`
  int64_t delivered = 0;
  std::string errBody;
  bool errBodyFull = false;
  std::size_t discarded = 0;
  bool discardFull = false;
  std::optional<Error> failure;  // raised inside a callback
};

// The one place where libcurl's header lines become protocol::Headers.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx reply may come before the final one).
    t->headers = {};
    t->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = ParseInt64(line.substr(sp + 1, 3));
      if (code) t->status = static_cast<int>(*code);
    }
    return line.size();
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    // End of this reply's header block: hand the peer's protocol values on
    // before anyone looks at the status.
    if (t->status >= 200 && t->remote->OnPeer) {
      auto [peer, present] = protocol::TessikFromHeader(t->headers);
      if (present) t->remote->OnPeer(peer);
    }
    return line.size();
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.Add(TrimSpace(trimmed.substr(0, colon)), TrimSpace(trimmed.substr(colon + 1)));
  }
  return line.size();
}

// Anything but the full count makes libcurl end the transfer.
constexpr std::size_t kAbort = 0;

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->st.stop_requested()) {
    t->failure = ErrCanceled;
    return kAbort;
  }
  if (t->status >= 300) {
    std::size_t keep = std::min(chunk.size(), kErrorBodyCap - t->errBody.size());
    t->errBody.append(chunk.substr(0, keep));
    if (t->errBody.size() < kErrorBodyCap) return chunk.size();
    t->errBodyFull = true;  // enough to explain the failure; drop the rest
    return kAbort;
  }
  if (t->call->sink == nullptr) {
    // Nobody wants this body; read a little of it to keep the connection
    // usable, but don't let a peer keep us busy with it.
    t->discarded += chunk.size();
    if (t->discarded <= kErrorBodyCap) return chunk.size();
    t->discardFull = true;
    return kAbort;
  }
  if (t->limiter == nullptr) {
    if (auto r = t->call->sink->Write(chunk); !r) {
      t->failure = r.error();
      return kAbort;
    }
    t->delivered += static_cast<int64_t>(chunk.size());
    return chunk.size();
  }
  // Throttled: one burst at a time, paid for before it is handed on.
  std::size_t piece = std::max<std::size_t>(throttle::Limiter::Chunk(t->limiter), 1);
  while (!chunk.empty()) {
    std::string_view p = chunk.substr(0, piece);
    if (auto w = throttle::Limiter::Wait(t->limiter, t->st, static_cast<int64_t>(p.size())); !w) {
      t->failure = w.error();
      return kAbort;
    }
    if (auto r = t->call->sink->Write(p); !r) {
      t->failure = r.error();
      return kAbort;
    }
    t->delivered += static_cast<int64_t>(p.size());
    chunk.remove_prefix(p.size());
  }
  return size * n;
}

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->st.stop_requested()) {
    t->failure = ErrCanceled;
    return CURL_READFUNC_ABORT;
  }
  auto r = t->call->stream->Read(buf, size * n);
  if (!r) {
    t->failure = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->st.stop_requested()) return 0;
  t->failure = ErrCanceled;
  return 1;
}

std::string ErrorMessage(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(TrimSpace(body));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

Remote::Remote() : pool_(std::make_shared<detail::Pool>()) {}

int64_t Remote::ConnectionsOpened() const {
  return pool_->connects.load();
}

Result<int64_t> Remote::req(std::stop_token st, const Call& c) const {
  if (st.stop_requested()) return Fail(ErrCanceled);
  if (HasControl(Key) || HasControl(Version)) {
    return Fail("sleutel of versie bevat ongeldige tekens");
  }
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = std::string(base) + c.path;

  // The headers of every request; libcurl's own Accept, Expect and (for a
  // POST) Content-Type are switched off by naming them without a value.
  protocol::Headers h;
  h.Set("Authorization", "Bearer " + Key);
  h.Set("User-Agent", "tessik-backup");
  protocol::SetOwnHeaders(h, Version);
  Slist list;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (l != nullptr) {
      (void)list.release();
      list.reset(l);
    }
    return l != nullptr;
  };
  bool ok = true;
  for (const auto& [k, v] : h.All()) ok = ok && add(k + ": " + v);
  ok = ok && add("Accept:") && add("Expect:");
  if (c.method == "POST") ok = ok && add("Content-Type:");
  if (c.stream != nullptr) ok = ok && add("Transfer-Encoding: chunked");
  if (!ok) return Fail("geen geheugen voor de kopregels");

  auto handle = pool_->Take();
  if (handle->multi == nullptr || handle->easy == nullptr) return Fail("libcurl start niet");
  CURL* e = handle->easy;
  curl_easy_reset(e);

  Transfer t;
  t.remote = this;
  t.call = &c;
  t.st = st;
  if (c.throttle) t.limiter = Limiter.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (c.timeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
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

  CURLcode code = CURLE_OK;
  bool canceled = false;
  if (CURLMcode mc = curl_multi_add_handle(handle->multi, e); mc != CURLM_OK) {
    return Fail(fmt::format("{} {}: {}", c.method, url, curl_multi_strerror(mc)));
  }
  {
    // Wakes the loop below at once, whatever the transfer is waiting for.
    std::stop_callback wake(st, [m = handle->multi] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(handle->multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(handle->multi, &left)) {
          if (m->msg == CURLMSG_DONE) code = m->data.result;
        }
        break;
      }
      if (st.stop_requested()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(handle->multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
    }
  }
  curl_multi_remove_handle(handle->multi, e);
  long opened = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
  pool_->connects += opened;
  // Options point into this frame; drop them before the handle is reused.
  curl_easy_reset(e);
  pool_->Give(std::move(handle));

  if (canceled) return Fail(ErrCanceled);
  bool ownAbort = code == CURLE_WRITE_ERROR && (t.errBodyFull || t.discardFull);
  if (code != CURLE_OK && !ownAbort) {
    if (t.failure) return Fail(*t.failure);
    if (code == CURLE_OPERATION_TIMEDOUT && c.timeout > Duration::zero()) {
      return Fail(ErrDeadline);
    }
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return Fail(fmt::format("{} {}: {}", c.method, url, why));
  }
  if (t.status < 300) return t.delivered;
  std::string msg = ErrorMessage(t.errBody);
  if (t.status == 404 && c.path.starts_with(kFilePath)) return Fail(ErrFileGone);
  return Fail(MakeHTTPError(t.status, std::move(msg)));
}

Result<nlohmann::json> Remote::getJSON(std::stop_token st, std::string_view path, std::size_t cap,
                                       Duration timeout) const {
  CappedWriter body(cap);
  Call c;
  c.path = std::string(path);
  c.sink = &body;
  c.timeout = timeout;
  TB_TRY(req(st, c));
  // One JSON value; whatever follows it is not looked at.
  std::ispanstream in(std::span<const char>(body.out.data(), body.out.size()));
  return protocol::ReadJSON(in);
}

Result<protocol::Info> Remote::Info(std::stop_token st) const {
  auto j = getJSON(st, kInfoPath, kInfoCap);
  if (!j) return Fail(j.error());
  return protocol::InfoFromJson(*j);
}

Result<protocol::Manifest> Remote::Manifest(std::stop_token st) const {
  // A large instance lists hundreds of thousands of files: the reply is
  // decoded while it arrives, so that only the entries are held, never the
  // text or a tree of it.
  Pipe pipe;
  Result<protocol::Manifest> decoded = Fail(ErrCanceled);
  std::jthread decoder([&] {
    decoded = protocol::ManifestFromReader(pipe.ReadEnd());
    if (decoded) {
      // What follows the value is not looked at; a little of it is read so
      // that the connection stays usable, more ends the transfer.
      char buf[4096];
      std::size_t rest = 0;
      for (;;) {
        auto n = pipe.ReadEnd().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        rest += *n;
        if (rest > kErrorBodyCap) break;
      }
    }
    // A failed decoding ends the transfer with its error.
    pipe.CloseRead(decoded ? std::nullopt : std::optional<Error>(decoded.error()));
  });
  CappedPass sink(pipe.WriteEnd(), kManifestCap);
  Result<int64_t> res;
  {
    // A cancellation also frees a transfer that waits for the decoder.
    std::stop_callback cancel(st, [&] { pipe.CloseRead(ErrCanceled); });
    Call c;
    c.path = std::string(kManifestPath);
    c.sink = &sink;
    res = req(st, c);
  }
  // A failed transfer stops the decoder with its error; a finished one lets
  // it read to the end.
  pipe.CloseWrite(res ? std::nullopt : std::optional<Error>(res.error()));
  decoder.join();
  // The transfer fails with ErrClosedPipe only when the decoder, done with
  // the value, stopped reading what followed it.
  if (!res && !(decoded && res.error().Is(ErrClosedPipe))) return Fail(res.error());
  return decoded;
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
  std::string body = JsonCompact(j);
  Call c;
  c.method = "POST";
  c.path = "/api/v1/backup/connect";
  c.body = &body;
  TB_TRY(req(st, c));
  return {};
}

Result<void> Remote::Restore(std::stop_token st, Producer produce) const {
  Pipe pipe;
  std::jthread producer([&] {
    auto r = produce(pipe.WriteEnd());
    pipe.CloseWrite(r ? std::nullopt : std::optional<Error>(r.error()));
  });
  Result<int64_t> res;
  {
    // A cancellation must also free a transfer that waits for the producer.
    std::stop_callback cancel(st, [&] { pipe.CloseRead(ErrCanceled); });
    Call c;
    c.method = "POST";
    c.path = "/api/v1/backup/restore";
    c.stream = &pipe.ReadEnd();
    res = req(st, c);
  }
  // Whatever the outcome, a producer that is still writing stops now.
  pipe.CloseRead();
  producer.join();
  if (!res) return Fail(res.error());
  return {};
}

Result<void> Remote::WaitUp(std::stop_token st, Duration total) const {
  auto deadline = std::chrono::steady_clock::now() + total;
  // The instance is restarting; asking at once would only find the old one.
  std::this_thread::sleep_for(Timings.firstPause);
  for (;;) {
    auto probe = getJSON(st, kInfoPath, kInfoCap, Timings.probeLimit);
    if (probe) {
      auto info = protocol::InfoFromJson(*probe);
      if (info) return {};
      probe = Fail(info.error());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("Tessik kwam niet terug", probe.error());
    }
    if (auto s = throttle::sleepCtx(st, Timings.between); !s) return Fail(s.error());
  }
}

}  // namespace tb::mirror
