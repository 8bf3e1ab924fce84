/*
 * Adds serve to the client commands, completing the table for Dispatch.
 */
#include "cli/client.h"
#include "cli/dispatch.h"
#include "cli/serve.h"

namespace tb::cli {

HandlerTable Handlers() {
  HandlerTable table = ClientCommands();
  table.emplace("serve", serve);
  return table;
}

}  // namespace tb::cli
