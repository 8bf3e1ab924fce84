#include "cli/dispatch.h"
#include "cli/serve.h"

namespace tb::cli {

HandlerTable Handlers() {
  // The client subcommands join this table as they are built; a name
  // without a handler is answered with the usage text.
  return HandlerTable{{"serve", serve}};
}

}  // namespace tb::cli
