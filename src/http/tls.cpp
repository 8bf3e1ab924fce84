/*
 * Turns a PEM certificate chain and a PEM private key into an OpenSSL server context, and checks
 * host names against the certificate in use. Load and Reload both go through build, which fills a
 * fresh context and returns it only when every step has succeeded, so a failed reload has nothing
 * to undo. The mutex guards just the pointer to the current context, while the two file names are
 * set before the object is handed out.
 */
#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <climits>
#include <exception>
#include <utility>

#include "base/file.h"
#include "http/tls_impl.h"

namespace tb::http {

namespace asio = boost::asio;

namespace {

// Keys are read without a password; without this callback OpenSSL would ask
// for one on the terminal.
int noPassword(char*, int, int, void*) {
  // A negative length makes the decryption fail, so an encrypted key ends in build's message about
  // a missing unencrypted key.
  return -1;
}

// OpenSSL's reason for the last failure, in parentheses, or nothing.
std::string reason() {
  // Peeking leaves the entry queued; the ClearErrors in build drops it after the message is made.
  unsigned long e = ERR_peek_last_error();
  const char* r = e == 0 ? nullptr : ERR_reason_error_string(e);
  return r == nullptr ? std::string() : " (" + std::string(r) + ")";
}

// OpenSSL keeps failures in a queue per thread, and a TLS call that later
// runs on the same thread can take a stale entry for its own failure: the
// queue is left empty on every way out.
struct ClearErrors {
  ClearErrors() { ERR_clear_error(); }
  ~ClearErrors() { ERR_clear_error(); }
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<std::shared_ptr<asio::ssl::context>> build(const std::string& certFile,
                                                  const std::string& keyFile) {
  // Declared first and so destroyed last: errors queued while the other locals are freed are
  // cleared too.
  ClearErrors clear;
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail(std::string("TLS: ") + e.what());
  }
  SSL_CTX* h = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) {
    return Fail("TLS: minimale versie instellen mislukt" + reason());
  }
  // Renegotiation exists only up to TLS 1.2, and the server's cipher order wins over the client's.
  SSL_CTX_set_options(
      h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its read and write buffers back.
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(h, noPassword);

  Result<std::string> chain = ReadFile(certFile);
  if (!chain) return Fail("TLS-certificaat lezen mislukt", chain.error());
  boost::system::error_code ec;
  // The certificate has to go in before the key, because the checks below compare the key with it.
  ctx->use_certificate_chain(asio::buffer(*chain), ec);
  if (ec) return Fail("geen geldig PEM-certificaat in " + certFile + reason());

  Result<std::string> pem = ReadFile(keyFile);
  if (!pem) return Fail("TLS-sleutel lezen mislukt", pem.error());
  // BIO_new_mem_buf takes an int length, so a larger size would not survive the cast.
  if (pem->size() > INT_MAX) return Fail("geen PEM-sleutel in " + keyFile + " (te groot)");
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    // The BIO reads straight from pem without a copy, so it is gone before the text is wiped.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  }
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Fail("geen onversleutelde PEM-sleutel in " + keyFile + reason());
  if (X509_check_private_key(SSL_CTX_get0_certificate(h), key.get()) != 1) {
    return Fail("de sleutel in " + keyFile + " hoort niet bij het certificaat in " + certFile);
  }
  // The context takes its own reference to the key; the unique_ptr still releases this one.
  if (SSL_CTX_use_PrivateKey(h, key.get()) != 1 || SSL_CTX_check_private_key(h) != 1) {
    return Fail("de sleutel in " + keyFile + " is niet te gebruiken" + reason());
  }
  return ctx;
}

}  // namespace

TLSContext::TLSContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TLSContext::~TLSContext() = default;

Result<std::shared_ptr<TLSContext>> TLSContext::Load(std::string certFile, std::string keyFile) {
  Result<std::shared_ptr<asio::ssl::context>> ctx = build(certFile, keyFile);
  if (!ctx) return Fail(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->certFile = std::move(certFile);
  impl->keyFile = std::move(keyFile);
  impl->ctx = std::move(*ctx);
  // The constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<TLSContext>(new TLSContext(std::move(impl)));
}

Result<void> TLSContext::Reload() {
  Result<std::shared_ptr<asio::ssl::context>> ctx = build(impl_->certFile, impl_->keyFile);
  if (!ctx) return Fail(ctx.error());
  // The files are read before locking, so connections being accepted don't wait for the disk.
  std::lock_guard lock(impl_->mu);
  impl_->ctx = std::move(*ctx);
  return {};
}

bool TLSContext::Covers(std::string_view host) const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" becomes "::1", and "[]" becomes empty and is refused below.
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  // Holding this reference keeps the borrowed certificate alive if Reload swaps the context
  // meanwhile.
  std::shared_ptr<asio::ssl::context> ctx = impl_->Current();
  X509* cert = SSL_CTX_get0_certificate(ctx->native_handle());
  if (cert == nullptr) return false;
  ClearErrors clear;
  const std::string h(host);
  unsigned char ip[16];
  // The parsed bytes go unused; only whether the text is an address matters, which picks the kind
  // of name to compare.
  if (inet_pton(AF_INET, h.c_str(), ip) == 1 || inet_pton(AF_INET6, h.c_str(), ip) == 1) {
    return X509_check_ip_asc(cert, h.c_str(), 0) == 1;
  }
  // OpenSSL returns negative values for errors, so comparing with 1 counts them as not covered.
  return X509_check_host(cert, h.data(), h.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

const std::string& TLSContext::CertFile() const {
  return impl_->certFile;
}

const std::string& TLSContext::KeyFile() const {
  return impl_->keyFile;
}

}  // namespace tb::http
