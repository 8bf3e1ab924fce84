/*
 * Checks that data trees are written as a fixed form of tar.gz, read back, and unpacked, and that
 * broken or hostile archives are refused without a file landing outside the target. Source trees
 * go through WriteToString or WriteWith; the bytes are then taken apart with zlib and a small tar
 * header parser, unpacked with ExtractString, or given to outside tools. Bad input comes from
 * Build, which uses libarchive, or from RawTarGz, which lays out header blocks by hand for what
 * needs exact control of the bytes. Checks that need python3, tar or gzip are skipped where those
 * are missing.
 */
#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/io.h"
#include "testutil/tempdir.h"

namespace fs = std::filesystem;
namespace ar = tb::archive;

namespace {

using tb::testutil::ReadAll;
using tb::testutil::TempDir;

// The order matters: the stream is a temporary that closes at the end of its statement, so the
// data is on file before the time is set, and a later write would change the time again. chmod
// gives the exact mode, which creation alone would not, as the umask cuts it; coming after the
// write, it also allows a read-only mode such as 0400. The directories above the file keep their
// default modes and current times.
void Put(const fs::path& p, const std::string& data, mode_t mode = 0644, time_t sec = 1700000000,
         long nsec = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// One gzip member around data, for hand-made streams.
std::string Gzip(const std::string& data, int level = 6) {
  // compressBound counts a zlib wrapper; the 64 bytes leave room for the larger gzip header and
  // trailer, so that the one deflate call below can finish the whole stream.
  std::string gz(compressBound(data.size()) + 64, '\0');
  z_stream z{};
  // 31 is 15 + 16: the largest window plus a gzip wrapper. At level 0 the data goes into stored
  // blocks, which BrokenStreamsFail uses to find file text unchanged in the compressed bytes.
  deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  return gz;
}

// Decompresses every gzip member of s.
std::string Gunzip(const std::string& s) {
  z_stream z{};
  // Adding 32 to the window bits makes zlib detect a gzip or zlib header by itself.
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // One member is done. Input left over must be another member; inflateReset prepares for it and
    // leaves next_in and avail_in where they are, so the loop goes on right behind the first one.
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    // A stream that is cut off ends up here too: with no input left and no progress possible,
    // inflate returns Z_BUF_ERROR, so the loop stops with a failed test and does not spin.
    if (rc != Z_OK) {
      ADD_FAILURE() << "inflate " << rc;
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

// The headers of a tar stream as written: type flag, ustar name and the raw
// pax records of an 'x' header before it.
struct RawEntry {
  char type;
  std::string name;
  std::string pax;
};
// Walks the blocks without libarchive, so a test sees the header fields themselves and not a
// library's reading of them. An 'x' header gives no entry of its own: its records wait in pending
// and go with the next header that is not 'x'.
std::vector<RawEntry> RawHeaders(const std::string& tar) {
  std::vector<RawEntry> out;
  std::string pending;
  for (std::size_t off = 0; off + 512 <= tar.size();) {
    const char* h = tar.data() + off;
    // A block of zeros starts the end of the archive; what follows it is not looked at.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    // The size field is 12 bytes of octal text at offset 124. The copy into a string gives
    // strtoull a closing NUL even when the field has none.
    std::size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    std::string name(h, strnlen(h, 100));
    // A long ustar name is split at a slash: up to 155 bytes stand in the prefix field at offset
    // 345 and the rest in the name field. A field filled to its last byte has no NUL, hence
    // strnlen.
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    off += 512;
    if (h[156] == 'x') {
      pending = tar.substr(off, size);
    } else {
      out.push_back({h[156], name, pending});
      pending.clear();
    }
    // Data is padded to whole blocks: a size of 4 moves on by 512, a size of 513 by 1024 and a
    // size of 0 by nothing.
    off += (size + 511) / 512 * 512;
  }
  return out;
}

std::string WriteToString(const fs::path& src) {
  tb::StringWriter w;
  auto r = ar::WriteTarGz(w, src);
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result. The other checks of this form rest on that too.
  EXPECT_TRUE(r) << r.error().Message();
  return w.out;
}

tb::Result<void> ExtractString(const std::string& gz, const fs::path& target) {
  tb::StringReader r(gz);
  return ar::ExtractReader(r, target);
}

// Every path below dir, relative to it.
std::set<std::string> Walk(const fs::path& dir) {
  std::set<std::string> out;
  // Directories are listed as well as files, so callers that want files must filter. A link to a
  // directory is listed but not entered. A missing dir makes the iterator throw, which fails the
  // test.
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Returns what the command wrote to standard output and drops its exit status. Callers that care
// about success add "&& echo ok" to the command, and those that want error text add "2>&1". A
// missing program gives an empty text, which is how the tests detect one.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// 222 bytes, too long for the 100-byte name field, but it splits at the last slash into a prefix
// of 131 bytes and a name of 90, so the plain ustar header can hold it.
const std::string kLong = "data/repos/" + std::string(120, 'd') + "/" + std::string(90, 'f');
// 121 bytes, of which the last component alone takes 110. No slash leaves a name of at most 100
// bytes, so this path needs a pax record.
const std::string kUnsplittable = "data/repos/" + std::string(110, 'u');

// A tree with every kind of content and stray the writer must handle.
void MakeTree(const fs::path& src) {
  // The modes differ on purpose: 0666 here and 0400 on the empty file come back changed after
  // extraction, while 0755 and 0640 come back as they were.
  // RoundTripKeepsNamesContentModesAndTimes has the expected values.
  Put(src / "data/repos/a/HEAD", "ref: main\n", 0666, 1700000000, 0);
  Put(src / "data/repos/a/frac", "fraction", 0644, 1700000001, 123456789);
  Put(src / "data/repos/a/empty", "", 0400);
  Put(src / "data/releases/caf\xc3\xa9.bin", "utf8", 0755);
  Put(src / kLong, "long", 0640);
  Put(src / kUnsplittable, "unsplittable", 0600);
  // The size is no multiple of 512, and the text ends in "end", so the last data block is not all
  // zeros. StreamLayout needs that to tell file data from end blocks.
  Put(src / "state/tessik.db", std::string(70000, 'x') + "end", 0600);
  // Strays: not in the archive, and no reason to fail.
  Put(src / "stray.txt", "stray");
  Put(src / "data/other/x", "other");
  // The byte 0xff occurs in no valid UTF-8 text, so this name cannot stand in a pax path record,
  // which is UTF-8.
  Put(src / "data/repos/bad\xff", "not utf-8");
  fs::create_directories(src / "data/repos/emptydir");
  fs::create_symlink(src / "data/repos/a/HEAD", src / "data/repos/link");
  // Opening a fifo for reading in the usual way waits until something opens it for writing, so a
  // writer that treated it as a file would hang here and not just give a wrong archive.
  ASSERT_EQ(::mkfifo((src / "data/repos/fifo").c_str(), 0644), 0);
}

// In byte order: "releases" comes before "repos" because 'l' is below 'p', and "HEAD" before
// "empty" because capitals are below small letters. Tests use positions in this list, such as 5
// for the name that does not split, so a new entry in MakeTree means checking those as well.
const std::vector<std::string> kExpectedNames = {"data/releases/caf\xc3\xa9.bin",
                                                 "data/repos/a/HEAD",
                                                 "data/repos/a/empty",
                                                 "data/repos/a/frac",
                                                 kLong,
                                                 kUnsplittable,
                                                 "state/tessik.db"};

TEST(WriteTarGz, StreamLayout) {
  TempDir t;
  MakeTree(t.path() / "src");
  std::string gz = WriteToString(t.path() / "src");

  // gzip header: magic, deflate, no flags, mtime 0, OS 255.
  ASSERT_GE(gz.size(), 10u);
  // The length is given because the text holds NUL bytes. Byte 8, the extra flags, is not compared
  // here; InflateToTheSameTarAsOneStream compares all ten header bytes.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);

  std::string tar = Gunzip(gz);
  ASSERT_EQ(tar.size() % 512, 0u);
  // 1536 bytes are one data block and the two end blocks. The checks below want the last 1024
  // bytes to be zeros and the block before them not to be, so the tar ends in exactly two zero
  // blocks, without padding to a larger record.
  ASSERT_GE(tar.size(), 1536u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  std::string lastData = tar.substr(tar.size() - 1536, 512);
  EXPECT_NE(lastData, std::string(512, '\0')) << "more than two end blocks";

  // Sorted by byte order, strays left out; an extended header only where a
  // value does not fit the ustar header.
  std::vector<RawEntry> entries = RawHeaders(tar);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    EXPECT_EQ(e.type, '0') << e.name;
    names.push_back(e.name);
  }
  std::vector<std::string> expectedUstar = kExpectedNames;
  // The name field keeps only the first 100 bytes of this path, and RawHeaders reports the field
  // as it stands.
  expectedUstar[5] = kUnsplittable.substr(0, 100);  // the real name is in the pax record
  EXPECT_EQ(names, expectedUstar);
  // The number counts the whole record, itself included: 2 digits, a space, "path=" with 5, 23
  // bytes of name (the é takes two) and the newline make 32.
  EXPECT_EQ(entries[0].pax, "32 path=data/releases/caf\xc3\xa9.bin\n");
  EXPECT_EQ(entries[1].pax, "");
  // The ustar time field holds whole seconds, so only the file with a fraction gets an mtime
  // record.
  EXPECT_EQ(entries[3].pax, "30 mtime=1700000001.123456789\n");
  EXPECT_EQ(entries[4].pax, "") << "a long name that splits needs no extended header";
  EXPECT_EQ(entries[5].pax, "131 path=" + kUnsplittable + "\n");
  EXPECT_EQ(entries[6].pax, "");
}

TEST(WriteTarGz, RoundTripKeepsNamesContentModesAndTimes) {
  TempDir t;
  MakeTree(t.path() / "src");
  std::string gz = WriteToString(t.path() / "src");
  fs::path out = t.path() / "out";
  auto r = ExtractString(gz, out);
  ASSERT_TRUE(r) << r.error().Message();

  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(out)) {
    // The walk also yields the directories made for the files; only files are compared with the
    // names written.
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), out).string());
  }
  EXPECT_EQ(files, std::set<std::string>(kExpectedNames.begin(), kExpectedNames.end()));
  for (const auto& name : kExpectedNames) {
    EXPECT_EQ(ReadAll(out / name), ReadAll(t.path() / "src" / name)) << name;
  }

  struct Case {
    std::string name;
    mode_t mode;
    time_t sec;
    long nsec;
  };
  // Modes are not restored bit for bit. HEAD was stored as 0666 and is expected as 0644, without
  // write access for group and others; the empty file was stored as 0400 and is expected as 0600,
  // so that its owner can write it.
  for (const Case& c : std::vector<Case>{{"data/repos/a/HEAD", 0644, 1700000000, 0},
                                         {"data/repos/a/frac", 0644, 1700000001, 123456789},
                                         {"data/repos/a/empty", 0600, 1700000000, 0},
                                         {"data/releases/caf\xc3\xa9.bin", 0755, 1700000000, 0},
                                         {kLong, 0640, 1700000000, 0}}) {
    struct stat st {};
    ASSERT_EQ(::stat((out / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode & ~::umask(::umask(0))) << c.name;
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec) << c.name;
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec) << c.name;
  }
  struct stat dir {};
  ASSERT_EQ(::stat((out / "data/repos/a").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0750 & ~::umask(::umask(0)));
}

TEST(WriteTarGz, ReadableByIndependentReaders) {
  if (Shell("python3 -c 'print(1)'") != "1\n" || Shell("tar --version").empty()) {
    GTEST_SKIP() << "python3 or tar missing";
  }
  TempDir t;
  MakeTree(t.path() / "src");
  fs::path file = t.path() / "a.tar.gz";
  std::ofstream(file, std::ios::binary) << WriteToString(t.path() / "src");

  // The text of the pax mtime record is printed where there is one, because tarfile's own mtime is
  // a float, which cannot hold nine decimals at this size. The zero ids and the empty user name
  // show that the owner of the source files is not recorded.
  std::string py = Shell(
      "python3 -c \"import sys,tarfile\n"
      "for m in tarfile.open(sys.argv[1], 'r:gz'):\n"
      "  print(repr(m.name), m.size, oct(m.mode), m.uid, m.gid, repr(m.uname), "
      "m.pax_headers.get('mtime', int(m.mtime)), m.type.decode())\" " +
      file.string());
  EXPECT_EQ(py,
            "'data/releases/café.bin' 4 0o755 0 0 '' 1700000000 0\n"
            "'data/repos/a/HEAD' 10 0o666 0 0 '' 1700000000 0\n"
            "'data/repos/a/empty' 0 0o400 0 0 '' 1700000000 0\n"
            "'data/repos/a/frac' 8 0o644 0 0 '' 1700000001.123456789 0\n"
            "'" +
                kLong +
                "' 4 0o640 0 0 '' 1700000000 0\n"
                "'" +
                kUnsplittable +
                "' 12 0o600 0 0 '' 1700000000 0\n"
                "'state/tessik.db' 70003 0o600 0 0 '' 1700000000 0\n");

  // TZ=UTC fixes the printed times: 1700000001 is 2023-11-14 22:13:21 there. The error output is
  // merged in so that the search for "tar:" below can see a warning.
  std::string gnu = Shell("TZ=UTC tar --full-time -tvzf " + file.string() + " 2>&1");
  EXPECT_NE(gnu.find("-rw-r--r-- 0/0               8 2023-11-14 22:13:21.123456789 "
                     "data/repos/a/frac\n"),
            std::string::npos)
      << gnu;
  EXPECT_NE(gnu.find("-r-------- 0/0               0 2023-11-14 22:13:20 data/repos/a/empty\n"),
            std::string::npos)
      << gnu;
  EXPECT_NE(gnu.find(kUnsplittable), std::string::npos) << gnu;
  EXPECT_EQ(gnu.find("tar:"), std::string::npos) << gnu;  // no warning
}

TEST(WriteTarGz, ReportsEachFileWithItsContentDigestAndTheEndMayRefuse) {
  TempDir t;
  MakeTree(t.path() / "src");
  std::vector<std::string> names, digests;
  std::vector<uint64_t> sizes;
  ar::WriteOptions opt;
  // The callback copies each value into strings of the test, so the comparison can be made after
  // the writer has returned.
  opt.OnMember = [&](const ar::Member& m) -> tb::Result<void> {
    names.emplace_back(m.Path);
    sizes.push_back(m.Size);
    digests.emplace_back(m.Sha256);
    return {};
  };
  tb::StringWriter w;
  ASSERT_TRUE(ar::WriteTarGz(w, t.path() / "src", opt));
  EXPECT_EQ(names, kExpectedNames);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string content = ReadAll(t.path() / "src" / names[i]);
    EXPECT_EQ(sizes[i], content.size());
    tb::Sha256 sha;
    sha.Update(content);
    EXPECT_EQ(digests[i], sha.Digest());
  }

  // Refused at the end: the stream never reads as a whole archive.
  opt.BeforeEnd = [] { return tb::Result<void>(tb::Fail("nee")); };
  tb::StringWriter refused;
  // OnMember is still set and adds to the vectors again; they have been compared by now and are
  // not used after this.
  auto r = ar::WriteTarGz(refused, t.path() / "src", opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nee");
  EXPECT_FALSE(ExtractString(refused.out, t.path() / "x"));
}

// An archive file as the store writes one, with what was recorded of it.
struct Written {
  fs::path file;
  std::string sha256;
  ar::MemberList members;
};

// Plays the part of the store: the hash lies between the compressor and the file, so it covers the
// compressed bytes in the order they are written, while the member list collects the digests of
// the uncompressed contents. ReadBack is given both.
Written WriteArchive(const fs::path& src, const fs::path& file) {
  Written out{file, {}, {}};
  tb::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  EXPECT_GE(fd.get(), 0);
  tb::FdWriter sink(fd.get(), file.native());
  ar::HashingWriter hashed(sink);
  ar::WriteOptions opt;
  opt.OnMember = [&](const ar::Member& m) -> tb::Result<void> {
    out.members.Add(m.Path, m.Size, m.Sha256);
    return {};
  };
  EXPECT_TRUE(ar::WriteTarGz(hashed, src, opt));
  EXPECT_EQ(::fsync(fd.get()), 0);
  // Taken only after WriteTarGz has returned, when the gzip trailer has gone through the hash as
  // well.
  out.sha256 = hashed.HexDigest();
  return out;
}

TEST(ReadBack, FindsTheFirstDifference) {
  TempDir t;
  MakeTree(t.path() / "src");
  const Written w = WriteArchive(t.path() / "src", t.path() / "a.tar.gz");
  const std::string bytes = ReadAll(w.file);
  // The members as written, with one changed or one missing or added.
  auto members = [&](std::size_t skip, std::string_view extra, bool otherDigest) {
    ar::MemberList out;
    // skip leaves out the entry with that index, and kNone, being SIZE_MAX, matches none.
    // otherDigest replaces the digest of entry 1 by 32 other bytes but keeps its path and size, so
    // only the content can differ. extra is added at the end, after the last real name.
    for (std::size_t i = 0; i < w.members.size(); ++i) {
      ar::Member m = w.members[i];
      if (i == skip) continue;
      out.Add(m.Path, m.Size, otherDigest && i == 1 ? std::string(32, 'x') : std::string(m.Sha256));
    }
    if (!extra.empty()) out.Add(extra, 0, std::string(32, '\0'));
    return out;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    std::string label;
    std::string file;  // its bytes
    std::string sha256;
    std::optional<ar::MemberList> members;
    std::string difference;  // the start of it; "" for none
  };
  std::string flipped = bytes;
  // Inverting all bits is sure to change the byte, whatever it was. Where it falls in the stream
  // is not known, so the case asks for some difference ("?") and not for a fixed text.
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  std::string trailing = bytes + "x";
  std::vector<Case> cases;
  cases.push_back({"sound", bytes, w.sha256, members(kNone, "", false), ""});
  cases.push_back({"sound, without members", bytes, w.sha256, std::nullopt, ""});
  cases.push_back(
      {"a byte flipped on the disk", flipped, w.sha256, members(kNone, "", false), "?"});
  cases.push_back({"a byte flipped, without members", flipped, w.sha256, std::nullopt, "?"});
  cases.push_back({"a byte added at the end", trailing, w.sha256, std::nullopt, "?"});
  // The file itself is sound here and only the recorded hash is wrong; the message gives the hash
  // found first and the expected one after it.
  cases.push_back({"other bytes than hashed while writing", bytes, std::string(64, '0'),
                   members(kNone, "", false), "SHA-256 " + w.sha256 + " in plaats van 0000"});
  cases.push_back({"content other than read", bytes, w.sha256, members(kNone, "", true),
                   kExpectedNames[1] + ": inhoud wijkt af"});
  // The list goes on after the archive has ended, so the name left over in the list is the one
  // reported.
  cases.push_back({"a member not in the archive", bytes, w.sha256, members(kNone, "zz/x", false),
                   "zz/x: ontbreekt"});
  // The reverse: the list is one short, so the last entry of the archive has nothing to be
  // compared with.
  cases.push_back({"a file that was not written", bytes, w.sha256,
                   members(kExpectedNames.size() - 1, "", false),
                   kExpectedNames.back() + ": niet geschreven"});
  // Without its first name the list starts at kExpectedNames[1] while the archive starts at
  // kExpectedNames[0]. The comparison goes by position and names both.
  cases.push_back({"another order", bytes, w.sha256, members(0, "", false),
                   kExpectedNames[0] + ": verwacht " + kExpectedNames[1]});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path f = t.path() / "case.tar.gz";
    std::ofstream(f, std::ios::binary | std::ios::trunc) << c.file;
    auto got = ar::ReadBack(f, c.sha256, c.members ? &*c.members : nullptr);
    // Two kinds of outcome are kept apart: a failed result means that no comparison could be made,
    // while a successful one holds the difference as text, empty when there is none. A damaged
    // file must therefore still give a successful result.
    ASSERT_TRUE(got) << got.error().Message();
    if (c.difference.empty()) {
      EXPECT_EQ(*got, "");
    } else if (c.difference == "?") {
      EXPECT_FALSE(got->empty());
    } else {
      EXPECT_TRUE(got->starts_with(c.difference)) << *got;
    }
  }

  // Not there, or stopped: no verdict at all.
  EXPECT_FALSE(ar::ReadBack(t.path() / "missing.tar.gz", w.sha256, &w.members));
  std::stop_source stop;
  // Stopping is asked for before the call, so the test does not depend on timing. The file and the
  // list match, so nothing but the stop can make this call fail.
  stop.request_stop();
  auto stopped = ar::ReadBack(w.file, w.sha256, &w.members, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(tb::ErrCanceled));
}

TEST(WriteTarGz, MissingSourceGivesEmptyArchive) {
  TempDir t;
  std::string gz = WriteToString(t.path() / "missing");
  EXPECT_EQ(Gunzip(gz), std::string(1024, '\0'));
  ASSERT_TRUE(ExtractString(gz, t.path() / "out"));
  // Walk throws on a missing directory, so this line also requires that extracting an empty
  // archive creates the target.
  EXPECT_TRUE(Walk(t.path() / "out").empty());
}

TEST(WriteTarGz, SourceThatIsAFileFails) {
  TempDir t;
  Put(t.path() / "file", "x");
  tb::StringWriter w;
  EXPECT_FALSE(ar::WriteTarGz(w, t.path() / "file"));
}

// A sink that shortens the file being copied as soon as output arrives,
// which is after its header (with the old size) went out.
class ShrinkingSink : public tb::Writer {
 public:
  explicit ShrinkingSink(fs::path p) : p_(std::move(p)) {}
  tb::Result<void> Write(std::string_view) override {
    // Only the first write cuts the file; 1000 bytes is far below the size its header has promised
    // by then.
    if (!done_) ::truncate(p_.c_str(), 1000);
    done_ = true;
    return {};
  }

 private:
  fs::path p_;
  bool done_ = false;
};

TEST(WriteTarGz, FileThatShrinksFailsWithUnexpectedEOF) {
  TempDir t;
  // 4 MiB of noise hardly compresses, so output reaches the sink while most of the file is still
  // to be read. Text that compresses well could stay in the buffers until the whole file was read,
  // and the cut would come too late.
  std::string noise(4 << 20, '\0');
  std::mt19937 rng(1);
  for (char& c : noise) c = static_cast<char>(rng());
  Put(t.path() / "src/state/tessik.db", noise);
  ShrinkingSink sink(t.path() / "src/state/tessik.db");
  auto r = ar::WriteTarGz(sink, t.path() / "src");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tb::ErrUnexpectedEOF)) << r.error().Message();
}

class FailingSink : public tb::Writer {
 public:
  // err is a member so that the test can ask whether the error that came back is this one and not
  // a new one with its own text.
  tb::Result<void> Write(std::string_view) override { return tb::Fail(err); }
  tb::Error err{"schijf vol"};
};

TEST(WriteTarGz, SinkErrorIsReturnedUnchanged) {
  TempDir t;
  Put(t.path() / "src/state/tessik.db", "x");
  FailingSink sink;
  auto r = ar::WriteTarGz(sink, t.path() / "src");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sink.err));
}

// --- Compression on several threads -----------------------------------------

std::string Noise(std::size_t n, unsigned seed) {
  // Random bytes do not compress, so the output is about as large as the input. A given seed gives
  // the same bytes on every run, as the standard fixes the output of mt19937; a failure can thus
  // be repeated.
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Files around the 128 KiB blocks of the parallel writer: empty ones, small
// ones, one ending exactly on a block border, several spanning blocks (text
// that finds matches across a border, noise that finds none), and entries
// with extended headers.
void MakeBlockTree(const fs::path& src) {
  std::string text;
  // The text repeats after 977 words, about 9.7 kB. That is well within deflate's window of 32
  // KiB, so the start of a block has its matches in the block before it.
  for (int i = 0; text.size() < 700000; ++i) text += "regel " + std::to_string(i % 977) + " ";
  Put(src / "data/repos/a/empty", "");
  Put(src / "data/repos/a/klein", "klein");
  Put(src / "data/repos/b/empty", "");
  Put(src / "data/repos/b/frac", "fraction", 0644, 1700000001, 123456789);
  Put(src / "data/releases/grens", std::string(128 * 1024 - 1536, 'g'));
  Put(src / "data/releases/tekst", text);
  Put(src / "data/releases/ruis", Noise(400000, 7));
  Put(src / kUnsplittable, "unsplittable");
  Put(src / "state/tessik.db", text.substr(0, 300000) + Noise(5000, 8));
}

std::string WriteWith(const fs::path& src, int threads) {
  tb::StringWriter w;
  // Calls the inner function because it takes the number of threads; the public one has no such
  // parameter.
  auto r = ar::detail::WriteTarGz(w, src, threads);
  EXPECT_TRUE(r) << r.error().Message();
  return w.out;
}

// Inflates exactly one gzip member that spans all of gz (trailer checked).
std::string GunzipOneMember(const std::string& gz) {
  z_stream z{};
  // Adding 16 accepts gzip only, where Gunzip also takes zlib data.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One call with Z_FINISH must find room for the whole result. A tar above 64 MiB would not reach
  // Z_STREAM_END and would fail here, so a larger test tree needs a larger buffer.
  std::string out(64 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END comes only after zlib has compared the checksum and the length in the trailer
  // with what it inflated. Input left after that would be a second member, which Gunzip would
  // accept and this function reports.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "more than one member";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(WriteTarGzThreads, InflateToTheSameTarAsOneStream) {
  TempDir t;
  MakeBlockTree(t.path() / "src");
  std::string one = WriteWith(t.path() / "src", 1);
  // The output of one thread is the reference: the compressed bytes may differ with the number of
  // threads, but the tar inside must not.
  std::string tar = GunzipOneMember(one);
  // Makes sure that the tree fills more than ten blocks, so that eight threads really have work
  // side by side.
  ASSERT_GT(tar.size(), 10u * 128 * 1024);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    std::string gz = WriteWith(t.path() / "src", threads);
    // The fixed header: deflate, no flags, mtime 0, no extra flags, OS 255.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(GunzipOneMember(gz), tar);
    // Cut into blocks, the stream costs a little: at most 1 %.
    EXPECT_LE(gz.size(), one.size() + one.size() / 100);
  }
  // An independent reader checks the whole member, trailer included.
  if (Shell("gzip --version").empty()) GTEST_SKIP() << "gzip missing";
  fs::path file = t.path() / "a.tar.gz";
  std::ofstream(file, std::ios::binary) << WriteWith(t.path() / "src", 4);
  EXPECT_EQ(Shell("gzip -t " + file.string() + " 2>&1 && echo ok"), "ok\n");
}

// A sink that fails at its nth write and counts what comes after.
class FailAt : public tb::Writer {
 public:
  explicit FailAt(int n) : n_(n) {}
  tb::Result<void> Write(std::string_view) override {
    // Writes are counted from 0, and n = -1 never fails. With n = 1, the call for write 0 passes,
    // the next one fails, and a third call finds writes at 3, above n + 1 = 2, and is counted in
    // after.
    if (writes++ == n_) return tb::Fail(err);
    if (writes > n_ + 1) ++after;
    return {};
  }
  tb::Error err{"schijf vol"};
  int writes = 0, after = 0;

 private:
  int n_;
};

TEST(WriteTarGzThreads, AFailureStopsEveryThread) {
  TempDir t;
  // Far more noise than the blocks in flight, so that a failure finds work
  // queued and compressing.
  for (int i = 0; i < 6; ++i) {
    Put(t.path() / "src/data/releases" / ("r" + std::to_string(i)), Noise(2 << 20, i));
  }
  // A first run that never fails only counts the writes, so that the loop below can fail at the
  // first, the second, the middle and the very last one. It uses the same tree and the same four
  // threads as the runs that follow.
  FailAt count(-1);
  ASSERT_TRUE(ar::detail::WriteTarGz(count, t.path() / "src", 4));
  for (int at : {0, 1, count.writes / 2, count.writes - 1}) {
    SCOPED_TRACE(at);
    FailAt sink(at);
    auto r = ar::detail::WriteTarGz(sink, t.path() / "src", 4);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(sink.err));
    EXPECT_EQ(sink.after, 0) << "written after the failure";
  }
  // A failure of the tar layer (the first file shrank after its header went
  // out) ends the workers as well, and its error is the one returned.
  ShrinkingSink shrink(t.path() / "src/data/releases/r0");
  auto r = ar::detail::WriteTarGz(shrink, t.path() / "src", 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tb::ErrUnexpectedEOF)) << r.error().Message();
}

TEST(WriteTarGzThreads, CoresOfACgroupQuota) {
  struct Case {
    std::string text;
    std::optional<int> cores;
  } cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2},       {"150000 100000", 2},
      {"50000 100000", 1},          {"100000 100000", 1},       {"", std::nullopt},
      {"-1 100000", std::nullopt},  {"x 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text holds the CPU time allowed and the period, and the quotient is rounded up: 150000
    // in 100000 is 1.5 and gives 2 cores, 50000 in 100000 gives 1. "max", an empty text, a
    // negative number or a word give nullopt, which is no limit and not zero cores.
    EXPECT_EQ(ar::detail::CoresFromCpuMax(c.text), c.cores);
  }
  // The result depends on the machine that runs the test, so only its range is checked.
  int n = ar::detail::CompressionThreads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, ar::detail::kMaxCompressionThreads);
}

// --- Hostile and broken input ---------------------------------------------

struct Member {
  // The defaults let a case name only what matters: a name alone is an empty regular file. The
  // constructor is not explicit, so the nested braces in the case tables convert to Member.
  Member(std::string n, mode_t t = AE_IFREG, std::string d = "", std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  mode_t type;  // 0: a hard link to `link`
  std::string data;
  std::string link;  // symlink or hard link target
};

// A gzip-compressed pax archive built with the archive library.
std::string Build(const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_add_filter_gzip(a);
  // The whole archive must fit in this 1 MiB, as libarchive does not grow a buffer handed to it.
  // That is enough for the small members used here.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.type == 0) {
      // In a tar a hard link is an entry with a link target and no file type of its own, so the
      // type is set to regular and the link target makes the difference.
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.link.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
    }
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_perm(e, 0644);
    // The header goes out before the data and must already hold the size; libarchive takes no more
    // data for an entry than was announced.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_entry_set_mtime(e, 1700000000, 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and the gzip trailer, so used has its final value only after
  // this call. The buffer belongs to the test and outlives the archive handle.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// One member of a hand-made tar stream: any type flag, the ustar name
// field as given, the data, and optionally a raw size field.
struct Raw {
  char type;
  std::string name;
  std::string data;
  std::string sizeField = {};  // replaces the octal size of the data when set
};

std::string RawHeader(const Raw& m) {
  std::string h(512, '\0');
  // Longer names are cut at 100 bytes and the prefix field stays empty; a case that needs a long
  // name puts a pax or 'L' header before the entry.
  std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  if (m.sizeField.empty()) {
    std::snprintf(h.data() + 124, 12, "%011zo", m.data.size());
  } else {
    // Always copies 12 bytes. The cases give 11 characters, and the closing NUL of the string is
    // the twelfth; a shorter text would be read beyond its end.
    std::memcpy(h.data() + 124, m.sizeField.data(), 12);
  }
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000);
  h[156] = m.type;
  // The literal is in two parts because "\000" in one piece would be read as a single octal
  // escape, and the version digits would be lost.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come before the sum, and every other field must be set by now. The six digits and the NUL
  // written afterwards leave the last of these spaces in place.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// The members, each padded to whole blocks, and the two end blocks; gzipped.
std::string RawTarGz(const std::vector<Raw>& members) {
  std::string tar;
  for (const Raw& m : members) {
    tar += RawHeader(m) + m.data;
    // Pads to the next multiple of 512: a header with 2 bytes of data goes from 514 to 1024, and a
    // member without data stays at 512.
    tar.resize((tar.size() + 511) / 512 * 512, '\0');
  }
  return Gzip(tar + std::string(1024, '\0'));
}

// "<len> key=value\n", len counting the whole record.
std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // Starts with one digit and grows until the number fits the record that contains it. For
  // "size=5" the body has 8 bytes and 9 fits at once; for "size=5x" the body has 9, and 10 would
  // need two digits, making 11, so the loop stops at 11.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

TEST(ExtractReader, RefusesHostileEntriesAndStaysInside) {
  const std::string ok = "data/repos/ok";
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::string message;  // empty: any error
  };
  // The messages quote the name as it stands in the archive, with a backslash doubled. In the case
  // of the link with a file behind it the message names the link, so extraction stops before the
  // file that would pass through it. Directory entries are judged by name too, although an
  // accepted one creates nothing.
  std::vector<Case> cases = {
      {"symlink",
       {{"data/repos/l", AE_IFLNK, "", "/etc"}},
       "ongeldig item in archief: \"data/repos/l\""},
      {"symlink then file through it",
       {{"data/repos/d", AE_IFLNK, "", "../../../.."}, {"data/repos/d/escape", AE_IFREG, "x"}},
       "ongeldig item in archief: \"data/repos/d\""},
      {"hard link",
       {{ok, AE_IFREG, "x"}, {"data/repos/h", 0, "", ok}},
       "ongeldig item in archief: \"data/repos/h\""},
      {"char device", {{"data/repos/c", AE_IFCHR}}, "ongeldig item in archief: \"data/repos/c\""},
      {"block device", {{"data/repos/b", AE_IFBLK}}, "ongeldig item in archief: \"data/repos/b\""},
      {"fifo", {{"data/repos/p", AE_IFIFO}}, "ongeldig item in archief: \"data/repos/p\""},
      {"dot-dot",
       {{"data/repos/../../../../escape", AE_IFREG, "x"}},
       "ongeldig item in archief: \"data/repos/../../../../escape\""},
      {"leading dot-dot",
       {{"../escape", AE_IFREG, "x"}},
       "ongeldig item in archief: \"../escape\""},
      {"absolute",
       {{"/tmp/tb-escape/data/repos/x", AE_IFREG, "x"}},
       "ongeldig item in archief: \"/tmp/tb-escape/data/repos/x\""},
      {"backslash",
       {{"data\\repos\\x", AE_IFREG, "x"}},
       "ongeldig item in archief: \"data\\\\repos\\\\x\""},
      {"outside the data layout",
       {{"etc/passwd", AE_IFREG, "x"}},
       "ongeldig item in archief: \"etc/passwd\""},
      {"two dot prefixes",
       {{"././data/repos/x", AE_IFREG, "x"}},
       "ongeldig item in archief: \"././data/repos/x\""},
      {"repeated name", {{ok, AE_IFREG, "x"}, {ok, AE_IFREG, "y"}}, ""},
      {"directory climbing out",
       {{"../../outside/", AE_IFDIR}},
       "ongeldig item in archief: \"../../outside/\""},
      {"directory outside the data layout",
       {{"etc/", AE_IFDIR}},
       "ongeldig item in archief: \"etc/\""},
      {"directory the peer never has",
       {{"data/repos/.incoming/", AE_IFDIR}},
       "ongeldig item in archief: \"data/repos/.incoming/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    auto r = ExtractString(Build(c.members), t.path() / "target");
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      // The repeated name passes every check on names and fails only when the file is created a
      // second time, so the error comes from the file system: an entry never replaces an earlier
      // file.
      EXPECT_EQ(tb::ErrnoOf(r.error()), EEXIST) << r.error().Message();
    }
    // Looks at the whole temporary directory and not only at the target, so a file that climbed
    // out by one level is seen. The absolute path of one case lies outside it and is checked
    // separately below.
    for (const auto& p : Walk(t.path())) EXPECT_TRUE(p.starts_with("target")) << p;
    EXPECT_FALSE(fs::exists("/tmp/tb-escape"));
  }
}

TEST(ExtractReader, NulInPaxNameEndsTheNameInsideTarget) {
  // The archive library reads a pax path up to its first NUL, like a ustar
  // name field; what is left must still pass the logical-path gate.
  TempDir t;
  std::string path = "data/repos/x";
  // Added as a character because a NUL inside a literal would end the text when it is turned into
  // a string.
  path += '\0';
  path += "/../../../../escape";
  auto r = ExtractString(
      RawTarGz({{'x', "PaxHeaders/x", PaxRecord("path", path)}, {'0', "data/repos/x", "ok"}}),
      t.path() / "target");
  ASSERT_TRUE(r) << r.error().Message();
  // The full list is compared: besides x and the directories above it there must be nothing,
  // neither in the target nor next to it.
  EXPECT_EQ(Walk(t.path()), (std::set<std::string>{"target", "target/data", "target/data/repos",
                                                   "target/data/repos/x"}));
}

TEST(ExtractReader, AcceptsDotSlashPrefixAndSkipsDirectoryEntries) {
  TempDir t;
  std::string gz = Build({{"./", AE_IFDIR},
                          {"./data/", AE_IFDIR},
                          {"data/repos/", AE_IFDIR},
                          {"data/repos/empty/", AE_IFDIR},
                          {"./data/repos/x", AE_IFREG, "hello"},
                          {"state/tessik.db", AE_IFREG, "db"}});
  auto r = ExtractString(gz, t.path() / "target");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(t.path() / "target/data/repos/x"), "hello");
  EXPECT_EQ(ReadAll(t.path() / "target/state/tessik.db"), "db");
  // "data/repos/empty" is not in the list: the archive has an entry for it, but directories come
  // into being only for the files inside them.
  EXPECT_EQ(Walk(t.path()), (std::set<std::string>{"target", "target/data", "target/data/repos",
                                                   "target/data/repos/x", "target/state",
                                                   "target/state/tessik.db"}));
}

TEST(ExtractReader, DecidesEntryTypesFromTheHeaderBlocks) {
  // The archive library reports contiguous, sparse and unknown types as
  // regular files and a file named with a trailing slash as a directory;
  // only the type flag in the header tells.
  const std::string name = "data/repos/x";
  struct Case {
    std::string label;
    std::vector<Raw> members;
    std::string message;  // empty: extracts
    std::set<std::string> files = {};
  };
  std::vector<Case> cases;
  // Each type follows a good entry. That entry may already be on disk when the bad one is refused,
  // which is why the checks below allow "data/repos/before".
  for (char type : {'7', 'S', 'Z', '9', '1', '2', '3', '4', '6', 'V', 'D', 'M', 'N', 'A'}) {
    cases.push_back({std::string("type ") + type,
                     {{'0', "data/repos/before", "b"}, {type, name, "data"}},
                     "ongeldig item in archief: \"" + name + "\""});
  }
  // In the case with two size readings, the data of x is itself a header for data/repos/hidden. A
  // reader that goes by the 0 in the size field takes that data for the next entry, while one that
  // makes 5 of the pax value "5x" skips it. In the last case the pax size 5 replaces the 0 in the
  // field, and without it "12345" would be read as a header.
  std::vector<Case> more = {
      {"type 0 with a trailing slash",
       {{'0', "data/repos/x/", ""}},
       "ongeldig item in archief: \"data/repos/x/\""},
      {"type 0 climbing out with a trailing slash",
       {{'0', "../../x/", ""}},
       "ongeldig item in archief: \"../../x/\""},
      {"type 5 climbing out", {{'5', "../../x/", ""}}, "ongeldig item in archief: \"../../x/\""},
      {"old directory form climbing out",
       {{'\0', "../../x/", ""}},
       "ongeldig item in archief: \"../../x/\""},
      {"directory with data",
       {{'5', "data/repos/d/", "data"}},
       "ongeldig item in archief: \"data/repos/d/\""},
      {"pax path names the bad entry",
       {{'x', "PaxHeaders/x", PaxRecord("path", "data/repos/lang")}, {'7', name, "data"}},
       "ongeldig item in archief: \"data/repos/lang\""},
      {"long name names the bad entry",
       {{'L', "././@LongLink", "data/repos/long" + std::string(1, '\0')}, {'S', name, "data"}},
       "ongeldig item in archief: \"data/repos/long\""},
      {"unreadable size field",
       {{'0', name, "data", "0000000000x"}},
       "ongeldig item in archief: \"data/repos/x\""},
      {"a size the two readings take differently",
       {{'x', "PaxHeaders/x", PaxRecord("size", "5x")},
        {'0', name, RawHeader({'0', "data/repos/hidden", ""}), "00000000000"},
        {'0', "data/repos/after", "after"}},
       "ongeldig item in archief: \"data/repos/after\"",
       {name}},
      {"old file and directory forms",
       {{'\0', "data/repos/x", "old"}, {'\0', "data/repos/d/", ""}, {'5', "data/", ""}},
       "",
       {"data/repos/x"}},
      {"global and extended headers are no entries",
       {{'g', "GlobalHead", PaxRecord("comment", "x")},
        {'x', "PaxHeaders/x", PaxRecord("comment", "y") + PaxRecord("size", "5")},
        {'0', name, "12345", "00000000000"},
        {'K', "././@LongLink", std::string("target") + '\0'},
        {'L', "././@LongLink", std::string("data/repos/") + std::string(200, 'l') + '\0'},
        {'0', "data/repos/short", "long"},
        {'0', "data/repos/after", "after"}},
       "",
       {name, "data/repos/" + std::string(200, 'l'), "data/repos/after"}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    auto r = ExtractString(RawTarGz(c.members), t.path() / "target");
    std::set<std::string> files;
    // Some archives are refused at their first entry, and Walk would throw if no target had been
    // made by then.
    if (fs::exists(t.path() / "target")) {
      for (const auto& p : Walk(t.path() / "target")) {
        if (fs::is_regular_file(t.path() / "target" / p)) files.insert(p);
      }
    }
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(files, c.files);
    } else {
      // An unexpected success becomes the text "success", so it shows up as a difference and
      // error() is not asked of a result that has none.
      EXPECT_EQ(r ? "success" : r.error().Message(), c.message);
      // Nothing of the refused entry comes out, nor anything hidden by it.
      for (const auto& f : files) {
        EXPECT_TRUE(f == "data/repos/before" || c.files.contains(f)) << f;
      }
    }
    for (const auto& p : Walk(t.path())) EXPECT_TRUE(p.starts_with("target")) << p;
  }
}

TEST(ExtractReader, ReadsArchivesOfGnuTar) {
  if (Shell("tar --version").empty()) GTEST_SKIP() << "tar missing";
  TempDir t;
  fs::path src = t.path() / "src";
  Put(src / kLong, "long");
  Put(src / kUnsplittable, "unsplittable");
  Put(src / "data/releases/caf\xc3\xa9.bin", "utf8");
  Put(src / "data/repos/a/frac", "fraction", 0644, 1700000001, 123456789);
  // The last component has 120 bytes and the one before it 150, so no split fits the ustar fields.
  // GNU tar has to use its own long-name form here, a pax record with --format=pax and an 'L'
  // entry with --format=gnu.
  Put(src / ("data/repos/" + std::string(150, 'n') + "/" + std::string(120, 'm')), "very long");
  Put(src / "state/tessik.db", "db");
  fs::create_directories(src / "data/repos/empty");
  std::set<std::string> want;
  for (const auto& p : Walk(src)) {
    if (fs::is_regular_file(src / p)) want.insert(p);
  }
  // Naming "data state" gives plain paths; naming "." gives paths that start with "./" and an
  // entry for the top directory itself. Both forms also carry entries for directories, which the
  // reader must pass over.
  for (const std::string how : {"--format=pax -C src data state", "--format=gnu -C src data state",
                                "--format=pax -C src .", "--format=gnu -C src ."}) {
    SCOPED_TRACE(how);
    fs::path file = t.path() / "a.tar.gz";
    ASSERT_EQ(
        Shell("cd " + t.path().string() + " && tar " + how + " -czf a.tar.gz 2>&1 && echo ok"),
        "ok\n");
    fs::path out = t.path() / "out";
    // Every round unpacks into the same place, and a file left from the round before would make
    // the next extraction fail with EEXIST.
    fs::remove_all(out);
    auto r = ar::Extract(file, out);
    ASSERT_TRUE(r) << r.error().Message();
    std::set<std::string> got;
    for (const auto& p : Walk(out)) {
      if (fs::is_regular_file(out / p)) got.insert(p);
    }
    EXPECT_EQ(got, want);
    for (const auto& p : want) EXPECT_EQ(ReadAll(out / p), ReadAll(src / p)) << p;
    struct stat st {};
    ASSERT_EQ(::stat((out / "data/repos/a/frac").c_str(), &st), 0);
    // Only the seconds are compared, because --format=gnu stores no fraction.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
  }
}

TEST(ExtractReader, TimesBeforeAndAfter1970KeepTheirFraction) {
  // A pax time before 1970 counts down: -18489599.75 is a quarter second
  // after -18489600, not three quarters after -18489599.
  struct Time {
    std::string name;
    time_t sec;
    long nsec;
  } times[] = {
      {"negative-fraction", -18489600, 250000000},
      {"negative-whole", -18489600, 0},
      {"just-before", -1, 999999999},
      {"positive-fraction", 1700000001, 123456789},
  };
  TempDir t;
  fs::path src = t.path() / "src";
  // As in a timespec, the nanoseconds always count forward from the second before them. So -1 with
  // 999999999 is one nanosecond before 1970, written in decimals as -0.000000001: the whole part
  // is zero, and its minus sign must not get lost.
  for (const auto& c : times) Put(src / "data/repos" / c.name, c.name, 0644, c.sec, c.nsec);
  bool haveTar = !Shell("tar --version").empty();
  for (const bool gnu : {false, true}) {
    SCOPED_TRACE(gnu ? "GNU tar" : "own writer");
    std::string gz;
    if (!gnu) {
      gz = WriteToString(src);
    } else if (haveTar) {
      ASSERT_EQ(Shell("cd " + t.path().string() +
                      " && tar --format=posix -C src -czf a.tar.gz data 2>&1 && echo ok"),
                "ok\n");
      gz = ReadAll(t.path() / "a.tar.gz");
    } else {
      // By now the round with the own writer has run; only the one with GNU tar is skipped.
      GTEST_SKIP() << "tar missing";
    }
    fs::path out = t.path() / "out";
    fs::remove_all(out);
    auto r = ExtractString(gz, out);
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& c : times) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      ASSERT_EQ(::stat((out / "data/repos" / c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
    }
  }
}

TEST(ExtractReader, BrokenStreamsFail) {
  TempDir src;
  Put(src.path() / "state/tessik.db", std::string(200000, 'a') + "tail");
  Put(src.path() / "data/repos/x", "x");
  std::string gz = WriteToString(src.path());
  std::string corrupt = gz;
  // Byte 20 is behind the fixed header of ten bytes, so the header stays good and the damage is in
  // the deflate data.
  for (std::size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  // Valid gzip around a tar whose header checksum no longer matches.
  std::string badTar = Gunzip(Build({{"data/repos/x", AE_IFREG, "x"}}));
  badTar[0] = 'D';
  // A zlib stream is deflate data too, but not gzip.
  std::string zlibOnly(compressBound(gz.size()), '\0');
  uLongf zn = zlibOnly.size();
  // zn goes in as the room available and comes back as the number of bytes used, hence the resize
  // after it.
  compress2(reinterpret_cast<Bytef*>(zlibOnly.data()), &zn,
            reinterpret_cast<const Bytef*>(gz.data()), gz.size(), 6);
  zlibOnly.resize(zn);
  struct Case {
    std::string label;
    std::string data;
  };
  // Stored (uncompressed) deflate blocks: a flipped byte of file data still
  // inflates, so only the gzip trailer's checksum can tell.
  std::string tar = Gunzip(gz);
  std::string stored = Gzip(tar, Z_NO_COMPRESSION);
  std::size_t at = stored.find("tail");
  std::string flipped = stored;
  flipped[at] = 'T';
  std::string badLength = gz;
  // The last four bytes of a gzip member are the length of its data, lowest byte first. Changing
  // the last byte makes that length wrong by 2^24, while the data and its checksum stay right.
  badLength[badLength.size() - 1] ^= 1;
  std::vector<Case> cases = {
      {"empty input", ""},
      {"file data changed under a stored block", flipped},
      {"wrong length in the trailer", badLength},
      {"not gzip", "just some text, not an archive at all"},
      {"gzip header only", gz.substr(0, 10)},
      {"cut in the middle", gz.substr(0, gz.size() / 2)},
      {"cut before the trailer", gz.substr(0, gz.size() - 4)},
      {"corrupt deflate data", corrupt},
      {"bad tar checksum", Gzip(badTar)},
      {"zlib instead of gzip", zlibOnly},
      {"uncompressed tar", Gunzip(gz)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    auto r = ExtractString(c.data, t.path() / "target");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_FALSE(r.error().Message().empty());
    }
    for (const auto& p : Walk(t.path())) EXPECT_TRUE(p.starts_with("target")) << p;
    // From a file the stream is inflated on a second thread; it must fail
    // the same way.
    std::ofstream(t.path() / "a.tar.gz", std::ios::binary) << c.data;
    // Goes to a second target because the first may hold files from the attempt above; those would
    // give EEXIST in place of the error under test.
    auto fromFile = ar::Extract(t.path() / "a.tar.gz", t.path() / "target2");
    ASSERT_FALSE(fromFile);
    if (!r) {
      EXPECT_EQ(fromFile.error().Message(), r.error().Message());
    }
  }
}

TEST(ExtractReader, ReadsConcatenatedGzipMembers) {
  TempDir t;
  Put(t.path() / "a/data/repos/one", "1");
  Put(t.path() / "b/data/repos/two", "2");
  std::string first = Gunzip(WriteToString(t.path() / "a"));
  std::string second = WriteToString(t.path() / "b");
  // The first member holds the first entry without its end blocks.
  first.resize(first.size() - 1024);
  // The tar stream runs on across the border between the two gzip members: the header of the
  // second file is the first thing inflated from the second member.
  auto r = ExtractString(Gzip(first) + second, t.path() / "out");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(t.path() / "out/data/repos/one"), "1");
  EXPECT_EQ(ReadAll(t.path() / "out/data/repos/two"), "2");
}

TEST(ExtractReader, ExistingFileFailsWithFileSystemError) {
  TempDir t;
  Put(t.path() / "target/data/repos/x", "old");
  auto r = ExtractString(Build({{"data/repos/x", AE_IFREG, "new"}}), t.path() / "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(tb::ErrnoOf(r.error()), EEXIST) << r.error().Message();
  EXPECT_EQ(ReadAll(t.path() / "target/data/repos/x"), "old");
}

TEST(ExtractReader, EntriesLandInTheirDirectoriesInAnyOrder) {
  // Directories stay open between entries; names that share a prefix but
  // not a component, a way back up, and a return to an earlier directory
  // must each find their own place.
  const std::vector<std::string> names = {
      "data/repos/ab/c/x", "data/repos/ab/c/y", "data/repos/a/c/x", "data/repos/ab/d",
      "state/tessik.db",   "data/repos/ab/c/z", "data/releases/r",  "data/repos/a/cc/x",
  };
  std::vector<Member> members;
  // Each file holds its own path, so two files that changed places are found even when the set of
  // names is right.
  for (const auto& n : names) members.push_back({n, AE_IFREG, "inhoud van " + n});
  TempDir t;
  auto r = ExtractString(Build(members), t.path() / "target");
  ASSERT_TRUE(r) << r.error().Message();
  for (const auto& n : names) EXPECT_EQ(ReadAll(t.path() / "target" / n), "inhoud van " + n) << n;
  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(t.path() / "target")) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), t.path() / "target").string());
  }
  EXPECT_EQ(files, std::set<std::string>(names.begin(), names.end()));
}

TEST(ExtractReader, SymlinkedDirectoryInTargetIsNotFollowed) {
  // Only this process writes the target, but if a link got there anyway the
  // extraction must not go through it.
  TempDir t;
  fs::create_directories(t.path() / "target/data");
  fs::create_directories(t.path() / "elsewhere");
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "target/data/repos");
  auto r = ExtractString(Build({{"data/repos/x", AE_IFREG, "x"}}), t.path() / "target");
  ASSERT_FALSE(r);
  // ENOTDIR is what Linux gives when a link is opened as a directory without following it. Had the
  // link been followed, the extraction would have succeeded and x would be in "elsewhere".
  EXPECT_EQ(tb::ErrnoOf(r.error()), ENOTDIR) << r.error().Message();
  EXPECT_TRUE(Walk(t.path() / "elsewhere").empty());
}

class FailingReader : public tb::Reader {
 public:
  // Fails at the first read, before a single byte of gzip. The test thus tells the error of the
  // source apart from the one an empty input would give.
  tb::Result<std::size_t> Read(char*, std::size_t) override { return tb::Fail(err); }
  tb::Error err{"verbinding verbroken"};
};

TEST(ExtractReader, SourceErrorIsReturnedUnchanged) {
  TempDir t;
  FailingReader src;
  auto r = ar::ExtractReader(src, t.path() / "target");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(src.err)) << r.error().Message();
}

TEST(Extract, OpensTheFileAndReportsAMissingOne) {
  TempDir t;
  Put(t.path() / "src/state/secret.key", "k");
  // Larger than the buffers that the file is read ahead in.
  std::string noise = Noise(3 << 20, 3);
  Put(t.path() / "src/data/releases/ruis", noise);
  std::ofstream(t.path() / "a.tar.gz", std::ios::binary) << WriteToString(t.path() / "src");
  ASSERT_TRUE(ar::Extract(t.path() / "a.tar.gz", t.path() / "out"));
  EXPECT_EQ(ReadAll(t.path() / "out/state/secret.key"), "k");
  // A plain comparison, because EXPECT_EQ would print both texts of 3 MiB when they differ.
  EXPECT_TRUE(ReadAll(t.path() / "out/data/releases/ruis") == noise);
  auto r = ar::Extract(t.path() / "missing.tar.gz", t.path() / "out2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(tb::IsNotExist(r.error()));
}

}  // namespace
