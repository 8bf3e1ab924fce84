/*
 * Scans an XML text in one forward pass over a single index, and escapes text for output. Each
 * turn of the main loop consumes one piece: character data, a processing instruction, a comment, a
 * CDATA section or a tag. A stack of open elements holds their collected text and the length the
 * shared path had before them, so that closing one cuts the path back to its parent. Character
 * data is decoded by text, which hands references to reference, which checks the code point before
 * appendUtf8 encodes it.
 */
#include "offsite/xml.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tb::offsite {

namespace {

Error bad(std::string_view why) {
  return Error("ongeldig XML: " + std::string(why));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Expects a code point that reference has already checked; the last branch has no upper limit of
// its own. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One reference without its "&" and ";".
Result<void> reference(std::string_view ref, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (ref == n) {
      out += c;
      return {};
    }
  }
  // The length test comes first because ref[1] is read below.
  if (ref.size() < 2 || ref[0] != '#') {
    return Fail(bad("onbekende verwijzing &" + std::string(ref) + ";"));
  }
  bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  // Eight digits at most keep cp within 32 bits: even FFFFFFFF fits, so the sum below cannot wrap
  // round before the range check.
  if (digits.empty() || digits.size() > 8) return Fail(bad("ongeldige tekenverwijzing"));
  uint32_t cp = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return Fail(bad("ongeldige tekenverwijzing"));
    }
    cp = cp * (hex ? 16 : 10) + d;
  }
  // Zero, values past the end of Unicode and the surrogate range are no characters XML can carry.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return Fail(bad("ongeldige tekenverwijzing"));
  }
  appendUtf8(out, cp);
  return {};
}

// Character data with its references decoded, appended to out.
Result<void> text(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t amp = s.find('&', i);
    out.append(s.substr(i, amp == std::string_view::npos ? s.npos : amp - i));
    if (amp == std::string_view::npos) break;
    std::size_t semi = s.find(';', amp);
    // The longest form that reference accepts, "&#x" with eight digits, has its semicolon 11
    // places after the ampersand. A greater distance means a bare ampersand, not a reference.
    if (semi == std::string_view::npos || semi - amp > 12) return Fail(bad("open verwijzing"));
    TB_TRY(reference(s.substr(amp + 1, semi - amp - 1), out));
    i = semi + 1;
  }
  return {};
}

struct Open {
  std::size_t pathLen;  // of the path before this element was added
  std::string text;
};

}  // namespace

Result<std::string> ScanXml(
    std::string_view doc,
    const std::function<void(std::string_view path, std::string_view text)>& onElement) {
  std::vector<Open> open;
  std::string path;
  std::string root;
  bool rootDone = false;
  std::size_t i = 0;
  // Moves i just behind the next occurrence of end; when there is none, i stays where it was.
  auto skipPast = [&](std::string_view end) -> bool {
    std::size_t at = doc.find(end, i);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
  };
  while (i < doc.size()) {
    if (doc[i] != '<') {
      std::size_t lt = doc.find('<', i);
      std::string_view chunk = doc.substr(i, lt == std::string_view::npos ? doc.npos : lt - i);
      i = lt == std::string_view::npos ? doc.size() : lt;
      if (open.empty()) {
        for (char c : chunk) {
          if (!isSpace(c)) return Fail(bad("tekst buiten het hoofdelement"));
        }
        continue;
      }
      // Text goes to the innermost open element. An element holding x, then a child, then z
      // therefore collects "xz".
      TB_TRY(text(chunk, open.back().text));
      continue;
    }
    std::string_view rest = doc.substr(i);
    if (rest.starts_with("<?")) {
      if (!skipPast("?>")) return Fail(bad("open verwerkingsinstructie"));
      continue;
    }
    if (rest.starts_with("<!--")) {
      // Steps over the opening first, or its own two dashes could count as part of the closing
      // "-->".
      i += 4;
      if (!skipPast("-->")) return Fail(bad("open commentaar"));
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (open.empty()) return Fail(bad("CDATA buiten het hoofdelement"));
      std::size_t start = i + 9;
      i = start;
      if (!skipPast("]]>")) return Fail(bad("open CDATA"));
      // CDATA is appended raw, without decoding references. With i at 0 and content "a&b", start
      // is 9 and i ends at 15, so 15 - 3 - 9 = 3 bytes are taken.
      open.back().text.append(doc.substr(start, i - 3 - start));
      continue;
    }
    // Must follow the comment and CDATA tests, since those begin with the same two characters.
    if (rest.starts_with("<!")) return Fail(bad("DOCTYPE en declaraties worden niet gelezen"));

    bool closing = rest.starts_with("</");
    std::size_t nameStart = i + (closing ? 2 : 1);
    std::size_t j = nameStart;
    while (j < doc.size() && !isSpace(doc[j]) && doc[j] != '/' && doc[j] != '>' && doc[j] != '<') {
      ++j;
    }
    std::string_view name = doc.substr(nameStart, j - nameStart);
    if (name.empty()) return Fail(bad("element zonder naam"));
    if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      name = name.substr(colon + 1);
    }
    // The rest of the tag: attributes (quoted values may hold ">"), or
    // nothing but blanks after a closing name.
    bool selfClosing = false;
    // The quote character that opened the current attribute value, or 0 outside one. Only the same
    // character ends the value.
    char quote = 0;
    for (;; ++j) {
      if (j >= doc.size()) return Fail(bad("open element"));
      char c = doc[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        if (closing) return Fail(bad("attribuut in een sluitend element"));
        quote = c;
      } else if (c == '>') {
        selfClosing = !closing && doc[j - 1] == '/';
        break;
      } else if (c == '<') {
        return Fail(bad("< in een element"));
      } else if (closing && !isSpace(c)) {
        return Fail(bad("tekens na de naam van een sluitend element"));
      }
    }
    i = j + 1;

    if (closing) {
      if (open.empty()) return Fail(bad("sluitend element zonder opening"));
      // The open element's name is not stored but cut from the path: with "A/B" and pathLen 1 the
      // tail is "/B", and the slash is dropped. The root has pathLen 0 and no slash.
      std::string_view top = std::string_view(path).substr(open.back().pathLen);
      if (top.starts_with('/')) top.remove_prefix(1);
      if (top != name)
        return Fail(bad("</" + std::string(name) + "> sluit <" + std::string(top) + ">"));
      // Called before the path is cut and the element popped, because both views point into them.
      // A callback that keeps either text must copy it.
      onElement(path, open.back().text);
      path.resize(open.back().pathLen);
      open.pop_back();
      if (open.empty()) rootDone = true;
      continue;
    }
    if (open.empty()) {
      if (rootDone) return Fail(bad("meer dan één hoofdelement"));
      root = std::string(name);
    }
    if (open.size() >= kXmlMaxDepth) return Fail(bad("te diep genest"));
    // The length is taken before the slash and the name are added, so that resizing to it removes
    // both.
    open.push_back(Open{path.size(), {}});
    if (!path.empty()) path += '/';
    path += name;
    if (selfClosing) {
      onElement(path, "");
      path.resize(open.back().pathLen);
      open.pop_back();
      if (open.empty()) rootDone = true;
    }
  }
  if (!open.empty()) return Fail(bad("open element <" + path + ">"));
  // Reached for an empty document, or one with only blanks, comments and processing instructions.
  if (!rootDone) return Fail(bad("geen element"));
  return root;
}

// Works in one pass, so the ampersands it inserts are not escaped again, but a reference already
// present in s is.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tb::offsite
