#pragma once

// A raw TCP client and a server running on a thread, for tests that need to
// control every byte on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/headers.h"
#include "base/text.h"
#include "http/server.h"

namespace tb::http::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
};

// One client connection. Every receive has a generous failsafe limit, so a
// fault makes the test fail instead of hang; no test relies on it for timing.
class Conn {
 public:
  explicit Conn(const std::string& port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one reply; with `head` its body is not read (HEAD, or headers
  // only). nullopt when the connection ends first.
  std::optional<Reply> Read(bool head = false) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string block = in_.substr(0, end);
    in_.erase(0, end + 4);
    Reply r;
    std::size_t lineEnd = block.find("\r\n");
    std::string status = block.substr(0, lineEnd);
    if (status.size() < 12 || !status.starts_with("HTTP/1.1 ")) return std::nullopt;
    r.status = std::stoi(status.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? block.size() : lineEnd + 2;
    while (pos < block.size()) {
      std::size_t e = block.find("\r\n", pos);
      if (e == std::string::npos) e = block.size();
      std::string line = block.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
      }
      pos = e + 2;
    }
    if (head || r.status == 304 || r.status == 204) return r;
    std::size_t len =
        std::stoul(r.headers.Get("Content-Length").empty() ? "0" : r.headers.Get("Content-Length"));
    while (in_.size() < len) {
      if (!Fill()) return std::nullopt;
    }
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    return r;
  }

  // Reads exactly n body bytes of a reply whose headers were read with head.
  std::optional<std::string> ReadBytes(std::size_t n) {
    while (in_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }

  // Whether the server ends the connection (end of stream or reset) before
  // sending anything more.
  bool WaitClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    in_.push_back(c);
    return false;
  }

  // Whether the server has ended the connection by now, without waiting.
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return WaitClosed();
  }

  const std::string& Unread() const { return in_; }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

// A server on 127.0.0.1 (or the given address) served on a thread of its
// own; the destructor shuts it down and waits for Serve.
class Running {
 public:
  Running(Router router, Options opt, std::string addr = "127.0.0.1:0") {
    auto s = Server::Listen(addr, std::move(router), std::move(opt));
    if (!s) {
      error_ = s.error().Message();
      return;
    }
    srv_ = std::move(*s);
    thread_ = std::jthread([this] { served_ = srv_->Serve().has_value(); });
  }
  ~Running() { Stop(std::chrono::milliseconds(0)); }

  bool Ok() const { return srv_ != nullptr; }
  const std::string& Error() const { return error_; }
  Server& Srv() { return *srv_; }
  std::string Port() const {
    std::string a = srv_->Addr();
    return a.substr(a.rfind(':') + 1);
  }
  // Shuts down and waits until Serve has returned.
  void Stop(std::chrono::milliseconds grace) {
    if (!srv_) return;
    srv_->Shutdown(grace);
    if (thread_.joinable()) thread_.join();
  }
  bool Served() const { return served_; }

 private:
  std::unique_ptr<Server> srv_;
  std::jthread thread_;
  bool served_ = false;
  std::string error_;
};

}  // namespace tb::http::testing
