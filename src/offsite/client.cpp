/*
 * Speaks the S3 protocol to the off-site storage. Each request method of Client fills a Call, and
 * perform makes one signed request of it: it builds the URL, adds the hash of the body, hands it
 * to the transfer pool and collects the answer in a StorageReply. A status outside 2xx becomes an
 * Error carrying an S3Error, which KeyRefused and Retryable judge by. File bodies come through
 * RangeReader, plain or as age ciphertext. A multipart upload runs from CreateUpload through
 * UploadPart to CompleteUpload, or ends with AbortUpload.
 */
#include "offsite/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/hash.h"
#include "base/headers.h"
#include "base/io.h"
#include "base/text.h"
#include "offsite/sigv4.h"
#include "offsite/xml.h"
#include "transfer/transfer.h"

namespace tb::offsite {

namespace detail {

struct Shared {
  Endpoint ep;
  std::string bucket;
  bool pathStyle = false;
  transfer::SigV4 sign;    // the provider "aws:amz:REGION:s3", the key pair
  bool checksums = false;  // with object lock
  std::unique_ptr<transfer::Pool> pool;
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

// One request before signing. body and file are borrowed and must live until perform returns. Set
// at most one of them: perform chooses the hash and the content separately, and with both set
// would hash one and send the other.
struct Call {
  std::string_view method = "GET";
  std::string key;  // empty: the bucket itself
  QueryParams query;
  const std::string* body = nullptr;  // a fixed body
  const FileRange* file = nullptr;    // a body read from a file
  const char* contentType = nullptr;
  std::vector<std::string> headers;  // more "Name: value" lines, each signed
  std::size_t replyCap = kErrorCap;  // of a successful reply's body
};

struct Reply {
  int status = 0;
  std::string body;
  std::string etag;
};

// What a call keeps of its reply: the ETag and the body, a successful one
// up to the call's cap, another up to kErrorCap.
class StorageReply : public transfer::Receiver {
 public:
  explicit StorageReply(std::size_t cap) : cap_(cap) {}

  void Begin(int status) override {
    // A 100 Continue comes before the final reply.
    status_ = status;
    // An ETag from an interim reply must not pass for that of the final one.
    etag.clear();
  }
  void Header(std::string_view name, std::string_view value) override {
    if (EqualFold(name, "etag")) etag = std::string(value);
  }
  Result<transfer::Next> Body(std::string_view chunk) override {
    // Within a reply the body never grows past cap, so the subtraction can't wrap. A success that
    // is too large fails, since half a listing can't be used; a refusal is merely cut off.
    std::size_t cap = status_ >= 300 ? kErrorCap : cap_;
    if (chunk.size() <= cap - body.size()) {
      body.append(chunk);
      return transfer::Next::More;
    }
    if (status_ < 300) {
      return Fail(
          fmt::format("antwoord van de off-site opslag is te groot (meer dan {} bytes)", cap));
    }
    // Enough to explain the refusal; the rest is not waited for.
    body.append(chunk.substr(0, cap - body.size()));
    return transfer::Next::Enough;
  }

  std::string etag;
  std::string body;

 private:
  std::size_t cap_;
  int status_ = 0;
};

// A request body read from a FileRange as libcurl asks for it.
class RangeSource : public transfer::Source {
 public:
  explicit RangeSource(const FileRange& f) : f_(f), reader_(f) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once sent_ reaches the length, want is 0 and so is the result, which ends the body.
    std::size_t want =
        static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), f_.length - sent_));
    Result<std::size_t> got = reader_.ReadAt(sent_, buf, want);
    if (!got) return Fail(got.error());
    sent_ += static_cast<int64_t>(*got);
    return *got;
  }
  std::optional<int64_t> Length() const override { return f_.length; }
  // Lets the body be sent again from an offset. Moving sent_ is enough, because the reader is
  // given a position with every call.
  bool Rewind(int64_t offset) override {
    if (offset < 0 || offset > f_.length) return false;
    sent_ = offset;
    return true;
  }

 private:
  const FileRange& f_;
  RangeReader reader_;
  int64_t sent_ = 0;
};

// The base64 of a digest given in lower-case hexadecimal.
std::string checksumOf(std::string_view hex) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // The checksum header wants the raw digest bytes in base64, so the hexadecimal is undone
    // first: "1f" becomes 1 * 16 + 15 = 31. Upper-case digits would come out wrong.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    raw.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return Base64(raw);
}

// The headers of a write under Object Lock. Compliance mode: nobody, the
// holder of the bucket's keys included, can delete the object or shorten
// its retention before the date.
void lockHeaders(Call& c, std::optional<Time> until) {
  // The two headers belong together: S3 refuses a mode without a date and the reverse.
  if (!until) return;
  c.headers.push_back("x-amz-object-lock-mode: COMPLIANCE");
  c.headers.push_back("x-amz-object-lock-retain-until-date: " + FormatRFC3339(*until));
}

// The bucket goes into the path or in front of the host. Bucket b, host h and key k give h/b/k in
// path style and b.h/k otherwise. An empty key addresses the bucket itself, as the listings do.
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
  // SigV4 signs the query in a canonical form; sending it in that form keeps the two alike.
  std::string q = CanonicalQuery(c.query);
  if (!q.empty()) url += "?" + q;
  return url;
}

// A refusal as the storage explains it in its XML error body.
Error Refusal(int status, std::string_view body) {
  // The S3Error travels inside the Error, so that callers judge by Status and Code and not by the
  // text, which reads like "off-site opslag: HTTP 403 AccessDenied: " and the storage's message.
  S3Error e{status, {}, {}};
  Result<std::string> root = ScanXml(body, [&](std::string_view path, std::string_view text) {
    if (path == "Error/Code") e.Code = std::string(text);
    if (path == "Error/Message") e.Message = std::string(text);
  });
  if (!root || *root != "Error") {
    // Not the storage's own words (a proxy's page, say): its first line.
    std::string_view first = TrimSpace(body.substr(0, std::min<std::size_t>(body.size(), 200)));
    first = first.substr(0, first.find('\n'));
    // A scan that broke off halfway may already have set a code. Without a whole Error document it
    // doesn't count, and only the status is left to judge by.
    e.Code.clear();
    e.Message = std::string(TrimSpace(first));
  }
  std::string text = "off-site opslag: HTTP " + std::to_string(status);
  if (!e.Code.empty()) text += " " + e.Code;
  if (!e.Message.empty()) text += ": " + e.Message;
  Error err = Error::WithPayload(std::move(text), std::move(e));
  // Trying again doesn't cure a wrong key, so the message names the settings to look at and keeps
  // the refusal inside.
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

// Reached through StoragePolicy when a time limit passes: Connect is reported as no connection,
// any other limit as no data.
Error LimitError(transfer::Limit which, Duration limit) {
  return NoReply(which == transfer::Limit::Connect ? "geen verbinding" : "geen gegevens", limit);
}

transfer::Policy StoragePolicy() {
  transfer::Policy p;
  p.userAgent = "tessik-backup";
  // The key is encoded once, as the signature sees it; ".." in it is a
  // name, not a step up.
  p.pathAsIs = true;
  p.sendBuffer = 512L * 1024;
  p.name = "de off-site opslag";
  p.limitError = &LimitError;
  return p;
}

// The one way to the storage for all the methods below. Only a 2xx status gives a Reply; a
// redirect counts as a refusal too. There is no retry loop here: Retryable tells a caller whether
// another try makes sense. Exceptions end as errors, so none leave this function.
Result<Reply> perform(detail::Shared& s, const Limits& limits, Env& env, std::stop_token st,
                      const Call& c) {
  try {
    if (st.stop_requested()) return Fail(ErrCanceled);
    transfer::Request rq;
    rq.method = c.method;
    rq.url = URL(s, c);
    // The hash is signed, so it must be that of the very bytes sent. For a file range it was
    // computed beforehand and isn't compared here; with age it is the hash of the ciphertext, as
    // that is what RangeReader delivers.
    std::string hash = c.body != nullptr   ? Sha256Hex(*c.body)
                       : c.file != nullptr ? c.file->sha256
                                           : std::string(kEmptySha256);
    // Every header in this list is signed: none may be empty (libcurl
    // would sign it without sending it), so libcurl's own Accept and
    // Expect stay as they are.
    rq.headers.push_back("x-amz-content-sha256: " + hash);
    if (c.contentType != nullptr)
      rq.headers.push_back(std::string("Content-Type: ") + c.contentType);
    for (const std::string& h : c.headers) rq.headers.push_back(h);
    // Declared outside the branch because rq.source points into it until Perform returns.
    std::optional<RangeSource> file;
    if (c.file != nullptr) {
      rq.source = &file.emplace(*c.file);
    } else if (c.body != nullptr) {
      rq.body = *c.body;
    } else if (c.method == "POST") {
      // A POST without content, such as the start of an upload, gets an explicit empty body, in
      // agreement with kEmptySha256.
      rq.body = std::string_view();
    }
    rq.limits = {.connect = limits.connect, .stall = limits.stall};
    rq.sign = &s.sign;

    StorageReply reply(c.replyCap);
    Result<transfer::Reply> done = s.pool->Perform(st, rq, reply, env);
    if (!done) return Fail(done.error());
    if (done->status < 200 || done->status >= 300) return Fail(Refusal(done->status, reply.body));
    return Reply{done->status, std::move(reply.body), std::move(reply.etag)};
  } catch (...) {
    return Fail(transfer::CaughtError());
  }
}

}  // namespace

// Only these two codes say that the key pair itself is wrong. AccessDenied isn't one of them: a
// good key may lack a right.
bool KeyRefused(const Error& e) {
  const S3Error* s = e.As<S3Error>();
  return s != nullptr && (s->Code == "SignatureDoesNotMatch" || s->Code == "InvalidAccessKeyId");
}

// Cancellation is tested first, as it would otherwise pass for a transport failure. The codes are
// looked at beside the status because CompleteUpload can report an error under status 200. Other
// 4xx replies are final.
bool Retryable(const Error& e) {
  if (e.Is(ErrCanceled)) return false;
  const S3Error* s = e.As<S3Error>();
  if (s == nullptr) return true;  // the transport, a stall, a local read
  return s->Status >= 500 || s->Status == 408 || s->Status == 429 || s->Code == "RequestTimeout" ||
         s->Code == "SlowDown" || s->Code == "InternalError";
}

// Parses the endpoint; bucket, region and key are taken as they stand, so a mistake in them shows
// with the first request. Checksums go along with Object Lock because S3 demands an integrity
// header on uploads under retention.
Result<Client> Client::New(const Settings& s) {
  Result<Endpoint> ep = ParseEndpoint(s.Cfg.Endpoint);
  if (!ep) return Fail(ep.error());
  Client c;
  c.shared_ = std::make_shared<detail::Shared>();
  c.shared_->ep = std::move(*ep);
  c.shared_->bucket = s.Cfg.Bucket;
  c.shared_->pathStyle = s.Cfg.PathStyle;
  c.shared_->sign = {"aws:amz:" + s.Cfg.Region + ":s3", s.Cfg.AccessKeyID, s.Secret};
  c.shared_->checksums = s.Cfg.ObjectLockDays > 0;
  c.shared_->pool = std::make_unique<transfer::Pool>(StoragePolicy());
  return c;
}

// Follows the listing page by page with the continuation token. A page's objects reach each only
// after the whole page has parsed, but earlier pages have been handed over by the time a later one
// fails. A caller may take the listing for complete only when the call succeeds.
Result<void> Client::ListObjects(std::stop_token st, std::string_view prefix,
                                 const std::function<void(ObjectInfo)>& each) const {
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c;
    c.query = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
    if (!token.empty()) c.query.emplace_back("continuation-token", token);
    c.replyCap = kListCap;
    Result<Reply> r = perform(*shared_, limits, *Env, st, c);
    if (!r) return Fail(r.error());
    std::vector<ObjectInfo> objects;
    ObjectInfo cur;
    bool truncated = false;
    std::string next;
    // Counts on an element being reported after its children: when Contents itself arrives, cur is
    // filled, and it is stored and cleared for the next object.
    Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
      if (path == "ListBucketResult/Contents/Key") {
        cur.Key = std::string(text);
      } else if (path == "ListBucketResult/Contents/Size") {
        // A size that can't be read becomes -1, which no real object has.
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
    // More is announced but without a new place to go on from, so the same page would come again.
    // Failing here keeps a partial listing from passing for a complete one.
    if (next.empty() || next == token) {
      return Fail("lijst van de off-site opslag: vervolg zonder nieuw kenmerk");
    }
    token = std::move(next);
  }
  return Fail("lijst van de off-site opslag: te veel pagina's");
}

// Pages like ListObjects, but the place in the list is a pair: one key can have several unfinished
// uploads, so a page may end within a key, and the upload id then says where.
Result<void> Client::ListUploads(std::stop_token st, std::string_view prefix,
                                 const std::function<void(UploadInfo)>& each) const {
  std::string keyMarker, idMarker;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c;
    c.query = {{"uploads", ""}, {"prefix", std::string(prefix)}};
    if (!keyMarker.empty()) c.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) c.query.emplace_back("upload-id-marker", idMarker);
    c.replyCap = kListCap;
    Result<Reply> r = perform(*shared_, limits, *Env, st, c);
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
    // The key may stay the same as long as the id moves on. Only a pair that is empty or hasn't
    // moved at all is an error.
    if ((nextKey.empty() && nextID.empty()) || (nextKey == keyMarker && nextID == idMarker)) {
      return Fail("lijst van onvoltooide uploads: vervolg zonder nieuw kenmerk");
    }
    keyMarker = std::move(nextKey);
    idMarker = std::move(nextID);
  }
  return Fail("lijst van onvoltooide uploads: te veel pagina's");
}

// Starts a multipart upload and returns the id that the later calls need. The content type, the
// checksum algorithm and the lock of the finished object are given here; UploadPart and
// CompleteUpload don't repeat them.
Result<std::string> Client::CreateUpload(std::stop_token st, std::string_view key,
                                         std::optional<Time> lockUntil) const {
  Call c;
  c.method = "POST";
  c.key = std::string(key);
  c.query = {{"uploads", ""}};
  c.contentType = kArchiveType;
  if (shared_->checksums) c.headers.push_back("x-amz-checksum-algorithm: SHA256");
  lockHeaders(c, lockUntil);
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) return Fail(r.error());
  std::string id;
  Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
    if (path == "InitiateMultipartUploadResult/UploadId") id = std::string(text);
  });
  if (!root) return Fail("upload beginnen", root.error());
  // Without an id the upload could be neither continued nor aborted by its caller.
  if (*root != "InitiateMultipartUploadResult" || id.empty()) {
    return Fail("upload beginnen: geen upload-id in het antwoord");
  }
  return id;
}

// Returns the part's ETag, which CompleteUpload has to quote. In S3 the same number sent again
// under the same id replaces the part, so a retry does no harm. body.sha256 serves as the signed
// hash in hexadecimal and, with Object Lock, as the checksum in base64.
Result<std::string> Client::UploadPart(std::stop_token st, std::string_view key,
                                       std::string_view uploadID, int number,
                                       const FileRange& body) const {
  Call c;
  c.method = "PUT";
  c.key = std::string(key);
  c.query = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadID)}};
  c.file = &body;
  if (shared_->checksums) c.headers.push_back("x-amz-checksum-sha256: " + checksumOf(body.sha256));
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) return Fail(r.error());
  if (r->etag.empty())
    return Fail("deel " + std::to_string(number) + ": geen ETag in het antwoord");
  return std::move(r->etag);
}

// Joins the parts into the object. They are listed in the order of the vector, and S3 wants
// ascending numbers. Checksum is written as it stands, so it must already be base64, the form
// UploadPart sends.
Result<void> Client::CompleteUpload(std::stop_token st, std::string_view key,
                                    std::string_view uploadID,
                                    const std::vector<PartInfo>& parts) const {
  std::string doc = "<CompleteMultipartUpload>";
  for (const PartInfo& p : parts) {
    doc += "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>" +
           XmlEscape(p.ETag) + "</ETag>";
    if (shared_->checksums) doc += "<ChecksumSHA256>" + XmlEscape(p.Checksum) + "</ChecksumSHA256>";
    doc += "</Part>";
  }
  doc += "</CompleteMultipartUpload>";
  Call c;
  c.method = "POST";
  c.key = std::string(key);
  c.query = {{"uploadId", std::string(uploadID)}};
  c.body = &doc;
  c.contentType = "application/xml";
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) return Fail(r.error());
  // The reply may be an error although its status is 200: the storage sends
  // the status before it has joined the parts.
  if (TrimSpace(r->body).empty()) return {};
  Result<std::string> root = ScanXml(r->body, [](std::string_view, std::string_view) {});
  if (!root) return Fail("upload afronden", root.error());
  // The status is 2xx here, so Retryable has only the code to go by: InternalError is worth
  // another try, InvalidPart isn't.
  if (*root == "Error") return Fail(Refusal(r->status, r->body));
  return {};
}

// An upload that no longer exists counts as aborted, so the call can be repeated after a lost
// reply. Success says nothing about the object: S3 also forgets the upload once it has been
// completed.
Result<void> Client::AbortUpload(std::stop_token st, std::string_view key,
                                 std::string_view uploadID) const {
  Call c;
  c.method = "DELETE";
  c.key = std::string(key);
  c.query = {{"uploadId", std::string(uploadID)}};
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) {
    const S3Error* s = r.error().As<S3Error>();
    if (s != nullptr && s->Code == "NoSuchUpload") return {};
    return Fail(r.error());
  }
  return {};
}

// Stores the range as one object in one request. The lock goes along in that request, so the
// object is never there without its retention.
Result<void> Client::PutObject(std::stop_token st, std::string_view key, const FileRange& body,
                               std::optional<Time> lockUntil) const {
  Call c;
  c.method = "PUT";
  c.key = std::string(key);
  c.file = &body;
  c.contentType = kArchiveType;
  if (shared_->checksums) c.headers.push_back("x-amz-checksum-sha256: " + checksumOf(body.sha256));
  lockHeaders(c, lockUntil);
  TB_TRY(perform(*shared_, limits, *Env, st, c));
  return {};
}

// Names no version. In a bucket with versioning, which Object Lock requires, S3 then only puts a
// delete marker on top and keeps the data; DeleteVersion removes a version itself.
Result<void> Client::DeleteObject(std::stop_token st, std::string_view key) const {
  Call c;
  c.method = "DELETE";
  c.key = std::string(key);
  TB_TRY(perform(*shared_, limits, *Env, st, c));
  return {};
}

// Lists versions and delete markers together, in the order of the reply. Paging works as in
// ListUploads, with the version id as the second marker.
Result<void> Client::ListVersions(std::stop_token st, std::string_view prefix,
                                  const std::function<void(VersionInfo)>& each) const {
  std::string keyMarker, idMarker;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c;
    c.query = {{"versions", ""}, {"prefix", std::string(prefix)}};
    if (!keyMarker.empty()) c.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) c.query.emplace_back("version-id-marker", idMarker);
    c.replyCap = kListCap;
    Result<Reply> r = perform(*shared_, limits, *Env, st, c);
    if (!r) return Fail(r.error());
    std::vector<VersionInfo> entries;
    VersionInfo cur;
    bool truncated = false;
    std::string nextKey, nextID;
    Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
      constexpr std::string_view kRoot = "ListVersionsResult/";
      if (!path.starts_with(kRoot)) return;
      // Both kinds of entry share their fields, so the path is split: Version/Key gives the entry
      // Version and the field Key, while IsTruncated gives no field and is matched by path below.
      path.remove_prefix(kRoot.size());
      std::string_view entry = path.substr(0, path.find('/'));
      bool inEntry = entry == "Version" || entry == "DeleteMarker";
      // The entry itself comes after its fields; only now is its kind known to be complete and cur
      // stored.
      if (inEntry && path == entry) {
        cur.DeleteMarker = entry == "DeleteMarker";
        entries.push_back(std::move(cur));
        cur = {};
        return;
      }
      // The equal case has returned, so a slash follows the entry's name and the offset is within
      // path. A nested Owner/ID matches none of the names below.
      std::string_view field = inEntry ? path.substr(entry.size() + 1) : "";
      if (field == "Key") {
        cur.Key = std::string(text);
      } else if (field == "VersionId") {
        cur.VersionID = std::string(text);
      } else if (field == "IsLatest") {
        cur.IsLatest = text == "true";
      } else if (field == "LastModified") {
        // An unreadable date becomes the default Time and doesn't fail the listing, which a caller
        // that goes by dates must reckon with.
        cur.LastModified = ParseRFC3339(text).value_or(Time());
      } else if (field == "Size") {
        cur.Size = ParseInt64(text).value_or(-1);
      } else if (path == "IsTruncated") {
        truncated = text == "true";
      } else if (path == "NextKeyMarker") {
        nextKey = std::string(text);
      } else if (path == "NextVersionIdMarker") {
        nextID = std::string(text);
      }
    });
    if (!root) return Fail("lijst van versies", root.error());
    if (*root != "ListVersionsResult") {
      return Fail("lijst van versies: onverwacht antwoord <" + *root + ">");
    }
    for (VersionInfo& v : entries) each(std::move(v));
    if (!truncated) return {};
    if ((nextKey.empty() && nextID.empty()) || (nextKey == keyMarker && nextID == idMarker)) {
      return Fail("lijst van versies: vervolg zonder nieuw kenmerk");
    }
    keyMarker = std::move(nextKey);
    idMarker = std::move(nextID);
  }
  return Fail("lijst van versies: te veel pagina's");
}

// Removes one version or delete marker for good. One that is already gone counts as deleted, so a
// repeated call succeeds; other refusals, such as for a version still under retention, come back
// as errors.
Result<void> Client::DeleteVersion(std::stop_token st, std::string_view key,
                                   std::string_view versionID) const {
  Call c;
  c.method = "DELETE";
  c.key = std::string(key);
  c.query = {{"versionId", std::string(versionID)}};
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) {
    const S3Error* s = r.error().As<S3Error>();
    if (s != nullptr && (s->Code == "NoSuchVersion" || s->Code == "NoSuchKey")) return {};
    return Fail(r.error());
  }
  return {};
}

// Returns the text of ObjectLockEnabled, which S3 writes as Enabled, or an empty string when the
// element is missing. For a bucket without a lock configuration S3 answers with an error, so that
// case arrives as a failure.
Result<std::string> Client::ObjectLockEnabled(std::stop_token st) const {
  Call c;
  c.query = {{"object-lock", ""}};
  Result<Reply> r = perform(*shared_, limits, *Env, st, c);
  if (!r) return Fail(r.error());
  std::string enabled;
  Result<std::string> root = ScanXml(r->body, [&](std::string_view path, std::string_view text) {
    if (path == "ObjectLockConfiguration/ObjectLockEnabled") enabled = std::string(TrimSpace(text));
  });
  if (!root) return Fail("object lock van de bucket", root.error());
  if (*root != "ObjectLockConfiguration") {
    return Fail("object lock van de bucket: onverwacht antwoord <" + *root + ">");
  }
  return enabled;
}

// With age set, offset and length count bytes of the ciphertext, which enc_ makes from the file;
// without it they count bytes of the file itself.
RangeReader::RangeReader(const FileRange& r) : r_(r) {
  if (r.age) enc_.emplace(r.age, r.fd);
}

// Fills buf or fails; fewer than n bytes come back only at the end of the range. With length 100,
// at 90 and n 64 it delivers 10, and at 120 the clamp gives 0. The length announced for a request
// body thus holds.
Result<std::size_t> RangeReader::ReadAt(int64_t at, char* buf, std::size_t n) {
  std::size_t want =
      static_cast<std::size_t>(std::clamp<int64_t>(r_.length - at, 0, static_cast<int64_t>(n)));
  std::size_t got = 0;
  while (got < want) {
    int64_t from = r_.offset + at + static_cast<int64_t>(got);
    Result<std::size_t> step = std::size_t{0};
    if (enc_) {
      step = enc_->ReadAt(from, buf + got, want - got);
    } else {
      // pread may give less than asked or be interrupted by a signal, hence the loop. It leaves
      // the file position alone, so readers can share a descriptor.
      ssize_t r = ::pread(r_.fd, buf + got, want - got, from);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(SysError("read", "", errno));
      step = static_cast<std::size_t>(r);
    }
    if (!step) return Fail(step.error());
    // Nothing more to read before want is reached: the file is shorter than the range, and going
    // on would loop for ever.
    if (*step == 0) return Fail("archief is korter dan bij het begin van de upload");
    got += *step;
  }
  return got;
}

}  // namespace tb::offsite
