// Arbitrary text as config.yml: the loader never crashes or throws, reads
// the same settings with and without the mappings beside them, and a
// configuration it accepts can be saved through the settings as the
// settings page saves it (every field's text, as shown): the save changes
// nothing, its overlay can be written and read back, and the next start
// (the same file, then that overlay) runs with the same settings, from
// which a second save changes nothing either.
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
  auto own = [](const tb::config::Config& from) {
    tb::config::Overlay o;
    for (const tb::config::Field& f : tb::config::SettableFields)
      o[std::string(f.Key)] = from.Get(f.Key);
    return o;
  };
  auto differences = [](const tb::config::Config& a, const tb::config::Config& b) {
    std::string which;
    for (const tb::config::Field& f : tb::config::SettableFields) {
      if (a.Get(f.Key) != b.Get(f.Key)) {
        which += " " + std::string(f.Key) + " [" + a.Get(f.Key) + "] -> [" + b.Get(f.Key) + "]";
      }
    }
    return which;
  };

  tb::Result<tb::config::Changed> saved = tb::config::Change(*c, {}, own(*c));
  if (!saved) broken("its own settings are refused: " + saved.error().Message());
  if (!(saved->Running == *c))
    broken("saving its settings changes them:" + differences(*c, saved->Running));
  if (saved->Restart) broken("saving its settings asks for a restart");

  // What SaveSettings would write, read back as the next start reads it.
  tb::Result<std::string> text = tb::config::yaml::EmitStringMap(saved->Settings);
  if (!text) broken("its saved settings cannot be written: " + text.error().Message());
  {
    std::ofstream out(file().parent_path() / tb::config::kSettingsFile,
                      std::ios::binary | std::ios::trunc);
    out << *text;
  }
  tb::Result<tb::config::Overlay> read = tb::config::LoadSettings(file().parent_path());
  if (!read) broken("its saved settings do not load: " + read.error().Message());
  tb::config::Config next = *c;  // the same file loads the same way
  if (tb::Result<void> r = next.Apply(*read); !r) {
    broken("the next start refuses its saved settings: " + r.error().Message());
  }
  if (!(next == *c)) broken("the next start runs differently:" + differences(*c, next));

  tb::Result<tb::config::Changed> again = tb::config::Change(next, *read, own(next));
  if (!again) broken("its saved settings are refused: " + again.error().Message());
  if (!(again->Running == next) || again->Settings != *read) {
    broken("saving its settings again changes them:" + differences(next, again->Running));
  }
  return 0;
}
