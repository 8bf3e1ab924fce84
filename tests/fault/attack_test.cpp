// An attacker on the network without a token, against the real service:
// 1,100 connections that each send a header announcing a 1 MiB body and
// then all of it but the last byte, from one address and then from fifty,
// under the descriptor limit systemd gives by default (1024) and under a
// soft limit below a higher hard one. Meanwhile a fresh client's /healthz
// must keep answering, an honest kept-alive client must see no failure, the
// descriptors must stay under the limit, and the memory must stay bounded
// and go back once the attack is over.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <filesystem>

#include "e2e/service.h"
#include "fault/loadgen.h"
#include "fault/mode.h"

namespace tb::fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kConnections = 1100;
constexpr std::size_t kBody = 1 << 20;
constexpr int64_t kAttackBoundKiB = 300 * 1024;  // over idle, during the attack
constexpr int64_t kAfterBoundKiB = 32 * 1024;    // over idle, a minute after

// Connections from 127.0.0.<first> .. <first + addresses - 1> that send a
// header and all of a 1 MiB body but its last byte, and then wait. One that
// the service closes is opened again at once, so that the attacker always
// tries to hold `count`.
class Attacker {
 public:
  Attacker(uint16_t port, int count, int addresses) : port_(port) {
    thread_ = std::jthread([this, count, addresses] { run(count, addresses); });
  }
  ~Attacker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  int64_t Opened() const { return opened_; }
  int64_t Closed() const { return closed_; }
  int64_t Refused503() const { return refused_; }
  int64_t BodiesSent() const { return sent_; }

 private:
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string in;
  };

  void open(Conn& c, int address) {
    c = Conn{};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(address));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    c.fd = fd;
    ++opened_;
  }

  void run(int count, int addresses) {
    static const std::string header =
        "POST /api/v1/admin/archive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    static const std::string body(kBody - 1, 'a');
    const std::size_t total = header.size() + body.size();
    std::vector<Conn> conns(static_cast<std::size_t>(count));
    auto addressOf = [&](std::size_t i) { return 2 + static_cast<int>(i) % addresses; };
    for (std::size_t i = 0; i < conns.size(); ++i) open(conns[i], addressOf(i));
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (const Conn& c : conns) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < total ? POLLOUT : 0)), 0});
      }
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0) {
          open(c, addressOf(i));
          continue;
        }
        if ((fds[i].revents & POLLOUT) != 0 && c.sent < total) {
          std::string_view part = c.sent < header.size()
                                      ? std::string_view(header).substr(c.sent)
                                      : std::string_view(body).substr(c.sent - header.size());
          ssize_t n = ::send(c.fd, part.data(), part.size(), MSG_NOSIGNAL);
          if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
            if (c.sent == total) ++sent_;
          }
        }
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0 && c.in.size() < 64) c.in.append(buf, static_cast<std::size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            if (c.in.starts_with("HTTP/1.1 503")) ++refused_;
            ::close(c.fd);
            c.fd = -1;
            ++closed_;
          }
        }
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const uint16_t port_;
  std::atomic<bool> stop_{false};
  int64_t opened_ = 0, closed_ = 0, refused_ = 0, sent_ = 0;  // run's thread until Stop
  std::jthread thread_;
};

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Figures {
  Latencies fresh;      // a new connection per /healthz
  Latencies keptAlive;  // one connection for every /healthz
  int descriptorsPeak = 0;
  int64_t rssPeakKiB = 0;
  int64_t rssAfterKiB = 0;
  int64_t opened = 0, closed = 0, refused503 = 0, bodies = 0;
};

class Attack : public e2e::Service {
 protected:
  void SetUp() override {
    e2e::Service::SetUp();
    // The attacker's own connections: more than the service may hold.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    hard = r.rlim_max;
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  // One attack of `length` from `addresses` addresses; the figures of the
  // service with process id pid.
  Figures Run(int addresses, std::chrono::seconds length) {
    Figures f;
    pid_t pid = svc->Pid();
    uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    std::atomic<bool> stop{false};
    std::jthread sampler([&] {
      while (!stop) {
        f.descriptorsPeak = std::max(f.descriptorsPeak, OpenDescriptors(pid));
        f.rssPeakKiB = std::max(f.rssPeakKiB, ResidentKiB(pid));
        std::this_thread::sleep_for(100ms);  // a sampling rate, not a wait
      }
    });
    auto healthz = [&](bool keepAlive, Latencies& lat) {
      const Target t{"healthz", "/healthz", ""};
      int fd = -1;
      timeval limit{30, 0};  // only a safety net: a request that hangs fails
      while (!stop) {
        auto start = LoadClock::now();
        if (fd < 0) {
          fd = ConnectLocal(port);
          if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        bool keepOpen = false;
        std::string err = fd < 0 ? "connect: " + std::string(std::strerror(errno))
                                 : Exchange(fd, t, keepAlive, keepOpen);
        if (err.empty()) {
          lat.ms.push_back(
              std::chrono::duration<double, std::milli>(LoadClock::now() - start).count());
        } else if (lat.failures++ == 0) {
          lat.firstFailure = err;
        }
        if (!keepOpen && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        if (keepAlive && !err.empty()) fd = -1;
        std::this_thread::sleep_for(200ms);  // pacing of the client, not a wait
      }
      if (fd >= 0) ::close(fd);
    };
    {
      Attacker attacker(port, kConnections, addresses);
      std::jthread fresh([&] { healthz(false, f.fresh); });
      std::jthread kept([&] { healthz(true, f.keptAlive); });
      std::this_thread::sleep_for(length);  // the length of the attack
      stop = true;
      fresh.join();
      kept.join();
      attacker.Stop();
      f.opened = attacker.Opened();
      f.closed = attacker.Closed();
      f.refused503 = attacker.Refused503();
      f.bodies = attacker.BodiesSent();
    }
    sampler.join();
    // One request after the attack, so that every closed connection has
    // been seen by the service; then, in the long run, the minute after.
    EXPECT_EQ(e2e::Fetch("GET", base + "/healthz").status, 200);
    if (LongRun()) std::this_thread::sleep_for(60s);  // the time the issue gives the memory
    f.rssAfterKiB = ResidentKiB(pid);
    return f;
  }

  rlim_t hard = 0;
};

std::string Report(const Figures& f) {
  return fmt::format(
      "  /healthz fresh: {} requests, {} failures, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n"
      "  /healthz kept alive: {} requests, {} failures, p99 {:.1f} ms\n"
      "  descriptors peak {}, rss peak {} KiB, rss after {} KiB\n"
      "  attacker: {} opened, {} closed by the service ({} with 503), {} bodies sent whole\n",
      f.fresh.Requests(), f.fresh.failures, f.fresh.Quantile(0.5), f.fresh.Quantile(0.99),
      f.fresh.Quantile(1.0), f.keptAlive.Requests(), f.keptAlive.failures,
      f.keptAlive.Quantile(0.99), f.descriptorsPeak, f.rssPeakKiB, f.rssAfterKiB, f.opened,
      f.closed, f.refused503, f.bodies);
}

TEST_F(Attack, ManyConnectionsHoldingBodies) {
  const auto length = std::chrono::seconds(Rounds(15, 60));
  const rlim_t high = std::min<rlim_t>(65536, hard);
  std::string figures = fmt::format("seed {}, attack {} s per round\n", Seed(), length.count());
  for (rlim_t softHard : {rlim_t{1024}, high}) {
    const std::string limit = fmt::format("1024:{}", softHard);
    SCOPED_TRACE(limit);
    // ASan keeps freed blocks in a quarantine and its allocator keeps freed
    // memory unless told to give it back; both would hide what the service
    // itself holds.
    ASSERT_NO_FATAL_FAILURE(StartService(
        Config(), {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64:"
                   "allocator_release_to_os_interval_ms=1000",
                   "/usr/bin/prlimit", "--nofile=" + limit}));
    ASSERT_EQ(e2e::Fetch("GET", base + "/healthz").status, 200);
    const int64_t idle = ResidentKiB(svc->Pid());
    figures += fmt::format("limit {}: idle rss {} KiB\n", limit, idle);
    for (int addresses : {1, 50}) {
      SCOPED_TRACE(addresses);
      Figures f = Run(addresses, length);
      figures += fmt::format(" from {} address(es):\n", addresses) + Report(f);
      std::string replay = Replay(fmt::format("limit {}, {} addresses", limit, addresses));
      EXPECT_EQ(f.fresh.failures, 0) << replay << ": " << f.fresh.firstFailure;
      EXPECT_EQ(f.keptAlive.failures, 0) << replay << ": " << f.keptAlive.firstFailure;
      EXPECT_GT(f.fresh.ms.size(), 0u) << replay;
      // Never out of descriptors: the service keeps its connections below
      // the limit it runs with (raised to the hard one, if it can).
      EXPECT_LT(f.descriptorsPeak, static_cast<int>(softHard)) << replay;
      EXPECT_GT(f.opened, kConnections - 1) << replay;
      // Time and memory bounds hold only on a machine of its own and without
      // the sanitizers: the long run of the release build, by hand. The
      // quick run in CI shares two cores with other builds and reports them.
      if (LongRun()) {
        EXPECT_LT(f.fresh.Quantile(1.0), 1000.0) << replay;
        EXPECT_LT(f.rssPeakKiB, idle + kAttackBoundKiB) << replay;
        EXPECT_LT(f.rssAfterKiB, idle + kAfterBoundKiB) << replay;
      }
    }
    std::string log = svc->Out();
    std::size_t acceptLines = 0;
    for (std::size_t at = log.find("verbinding aannemen mislukt"); at != std::string::npos;
         at = log.find("verbinding aannemen mislukt", at + 1)) {
      ++acceptLines;
    }
    figures += fmt::format(" failed-accept log lines: {}\n", acceptLines);
    StopService();
  }
  std::cout << figures;
}

}  // namespace
}  // namespace tb::fault
