// Feeds arbitrary bytes to CleanLogical. Every accepted path must come back
// unchanged, already be in clean form, and stay inside the directory it is
// joined to after lexical normalisation.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/logical.h"

namespace {

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "clean_logical_fuzz: %s: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> got = tb::protocol::CleanLogical(input);
  if (!got) return 0;
  if (*got != input) fail("accepted path changed", input);

  namespace fs = std::filesystem;
  const fs::path base("/srv/tessik-backup/mirror");
  const fs::path joined = (base / *got).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") {
    fail("accepted path leaves the base directory", input);
  }
  if (rel.generic_string() != input) fail("accepted path is not in clean form", input);
  // The base must be a true prefix, component by component.
  auto b = base.begin();
  auto j = joined.begin();
  for (; b != base.end(); ++b, ++j) {
    if (j == joined.end() || *b != *j) fail("joined path lost its base", input);
  }
  return 0;
}
