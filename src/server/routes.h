#pragma once

// The service behind its HTTP transport: which request reaches which
// operation, and the headers every reply carries.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/headers.h"
#include "http/router.h"

namespace tb::server {

class Server;

// The headers of every reply, also of 404, 405 and the transport's own
// replies: this server's protocol headers, "X-Content-Type-Options: nosniff"
// and "Referrer-Policy: same-origin". The transport's decorate hook.
void SecurityHeaders(Headers& h);

// The form token of the request's valid web session, nullopt when it has
// none. The web interface keeps the sessions; the admin API only asks.
using SessionHook = std::function<std::optional<std::string>(const http::Request&)>;

// The service's routes in the order they are matched: GET /healthz, GET
// /metrics, the signed endpoints the paired instance calls, then every admin
// action whose operation exists, under its method and path. Operations run on handler
// threads with the request's stop token, which ends when the client goes
// away; /healthz is answered on the I/O thread. A browser's admin call
// without a bearer token or a signature is authorized through session
// (unset: no request has a session). s, and whatever session refers to,
// must outlive the router.
Result<http::Router> Routes(Server& s, SessionHook session = {});

}  // namespace tb::server
