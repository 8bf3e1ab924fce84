/*
 * Serves a directory over HTTP on the loopback address as a backup API, and lets its owner inject
 * faults and look at what clients sent. A routed request first passes Before, which records it,
 * may hold it and may answer it itself; what it leaves unhandled goes on to the handlers installed
 * by Routes. Settings and observations share one mutex, mu: handlers copy hooks out under it and
 * call them with it released, so a hook may use the setters. Start builds a fresh server and a
 * thread for it, and Stop takes both down. Settings, counters and the digest cache live on across
 * a restart.
 */
#include "tessik.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/hash.h"
#include "base/json.h"

namespace tb::sim {

namespace fs = std::filesystem;

namespace {

std::string ErrorBody(std::string_view msg) {
  nlohmann::ordered_json j;
  j["error"] = msg;
  return JsonCompact(j);
}

// ORs the differences of the whole length together instead of stopping at the first, so the time
// taken does not tell where two keys part. For "abc" and "abd" the last step gives 0x63 ^ 0x64 =
// 0x07, so d ends nonzero. Only a difference in length returns early.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Ends every connection that a server on this port accepted: httplib keeps
// the socket of an accepted connection to itself, so they are found among
// the process's descriptors by their local port (a listening socket has no
// peer). shutdown, not close: the descriptor stays httplib's, and its worker
// sees the end of the connection at once, idle kept-alive ones included.
void ShutDownConnections(int port) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::string name = e.path().filename().string();
    int fd = -1;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    sockaddr_in local{};
    socklen_t n = sizeof local;
    // Fails for descriptors that are no sockets, such as files and pipes, which are thus passed
    // over. The client end of a connection made within this process has another local port and is
    // left alone too.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// State shared by the owner's threads and httplib's workers. mu guards it, except for root and
// key, which are fixed at construction, and svr, which is replaced only while no server thread
// runs.
struct Tessik::Impl {
  fs::path root;
  std::string key;
  std::unique_ptr<httplib::Server> svr;

  mutable std::mutex mu;
  std::condition_variable cv;  // stall release and stop
  // Each wait on cv also tests this flag, and a new wait must do so too: Stop joins the server
  // thread, and a worker that stays parked would hold it up forever.
  bool stopping = false;
  bool listening = false;  // between Start and the close of the listener
  // The restore request whose reply starts a restart, once it is out.
  const httplib::Request* restartAfter = nullptr;
  std::function<void()> restart;
  protocol::Info info;
  std::optional<protocol::Peer> peerHeaders = protocol::Peer{1, 1, "sim"};
  // Nothing takes a path out of these sets again, so a marked path stays marked as long as the
  // object lives.
  std::set<std::string> wrongDigest, gone;
  std::map<std::string, std::string> fileBodies;
  std::map<std::string, Failure, std::less<>> failures;
  Duration delay{0};
  bool stall = false;
  std::function<void(std::vector<protocol::Entry>&)> manifestHook;
  std::function<void(const std::string&)> fileHook;
  std::function<void(const std::string&)> requestHook;
  std::function<bool(std::string_view)> restoreSink;
  std::function<bool(std::string_view)> keyCheck;
  std::function<Result<void>(const std::string&, const std::string&)> connectHook;
  std::function<Result<RestoreTarget>()> restoreHandler;
  int hashed = 0;
  Duration manifestTime{};                     // building and encoding the last manifest reply
  std::set<const httplib::Request*> filesNow;  // file requests in progress
  std::size_t filesMost = 0;
  std::mutex fileHookMu;  // one file hook call at a time

  // Client address and port, so a kept-alive connection counts once however many requests it
  // carries. A client that later gets the same port again is not counted anew.
  std::set<std::pair<std::string, int>> conns;
  std::map<std::string, int, std::less<>> requests;
  std::map<std::string, Recorded, std::less<>> last;
  std::pair<std::string, std::string> connected;
  RestoreRecord restored;

  // The change time is part of the key: a rewrite that keeps the size and
  // sets the modification time back (a restore, touch -r) still moves it.
  struct Digest {
    int64_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    std::string hex;
  };
  std::map<std::string, Digest> digests;  // by logical path

  // Takes mu itself, and mu is not recursive, so neither this nor Reply may be called with it
  // held.
  void SetHeaders(httplib::Response& res) {
    std::optional<protocol::Peer> p;
    {
      std::lock_guard lock(mu);
      p = peerHeaders;
    }
    if (!p) return;
    res.set_header("X-Tessik-Protocol", std::to_string(p->Protocol));
    res.set_header("X-Tessik-Min-Protocol", std::to_string(p->MinProtocol));
    if (!p->Version.empty()) res.set_header("X-Tessik-Version", p->Version);
  }

  void Reply(httplib::Response& res, int status, const std::string& body,
             const std::string& type = "application/json") {
    SetHeaders(res);
    res.set_header("Cache-Control", "no-store");
    res.status = status;
    res.set_content(body, type.c_str());
  }

  // Stops accepting connections; those already open stay until Stop.
  void CloseListener() {
    std::lock_guard lock(mu);
    // A restore that restarts the instance closes the listener early; when Stop calls this
    // afterwards, the flag makes it do nothing.
    if (!listening) return;
    listening = false;
    svr->stop();  // only closes the listening socket
  }

  // Runs before routing: bookkeeping, stalls, delays, injected failures and
  // the key check, in that order.
  httplib::Server::HandlerResponse Before(const httplib::Request& req, httplib::Response& res) {
    // Handled ends the request here with whatever is in res, Unhandled lets httplib go on to the
    // route.
    Duration wait{0};
    std::optional<Failure> fail;
    std::function<void(const std::string&)> hook;
    {
      std::unique_lock lock(mu);
      if (!listening) {
        // Going down: a request on a connection that is still open is never
        // answered; Stop shuts the connection down before it lets this go.
        cv.wait(lock, [&] { return stopping; });
        res.status = 503;
        return httplib::Server::HandlerResponse::Handled;
      }
      conns.emplace(req.remote_addr, req.remote_port);
      ++requests[req.path];
      if (req.path == kFilePath) {
        // The request's address serves as its identity until the logger takes it out again, once
        // the reply has been written.
        filesNow.insert(&req);
        filesMost = std::max(filesMost, filesNow.size());
      }
      Recorded r{req.method, req.target, {}};
      for (const auto& [k, v] : req.headers) r.headers.Add(k, v);
      last[req.path] = std::move(r);
      hook = requestHook;
    }
    if (hook) hook(req.path);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !stall || stopping; });
      wait = delay;
      // Looked up after the stall, so a failure set or cleared while the request was held still
      // counts. The delay is copied here as well, and changing it does not shorten a wait under
      // way.
      if (auto it = failures.find(req.path); it != failures.end()) fail = it->second;
    }
    if (wait > Duration::zero()) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, wait, [&] { return stopping; });
    }
    if (fail) {
      for (const auto& [name, value] : fail->headers) res.set_header(name, value);
      // Either option needs the piecewise sender; a plain failure goes out as one body of known
      // length. Both happen before the key check, so an injected failure also reaches a client
      // with a wrong key.
      if (fail->more || fail->stallAfter) {
        Stream(res, std::move(*fail));
      } else {
        Reply(res, fail->status, fail->body, fail->contentType);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string auth = req.get_header_value("Authorization");
    std::function<bool(std::string_view)> check;
    {
      std::lock_guard lock(mu);
      check = keyCheck;
    }
    // The prefix "Bearer " is 7 characters long, hence substr(7). Without a key check an empty key
    // refuses everyone; otherwise a header with nothing after the prefix would match it, as two
    // empty strings compare equal.
    bool ok =
        auth.starts_with("Bearer ") && (check ? check(std::string_view(auth).substr(7))
                                              : !key.empty() && SameSecret(auth.substr(7), key));
    if (!ok) {
      Reply(res, 401, ErrorBody("ongeldige sleutel"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // An injected reply sent in pieces, which may stall part-way.
  void Stream(httplib::Response& res, Failure f) {
    SetHeaders(res);
    res.set_header("Cache-Control", "no-store");
    res.status = f.status;
    struct State {
      Failure f;
      bool first = true;
      std::size_t sent = 0;
    };
    // httplib calls the provider again and again after this method has returned, so the progress
    // lives on the heap and the lambda shares ownership of it.
    auto st = std::make_shared<State>();
    st->f = std::move(f);
    std::string type = st->f.contentType;
    res.set_chunked_content_provider(type, [this, st](std::size_t, httplib::DataSink& sink) {
      std::string piece;
      if (st->first) {
        st->first = false;
        piece = st->f.body;
      }
      // An empty body must not count as a piece, since an empty piece ends the reply; more is
      // asked at once instead.
      if (piece.empty() && st->f.more) piece = st->f.more();
      // sent stays below stallAfter between calls, so the unsigned subtraction cannot wrap. With
      // stallAfter 8, a first piece of 5 bytes goes out whole (5 < 8); of a next piece of 6 only 3
      // are written (6 >= 3) and the reply hangs. With 0 nothing but the headers goes out. If the
      // pieces run out before the limit, the reply ends normally.
      if (st->f.stallAfter && piece.size() >= *st->f.stallAfter - st->sent) {
        std::size_t room = *st->f.stallAfter - st->sent;
        if (room > 0 && !sink.write(piece.data(), room)) return false;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping; });
        // Returning false without sink.done() breaks the reply off, so the client sees it as cut
        // short and not as complete.
        return false;
      }
      if (piece.empty()) {
        sink.done();
        return true;
      }
      st->sent += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  }

  // Walks the tree and hashes what the cache does not know. mu is held for short stretches and not
  // while a file is read, so other requests and the setters go on during a long walk.
  Result<protocol::Manifest> Manifest() {
    protocol::Manifest m;
    {
      std::lock_guard lock(mu);
      m.Instance = info.InstanceID;
    }
    m.CreatedAt = Time::Now();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return Fail(SysError("walk", root.string(), ec.value()));
    // A failed step ends the iteration as if the tree were done; the error
    // is checked after the loop, because a manifest that silently misses a
    // directory makes the backup server delete those files from its mirror.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows links, so a link to a file passes the first test and needs the
      // second. An error left in ec here concerns one entry only; the increment overwrites it
      // before ec is looked at again.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::string rel = it->path().lexically_relative(root).generic_string();
      if (!protocol::CleanLogical(rel)) continue;
      // Taken before the file is read: if the file changes during the hashing, the cached times
      // are the old ones, and the next manifest sees a difference and hashes again.
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      protocol::Entry e;
      e.Path = rel;
      e.Size = st.st_size;
      // Milliseconds for the manifest: 2 s and 345678901 ns become 2345. The cache compares full
      // nanoseconds, so that two writes within one millisecond can still be told apart.
      e.MTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
      // becomes 0644.
      e.Mode = st.st_mode & 07777;
      int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      {
        std::lock_guard lock(mu);
        auto d = digests.find(rel);
        if (d != digests.end() && d->second.size == e.Size && d->second.mtimeNs == mtimeNs &&
            d->second.ctimeNs == ctimeNs) {
          e.SHA256 = d->second.hex;
        }
      }
      if (e.SHA256.empty()) {
        auto hex = FileSha256Hex(it->path());
        if (!hex) continue;  // vanished meanwhile
        e.SHA256 = *hex;
        std::lock_guard lock(mu);
        digests[rel] = Digest{e.Size, mtimeNs, ctimeNs, *hex};
        ++hashed;
      }
      m.Files.push_back(std::move(e));
    }
    if (ec) return Fail(SysError("walk", root.string(), ec.value()));
    // Directory order is unspecified; sorting gives the same tree the same list each time.
    std::sort(m.Files.begin(), m.Files.end(),
              [](const auto& a, const auto& b) { return a.Path < b.Path; });
    std::function<void(std::vector<protocol::Entry>&)> hook;
    {
      std::lock_guard lock(mu);
      for (auto& e : m.Files) {
        // Changes the outgoing entry and not the cache, which keeps the real digest. The
        // replacement is a well-formed digest of another text, so it fails on comparison and not
        // on its format.
        if (wrongDigest.contains(e.Path)) e.SHA256 = Sha256Hex("niet de inhoud");
      }
      hook = manifestHook;
    }
    // Runs last, so the hook sees the wrong digests too, and whatever it does to the entries or
    // their order stands.
    if (hook) hook(m.Files);
    return m;
  }

  // Has to run on each new server before its thread starts, as handlers belong to the server
  // object and not to Impl.
  void Routes() {
    // httplib calls its logger once a reply has been written.
    svr->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        filesNow.erase(&req);
        if (&req != restartAfter) return;
        restartAfter = nullptr;
        fn = std::move(restart);
      }
      // Called without mu, on a thread of httplib. Stop waits for those threads, so restart must
      // leave stopping the instance to another thread.
      fn();
    });
    svr->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Before(req, res); });
    svr->set_error_handler([this](const httplib::Request&, httplib::Response& res) {
      // Only replies nobody wrote: unknown routes and the like.
      if (!res.has_header("Content-Type")) Reply(res, res.status, ErrorBody("niet gevonden"));
    });

    svr->Get(std::string(kInfoPath), [this](const httplib::Request&, httplib::Response& res) {
      protocol::Info i;
      {
        std::lock_guard lock(mu);
        i = info;
      }
      Reply(res, 200, JsonCompact(protocol::ToJson(i)));
    });

    svr->Get(std::string(kManifestPath), [this](const httplib::Request&, httplib::Response& res) {
      auto start = std::chrono::steady_clock::now();
      auto m = Manifest();
      if (!m) return Reply(res, 500, ErrorBody(m.error().Message()));
      std::string body = JsonCompact(protocol::ToJson(*m));
      {
        std::lock_guard lock(mu);
        manifestTime = std::chrono::steady_clock::now() - start;
      }
      Reply(res, 200, body);
    });

    svr->Get(std::string(kFilePath), [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.get_param_value("path");
      // Has to come before root / path, because an absolute path on the right of that operator
      // replaces root altogether. Manifest applies the same check to what it lists.
      if (!protocol::CleanLogical(path)) return Reply(res, 400, ErrorBody("ongeldig pad"));
      std::function<void(const std::string&)> hook;
      bool isGone;
      std::optional<std::string> instead;
      {
        // Read before the hook runs: a SetGone or SetFileBody made by the hook counts from the
        // next download. The file itself is opened after the hook, so a change it makes on disk
        // does show in this one.
        std::lock_guard lock(mu);
        hook = fileHook;
        isGone = gone.contains(path);
        if (auto it = fileBodies.find(path); it != fileBodies.end()) instead = it->second;
      }
      if (hook) {
        std::lock_guard one(fileHookMu);
        hook(path);
      }
      if (isGone) return Reply(res, 404, ErrorBody("bestand niet gevonden"));
      if (instead) return Reply(res, 200, *instead, "application/octet-stream");
      // O_NOFOLLOW refuses a link as the last part of the path, in line with Manifest, which lists
      // no links. fstat then asks the opened descriptor, so the size belongs to the file being
      // sent even if the name is replaced meanwhile.
      int fd = ::open((root / path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return Reply(res, 404, ErrorBody("bestand niet gevonden"));
      }
      SetHeaders(res);
      // The descriptor now belongs to the response: the last lambda closes it when httplib is done
      // with the reply. The size promised is the one at opening, and httplib asks until it is
      // reached, so 150000 bytes go out in reads of at most 65536, 65536 and 18928.
      res.set_content_provider(
          static_cast<std::size_t>(st.st_size), "application/octet-stream",
          [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buf[1 << 16];
            ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            if (n <= 0) return false;  // shrank or failed: cut the reply short
            return sink.write(buf, static_cast<std::size_t>(n));
          },
          [fd](bool) { ::close(fd); });
    });

    svr->Post(std::string(kConnectPath),
              [this](const httplib::Request& req, httplib::Response& res) {
                auto j = nlohmann::json::parse(req.body, nullptr, false);
                // A body that does not parse yields a discarded value instead of an exception, and
                // that is no object. The object test must stay first, since value() throws on
                // other types; a missing field becomes null and fails the string test.
                if (!j.is_object() || !j.value("server_id", nlohmann::json()).is_string() ||
                    !j.value("server_url", nlohmann::json()).is_string()) {
                  return Reply(res, 400, ErrorBody("ongeldig verzoek"));
                }
                std::string id = j["server_id"].get<std::string>();
                std::string url = j["server_url"].get<std::string>();
                std::function<Result<void>(const std::string&, const std::string&)> hook;
                {
                  std::lock_guard lock(mu);
                  // Stored before the hook decides, so Connected also shows a request that was
                  // then refused.
                  connected = {id, url};
                  hook = connectHook;
                }
                if (hook) {
                  if (auto r = hook(id, url); !r)
                    return Reply(res, 500, ErrorBody(r.error().Message()));
                }
                Reply(res, 200, R"({"status":"ok"})");
              });

    svr->Post(std::string(kRestorePath), [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
      std::function<bool(std::string_view)> sink;
      std::function<Result<RestoreTarget>()> begin;
      {
        std::lock_guard lock(mu);
        sink = restoreSink;
        begin = restoreHandler;
        // Counted and reset before the handler may refuse, so a restore answered with 409 shows up
        // as a request with 0 bytes.
        ++restored.requests;
        restored.bytes = 0;
        restored.head.clear();
        restored.chunked = req.get_header_value("Transfer-Encoding") == "chunked";
      }
      std::optional<RestoreTarget> target;
      if (begin) {
        auto t = begin();
        if (!t) return Reply(res, 409, ErrorBody(t.error().Message()));
        target = std::move(*t);
      }
      bool ok = reader([&](const char* data, std::size_t n) {
        {
          std::lock_guard lock(mu);
          restored.bytes += static_cast<int64_t>(n);
          // head never grows past kRestoreKeep (1048576), so the subtraction cannot wrap. With
          // 1048000 bytes kept, a piece of 4096 adds 576; bytes still counts all 4096.
          std::size_t keep = std::min(n, kRestoreKeep - restored.head.size());
          restored.head.append(data, keep);
        }
        std::string_view piece(data, n);
        return (!sink || sink(piece)) && (!target || target->write(piece));
      });
      // The instance restarts after a restore: the connection ends here.
      res.set_header("Connection", "close");
      // finish is called for a broken upload too, so the target can clean up. If it then reports
      // an error, the reply is its 500 and not the 400 below.
      if (target) {
        if (auto r = target->finish(ok); !r) return Reply(res, 500, ErrorBody(r.error().Message()));
      }
      if (!ok) return Reply(res, 400, ErrorBody("herstel afgebroken"));
      if (target && target->restart) {
        // Down from now on: whoever asks after this reply finds nobody. The
        // restart itself waits until the reply is out (see the logger).
        CloseListener();
        // Locked only now because CloseListener takes mu itself. restartAfter has to be set before
        // this handler returns, as the logger compares against it once the reply is written.
        std::lock_guard lock(mu);
        restartAfter = &req;
        restart = target->restart;
      }
      Reply(res, 200, R"({"status":"ok"})");
    });
  }
};

// BaseURL stays empty here, because the port is not known until Start.
Tessik::Tessik(fs::path root, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->key = std::move(key);
  impl_->info.InstanceID = "sim-instance";
  impl_->info.HasStorage = true;
  impl_->info.Protocol = 1;
  impl_->info.MinProtocol = 1;
  impl_->info.Version = "sim";
}

Tessik::~Tessik() {
  Stop();
}

Result<void> Tessik::Start(int port) {
  Stop();
  {
    std::lock_guard lock(impl_->mu);
    // Cleared only after Stop above has joined the old thread; a waiter of the old server that
    // missed the flag would never wake.
    impl_->stopping = false;
  }
  impl_->svr = std::make_unique<httplib::Server>();
  // One sync makes thousands of requests on one connection.
  impl_->svr->set_keep_alive_max_count(1000000);
  impl_->svr->set_tcp_nodelay(true);
  // Short, because stopping waits for idle kept-alive connections to time out.
  impl_->svr->set_keep_alive_timeout(2);
  impl_->Routes();
  if (port == 0) {
    port = impl_->svr->bind_to_any_port("127.0.0.1");
    if (port < 0) return Fail("tessik-sim: geen vrije poort");
  } else if (!impl_->svr->bind_to_port("127.0.0.1", port)) {
    return Fail("tessik-sim: poort " + std::to_string(port) + " bezet");
  }
  port_ = port;
  {
    std::lock_guard lock(impl_->mu);
    // A BaseURL given through SetInfo is kept. URL() reads port_, so port_ must be set before
    // this.
    if (impl_->info.BaseURL.empty()) impl_->info.BaseURL = URL();
    // Set before the thread starts, because a request that finds it false is held until Stop and
    // gets no answer.
    impl_->listening = true;
  }
  // Shared with the thread, which goes on after Start has returned and still writes the flag when
  // its loop ends.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([svr = impl_->svr.get(), ended] {
    svr->listen_after_bind();
    *ended = true;
  });
  // A stop() that comes before the listening loop runs would be lost. The
  // loop sets its flag first thing; a loop that ended (or never comes) must
  // not keep us here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->svr->is_running() && !*ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->svr->is_running()) {
    Stop();
    return Fail("tessik-sim: luistert niet op poort " + std::to_string(port));
  }
  return {};
}

// The order matters. The listener closes first so that no new connection slips in, and connections
// are shut down before stopping wakes the held requests, so their replies reach nobody. The server
// is destroyed last, after the join, because its thread uses it through a plain pointer. A second
// call finds no server and no thread and changes nothing.
void Tessik::Stop() {
  if (impl_->svr) {
    impl_->CloseListener();
    ShutDownConnections(port_);
  }
  {
    // Setting the flag under mu keeps a worker from testing it just before the change and then
    // sleeping through the notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  impl_->svr.reset();
}

std::string Tessik::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Needs no running server. It shares the digest cache, the hashed count and the manifest hook with
// the HTTP route.
Result<protocol::Manifest> Tessik::BuildManifest() {
  return impl_->Manifest();
}

// Replaces the whole record: a BaseURL left empty stays so until the next Start fills it in. The
// peer headers are a separate setting and do not follow.
void Tessik::SetInfo(protocol::Info info) {
  std::lock_guard lock(impl_->mu);
  impl_->info = std::move(info);
}
void Tessik::SetPeerHeaders(std::optional<protocol::Peer> p) {
  std::lock_guard lock(impl_->mu);
  impl_->peerHeaders = std::move(p);
}
void Tessik::SetWrongDigest(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->wrongDigest.insert(path);
}
void Tessik::SetGone(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->gone.insert(path);
}
void Tessik::SetFileBody(const std::string& path, std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  if (body) {
    impl_->fileBodies[path] = std::move(*body);
  } else {
    impl_->fileBodies.erase(path);
  }
}
void Tessik::SetFailure(const std::string& path, std::optional<Failure> f) {
  std::lock_guard lock(impl_->mu);
  if (f) {
    impl_->failures[path] = std::move(*f);
  } else {
    impl_->failures.erase(path);
  }
}
void Tessik::SetDelay(Duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}
void Tessik::SetStall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = on;
  // Needed for switching off, so that held requests go on. Switching on does not hold a request
  // that has already passed the stall.
  impl_->cv.notify_all();
}
// As with the other hooks, a request under way may have copied the old one and call it after this
// returns, so whatever it captures must outlive that request.
void Tessik::SetRequestHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->requestHook = std::move(hook);
}
void Tessik::SetManifestHook(std::function<void(std::vector<protocol::Entry>&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->manifestHook = std::move(hook);
}
void Tessik::SetFileHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->fileHook = std::move(hook);
}
void Tessik::SetRestoreSink(std::function<bool(std::string_view)> sink) {
  std::lock_guard lock(impl_->mu);
  impl_->restoreSink = std::move(sink);
}
void Tessik::SetKeyCheck(std::function<bool(std::string_view)> check) {
  std::lock_guard lock(impl_->mu);
  impl_->keyCheck = std::move(check);
}
void Tessik::SetConnectHook(
    std::function<Result<void>(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->connectHook = std::move(hook);
}
void Tessik::SetRestoreHandler(std::function<Result<RestoreTarget>()> begin) {
  std::lock_guard lock(impl_->mu);
  impl_->restoreHandler = std::move(begin);
}

int Tessik::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}
int Tessik::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}
std::optional<Recorded> Tessik::Last(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last.find(path);
  if (it == impl_->last.end()) return std::nullopt;
  return it->second;
}
std::pair<std::string, std::string> Tessik::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}
// Taken during an upload, the copy shows the bytes received so far.
RestoreRecord Tessik::Restored() const {
  std::lock_guard lock(impl_->mu);
  return impl_->restored;
}
int Tessik::MostFilesAtOnce() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->filesMost);
}
// Adds up over the object's life. Three new files give 3, a second manifest of the unchanged tree
// leaves it at 3, and rewriting one file makes it 4.
int Tessik::Hashed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hashed;
}
// Set by the HTTP route alone: BuildManifest does not touch it, and a manifest that failed leaves
// the previous value.
Duration Tessik::ManifestTime() const {
  std::lock_guard lock(impl_->mu);
  return impl_->manifestTime;
}

}  // namespace tb::sim
