#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// Incremental SHA-256 (OpenSSL).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, std::size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The 32 digest bytes; the object is spent afterwards.
  std::string Digest();
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// The SHA-256 of a file's content in lower-case hexadecimal; the file is
// opened without following a link.
Result<std::string> FileSha256Hex(const std::filesystem::path& p);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// n bytes from the secure random source as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(std::size_t n);
// The same for ids and tokens that must never be predictable: a failing
// random source ends the process, since a guessable session id is worse
// than none.
std::string RandomHexOrAbort(std::size_t n);

// Equal texts, compared in constant time once the lengths match, so the
// time taken tells nothing of how much of a secret was right; an empty
// expected secret never matches.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace tb
