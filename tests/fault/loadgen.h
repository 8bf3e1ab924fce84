#pragma once

// A small HTTP load generator for the fault suite: client threads that send
// GET requests over blocking sockets (kept alive or one connection each) and
// record every latency, and one poll loop that keeps a number of
// connections open that send nothing or dribble a request header a byte at a
// time. All sockets go to 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tb::fault {

using LoadClock = std::chrono::steady_clock;

// One kind of request the clients send.
struct Target {
  std::string name;
  std::string path;
  std::string headers;  // extra header lines, each ending in \r\n
};

struct Latencies {
  std::vector<double> ms;  // of the requests that succeeded
  int64_t failures = 0;
  std::string firstFailure;

  // The q-quantile (0..1) in milliseconds; 0 without samples.
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::size_t i =
        std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())));
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
    return s[i];
  }
  int64_t Requests() const { return static_cast<int64_t>(ms.size()) + failures; }
};

inline int ConnectLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request on fd and reads the reply; "" on success (status 200),
// else what went wrong. keepOpen tells whether the connection may be used
// again.
inline std::string Exchange(int fd, const Target& t, bool keepAlive, bool& keepOpen) {
  keepOpen = false;
  std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + t.headers +
                    (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return "send: " + std::string(std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  std::size_t headEnd = std::string::npos;
  char buf[16384];
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return "recv: " + std::string(std::strerror(errno));
    if (n == 0) return "connection closed before the reply";
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > 65536) return "reply header too long";
  }
  std::string head = in.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t have = in.size() - headEnd - 4;
  std::size_t cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) return "reply without content-length";
  std::size_t length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  while (have < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return "recv body: " + std::string(std::strerror(errno));
    if (n == 0) return "connection closed in the body";
    have += static_cast<std::size_t>(n);
  }
  if (head.compare(0, 13, "http/1.1 200 ") != 0) return "status: " + in.substr(0, in.find('\r'));
  keepOpen = keepAlive && head.find("\r\nconnection: close") == std::string::npos && have == length;
  return "";
}

// Client threads: each sends requests to randomly chosen targets until
// Stop, pausing a random 0..pause between requests as a user's tool would.
// Every other client keeps its connection; the rest open one per request.
class Clients {
 public:
  Clients(uint16_t port, std::vector<Target> targets, int count, std::chrono::milliseconds pause,
          uint64_t seed)
      : port_(port), targets_(std::move(targets)), results_(targets_.size() + 1) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back(
          [this, i, pause, seed] { Run(i % 2 == 0, pause, seed + static_cast<uint64_t>(i)); });
    }
  }
  ~Clients() { Stop(); }

  void Stop() {
    stop_ = true;
    threads_.clear();
  }

  // Only after Stop: one per target, then the connects of the clients that
  // open a connection per request (the time until the service accepted).
  const std::vector<Latencies>& Results() const { return results_; }

 private:
  void Run(bool keepAlive, std::chrono::milliseconds pause, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Latencies> mine(targets_.size() + 1);
    int fd = -1;
    timeval limit{30, 0};  // only a safety net: a request that hangs fails
    while (!stop_) {
      std::size_t k = rng() % targets_.size();
      auto start = LoadClock::now();
      if (fd < 0) {
        fd = ConnectLocal(port_);
        mine.back().ms.push_back(
            std::chrono::duration<double, std::milli>(LoadClock::now() - start).count());
        if (fd >= 0) {
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
      }
      std::string err = fd < 0 ? "connect: " + std::string(std::strerror(errno)) : "";
      bool keepOpen = false;
      if (fd >= 0) err = Exchange(fd, targets_[k], keepAlive, keepOpen);
      double ms = std::chrono::duration<double, std::milli>(LoadClock::now() - start).count();
      if (err.empty()) {
        mine[k].ms.push_back(ms);
      } else {
        if (mine[k].failures++ == 0) mine[k].firstFailure = err;
      }
      if (!keepOpen && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      // Pacing of the load, not a wait for anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (pause.count() + 1)));
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard l(mu_);
    for (std::size_t k = 0; k < mine.size(); ++k) {
      results_[k].ms.insert(results_[k].ms.end(), mine[k].ms.begin(), mine[k].ms.end());
      if (results_[k].failures == 0) results_[k].firstFailure = mine[k].firstFailure;
      results_[k].failures += mine[k].failures;
    }
  }

  const uint16_t port_;
  const std::vector<Target> targets_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Latencies> results_;  // mu_
  std::vector<std::jthread> threads_;
};

// Connections that never finish a request: half send nothing, half send a
// request header one byte per tick that never ends. A connection that the
// server closes is opened again at once, so that `count` are always held.
class Loiterers {
 public:
  Loiterers(uint16_t port, int count, std::chrono::milliseconds tick) : port_(port) {
    thread_ = std::jthread([this, count, tick] { Run(count, tick); });
  }
  ~Loiterers() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections the server closed (after its header deadline); after Stop.
  int64_t ClosedByServer() const { return closed_; }
  int64_t Opened() const { return opened_; }

 private:
  struct Conn {
    int fd = -1;
    bool dribble = false;
    std::size_t sent = 0;
  };

  void Open(Conn& c) {
    c.fd = ConnectLocal(port_);
    c.sent = 0;
    if (c.fd >= 0) {
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      ++opened_;
    }
  }

  void Run(int count, std::chrono::milliseconds tick) {
    static const std::string kHeader =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Langzaam: " + std::string(60000, 'a');
    std::vector<Conn> conns(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      conns[i].dribble = i % 2 == 1;
      Open(conns[i]);
    }
    auto next = LoadClock::now();
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      int wait = static_cast<int>(std::max<int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(next - LoadClock::now()).count()));
      ::poll(fds.data(), fds.size(), std::min(wait, 50));
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0) {
          Open(c);
          continue;
        }
        if (fds[i].revents != 0) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
            ::close(c.fd);
            ++closed_;
            Open(c);
          }
        }
      }
      if (LoadClock::now() >= next) {
        next += tick;
        for (Conn& c : conns) {
          if (!c.dribble || c.fd < 0 || c.sent >= kHeader.size()) continue;
          if (::send(c.fd, kHeader.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
        }
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const uint16_t port_;
  std::atomic<bool> stop_{false};
  int64_t closed_ = 0, opened_ = 0;  // Run's thread until Stop
  std::jthread thread_;
};

// What /proc tells about a process.
inline int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

inline int64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace tb::fault
