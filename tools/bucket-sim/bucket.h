#pragma once

// A small S3-compatible server for the tests and the benchmark: one bucket
// held in memory, the object calls (put, get, delete, ListObjectsV2) and
// the multipart calls including abort and the listing of unfinished
// uploads. It checks the Signature Version 4 of every request against the
// secret it was given, as a real storage does, and refuses a mismatch with
// 403 SignatureDoesNotMatch; a payload whose SHA-256 differs from its
// x-amz-content-sha256 is refused with 400 XAmzContentSHA256Mismatch.
//
// A bucket made with object lock is versioned and keeps locks as S3
// documents them: a write makes a new version, a delete by key only adds a
// delete marker (which hides the object from ListObjectsV2), versions and
// markers are listed with ?versions and fetched or deleted by ?versionId=,
// and a version under a lock whose date has not passed is not deleted (403
// AccessDenied). A locked write must carry a checksum of its bytes
// (x-amz-checksum-sha256, checked like the payload hash; a multipart
// upload names the algorithm at its start, and its completion lists each
// part's checksum). GetObjectLockConfiguration answers "Enabled", and 404
// ObjectLockConfigurationNotFoundError for a bucket without.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tb::sim {

struct BucketOptions {
  std::string bucket = "tessik-backups";
  std::string region = "eu-central-1";
  std::string accessKey = "AKIDBUCKETSIM";
  std::string secret = "bucket-sim-secret/with+signs";
  // false: bodies are hashed and counted but not kept (the benchmark).
  bool keepBodies = true;
  // Entries per page of the listings.
  int pageSize = 1000;
  // Made with object lock, and so versioned.
  bool objectLock = false;
  // The bucket's clock: dates of versions, and when locks run out. Null:
  // the system clock.
  std::function<Time()> clock;
};

// One request as the fault hook sees it, after its signature and payload
// were found good.
struct BucketCall {
  std::string op;  // "PutObject", "UploadPart", "CreateMultipartUpload", ...
  std::string key;
  int part = 0;           // UploadPart only
  std::string versionId;  // a call on one version
};

// One version of an object, or a delete marker.
struct BucketVersion {
  std::string key;
  std::string id;
  bool deleteMarker = false;
  int64_t size = 0;
  Time retainUntil;  // zero: not locked
  std::string lockMode;
  std::string checksum;  // the x-amz-checksum-sha256 it was written with
};

class Bucket {
 public:
  explicit Bucket(BucketOptions o = {});
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one).
  Result<void> Start(int port = 0);
  void Stop();
  int Port() const { return port_; }
  // http://127.0.0.1:PORT, for path-style addressing; virtual-host style
  // uses http://localhost:PORT, whose sub-domains reach the same address.
  std::string URL() const;
  const BucketOptions& Options() const;

  // Called for every request that passed the checks, on the server's
  // thread; a status it returns fails the request with that status (code
  // InternalError for 5xx, else InvalidRequest). It may block.
  void SetFault(std::function<std::optional<int>(const BucketCall&)> fault);

  // The objects: key and content ("" when bodies are not kept) / size.
  std::map<std::string, std::string> Objects() const;
  std::map<std::string, int64_t> Sizes() const;
  // Puts an object directly, as another program would have (a new version
  // in a versioned bucket).
  void Put(const std::string& key, std::string content);
  // Every version and delete marker, by key and then newest first.
  std::vector<BucketVersion> Versions() const;
  // The unfinished multipart uploads: key and upload id.
  std::vector<std::pair<std::string, std::string>> Uploads() const;
  // Requests that reached an operation, by op name.
  int Count(std::string_view op) const;
  // Every call that reached an operation, in order.
  std::vector<BucketCall> Calls() const;
  // Error codes of refused requests, in order.
  std::vector<std::string> Refusals() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tb::sim
