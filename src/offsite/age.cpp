/*
 * Reads and writes Bech32 text, turns an age recipient into a checked X25519 key, and encrypts a
 * file of known size so that a byte range of the ciphertext can be computed by itself.
 * Encryption::New builds the header once and derives the payload key; a Reader then serves the
 * header from memory and seals the plaintext chunk that a requested offset falls in. The size
 * functions, the header text and the chunk arithmetic must agree to the byte, because positions in
 * the ciphertext are calculated, not stored.
 */
#include "offsite/age.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace tb::offsite::age {

namespace {

using detail::Key32;

// A character's position is its 5-bit value: q is 0, l is 31. Encoding indexes the string and
// decoding searches it, so the order may not change.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kStanzaLabel = "age-encryption.org/v1/X25519";
constexpr std::string_view kUseX25519 = "; gebruik een X25519-ontvanger (age1…)";
// A recipient is some sixty characters; a configuration value far longer
// than that is not one.
constexpr std::size_t kTextCap = 1024;
constexpr int64_t kTag = static_cast<int64_t>(detail::Aead::kTag);
constexpr int64_t kSealedChunk = kChunkSize + kTag;
constexpr int64_t kFileKey = 16;
constexpr int64_t kNonce = 16;

// The Bech32 checksum, 30 bits wide: each step takes the top five bits out, shifts v in and folds
// the five back through kGen. A complete valid string ends at 1, which DecodeBech32 tests and
// EncodeBech32 arranges.
uint32_t polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The high three bits of each character, a zero, then the low five: "age" becomes 3 3 3 0 1 7 5.
std::vector<uint8_t> expandHrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

std::string_view bytes(const Key32& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

// The nonce of payload chunk i: the counter in 11 bytes, big-endian, then
// 1 for the last chunk and 0 for every other.
detail::Nonce12 chunkNonce(int64_t i, bool last) {
  // Chunk 258 sets n[9] to 1 and n[10] to 2. The last byte ties the end of the file into the tag:
  // a ciphertext cut off after an earlier chunk doesn't open, since that chunk was sealed with 0.
  detail::Nonce12 n{};
  auto c = static_cast<uint64_t>(i);
  for (int b = 10; b >= 0 && c != 0; --b, c >>= 8) n[static_cast<std::size_t>(b)] = c & 0xff;
  n[11] = last ? 1 : 0;
  return n;
}

// Rounds up, but an empty file has one chunk too: 0 and 65536 bytes take one, 65537 takes two.
int64_t chunkCount(int64_t plain) {
  return std::max<int64_t>(1, (plain + kChunkSize - 1) / kChunkSize);
}

// Header and nonce without the stanzas, and one stanza.
constexpr int64_t kFixed = static_cast<int64_t>(kVersionLine.size()) + 48 + kNonce;
// "-> X25519 " is 10 characters, the share 43 in unpadded base64, the wrapped key of 32 bytes
// another 43, and two newlines make 98. The 48 above is the MAC line: three dashes, a space, 43
// characters and a newline.
constexpr int64_t kStanza = 98;

}  // namespace

Result<Bech32> DecodeBech32(std::string_view text) {
  if (text.size() < 8) return Fail("te kort");
  if (text.size() > kTextCap) return Fail("te lang");
  bool lower = false, upper = false;
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower && upper) return Fail("hoofd- en kleine letters door elkaar");
  // The alphabet has no 1, so the last one is the separator even if the prefix contains others.
  // Six checksum characters must follow it, hence sep + 7.
  std::size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep < 1 || sep + 7 > s.size()) {
    return Fail("geen scheidingsteken 1 op een geldige plaats");
  }
  Bech32 out;
  out.hrp = s.substr(0, sep);
  for (char c : out.hrp) {
    if (c < 33 || c > 126) return Fail("ongeldig teken in het voorvoegsel");
  }
  std::vector<uint8_t> values = expandHrp(out.hrp);
  std::size_t head = values.size();
  for (char c : std::string_view(s).substr(sep + 1)) {
    std::size_t v = kCharset.find(c);
    if (v == std::string_view::npos) return Fail("ongeldig teken " + Quote(std::string(1, c)));
    values.push_back(static_cast<uint8_t>(v));
  }
  if (polymod(values) != 1) return Fail("de controlesom klopt niet");
  // The 5-bit groups before the checksum, as bytes; what is left over must
  // be fewer than 5 bits, all zero.
  uint32_t acc = 0;
  int bits = 0;
  // The last six groups are the checksum. acc needs twelve bits at most, seven waiting and five
  // new. A 32-byte key comes as 52 groups, 260 bits, leaving four bits of padding.
  for (std::size_t i = head; i + 6 < values.size(); ++i) {
    acc = ((acc << 5) | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) return Fail("ongeldige opvulling");
  return out;
}

std::string EncodeBech32(std::string_view hrp, std::string_view data) {
  std::vector<uint8_t> groups;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = ((acc << 8) | static_cast<unsigned char>(c)) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // 32 bytes give 51 groups and one bit over, which becomes the top bit of the 52nd.
  if (bits > 0) groups.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  std::vector<uint8_t> values = expandHrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  values.insert(values.end(), 6, 0);
  // Computed with zeros in the place of the checksum; the xor makes the finished string sum to 1
  // and not to 0.
  uint32_t chk = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[(chk >> (5 * (5 - i))) & 31];
  return out;
}

// Known wrong kinds are sorted out by prefix first, so that each gets its own message. The order
// matters: age1pq1 also has a 1 past position 3 and would otherwise pass for a plugin's. The
// lower-case copy stops at kTextCap, but DecodeBech32 gets the whole text and refuses a longer
// one.
Result<Recipient> ParseRecipient(std::string_view text) {
  std::string lower(text.substr(0, std::min(text.size(), kTextCap)));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An identity put where its recipient belongs: said plainly, since the
  // secret must leave this machine again.
  if (lower.starts_with("age-secret-key-1")) {
    return Fail(
        "dit is een geheime sleutel (AGE-SECRET-KEY-1…): die hoort niet op deze machine; geef "
        "de ontvanger die age-keygen -y ervan maakt");
  }
  if (lower.starts_with("ssh-")) {
    return Fail("ssh-sleutels worden niet ondersteund" + std::string(kUseX25519));
  }
  if (lower.starts_with("age1pq1")) {
    return Fail("post-quantum-ontvangers (age1pq1…) worden niet ondersteund" +
                std::string(kUseX25519));
  }
  // A plugin's recipients carry its name between "age1" and the last "1";
  // the alphabet of the key itself has no "1".
  if (lower.starts_with("age1") && lower.rfind('1') > 3) {
    return Fail("plugin-ontvangers (age1<naam>1…) worden niet ondersteund" +
                std::string(kUseX25519));
  }
  if (!lower.starts_with("age1")) return Fail("geen age-ontvanger (age1…)");
  Result<Bech32> b = DecodeBech32(text);
  if (!b) return Fail("geen geldige age-ontvanger", b.error());
  if (b->hrp != "age" || b->data.size() != 32) {
    return Fail("geen geldige age-ontvanger: geen X25519-sleutel van 32 bytes");
  }
  Recipient r;
  std::memcpy(r.key.data(), b->data.data(), r.key.size());
  // Every secret shared with a point of small order is zero, known to
  // anyone: a try with a throw-away scalar finds such a point.
  Key32 scalar{};
  if (!detail::Random(scalar.data(), scalar.size())) {
    return Fail("versleuteling: geen willekeurige bytes");
  }
  Result<Key32> shared = detail::X25519(scalar, r.key);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!shared) return Fail("onbruikbare age-ontvanger", shared.error());
  return r;
}

// An empty file for one recipient takes 0 + 86 + 98 + 16 = 200 bytes.
int64_t EncryptedSize(int64_t plain, int64_t recipients) {
  return plain + kFixed + kStanza * recipients + kTag * chunkCount(plain);
}

bool CouldBeEncryptionOf(int64_t size, int64_t plain) {
  // Sizes beyond 2^60 are no archives; the bound keeps the sums in range.
  constexpr int64_t kBound = int64_t{1} << 60;
  if (size < 0 || plain < 0 || size > kBound || plain > kBound) return false;
  // What is left must be whole stanzas: size 200 for plain 0 leaves 98, one recipient; 201 leaves
  // 99 and is refused.
  int64_t stanzas = size - plain - kFixed - kTag * chunkCount(plain);
  return stanzas >= kStanza && stanzas % kStanza == 0;
}

// Draws all the random values here, so a Reader has only fixed inputs and a repeated range comes
// out identical. The file key is wrapped for each recipient under a key agreed with a throw-away
// scalar; then a MAC closes the header and the payload key is derived. One failing recipient fails
// the whole encryption.
Result<std::shared_ptr<const Encryption>> Encryption::New(std::span<const Recipient> to,
                                                          int64_t plainSize) {
  if (to.empty()) return Fail("versleuteling: geen ontvangers");
  if (plainSize < 0) return Fail("versleuteling: negatieve grootte");
  std::array<unsigned char, kFileKey> fileKey{};
  std::array<unsigned char, kNonce> nonce{};
  if (!detail::Random(fileKey.data(), fileKey.size()) ||
      !detail::Random(nonce.data(), nonce.size())) {
    return Fail("versleuteling: geen willekeurige bytes");
  }
  std::string_view key(reinterpret_cast<const char*>(fileKey.data()), fileKey.size());
  // The key is wiped on every way out.
  struct Wipe {
    std::array<unsigned char, kFileKey>& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{fileKey};

  std::shared_ptr<Encryption> e(new Encryption());
  e->plain_ = plainSize;
  std::string& h = e->head_;
  h = kVersionLine;
  detail::Aead aead;
  for (const Recipient& r : to) {
    Key32 scalar{};
    if (!detail::Random(scalar.data(), scalar.size())) {
      return Fail("versleuteling: geen willekeurige bytes");
    }
    Result<Key32> share = detail::X25519Base(scalar);
    // A failed share passes its error on, so one check after the wiping covers both steps.
    Result<Key32> shared = share ? detail::X25519(scalar, r.key) : Result<Key32>(share);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (!shared) return Fail("versleuteling", shared.error());
    // The format fixes this order, share before recipient; the other way round gives a key that
    // the decrypting side doesn't derive.
    std::string salt = std::string(bytes(*share)) + std::string(bytes(r.key));
    Result<Key32> wrap = detail::Hkdf(bytes(*shared), salt, kStanzaLabel);
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!wrap) return Fail(wrap.error());
    std::array<unsigned char, kFileKey + kTag> body{};
    // The nonce can be all zeros because the wrap key is used once: it comes from a scalar made
    // for this stanza alone.
    Result<void> sealed =
        aead.Seal(*wrap, detail::Nonce12{}, fileKey.data(), fileKey.size(), body.data());
    OPENSSL_cleanse(wrap->data(), wrap->size());
    TB_TRY(sealed);
    h += "-> X25519 " + Base64(bytes(*share), false) + "\n" +
         Base64(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), false) +
         "\n";
  }
  // The MAC covers the header up to and including the dashes, not the space after them, so it is
  // computed before more is appended.
  h += "---";
  Result<Key32> macKey = detail::Hkdf(key, "", "header");
  if (!macKey) return Fail(macKey.error());
  h += " " + Base64(bytes(detail::Hmac(bytes(*macKey), h)), false) + "\n";
  std::string_view n(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  h += n;
  Result<Key32> payload = detail::Hkdf(key, n, "payload");
  if (!payload) return Fail(payload.error());
  e->payloadKey_ = *payload;
  return std::shared_ptr<const Encryption>(std::move(e));
}

int64_t Encryption::Size() const {
  return static_cast<int64_t>(head_.size()) + plain_ + kTag * chunkCount(plain_);
}

// enc has been moved from by the time the chunks are counted; enc_ is declared first and thus
// already set.
Reader::Reader(std::shared_ptr<const Encryption> enc, int fd)
    : enc_(std::move(enc)), fd_(fd), chunks_(chunkCount(enc_->PlainSize())) {}

// Seals chunk i, which ReadAt keeps within [0, chunks_). The last chunk may be short, or 0 bytes
// for an empty file; what is added to the file later is ignored.
Result<void> Reader::seal(int64_t i) {
  int64_t from = i * kChunkSize;
  auto len = static_cast<std::size_t>(std::min(kChunkSize, enc_->PlainSize() - from));
  in_.resize(static_cast<std::size_t>(kChunkSize));
  out_.resize(static_cast<std::size_t>(kSealedChunk));
  std::size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd_, in_.data() + got, len - got, from + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "", errno));
    }
    if (r == 0) return Fail("archief is korter dan bij het begin van de upload");
    got += static_cast<std::size_t>(r);
  }
  // out_ is about to be overwritten: after a failed Seal no read may take it for the earlier
  // chunk.
  sealed_ = -1;
  TB_TRY(aead_.Seal(enc_->payloadKey_, chunkNonce(i, i == chunks_ - 1),
                    reinterpret_cast<const unsigned char*>(in_.data()), len,
                    reinterpret_cast<unsigned char*>(out_.data())));
  sealed_ = i;
  outLen_ = len + static_cast<std::size_t>(kTag);
  return {};
}

// Goes through header and chunks until buf is full or the ciphertext ends. A range may begin
// inside a chunk, which is then sealed whole. A negative offset gives 0 bytes.
Result<std::size_t> Reader::ReadAt(int64_t offset, char* buf, std::size_t n) {
  const std::string_view head = enc_->Head();
  const auto headLen = static_cast<int64_t>(head.size());
  std::size_t done = 0;
  while (done < n && offset >= 0) {
    int64_t at = offset + static_cast<int64_t>(done);
    std::size_t take = 0;
    if (at < headLen) {
      take = std::min(n - done, static_cast<std::size_t>(headLen - at));
      std::memcpy(buf + done, head.data() + at, take);
    } else {
      // With one recipient the head is 184 bytes, so offset 65736 lies 65552 past it: chunk 1,
      // first byte.
      int64_t i = (at - headLen) / kSealedChunk;
      if (i >= chunks_) break;
      if (sealed_ != i) TB_TRY(seal(i));
      auto within = static_cast<std::size_t>(at - headLen - i * kSealedChunk);
      // Only the last chunk is shorter than kSealedChunk, so this is the end of the ciphertext.
      if (within >= outLen_) break;
      take = std::min(n - done, outLen_ - within);
      std::memcpy(buf + done, out_.data() + within, take);
    }
    done += take;
  }
  return done;
}

}  // namespace tb::offsite::age
