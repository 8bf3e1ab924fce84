#include "bucket.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/text.h"
#include "offsite/sigv4.h"
#include "offsite/xml.h"

namespace tb::sim {

namespace {

using offsite::XmlEscape;

// A client may send this word in x-amz-content-sha256 in place of a hash. Handle then skips the
// comparison with the received bytes, but the word itself still enters the signature.
constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Gives 0 to 15, or -1 for a character that is no hex digit; UriDecode relies on the negative
// value to refuse a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; "+" stays "+", as the signature reads it.
bool UriDecode(std::string_view s, std::string& out) {
  // out is overwritten, and after a false return it holds whatever was decoded before the bad
  // escape.
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs three characters counted from i: a final "%4" leaves two and fails, while
    // "%41" leaves three and gives 4 * 16 + 1 = 65, the letter A.
    if (s.size() - i < 3) return false;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale; that is enough for header names, which compare
// without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pieces are views into s, so the text behind s must outlive them. The result has at least one
// piece: "" gives one empty piece, and "a;;b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Gathers the differences over the whole length and decides at the end, so for equal lengths the
// time does not depend on where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Takes the first 32 digits of a hex SHA-256, so the tag has the length of an MD5 without being
// one. The quotes belong to the value: Complete compares the tags of the parts with quotes
// included.
std::string ETagOf(std::string_view sha256) {
  return "\"" + std::string(sha256.substr(0, 32)) + "\"";
}

// size counts the received bytes and is right even when body was left empty because bodies are not
// kept. checksum is the Base64 text the client sent, or empty.
struct Part {
  std::string etag;
  std::string body;
  int64_t size = 0;
  std::string checksum;
};

// ReadLock fills both fields or neither; until means nothing while mode is empty.
struct Lock {
  std::string mode;  // empty: none
  Time until;
};

struct Upload {
  // A request that names the upload id must also name this key, or it is answered with
  // NoSuchUpload.
  std::string key;
  std::map<int, Part> parts;
  // Asked for when the upload is created and handed to the object on completion.
  Lock lock;
  // When set, a part without a checksum is refused, and the completion document must repeat the
  // checksum of each part it lists.
  bool checksums = false;  // started with x-amz-checksum-algorithm: SHA256
};

// One version of an object, or a delete marker.
struct Object {
  std::string body;
  // Stored apart from body, which can be empty while the object has a size.
  int64_t size = 0;
  std::string etag;
  std::string id = "null";  // the version id; "null" in a bucket without versions
  bool marker = false;
  Time modified;
  Lock lock;
  // Comes from the header of a PutObject; an object joined from parts leaves it empty.
  std::string checksum;
};

// Leaves id, modified and lock at their defaults: Store fills in the time and, with versions, the
// id, and the caller sets a lock.
Object NewObject(std::string body, int64_t size, std::string etag) {
  Object o;
  o.body = std::move(body);
  o.size = size;
  o.etag = std::move(etag);
  return o;
}

// A refusal: status, code, message.
struct Refuse {
  int status;
  std::string code;
  std::string message;
};

}  // namespace

// opt is set by the constructor and then read without a lock. The fields marked mu may be touched
// only while mu is held.
struct Bucket::Impl {
  BucketOptions opt;
  std::unique_ptr<httplib::Server> svr;

  // Mutable so that the const methods of Bucket can lock it. It is not recursive: code that
  // already holds it must refuse through Reply, not through Refused.
  mutable std::mutex mu;
  // Per key its versions, the oldest first; a bucket without versions
  // keeps one.
  std::map<std::string, std::vector<Object>> objects;          // mu
  // Counts over all keys together, so two versions in the bucket do not share an id, whichever
  // keys they belong to.
  int nextVersion = 1;                                         // mu
  std::map<std::string, Upload> uploads;                       // mu; by upload id
  int nextID = 1;                                              // mu
  // std::less<> lets Count search with a string_view without building a string.
  std::map<std::string, int, std::less<>> counts;              // mu
  std::vector<BucketCall> calls;                               // mu
  std::vector<std::string> refusals;                           // mu
  // A status returned by the hook refuses the call with that status; nullopt lets it go on.
  std::function<std::optional<int>(const BucketCall&)> fault;  // mu

  // Callers hold mu.
  static void Reply(httplib::Response& res, const Refuse& r, std::vector<std::string>& log) {
    log.push_back(r.code);
    res.status = r.status;
    res.set_content(std::string(kXmlHead) + "<Error><Code>" + XmlEscape(r.code) +
                        "</Code><Message>" + XmlEscape(r.message) + "</Message></Error>",
                    "application/xml");
  }
  // For the steps of Handle that run before it takes mu; calling this with mu held would lock the
  // same mutex twice.
  void Refused(httplib::Response& res, const Refuse& r) {
    std::lock_guard lock(mu);
    Reply(res, r, refusals);
  }

  // With a clock in the options a test decides the time, and so when a lock expires and which
  // modification time a version gets.
  Time Now() const { return opt.clock ? opt.clock() : Time::Now(); }

  // The newest version of key unless that is a delete marker. Callers hold
  // mu.
  const Object* Latest(const std::string& key) const {
    // The pointer leads into the vector of versions, so a later Store or erase on the same key can
    // make it invalid.
    auto it = objects.find(key);
    if (it == objects.end() || it->second.empty() || it->second.back().marker) return nullptr;
    return &it->second.back();
  }

  // A new version of key (replacing the only one without versions). Callers
  // hold mu.
  void Store(const std::string& key, Object o) {
    o.modified = Now();
    // Without object lock the bucket has no versions: the list is replaced by this one object,
    // whose id stays "null".
    if (!opt.objectLock) {
      objects[key] = {std::move(o)};
      return;
    }
    // Signs that a query must encode, as in the upload ids.
    o.id = "sim.version+" + std::to_string(nextVersion++) + "/v=";
    // Appending keeps the newest version at the back, which Latest and the listings that walk
    // backwards depend on.
    objects[key].push_back(std::move(o));
  }

  // The lock a write asks for, if any.
  std::optional<Refuse> ReadLock(const httplib::Request& req, Lock& lock) const {
    std::string mode = req.get_header_value("x-amz-object-lock-mode");
    std::string until = req.get_header_value("x-amz-object-lock-retain-until-date");
    // No lock is wanted only if both headers are absent. A date without a mode goes on and fails
    // the mode check.
    if (mode.empty() && until.empty()) return std::nullopt;
    if (!opt.objectLock) {
      return Refuse{400, "InvalidRequest", "Bucket is missing Object Lock Configuration"};
    }
    if (mode != "COMPLIANCE" && mode != "GOVERNANCE") {
      return Refuse{400, "InvalidArgument", "Unknown wormMode directive."};
    }
    Result<Time> t = ParseRFC3339(until);
    if (!t) {
      return Refuse{400, "InvalidArgument",
                    "The retain until date must be provided in ISO 8601 format"};
    }
    // A date equal to now is refused as well, matching DeleteVersion, which stops protecting a
    // version as soon as Now() reaches the date.
    if (*t <= Now()) {
      return Refuse{400, "InvalidArgument", "The retain until date must be in the future!"};
    }
    lock = Lock{mode, *t};
    return std::nullopt;
  }

  // The checksum a write carries, checked against its bytes.
  static std::optional<Refuse> ReadChecksum(const httplib::Request& req, std::string_view raw,
                                            std::string& out) {
    // raw is the binary digest, because this header carries Base64 and not the hex of
    // x-amz-content-sha256. A missing header passes with out empty; the callers decide whether a
    // checksum was required.
    out = req.get_header_value("x-amz-checksum-sha256");
    if (!out.empty() && out != Base64(raw)) {
      return Refuse{400, "BadDigest",
                    "The SHA256 you specified did not match the calculated checksum."};
    }
    return std::nullopt;
  }

  static Refuse NoChecksum() {
    return Refuse{400, "InvalidRequest",
                  "Content-MD5 OR x-amz-checksum- HTTP header is required for Put Object "
                  "requests with Object Lock parameters"};
  }

  // The signature as the storage recomputes it from what arrived.
  std::optional<Refuse> CheckSignature(const httplib::Request& req, std::string_view rawPath,
                                       const offsite::QueryParams& query) const {
    // Takes the header apart, checks scope, date and header list with an error for each, and only
    // then signs the request again with the secret from the options and compares the results.
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
    if (!std::string_view(auth).starts_with(kAlgo)) {
      return Refuse{403, "AccessDenied", "no signature"};
    }
    std::string credential, signedHeaders, signature;
    for (std::string_view field : Split(std::string_view(auth).substr(kAlgo.size()), ',')) {
      // The fields may be separated by a comma and a space, and the space must not become part of
      // the name. A field that is missing leaves its string empty and fails a check further down.
      field = TrimSpace(field);
      std::size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = field.substr(0, eq), v = field.substr(eq + 1);
      if (k == "Credential") credential = v;
      if (k == "SignedHeaders") signedHeaders = v;
      if (k == "Signature") signature = v;
    }
    // The credential has five pieces, as in "KEY/20260101/region/s3/aws4_request": access key,
    // day, region, service and a fixed ending. A missing credential splits into one empty piece
    // and is refused here.
    std::vector<std::string_view> scope = Split(credential, '/');
    if (scope.size() != 5 || scope[3] != "s3" || scope[4] != "aws4_request") {
      return Refuse{400, "AuthorizationHeaderMalformed", "bad credential"};
    }
    if (scope[0] != opt.accessKey) {
      return Refuse{403, "InvalidAccessKeyId",
                    "The access key id you provided does not exist in our records."};
    }
    if (scope[2] != opt.region) {
      return Refuse{400, "AuthorizationHeaderMalformed",
                    "the region is wrong; expecting " + opt.region};
    }
    std::string date = req.get_header_value("x-amz-date");
    // The expected form is 16 characters, such as 20260101T000000Z, and its first eight must equal
    // the day in the credential.
    if (date.size() != 16 || date.substr(0, 8) != scope[1]) {
      return Refuse{403, "AccessDenied", "x-amz-date missing or not the date of the credential"};
    }
    if (!req.has_header("x-amz-content-sha256")) {
      return Refuse{400, "InvalidRequest",
                    "Missing required header for this request: x-amz-content-sha256"};
    }
    // The set sorts the names and drops repeats, and the headers are handed to Sign in that order.
    // An empty list gives one empty name, which the test for host then refuses.
    std::set<std::string> names;
    for (std::string_view n : Split(signedHeaders, ';')) names.insert(std::string(n));
    if (!names.contains("host")) return Refuse{403, "AccessDenied", "host is not signed"};
    // An x-amz- header that arrived but was left out of the signature is refused. Names are
    // lowered first, since the client may write them in any case.
    for (const auto& [k, v] : req.headers) {
      if (Lower(k).starts_with("x-amz-") && !names.contains(Lower(k))) {
        return Refuse{403, "AccessDenied", "header " + k + " is not signed"};
      }
    }
    offsite::SignInput in;
    in.method = req.method;
    // The path goes in as it arrived, still encoded, because that is what the client signed. The
    // query comes from the decoded pairs, which CanonicalQuery turns into text again.
    in.path = std::string(rawPath);
    in.query = offsite::CanonicalQuery(query);
    for (const std::string& n : names) {
      std::size_t count = req.get_header_value_count(n);
      // A signed header that did not arrive can't be checked: refused, as
      // a real storage does (libcurl signs a header without a value and
      // then leaves it out).
      if (count == 0) {
        return Refuse{403, "SignatureDoesNotMatch", "signed header " + n + " was not sent"};
      }
      // A header that was sent several times contributes each of its values, in the order of their
      // index.
      for (std::size_t i = 0; i < count; ++i) {
        in.headers.emplace_back(n, req.get_header_value(n, i));
      }
    }
    // This is what the client claims, not the digest of the body; Handle compares the two once the
    // signature holds.
    in.payloadHash = req.get_header_value("x-amz-content-sha256");
    in.amzDate = date;
    in.region = opt.region;
    in.accessKey = opt.accessKey;
    in.secret = opt.secret;
    offsite::SignOutput out = offsite::Sign(in);
    // The list of signed headers has to match as text too, not just the signature.
    if (out.signedHeaders != signedHeaders || !SameText(out.signature, signature)) {
      return Refuse{403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you "
                    "provided. Check your key and signing method."};
    }
    return std::nullopt;
  }

  // Carries one request from body to answer. Up to the recording of the call mu is free and
  // refusals go through Refused; from the second lock on it is held to the end, so the operations
  // use Reply. reader is null for GET and DELETE, whose digest is then that of no bytes.
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    // The body first, whatever follows: the connection stays usable.
    Sha256 hash;
    std::string body;
    int64_t size = 0;
    // A POST can carry the completion document, which Complete must read, so its body is kept even
    // when the options say to drop bodies. Hash and size are counted either way.
    bool keep = opt.keepBodies || req.method == "POST";
    if (reader != nullptr) {
      (*reader)([&](const char* data, std::size_t n) {
        hash.Update(data, n);
        if (keep) body.append(data, n);
        size += static_cast<int64_t>(n);
        return true;
      });
    }
    // Both forms are needed: the binary digest for the Base64 checksum header, the hex one for the
    // payload header and the ETags.
    const std::string raw = hash.Digest();
    const std::string digest = HexLower(raw);

    // The target is split before any decoding, so that an escaped "?" or "&" does not act as a
    // separator. "/b/a%20b?uploads" gives the path "/b/a%20b" and the name "uploads" with an empty
    // value.
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    offsite::QueryParams query;
    std::map<std::string, std::string> params;
    if (q != std::string_view::npos && q + 1 < target.size()) {
      for (std::string_view pair : Split(target.substr(q + 1), '&')) {
        std::size_t eq = pair.find('=');
        std::string k, v;
        if (!UriDecode(pair.substr(0, eq), k) ||
            (eq != std::string_view::npos && !UriDecode(pair.substr(eq + 1), v))) {
          return Refused(res, {400, "InvalidArgument", "bad query"});
        }
        // A repeated name stays in query for the signature, while params holds its last value.
        // This line must come before the next, which moves k and v away.
        params[k] = v;
        query.emplace_back(std::move(k), std::move(v));
      }
    }
    if (auto r = CheckSignature(req, rawPath, query)) return Refused(res, *r);
    std::string claimed = req.get_header_value("x-amz-content-sha256");
    if (claimed != kUnsigned && claimed != digest) {
      return Refused(res, {400, "XAmzContentSHA256Mismatch",
                           "The provided 'x-amz-content-sha256' header does not match what "
                           "was computed."});
    }

    std::string path;
    if (!UriDecode(rawPath, path) || !path.starts_with('/')) {
      return Refused(res, {400, "InvalidURI", "bad path"});
    }
    std::string host = req.get_header_value("Host");
    // Cuts off the port, as in "name:9000"; without a colon rfind gives npos and the host stays
    // whole.
    host = host.substr(0, host.rfind(':'));
    std::string key;
    if (host.starts_with(opt.bucket + ".")) {
      // The bucket is named by the host, so the whole path after its first slash is the key.
      key = path.substr(1);
    } else if (path == "/" + opt.bucket || path.starts_with("/" + opt.bucket + "/")) {
      // The bucket is named by the path. For a bucket "b" the cut is at 1 + 2 = 3, so "/b/a/x"
      // gives "a/x"; "/b" has only two characters, and min keeps the cut inside it, giving an
      // empty key.
      key = path.substr(std::min(path.size(), opt.bucket.size() + 2));
    } else {
      return Refused(res, {404, "NoSuchBucket", "The specified bucket does not exist"});
    }

    BucketCall call;
    call.key = key;
    const std::string& m = req.method;
    if (params.contains("versionId")) call.versionId = params["versionId"];
    // An empty key means the bucket itself, for which only the listings and the lock configuration
    // are served; anything else leaves op empty and ends in the 501 below.
    if (key.empty()) {
      if (m == "GET" && params.contains("uploads")) {
        call.op = "ListMultipartUploads";
      } else if (m == "GET" && params.contains("versions")) {
        call.op = "ListObjectVersions";
      } else if (m == "GET" && params.contains("object-lock")) {
        call.op = "GetObjectLockConfiguration";
      } else if (m == "GET" && params["list-type"] == "2") {
        call.op = "ListObjectsV2";
      }
    } else if (m == "GET") {
      call.op = "GetObject";
    } else if (m == "PUT" && params.contains("uploadId")) {
      // The forms with uploadId are tested before plain PUT and DELETE, which would otherwise
      // store a part as a whole object and take an abort for a deletion.
      call.op = "UploadPart";
      // Text that is no number counts as 0 and is refused by the range check, as S3 numbers parts
      // from 1 to 10000.
      call.part = static_cast<int>(ParseInt64(params["partNumber"]).value_or(0));
      if (call.part < 1 || call.part > 10000) {
        return Refused(res, {400, "InvalidArgument", "bad part number"});
      }
    } else if (m == "PUT") {
      call.op = "PutObject";
    } else if (m == "POST" && params.contains("uploads")) {
      call.op = "CreateMultipartUpload";
    } else if (m == "POST" && params.contains("uploadId")) {
      call.op = "CompleteMultipartUpload";
    } else if (m == "DELETE" && params.contains("uploadId")) {
      call.op = "AbortMultipartUpload";
    } else if (m == "DELETE") {
      call.op = "DeleteObject";
    }
    // This comes before the recording, so an unknown operation shows up in the refusals but not in
    // the counts or calls.
    if (call.op.empty()) return Refused(res, {501, "NotImplemented", "not implemented here"});

    std::function<std::optional<int>(const BucketCall&)> hook;
    {
      std::lock_guard lock(mu);
      // Recorded before the hook is asked, so a call that the hook makes fail is still counted.
      ++counts[call.op];
      calls.push_back(call);
      // The hook is copied out and run without mu, so it may itself call methods of Bucket that
      // lock, such as Count or SetFault.
      hook = fault;
    }
    if (hook) {
      if (std::optional<int> status = hook(call)) {
        // A 503 goes out as InternalError and a 403 as InvalidRequest. The stored objects and
        // uploads are left as they were.
        return Refused(res, {*status, *status >= 500 ? "InternalError" : "InvalidRequest",
                             "failure injected by the test"});
      }
    }

    std::lock_guard lock(mu);
    // A name missing from params reads as an empty string. The reference survives the lookups
    // below, which may insert more names, because a std::map does not move its entries.
    const std::string& id = params["uploadId"];
    if (call.op == "ListObjectsV2") {
      ListObjects(res, params["prefix"], params["continuation-token"]);
    } else if (call.op == "ListMultipartUploads") {
      ListUploads(res, params["prefix"], params["key-marker"], params["upload-id-marker"]);
    } else if (call.op == "ListObjectVersions") {
      ListVersions(res, params["prefix"], params["key-marker"], params["version-id-marker"]);
    } else if (call.op == "GetObjectLockConfiguration") {
      if (!opt.objectLock) {
        return Reply(res,
                     {404, "ObjectLockConfigurationNotFoundError",
                      "Object Lock configuration does not exist for this bucket"},
                     refusals);
      }
      res.set_content(std::string(kXmlHead) +
                          "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</"
                          "ObjectLockEnabled></ObjectLockConfiguration>",
                      "application/xml");
    } else if (call.op == "GetObject") {
      const Object* o = Latest(key);
      if (!call.versionId.empty()) {
        // A named version replaces the answer of Latest, so older versions and those behind a
        // delete marker can still be read; the marker itself can't.
        o = nullptr;
        if (auto all = objects.find(key); all != objects.end()) {
          for (const Object& v : all->second) {
            if (v.id == call.versionId && !v.marker) o = &v;
          }
        }
        if (o == nullptr) {
          return Reply(res, {404, "NoSuchVersion", "The specified version does not exist."},
                       refusals);
        }
      }
      if (o == nullptr) {
        return Reply(res, {404, "NoSuchKey", "The specified key does not exist."}, refusals);
      }
      res.set_header("ETag", o->etag);
      if (opt.objectLock) res.set_header("x-amz-version-id", o->id);
      res.set_content(o->body, "application/octet-stream");
    } else if (call.op == "PutObject") {
      Object o = NewObject(std::move(body), size, ETagOf(digest));
      // The checks come before Store, so a refused write changes nothing. A write with a lock
      // needs either a SHA256 checksum or a Content-MD5 header.
      if (auto r = ReadLock(req, o.lock)) return Reply(res, *r, refusals);
      if (auto r = ReadChecksum(req, raw, o.checksum)) return Reply(res, *r, refusals);
      if (!o.lock.mode.empty() && o.checksum.empty() && !req.has_header("Content-MD5")) {
        return Reply(res, NoChecksum(), refusals);
      }
      Store(key, std::move(o));
      res.set_header("ETag", ETagOf(digest));
    } else if (call.op == "UploadPart") {
      auto it = uploads.find(id);
      if (it == uploads.end() || it->second.key != key) {
        return Reply(res, {404, "NoSuchUpload", "The specified upload does not exist."}, refusals);
      }
      Part p{ETagOf(digest), std::move(body), size, ""};
      if (auto r = ReadChecksum(req, raw, p.checksum)) return Reply(res, *r, refusals);
      // If the upload was started with checksums, a Content-MD5 header does not replace the
      // checksum of a part; if it has only a lock, either header will do.
      if (p.checksum.empty() && (it->second.checksums || (!it->second.lock.mode.empty() &&
                                                          !req.has_header("Content-MD5")))) {
        return Reply(res, NoChecksum(), refusals);
      }
      // Sending a part number again replaces the earlier part.
      it->second.parts[call.part] = std::move(p);
      res.set_header("ETag", ETagOf(digest));
    } else if (call.op == "CreateMultipartUpload") {
      Upload u{key, {}, {}, false};
      if (auto r = ReadLock(req, u.lock)) return Reply(res, *r, refusals);
      if (req.has_header("x-amz-checksum-algorithm")) {
        if (req.get_header_value("x-amz-checksum-algorithm") != "SHA256") {
          return Reply(res, {400, "InvalidRequest", "only SHA256 checksums here"}, refusals);
        }
        u.checksums = true;
      }
      // Signs that the query must encode: "+", "/" and "=".
      std::string newID = "sim.upload+" + std::to_string(nextID++) + "/x=";
      uploads[newID] = std::move(u);
      res.set_content(std::string(kXmlHead) + "<InitiateMultipartUploadResult><Bucket>" +
                          XmlEscape(opt.bucket) + "</Bucket><Key>" + XmlEscape(key) +
                          "</Key><UploadId>" + XmlEscape(newID) +
                          "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
    } else if (call.op == "CompleteMultipartUpload") {
      Complete(res, key, id, body);
    } else if (call.op == "AbortMultipartUpload") {
      auto it = uploads.find(id);
      if (it == uploads.end() || it->second.key != key) {
        return Reply(res, {404, "NoSuchUpload", "The specified upload does not exist."}, refusals);
      }
      uploads.erase(it);
      res.status = 204;
    } else if (!call.versionId.empty()) {
      // Removes the version for good, instead of hiding it behind a marker; the lock is checked
      // there.
      DeleteVersion(res, key, call.versionId);
    } else if (opt.objectLock) {
      // Versioned: the versions stay, hidden behind a marker.
      Object marker;
      // Store gives the marker its id and time. A locked version does not stand in the way, since
      // nothing is removed.
      marker.marker = true;
      Store(key, std::move(marker));
      res.set_header("x-amz-delete-marker", "true");
      res.status = 204;
    } else {
      objects.erase(key);  // DeleteObject: a missing key is no error
      res.status = 204;
    }
  }

  // Callers hold mu.
  void DeleteVersion(httplib::Response& res, const std::string& key, const std::string& id) {
    // For an unknown key v is an iterator into no list and may not be compared, so the condition
    // below tests the key first.
    auto it = objects.find(key);
    auto v = it == objects.end() ? std::vector<Object>::iterator()
                                 : std::find_if(it->second.begin(), it->second.end(),
                                                [&](const Object& o) { return o.id == id; });
    if (it == objects.end() || v == it->second.end()) {
      return Reply(res, {404, "NoSuchVersion", "The specified version does not exist."}, refusals);
    }
    // Both lock modes protect alike until the date is reached. A marker can be removed at any
    // time.
    if (!v->marker && !v->lock.mode.empty() && Now() < v->lock.until) {
      return Reply(res,
                   {403, "AccessDenied", "Access Denied because object protected by object lock."},
                   refusals);
    }
    // If this was the newest entry, the one before it becomes the newest: removing a delete marker
    // brings the object back.
    it->second.erase(v);
    // Drops the key with its last version, so that no empty list stays behind in the map.
    if (it->second.empty()) objects.erase(it);
    res.status = 204;
  }

  // Callers hold mu.
  void ListVersions(httplib::Response& res, const std::string& prefix, const std::string& keyMarker,
                    const std::string& idMarker) {
    struct Entry {
      // The pointers lead into objects and hold only while mu is held and nothing is stored or
      // erased.
      const std::string* key;
      const Object* v;
      bool latest;
    };
    std::vector<Entry> all;  // by key, each key's newest first
    // The map is sorted, so the keys with the prefix stand together from lower_bound on, and the
    // first one without it ends the walk.
    for (auto it = objects.lower_bound(prefix); it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
        all.push_back({&it->first, &*v, v == it->second.rbegin()});
      }
    }
    // The page begins after the markers' entry, or after the marker key's
    // entries when no version is named.
    std::size_t from = 0;
    if (!keyMarker.empty()) {
      while (from < all.size() && *all[from].key < keyMarker) ++from;
      // Take the entries a/v3, a/v1, b/v2 and the key marker a. The loops set first to 0 and from
      // to 2, so the page begins at b; with the id marker v3 the match at 0 sets from to 1 and it
      // begins at a/v1. An id that is not found leaves from after the key.
      std::size_t first = from;
      while (from < all.size() && *all[from].key == keyMarker) ++from;
      for (std::size_t i = first; i < from && !idMarker.empty(); ++i) {
        if (all[i].v->id == idMarker) {
          from = i + 1;
          break;
        }
      }
    }
    std::size_t to = std::min(all.size(), from + static_cast<std::size_t>(opt.pageSize));
    std::string out = std::string(kXmlHead) + "<ListVersionsResult><Name>" + XmlEscape(opt.bucket) +
                      "</Name><Prefix>" + XmlEscape(prefix) + "</Prefix>";
    for (std::size_t i = from; i < to; ++i) {
      const Object& v = *all[i].v;
      const char* tag = v.marker ? "DeleteMarker" : "Version";
      out += std::string("<") + tag + "><Key>" + XmlEscape(*all[i].key) + "</Key><VersionId>" +
             XmlEscape(v.id) + "</VersionId><IsLatest>" + (all[i].latest ? "true" : "false") +
             "</IsLatest><LastModified>" + FormatRFC3339(v.modified) + "</LastModified>";
      if (!v.marker) {
        out += "<ETag>" + XmlEscape(v.etag) + "</ETag><Size>" + std::to_string(v.size) +
               "</Size><StorageClass>STANDARD</StorageClass>";
      }
      out += std::string("</") + tag + ">";
    }
    bool truncated = to < all.size();
    out += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) {
      // These name the last entry shown, because the next page begins after its markers. The token
      // of ListObjects works the other way and names the first key not shown.
      out += "<NextKeyMarker>" + XmlEscape(*all[to - 1].key) +
             "</NextKeyMarker><NextVersionIdMarker>" + XmlEscape(all[to - 1].v->id) +
             "</NextVersionIdMarker>";
    }
    out += "</ListVersionsResult>";
    res.set_content(out, "application/xml");
  }

  // The continuation token is opaque to the client; this one holds signs
  // that its encoding in the query must get right.
  static std::string Token(const std::string& key) { return "next/" + key + "=="; }

  // Callers hold mu.
  void ListObjects(httplib::Response& res, const std::string& prefix, const std::string& token) {
    std::string start;
    if (!token.empty()) {
      if (!token.starts_with("next/") || !token.ends_with("==")) {
        return Reply(res, {400, "InvalidArgument", "bad continuation token"}, refusals);
      }
      // Strips the 5 characters in front and the 2 behind that Token adds: "next/a/b==" has 10, so
      // 10 - 7 = 3 remain, "a/b".
      start = token.substr(5, token.size() - 7);
    }
    std::string out = std::string(kXmlHead) + "<ListBucketResult><Name>" + XmlEscape(opt.bucket) +
                      "</Name><Prefix>" + XmlEscape(prefix) + "</Prefix>";
    int n = 0;
    std::string next;
    // start is the first key of this page and is itself included. The larger of start and prefix
    // skips keys that could not be listed.
    for (auto it = objects.lower_bound(std::max(start, prefix)); it != objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      const Object* o = Latest(it->first);
      if (o == nullptr) continue;  // hidden by a delete marker
      // Tested only when a further visible key turns up, so a last page that is exactly full is
      // not called truncated. With a page size of 2 and the keys a, b and c, the page holds a and
      // b, and c goes into the token.
      if (n == opt.pageSize) {
        next = it->first;
        break;
      }
      out += "<Contents><Key>" + XmlEscape(it->first) +
             "</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified><ETag>" +
             XmlEscape(o->etag) + "</ETag><Size>" + std::to_string(o->size) +
             "</Size><StorageClass>STANDARD</StorageClass></Contents>";
      ++n;
    }
    out += "<KeyCount>" + std::to_string(n) + "</KeyCount><MaxKeys>" +
           std::to_string(opt.pageSize) + "</MaxKeys>";
    if (next.empty()) {
      out += "<IsTruncated>false</IsTruncated>";
    } else {
      out += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + XmlEscape(Token(next)) +
             "</NextContinuationToken>";
    }
    out += "</ListBucketResult>";
    res.set_content(out, "application/xml");
  }

  // Callers hold mu.
  void ListUploads(httplib::Response& res, const std::string& prefix, const std::string& keyMarker,
                   const std::string& idMarker) {
    std::vector<std::pair<std::string, std::string>> all;  // key, id
    for (const auto& [id, u] : uploads) {
      if (u.key.starts_with(prefix)) all.emplace_back(u.key, id);
    }
    // uploads is ordered by id, but the listing goes by key and then id. Ids sort as text, so
    // number 10 comes before number 2.
    std::sort(all.begin(), all.end());
    std::string out = std::string(kXmlHead) + "<ListMultipartUploadsResult><Bucket>" +
                      XmlEscape(opt.bucket) + "</Bucket><Prefix>" + XmlEscape(prefix) + "</Prefix>";
    int n = 0;
    bool truncated = false;
    std::pair<std::string, std::string> last;
    for (const auto& e : all) {
      // Pairs compare by key first and then by id, so this skips the entries up to and including
      // the one the markers name.
      if (!keyMarker.empty() && e <= std::make_pair(keyMarker, idMarker)) continue;
      if (n == opt.pageSize) {
        truncated = true;
        break;
      }
      out += "<Upload><Key>" + XmlEscape(e.first) + "</Key><UploadId>" + XmlEscape(e.second) +
             "</UploadId></Upload>";
      // Remembered because the next page continues after the last entry shown, not at the first
      // one left out.
      last = e;
      ++n;
    }
    out += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) {
      out += "<NextKeyMarker>" + XmlEscape(last.first) + "</NextKeyMarker><NextUploadIdMarker>" +
             XmlEscape(last.second) + "</NextUploadIdMarker>";
    }
    out += "</ListMultipartUploadsResult>";
    res.set_content(out, "application/xml");
  }

  // Callers hold mu.
  void Complete(httplib::Response& res, const std::string& key, const std::string& id,
                const std::string& doc) {
    auto it = uploads.find(id);
    if (it == uploads.end() || it->second.key != key) {
      return Reply(res, {404, "NoSuchUpload", "The specified upload does not exist."}, refusals);
    }
    struct Listed {
      int number = 0;
      std::string etag, checksum;
    };
    std::vector<Listed> listed;
    Listed cur;
    Result<std::string> root =
        offsite::ScanXml(doc, [&](std::string_view path, std::string_view text) {
          if (path == "CompleteMultipartUpload/Part/PartNumber") {
            // Text that is no number becomes 0 and is refused below as out of order.
            cur.number = static_cast<int>(ParseInt64(text).value_or(0));
          } else if (path == "CompleteMultipartUpload/Part/ETag") {
            cur.etag = std::string(text);
          } else if (path == "CompleteMultipartUpload/Part/ChecksumSHA256") {
            cur.checksum = std::string(text);
          } else if (path == "CompleteMultipartUpload/Part") {
            // The entry for the part itself closes it. Clearing cur keeps a field that the next
            // part lacks from being filled with the value of this one.
            listed.push_back(cur);
            cur = {};
          }
        });
    if (!root || *root != "CompleteMultipartUpload" || listed.empty()) {
      return Reply(res, {400, "MalformedXML", "bad completion document"}, refusals);
    }
    Object o;
    // Numbers must rise strictly, but gaps are fine: 1, 3 passes, while 1, 1 and 2, 1 are refused.
    // Starting from 0 refuses zero and negative numbers as well.
    int prev = 0;
    for (const Listed& l : listed) {
      if (l.number <= prev)
        return Reply(res, {400, "InvalidPartOrder", "parts out of order"}, refusals);
      prev = l.number;
      auto p = it->second.parts.find(l.number);
      // With checksums each part is named by its checksum too.
      if (p == it->second.parts.end() || p->second.etag != l.etag ||
          (it->second.checksums && p->second.checksum != l.checksum)) {
        return Reply(res, {400, "InvalidPart", "part " + std::to_string(l.number) + " not found"},
                     refusals);
      }
      // The sizes are added apart from the bytes, so the total is right when bodies are not kept.
      // A part that was uploaded but is not listed is dropped together with the upload.
      o.body += p->second.body;
      o.size += p->second.size;
    }
    // The suffix is the number of parts, as in "-2" for two. The hash covers the joined bytes that
    // were kept, which are none when bodies are not.
    o.etag = "\"" + Sha256Hex(o.body).substr(0, 32) + "-" + std::to_string(listed.size()) + "\"";
    o.lock = it->second.lock;
    Store(key, std::move(o));
    // The upload goes only after the object is stored; a completion refused above leaves it in
    // place, and the client can try again.
    uploads.erase(it);
    res.set_content(std::string(kXmlHead) + "<CompleteMultipartUploadResult><Bucket>" +
                        XmlEscape(opt.bucket) + "</Bucket><Key>" + XmlEscape(key) +
                        "</Key></CompleteMultipartUploadResult>",
                    "application/xml");
  }
};

Bucket::Bucket(BucketOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
}

// The server thread works with the server and with Impl, so it must have ended before either is
// destroyed.
Bucket::~Bucket() {
  Stop();
}

// Port 0 picks a free port. A second call ends the running server first, while objects, uploads,
// counts and logs stay, since they live in Impl and not in the server.
Result<void> Bucket::Start(int port) {
  Stop();
  impl_->svr = std::make_unique<httplib::Server>();
  httplib::Server& s = *impl_->svr;
  // Lets a client send a great many requests over one connection before the server closes it.
  s.set_keep_alive_max_count(1000000);
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(2);
  Impl* impl = impl_.get();
  s.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, nullptr);
  });
  s.Delete(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, nullptr);
  });
  // The form with a reader leaves the body unread, so Handle can hash it piece by piece and need
  // not hold it in memory.
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->Handle(req, res, &reader); };
  s.Put(".*", withBody);
  s.Post(".*", withBody);
  if (port == 0) {
    // The port is bound before the thread starts, so its number is known here and a failure can be
    // returned to the caller.
    port = s.bind_to_any_port("127.0.0.1");
    if (port < 0) return Fail("bucket-sim: geen vrije poort");
  } else if (!s.bind_to_port("127.0.0.1", port)) {
    return Fail("bucket-sim: poort " + std::to_string(port) + " bezet");
  }
  port_ = port;
  // Shared because the thread sets it long after this call has returned, when a local flag would
  // be gone. It also ends the wait below early if listening fails at once.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([&s, ended] {
    s.listen_after_bind();
    *ended = true;
  });
  // A stop() that comes before the listening loop runs would be lost; the
  // loop sets its flag first thing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.is_running() && !*ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s.is_running()) {
    Stop();
    return Fail("bucket-sim: luistert niet op poort " + std::to_string(port));
  }
  return {};
}

// The order matters: stop ends the listening loop, join waits for the thread to leave it, and only
// then may the server that the thread refers to be destroyed. A second call finds neither and does
// nothing.
void Bucket::Stop() {
  if (impl_->svr) impl_->svr->stop();
  if (thread_.joinable()) thread_.join();
  impl_->svr.reset();
}

// Uses the port that was really bound, also when Start was asked for port 0.
std::string Bucket::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

const BucketOptions& Bucket::Options() const {
  return impl_->opt;
}

// An empty function switches the faults off. A request that has already copied the former hook
// still runs that one.
void Bucket::SetFault(std::function<std::optional<int>(const BucketCall&)> fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = std::move(fault);
}

// Lists the newest version per key and leaves out keys hidden by a delete marker. An object
// uploaded while bodies are not kept appears with an empty body.
std::map<std::string, std::string> Bucket::Objects() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : impl_->objects) {
    if (const Object* o = impl_->Latest(k)) out[k] = o->body;
  }
  return out;
}

std::map<std::string, int64_t> Bucket::Sizes() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : impl_->objects) {
    if (const Object* o = impl_->Latest(k)) out[k] = o->size;
  }
  return out;
}

// Stores directly, without signature, call record or fault hook, and keeps the content whatever
// the options say. With object lock on it adds a version, itself without a lock.
void Bucket::Put(const std::string& key, std::string content) {
  std::lock_guard lock(impl_->mu);
  int64_t size = static_cast<int64_t>(content.size());
  // Size and tag must be taken before content is moved into the object.
  std::string etag = ETagOf(Sha256Hex(content));
  impl_->Store(key, NewObject(std::move(content), size, std::move(etag)));
}

// Follows the order of the version listing, by key and then newest first, and includes delete
// markers. The lock date counts only where the mode is not empty.
std::vector<BucketVersion> Bucket::Versions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<BucketVersion> out;
  for (const auto& [k, all] : impl_->objects) {
    for (auto v = all.rbegin(); v != all.rend(); ++v) {
      out.push_back({k, v->id, v->marker, v->size, v->lock.until, v->lock.mode, v->checksum});
    }
  }
  return out;
}

// Shows the uploads neither completed nor aborted, as key and id, in the order of their ids.
std::vector<std::pair<std::string, std::string>> Bucket::Uploads() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, u] : impl_->uploads) out.emplace_back(u.key, id);
  return out;
}

// op is a name that Handle assigns, such as "UploadPart". Calls failed by the hook are included,
// but not those refused earlier, for instance for their signature.
int Bucket::Count(std::string_view op) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(op);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<BucketCall> Bucket::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Holds the error codes in the order they were sent, including those of requests refused before
// they were recorded in Calls.
std::vector<std::string> Bucket::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

}  // namespace tb::sim
