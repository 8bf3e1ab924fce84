// The overview page: what it shows is gathered afresh for every view.

#include "web/page.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "http/forms.h"
#include "server/server.h"
#include "web/format.h"
#include "web/ui.h"

namespace tb::web {

namespace {

void setNumber(View& v, std::string_view key, int64_t n) {
  v.Set(key, std::to_string(n));
}

// A text that is shown only when it is set, inside its own section.
void showText(View& v, std::string_view section, const std::string& text) {
  if (!text.empty()) v.Add(section).Set("TEXT", text);
}

void statusView(View& v, const server::Status& st) {
  v.Set("TESSIK", st.TessikURL.empty() ? "\u2014" : st.TessikURL);
  if (!st.InstanceID.empty()) v.Add("INSTANCE").Set("ID", st.InstanceID);
  v.Set("LAST_SYNC", When(st.LastSync));
  showText(v, "SYNC_ERROR", st.SyncError);
  setNumber(v, "FILES", st.LastStats.Files);
  setNumber(v, "DOWNLOADED", st.LastStats.Downloaded);
  v.Set("DOWNLOADED_BYTES", HumanBytes(st.LastStats.Bytes));
  setNumber(v, "DELETED", st.LastStats.Deleted);
  setNumber(v, "SYNCS", st.Syncs);
  setNumber(v, "NOTIFIES", st.Notifies);
  v.Set("MIRROR_BYTES", HumanBytes(st.MirrorBytes));
  setNumber(v, "ARCHIVE_COUNT", st.Archives);
  if (st.KeepDays > 0) setNumber(v.Add("GUARD"), "KEEP_DAYS", st.KeepDays);
  v.Set("LAST_ARCHIVE", When(st.LastArchive));
  showText(v, "ARCHIVE_ERROR", st.ArchiveError);
  v.Set("ROLLBACK_STATE", st.Rollback.State);
  if (!st.Rollback.Archive.empty()) v.Add("ROLLBACK_ARCHIVE").Set("NAME", st.Rollback.Archive);
  showText(v, "ROLLBACK_ERROR", st.Rollback.Error);
  v.Set("SERVER_VERSION", st.Version);
  v.Set("SERVER_ID", st.ServerID);
  setNumber(v, "PROTOCOL", st.Protocol);
  setNumber(v, "MIN_PROTOCOL", st.MinProtocol);
  if (st.TessikProtocol != 0) {
    View& peer = v.Add("PEER");
    setNumber(peer, "PEER_PROTOCOL", st.TessikProtocol);
    setNumber(peer, "PEER_MIN_PROTOCOL", st.TessikMinProtocol);
    showText(peer, "PEER_VERSION", st.TessikVersion);
  }
  v.Show("COMPAT_OK", st.Compat == "ok");
  v.Show("COMPAT_BAD", !st.Compat.empty() && st.Compat != "ok");
  if (!st.CompatMessage.empty()) v.Add("COMPAT").Set("MESSAGE", st.CompatMessage);
}

// The off-site copies in one line: last upload, copies, encrypted or not,
// locked for how long, and the last error.
void offsiteView(View& v, const offsite::Metrics& m) {
  View& o = v.Add("OFFSITE");
  o.Set("LAST_UPLOAD", When(m.LastUpload));
  // Until the first listing the bucket's count is not known.
  o.Set("COPIES", m.RemoteArchives < 0 ? std::string("\u2014") : std::to_string(m.RemoteArchives));
  o.Set("ENCRYPTED", m.Encrypted ? "versleuteld met age" : "niet versleuteld");
  o.Set("LOCK", m.ObjectLockDays > 0 ? "vastgezet voor " + std::to_string(m.ObjectLockDays) +
                                           (m.ObjectLockDays == 1 ? " dag" : " dagen")
                                     : std::string("zonder object lock"));
  showText(o, "OFFSITE_ERROR", m.LastError);
}

}  // namespace

View IndexView(const PageData& d) {
  View v;
  v.Set("CSRF", d.CSRF);
  v.Set("VERSION", d.Version);
  if (!d.Flash.empty()) {
    View& f = v.Add("FLASH");
    f.Set("TEXT", d.Flash);
    f.Show("ERR", d.FlashErr);
  }

  const server::Status& st = d.Status;
  if (st.Connected) {
    v.Add("PAIRED").Set("URL", st.TessikURL);
  } else {
    v.Show("UNPAIRED");
  }
  statusView(v, st);
  // Only here and in /metrics: the status document goes to the paired
  // instance too, and the free space of this machine is none of its business.
  v.Set("FREE", d.FreeBytes ? HumanBytes(static_cast<int64_t>(std::min<uint64_t>(
                                  *d.FreeBytes, std::numeric_limits<int64_t>::max())))
                            : "onbekend");
  if (d.Offsite) offsiteView(v, *d.Offsite);
  v.Set("CONNECT_URL", st.TessikURL);
  v.Set("KEY_PLACEHOLDER", std::string(BackupKeyPrefix) + "\u2026");

  v.Show("RESTART_PENDING", d.Config.Restart);
  for (const server::ConfigField& f : d.Config.Fields) {
    View& field = v.Add("FIELD");
    field.Set("KEY", f.Key);
    field.Set("LABEL", f.Label);
    field.Set("HELP", f.Help);
    field.Show("RESTART", f.Restart);
    field.Set("VALUE", f.Value);
  }
  v.Set("DATA_DIR", d.Config.DataDir);

  if (d.Archives.empty()) {
    v.Show("NO_ARCHIVES");
  } else {
    View& list = v.Add("HAS_ARCHIVES");
    for (const archive::Archive& a : d.Archives) {
      View& row = list.Add("ARCHIVE");
      row.Set("NAME", a.Name);
      // Names are checked by the store, but the link must not depend on it.
      row.Set("NAME_IN_PATH", EscapePathSegment(a.Name));
      row.Set("CREATED", When(a.CreatedAt));
      row.Set("SIZE", HumanBytes(a.Size));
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
  d.Status = s_.Status();
  d.Config = s_.ConfigView();
  d.Actions = server::Api(s_).Actions();
  d.Version = std::string(ProgramVersion);
  if (const offsite::Uploader* up = s_.Offsite()) d.Offsite = up->Snapshot();
  if (Result<std::vector<archive::Archive>> list = s_.ListArchives()) d.Archives = std::move(*list);
  d.FreeBytes = s_.FreeSpace();
  Flash f = sessions_.TakeFlash(id);
  d.Flash = std::move(f.text);
  d.FlashErr = f.isErr;
  Render(res, "index.html", IndexView(d), s_.Log());
}

}  // namespace tb::web
