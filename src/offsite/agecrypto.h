#pragma once

// The primitives of the age format on OpenSSL 3: X25519, HKDF-SHA-256,
// HMAC-SHA-256 and ChaCha20-Poly1305. Internal to the off-site module; the
// encryption builds on them, and so does the decrypting reader of the
// tests, so that both speak of the same keys in the same way.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tb::offsite::age::detail {

using Key32 = std::array<unsigned char, 32>;
using Nonce12 = std::array<unsigned char, 12>;

// Fills the buffer from the secure random source; false when it has none.
[[nodiscard]] bool Random(unsigned char* out, std::size_t n);

// The X25519 function of RFC 7748. Fails for a point whose product with
// the scalar is all zero (a point of small order), as the format demands
// of both sides: such a secret would be known to anyone.
Result<Key32> X25519(const Key32& scalar, const Key32& point);
// The public point of a scalar: X25519 with the base point.
Result<Key32> X25519Base(const Key32& scalar);

// HKDF-SHA-256 (RFC 5869) of 32 bytes; an empty salt is the zero salt.
Result<Key32> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info);
// HMAC-SHA-256.
Key32 Hmac(std::string_view key, std::string_view data);

// ChaCha20-Poly1305 (RFC 8439) without additional data. One object per
// thread; it keeps its OpenSSL context between calls, for the payload's
// many chunks.
class Aead {
 public:
  static constexpr std::size_t kTag = 16;
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes n + kTag bytes to out: the ciphertext, then the tag.
  Result<void> Seal(const Key32& key, const Nonce12& nonce, const unsigned char* in, std::size_t n,
                    unsigned char* out);
  // Reads n bytes (ciphertext and tag, n >= kTag) and writes n - kTag bytes
  // of plaintext to out; fails when the tag does not match.
  Result<void> Open(const Key32& key, const Nonce12& nonce, const unsigned char* in, std::size_t n,
                    unsigned char* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace tb::offsite::age::detail
