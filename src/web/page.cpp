// The overview page: what it shows is gathered afresh for every view.

#include <string>
#include <vector>

#include "base/version.h"
#include "http/forms.h"
#include "web/format.h"
#include "web/ui.h"

namespace tb::web {

void UI::Index(const http::Request& req, http::Response& res) {
  std::string id = http::CookieValue(req.headers, kSessionCookie).value_or("");
  std::optional<Session> s = sessions_.Find(id);
  if (!s) return http::Redirect(res, "/login");
  View v;
  v.Set("CSRF", s->csrf);
  Flash f = sessions_.TakeFlash(id);
  if (!f.text.empty()) {
    View& flash = v.Add("FLASH");
    flash.Set("TEXT", f.text);
    flash.Show("ERR", f.isErr);
  }
  v.Set("VERSION", ProgramVersion);
  render(res, "index.html", v, *s_.Log);
}

}  // namespace tb::web
