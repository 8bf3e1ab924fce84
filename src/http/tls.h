#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::http {

// The certificate and key a server speaks HTTPS with (TLS 1.2 and 1.3; older
// versions are refused), read from two PEM files that a renewal may replace
// while the server runs. A server given one (Options::tls) takes the context
// in use for each connection it accepts; Reload swaps in what the files hold
// now for the connections accepted after it, and a connection keeps the
// context it began with until it closes. All members are safe to call from
// any thread at once.
class TLSContext {
 public:
  // Reads the certificate file (the server's certificate first, then any
  // intermediate certificates of its chain) and the key file (a private key
  // that is not encrypted). Fails with a message naming the file: one that
  // cannot be read, holds no certificate or no key, or a key that does not
  // belong to the certificate.
  static Result<std::shared_ptr<TLSContext>> Load(std::string certFile, std::string keyFile);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // Reads the same two files again, as Load does. When they are good, new
  // connections get them; when not, the error says why and the context in
  // use stays as it was.
  [[nodiscard]] Result<void> Reload();

  // Whether the certificate in use is valid for `host` as a client checks
  // it: a DNS name against the certificate's DNS names (a wildcard stands
  // for exactly one whole leftmost label: "*.example.org" covers
  // "a.example.org", not "example.org" nor "a.b.example.org"), without regard
  // to case; an IPv4 or IPv6 address (with or without square brackets)
  // against its IP addresses. The subject's common name is never used, as
  // browsers do not use it either.
  bool Covers(std::string_view host) const;

  const std::string& CertFile() const;
  const std::string& KeyFile() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TLSContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tb::http
