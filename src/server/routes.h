#pragma once

// The service behind its HTTP transport: which request reaches which
// operation, and the headers every reply carries.

#include "base/error.h"
#include "base/headers.h"
#include "http/router.h"
#include "server/server.h"

namespace tb::server {

// The headers of every reply, also of 404, 405 and the transport's own
// replies: this server's protocol headers, "X-Content-Type-Options: nosniff"
// and "Referrer-Policy: same-origin". The transport's decorate hook.
void securityHeaders(Headers& h);

// The service's routes in the order they are matched: GET /healthz, GET
// /metrics, the signed endpoints the paired instance calls, then every admin
// action whose
// operation exists, under its method and path. Operations run on handler
// threads with the request's stop token, which ends when the client goes
// away; /healthz is answered on the I/O thread. s must outlive the router.
Result<http::Router> Routes(Server& s);

}  // namespace tb::server
