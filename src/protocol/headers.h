#pragma once

#include "base/headers.h"

namespace tb::protocol {

// The header type lives in src/base so that the HTTP transport can share it
// without depending on the protocol code.
using tb::EqualFold;
using tb::Headers;

}  // namespace tb::protocol
