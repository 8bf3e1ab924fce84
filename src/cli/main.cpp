#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "web/templates.h"

int main(int argc, char** argv) {
  // The page templates are part of the program: one that does not parse is
  // a build fault, and nothing should run with it.
  if (tb::Result<void> t = tb::web::LoadTemplates(); !t) {
    std::cerr << "tessik-backup: " << t.error().Message() << "\n";
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tb::cli::Dispatch(args, std::cin, std::cout, std::cerr, tb::cli::Handlers());
}
