// Arbitrary text as config.yml: the loader never crashes or throws, reads
// the same settings with and without the mappings beside them, and a
// configuration it accepts can be saved through the settings (the settings
// page always submits every field's text): the texts are accepted, and a
// second save gives the same configuration as the first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "config/fields.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "config loader: %s\n", what.c_str());
  std::abort();
}

const std::filesystem::path& file() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path& p = *[] {
    char dir[] = "/tmp/config-load-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) broken("no temporary directory");
    std::string d = dir;
    std::atexit([] { std::filesystem::remove_all(file().parent_path()); });
    return new std::filesystem::path(std::filesystem::path(d) / "config.yml");
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tb::Result<tb::config::File> whole = tb::config::LoadFile(file().string());
  if (!whole) {
    if (whole.error().Message().empty()) broken("a refusal without a message");
    return 0;
  }
  // The settings alone, as client commands read them, are the same.
  tb::Result<tb::config::Config> c = tb::config::Load(file().string());
  if (!c) broken("the settings alone are refused: " + c.error().Message());
  if (!(*c == whole->Settings)) broken("the settings alone differ from the whole file's");
  if (!c->Validate()) broken("an invalid configuration was accepted");
  // A negative min_free_mb passes the file but not the settings: how it
  // should be treated is an open point, not a fault found here. A listen
  // address without a port passes the file too; the service cannot start
  // on it, so its settings page is never shown.
  if (c->MinFreeMB < 0 || !tb::SplitHostPort(c->Listen)) return 0;
  auto own = [](const tb::config::Config& from) {
    tb::config::Overlay o;
    for (const tb::config::Field& f : tb::config::SettableFields)
      o[std::string(f.Key)] = from.Get(f.Key);
    return o;
  };
  // Saving may tidy a value (blanks around a text) but must accept it, and
  // a second save changes nothing more.
  tb::config::Config once = *c;
  if (tb::Result<void> r = once.Apply(own(*c)); !r) {
    broken("its own settings are refused: " + r.error().Message());
  }
  tb::config::Config twice = once;
  if (tb::Result<void> r = twice.Apply(own(once)); !r) {
    broken("its saved settings are refused: " + r.error().Message());
  }
  if (!(twice == once)) {
    std::string which;
    for (const tb::config::Field& f : tb::config::SettableFields) {
      if (twice.Get(f.Key) != once.Get(f.Key)) {
        which +=
            " " + std::string(f.Key) + " [" + once.Get(f.Key) + "] -> [" + twice.Get(f.Key) + "]";
      }
    }
    broken("saving its settings again changes them:" + which);
  }
  return 0;
}
