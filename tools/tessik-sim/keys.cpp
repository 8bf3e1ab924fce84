/*
 * Creates prefixed random keys and checks them later against a kept SHA-256 digest.
 */
#include "keys.h"

#include <openssl/crypto.h>

#include "base/hash.h"
#include "base/version.h"

namespace tb::sim {

Result<std::string> NewKey() {
  auto hex = RandomHex(24);
  if (!hex) return Fail(hex.error());
  return std::string(BackupKeyPrefix) + *hex;
}

std::string KeyDigest(std::string_view key) {
  return Sha256Hex(key);
}

bool KeyMatches(std::string_view presented, std::string_view digest) {
  std::string d = Sha256Hex(presented);
  // The size check goes first: CRYPTO_memcmp reads d.size() bytes from both buffers.
  return digest.size() == d.size() && CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
}

}  // namespace tb::sim
