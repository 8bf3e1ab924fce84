#pragma once

// The template files as the build embeds them (generated templates.gen.cpp).

#include <array>
#include <string_view>

namespace tb::web::detail {

struct Embedded {
  std::string_view name;     // the file name, which is the template's name
  std::string_view content;  // the file's bytes
};

extern const std::array<Embedded, 3> kTemplates;

}  // namespace tb::web::detail
