#pragma once

// The data of the overview page and how it becomes the template's view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/store.h"
#include "offsite/uploader.h"
#include "server/api.h"
#include "server/status.h"
#include "web/templates.h"

namespace tb::web {

struct PageData {
  std::string CSRF;       // the session's form token, in every form
  std::string Flash;      // the flash taken from the session for this view
  bool FlashErr = false;  // it reports a failure
  server::Status Status;
  server::ConfigView Config;
  std::vector<archive::Archive> Archives;   // newest first; empty when the listing failed
  std::vector<server::Action> Actions;      // the action table in its order
  std::optional<uint64_t> FreeBytes;        // free space of the archives' volume; unknown: nullopt
  std::optional<offsite::Metrics> Offsite;  // set when the copies go off-site
  std::string Version;
};

// The view of "index.html": byte counts through HumanBytes, instants
// through When, archive names percent-encoded where they stand in a path.
View IndexView(const PageData& d);

}  // namespace tb::web
