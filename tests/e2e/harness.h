#pragma once

// What the end-to-end tests need to drive the real binaries: child
// processes whose output is watched line by line, an HTTP client, and a
// wait for a directory entry. Every wait ends at an event; the long limits
// are only a safety net, so that a fault fails the test instead of hanging.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tb::e2e {

using namespace std::chrono_literals;

// Long enough for a slow, shared machine; reached only when something hangs.
inline constexpr auto kSafety = 180s;

// A child process with its standard output and error captured, reading its
// standard input from the file at `input`.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::string& input = "/dev/null") {
    auto c = std::unique_ptr<Child>(new Child());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&c->pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      ADD_FAILURE() << "cannot start " << argv[0];
      return nullptr;
    }
    c->readers_[0] = std::thread([p = c.get(), fd = out[0]] { p->Read(fd, p->out_); });
    c->readers_[1] = std::thread([p = c.get(), fd = err[0]] { p->Read(fd, p->err_); });
    return c;
  }

  // Ends a child that is still running (the test failed half-way).
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    for (std::thread& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The next line of standard output, after the one found last, that
  // contains needle; nullopt when the output ends first.
  std::optional<std::string> WaitLine(std::string_view needle) {
    std::unique_lock l(mu_);
    std::optional<std::string> found;
    cv_.wait_for(l, kSafety, [&] {
      for (std::size_t nl; (nl = out_.find('\n', cursor_)) != std::string::npos;) {
        std::string line = out_.substr(cursor_, nl - cursor_);
        cursor_ = nl + 1;
        if (line.find(needle) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return done_ == 2;
    });
    return found;
  }

  // The exit status (128 + the signal for a killed child) once the child
  // has ended; nullopt if it does not end.
  std::optional<int> Wait() {
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, kSafety, [&] { return done_ == 2; })) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  Child() = default;
  void Read(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard l(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::size_t cursor_ = 0;
  int done_ = 0;  // output streams at their end
  std::thread readers_[2];
};

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command to its end.
inline Ran RunToEnd(const std::vector<std::string>& argv, const std::string& input = "/dev/null") {
  Ran r;
  std::unique_ptr<Child> c = Child::Start(argv, input);
  if (!c) return r;
  r.status = c->Wait().value_or(-1);
  r.out = c->Out();
  r.err = c->Err();
  return r;
}

// What a sanitizer prints when it finds a fault.
inline bool SanitizerReport(std::string_view err) {
  return err.find("Sanitizer") != std::string_view::npos ||
         err.find("runtime error:") != std::string_view::npos;
}

// The value of key=value in a log line (unquoted values only).
inline std::string LogValue(std::string_view line, std::string_view key) {
  std::string k = " " + std::string(key) + "=";
  std::size_t p = line.find(k);
  if (p == std::string_view::npos) return "";
  p += k.size();
  return std::string(line.substr(p, line.find(' ', p) - p));
}

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // a transport failure
};

// For an https:// URL: the CA file its certificate is checked against, and
// where its host:port is really reached ("host:port:127.0.0.1").
struct Via {
  std::string caFile;
  std::string resolve;
};

// One request with a fresh connection.
inline HttpReply Fetch(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {}, const std::string& body = "",
                       const Via& via = {}) {
  static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  HttpReply r;
  CURL* h = init ? curl_easy_init() : nullptr;
  if (h == nullptr) {
    r.error = "curl";
    return r;
  }
  curl_slist* list = nullptr;
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(kSafety.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_slist* resolve = nullptr;
  if (!via.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, via.caFile.c_str());
  if (!via.resolve.empty()) {
    resolve = curl_slist_append(nullptr, via.resolve.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }
  using Sink = size_t (*)(char*, size_t, size_t, void*);
  Sink bodySink = [](char* p, size_t size, size_t n, void* u) {
    static_cast<HttpReply*>(u)->body.append(p, size * n);
    return size * n;
  };
  Sink headerSink = [](char* p, size_t size, size_t n, void* u) {
    std::string line(p, size * n);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r\n") + 1);
      static_cast<HttpReply*>(u)->headers[name] = value;
    }
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bodySink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerSink);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
  return r;
}

// Waits until an entry of dir (which must exist) satisfies want; true when
// one does. Woken by the directory's create and rename events.
inline bool WaitForEntry(const std::filesystem::path& dir,
                         const std::function<bool(const std::string& name)>& want) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot watch " << dir;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kSafety;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (want(e.path().filename().string())) found = true;
    }
    if (found) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

// A port of 127.0.0.1 that nothing listens on just now, for a server that
// must be given its port before it starts.
inline std::string FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::string port;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = std::to_string(ntohs(a.sin_port));
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A plain TCP connection to a loopback host:port, for requests that no
// HTTP client sends: a body that never comes, a length past any number.
class RawConn {
 public:
  static std::unique_ptr<RawConn> Dial(const std::string& hostPort) {
    std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto c = std::unique_ptr<RawConn>(new RawConn());
    c->fd_ = fd;
    return c;
  }
  ~RawConn() { ::close(fd_); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the sending side; the other side reads the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything the other side sends until it closes the connection.
  std::string ReadToEnd() {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  RawConn() = default;
  int fd_ = -1;
};

}  // namespace tb::e2e
