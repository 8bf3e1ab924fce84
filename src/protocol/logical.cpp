#include "protocol/logical.h"

#include <algorithm>
#include <array>
#include <vector>

#include "protocol/detail.h"

namespace tb::protocol {

namespace {

constexpr std::array<std::string_view, 3> dataDirs{"repos", "releases", "artifacts"};
constexpr std::array<std::string_view, 2> stateFiles{"tessik.db", "secret.key"};
constexpr std::array<std::string_view, 3> stateDirs{"ssh", "logos", "avatars"};

std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(p.substr(start));
      return parts;
    }
    parts.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

namespace detail {

bool has(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace detail

using detail::has;

std::optional<std::string> CleanLogical(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos || p.front() == '/') {
    return std::nullopt;
  }
  // A path equal to its lexical clean form has no empty, "." or ".."
  // component (a leading ".." survives cleaning, so it is refused here too);
  // checking the components directly is the same test.
  std::vector<std::string_view> parts = split(p);
  for (std::string_view c : parts) {
    if (c.empty() || c == "." || c == "..") return std::nullopt;
  }
  if (parts.size() < 2) return std::nullopt;
  if (parts[0] == "data") {
    if (parts.size() < 3 || !has(dataDirs, parts[1]) || parts[2] == ".incoming") {
      return std::nullopt;
    }
    return std::string(p);
  }
  if (parts[0] == "state") {
    bool ok = parts.size() == 2 ? has(stateFiles, parts[1]) : has(stateDirs, parts[1]);
    if (!ok) return std::nullopt;
    return std::string(p);
  }
  return std::nullopt;
}

}  // namespace tb::protocol
