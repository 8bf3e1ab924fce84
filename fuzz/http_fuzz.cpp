// Arbitrary bytes sent to a running server as one connection's input: the
// server must answer what it answers with a well-formed status line, end the
// connection once the client stops sending, and keep serving others.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"

namespace {

using namespace tb::http;

struct Fixture {
  std::unique_ptr<Server> server;
  std::jthread thread;
  int port = 0;

  Fixture() {
    std::string file = "/tmp/http_fuzz_file." + std::to_string(::getpid());
    std::ofstream(file) << std::string(5000, 'f');
    Router r;
    bool ok = r.Handle(
                   "GET", "/healthz", [](const Request&, Response& res) { res.body = "ok\n"; },
                   Run::kInline)
                  .has_value();
    ok = ok && r.Handle("POST", "/echo", [](const Request& req, Response& res) {
                  res.body = req.body;
                }).has_value();
    ok = ok && r.Handle("GET", "/files/{name}", [](const Request& req, Response& res) {
                  res.body = req.Param("name");
                }).has_value();
    ok = ok && r.Handle("GET", "/file", [file](const Request&, Response& res) {
                  res.file = file;
                }).has_value();
    if (!ok) std::abort();
    Options o;
    o.decorate = [](tb::Headers& h) { h.Set("X-Wrapped", "1"); };
    auto s = Server::Listen("127.0.0.1:0", std::move(r), std::move(o));
    if (!s) std::abort();
    server = std::move(*s);
    std::string addr = server->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::jthread([this] {
      if (!server->Serve()) std::abort();
    });
  }
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};  // a server that neither answers nor closes is a finding
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "server no longer accepts\n");
    std::abort();
  }
  return fd;
}

// Everything the server sends until it ends the connection.
std::string Exchange(int port, const uint8_t* data, size_t size) {
  int fd = Connect(port);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, after a 400
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::fprintf(stderr, "connection neither answered nor closed\n");
        std::abort();
      }
      break;  // a reset after the server gave up on the input
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();  // lives for the whole run

  std::string reply = Exchange(fx->port, data, size);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "reply does not start with a status line\n");
    std::abort();
  }

  static const char kHealth[] = "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n";
  std::string health =
      Exchange(fx->port, reinterpret_cast<const uint8_t*>(kHealth), sizeof kHealth - 1);
  if (health.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 ||
      health.find("\r\n\r\nok\n") == std::string::npos) {
    std::fprintf(stderr, "server stopped answering\n");
    std::abort();
  }
  return 0;
}
