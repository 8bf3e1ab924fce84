/*
 * Computes SHA-256 digests and keyed digests, draws random bytes and compares secrets through
 * OpenSSL, with HexLower turning binary results into text. A Sha256 object runs from its
 * constructor through any number of Update calls to a single Digest or HexDigest. File and random
 * source failures come back as a Result, except in RandomHexOrAbort, which ends the process.
 */
#include "base/hash.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/text.h"

namespace tb {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::Update(const void* data, std::size_t n) {
  EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Finishes the hash through Digest, so it spends the object too: call one of the two, once.
std::string Sha256::HexDigest() {
  return HexLower(Digest());
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<std::string> FileSha256Hex(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Fail(SysError("open", p.string(), errno));
  Sha256 h;
  FdReader in(fd.get(), p.string());
  // The content passes through this 65536-byte buffer, so memory use does not grow with the file;
  // an empty file yields the digest of no bytes.
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return h.HexDigest();
    h.Update(buf.data(), *n);
  }
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> RandomHex(std::size_t n) {
  std::string buf(n, '\0');
  // Asking for zero bytes gives the empty text without touching the random source.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    return Fail("geen willekeurige bytes beschikbaar");
  }
  return HexLower(buf);
}

std::string RandomHexOrAbort(std::size_t n) {
  Result<std::string> r = RandomHex(n);
  if (!r) {
    std::fprintf(stderr, "tessik-backup: geen willekeurige bytes: %s\n",
                 r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

bool SameSecret(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both texts, so unequal lengths must be
  // turned away first.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace tb
