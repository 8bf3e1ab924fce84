#include "offsite/age.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "agereader.h"
#include "base/fd.h"
#include "testutil/tempdir.h"

namespace tb::offsite::age {
namespace {

namespace fs = std::filesystem;
using agetest::KeyPair;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Bech32, TheVectorsOfItsDefinition) {
  // The valid and invalid strings of BIP 173 (those whose payload is whole
  // bytes).
  const std::string valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11" + std::string(82, 'q') + "c8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const std::string& s : valid) {
    SCOPED_TRACE(s);
    Result<Bech32> b = DecodeBech32(s);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(EncodeBech32(b->hrp, b->data), Lower(s));
  }
  const std::string invalid[] = {
      "\x20"
      "1nwldj5",  // a character of the prefix out of range
      "\x7f"
      "1axkwrx",
      "pzry9x0s0muk",   // no separator
      "1pzry9x0s0muk",  // empty prefix
      "x1b4n0q5v",      // a character outside the alphabet
      "li1dgmt3",       // checksum too short
      "de1lg7wt\xff",
      "A1G7SGD8",  // checksum of the upper-case prefix
      "10a06t8",
      "1qzzfhee",
      "A12uEL5L",  // mixed case
  };
  for (const std::string& s : invalid) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DecodeBech32(s));
  }
}

class AgeTest : public testutil::TempDirTest {
 protected:
  // The whole ciphertext through a reader, in pieces of odd sizes.
  static std::string Whole(std::shared_ptr<const Encryption> e, int fd) {
    Reader r(std::move(e), fd);
    std::string out;
    char buf[1000];
    for (;;) {
      Result<std::size_t> n = r.ReadAt(static_cast<int64_t>(out.size()), buf, sizeof buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
};

TEST_F(AgeTest, RecipientsAreTheToolsOwnAndOtherKindsAreNamed) {
  KeyPair k = agetest::Keygen(dir_);
  Result<Recipient> r = ParseRecipient(k.recipient);
  ASSERT_TRUE(r) << r.error().Message();
  // The point that the tool wrote is the public point of its identity.
  Result<Bech32> id = DecodeBech32(k.identity);
  ASSERT_TRUE(id);
  detail::Key32 scalar{};
  std::memcpy(scalar.data(), id->data.data(), scalar.size());
  EXPECT_EQ(detail::X25519Base(scalar), r->key);
  EXPECT_TRUE(ParseRecipient([&] {
    std::string up = k.recipient;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }()));

  std::string flipped = k.recipient;
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"age1pq1" + k.recipient.substr(4),
       "post-quantum-ontvangers (age1pq1…) worden niet ondersteund; gebruik een "
       "X25519-ontvanger (age1…)"},
      {EncodeBech32("age1yubikey", std::string(33, '\x02')),
       "plugin-ontvangers (age1<naam>1…) worden niet ondersteund; gebruik een X25519-ontvanger "
       "(age1…)"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHHm user@host",
       "ssh-sleutels worden niet ondersteund; gebruik een X25519-ontvanger (age1…)"},
      {k.identity,
       "dit is een geheime sleutel (AGE-SECRET-KEY-1…): die hoort niet op deze machine; geef de "
       "ontvanger die age-keygen -y ervan maakt"},
      {"", "geen age-ontvanger (age1…)"},
      {"npub1" + k.recipient.substr(4), "geen age-ontvanger (age1…)"},
      {flipped, "geen geldige age-ontvanger: de controlesom klopt niet"},
      {EncodeBech32("age", std::string(31, '\x05')),
       "geen geldige age-ontvanger: geen X25519-sleutel van 32 bytes"},
      // A point of small order: every secret shared with it is zero.
      {EncodeBech32("age", std::string(32, '\0')),
       "onbruikbare age-ontvanger: X25519 geeft een gedeeld geheim van nullen (een punt van "
       "kleine orde)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Recipient> got = ParseRecipient(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Both directions at the sizes around the chunk boundaries, to one and to
// several recipients, each of whom can decrypt.
TEST_F(AgeTest, OursDecryptsWithAgeAndAgesWithOursAtTheSizeTheFormulaSays) {
  std::vector<KeyPair> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(agetest::Keygen(dir_));
  for (std::size_t size : {0, 1, 65535, 65536, 65537, 131072}) {
    std::string plain = Noise(size, static_cast<unsigned>(size));
    fs::path in = Write("plain-" + std::to_string(size), plain);
    Fd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    for (std::size_t r : {1, 3}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(r) + " recipients");
      std::vector<Recipient> to;
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < r; ++i) {
        to.push_back(*ParseRecipient(keys[i].recipient));
        texts.push_back(keys[i].recipient);
      }
      auto p = static_cast<int64_t>(size);
      auto n = static_cast<int64_t>(r);

      // Ours, read by the tool.
      Result<std::shared_ptr<const Encryption>> e = Encryption::New(to, p);
      ASSERT_TRUE(e) << e.error().Message();
      std::string ours = Whole(*e, fd.get());
      EXPECT_EQ(static_cast<int64_t>(ours.size()), EncryptedSize(p, n));
      EXPECT_EQ((*e)->Size(), EncryptedSize(p, n));
      fs::path sealed = Write("ours.age", ours);
      for (std::size_t i = 0; i < r; ++i) {
        agetest::Ran d = agetest::AgeDecrypt(keys[i].file, sealed);
        ASSERT_EQ(d.status, 0) << d.out;
        EXPECT_TRUE(d.out == plain) << "recipient " << i;
      }
      Result<std::string> mine = agetest::Decrypt(ours, keys[r - 1].identity);
      ASSERT_TRUE(mine) << mine.error().Message();
      EXPECT_TRUE(*mine == plain);

      // The tool's, read by ours; its size is the formula's.
      fs::path theirs = dir_ / "theirs.age";
      agetest::Ran made = agetest::AgeEncrypt(texts, in, theirs);
      ASSERT_EQ(made.status, 0) << made.out;
      auto got = static_cast<int64_t>(fs::file_size(theirs));
      EXPECT_EQ(got, EncryptedSize(p, n));
      EXPECT_TRUE(CouldBeEncryptionOf(got, p));
      EXPECT_FALSE(CouldBeEncryptionOf(got + 1, p));
      EXPECT_FALSE(CouldBeEncryptionOf(got - 98 * n, p));  // no recipient at all
      EXPECT_FALSE(CouldBeEncryptionOf(p, p));
      std::string bytes = testutil::ReadAll(theirs);
      Result<std::string> back = agetest::Decrypt(bytes, keys[0].identity);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_TRUE(*back == plain);
    }
  }
}

// What makes the parts of an upload computable one by one and the same
// again on a retry: any range of the ciphertext, read by any reader, is the
// same bytes as that range of the whole.
TEST_F(AgeTest, ARangeIsTheSameBytesWhoeverReadsItAndWhenever) {
  std::string plain = Noise(3 * 65536 + 77, 5);
  fs::path in = Write("plain", plain);
  Fd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  KeyPair k = agetest::Keygen(dir_);
  Recipient to = *ParseRecipient(k.recipient);
  auto e = Encryption::New(std::span(&to, 1), static_cast<int64_t>(plain.size()));
  ASSERT_TRUE(e);
  std::string whole = Whole(*e, fd.get());
  std::mt19937 rng(9);
  Reader r(*e, fd.get());
  for (int i = 0; i < 200; ++i) {
    auto from = static_cast<int64_t>(rng() % (whole.size() + 10));
    std::size_t n = rng() % 70000;
    SCOPED_TRACE(std::to_string(from) + "+" + std::to_string(n));
    std::string buf(n, '\0');
    Result<std::size_t> got = r.ReadAt(from, buf.data(), n);
    ASSERT_TRUE(got);
    std::size_t want = from >= static_cast<int64_t>(whole.size())
                           ? 0
                           : std::min(n, whole.size() - static_cast<std::size_t>(from));
    ASSERT_EQ(*got, want);
    EXPECT_TRUE(buf.substr(0, want) ==
                whole.substr(std::min<std::size_t>(from, whole.size()), want));
  }
  // Another encryption of the same file shares nothing with this one.
  auto other = Encryption::New(std::span(&to, 1), static_cast<int64_t>(plain.size()));
  ASSERT_TRUE(other);
  std::string second = Whole(*other, fd.get());
  ASSERT_EQ(second.size(), whole.size());
  EXPECT_NE(second.substr(second.size() - 1000), whole.substr(whole.size() - 1000));

  // A file shorter than the encryption was made for fails the read.
  ASSERT_EQ(::truncate(in.c_str(), 65536), 0);
  Reader cut(*e, fd.get());
  std::string buf(whole.size(), '\0');
  Result<std::size_t> n = cut.ReadAt(0, buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "archief is korter dan bij het begin van de upload");
}

TEST_F(AgeTest, TamperedFilesAreRefusedByOursAndByAge) {
  KeyPair k = agetest::Keygen(dir_);
  std::string plain = Noise(2 * 65536 + 10, 3);
  fs::path made = dir_ / "made.age";
  ASSERT_EQ(agetest::AgeEncrypt({k.recipient}, Write("plain", plain), made).status, 0);
  const std::string good = testutil::ReadAll(made);
  Result<std::string> read = agetest::Decrypt(good, k.identity);
  ASSERT_TRUE(read && *read == plain);
  // The payload's first byte: after the MAC line ("--- " + 43 + "\n") and
  // the nonce.
  const std::size_t head = good.find("\n---") + 1 + 48 + 16;

  struct Case {
    std::string name;
    std::string file;
    std::string why;
  };
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // Another letter of the base64 alphabet in the header's text.
  auto swap = [&](std::size_t at) {
    std::string s = good;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  const std::size_t share = good.find("-> X25519 ") + 10;
  const std::size_t mac = good.find("\n--- ") + 5;
  // The stanza's share replaced by the point zero, which gives a zero
  // shared secret whatever the identity.
  std::string zero = good;
  zero.replace(share, 43, std::string(43, 'A'));
  std::string added = good;
  added.insert(good.find('\n') + 1, "-> grease x\n\n");
  const Case cases[] = {
      {"a stanza added", added, "de MAC van de kop klopt niet"},
      {"the MAC", swap(mac + 3), "de MAC van de kop klopt niet"},
      {"the wrapped key", swap(good.find('\n', share) + 3), "geen stanza voor deze identiteit"},
      {"a chunk", flip(head + 70000), "blok 1 is niet echt"},
      {"the last chunk", flip(good.size() - 1),
       "laatste blok is niet echt, of het bestand is afgebroken"},
      {"cut at a chunk boundary", good.substr(0, head + 2 * (65536 + 16)),
       "laatste blok is niet echt, of het bestand is afgebroken"},
      {"cut before the payload", good.substr(0, head), "geen blok"},
      {"a zero shared secret", zero,
       "X25519 geeft een gedeeld geheim van nullen (een punt van kleine orde)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> ours = agetest::Decrypt(c.file, k.identity);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().Message(), c.why);
    agetest::Ran theirs = agetest::AgeDecrypt(k.file, Write("tampered.age", c.file));
    EXPECT_NE(theirs.status, 0) << theirs.out.size() << " bytes out";
  }
}

}  // namespace
}  // namespace tb::offsite::age
