#pragma once

// The encryption of the off-site copies in the age format (version 1,
// X25519 recipients): whoever holds the bucket cannot read an archive, and
// whoever holds one of the recipients' identities decrypts it with the
// standard `age` tool and no copy of this program. The backup machine only
// ever holds the public recipients.
//
// No Debian library implements the format, so it is written here on
// OpenSSL's primitives, and only as far as the uploader needs it: parsing
// recipients, and encrypting a file by ranges of its ciphertext. That last
// part is why a stream encrypter would not do: with the file key and the
// payload nonce fixed, every 64 KiB chunk encrypts on its own, so the parts
// of a multipart upload are computed from the plaintext by range, several
// at once, hashed before they are sent and produced again identically when
// a part is retried, without the archive ever being held whole or written
// encrypted to disk.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "offsite/agecrypto.h"

namespace tb::offsite::age {

// Plaintext bytes per payload chunk; each chunk gains a 16-byte tag.
inline constexpr int64_t kChunkSize = 64 * 1024;

// A string in Bech32 (BIP 173) as the format uses it: the checksum of
// BIP 173 without its limit of 90 characters, all lower or all upper case.
struct Bech32 {
  std::string hrp;   // the human-readable part, in lower case
  std::string data;  // the payload as bytes
};
Result<Bech32> DecodeBech32(std::string_view text);
// The lower-case encoding; hrp is lower case.
std::string EncodeBech32(std::string_view hrp, std::string_view data);

// An X25519 recipient: the public point of the identity.
struct Recipient {
  detail::Key32 key{};
};

// Reads "age1..." (Bech32 with the human-readable part "age" and 32 bytes).
// Fails with "post-quantum-ontvangers (age1pq1…) worden niet ondersteund",
// "plugin-ontvangers (age1<naam>1…) worden niet ondersteund" or
// "ssh-sleutels worden niet ondersteund" for those kinds (each followed by
// "; gebruik een X25519-ontvanger (age1…)"), says so of an identity
// ("AGE-SECRET-KEY-1…") given by mistake, and otherwise names what does
// not parse; no message repeats the text. A point of small order, with which every shared secret
// would be zero, is refused too.
Result<Recipient> ParseRecipient(std::string_view text);

// The size of the encryption of plain bytes to r recipients: the header
// (the version line, 98 bytes per recipient's stanza, the MAC line), the
// 16-byte payload nonce, and a 16-byte tag per chunk, of which there is at
// least one: P + 86 + 98·r + 16·max(1, ⌈P/65536⌉).
int64_t EncryptedSize(int64_t plain, int64_t recipients);
// Whether an object of size bytes can be the encryption of plain bytes to
// some number of recipients (at least one).
bool CouldBeEncryptionOf(int64_t size, int64_t plain);

// The encryption of one file of a known size: a fresh random file key and
// payload nonce, wrapped for every recipient in the header. Immutable once
// made; readers on several threads may share it.
class Encryption {
 public:
  // Fails for no recipients, a negative size, or a random source that
  // fails.
  static Result<std::shared_ptr<const Encryption>> New(std::span<const Recipient> to,
                                                       int64_t plainSize);

  int64_t PlainSize() const { return plain_; }
  // Of the whole ciphertext: EncryptedSize(PlainSize(), recipients).
  int64_t Size() const;
  // The header and the payload nonce: the first bytes of the ciphertext.
  std::string_view Head() const { return head_; }

 private:
  friend class Reader;
  Encryption() = default;

  std::string head_;
  detail::Key32 payloadKey_{};
  int64_t plain_ = 0;
};

// The ciphertext of an Encryption by range, computed from the plaintext
// file it was made for. Reading in order encrypts each chunk once; a range
// read again gives the same bytes. One thread at a time per reader.
class Reader {
 public:
  // fd stays the caller's and is read with pread.
  Reader(std::shared_ptr<const Encryption> enc, int fd);

  // Up to n ciphertext bytes from offset into buf: fewer only at the end of
  // the ciphertext, 0 from there on. Fails when the file is shorter than
  // the size the encryption was made for, or cannot be read.
  Result<std::size_t> ReadAt(int64_t offset, char* buf, std::size_t n);

 private:
  Result<void> seal(int64_t chunk);

  std::shared_ptr<const Encryption> enc_;
  int fd_;
  int64_t chunks_;
  int64_t sealed_ = -1;  // the chunk in out_; -1: none
  std::size_t outLen_ = 0;
  std::string in_, out_;
  detail::Aead aead_;
};

}  // namespace tb::offsite::age
