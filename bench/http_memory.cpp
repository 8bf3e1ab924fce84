// The resident memory of the HTTP transport under an attack that holds
// request bodies: many connections each send a header announcing a 1 MiB
// body and then all of it but the last byte, spread over the source
// addresses 127.0.0.2 to 127.0.0.51, and stay open; then they close. Prints
// the resident memory idle, while the connections are open (once the server
// has read what they sent), and after they closed (2 s and `after` seconds
// later), and what the server did with the connections.
//   http_memory [connections] [after seconds]     default 1100 60
// Server and clients share this process; the clients' one send buffer is
// allocated before the idle figure is taken. Not a test: the figures are
// printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "rss.h"

using namespace tb::http;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBody = 1 << 20;
constexpr int kSources = 50;

// A blocking connection from 127.0.0.(2 + source), or from 127.0.0.1 for
// source -1.
int Dial(uint16_t port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(source));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One honest request on a fresh connection; whether it was answered.
bool Healthz(uint16_t port) {
  int fd = Dial(port, -1);
  if (fd < 0) return false;
  bool ok = SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char buf[512];
  ssize_t n = ok ? ::recv(fd, buf, sizeof buf, 0) : -1;
  ::close(fd);
  return n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
}

double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

struct Client {
  int fd = -1;
  std::size_t sent = 0;
  bool closed = false;    // by the server
  bool answered = false;  // with a reply (503) before that
};

// Reads what the server sent, if anything: a reply, or the end.
void Check(Client& c) {
  char buf[256];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    c.answered = true;
    c.closed = true;  // every reply to these closes the connection
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    c.closed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int conns = argc > 1 ? std::stoi(argv[1]) : 1100;
  const int afterSecs = argc > 2 ? std::stoi(argv[2]) : 60;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  Router r;
  auto size = [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); };
  auto ok = [](const Request&, Response& res) { res.body = "ok\n"; };
  if (!r.Handle("POST", "/upload", size) || !r.Handle("GET", "/healthz", ok, Run::kInline))
    return 1;
  auto s = Server::Listen("127.0.0.1:0", std::move(r), Options{});
  if (!s) {
    std::fprintf(stderr, "http_memory: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::string addr = (*s)->Addr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::jthread served([&] { (void)(*s)->Serve(); });

  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'b');
  for (int i = 0; i < 20; ++i) (void)Healthz(port);
  std::this_thread::sleep_for(1s);
  const long idle = RssKiB("VmRSS:");

  // Each connection sends its header at once, so that none waits for its
  // turn past the header deadline, then its body without blocking.
  std::vector<Client> clients;
  int dialFailed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i) {
    Client c;
    c.fd = Dial(port, i % kSources);
    if (c.fd < 0 || !SendAll(c.fd, head)) {
      if (c.fd >= 0) ::close(c.fd);
      ++dialFailed;
      continue;
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    clients.push_back(c);
  }
  long peak = 0;
  while (std::chrono::steady_clock::now() - start < 20s) {
    std::vector<pollfd> fds;
    std::vector<Client*> who;
    for (Client& c : clients) {
      if (c.closed || c.sent == body.size()) continue;
      fds.push_back({c.fd, POLLOUT | POLLIN, 0});
      who.push_back(&c);
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Client& c = *who[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        Check(c);
      } else if (fds[i].revents & POLLOUT) {
        ssize_t n = ::send(c.fd, body.data() + c.sent, body.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) c.closed = true;
      }
    }
    peak = std::max(peak, RssKiB("VmRSS:"));
  }
  // What was sent may still wait in the server's socket buffers: the figure
  // is taken once the memory has stopped growing, and before the body
  // deadline of the first connections.
  long during = RssKiB("VmRSS:");
  for (int still = 0; still < 4 && std::chrono::steady_clock::now() - start < 25s;) {
    std::this_thread::sleep_for(500ms);
    long now = RssKiB("VmRSS:");
    still = now > during + 1024 ? 0 : still + 1;
    during = std::max(during, now);
  }
  peak = std::max(peak, during);
  const bool healthyDuring = Healthz(port);
  int open = 0, answered = 0, cut = 0;
  for (Client& c : clients) {
    if (!c.closed) Check(c);
    if (c.answered) {
      ++answered;
    } else if (c.closed) {
      ++cut;
    } else {
      ++open;
    }
  }

  for (Client& c : clients) ::close(c.fd);
  std::this_thread::sleep_for(2s);
  const long closed = RssKiB("VmRSS:");
  const bool healthyAfter = Healthz(port);
  std::this_thread::sleep_for(std::chrono::seconds(afterSecs));
  const long after = RssKiB("VmRSS:");

  std::printf(
      "http_memory: %d connections over %d source addresses, %zu-byte bodies less one byte\n",
      conns, kSources, kBody);
  std::printf(
      "connections: %d open, %d answered, %d closed without a reply, %d not made; /healthz "
      "during %s, after %s\n",
      open, answered, cut, dialFailed, healthyDuring ? "ok" : "FAILED",
      healthyAfter ? "ok" : "FAILED");
  std::printf(
      "resident memory: idle %.1f MiB, during %.1f MiB (+%.1f, peak +%.1f), closed 2 s "
      "%.1f MiB (+%.1f), %d s after %.1f MiB (+%.1f)\n",
      MiB(idle), MiB(during), MiB(during - idle), MiB(peak - idle), MiB(closed), MiB(closed - idle),
      afterSecs, MiB(after), MiB(after - idle));
  (*s)->Shutdown(0ms);
  return 0;
}
