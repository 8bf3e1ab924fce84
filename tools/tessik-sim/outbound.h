#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "protocol/protocol.h"

namespace tb::sim {

// What the instance knows about its pairing when it calls the backup server.
struct Caller {
  std::string serverURL;   // the paired backup server, e.g. http://127.0.0.1:8080
  std::string secret;      // protocol::SigningSecret of the pairing's backup-server key
  std::string instanceID;  // sent in X-Tessik-Instance
  protocol::Peer self;     // announced in the X-Tessik- protocol headers
  // A backup server on https:// is checked against the certificates of this
  // PEM file; empty: the system's store.
  std::string caFile = {};
};

struct Reply {
  long status = 0;
  std::string body;  // at most 1 MiB is kept
};

// The headers of a signed call: X-Tessik-Timestamp, -Signature, -Instance
// and the three protocol headers. Kept apart from the transport so that
// tests can check them against the backup server's Verify.
protocol::Headers SignedHeaders(const Caller& c, std::string_view method, std::string_view path,
                                std::string_view body, Time now);

// One signed request to the backup server. path may carry a query; as the
// receiver checks it, the signature covers the path without the query and
// with its percent escapes decoded. A stop request aborts it.
Result<Reply> SignedCall(const Caller& c, std::string_view method, std::string_view path,
                         std::string_view body, std::stop_token stop = {});

}  // namespace tb::sim
