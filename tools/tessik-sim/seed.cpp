/*
 * Writes the demo tree: git-style repositories, releases, build logs, a made-up database, key
 * files and small PNG avatars. Seed uses one Writer and one Rng with a fixed seed for the whole
 * tree, and these carry the shared state: each draw moves the Rng on, and each Put raises the
 * count that sets a file's modification time. Adding or moving a step therefore changes what comes
 * after it. SeedRepo works from blob to tree to commit, because each object names the one before
 * it by the hash of its content.
 */
#include "seed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"

namespace tb::sim {

namespace {

namespace fs = std::filesystem;

// splitmix64: a tiny generator whose output is the same everywhere, so the
// tree is reproducible without depending on the standard library's engines.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero; results run from 0 to n - 1.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  std::string Bytes(std::size_t n) {
    std::string out(n, '\0');
    // Takes one Next per byte and keeps its low 8 bits, so Bytes(32) moves the generator on by 32
    // steps.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(Next() & 0xFF);
    return out;
  }

 private:
  uint64_t s_;
};

constexpr std::array<std::string_view, 24> kWords{
    "tessik", "backup", "mirror", "archive", "commit", "branch", "merge",  "release",
    "issue",  "fix",    "add",    "remove",  "update", "docs",   "test",   "build",
    "server", "client", "config", "index",   "stream", "path",   "digest", "token"};

std::string Text(Rng& rng, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    // A line break replaces the space before words 12, 24 and so on, counted from 0. The 6 words
    // of a commit message stay on one line.
    if (i > 0) out.push_back(i % 12 == 0 ? '\n' : ' ');
    out.append(kWords[rng.Below(kWords.size())]);
  }
  out.push_back('\n');
  return out;
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Deflate(std::string_view data) {
  // compressBound gives the worst case, so the result fits. compress2 writes the real length back
  // into cap, and the resize cuts off the rest.
  uLongf cap = compressBound(static_cast<uLong>(data.size()));
  std::string out(cap, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  out.resize(cap);
  return out;
}

class Writer {
 public:
  explicit Writer(fs::path root) : root_(std::move(root)) {}

  // Writes root/rel with the mode and a modification time that depends
  // only on the order of the writes.
  Result<void> Put(std::string_view rel, std::string_view data, mode_t mode) {
    fs::path p = root_ / fs::path(std::string(rel));
    TB_TRY(MakeDirs(p.parent_path(), 0750));
    TB_TRY(WriteFileAtomic(p, data, mode));
    ++count_;
    // count_ is already raised, so the first file gets kEpoch plus 60.001 seconds. The
    // milliseconds wrap: file 1000 has 1000 % 1000 = 0.
    Time t = kEpoch + std::chrono::seconds(60 * static_cast<int64_t>(count_)) +
             std::chrono::milliseconds(count_ % 1000);
    struct timespec ts[2] = {t.ToTimespec(), t.ToTimespec()};
    // Comes after the write, which would otherwise leave the current time on the file.
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) {
      return Fail(SysError("utimensat", p.string(), errno));
    }
    return {};
  }

 private:
  static inline const Time kEpoch = Time::FromUnix(1767225600, 0);  // 2026-01-01
  fs::path root_;
  int count_ = 0;
};

// A loose object as git-style stores keep it: "type size\0content",
// deflated, filed under the SHA-1 of the uncompressed form.
Result<std::string> PutObject(Writer& w, const std::string& repo, std::string_view type,
                              std::string_view content) {
  // The zero byte is added as a char, since inside a literal it would end the text. A blob "hello"
  // becomes "blob 5", a zero byte and "hello".
  std::string raw = std::string(type) + " " + std::to_string(content.size()) + '\0';
  raw.append(content);
  std::string id = Sha1Hex(raw);
  // The first 2 of the 40 hex digits name the directory, the other 38 the file.
  TB_TRY(w.Put(repo + "/objects/" + id.substr(0, 2) + "/" + id.substr(2), Deflate(raw), 0444));
  return id;
}

Result<void> SeedRepo(Writer& w, Rng& rng, const std::string& repo, int commits) {
  TB_TRY(w.Put(repo + "/HEAD", "ref: refs/heads/main\n", 0644));
  TB_TRY(w.Put(repo + "/config",
               "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = true\n", 0644));
  TB_TRY(w.Put(repo + "/description", "Demo-repository van de stand-in.\n", 0644));
  TB_TRY(w.Put(repo + "/hooks/post-receive", "#!/bin/sh\nexit 0\n", 0755));
  // Empty for the first commit, which so gets no parent line; later the previous commit's id, and
  // after the loop the tip that refs/heads/main names.
  std::string parent;
  for (int c = 0; c < commits; ++c) {
    auto blob = PutObject(w, repo, "blob", Text(rng, 40 + rng.Below(400)));
    if (!blob) return Fail(blob.error());
    // A tree entry holds the binary object id.
    std::string bin;
    // Two hex digits make one byte, so 40 digits become 20 bytes; "a9" gives 169.
    for (std::size_t i = 0; i < blob->size(); i += 2) {
      bin.push_back(static_cast<char>(std::stoi(blob->substr(i, 2), nullptr, 16)));
    }
    auto tree = PutObject(w, repo, "tree", "100644 README.md" + std::string(1, '\0') + bin);
    if (!tree) return Fail(tree.error());
    std::string commit = "tree " + *tree + "\n";
    if (!parent.empty()) commit += "parent " + parent + "\n";
    // Commits lie one hour apart: c = 1 gives 1767229200.
    commit += "author Demo <demo@example.org> " + std::to_string(1767225600 + c * 3600) +
              " +0000\n\n" + Text(rng, 6);
    auto id = PutObject(w, repo, "commit", commit);
    if (!id) return Fail(id.error());
    parent = *id;
  }
  TB_TRY(w.Put(repo + "/refs/heads/main", parent + "\n", 0644));
  return {};
}

// A valid 1x1 PNG whose single pixel has the given colour.
std::string TinyPng(uint8_t r, uint8_t g, uint8_t b) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto chunk = [&](std::string& out, std::string_view type, std::string_view data) {
    // The length counts only the data, while the CRC covers type and data together, hence the
    // joined td.
    be32(out, static_cast<uint32_t>(data.size()));
    std::string td = std::string(type) + std::string(data);
    out.append(td);
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()),
                                          static_cast<uInt>(td.size()))));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, 1);
  be32(ihdr, 1);
  // The explicit 5 keeps the zero bytes. Without it the string would stop after two bytes, and
  // IHDR would hold 10 bytes instead of 13.
  ihdr.append(std::string("\x08\x02\x00\x00\x00", 5));
  chunk(png, "IHDR", ihdr);
  // A PNG row starts with its filter byte, here 0 for no filter, followed by the three colour
  // bytes.
  std::string row =
      std::string(1, '\0') + static_cast<char>(r) + static_cast<char>(g) + static_cast<char>(b);
  chunk(png, "IDAT", Deflate(row));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

Result<void> Seed(const fs::path& dir, int scale) {
  if (scale < 1) scale = 1;
  TB_TRY(MakeDirs(dir, 0750));
  Writer w(dir);
  Rng rng(0x7E551C);
  const char* owners[] = {"anna", "bram", "cees"};
  const char* repos[] = {"website", "tools", "notes", "infra"};
  int n = 0;
  for (int s = 0; s < scale; ++s) {
    for (const char* owner : owners) {
      for (int r = 0; r < 2; ++r) {
        // n counts owners across all rounds. At n = 0 anna gets website and tools, at n = 1 bram
        // gets tools and notes. Round s = 1 starts at n = 3, so anna gets infra-1 and website-1
        // with 3 + 3 % 4 = 6 commits each. The suffix keeps an owner's names distinct when the
        // pattern repeats.
        std::string name = std::string(repos[(n + r) % 4]) + (s > 0 ? "-" + std::to_string(s) : "");
        TB_TRY(
            SeedRepo(w, rng, "data/repos/" + std::string(owner) + "/" + name + ".git", 3 + n % 4));
      }
      ++n;
    }
    // Random bytes, 4096 to 12287 of them, and not a real archive despite the name.
    TB_TRY(w.Put(
        "data/releases/" + std::to_string(s + 1) + "/tools-1." + std::to_string(s) + ".tar.gz",
        rng.Bytes(4096 + rng.Below(8192)), 0644));
    TB_TRY(w.Put("data/artifacts/" + std::to_string(s + 1) + "/build.log", Text(rng, 800), 0640));
  }
  // The database: a header and pages of mixed text and binary.
  std::string db = "TESSIK-DEMO-DB v1\n";
  // Each page adds 100 words and 512 random bytes; scale 1 gives 8 pages.
  for (int page = 0; page < 8 * scale; ++page) {
    db += Text(rng, 100);
    db += rng.Bytes(512);
  }
  TB_TRY(w.Put("state/tessik.db", db, 0600));
  TB_TRY(w.Put("state/secret.key", HexLower(rng.Bytes(32)) + "\n", 0600));
  TB_TRY(w.Put("state/ssh/ssh_host_ed25519_key",
               "demo-private-key " + HexLower(rng.Bytes(32)) + "\n", 0600));
  TB_TRY(w.Put("state/ssh/ssh_host_ed25519_key.pub",
               "ssh-ed25519 " + HexLower(rng.Bytes(32)) + " demo\n", 0644));
  TB_TRY(w.Put("state/logos/logo.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
               "<rect width=\"16\" height=\"16\" fill=\"#2a6\"/></svg>\n",
               0644));
  for (int a = 1; a <= 3 * scale; ++a) {
    TB_TRY(w.Put("state/avatars/" + std::to_string(a) + ".png",
                 TinyPng(static_cast<uint8_t>(rng.Next()), static_cast<uint8_t>(rng.Next()),
                         static_cast<uint8_t>(rng.Next())),
                 0644));
  }
  return {};
}

}  // namespace tb::sim
