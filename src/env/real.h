#pragma once

// The environment of a real run: the system's clocks, real waits, the
// volume's free space as the system reports it, every write admitted and
// no kill points.

#include "base/env.h"

namespace tb::env {

// The one real environment of the process. Never destroyed, so that work
// still running at the exit of the process may go on using it.
Env& Real();

}  // namespace tb::env
