// The history file: appended line by line, read leniently, compacted now
// and then.

#include "server/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"

namespace tb::server {

namespace {

// Far above what 90 days of lines take; a file past it is read up to here.
constexpr std::size_t kMaxRead = std::size_t{64} << 20;
constexpr Duration kCompactEvery = std::chrono::hours(24);

// The file as it is, without following a link; a missing file is empty.
Result<std::string> readNoFollow(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(SysError("open", p.native(), errno));
  }
  std::string out;
  char buf[65536];
  while (out.size() < kMaxRead) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", p.native(), errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string HistoryLine(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["when"] = FormatRFC3339(e.When);
  j["kind"] = e.Kind;
  j["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.Took).count();
  j["files"] = e.Files;
  j["bytes"] = e.Bytes;
  j["outcome"] = e.OK ? "ok" : "failed";
  if (!e.OK) j["error"] = e.Error;
  // A message with bytes that are not UTF-8 is written with replacements
  // rather than not at all.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<HistoryEntry> ParseHistoryLine(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> const std::string* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto number = [&](const char* k) -> std::optional<int64_t> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const std::string* when = text("when");
  const std::string* kind = text("kind");
  const std::string* outcome = text("outcome");
  std::optional<int64_t> ms = number("ms"), files = number("files"), bytes = number("bytes");
  if (!when || !kind || !outcome || !ms || !files || !bytes) return std::nullopt;
  if (*kind != "sync" && *kind != "archive") return std::nullopt;
  if (*outcome != "ok" && *outcome != "failed") return std::nullopt;
  Result<Time> at = ParseRFC3339(*when);
  if (!at || *ms < 0) return std::nullopt;
  HistoryEntry e;
  e.When = *at;
  e.Kind = *kind;
  e.Took = std::chrono::milliseconds(*ms);
  e.Files = *files;
  e.Bytes = *bytes;
  e.OK = *outcome == "ok";
  if (const std::string* err = text("error")) e.Error = *err;
  return e;
}

void History::Append(const HistoryEntry& e, Time now) {
  std::string line = HistoryLine(e) + "\n";
  MutexLock lock(mu_);
  Fd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  Result<void> wrote;
  if (fd.get() < 0) {
    wrote = Fail(SysError("open", file_.native(), errno));
  } else {
    // One write: with O_APPEND a line lands whole or, on a full disk, cut
    // off, which the reader skips.
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0) {
      wrote = Fail(SysError("write", file_.native(), errno));
    } else if (static_cast<std::size_t>(n) != line.size()) {
      wrote = Fail(SysError("write", file_.native(), ENOSPC));
    }
  }
  if (!wrote && log_ != nullptr)
    log_->Warn("geschiedenis niet bijgewerkt", {{"err", wrote.error()}});
  if (lastCompact_.IsZero() || now - lastCompact_ >= kCompactEvery) {
    lastCompact_ = now;
    compactLocked(now);
  }
}

std::vector<HistoryEntry> History::Read(Time now) const {
  MutexLock lock(mu_);
  return readLocked(now);
}

std::vector<HistoryEntry> History::readLocked(Time now) const {
  std::vector<HistoryEntry> out;
  Result<std::string> text = readNoFollow(file_);
  if (!text) return out;
  const Time since = now - kHistoryKeep;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line without its end was cut off
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (std::optional<HistoryEntry> e = ParseHistoryLine(line); e && !(e->When < since)) {
      out.push_back(std::move(*e));
    }
  }
  // Appended as runs end, so nearly sorted; a clock set back is put right.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.When < b.When; });
  return out;
}

void History::compactLocked(Time now) {
  std::vector<HistoryEntry> kept = readLocked(now);
  std::size_t syncs = 0;
  for (const HistoryEntry& e : kept) syncs += e.Kind == "sync" ? 1 : 0;
  std::string out;
  for (const HistoryEntry& e : kept) {
    // The oldest sync lines go first.
    if (e.Kind == "sync" && syncs > kHistoryMaxSyncs) {
      --syncs;
      continue;
    }
    out += HistoryLine(e);
    out += '\n';
  }
  if (Result<void> w = WriteFileAtomic(file_, out, 0600); !w && log_ != nullptr) {
    log_->Warn("geschiedenis niet opgeruimd", {{"err", w.error()}});
  }
}

}  // namespace tb::server
