/*
 * Decrypts age files held in memory and runs the age command line tools, so that tests can look at
 * encryption from the receiving side. Decrypt goes through the file front to back: header lines
 * become stanzas, an X25519 stanza that opens gives the file key, that key checks the header MAC,
 * and then the nonce and the chunks follow. A single offset, pos, is carried along, so each step
 * relies on the one before it having consumed exactly its own bytes. The functions that call the
 * tools build a command string and hand it to Shell.
 */
#include "agereader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "offsite/age.h"
#include "offsite/agecrypto.h"

namespace tb::offsite::agetest {

namespace {

using age::detail::Key32;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSealed = kChunk + age::detail::Aead::kTag;
// Far more than any header this program writes; a reader of outside input
// stops somewhere.
constexpr std::size_t kHeaderCap = 64 * 1024;
constexpr int kStanzaCap = 1000;

// A view, not a copy: the key must outlive it.
std::string_view str(const Key32& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

// The length is checked first because memcpy takes 32 bytes whatever the view holds.
Result<Key32> key32(std::string_view bytes, std::string_view what) {
  if (bytes.size() != 32) return Fail(std::string(what) + " is geen 32 bytes");
  Key32 k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

// The next line of the header from pos on, without its "\n".
Result<std::string_view> line(std::string_view file, std::size_t& pos) {
  std::size_t nl = file.find('\n', pos);
  // The cap is on the offset of the newline from the start of the file, so it bounds the whole
  // header and not one line. On failure pos stays where it was.
  if (nl == std::string_view::npos || nl > kHeaderCap) return Fail("kop zonder einde");
  std::string_view l = file.substr(pos, nl - pos);
  pos = nl + 1;
  return l;
}

// args point into the file given to Decrypt; body is decoded text and so owns its bytes.
struct Stanza {
  std::vector<std::string_view> args;  // the type first
  std::string body;
};

}  // namespace

Result<std::string> Decrypt(std::string_view file, std::string_view identity) {
  Result<age::Bech32> id = age::DecodeBech32(identity);
  if (!id || id->hrp != "age-secret-key-") return Fail("geen age-identiteit");
  Result<Key32> scalar = key32(id->data, "identiteit");
  if (!scalar) return Fail(scalar.error());
  Result<Key32> own = age::detail::X25519Base(*scalar);
  if (!own) return Fail(own.error());

  std::size_t pos = 0;
  Result<std::string_view> l = line(file, pos);
  if (!l || *l != "age-encryption.org/v1") return Fail("geen age-bestand van versie 1");
  std::vector<Stanza> stanzas;
  std::string_view macText;
  std::size_t macEnd = 0;  // the MAC covers the header up to its "---"
  for (;;) {
    std::size_t start = pos;
    l = line(file, pos);
    if (!l) return Fail(l.error());
    if (l->starts_with("--- ")) {
      macText = l->substr(4);
      // Takes in the three dashes but not the blank and the MAC after them: for a line that starts
      // at offset 200, bytes 0 to 202 are covered.
      macEnd = start + 3;
      break;
    }
    if (!l->starts_with("-> ") || stanzas.size() >= kStanzaCap) return Fail("ongeldige kopregel");
    Stanza s;
    std::string_view rest = l->substr(3);
    for (;;) {
      std::size_t sp = rest.find(' ');
      // Without a further blank, sp is npos and substr takes the rest. Two blanks in a row give an
      // empty argument, which is refused, so args[0] exists for each stanza kept.
      s.args.push_back(rest.substr(0, sp));
      if (s.args.back().empty()) return Fail("leeg argument");
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // Body lines of 64 characters, ended by a shorter one.
    for (;;) {
      l = line(file, pos);
      if (!l || l->size() > 64) return Fail("ongeldige inhoud van een stanza");
      std::optional<std::string> b = DecodeBase64(*l, false);
      if (!b) return Fail("inhoud van een stanza is geen canonieke base64");
      s.body += *b;
      // A 32-byte body is 43 characters and ends with its first line. 48 bytes fill a line of 64
      // exactly, so an empty line must follow to end them.
      if (l->size() < 64) break;
    }
    stanzas.push_back(std::move(s));
  }
  std::optional<std::string> mac = DecodeBase64(macText, false);
  if (!mac || mac->size() != 32) return Fail("ongeldige MAC-regel");

  std::optional<std::string> fileKey;
  for (const Stanza& s : stanzas) {
    // Other types are passed over, but a malformed X25519 stanza refuses the file even if a later
    // one would open.
    if (s.args[0] != "X25519") continue;
    std::optional<std::string> share;
    if (s.args.size() == 2) share = DecodeBase64(s.args[1], false);
    if (!share || share->size() != 32 || s.body.size() != 32) {
      return Fail("ongeldige X25519-stanza");
    }
    Result<Key32> point = key32(*share, "aandeel");
    Result<Key32> shared = age::detail::X25519(*scalar, *point);
    if (!shared) return Fail(shared.error());  // zero: the whole file is refused
    // The salt is the share followed by our own public key; in the other order the wrapping key
    // would differ and no stanza would open.
    Result<Key32> wrap = age::detail::Hkdf(str(*shared), *share + std::string(str(*own)),
                                           "age-encryption.org/v1/X25519");
    if (!wrap) return Fail(wrap.error());
    std::string key(16, '\0');
    age::detail::Aead aead;
    // A failure here means a stanza for someone else, so the loop goes on. The 32 sealed bytes are
    // the 16 of the file key and a 16-byte tag.
    if (aead.Open(*wrap, {}, reinterpret_cast<const unsigned char*>(s.body.data()), 32,
                  reinterpret_cast<unsigned char*>(key.data()))) {
      fileKey = std::move(key);
      break;
    }
  }
  if (!fileKey) return Fail("geen stanza voor deze identiteit");

  // The MAC can be checked only now, since its key is derived from the file key.
  Result<Key32> macKey = age::detail::Hkdf(*fileKey, "", "header");
  if (!macKey) return Fail(macKey.error());
  if (str(age::detail::Hmac(str(*macKey), file.substr(0, macEnd))) != *mac) {
    return Fail("de MAC van de kop klopt niet");
  }

  // line leaves pos at most at the end of the file, so this subtraction can't wrap.
  if (file.size() - pos < 16) return Fail("geen nonce");
  std::string_view nonce = file.substr(pos, 16);
  pos += 16;
  Result<Key32> payloadKey = age::detail::Hkdf(*fileKey, nonce, "payload");
  if (!payloadKey) return Fail(payloadKey.error());
  std::string out;
  age::detail::Aead aead;
  // Without this, a file cut right after the nonce would skip the loop and pass as an empty
  // plaintext.
  if (pos == file.size()) return Fail("geen blok");
  for (uint64_t i = 0; pos < file.size(); ++i) {
    std::size_t n = std::min(kSealed, file.size() - pos);
    bool last = pos + n == file.size();
    // An empty chunk is allowed only as the first, where it stands for an empty plaintext.
    if (last && n == age::detail::Aead::kTag && i > 0) return Fail("leeg laatste blok");
    age::detail::Nonce12 cn{};
    // The counter is big-endian in bytes 0 to 10, of which a 64-bit i fills 3 to 10: i = 258 gives
    // cn[9] = 1 and cn[10] = 2.
    for (int b = 10; b >= 3; --b) cn[static_cast<std::size_t>(b)] = (i >> (8 * (10 - b))) & 0xff;
    // In a file cut at a chunk boundary, a chunk sealed with 0 here is opened with 1, and so
    // fails.
    cn[11] = last ? 1 : 0;
    std::size_t at = out.size();
    out.resize(at + n - age::detail::Aead::kTag);
    Result<void> opened =
        aead.Open(*payloadKey, cn, reinterpret_cast<const unsigned char*>(file.data() + pos), n,
                  reinterpret_cast<unsigned char*>(out.data() + at));
    if (!opened) {
      return Fail(last ? "laatste blok is niet echt, of het bestand is afgebroken"
                       : "blok " + std::to_string(i) + " is niet echt");
    }
    pos += n;
  }
  return out;
}

Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  // A program the shell can't find gives 127, not -1.
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

KeyPair Keygen(const std::filesystem::path& dir) {
  static int n = 0;
  KeyPair k;
  // A new name for each call, because age-keygen won't overwrite a file.
  k.file = dir / ("identity-" + std::to_string(++n) + ".txt");
  Ran made = Shell("age-keygen -o " + k.file.string());
  EXPECT_EQ(made.status, 0) << made.out;
  std::ifstream in(k.file);
  std::string l;
  while (std::getline(in, l)) {
    if (l.starts_with("AGE-SECRET-KEY-1")) k.identity = l;
    // 14 is the length of "# public key: ".
    if (l.starts_with("# public key: ")) k.recipient = l.substr(14);
  }
  EXPECT_FALSE(k.identity.empty() || k.recipient.empty()) << made.out;
  return k;
}

Ran AgeDecrypt(const std::filesystem::path& identityFile, const std::filesystem::path& in) {
  return Shell("age -d -i " + identityFile.string() + " " + in.string());
}

Ran AgeEncrypt(const std::vector<std::string>& recipients, const std::filesystem::path& in,
               const std::filesystem::path& out) {
  std::string cmd = "age";
  for (const std::string& r : recipients) cmd += " -r " + r;
  return Shell(cmd + " -o " + out.string() + " " + in.string());
}

}  // namespace tb::offsite::agetest
