#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tb::protocol {

// The one gate before a logical path becomes a local file. Accepts only
// clean, relative, slash-separated paths inside the peer's data layout:
//   data/{repos,releases,artifacts}/<more...> (third component not .incoming)
//   state/{tessik.db,secret.key}
//   state/{ssh,logos,avatars}/<more...>
// Returns the path unchanged when accepted, nullopt when refused. No accepted
// path can leave the directory it is joined to: it has no empty, "." or ".."
// component, no backslash, no NUL and no leading slash.
std::optional<std::string> CleanLogical(std::string_view p);
// The same test without the copy.
bool IsLogical(std::string_view p);

}  // namespace tb::protocol
