#pragma once

// The web interface's sessions and its login rate limit. A session is one
// logged-in browser: a random id in the cookie "tbsession", a form token
// that every form and every browser API call must carry, a fixed expiry and
// one pending flash message.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tb::web {

// How long a session lives after its login; using it does not extend it.
inline constexpr Duration kSessionLife = std::chrono::hours(12);
// Failed logins from one address within this window count toward the limit.
inline constexpr Duration kLoginWindow = std::chrono::seconds(60);
// A login is refused once this many failures lie within the window.
inline constexpr std::size_t kMaxLoginFails = 5;

// A flash message as the overview page takes it.
struct Flash {
  Flash() = default;
  Flash(std::string t, bool err, std::string where = {})
      : text(std::move(t)), isErr(err), section(std::move(where)) {}

  std::string text;
  bool isErr = false;
  // The id of the page's section the form came from ("connect", "config",
  // "archives"), where the message is shown; empty: at the top.
  std::string section;
  // What the form held when it failed, shown again instead of the stored
  // values so that nothing typed is lost. Never a secret: the caller leaves
  // keys and tokens out.
  std::map<std::string, std::string, std::less<>> typed;
};

struct Session {
  std::string csrf;  // 32 lower-case hex digits
  Time expires;      // login time plus kSessionLife
  Flash flash;       // for the next overview page; empty text when none
};

// The sessions and the failed logins per client address, in memory only.
//
// They have a lock of their own rather than the service's state lock: no
// operation needs a session and the service's state at the same moment, and
// the lock is a leaf (nothing else is locked while it is held), so it adds
// no lock order and keeps page views from queueing behind the service's
// bookkeeping. Every method is safe to call from any thread.
class Sessions {
 public:
  // env's clock is read for every expiry and rate-limit decision; env must
  // outlive the sessions.
  explicit Sessions(Env& env);

  // A new session after a successful login: first every session whose
  // expiry lies before now is dropped, then the new one is stored with a
  // fresh form token and no flash. Gives its id (64 lower-case hex digits).
  std::string Open() EXCLUDES(mu_);

  // The valid session of this id. A session past its expiry is deleted and
  // reported as none; one at its exact expiry instant is still valid. An
  // empty id is never a session.
  std::optional<Session> Find(std::string_view id) EXCLUDES(mu_);

  // Deletes the session, if there is one.
  void Close(std::string_view id) EXCLUDES(mu_);

  // Replaces the pending flash of the session (its expiry is not tested
  // again); does nothing for an unknown id.
  void SetFlash(std::string_view id, std::string text, bool isErr) EXCLUDES(mu_);
  void SetFlash(std::string_view id, Flash f) EXCLUDES(mu_);

  // The pending flash of the session, cleared in the same step, so a
  // message is shown exactly once; empty for an unknown id.
  Flash TakeFlash(std::string_view id) EXCLUDES(mu_);

  // Whether a login attempt from addr may go on. With failed set, a failure
  // at the current time is recorded first. Only the failures of the last 60
  // seconds count; an address whose list becomes empty is forgotten.
  bool LoginAllowed(const std::string& addr, bool failed) EXCLUDES(mu_);

  // For tests: how many sessions and addresses are held.
  std::size_t SessionCount() const EXCLUDES(mu_);
  std::size_t AddressCount() const EXCLUDES(mu_);

 private:
  Env& env_;
  mutable Mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Time>, std::less<>> fails_ GUARDED_BY(mu_);
};

}  // namespace tb::web
