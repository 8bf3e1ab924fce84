// The extraction of an archive stream: the archive library reads the tar
// layer that the gzip reader and the header check hand it, and every
// regular file comes out below the target, created new.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/scrub.h"
#include "archive/stream.h"
#include "base/beneath.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"
#include "protocol/logical.h"

namespace tb::archive {

using detail::kCopyBuffer;

namespace {

// Runs the reads of src on a thread of its own, a few buffers ahead of the
// caller, so that inflating an archive and writing its files use two cores.
// Only for a source whose reads end by themselves (a file): the thread is
// joined on every way out, and a read that blocks would keep it waiting.
class ReadAhead final : public Reader {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kChunks = 4;

  explicit ReadAhead(Reader& src) : src_(src) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() override = default;  // thread_, the last member, is joined first

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (direct_) return src_.Read(buf, n);
    if (!thread_.joinable() && !ended_) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
      } catch (const std::exception&) {
        direct_ = true;  // without a thread, the caller reads for itself
        return src_.Read(buf, n);
      }
    }
    while (cur_.pos == cur_.len) {
      std::unique_lock lock(mu_);
      if (cur_.data) {
        free_.push_back(std::move(cur_));
        cur_ = Chunk{};
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return !full_.empty() || ended_; });
      if (full_.empty()) {
        if (err_) return Fail(*err_);
        return 0;
      }
      cur_ = std::move(full_.front());
      full_.pop_front();
    }
    std::size_t k = std::min(n, cur_.len - cur_.pos);
    std::memcpy(buf, cur_.data.get() + cur_.pos, k);
    cur_.pos += k;
    return k;
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t len = 0, pos = 0;
  };

  void run(std::stop_token st) {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return !free_.empty() || allocated_ < kChunks; })) return;
        if (!free_.empty()) {
          c = std::move(free_.back());
          free_.pop_back();
        }
      }
      std::optional<Error> err;
      std::size_t got = 0;
      try {
        if (!c.data) {
          c.data.reset(new char[kChunk]);
          std::lock_guard lock(mu_);
          ++allocated_;
        }
        auto r = src_.Read(c.data.get(), kChunk);
        if (r) {
          got = *r;
        } else {
          err = r.error();
        }
      } catch (const std::exception& ex) {
        err = Error(std::string("onverwachte fout: ") + ex.what());
      }
      {
        std::lock_guard lock(mu_);
        if (err || got == 0) {
          err_ = std::move(err);
          ended_ = true;
        } else {
          c.len = got;
          c.pos = 0;
          full_.push_back(std::move(c));
        }
      }
      cv_.notify_all();
      if (err || got == 0) return;
    }
  }

  Reader& src_;
  bool direct_ = false;
  Chunk cur_;  // the caller's
  std::mutex mu_;
  std::condition_variable_any cv_;  // a chunk was read or given back, or the end
  std::deque<Chunk> full_;          // mu_
  std::vector<Chunk> free_;         // mu_
  std::size_t allocated_ = 0;       // mu_
  bool ended_ = false;              // the source ended or failed (err_); mu_
  std::optional<Error> err_;        // mu_
  std::jthread thread_;
};

// Passes reads on, hashing what they bring and giving up once st is
// stopped.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(Reader& from, std::stop_token st = {}) : from_(from), st_(std::move(st)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (st_.stop_requested()) return Fail(ErrCanceled);
    Result<std::size_t> got = from_.Read(buf, n);
    if (got) sha_.Update(buf, *got);
    return got;
  }
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  Reader& from_;
  std::stop_token st_;
  Sha256 sha_;
};

// Reads r to its end, so that a reader below checks what is left.
Result<void> readToEnd(Reader& r, std::span<char> buf) {
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
  }
}

// Whether a directory entry's name is the target itself or a directory on
// the way to a logical path (data, data/repos, state/ssh, ...). Directories
// are never created from the archive, only checked.
bool validDirName(std::string_view name) {
  if (name == "./" || name == ".") return true;
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name == "data" || name == "state") return true;
  return protocol::CleanLogical(name) || protocol::CleanLogical(std::string(name) + "/x");
}

struct ReadContext {
  Reader* src = nullptr;
  Env* env = nullptr;  // admits the writes of the files
  std::unique_ptr<char[]> buf;
  std::optional<Error> err;
};

la_ssize_t readCallback(struct archive* a, void* client, const void** out) {
  auto* ctx = static_cast<ReadContext*>(client);
  auto n = ctx->src->Read(ctx->buf.get(), kCopyBuffer);
  if (!n) {
    ctx->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = ctx->buf.get();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The error of a failed library call: the source's own error when reading
// the source failed, else the library's text.
Error libError(struct archive* a, const ReadContext& ctx) {
  if (ctx.err) return *ctx.err;
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "onleesbaar archief");
}

// Opens directories below the target one component at a time, never
// following a symbolic link and failing on anything in the way (only this
// process writes the target, so something there is not ours to remove).
// The directories on the way to the last parent stay open: entries come in
// the order of their paths, so the next parent is mostly the same one or
// shares all but its last components with it, and costs one open at most.
class ParentDirs {
 public:
  ParentDirs(int root, std::string rootName) : root_(root), rootName_(std::move(rootName)) {}

  // The descriptor of the directory `rel` below the root ("" is the root),
  // creating what is missing with mode 0750. rel's components are those of
  // a logical path: none is empty, "." or "..".
  Result<int> Open(std::string_view rel) {
    if (rel == rel_) return top();
    // Keep the open directories that rel shares, in whole components.
    std::size_t keep = 0, pos = 0;
    while (keep < open_.size() && pos < rel.size()) {
      std::size_t end = std::min(rel.find('/', pos), rel.size());
      if (rel.substr(pos, end - pos) != open_[keep].name) break;
      ++keep;
      pos = end + 1;
    }
    open_.resize(keep);
    rel_ = rel.substr(0, keep == 0 ? 0 : pos - 1);
    while (pos < rel.size()) {
      std::size_t end = std::min(rel.find('/', pos), rel.size());
      bool parentMade = !open_.empty() && open_.back().made;
      auto dir = child(top(), parentMade, rel.substr(pos, end - pos), rel.substr(0, end));
      if (!dir) return Fail(dir.error());
      open_.push_back(std::move(*dir));
      rel_ = rel.substr(0, end);
      pos = end + 1;
    }
    return top();
  }

  std::string Name(std::string_view rel) const { return rootName_ + "/" + std::string(rel); }

 private:
  struct Level {
    std::string name;
    Fd fd;
    bool made;  // by this extraction
  };

  int top() const { return open_.empty() ? root_ : open_.back().fd.get(); }

  // The directory `name` in parent, made if missing; upTo names it in
  // errors. In a directory made just now nothing is there yet, so making
  // comes first.
  Result<Level> child(int parent, bool parentMade, std::string_view name,
                      std::string_view upTo) const {
    auto step = OpenStepBeneath(parent, name, Name(upTo), Descend::Create, parentMade);
    if (!step) return Fail(step.error());
    return Level{std::string(name), std::move(step->dir), step->made};
  }

  int root_;
  std::string rootName_;
  std::vector<Level> open_;  // the directories of rel_, outermost first
  std::string rel_;
};

// Writes the data of the current entry into fd; sparse entries leave holes.
Result<void> copyEntry(struct archive* a, const ReadContext& ctx, struct archive_entry* e, int fd,
                       const std::string& name) {
  int64_t end = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &data, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(libError(a, ctx));
    const char* p = static_cast<const char*>(data);
    if (ctx.env != nullptr && !ctx.env->MayWrite(size)) {
      return Fail(SysError("write", name, ENOSPC));
    }
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", name, errno));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
    end = std::max<int64_t>(end, offset);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end) {
    if (::ftruncate(fd, archive_entry_size(e)) != 0) return Fail(SysError("write", name, errno));
  }
  return {};
}

// What the walk hands on of each regular file: its logical path, and the
// library with the entry, positioned at its data.
struct FileEntry {
  std::string_view path;
  struct archive* a;
  const ReadContext& ctx;
  struct archive_entry* e;
  const detail::TarHeaders::Entry& seen;
};
using OnFile = std::function<Result<void>(const FileEntry&)>;

// Walks the gzip-compressed tar stream src, checking every header, and
// hands each regular file with a logical path to onFile, in stream order;
// the gzip layer's trailers are checked to the end. With ahead, src is read
// and inflated on a thread of its own (see ReadAhead). env goes to onFile in
// the read context.
Result<void> walk(Reader& src, bool ahead, Env* env, const OnFile& onFile) {
  // Gzip is required, not guessed: a stream that is not gzip fails in the
  // gzip layer instead of being read as some other format.
  Result<std::unique_ptr<Reader>> gz = detail::NewGzipReader(src);
  if (!gz) return Fail(gz.error());
  std::optional<ReadAhead> pre;
  if (ahead) pre.emplace(**gz);
  Reader& inflated = pre ? static_cast<Reader&>(*pre) : **gz;
  detail::TarHeaders headers(inflated);
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("archief: geen geheugen");
  ReadContext ctx;
  ctx.src = &headers;
  ctx.env = env;
  ctx.buf.reset(new char[kCopyBuffer]);
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return Fail(libError(a.get(), ctx));
  }
  if (archive_read_open(a.get(), &ctx, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return Fail(libError(a.get(), ctx));
  }

  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      // Every header seen must have been an entry of the library's too.
      if (auto left = headers.Next()) return Fail("ongeldig item in archief: " + Quote(left->name));
      // The gzip layer checks the trailer of every member on the way.
      return readToEnd(inflated, std::span<char>(ctx.buf.get(), kCopyBuffer));
    }
    // Anything but success or a warning, including a request to retry after
    // a damaged header, ends the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(libError(a.get(), ctx));

    const char* rawName = archive_entry_pathname(e);
    std::string raw = rawName != nullptr ? rawName : "";
    auto invalid = [&] { return Fail("ongeldig item in archief: " + Quote(raw)); };
    // The header seen on the way and the library's entry must be the same
    // one, or the two readings of the stream have drifted apart.
    auto seen = headers.Next();
    if (!seen || seen->offset != static_cast<uint64_t>(archive_read_header_position(a.get()))) {
      return invalid();
    }
    if (seen->kind == detail::TarHeaders::Kind::Dir) {
      if (archive_entry_filetype(e) != AE_IFDIR || rawName == nullptr || !validDirName(raw)) {
        return invalid();
      }
      continue;
    }

    std::string_view name(raw);
    if (name.starts_with("./")) name.remove_prefix(2);
    auto logical = protocol::CleanLogical(name);
    bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                   archive_entry_symlink(e) == nullptr;
    if (!regular || !logical || rawName == nullptr) return invalid();
    TB_TRY(onFile(FileEntry{*logical, a.get(), ctx, e, *seen}));
  }
}

// Unpacks src into target; with ahead, src is read and inflated on a thread
// of its own (see ReadAhead).
Result<void> extract(Reader& src, const std::filesystem::path& target, bool ahead, Env* env) {
  TB_TRY(MakeDirs(target, 0750));
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(SysError("open", target.native(), errno));
  ParentDirs dirs(root.get(), target.native());

  return walk(src, ahead, env, [&](const FileEntry& f) -> Result<void> {
    // The logical path has no empty, "." or ".." component and no leading
    // slash, and ParentDirs opens every directory with O_NOFOLLOW, so the
    // file can only land below the target however the archive is built.
    std::string_view path = f.path;
    std::size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? "" : path.substr(0, slash);
    std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
    auto dir = dirs.Open(parent);
    if (!dir) return Fail(dir.error());
    std::string fullName = dirs.Name(path);
    auto mode = static_cast<mode_t>((archive_entry_perm(f.e) & 0755) | 0600);
    Fd fd(::openat(*dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail(SysError("open", fullName, errno));
    TB_TRY(copyEntry(f.a, f.ctx, f.e, fd.get(), fullName));
    struct timespec times[2];
    if (f.seen.mtime) {
      times[0] = *f.seen.mtime;  // see TarHeaders::paxTime
    } else {
      times[0].tv_sec = archive_entry_mtime(f.e);
      times[0].tv_nsec = archive_entry_mtime_nsec(f.e);
    }
    times[1] = times[0];
    (void)::futimens(fd.get(), times);  // a file system without the precision is no error
    if (::close(fd.release()) != 0) return Fail(SysError("close", fullName, errno));
    return {};
  });
}

// The SHA-256 (32 bytes) of the current entry's data as the library gives
// it; a hole reads as zeros. Its length is left in size.
Result<std::string> hashEntry(const FileEntry& f, uint64_t& size) {
  Sha256 sha;
  static const char kZeros[4096] = {};
  int64_t at = 0;
  auto zeros = [&](int64_t n) {
    while (n > 0) {
      auto k = static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(sizeof kZeros)));
      sha.Update(kZeros, k);
      n -= static_cast<int64_t>(k);
    }
  };
  for (;;) {
    const void* data = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(f.a, &data, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(libError(f.a, f.ctx));
    if (offset < at) return Fail("blokken in verkeerde volgorde");
    zeros(offset - at);
    sha.Update(data, n);
    at = offset + static_cast<int64_t>(n);
  }
  if (archive_entry_size_is_set(f.e) && archive_entry_size(f.e) > at) {
    zeros(archive_entry_size(f.e) - at);
    at = archive_entry_size(f.e);
  }
  size = static_cast<uint64_t>(at);
  return sha.Digest();
}

}  // namespace

Result<void> ExtractReader(Reader& src, const std::filesystem::path& target, Env* env) {
  return extract(src, target, false, env);
}

Result<std::string> ReadBack(const std::filesystem::path& file, std::string_view sha256,
                             const MemberList* members, std::stop_token st) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Fail(SysError("open", file.native(), errno));
  // The pages that writing left in the cache would answer the reads;
  // dropping them makes the reading the disk's (the file is on stable
  // storage, so nothing of it is lost). Advice only: a failure is no error.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  FdReader raw(fd.get(), file.native());
  HashingReader hashed(raw, st);
  std::size_t next = 0;
  std::string difference;
  Result<void> walked = walk(hashed, true, nullptr, [&](const FileEntry& f) -> Result<void> {
    if (members == nullptr) return {};  // the library reads past the data
    uint64_t size = 0;
    Result<std::string> got = hashEntry(f, size);
    if (!got) return Fail(got.error());
    if (next >= members->size()) {
      difference = fmt::format("{}: niet geschreven", f.path);
      return Fail(difference);
    }
    Member want = (*members)[next++];
    if (f.path != want.Path) {
      difference = fmt::format("{}: verwacht {}", f.path, want.Path);
    } else if (size != want.Size) {
      difference = fmt::format("{}: {} bytes in plaats van {}", f.path, size, want.Size);
    } else if (*got != want.Sha256) {
      difference = fmt::format("{}: inhoud wijkt af", f.path);
    }
    if (!difference.empty()) return Fail(difference);
    return {};
  });
  if (!walked) {
    if (walked.error().Is(ErrCanceled)) return Fail(walked.error());
    if (difference.empty()) difference = walked.error().Message();
    return difference;
  }
  if (members != nullptr && next < members->size()) {
    return fmt::format("{}: ontbreekt", (*members)[next].Path);
  }
  // Whatever follows the last gzip member still counts for the digest.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  if (Result<void> rest = readToEnd(hashed, std::span<char>(buf.get(), kCopyBuffer)); !rest) {
    if (rest.error().Is(ErrCanceled)) return Fail(rest.error());
    return rest.error().Message();
  }
  if (std::string got = hashed.HexDigest(); got != sha256) {
    return detail::DigestDifference(got, sha256);
  }
  return std::string();
}

Result<void> Extract(const std::filesystem::path& archivePath, const std::filesystem::path& target,
                     Env* env, std::string_view sha256) {
  Fd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", archivePath.native(), errno));
  FdReader reader(fd.get(), archivePath.native());
  // A file's reads end by themselves: it can be inflated on a second thread.
  if (sha256.empty()) return extract(reader, target, true, env);
  HashingReader hashed(reader);
  Result<void> r = extract(hashed, target, true, env);
  // What the unpacking left unread still counts for the digest; a read
  // error here leaves the unpacking's outcome as it was.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    Result<std::size_t> n = hashed.Read(buf.get(), kCopyBuffer);
    if (!n) return r;
    if (*n == 0) break;
  }
  if (std::string got = hashed.HexDigest(); got != sha256) {
    return Fail(Error::WithCause(detail::DigestDifference(got, sha256), ErrDamaged));
  }
  return r;
}

}  // namespace tb::archive
