/*
 * Decodes, quotes, trims and parses text, and converts bytes to hex and base64 and host:port pairs
 * to and from their parts. DecodeRune carries Quote and TrimSpace: both advance by the width it
 * returns, and since a bad byte has width 1 they move on over input that is not UTF-8.
 * DecodeBase64 runs its result back through Base64 to check it. Bad input is reported in the
 * return value, as rune -1, nullopt or a Fail with the reason.
 */
#include "base/text.h"

#include <openssl/evp.h>

#include <array>

namespace tb {

Rune DecodeRune(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune bad{-1, 1};
  if (pos >= s.size()) return bad;
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  int32_t rune = 0;
  int32_t min = 0;
  // C0 and C1 could only begin overlong forms and F5 upward lies beyond U+10FFFF, so no branch
  // takes them; a stray continuation byte also ends in bad.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // Must come before the loop, because byte() does not check its index.
  if (pos + width > s.size()) return bad;
  for (std::size_t i = 1; i < width; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (c & 0x3F);
  }
  // The minimum catches overlong forms that the lead byte lets through: E0 80 80 yields 0, below
  // 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, width};
}

namespace {

// Characters that are not letters, marks, numbers, punctuation or symbols:
// controls, separators other than the blank, format characters, private use
// and non-characters. Unassigned code points are treated as printable.
bool isPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first; digits above the given count are dropped, so the caller picks a count
  // that holds v.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // The byte comes from s, as rune is -1 here. Invalid bytes are 0x80 or higher, so they cannot
    // be confused with the \x escapes of ASCII controls below.
    if (r.rune < 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (isPrint(r.rune)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (r.rune) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r.rune < 0x80) {
            out.append("\\x");
            appendHex(out, static_cast<uint32_t>(r.rune), 2);
          } else if (r.rune < 0x10000) {
            out.append("\\u");
            appendHex(out, static_cast<uint32_t>(r.rune), 4);
          } else {
            out.append("\\U");
            appendHex(out, static_cast<uint32_t>(r.rune), 8);
          }
      }
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Rune -1 ends up here and is false, which is why trimming stops at an invalid byte.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (!IsSpace(r.rune)) break;
    begin += r.width;
  }
  // Backwards: UTF-8 is self-synchronising, so at most one of the widths
  // decodes to a whole character that ends exactly at end. Every white-space
  // character is at most three bytes long.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t w = 0;
    // The bound keeps the search from going back past begin.
    for (std::size_t width = 1; width <= 3 && width <= end - begin; ++width) {
      Rune r = DecodeRune(s, end - width);
      // The width must match, or a character that ends before end would count: in "a x", width 2
      // finds the blank, but its own width is 1, so nothing is trimmed.
      if (r.width == width && IsSpace(r.rune)) {
        w = width;
        break;
      }
    }
    if (w == 0) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached by a lone sign as well as by empty text; a second sign fails in the loop as a
  // non-digit.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the smallest value fits.
  int64_t v = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before the multiplication, which could overflow. kMin / 10 is -922337203685477580 and
    // kMin % 10 is -8, so after those digits a last digit of 8 still fits and 9 does not.
    if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  // 9223372036854775808 without a minus sign has no positive int64_t, and negating it would
  // overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte such as 0xAF gives the indexes 10 and 15 and not a negative one.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Base64(std::string_view bytes, bool pad) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes and then a NUL,
  // hence the extra one: 4 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (!pad) {
    while (out.ends_with('=')) out.pop_back();
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, bool pad) {
  // EVP_DecodeBlock skips blanks and takes padding anywhere; only the
  // alphabet passes here, and the round trip below refuses the rest.
  std::string padded(text);
  if (!pad) {
    // One leftover character carries six bits, too few for a byte. Other lengths are filled up
    // with one or two "=".
    if (padded.size() % 4 == 1) return std::nullopt;
    while (padded.size() % 4 != 0) padded.push_back('=');
  }
  // The upper bound keeps the length within the int that EVP_DecodeBlock takes.
  if (padded.size() % 4 != 0 || padded.size() > (std::size_t{1} << 30)) return std::nullopt;
  std::size_t fill = 0;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    char c = padded[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
    // "=" counts only in the last two places, and no letter may follow it: "QQ=A" fails at the A
    // because fill is already 1.
    if (c == '=' && padded.size() - i <= 2) {
      ++fill;
      continue;
    }
    if (!letter || fill > 0) return std::nullopt;
  }
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off the fill of 2
  // leaves the single byte "A".
  if (n < 0 || static_cast<std::size_t>(n) < fill) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - fill);
  // "QR==" also decodes to "A" but encodes as "QQ==", so it is refused here. So is text with "="
  // when pad is false.
  if (Base64(out, pad) != text) return std::nullopt;
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail(std::string("adres ") + std::string(hp) + ": " + std::string(why));
  };
  // The port starts after the last colon.
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("poort ontbreekt");
  std::string_view host;
  // Below these positions a '[' or a ']' belongs to the brackets around the
  // host; anywhere else either one is an error.
  std::size_t openFrom = 0, closeFrom = 0;
  // hp has at least the colon found above, so hp[0] exists. In "[::1]:80" end is 4 and colon is 5,
  // which makes the host "::1".
  if (hp[0] == '[') {
    // The first ']' must come just before the last ':'.
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("']' ontbreekt");
    // In "[::1]" the last colon belongs to the address, so finding a colon above did not prove
    // that there is a port.
    if (end + 1 == hp.size()) return fail("poort ontbreekt");
    if (end + 1 != colon) {
      // "[::1]:80:90" has a colon too many; "[::1]x:80" has no port right after the bracket.
      return hp[end + 1] == ':' ? fail("te veel dubbele punten") : fail("poort ontbreekt");
    }
    host = hp.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hp.substr(0, colon);
    // Without brackets nobody can tell where the address ends in "::1:80".
    if (host.find(':') != std::string_view::npos) return fail("te veel dubbele punten");
  }
  // Catches strays on both paths, such as "a[b:80" and "[a[b]:80".
  if (hp.find('[', openFrom) != std::string_view::npos) return fail("onverwachte '['");
  if (hp.find(']', closeFrom) != std::string_view::npos) return fail("onverwachte ']'");
  // The port is passed on as written: "host:" gives an empty one, and a name is not turned into a
  // number.
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets, as SplitHostPort returns it; "[::1]" would get a second
  // pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace tb
