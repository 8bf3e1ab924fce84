// Arbitrary text as settings.yml: the overlay loader never crashes or
// throws; an overlay it reads, written again, reads back the same; and
// applying it to a configuration is all or nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/fields.h"
#include "config/yamlread.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "settings overlay: %s\n", what.c_str());
  std::abort();
}

const std::filesystem::path& dir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path& p = *[] {
    char d[] = "/tmp/settings-fuzz-XXXXXX";
    if (::mkdtemp(d) == nullptr) broken("no temporary directory");
    std::atexit([] { std::filesystem::remove_all(dir()); });
    return new std::filesystem::path(d);
  }();
  return p;
}

void put(const std::string& text) {
  std::ofstream out(dir() / tb::config::kSettingsFile, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put(std::string(reinterpret_cast<const char*>(data), size));
  tb::Result<tb::config::Overlay> got = tb::config::LoadSettings(dir());
  if (!got) {
    if (got.error().Message().empty()) broken("a refusal without a message");
    return 0;
  }

  // What SaveSettings writes must read back as it was.
  tb::Result<std::string> text = tb::config::yaml::EmitStringMap(*got);
  if (!text) return 0;  // refusing to write is allowed; writing wrongly is not
  put(*text);
  tb::Result<tb::config::Overlay> back = tb::config::LoadSettings(dir());
  if (!back) broken("the written overlay does not load: " + back.error().Message());
  if (*back != *got) {
    std::string show;
    for (const auto& [k, v] : *got) {
      auto it = back->find(k);
      if (it == back->end() || it->second != v) {
        show += " [" + k + "]=[" + v + "] -> [" + (it == back->end() ? "<weg>" : it->second) + "]";
      }
    }
    broken("the written overlay reads back differently:" + show + " in\n" + *text);
  }

  tb::config::Config cfg;
  cfg.Defaults();
  cfg.DataDir = "/var/lib/x";
  const tb::config::Config before = cfg;
  if (tb::Result<void> r = cfg.Apply(*got); !r) {
    if (!(cfg == before)) broken("a refused overlay changed the configuration");
  } else if (!cfg.Validate()) {
    broken("an applied overlay left an invalid configuration");
  }
  return 0;
}
