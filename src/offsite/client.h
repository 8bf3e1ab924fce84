#pragma once

// A client for the few calls of the S3 protocol that the off-site copies
// need, over libcurl. libcurl signs every request (Signature Version 4 with
// the region and the service given in full); the client writes what
// libcurl 7.88 leaves to the caller: the payload hash in
// x-amz-content-sha256 on every request, the path already encoded and the
// query already in canonical form, and no header without a value (libcurl
// would sign it but not send it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "env/real.h"
#include "offsite/age.h"
#include "offsite/config.h"

namespace tb::offsite {

// The storage answered with an error: the HTTP status (200 for an error
// inside a successful reply, which CompleteMultipartUpload may send) and
// the code and message of its XML body. Found with err.As<S3Error>().
struct S3Error {
  int Status = 0;
  std::string Code;
  std::string Message;
};

// Whether the storage refused the key pair: an unknown access key or a
// signature that its secret does not give.
bool KeyRefused(const Error& e);

// Whether trying the same request again may succeed: a transport failure
// or a stall, a 5xx, 408 or 429 reply, or a code that asks for another try
// (RequestTimeout, SlowDown). A stop request and every other refusal are
// final.
bool Retryable(const Error& e);

// The limits of every call. Running into one fails the call with "de
// off-site opslag reageert niet: ..." naming the limit.
struct Limits {
  Duration connect = std::chrono::seconds(30);
  // No byte moved in either direction for this long, waiting for the reply
  // included.
  Duration stall = std::chrono::seconds(60);
};

struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
};

struct UploadInfo {
  std::string Key;
  std::string UploadID;
};

struct PartInfo {
  int Number = 0;
  std::string ETag;  // as the storage sent it, quotes included
  // The part's SHA-256 in base64, for a client that sends checksums.
  std::string Checksum;
};

// One entry of the listing of versions: an object's version or a delete
// marker (which hides the object from the plain listing, and which a delete
// by key adds in a versioned bucket).
struct VersionInfo {
  std::string Key;
  std::string VersionID;
  bool DeleteMarker = false;
  bool IsLatest = false;
  Time LastModified;  // zero when the storage sent none that reads
  int64_t Size = 0;   // of a version; 0 for a marker
};

// A request body: length bytes from offset on, of the open file fd or, with
// age set, of the age encryption of that file's content (offset and length
// then count bytes of the ciphertext, which is computed as it is read).
// The caller computed the SHA-256 of those bytes (lower-case hexadecimal).
// The file is read with pread, so several ranges of one descriptor can be
// sent at once; the descriptor stays the caller's.
struct FileRange {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::string sha256;
  std::shared_ptr<const age::Encryption> age;
};

// Reads the bytes of a FileRange, for one thread at a time.
class RangeReader {
 public:
  // r must outlive the reader.
  explicit RangeReader(const FileRange& r);
  // Up to n bytes from position at of the range (0: its first byte) into
  // buf; fewer only at the range's end. Fails with "archief is korter dan
  // bij het begin van de upload" when the file ends first.
  Result<std::size_t> ReadAt(int64_t at, char* buf, std::size_t n);

 private:
  const FileRange& r_;
  std::optional<age::Reader> enc_;
};

namespace detail {
struct Shared;
}

// Built from valid settings. Copies share the open connections; safe to
// use from several threads at once (each request takes a connection of its
// own). Every call honours the stop token (ErrCanceled at once) and the
// limits; no exception leaves a call.
//
// With offsite.object_lock_days set, every upload carries the SHA-256 of
// its bytes as a checksum the storage verifies (x-amz-checksum-sha256 on
// PutObject and UploadPart, x-amz-checksum-algorithm on
// CreateMultipartUpload, ChecksumSHA256 per part on completion): a storage
// refuses a locked write without one.
class Client {
 public:
  // Fails only when the endpoint is invalid (Config::Validate reports it
  // first).
  static Result<Client> New(const Settings& s);

  Limits limits;
  // The clock of the stall limit. Never null; must outlive every call.
  tb::Env* Env = &env::Real();

  // ListObjectsV2 of every object under prefix, page by page; each is
  // handed to each in the order of the listing.
  Result<void> ListObjects(std::stop_token st, std::string_view prefix,
                           const std::function<void(ObjectInfo)>& each) const;
  // ListMultipartUploads of the unfinished uploads under prefix.
  Result<void> ListUploads(std::stop_token st, std::string_view prefix,
                           const std::function<void(UploadInfo)>& each) const;
  // CreateMultipartUpload; the upload id. With lockUntil, the object is
  // written under Object Lock in compliance mode until then.
  Result<std::string> CreateUpload(std::stop_token st, std::string_view key,
                                   std::optional<Time> lockUntil = std::nullopt) const;
  // UploadPart; the part's ETag.
  Result<std::string> UploadPart(std::stop_token st, std::string_view key,
                                 std::string_view uploadID, int number,
                                 const FileRange& body) const;
  // CompleteMultipartUpload with the parts in order; an error inside a
  // successful reply fails it.
  Result<void> CompleteUpload(std::stop_token st, std::string_view key, std::string_view uploadID,
                              const std::vector<PartInfo>& parts) const;
  // AbortMultipartUpload. An upload that is already gone (NoSuchUpload)
  // counts as aborted.
  Result<void> AbortUpload(std::stop_token st, std::string_view key,
                           std::string_view uploadID) const;
  // PutObject of a whole object in one request; lockUntil as CreateUpload.
  Result<void> PutObject(std::stop_token st, std::string_view key, const FileRange& body,
                         std::optional<Time> lockUntil = std::nullopt) const;
  // DeleteObject; a missing object is no error (the storage says so). In a
  // versioned bucket this only adds a delete marker.
  Result<void> DeleteObject(std::stop_token st, std::string_view key) const;

  // ListObjectVersions of every version and delete marker under prefix,
  // page by page, in the order of the listing.
  Result<void> ListVersions(std::stop_token st, std::string_view prefix,
                            const std::function<void(VersionInfo)>& each) const;
  // DeleteObject of one version or delete marker by its id; one that is
  // gone already is no error. A locked version is refused by the storage
  // (403 AccessDenied) until its retention has passed.
  Result<void> DeleteVersion(std::stop_token st, std::string_view key,
                             std::string_view versionID) const;
  // GetObjectLockConfiguration of the bucket: the value of its
  // ObjectLockEnabled ("Enabled", or "" when the reply has none). A bucket
  // without object lock fails with the storage's 404
  // ObjectLockConfigurationNotFoundError.
  Result<std::string> ObjectLockEnabled(std::stop_token st) const;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace tb::offsite
