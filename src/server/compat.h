#pragma once

// The judgement of the paired instance's protocol versions. The bookkeeping
// itself (what the peer said, checking it, the verdict) belongs to Server.

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/protocol.h"

namespace tb::server {

// "niet compatibel": every refusal for protocol reasons wraps it, as
// "niet compatibel: <CompatMessage>".
extern const Error ErrIncompatible;

// The Dutch explanation of a verdict for the peer p: empty for "ok", for the
// empty verdict (versions unknown) and for any other text.
std::string CompatMessage(std::string_view verdict, const protocol::Peer& p);

}  // namespace tb::server
