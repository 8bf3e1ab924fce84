#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/text.h"
#include "cli/serve.h"
#include "transfer/transfer.h"

namespace tb::cli::detail {

Result<std::shared_ptr<http::TLSContext>> LoadServiceTLS(const config::TLS& tls,
                                                         std::string_view publicURL) {
  // The peer and the client subcommands reach the service at public_url's
  // host: over HTTPS only, and with a certificate made out to that name.
  if (!publicURL.starts_with("https://")) {
    return Fail("public_url moet met https:// beginnen als tls: gegeven is (nu " +
                Quote(publicURL) + ")");
  }
  Result<std::string> host = transfer::HostOf(publicURL);
  if (!host) return Fail("public_url", host.error());

  // Which field names a file that cannot be opened: the certificate's
  // messages below name the file, not the key that gave it.
  for (auto [field, path] :
       {std::pair{"tls.cert_file", &tls.CertFile}, {"tls.key_file", &tls.KeyFile}}) {
    Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return Fail(std::string(field), SysError("open", *path, errno));
  }
  Result<std::shared_ptr<http::TLSContext>> ctx = http::TLSContext::Load(tls.CertFile, tls.KeyFile);
  if (!ctx) return Fail("tls", ctx.error());
  if (!(*ctx)->Covers(*host)) {
    return Fail("het certificaat in tls.cert_file (" + tls.CertFile + ") geldt niet voor " + *host +
                ", de host van public_url");
  }
  return ctx;
}

}  // namespace tb::cli::detail
