#include "web/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <mutex>
#include <string>

#include "web/embedded.h"

namespace tb::web {

void View::Set(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
}

View& View::Add(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end())
    it = sections_.emplace(std::string(section), std::vector<View>{}).first;
  return it->second.emplace_back();
}

void View::Show(std::string_view section, bool on) {
  if (on) Add(section);
}

namespace {

// The one include: both pages put the style sheet into their head.
constexpr std::string_view kStyleInclude = "STYLE";
constexpr std::string_view kStyleTemplate = "style.html";

void fill(ctemplate::TemplateDictionary& d, const View& v) {
  for (const auto& [k, value] : v.Values()) {
    d.SetValue(ctemplate::TemplateString(k), ctemplate::TemplateString(value));
  }
  for (const auto& [name, repeats] : v.Sections()) {
    for (const View& r : repeats) {
      fill(*d.AddSectionDictionary(ctemplate::TemplateString(name)), r);
    }
  }
}

Result<void> load() {
  ctemplate::TemplateCache* cache = ctemplate::mutable_default_template_cache();
  for (const detail::Embedded& t : detail::kTemplates) {
    // Blank lines and lines holding only a template marker are dropped;
    // everything else stays as written, so no two words run together.
    if (!cache->StringToTemplateCache(ctemplate::TemplateString(t.name.data(), t.name.size()),
                                      t.content.data(), t.content.size(),
                                      ctemplate::STRIP_BLANK_LINES)) {
      return Fail(Error("template " + std::string(t.name) + " laat zich niet lezen"));
    }
  }
  // From here on a lookup never falls back to a file of the same name.
  cache->Freeze();
  return {};
}

}  // namespace

Result<void> LoadTemplates() {
  static std::once_flag once;
  static Result<void> loaded = Fail(Error("templates niet geladen"));
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

Result<std::string> Expand(std::string_view name, const View& data) {
  if (Result<void> l = LoadTemplates(); !l) return Fail(l.error());
  ctemplate::TemplateDictionary dict("page");
  fill(dict, data);
  dict.AddIncludeDictionary(ctemplate::TemplateString(kStyleInclude.data(), kStyleInclude.size()))
      ->SetFilename(ctemplate::TemplateString(kStyleTemplate.data(), kStyleTemplate.size()));
  std::string out;
  if (!ctemplate::ExpandTemplate(ctemplate::TemplateString(name.data(), name.size()),
                                 ctemplate::STRIP_BLANK_LINES, &dict, &out)) {
    return Fail(Error("template " + std::string(name) + " is niet uit te voeren"));
  }
  return out;
}

}  // namespace tb::web
