/*
 * Wraps OpenSSL's key agreement, key derivation, MAC and authenticated cipher in small calls that
 * take and return fixed-size keys. Apart from Hmac and Random, the functions report a failing
 * OpenSSL call as an Error. The functions keep no state between calls; an Aead does, holding one
 * cipher and one context that Seal and Open set up afresh with a key and nonce each time.
 */
#include "offsite/agecrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <new>

namespace tb::offsite::age::detail {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Error cryptoError(std::string_view what) {
  return Error("versleuteling: " + std::string(what) + " mislukt");
}

}  // namespace

// RAND_bytes takes an int, so a larger size is refused before the cast could cut it.
bool Random(unsigned char* out, std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
         RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Both sides are loaded as raw keys and the owners free them on every return. A failing derivation
// gets the same message as an all-zero result, because OpenSSL reports a point of small order by
// failing there.
Result<Key32> X25519(const Key32& scalar, const Key32& point) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!own || !peer) return Fail(cryptoError("X25519-sleutel"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result itself; the comparison below says
  // so where a reader can see it, whichever version runs.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() || out == Key32{}) {
    return Fail("X25519 geeft een gedeeld geheim van nullen (een punt van kleine orde)");
  }
  return out;
}

Result<Key32> X25519Base(const Key32& scalar) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out{};
  std::size_t len = out.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(cryptoError("X25519-sleutel"));
  }
  return out;
}

Result<Key32> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so ours can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(cryptoError("HKDF"));
  char digest[] = "SHA256";
  auto octets = [](const char* name, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(v.data()), v.size());
  };
  // Room for digest, key, salt, info and the end mark. The entries point at the caller's bytes and
  // don't copy them, so those must live until the derivation is done.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An empty salt is left out: HKDF then extracts with the zero salt, as
  // RFC 5869 defines it.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Key32 out{};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail(cryptoError("HKDF"));
  return out;
}

Key32 Hmac(std::string_view key, std::string_view data) {
  Key32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Owns both OpenSSL objects. As it is a complete member before the body of Aead's constructor
// runs, a throw there still frees whichever of the two was made.
struct Aead::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  EVP_CIPHER* cipher = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
  }
};

Aead::Aead() : ctx_(std::make_unique<Ctx>()) {
  // Fetched once: the payload's chunks would otherwise look the cipher up
  // again at every one.
  ctx_->cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  ctx_->c = EVP_CIPHER_CTX_new();
  if (ctx_->cipher == nullptr || ctx_->c == nullptr) throw std::bad_alloc();
}

// Defined here because Ctx is incomplete in the header, and unique_ptr needs the whole type to
// destroy it.
Aead::~Aead() = default;

// ChaCha20 is a stream cipher, so the ciphertext is as long as the input and the tag belongs at
// out + n. With n at 0 only the tag is written. A key and nonce pair may seal one message only;
// keeping them apart is up to the caller.
Result<void> Aead::Seal(const Key32& key, const Nonce12& nonce, const unsigned char* in,
                        std::size_t n, unsigned char* out) {
  EVP_CIPHER_CTX* c = ctx_->c;
  int len = 0, tail = 0;
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      EVP_EncryptInit_ex2(c, ctx_->cipher, key.data(), nonce.data(), nullptr) != 1 ||
      (n > 0 && EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(c, out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), out + n) != 1) {
    return Fail(cryptoError("ChaCha20-Poly1305"));
  }
  return {};
}

// Splits off the tag and hands it over before the final step, which compares it. Plaintext is
// written to out before that, so on failure the caller must discard what is there. With n equal to
// kTag the body is empty, but the tag is still checked.
Result<void> Aead::Open(const Key32& key, const Nonce12& nonce, const unsigned char* in,
                        std::size_t n, unsigned char* out) {
  if (n < kTag) return Fail("versleuteld blok is te kort");
  EVP_CIPHER_CTX* c = ctx_->c;
  std::size_t body = n - kTag;
  unsigned char tag[kTag];
  std::copy(in + body, in + n, tag);
  int len = 0, tail = 0;
  if (body > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      EVP_DecryptInit_ex2(c, ctx_->cipher, key.data(), nonce.data(), nullptr) != 1 ||
      (body > 0 && EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag), tag) != 1 ||
      EVP_DecryptFinal_ex(c, out + len, &tail) != 1) {
    return Fail("versleuteld blok is niet echt (de tag klopt niet)");
  }
  return {};
}

}  // namespace tb::offsite::age::detail
