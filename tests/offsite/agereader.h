#pragma once

// The other side of the off-site encryption, for the tests and nowhere
// else: a decrypting reader of age files for X25519 identities, which
// refuses what the format says a reader must refuse, and the Debian `age`
// tools as programs that the tests run.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb::offsite::agetest {

// Decrypts a whole age file with an identity ("AGE-SECRET-KEY-1..."). Fails
// for a header that is not in the canonical form, a stanza whose shared
// secret is zero, no stanza for the identity, a header MAC that does not
// match, a chunk that does not authenticate, a file that ends where a chunk
// says more follows (a cut at a chunk boundary), an empty last chunk after
// others, and bytes after the last chunk.
Result<std::string> Decrypt(std::string_view file, std::string_view identity);

// A key pair made by age-keygen.
struct KeyPair {
  std::string identity;        // AGE-SECRET-KEY-1...
  std::string recipient;       // age1...
  std::filesystem::path file;  // the identity file, for age -d -i
};
KeyPair Keygen(const std::filesystem::path& dir);

// What a program wrote to its standard output and how it ended.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
};
// Runs a shell command (its arguments without blanks or quotes of their
// own) with standard error folded into the output.
Ran Shell(const std::string& command);

// `age -d -i identityFile` of the file at in; the plaintext or age's
// complaint in out.
Ran AgeDecrypt(const std::filesystem::path& identityFile, const std::filesystem::path& in);
// `age -r R1 -r R2 ... -o out in`.
Ran AgeEncrypt(const std::vector<std::string>& recipients, const std::filesystem::path& in,
               const std::filesystem::path& out);

}  // namespace tb::offsite::agetest
