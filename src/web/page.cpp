// The overview page: what it shows is gathered afresh for every view.

#include "web/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "http/forms.h"
#include "server/server.h"
#include "web/charts.h"
#include "web/format.h"
#include "web/ui.h"

namespace tb::web {

namespace {

// Writes a plain decimal without grouping or unit; byte counts go through HumanBytes and Set
// instead.
void setNumber(View& v, std::string_view key, int64_t n) {
  v.Set(key, std::to_string(n));
}

// A text that is shown only when it is set, inside its own section.
void showText(View& v, std::string_view section, const std::string& text) {
  if (!text.empty()) v.Add(section).Set("TEXT", text);
}

// Plain markers get a value on every view, while optional facts go into a section of their own, so
// that the template can drop the label along with the value. IndexView calls this for the overview
// and the follow view alike.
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
  // Zero or fewer days leaves the whole GUARD section out rather than showing "0".
  if (st.KeepDays > 0) setNumber(v.Add("GUARD"), "KEEP_DAYS", st.KeepDays);
  v.Set("LAST_ARCHIVE", When(st.LastArchive));
  showText(v, "ARCHIVE_ERROR", st.ArchiveError);
  v.Set("ROLLBACK_STATE", RollbackStateText(st.Rollback.State));
  if (!st.Rollback.Archive.empty()) {
    // A restore after pairing runs under the rollback's record with this label.
    v.Add("ROLLBACK_ARCHIVE")
        .Set("NAME", st.Rollback.Archive == "restore" ? "herstel" : st.Rollback.Archive);
  }
  showText(v, "ROLLBACK_ERROR", st.Rollback.Error);
  v.Set("SERVER_VERSION", st.Version);
  v.Set("SERVER_ID", st.ServerID);
  setNumber(v, "PROTOCOL", st.Protocol);
  setNumber(v, "MIN_PROTOCOL", st.MinProtocol);
  // A protocol of 0 leaves out the whole PEER section, the other side's minimum and version
  // included.
  if (st.TessikProtocol != 0) {
    // Add returns a reference into the section's vector. It holds until the next Add of the same
    // section on the same view, which may move the elements, so fill a repeat before adding
    // another.
    View& peer = v.Add("PEER");
    setNumber(peer, "PEER_PROTOCOL", st.TessikProtocol);
    setNumber(peer, "PEER_MIN_PROTOCOL", st.TessikMinProtocol);
    showText(peer, "PEER_VERSION", st.TessikVersion);
  }
  // An empty Compat shows neither section, "ok" shows the first, and any other value the second.
  // The message below depends on its own text only.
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
  // 1 gives "vastgezet voor 1 dag", 30 gives "vastgezet voor 30 dagen"; zero or less reads as no
  // lock.
  o.Set("LOCK", m.ObjectLockDays > 0 ? "vastgezet voor " + std::to_string(m.ObjectLockDays) +
                                           (m.ObjectLockDays == 1 ? " dag" : " dagen")
                                     : std::string("zonder object lock"));
  showText(o, "OFFSITE_ERROR", m.LastError);
}

std::string_view workTitle(server::WorkKind k) {
  switch (k) {
    case server::WorkKind::Sync:
      return "Synchronisatie";
    case server::WorkKind::Archive:
      return "Archief maken";
    case server::WorkKind::Rollback:
      return "Rollback";
    case server::WorkKind::Restore:
      return "Herstel naar Tessik";
    case server::WorkKind::Offsite:
      return "Off-site upload";
  }
  // Reached only by a value that no case names; the job then has an empty title.
  return "";
}

// jobView leaves the STEP section out for None, so the empty text does not reach the page from
// there.
std::string_view stepText(server::PushStep s) {
  switch (s) {
    case server::PushStep::None:
      return "";
    case server::PushStep::Checking:
      return "Tessik controleren";
    case server::PushStep::Unpacking:
      return "archief uitpakken";
    case server::PushStep::Indexing:
      return "index opbouwen";
    case server::PushStep::Pushing:
      return "gegevens naar Tessik sturen";
    case server::PushStep::WaitingUp:
      return "wachten tot Tessik weer antwoordt";
  }
  return "";
}

// The position in kWorkKindNames is taken as the enum value, so the table must keep the order of
// WorkKind. The match is exact, and an unknown name gives nullopt, which outcomeView answers with
// a neutral text. jobView reads the same table in the other direction.
std::optional<server::WorkKind> kindNamed(std::string_view name) {
  for (std::size_t i = 0; i < server::kWorkKinds; ++i) {
    if (server::kWorkKindNames[i] == name) return static_cast<server::WorkKind>(i);
  }
  return std::nullopt;
}

// One running job: its bar when the total is known, else a bar without a
// value (the browser shows it as busy).
void jobView(View& parent, const server::WorkProgress& w) {
  View& job = parent.Add("JOB");
  job.Set("KIND", server::kWorkKindNames[static_cast<std::size_t>(w.Kind)]);
  job.Set("TITLE", workTitle(w.Kind));
  if (!w.Since.IsZero()) job.Add("SINCE").Set("TEXT", When(w.Since));
  if (w.Step != server::PushStep::None) job.Add("STEP").Set("TEXT", stepText(w.Step));
  if (w.ExpectedBytes > 0) {
    // Counters are read one by one: done may run a moment ahead.
    int64_t done = std::clamp<int64_t>(w.DoneBytes, 0, w.ExpectedBytes);
    // Computed in double because done * 1000 would overflow int64_t from about 9.2e15 bytes. The
    // cast cuts off instead of rounding: 1999 of 2000 bytes gives 999.5, so 999 permille and 99
    // percent, and the bar does not look full too early.
    int64_t permille = static_cast<int64_t>(static_cast<double>(done) * 1000.0 /
                                            static_cast<double>(w.ExpectedBytes));
    View& bar = job.Add("BAR");
    setNumber(bar, "PERMILLE", permille);
    setNumber(bar, "PERCENT", permille / 10);
    bar.Set("DONE", HumanBytes(done));
    bar.Set("EXPECTED", HumanBytes(w.ExpectedBytes));
  } else {
    job.Show("BUSY");
  }
  // Independent of the byte total: a job can show a busy bar and still count files. The done count
  // is capped at the expected one for the same reason as the bytes.
  if (w.ExpectedFiles > 0) {
    View& files = job.Add("FILES");
    setNumber(files, "DONE_FILES", std::min(w.DoneFiles, w.ExpectedFiles));
    setNumber(files, "EXPECTED_FILES", w.ExpectedFiles);
  }
  // Other kinds of work get no MOVED line.
  if (w.Kind == server::WorkKind::Sync) {
    job.Add("MOVED").Set("TEXT", HumanBytes(w.MovedBytes) + " opgehaald");
  } else if (w.Kind == server::WorkKind::Archive) {
    job.Add("MOVED").Set("TEXT", HumanBytes(w.MovedBytes) + " geschreven");
  }
}

// How the work that was followed ended, once nothing runs any more.
void outcomeView(View& panel, const PageData& d) {
  const server::Status& st = d.Status;
  std::string text;
  bool failed = false;
  // The followed kind decides which part of the status tells the result. With no kind, or an
  // unknown one, there is nothing to report on.
  std::optional<server::WorkKind> kind = kindNamed(d.FollowKind);
  if (!kind) {
    text = "Er loopt nu niets.";
  } else if (*kind == server::WorkKind::Sync) {
    // The error text is the only sign of failure here: empty means the last sync counts as
    // successful, and its statistics are shown.
    failed = !st.SyncError.empty();
    text = failed ? "Synchronisatie mislukt: " + st.SyncError
                  : fmt::format(
                        "Synchronisatie klaar ({}): {} bestanden, {} opgehaald ({}), {} "
                        "verwijderd.",
                        When(st.LastSync), st.LastStats.Files, st.LastStats.Downloaded,
                        HumanBytes(st.LastStats.Bytes), st.LastStats.Deleted);
  } else if (*kind == server::WorkKind::Archive) {
    failed = !st.ArchiveError.empty();
    text = failed ? "Archief maken mislukt: " + st.ArchiveError
                  : "Archief klaar; het laatste is van " + When(st.LastArchive) + ".";
  } else {
    // A restore keeps its result in the rollback record, so both read st.Rollback and differ in
    // the leading word. A state other than "done" or "failed", such as "idle", gives the neutral
    // text.
    std::string what = *kind == server::WorkKind::Restore ? "Herstel" : "Rollback";
    const server::RollbackStatus& rb = st.Rollback;
    failed = rb.State == "failed";
    if (rb.State == "done") {
      text = what + " klaar (" + When(rb.At) + ").";
    } else if (failed) {
      text = what + " mislukt: " + rb.Error;
    } else {
      text = "Er loopt nu niets.";
    }
  }
  View& o = panel.Add("OUTCOME");
  o.Set("TEXT", text);
  o.Show("ERR", failed);
}

// The panel of running work, on the follow view only.
void workView(View& v, const PageData& d) {
  // Running jobs come first, then a waiting rollback, then a waiting sync; the outcome appears
  // only when none of these was added. WorkPending makes the same tests to decide on refreshing.
  // Change both together, or the page stops refreshing while work is still to come, or goes on
  // refreshing beneath an outcome.
  View& panel = v.Add("WORK");
  bool any = false;
  for (const server::WorkProgress& w : d.Work) {
    if (!w.Running) continue;
    jobView(panel, w);
    any = true;
  }
  const server::WorkProgress& rollback =
      d.Work[static_cast<std::size_t>(server::WorkKind::Rollback)];
  // The record says "running" from before the job gets its turn, so without a running job it is
  // waiting. Restore is tested too because it uses the same record; otherwise a restore in
  // progress would also be announced as a waiting rollback.
  if (d.Status.Rollback.State == "running" && !rollback.Running &&
      !d.Work[static_cast<std::size_t>(server::WorkKind::Restore)].Running) {
    panel.Add("QUEUED").Set("TEXT", "Rollback wacht tot ander werk klaar is.");
    any = true;
  }
  // With SyncsBefore at 4, a count of 4 means the requested sync has not been counted yet, and 5
  // ends the wait. The default of -1 switches the test off.
  if (!any && d.FollowKind == "sync" && d.SyncsBefore >= 0 && d.Status.Syncs <= d.SyncsBefore) {
    panel.Add("QUEUED").Set("TEXT", "Synchronisatie wacht op haar beurt.");
    any = true;
  }
  if (!any) outcomeView(panel, d);
}

// A default Flash has empty text, so a view without a message adds no box at all.
void flashView(View& v, const Flash& f, std::string_view where) {
  if (f.text.empty()) return;
  View& box = v.Add(where);
  box.Set("TEXT", f.text);
  box.Show("ERR", f.isErr);
}

// Where a flash of the settings form goes: under the field whose key
// begins the error text, otherwise above the form.
std::string_view fieldOfError(const PageData& d) {
  // The result points into d.Config.Fields and is valid as long as d is. Empty means that no field
  // was recognised, and IndexView then puts the message above the form.
  if (!d.Flash.isErr || d.Flash.section != "config") return {};
  constexpr std::string_view kLead = "Instellingen opslaan mislukt: ";
  std::string_view text = d.Flash.text;
  if (text.starts_with(kLead)) text.remove_prefix(kLead.size());
  for (const server::ConfigField& f : d.Config.Fields) {
    // The character after the key must end it, so that a key which begins a longer one does not
    // match: "min_free" is no match for "min_free_mb: ...", where "_" follows, but "min_free_mb"
    // is, by its colon.
    if (text.starts_with(f.Key) &&
        (text.size() == f.Key.size() || text[f.Key.size()] == ':' || text[f.Key.size()] == ' ')) {
      return f.Key;
    }
  }
  return {};
}

}  // namespace

std::string RollbackStateText(std::string_view state) {
  if (state == "idle") return "geen";
  if (state == "running") return "bezig";
  if (state == "done") return "klaar";
  if (state == "failed") return "mislukt";
  // An unknown state is shown as it came rather than hidden.
  return std::string(state);
}

// IndexView turns this into the REFRESH section, so the follow page reloads while it is true and
// comes to rest on the outcome.
bool WorkPending(const PageData& d) {
  for (const server::WorkProgress& w : d.Work) {
    if (w.Running) return true;
  }
  if (d.Status.Rollback.State == "running") return true;
  return d.FollowKind == "sync" && d.SyncsBefore >= 0 && d.Status.Syncs <= d.SyncsBefore;
}

// Reads nothing but d, so the same data gives the same view. Both views are filled from here;
// Follow chooses between the WORK panel and the FULL section, and the remaining values are set
// either way.
View IndexView(const PageData& d) {
  View v;
  v.Set("CSRF", d.CSRF);
  v.Set("VERSION", d.Version);
  // A form's result stands in the section it came from, so that it is in
  // view where the browser lands; everything else at the top.
  std::string_view errField = fieldOfError(d);
  const std::string& sec = d.Flash.section;
  // The follow view has no forms for a message to stand beside, so its flash goes to the top
  // whatever its section.
  if (d.Follow || sec.empty()) {
    flashView(v, d.Flash, "FLASH");
  } else if (sec == "connect") {
    flashView(v, d.Flash, "FLASH_CONNECT");
  } else if (sec == "config") {
    // With a field recognised, the message is added as FIELD_ERROR in the loop over the fields
    // below; showing it here as well would print it twice.
    if (errField.empty()) flashView(v, d.Flash, "FLASH_CONFIG");
  } else if (sec == "archives") {
    flashView(v, d.Flash, "FLASH_ARCHIVES");
  } else {
    // A section name not listed above still gets its message shown, at the top.
    flashView(v, d.Flash, "FLASH");
  }
  if (d.Follow) {
    v.Set("TITLE", "Voortgang · tessik-backup");
    if (WorkPending(d)) v.Show("REFRESH");
    workView(v, d);
  } else {
    v.Set("TITLE", "tessik-backup");
    v.Show("FULL");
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
  v.Set("LAST_SYNC_OK", When(d.LastSyncOK));
  v.Set("ARCHIVE_BYTES", HumanBytes(d.ArchiveBytes));
  v.Set("NEXT_ARCHIVE",
        d.NextArchive.IsZero() ? std::string("na de eerste geslaagde sync") : When(d.NextArchive));
  v.Set("MIN_FREE", HumanBytes(static_cast<int64_t>(
                        std::min<uint64_t>(d.MinFree, std::numeric_limits<int64_t>::max()))));
  // Unknown free space gives no warning, and neither does space exactly equal to the minimum. A
  // minimum of 0 can never trigger it.
  if (d.FreeBytes && *d.FreeBytes < d.MinFree) v.Show("FREE_LOW");

  // A failed pairing comes back open with what was typed (never the key).
  auto typed = [&](std::string_view key) -> const std::string* {
    // Null means that the form did not hold this key, and the stored value is used. A key typed as
    // empty gives a pointer to an empty string, so a field the user cleared stays cleared.
    auto it = d.Flash.typed.find(key);
    return it == d.Flash.typed.end() ? nullptr : &it->second;
  };
  const bool connectFailed = d.Flash.isErr && sec == "connect";
  const std::string* url = connectFailed ? typed("url") : nullptr;
  v.Set("CONNECT_URL", url ? *url : st.TessikURL);
  if (connectFailed) v.Show("CONNECT_OPEN");
  const std::string* choice = connectFailed ? typed("on_conflict") : nullptr;
  std::string_view chosen = choice ? std::string_view(*choice) : std::string_view();
  // Exactly one of the three is shown; a missing or unrecognised choice counts as none chosen.
  v.Show(chosen == "wipe" ? "CHOSE_WIPE" : chosen == "restore" ? "CHOSE_RESTORE" : "CHOSE_NONE");
  v.Set("KEY_PLACEHOLDER", std::string(BackupKeyPrefix) + "\u2026");

  v.Show("RESTART_PENDING", d.Config.Restart);
  for (const server::ConfigField& f : d.Config.Fields) {
    View& field = v.Add("FIELD");
    field.Set("KEY", f.Key);
    field.Set("LABEL", f.Label);
    field.Set("HELP", f.Help);
    // Typed values return only after a failed save of this form. After a success, or a failure in
    // another section, the fields show the stored configuration.
    const std::string* kept = d.Flash.isErr && sec == "config" ? typed(f.Key) : nullptr;
    field.Set("VALUE", kept ? *kept : f.Value);
    if (!errField.empty() && errField == f.Key) {
      View& e = field.Add("FIELD_ERROR");
      e.Set("TEXT", d.Flash.text);
    }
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
      // Without a record, or before its first reading back: "nog niet".
      auto check = d.Checks.find(a.Name);
      // A damaged archive gets the DAMAGED mark in place of its check date. Without a record the
      // zero Time is passed on, which When writes as "nog niet".
      if (check != d.Checks.end() && check->second.Damaged) {
        row.Show("DAMAGED");
      } else {
        row.Set("CHECKED", When(check != d.Checks.end() ? check->second.CheckedAt : Time()));
      }
    }
  }

  // Drawn here from numbers alone, so the page takes them as markup.
  std::string archives = ArchiveSizeChart(d.History), syncs = SyncChart(d.History);
  // Follow leaves d.History empty, so its view has the two "no chart" sections.
  if (archives.empty()) {
    v.Show("NO_ARCHIVE_CHART");
  } else {
    v.Add("ARCHIVE_CHART").Set("SVG", archives);
  }
  if (syncs.empty()) {
    v.Show("NO_SYNC_CHART");
  } else {
    v.Add("SYNC_CHART").Set("SVG", syncs);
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

namespace {

// Everything both views show, gathered afresh for each.
PageData gather(server::Server& s, const Session& sess, Flash f) {
  // The values are read one after another, not as one snapshot: Status comes first and Progress
  // near the end, so work can start or finish in between. WorkPending and workView judge the same
  // d, so within one page they agree.
  PageData d;
  d.CSRF = sess.csrf;
  d.Status = s.Status();
  d.Config = s.ConfigView();
  d.Actions = server::Api(s).Actions();
  d.Version = std::string(ProgramVersion);
  // A null uploader leaves d.Offsite unset, and IndexView then omits the section.
  if (const offsite::Uploader* up = s.Offsite()) d.Offsite = up->Snapshot();
  if (Result<std::vector<archive::Archive>> list = s.ListArchives()) d.Archives = std::move(*list);
  d.Checks = s.ArchiveChecks();
  for (const archive::Archive& a : d.Archives) {
    // On overflow the sum is pinned to the maximum instead of wrapping to a negative total. Later
    // sizes overflow again and keep it there.
    if (__builtin_add_overflow(d.ArchiveBytes, a.Size, &d.ArchiveBytes)) {
      d.ArchiveBytes = std::numeric_limits<int64_t>::max();
    }
  }
  d.FreeBytes = s.FreeSpace();
  config::Config cfg = s.Config();
  // Megabytes become bytes by a shift of 20: 500 gives 524288000. Zero or less means no minimum. A
  // value too large to shift within int64_t becomes the uint64_t maximum, which IndexView caps
  // again before formatting.
  d.MinFree = cfg.MinFreeMB <= 0 ? 0
              : cfg.MinFreeMB > (std::numeric_limits<int64_t>::max() >> 20)
                  ? std::numeric_limits<uint64_t>::max()
                  : static_cast<uint64_t>(cfg.MinFreeMB) << 20;
  // The loop makes one once the interval has passed since the last and a
  // sync has succeeded; with no archive known it waits for that sync.
  if (!d.Status.LastArchive.IsZero()) d.NextArchive = d.Status.LastArchive + cfg.ArchiveInterval;
  d.LastSyncOK = s.SyncRecord().second;
  d.Work = s.Progress();
  d.Flash = std::move(f);
  return d;
}

}  // namespace

void UI::Index(const http::Request& req, http::Response& res) {
  // A missing cookie becomes the empty id, which Find refuses, so it ends at the login page like
  // an expired session.
  std::string id = http::CookieValue(req.headers, kSessionCookie).value_or("");
  std::optional<Session> s = sessions_.Find(id);
  if (!s) return http::Redirect(res, "/login");
  // Taking the flash clears it, so this happens only once the session is known and the page will
  // be built.
  PageData d = gather(s_, *s, sessions_.TakeFlash(id));
  // Read here rather than in gather because the follow view draws no charts and reloads often.
  d.History = s_.HistoryEntries();
  Render(res, "index.html", IndexView(d), s_.Log());
}

void UI::Follow(const http::Request& req, http::Response& res) {
  std::string id = http::CookieValue(req.headers, kSessionCookie).value_or("");
  std::optional<Session> s = sessions_.Find(id);
  if (!s) return http::Redirect(res, "/login");
  PageData d = gather(s_, *s, sessions_.TakeFlash(id));
  d.Follow = true;
  // For example "werk=sync&na=4" follows a sync until the count passes 4. A query that does not
  // parse leaves the kind empty and SyncsBefore at -1, and the page is still shown.
  Result<http::Values> q = http::ParseQuery(req.query);
  if (q) {
    d.FollowKind = q->Get("werk");
    // A negative or unreadable count is ignored, which leaves the waiting test switched off.
    if (auto n = ParseInt64(q->Get("na")); n && *n >= 0) d.SyncsBefore = *n;
  }
  Render(res, "index.html", IndexView(d), s_.Log());
}

}  // namespace tb::web
