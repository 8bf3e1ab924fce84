#include "offsite/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "base/hash.h"
#include "base/headers.h"
#include "base/io.h"
#include "base/text.h"
#include "offsite/sigv4.h"
#include "offsite/xml.h"

namespace tb::offsite {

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

struct Shared {
  Endpoint ep;
  std::string bucket;
  bool pathStyle = false;
  std::string sigv4;  // "aws:amz:REGION:s3"
  std::string accessKey;
  std::string secret;

  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // mu

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::make_unique<Handle>();
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }
};

}  // namespace detail

namespace {

// What a reply may make us hold: error replies are explained by their first
// bytes, a page of a listing holds at most a thousand keys.
constexpr std::size_t kErrorCap = 64 * 1024;
constexpr std::size_t kListCap = 8 << 20;
// Pages of one listing at most, so that a storage that keeps announcing
// more can't keep a pass going for ever.
constexpr int kMaxPages = 100000;
// The objects are archives; the type is kept with them for whoever fetches
// one back.
constexpr const char* kArchiveType = "application/gzip";

// Anything but the full count makes libcurl end the transfer.
constexpr std::size_t kAbort = 0;

struct Call {
  std::string_view method = "GET";
  std::string key;  // empty: the bucket itself
  QueryParams query;
  const std::string* body = nullptr;  // a fixed body
  const FileRange* file = nullptr;    // a body read from a file
  const char* contentType = nullptr;
  std::size_t replyCap = kErrorCap;  // of a successful reply's body
};

struct Reply {
  int status = 0;
  std::string body;
  std::string etag;
};

// The state of one transfer, shared with libcurl's callbacks on the thread
// of the call.
struct Transfer {
  const Call* call = nullptr;
  std::stop_token st;
  std::function<Clock::time_point()> now;

  int status = 0;
  std::string etag;
  std::string body;
  bool bodyCut = false;  // an error reply longer than kErrorCap
  int64_t sent = 0;      // of the file range
  std::optional<Error> failure;

  // Set whenever a byte moves or one of the callbacks returns.
  Clock::time_point lastMove;
  curl_off_t up = 0, down = 0;

  void moved() { lastMove = now(); }
};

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

void header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new reply begins (a 100 Continue comes before the final one).
    t.status = 0;
    t.etag.clear();
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      if (auto code = ParseInt64(line.substr(sp + 1, 3))) t.status = static_cast<int>(*code);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (EqualFold(TrimSpace(line.substr(0, colon)), "etag")) {
    t.etag = std::string(TrimSpace(line.substr(colon + 1)));
  }
}

std::size_t body(Transfer& t, std::string_view chunk) {
  if (t.st.stop_requested()) {
    t.failure = ErrCanceled;
    return kAbort;
  }
  std::size_t cap = t.status >= 300 ? kErrorCap : t.call->replyCap;
  if (chunk.size() > cap - t.body.size()) {
    if (t.status >= 300) {
      // Enough to explain the refusal; the rest is not waited for.
      t.body.append(chunk.substr(0, cap - t.body.size()));
      t.bodyCut = true;
    } else {
      t.failure = Error(
          fmt::format("antwoord van de off-site opslag is te groot (meer dan {} bytes)", cap));
    }
    return kAbort;
  }
  t.body.append(chunk);
  return chunk.size();
}

std::size_t read(Transfer& t, char* buf, std::size_t n) {
  if (t.st.stop_requested()) {
    t.failure = ErrCanceled;
    return CURL_READFUNC_ABORT;
  }
  const FileRange& f = *t.call->file;
  std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), f.length - t.sent));
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(f.fd, buf + got, want - got, f.offset + t.sent + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      t.failure = SysError("read", "", errno);
      return CURL_READFUNC_ABORT;
    }
    if (r == 0) {
      t.failure = Error("archief is korter dan bij het begin van de upload");
      return CURL_READFUNC_ABORT;
    }
    got += static_cast<std::size_t>(r);
  }
  t.sent += static_cast<int64_t>(got);
  return got;
}

// libcurl's callbacks run inside its C frames, which no exception may
// cross: each catches everything, keeps it as the transfer's failure and
// ends the transfer.

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    header(*t, std::string_view(data, size * n));
    t->moved();
    return size * n;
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
    std::size_t r = read(*t, buf, size * n);
    t->moved();
    return r;
  } catch (...) {
    t->failure = Thrown();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body when it has to send it again on the same
// request (after a refused 100-continue, a reconnect).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > t->call->file->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->sent = offset;
  return CURL_SEEKFUNC_OK;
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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string URL(const detail::Shared& s, const Call& c) {
  std::string url = s.ep.Scheme + "://";
  std::string path = s.ep.BasePath;
  // Appended piece by piece: "/" + a temporary makes g++ 12 at -O3 warn
  // of an overlapping copy that cannot happen (-Wrestrict).
  if (s.pathStyle) {
    url += s.ep.Authority;
    path.append("/").append(s.bucket);
    if (!c.key.empty()) path.append("/").append(UriEncode(c.key, true));
  } else {
    url.append(s.bucket).append(".").append(s.ep.Authority);
    path.append("/").append(UriEncode(c.key, true));
  }
  url += path;
  std::string q = CanonicalQuery(c.query);
  if (!q.empty()) url += "?" + q;
  return url;
}

long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

enum class End { Done, Canceled, Stalled, Failed };
struct Outcome {
  End end = End::Done;
  CURLcode code = CURLE_OK;
};

// Runs the transfer in the handle's multi handle, where a stop request and
// the stall limit end it whatever it waits for.
Outcome run(detail::Handle& h, Transfer& t, Duration stall, char* errbuf) {
  auto failed = [errbuf](CURLMcode mc) {
    std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
    return Outcome{End::Failed, CURLE_FAILED_INIT};
  };
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) return failed(mc);
  struct Attached {
    detail::Handle& h;
    ~Attached() { curl_multi_remove_handle(h.multi, h.easy); }
  } attached{h};
  std::stop_callback wake(t.st, [m = h.multi] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) return failed(mc);
    if (running == 0) {
      Outcome o;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
        if (m->msg == CURLMSG_DONE) o.code = m->data.result;
      }
      return o;
    }
    if (t.st.stop_requested()) return {End::Canceled};
    Duration left = t.lastMove + stall - t.now();
    if (left <= Duration::zero()) return {End::Stalled};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    if (CURLMcode mc =
            curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return failed(mc);
    }
  }
}

// A refusal as the storage explains it in its XML error body.
Error Refusal(int status, std::string_view body) {
  S3Error e{status, {}, {}};
  Result<std::string> root = ScanXml(body, [&](std::string_view path, std::string_view text) {
    if (path == "Error/Code") e.Code = std::string(text);
    if (path == "Error/Message") e.Message = std::string(text);
  });
  if (!root || *root != "Error") {
    // Not the storage's own words (a proxy's page, say): its first line.
    std::string_view first = TrimSpace(body.substr(0, std::min<std::size_t>(body.size(), 200)));
    first = first.substr(0, first.find('\n'));
    e.Code.clear();
    e.Message = std::string(TrimSpace(first));
  }
  std::string text = "off-site opslag: HTTP " + std::to_string(status);
  if (!e.Code.empty()) text += " " + e.Code;
  if (!e.Message.empty()) text += ": " + e.Message;
  Error err = Error::WithPayload(std::move(text), std::move(e));
  if (KeyRefused(err)) {
    return Error::Wrap(
        "de off-site opslag weigert de sleutel; controleer offsite.access_key_id en "
        "offsite.secret_access_key_file",
        err);
  }
  return err;
}

Error NoReply(std::string_view what, Duration limit) {
  return Error("de off-site opslag reageert niet: " + std::string(what) + " binnen " +
               FormatCompactDuration(limit));
}

Result<Reply> perform(detail::Shared& s, const Limits& limits,
                      const std::function<Clock::time_point()>& now, std::stop_token st,
                      const Call& c) {
  try {
    if (st.stop_requested()) return Fail(ErrCanceled);
    std::string url = URL(s, c);
    std::string hash = c.body != nullptr   ? Sha256Hex(*c.body)
                       : c.file != nullptr ? c.file->sha256
                                           : std::string(kEmptySha256);
    Slist headers;
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l == nullptr) return false;
      (void)headers.release();  // l is the same list, one line longer
      headers.reset(l);
      return true;
    };
    // Every header in this list is signed: none may be empty (libcurl
    // would sign it without sending it), so libcurl's own Accept and
    // Expect stay as they are.
    bool ok = add("x-amz-content-sha256: " + hash);
    if (c.contentType != nullptr) ok = ok && add(std::string("Content-Type: ") + c.contentType);
    if (!ok) return Fail("geen geheugen voor de kopregels");

    auto handle = s.Take();
    if (handle->multi == nullptr || handle->easy == nullptr) return Fail("libcurl start niet");
    CURL* e = handle->easy;
    curl_easy_reset(e);

    Transfer t;
    t.call = &c;
    t.st = st;
    t.now = now ? now : [] { return Clock::now(); };
    t.lastMove = t.now();
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "tessik-backup");
    // The key is encoded once, as the signature sees it; ".." in it is a
    // name, not a step up.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, s.sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, s.accessKey.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, s.secret.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(limits.connect));
    if (c.method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.file->length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else if (c.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, c.body != nullptr ? c.body->data() : "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(c.body != nullptr ? c.body->size() : 0));
    } else if (c.method == "DELETE") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    }

    Outcome o = run(*handle, t, limits.stall, errbuf);
    // Options point into this frame; drop them before the handle is reused.
    curl_easy_reset(e);
    s.Give(std::move(handle));

    if (o.end == End::Canceled) return Fail(ErrCanceled);
    if (o.end == End::Stalled) return Fail(NoReply("geen gegevens", limits.stall));
    if (o.code != CURLE_OK && !(o.code == CURLE_WRITE_ERROR && t.bodyCut)) {
      if (t.failure) return Fail(*t.failure);
      if (o.code == CURLE_OPERATION_TIMEDOUT)
        return Fail(NoReply("geen verbinding", limits.connect));
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(o.code);
      return Fail(fmt::format("{} {}: {}", c.method, url, why));
    }
    if (t.status < 200 || t.status >= 300) return Fail(Refusal(t.status, t.body));
    return Reply{t.status, std::move(t.body), std::move(t.etag)};
  } catch (...) {
    return Fail(Thrown());
  }
}

}  // namespace

bool KeyRefused(const Error& e) {
  const S3Error* s = e.As<S3Error>();
  return s != nullptr && (s->Code == "SignatureDoesNotMatch" || s->Code == "InvalidAccessKeyId");
}

bool Retryable(const Error& e) {
  if (e.Is(ErrCanceled)) return false;
  const S3Error* s = e.As<S3Error>();
  if (s == nullptr) return true;  // the transport, a stall, a local read
  return s->Status >= 500 || s->Status == 408 || s->Status == 429 || s->Code == "RequestTimeout" ||
         s->Code == "SlowDown" || s->Code == "InternalError";
}

Result<Client> Client::New(const Settings& s) {
  Result<Endpoint> ep = ParseEndpoint(s.Cfg.Endpoint);
  if (!ep) return Fail(ep.error());
  Client c;
  c.shared_ = std::make_shared<detail::Shared>();
  c.shared_->ep = std::move(*ep);
  c.shared_->bucket = s.Cfg.Bucket;
  c.shared_->pathStyle = s.Cfg.PathStyle;
  c.shared_->sigv4 = "aws:amz:" + s.Cfg.Region + ":s3";
  c.shared_->accessKey = s.Cfg.AccessKeyID;
  c.shared_->secret = s.Secret;
  return c;
}

Result<void> Client::ListObjects(std::stop_token st, std::string_view prefix,
                                 const std::function<void(ObjectInfo)>& each) const {
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c;
    c.query = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
    if (!token.empty()) c.query.emplace_back("continuation-token", token);
    c.replyCap = kListCap;
    Result<Reply> r = perform(*shared_, limits, Now, st, c);
    if (!r) return Fail(r.error());
    std::vector<ObjectInfo> objects;
    ObjectInfo cur;
    bool truncated = false;
    std::string next;
    Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
      if (path == "ListBucketResult/Contents/Key") {
        cur.Key = std::string(text);
      } else if (path == "ListBucketResult/Contents/Size") {
        cur.Size = ParseInt64(text).value_or(-1);
      } else if (path == "ListBucketResult/Contents") {
        objects.push_back(std::move(cur));
        cur = {};
      } else if (path == "ListBucketResult/IsTruncated") {
        truncated = text == "true";
      } else if (path == "ListBucketResult/NextContinuationToken") {
        next = std::string(text);
      }
    });
    if (!root) return Fail("lijst van de off-site opslag", root.error());
    if (*root != "ListBucketResult") {
      return Fail("lijst van de off-site opslag: onverwacht antwoord <" + *root + ">");
    }
    for (ObjectInfo& o : objects) each(std::move(o));
    if (!truncated) return {};
    if (next.empty() || next == token) {
      return Fail("lijst van de off-site opslag: vervolg zonder nieuw kenmerk");
    }
    token = std::move(next);
  }
  return Fail("lijst van de off-site opslag: te veel pagina's");
}

Result<void> Client::ListUploads(std::stop_token st, std::string_view prefix,
                                 const std::function<void(UploadInfo)>& each) const {
  std::string keyMarker, idMarker;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c;
    c.query = {{"uploads", ""}, {"prefix", std::string(prefix)}};
    if (!keyMarker.empty()) c.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) c.query.emplace_back("upload-id-marker", idMarker);
    c.replyCap = kListCap;
    Result<Reply> r = perform(*shared_, limits, Now, st, c);
    if (!r) return Fail(r.error());
    std::vector<UploadInfo> uploads;
    UploadInfo cur;
    bool truncated = false;
    std::string nextKey, nextID;
    Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
      if (path == "ListMultipartUploadsResult/Upload/Key") {
        cur.Key = std::string(text);
      } else if (path == "ListMultipartUploadsResult/Upload/UploadId") {
        cur.UploadID = std::string(text);
      } else if (path == "ListMultipartUploadsResult/Upload") {
        uploads.push_back(std::move(cur));
        cur = {};
      } else if (path == "ListMultipartUploadsResult/IsTruncated") {
        truncated = text == "true";
      } else if (path == "ListMultipartUploadsResult/NextKeyMarker") {
        nextKey = std::string(text);
      } else if (path == "ListMultipartUploadsResult/NextUploadIdMarker") {
        nextID = std::string(text);
      }
    });
    if (!root) return Fail("lijst van onvoltooide uploads", root.error());
    if (*root != "ListMultipartUploadsResult") {
      return Fail("lijst van onvoltooide uploads: onverwacht antwoord <" + *root + ">");
    }
    for (UploadInfo& u : uploads) each(std::move(u));
    if (!truncated) return {};
    if ((nextKey.empty() && nextID.empty()) || (nextKey == keyMarker && nextID == idMarker)) {
      return Fail("lijst van onvoltooide uploads: vervolg zonder nieuw kenmerk");
    }
    keyMarker = std::move(nextKey);
    idMarker = std::move(nextID);
  }
  return Fail("lijst van onvoltooide uploads: te veel pagina's");
}

Result<std::string> Client::CreateUpload(std::stop_token st, std::string_view key) const {
  Call c;
  c.method = "POST";
  c.key = std::string(key);
  c.query = {{"uploads", ""}};
  c.contentType = kArchiveType;
  Result<Reply> r = perform(*shared_, limits, Now, st, c);
  if (!r) return Fail(r.error());
  std::string id;
  Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
    if (path == "InitiateMultipartUploadResult/UploadId") id = std::string(text);
  });
  if (!root) return Fail("upload beginnen", root.error());
  if (*root != "InitiateMultipartUploadResult" || id.empty()) {
    return Fail("upload beginnen: geen upload-id in het antwoord");
  }
  return id;
}

Result<std::string> Client::UploadPart(std::stop_token st, std::string_view key,
                                       std::string_view uploadID, int number,
                                       const FileRange& body) const {
  Call c;
  c.method = "PUT";
  c.key = std::string(key);
  c.query = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadID)}};
  c.file = &body;
  Result<Reply> r = perform(*shared_, limits, Now, st, c);
  if (!r) return Fail(r.error());
  if (r->etag.empty())
    return Fail("deel " + std::to_string(number) + ": geen ETag in het antwoord");
  return std::move(r->etag);
}

Result<void> Client::CompleteUpload(std::stop_token st, std::string_view key,
                                    std::string_view uploadID,
                                    const std::vector<PartInfo>& parts) const {
  std::string doc = "<CompleteMultipartUpload>";
  for (const PartInfo& p : parts) {
    doc += "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>" +
           XmlEscape(p.ETag) + "</ETag></Part>";
  }
  doc += "</CompleteMultipartUpload>";
  Call c;
  c.method = "POST";
  c.key = std::string(key);
  c.query = {{"uploadId", std::string(uploadID)}};
  c.body = &doc;
  c.contentType = "application/xml";
  Result<Reply> r = perform(*shared_, limits, Now, st, c);
  if (!r) return Fail(r.error());
  // The reply may be an error although its status is 200: the storage sends
  // the status before it has joined the parts.
  if (TrimSpace(r->body).empty()) return {};
  Result<std::string> root = ScanXml(r->body, [](std::string_view, std::string_view) {});
  if (!root) return Fail("upload afronden", root.error());
  if (*root == "Error") return Fail(Refusal(r->status, r->body));
  return {};
}

Result<void> Client::AbortUpload(std::stop_token st, std::string_view key,
                                 std::string_view uploadID) const {
  Call c;
  c.method = "DELETE";
  c.key = std::string(key);
  c.query = {{"uploadId", std::string(uploadID)}};
  Result<Reply> r = perform(*shared_, limits, Now, st, c);
  if (!r) {
    const S3Error* s = r.error().As<S3Error>();
    if (s != nullptr && s->Code == "NoSuchUpload") return {};
    return Fail(r.error());
  }
  return {};
}

Result<void> Client::PutObject(std::stop_token st, std::string_view key,
                               const FileRange& body) const {
  Call c;
  c.method = "PUT";
  c.key = std::string(key);
  c.file = &body;
  c.contentType = kArchiveType;
  TB_TRY(perform(*shared_, limits, Now, st, c));
  return {};
}

Result<void> Client::DeleteObject(std::stop_token st, std::string_view key) const {
  Call c;
  c.method = "DELETE";
  c.key = std::string(key);
  TB_TRY(perform(*shared_, limits, Now, st, c));
  return {};
}

}  // namespace tb::offsite
