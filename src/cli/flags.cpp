/*
 * Walks the arguments once, storing each flag's value through its table pointer as soon as it is
 * read. A later error therefore leaves earlier values set, and a repeated flag keeps its last
 * value.
 */
#include "cli/flags.h"

#include <ostream>

#include "base/text.h"

namespace tb::cli {

void FlagSet::Usage(std::ostream& err) const {
  err << "gebruik van " << name << ":\n";
  for (const Flag& f : flags) {
    err << "  --" << f.name << " tekst\n        " << f.help << "\n";
  }
  err << std::flush;
}

std::optional<int> FlagSet::Parse(std::span<const std::string> args, std::ostream& err,
                                  std::vector<std::string>& rest) const {
  auto fail = [&](const std::string& line) {
    err << line << "\n";
    Usage(err);
    return 2;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    // "--config" and "-config" both give "config"; "---x" leaves "-x", which the check below
    // refuses.
    std::string_view word = arg.substr(arg[1] == '-' ? 2 : 1);
    if (word.empty()) {  // a lone "--" ends the flags and is dropped
      ++i;
      break;
    }
    if (word[0] == '-' || word[0] == '=') return fail("ongeldige vlag: " + Quote(arg));
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--url=a=b" gives "a=b". "--config=" gives an empty value, which
    // still counts as present.
    if (std::size_t eq = word.find('='); eq != std::string_view::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == word) flag = &f;
    }
    if (flag == nullptr) {
      if (word == "h" || word == "help") {
        Usage(err);
        return 0;
      }
      return fail("onbekende vlag: --" + std::string(word));
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return fail("vlag heeft een waarde nodig: --" + std::string(word));
      }
      // The next word is taken whatever it looks like: "--config --url" sets config to "--url".
      value = args[++i];
    }
    *flag->value = *value;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace tb::cli
