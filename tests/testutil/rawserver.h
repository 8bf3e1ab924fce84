#pragma once

// A listening socket on 127.0.0.1 that answers exactly as a test scripts
// it, or not at all: for replies that no stand-in gives, and for a peer
// that goes silent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tb::testutil {

class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
  }
  ~RawServer() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether a connection waits to be accepted: the kernel completes a
  // client's connect before anyone accepts it.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Makes a blocked Accept return -1, and every later one.
  void StopAccepting() { ::shutdown(fd_, SHUT_RDWR); }

  // Waits for the next connection; it stays open until the end.
  int Accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }
  // Reads one request with its body (by Content-Length).
  static std::string ReadRequest(int c) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto p = in.find("Content-Length: "); p != std::string::npos && p < end) {
      length = std::stoul(in.substr(p + 16));
    }
    while (in.size() < end + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }
  // n header lines of a little over 1000 bytes each, to fill a reply's
  // header block.
  static std::string Padding(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += "X-Opvulling-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
    }
    return out;
  }
  static void Send(int c, const std::string& reply) {
    std::size_t done = 0;
    while (done < reply.size()) {
      // Without SIGPIPE: a client that gave up is no failure of the test.
      ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

}  // namespace tb::testutil
