// The overview page: what it shows is gathered afresh for every view.

#include "web/page.h"

#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "http/forms.h"
#include "web/format.h"
#include "web/ui.h"

namespace tb::web {

View indexView(const PageData& d) {
  View v;
  v.Set("CSRF", d.CSRF);
  v.Set("VERSION", d.Version);
  if (!d.Flash.empty()) {
    View& f = v.Add("FLASH");
    f.Set("TEXT", d.Flash);
    f.Show("ERR", d.FlashErr);
  }

  if (d.Archives.empty()) {
    v.Show("NO_ARCHIVES");
  } else {
    View& list = v.Add("HAS_ARCHIVES");
    for (const archive::Archive& a : d.Archives) {
      View& row = list.Add("ARCHIVE");
      row.Set("NAME", a.Name);
      // Names are checked by the store, but the link must not depend on it.
      row.Set("NAME_IN_PATH", escapePathSegment(a.Name));
      row.Set("CREATED", when(a.CreatedAt));
      row.Set("SIZE", humanBytes(a.Size));
    }
  }

  for (const server::Action& a : d.Actions) {
    View& row = v.Add("ACTION");
    row.Set("METHOD", a.Method);
    row.Set("PATH", a.Path);
    row.Set("TITLE", a.Title);
    row.Show("SIGNED", a.Signed);
  }
  return v;
}

void UI::Index(const http::Request& req, http::Response& res) {
  std::string id = http::CookieValue(req.headers, kSessionCookie).value_or("");
  std::optional<Session> s = sessions_.Find(id);
  if (!s) return http::Redirect(res, "/login");
  PageData d;
  d.CSRF = s->csrf;
  d.Actions = s_.Actions();
  d.Version = std::string(ProgramVersion);
  if (Result<std::vector<archive::Archive>> list = s_.ListArchives()) d.Archives = std::move(*list);
  Flash f = sessions_.TakeFlash(id);
  d.Flash = std::move(f.text);
  d.FlashErr = f.isErr;
  render(res, "index.html", indexView(d), *s_.Log);
}

}  // namespace tb::web
