#include "mirror/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <spanstream>
#include <thread>

#include "base/json.h"
#include "base/pipe.h"
#include "base/text.h"
#include "transfer/transfer.h"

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

Error NoReply(Duration limit) {
  return Error("Tessik reageert niet: geen gegevens binnen " + FormatCompactDuration(limit));
}

// Every limit reads the same, but the one a caller sets for the whole call
// (WaitUp's probes), which is a deadline of its own.
Error LimitError(transfer::Limit which, Duration limit) {
  if (which == transfer::Limit::Total) return ErrDeadline;
  return NoReply(limit);
}

transfer::Policy PeerPolicy() {
  transfer::Policy p;
  p.userAgent = "tessik-backup";
  p.receiveBuffer = 128L * 1024;
  p.name = "Tessik";
  p.limitError = &LimitError;
  return p;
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

// ---- The reply --------------------------------------------------------------

// What a call keeps of its reply: the instance's protocol values go to
// OnPeer, the body of a success to the call's sink (through the limiter), a
// little of any other body to explain the failure.
class PeerReply : public transfer::Receiver {
 public:
  PeerReply(const Remote& r, const Call& c, std::stop_token st, throttle::Limiter* limiter)
      : remote_(r), call_(c), st_(std::move(st)), limiter_(limiter) {}

  void Begin(int status) override {
    headers_ = {};
    status_ = status;
  }
  void Header(std::string_view name, std::string_view value) override { headers_.Add(name, value); }
  // Hands the peer's protocol values on before anyone looks at the status.
  void HeadersDone(int) override {
    if (!remote_.OnPeer) return;
    auto [peer, present] = protocol::TessikFromHeader(headers_);
    if (present) remote_.OnPeer(peer);
  }

  Result<transfer::Next> Body(std::string_view chunk) override {
    using transfer::Next;
    if (status_ >= 300) {
      std::size_t keep = std::min(chunk.size(), kErrorBodyCap - errBody.size());
      errBody.append(chunk.substr(0, keep));
      // Enough to explain the failure; drop the rest.
      return errBody.size() < kErrorBodyCap ? Next::More : Next::Enough;
    }
    if (call_.sink == nullptr) {
      // Nobody wants this body; read a little of it to keep the connection
      // usable, but don't let a peer keep us busy with it.
      discarded_ += chunk.size();
      return discarded_ <= kErrorBodyCap ? Next::More : Next::Enough;
    }
    auto deliver = [this](std::string_view piece) -> Result<void> {
      TB_TRY(call_.sink->Write(piece));
      delivered += static_cast<int64_t>(piece.size());
      return {};
    };
    // Throttled: one burst at a time, paid for before it is handed on.
    TB_TRY(limiter_ == nullptr ? deliver(chunk)
                               : throttle::Limiter::Deliver(limiter_, st_, chunk, deliver));
    return Next::More;
  }

  int64_t delivered = 0;
  std::string errBody;

 private:
  const Remote& remote_;
  const Call& call_;
  std::stop_token st_;
  throttle::Limiter* limiter_;
  int status_ = 0;
  protocol::Headers headers_;  // of the reply whose status is status_
  std::size_t discarded_ = 0;
};

// A streamed request body: its length is not known, so it goes in chunks.
class StreamSource : public transfer::Source {
 public:
  explicit StreamSource(Reader& r) : r_(r) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

 private:
  Reader& r_;
};

// ---- Building the request -------------------------------------------------

Result<transfer::Request> buildRequest(const Remote& r, const Call& c) {
  if (HasControl(r.Key) || HasControl(r.Version)) {
    return Fail("sleutel of versie bevat ongeldige tekens");
  }
  std::string_view base = r.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  transfer::Request rq;
  rq.method = c.method;
  rq.url = std::string(base) + c.path;

  // The headers of every request; libcurl's own Accept, Expect and (for a
  // POST) Content-Type are switched off by naming them without a value.
  protocol::Headers h;
  h.Set("Authorization", "Bearer " + r.Key);
  protocol::SetOwnHeaders(h, r.Version);
  for (const auto& [k, v] : h.All()) rq.headers.push_back(k + ": " + v);
  rq.headers.insert(rq.headers.end(), {"Accept:", "Expect:"});
  if (c.method == "POST") rq.headers.emplace_back("Content-Type:");

  // A POST without a body of its own sends an empty one.
  if (c.body != nullptr) {
    rq.body = *c.body;
  } else if (c.stream == nullptr && c.method == "POST") {
    rq.body = std::string_view();
  }
  rq.limits = {.connect = r.Limits.connect,
               .firstByte = c.slowReply ? r.Limits.slowFirstByte : r.Limits.firstByte,
               .stall = r.Limits.stall,
               .total = c.timeout};
  return rq;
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

}  // namespace

Remote::Remote() : pool_(std::make_shared<transfer::Pool>(PeerPolicy())) {}

int64_t Remote::ConnectionsOpened() const {
  return pool_->ConnectionsOpened();
}

Result<int64_t> Remote::req(std::stop_token st, const Call& c) const {
  try {
    if (st.stop_requested()) return Fail(ErrCanceled);
    Result<transfer::Request> rq = buildRequest(*this, c);
    if (!rq) return Fail(rq.error());
    std::optional<StreamSource> stream;
    if (c.stream != nullptr) rq->source = &stream.emplace(*c.stream);
    PeerReply reply(*this, c, st, c.throttle ? Limiter.get() : nullptr);
    Result<transfer::Reply> done = pool_->Perform(st, *rq, reply, *Env);
    if (!done) return Fail(done.error());
    if (done->status < 300) return reply.delivered;
    if (done->status == 404 && c.path.starts_with(kFilePath)) return Fail(ErrFileGone);
    return Fail(MakeHTTPError(done->status, ErrorMessage(reply.errBody)));
  } catch (...) {
    return Fail(transfer::CaughtError());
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

Result<protocol::CompactManifest> Remote::Manifest(std::stop_token st) const {
  try {
    // A large instance lists hundreds of thousands of files: the reply is
    // decoded while it arrives, so that only the entries are held, never
    // the text or a tree of it.
    Pipe pipe;
    Result<protocol::CompactManifest> decoded = Fail(ErrCanceled);
    std::jthread decoder([&] {
      try {
        decoded = protocol::CompactManifestFromReader(pipe.ReadEnd(), ManifestCaps);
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
        decoded = Fail(transfer::CaughtError());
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
    return Fail(transfer::CaughtError());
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
        err = transfer::CaughtError();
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
    return Fail(transfer::CaughtError());
  }
}

Result<void> Remote::WaitUp(std::stop_token st, Duration total) const {
  auto deadline = Env->Steady() + total;
  // The instance is restarting; asking at once would only find the old one.
  // This pause is not cut short by a stop request.
  TB_TRY(Env->Sleep(std::stop_token{}, Timings.firstPause));
  for (;;) {
    auto probe = getJSON(st, kInfoPath, kInfoCap, Timings.probeLimit);
    if (probe) {
      auto info = protocol::InfoFromJson(*probe);
      if (info) return {};
      probe = Fail(info.error());
    }
    if (Env->Steady() > deadline) return Fail("Tessik kwam niet terug", probe.error());
    TB_TRY(Env->Sleep(st, Timings.between));
  }
}

}  // namespace tb::mirror
