#include "cli/dispatch.h"

namespace tb::cli {

HandlerTable Handlers() {
  // serve and the client subcommands join this table as they are built; a
  // name without a handler is answered with the usage text.
  return HandlerTable{};
}

}  // namespace tb::cli
