#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {

// HTTP header fields as an ordered list whose names are compared without
// regard to case. The HTTP server, the HTTP client and the protocol code all
// use this one type, so none of them knows another's library.
class Headers {
 public:
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  // Adds a value, keeping earlier ones.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality, the comparison of header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tb
