#pragma once

// The page templates, compiled into the program, and the data they are
// filled with. The template engine stays inside templates.cpp: callers
// build a View, a tree of texts and repeated sections, and expand it.
//
// Every template starts in auto-escaping mode for HTML, so each value is
// escaped for where it stands (element text, attribute, URL attribute). A
// value in the middle of a URL is only HTML-escaped: percent-encode a path
// segment before it goes into a View.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb::web {

// The data of one template or of one repetition of a section.
class View {
 public:
  // {{KEY}} in the template. Values are looked up in the enclosing views
  // too, so a section can use a value of the page.
  void Set(std::string_view key, std::string_view value);
  // {{#NAME}}...{{/NAME}} shown once more, with the returned view as its
  // data. A section never added is hidden.
  View& Add(std::string_view section);
  // Shows the section once with no data of its own (when `on` holds).
  void Show(std::string_view section, bool on = true);

  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }
  const std::map<std::string, std::vector<View>, std::less<>>& Sections() const {
    return sections_;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::vector<View>, std::less<>> sections_;
};

// Parses the three templates ("index.html", "login.html" and "style.html",
// the style sheet both pages include) into the engine's cache and freezes
// it, so nothing is ever read from disk. Runs once per process; later calls
// give the first outcome. A failure is a build fault: the program stops.
[[nodiscard]] Result<void> LoadTemplates();

// The page of the named template filled with the view. Fails when the
// templates are not loaded or the name is not one of them.
Result<std::string> Expand(std::string_view name, const View& data);

}  // namespace tb::web
