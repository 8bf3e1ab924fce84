/*
 * Converts the records of archive checks to a JSON text and back, and keeps them in a map behind a
 * mutex with a copy on disk. The constructor fills the map through ParseCheckBook, and lookups are
 * then answered from memory alone. Changes go to the map first and are saved under the same lock,
 * so concurrent changes reach the file in the order they were made.
 */
#include "archive/checks.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "archive/store.h"
#include "base/file.h"
#include "base/json.h"

namespace tb::archive {

namespace {

// The book is the service's own file, but a torn or hand-edited one must
// only ever cost a repeated check, so every field is checked on the way in.
bool ValidDigest(std::string_view hex) {
  // A record without a known digest is written with an empty string; refusing it here would make
  // ParseCheckBook reject the whole book.
  if (hex.empty()) return true;
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr std::size_t kMaxBookBytes = 16 << 20;

}  // namespace

std::string FormatCheckBook(const std::map<std::string, CheckRecord, std::less<>>& records) {
  // Made an object explicitly: an empty book then gives {"archives":{}}, which ParseCheckBook
  // accepts, where a null would be refused.
  nlohmann::ordered_json archives = nlohmann::ordered_json::object();
  for (const auto& [name, rec] : records) {
    nlohmann::ordered_json r;
    r["sha256"] = rec.Sha256;
    r["checked_at"] = FormatRFC3339(rec.CheckedAt);
    r["damaged"] = rec.Damaged;
    r["detail"] = rec.Detail;
    archives[name] = std::move(r);
  }
  nlohmann::ordered_json doc;
  doc["archives"] = std::move(archives);
  return JsonCompact(doc) + "\n";
}

std::optional<std::map<std::string, CheckRecord, std::less<>>> ParseCheckBook(
    std::string_view text) {
  if (text.size() > kMaxBookBytes) return std::nullopt;
  // Without exceptions a syntax error yields a discarded value, which is not an object, so the
  // next test catches it too.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("archives");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, CheckRecord, std::less<>> out;
  for (const auto& [name, r] : it->items()) {
    if (!ValidName(name) || !r.is_object()) return std::nullopt;
    auto sha = r.find("sha256");
    auto at = r.find("checked_at");
    auto damaged = r.find("damaged");
    auto detail = r.find("detail");
    // The types are settled before the get calls below, which throw on a mismatch.
    if (sha == r.end() || !sha->is_string() || at == r.end() || !at->is_string() ||
        damaged == r.end() || !damaged->is_boolean() || detail == r.end() || !detail->is_string()) {
      return std::nullopt;
    }
    CheckRecord rec;
    rec.Sha256 = sha->get<std::string>();
    if (!ValidDigest(rec.Sha256)) return std::nullopt;
    auto t = ParseRFC3339(at->get<std::string>());
    if (!t) return std::nullopt;
    rec.CheckedAt = *t;
    rec.Damaged = damaged->get<bool>();
    rec.Detail = detail->get<std::string>();
    out.emplace(name, std::move(rec));
  }
  return out;
}

CheckBook::CheckBook(std::filesystem::path file, tb::Env* env) : file_(std::move(file)), env_(env) {
  auto text = ReadFile(file_);
  if (!text) return;
  if (auto records = ParseCheckBook(*text)) {
    Locked l(mu_);
    records_ = std::move(*records);
  }
}

std::optional<CheckRecord> CheckBook::Get(std::string_view name) const {
  Locked l(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return std::nullopt;
  // A copy made under the lock, so a later Put or Keep can't change what the caller holds.
  return it->second;
}

Result<void> CheckBook::Put(std::string_view name, CheckRecord rec) {
  Locked l(mu_);
  records_.insert_or_assign(std::string(name), std::move(rec));
  // The whole map is written, so a record whose write failed goes out with the next save that
  // succeeds.
  return save();
}

Result<void> CheckBook::Keep(const std::vector<std::string>& existing) {
  Locked l(mu_);
  std::size_t dropped = std::erase_if(records_, [&](const auto& kv) {
    return std::find(existing.begin(), existing.end(), kv.first) == existing.end();
  });
  if (dropped == 0) return {};
  return save();
}

std::map<std::string, CheckRecord, std::less<>> CheckBook::All() const {
  Locked l(mu_);
  return records_;
}

Result<void> CheckBook::save() const {
  return WriteFileAtomic(file_, FormatCheckBook(records_), 0600, env_);
}

}  // namespace tb::archive
