// The figures for monitoring: what a scrape gathers and its text. Who may
// read them is the admin API's to decide (api.cpp).

#include "server/metrics.h"

#include <array>
#include <limits>
#include <vector>

#include "archive/store.h"
#include "base/version.h"
#include "offsite/uploader.h"
#include "protocol/protocol.h"
#include "server/server.h"

namespace tb::server {

namespace {

// HELP text: backslash and line feed escaped.
std::string helpText(std::string_view s) {
  std::string out;
  // Byte by byte is enough for UTF-8: the bytes of a multi-byte character are never equal to an
  // ASCII one, so "kopieën" passes unchanged. A bare line feed would end the HELP line early and
  // turn the rest into a broken line.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  // The quote is escaped here and not in HELP text because a label value stands between quotes:
  // a"b becomes a\"b, where a bare quote would end the value after a.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Unix seconds with the fraction as far as needed: 1700000000.25. The zero
// (unset) time is 0, so that "time() - x" of a time that never came is large.
std::string seconds(Time t) {
  if (t.IsZero()) return "0";
  int64_t sec = t.UnixSeconds();
  int64_t nsec = t.Nanos();
  std::string sign;
  if (sec < 0 && nsec > 0) {  // -1.5 s is stored as -2 s + 0.5 s
    // Nanos counts upwards from the whole second, so a negative time is turned round. For -1.5 the
    // stored -2 and 500000000 become -1 and 500000000. For -0.25 the stored -1 and 750000000
    // become 0 and 250000000; the number 0 has lost its minus, so sign supplies it.
    sec += 1;
    nsec = 1'000'000'000 - nsec;
    if (sec == 0) sign = "-";
  }
  std::string out = sign + std::to_string(sec);
  if (nsec == 0) return out;
  std::string frac = std::to_string(nsec);
  // Padded to nine digits before the trailing zeros go: 50000000 ns becomes 050000000 and then 05,
  // giving .05 and not .5. As nsec is not 0 here, there is a last non-zero digit to find.
  frac.insert(0, 9 - frac.size(), '0');
  frac.erase(frac.find_last_not_of('0') + 1);
  return out + "." + frac;
}

// Builds the text exposition format in one string. Family writes the HELP and TYPE lines, and its
// samples must follow before the next Family, as the format wants a family's lines together. Both
// add the same prefix, so names are passed without it and must match between the two calls.
class Text {
 public:
  void Gauge(std::string_view name, std::string_view help, std::string_view value) {
    Family(name, "gauge", help);
    Sample(name, "", value);
  }
  void Gauge(std::string_view name, std::string_view help, int64_t value) {
    Gauge(name, help, std::to_string(value));
  }
  void Counter(std::string_view name, std::string_view help, int64_t value) {
    Family(name, "counter", help);
    Sample(name, "", std::to_string(value));
  }
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP tessik_backup_").append(name).append(" ").append(helpText(help));
    out_.append("\n# TYPE tessik_backup_").append(name).append(" ").append(type).append("\n");
  }
  // labels: name="value" pairs as written, or "".
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    // Labels go in unchanged, so the caller escapes values with labelValue where they can hold
    // special characters.
    out_.append("tessik_backup_").append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  // Moves the text out, so it is the last call on a Text.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Returns int64_t so that the result fits the number overload of Gauge and the sums of writeWork.
int64_t flag(bool b) {
  return b ? 1 : 0;
}

// Sizes added up without overflowing: a sum beyond the range stops at its
// end, as the status's mirror size does.
void addSaturating(int64_t& sum, int64_t v) {
  // The builtin stores the wrapped result in sum even when it overflows, and the next line
  // replaces it. Overflow needs two values of the same sign, so the sign of v tells which end was
  // passed: the maximum less 10, plus 20, stays at the maximum.
  if (__builtin_add_overflow(sum, v, &sum)) {
    sum = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// One sample per kind of work, so that a graph of a kind is one series;
// the kind is the position in the array. Off-site uploads only with
// off-site copies.
void writeWork(Text& t, const std::array<WorkProgress, kWorkKinds>& work, bool offsite) {
  // One call writes a whole family, looping over the kinds inside it; looping over the kinds
  // outside would scatter a family's samples. The parameter value is the function that picks the
  // figure from a WorkProgress.
  auto family = [&](std::string_view name, std::string_view help, auto value) {
    t.Family(name, "gauge", help);
    for (std::size_t i = 0; i < kWorkKinds; ++i) {
      if (static_cast<WorkKind>(i) == WorkKind::Offsite && !offsite) continue;
      t.Sample(name, "kind=\"" + std::string(kWorkKindNames[i]) + "\"",
               std::to_string(value(work[i])));
    }
  };
  family("work_running", "1 zolang werk van deze soort loopt, anders 0.",
         [](const WorkProgress& w) { return flag(w.Running); });
  family("work_done_bytes", "Bytes die het lopende werk af heeft; 0 zonder lopend werk.",
         [](const WorkProgress& w) { return w.DoneBytes; });
  family("work_expected_bytes",
         "Bytes die het lopende werk in totaal verwacht; 0 zonder lopend werk of zolang het "
         "onbekend is.",
         [](const WorkProgress& w) { return w.ExpectedBytes; });
}

}  // namespace

// Takes all changing figures from f and asks the server nothing, so the text can be checked with
// made-up facts. A figure that is not known is left out where 0 would mislead; times that never
// came are written as 0.
std::string WriteMetrics(const MetricsFacts& f) {
  Text t;
  t.Family("build_info", "gauge", "Versie van tessik-backup; de waarde is altijd 1.");
  t.Sample("build_info", "version=\"" + labelValue(f.Version) + "\"", "1");
  t.Gauge("start_time_seconds", "Start van de dienst, in Unix-seconden.", seconds(f.Started));
  t.Gauge("paired", "1 als de server aan een Tessik gekoppeld is, anders 0.", flag(f.Paired));

  t.Gauge("last_sync_success_timestamp_seconds",
          "Einde van de laatste geslaagde sync sinds de start, in Unix-seconden; 0: nog geen.",
          seconds(f.LastSyncOK));
  t.Gauge("last_sync_failure_timestamp_seconds",
          "Einde van de laatste mislukte sync sinds de start, in Unix-seconden; 0: nog geen.",
          seconds(f.LastSyncFailed));
  t.Counter("syncs_total", "Syncs (pogingen) sinds de start.", f.Syncs);
  t.Counter("notifications_total", "Meldingen van Tessik sinds de start.", f.Notifies);
  t.Gauge("last_sync_downloaded_files", "Bestanden gedownload door de laatste sync.",
          f.LastStats.Downloaded);
  t.Gauge("last_sync_downloaded_bytes", "Bytes gedownload door de laatste sync.",
          f.LastStats.Bytes);
  t.Gauge("last_sync_deleted_files", "Bestanden verwijderd door de laatste sync.",
          f.LastStats.Deleted);
  t.Gauge("mirror_files", "Bestanden in de lokale kopie, volgens haar index.", f.MirrorFiles);
  t.Gauge("mirror_bytes", "Grootte van de lokale kopie in bytes, volgens haar index.",
          f.MirrorBytes);
  t.Counter("mirror_damaged_files_total",
            "Bestanden van de lokale kopie die sinds de start anders bleken dan de index zegt.",
            f.MirrorDamaged);

  t.Gauge("archives", "Aantal archieven.", f.Archives);
  t.Gauge("archives_bytes", "Totale grootte van de archieven in bytes.", f.ArchiveBytes);
  t.Gauge("last_archive_timestamp_seconds",
          "Tijd van het nieuwste archief, in Unix-seconden; 0: nog geen.", seconds(f.LastArchive));
  t.Gauge("last_archive_failed", "1 als de laatste archiefronde mislukte, anders 0.",
          flag(f.ArchiveFailed));
  t.Gauge("archive_last_verified_timestamp_seconds",
          "Laatste controle waarin het nieuwste archief in orde bleek, in Unix-seconden; 0: nog "
          "geen.",
          seconds(f.LastVerified));
  t.Gauge("archives_verified", "Archieven die de laatste 7 dagen gecontroleerd en in orde zijn.",
          f.ArchivesVerified);
  t.Gauge("archives_damaged", "Archieven die beschadigd bleken.", f.ArchivesDamaged);
  // Left out when unknown: a 0 would read as a full disk.
  if (f.FreeBytes) {
    t.Gauge("archive_volume_free_bytes", "Vrije bytes op de schijf van de archieven.",
            std::to_string(*f.FreeBytes));
  }

  t.Family("rollback_state", "gauge", "Toestand van de rollback: 1 bij de huidige, anders 0.");
  // Each state gets a sample on every scrape, so a series drops to 0 when the state passes and
  // does not vanish. A state outside these four would show as 0 on all of them.
  for (std::string_view state : {"idle", "running", "done", "failed"}) {
    t.Sample("rollback_state", "state=\"" + std::string(state) + "\"",
             state == f.Rollback ? "1" : "0");
  }
  if (!f.Compat.empty()) {
    t.Gauge("peer_compatible",
            "1 als Tessik en deze server elkaars protocol spreken, anders 0; ontbreekt zolang "
            "Tessik zijn versies niet heeft genoemd.",
            flag(f.Compat == protocol::kCompatOK));
  }

  writeWork(t, f.Work, f.Offsite.has_value());

  if (f.Offsite) {
    const offsite::Metrics& o = *f.Offsite;
    t.Gauge("offsite_last_upload_timestamp_seconds",
            "Einde van de laatste geslaagde off-site upload sinds de start, in Unix-seconden; 0: "
            "nog geen.",
            seconds(o.LastUpload));
    // A negative figure leaves its family out, so that a 0 means a listing that found nothing.
    // Count and size are tested separately.
    if (o.RemoteArchives >= 0) {
      t.Gauge("offsite_archives", "Archieven in de bucket bij de laatste lijst.", o.RemoteArchives);
    }
    if (o.RemoteBytes >= 0) {
      t.Gauge("offsite_archives_bytes",
              "Totale grootte van de archieven in de bucket bij de laatste lijst.", o.RemoteBytes);
    }
    t.Counter("offsite_uploaded_bytes_total", "Bytes die de opslag sinds de start aannam.",
              o.UploadedBytes);
    t.Counter("offsite_failed_uploads_total", "Opgegeven off-site uploads sinds de start.",
              o.FailedUploads);
    t.Counter("offsite_failed_deletions_total",
              "Mislukte verwijderingen in de bucket sinds de start.", o.FailedDeletions);
    t.Gauge("offsite_encrypted", "1 als de off-site kopieën met age versleuteld gaan, anders 0.",
            flag(o.Encrypted));
    t.Gauge("offsite_object_lock_days",
            "Dagen dat elke off-site kopie met object lock vastligt; 0: geen lock.",
            o.ObjectLockDays);
    // Hangs on the count and not on the time: with a listing of an empty bucket the unset time is
    // written as 0, and without a listing the family is absent.
    if (o.RemoteArchives >= 0) {
      t.Gauge("offsite_oldest_archive_timestamp_seconds",
              "Tijd in de naam van het oudste archief in de bucket bij de laatste lijst, in "
              "Unix-seconden; 0: geen.",
              seconds(o.OldestRemote));
    }
  }
  return t.Take();
}

// Gathers in two parts: first what needs files or takes its own locks, then the plain fields under
// mu_. Disk reads thus never hold up other users of mu_, and Compat, which locks mu_ itself, has
// to be called before the lock below. The figures are therefore not of one instant: an archive
// finished in between can show in LastArchive and not yet in Archives.
MetricsFacts Server::Metrics() const {
  MetricsFacts f;
  f.Version = ProgramVersion;
  f.Started = started_;

  // Without a lock, as the status reads them: archives come and go by
  // renames, and the index file is replaced whole.
  if (Result<std::vector<archive::Archive>> list = archives_.List()) {
    f.Archives = static_cast<int64_t>(list->size());
    for (const archive::Archive& a : *list) addSaturating(f.ArchiveBytes, a.Size);
    // Only the archives listed count: the book may still hold records of
    // archives removed since the scrub last tidied it.
    const auto checks = checks_->All();
    const Time now = Now();
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto it = checks.find((*list)[i].Name);
      if (it == checks.end()) continue;
      const archive::CheckRecord& c = it->second;
      // Damage goes before the time of the check: a damaged archive checked an hour ago counts as
      // damaged and not as verified.
      if (c.Damaged) {
        ++f.ArchivesDamaged;
        continue;
      }
      if (c.CheckedAt.IsZero()) continue;
      // Set for the newest archive alone. If that one is damaged or has not been checked, the time
      // stays unset and is written as 0, even when older archives were found in order.
      if (i == 0) f.LastVerified = c.CheckedAt;  // the list is newest first
      // The limit itself still counts. An archive whose check is older is in neither count, so
      // verified and damaged together can be fewer than the archives.
      if (now - c.CheckedAt <= kCheckValidity) ++f.ArchivesVerified;
    }
  }
  // The index's totals as the status takes them.
  if (Result<mirror::IndexSummary> index = mirror_.Summary()) {
    f.MirrorFiles = index->Entries;
    f.MirrorBytes = index->Bytes;
  }
  f.FreeBytes = FreeSpace();
  f.Compat = Compat().first;
  if (offsite_) f.Offsite = offsite_->Snapshot();
  f.Work = Progress();
  // Relaxed order is enough for a lone counter: no other data is read on the strength of its
  // value.
  f.MirrorDamaged = mirrorDamaged_.load(std::memory_order_relaxed);

  // Held to the end, so the fields below belong together: a sync that is being recorded under mu_
  // shows in its counter, its time and its statistics or in none of them.
  MutexLock lock(mu_);
  f.Paired = state_.Connected();
  f.LastSyncOK = lastSyncOK_;
  f.LastSyncFailed = lastSyncFailed_;
  f.Syncs = syncs_;
  f.Notifies = notifies_;
  f.LastStats = lastStats_;
  f.LastArchive = lastArchive_;
  // The stored error text doubles as the flag: an empty text means the last round did not fail.
  f.ArchiveFailed = !archiveErr_.empty();
  f.Rollback = rollback_.State;
  return f;
}

}  // namespace tb::server
