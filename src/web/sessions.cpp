/*
 * Keeps login sessions and recent login failures in two maps under one mutex. Open creates the id
 * by which the other session methods find their entry, and Find returns a copy, so a caller's
 * changes to it do not reach the stored session. A flash waits in the session from SetFlash until
 * TakeFlash. LoginAllowed uses only the failure map.
 */
#include "web/sessions.h"

#include <algorithm>
#include <utility>

#include "base/hash.h"

namespace tb::web {

Sessions::Sessions(Env& env) : env_(env) {}

std::string Sessions::Open() {
  // The random bytes are drawn outside the lock.
  std::string id = RandomHexOrAbort(32);
  Session s{RandomHexOrAbort(16), Time(), Flash()};
  Time now = env_.Now();
  s.expires = now + kSessionLife;
  MutexLock l(mu_);
  // Find deletes an expired session only when its id comes back; this sweep removes those whose
  // browser never returns.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < now; });
  sessions_.insert_or_assign(id, std::move(s));
  return id;
}

std::optional<Session> Sessions::Find(std::string_view id) {
  if (id.empty()) return std::nullopt;
  Time now = env_.Now();
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (now > it->second.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Sessions::Close(std::string_view id) {
  MutexLock l(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

void Sessions::SetFlash(std::string_view id, std::string text, bool isErr) {
  SetFlash(id, Flash(std::move(text), isErr));
}

void Sessions::SetFlash(std::string_view id, Flash f) {
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.flash = std::move(f);
}

Flash Sessions::TakeFlash(std::string_view id) {
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  return std::exchange(it->second.flash, Flash{});
}

bool Sessions::LoginAllowed(const std::string& addr, bool failed) {
  Time now = env_.Now();
  Time since = now - kLoginWindow;
  MutexLock l(mu_);
  auto it = fails_.find(addr);
  std::vector<Time> times;
  if (it != fails_.end()) times = std::move(it->second);
  // A failure exactly 60 seconds old no longer counts.
  std::erase_if(times, [&](Time t) { return !(t > since); });
  if (failed) times.push_back(now);
  // The failure just recorded counts too: the fifth within the window already returns false.
  bool allowed = times.size() < kMaxLoginFails;
  if (times.empty()) {
    if (it != fails_.end()) fails_.erase(it);
  } else if (it != fails_.end()) {
    it->second = std::move(times);
  } else {
    fails_.emplace(addr, std::move(times));
  }
  return allowed;
}

std::size_t Sessions::SessionCount() const {
  MutexLock l(mu_);
  return sessions_.size();
}

std::size_t Sessions::AddressCount() const {
  MutexLock l(mu_);
  return fails_.size();
}

}  // namespace tb::web
