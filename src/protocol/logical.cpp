#include "protocol/logical.h"

#include <algorithm>
#include <array>

#include "protocol/detail.h"

namespace tb::protocol {

namespace {

constexpr std::array<std::string_view, 3> dataDirs{"repos", "releases", "artifacts"};
constexpr std::array<std::string_view, 2> stateFiles{"tessik.db", "secret.key"};
constexpr std::array<std::string_view, 3> stateDirs{"ssh", "logos", "avatars"};

}  // namespace

namespace detail {

bool has(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace detail

using detail::has;

bool IsLogical(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos || p.front() == '/') {
    return false;
  }
  // A path equal to its lexical clean form has no empty, "." or ".."
  // component (a leading ".." survives cleaning, so it is refused here too);
  // checking the components directly is the same test. The first three are
  // kept for the layout rules; the sync asks this of every manifest entry,
  // so nothing is allocated.
  std::array<std::string_view, 3> first;
  std::size_t parts = 0, start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view c = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (parts < first.size()) first[parts] = c;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts < 2) return false;
  if (first[0] == "data") return parts >= 3 && has(dataDirs, first[1]) && first[2] != ".incoming";
  if (first[0] == "state") return parts == 2 ? has(stateFiles, first[1]) : has(stateDirs, first[1]);
  return false;
}

std::optional<std::string> CleanLogical(std::string_view p) {
  if (!IsLogical(p)) return std::nullopt;
  return std::string(p);
}

}  // namespace tb::protocol
