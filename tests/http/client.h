#pragma once

// A raw TCP client (plain or TLS) and a server running on a thread, for
// tests that need to control every byte on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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

// How a client speaks TLS (Conn::StartTLS).
struct TLSOptions {
  std::string caFile;              // the one authority trusted
  std::string host = "localhost";  // what the certificate must cover; sent as the server name
  int version = 0;  // 0: TLS 1.2 or newer; else only this version, at security level 0
};

// One client connection. Every receive has a generous failsafe limit, so a
// fault makes the test fail instead of hang; no test relies on it for timing.
class Conn {
 public:
  // Connects to the loopback address of `family`, from `source` (an IPv4
  // address such as "127.0.0.2") when given.
  explicit Conn(const std::string& port, int family = AF_INET, const std::string& source = "") {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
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
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Speaks TLS from now on: the handshake, with the server's certificate
  // checked against the authority and the name. Empty when it succeeded,
  // else OpenSSL's reason.
  std::string StartTLS(const TLSOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, o.version);
      SSL_CTX_set_max_proto_version(ctx_, o.version);
    }
    if (SSL_CTX_load_verify_locations(ctx_, o.caFile.c_str(), nullptr) != 1) return TLSError();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    unsigned char ip[16];
    if (::inet_pton(AF_INET, o.host.c_str(), ip) == 1 ||
        ::inet_pton(AF_INET6, o.host.c_str(), ip) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), o.host.c_str());
    } else {
      // SSL_set_tlsext_host_name, without the macro's C cast.
      SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(o.host.c_str()));
      SSL_set1_host(ssl_, o.host.c_str());
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return TLSError();
    return "";
  }

  // The common name of the server's certificate, once TLS is on.
  std::string PeerName() const {
    X509* c = SSL_get1_peer_certificate(ssl_);
    if (c == nullptr) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    X509_free(c);
    return cn;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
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
    if (ssl_ != nullptr) {
      // A TLS connection ends with the server's closing alert or without it;
      // the failsafe limit shows as SSL_ERROR_SYSCALL with EAGAIN.
      errno = 0;
      int n = SSL_read(ssl_, &c, 1);
      if (n > 0) {
        in_.push_back(c);
        return false;
      }
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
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
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static std::string TLSError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS failed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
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
