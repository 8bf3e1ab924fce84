#pragma once

#include "config/config.h"

namespace tb::config {

// A configuration with every default filled in.
inline Config DefaultConfig() {
  Config c;
  c.Defaults();
  return c;
}

}  // namespace tb::config
