// A minimal server on the HTTP transport for load tests with an outside
// client: GET /healthz answers "ok" inline, GET /blocking the same from a
// handler thread. Prints the bound address and the resident memory, and
// serves until SIGINT or SIGTERM.
//   http_bench [addr] [io-threads]     e.g. http_bench 127.0.0.1:8081 2
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "http/server.h"
#include "rss.h"

using namespace tb::http;

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  Options opt;
  if (argc > 2) opt.ioThreads = std::stoi(argv[2]);
  Router r;
  auto ok = [](const Request&, Response& res) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "ok\n";
  };
  if (!r.Handle("GET", "/healthz", ok, Run::kInline) || !r.Handle("GET", "/blocking", ok)) return 1;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto s = Server::Listen(addr, std::move(r), std::move(opt));
  if (!s) {
    std::fprintf(stderr, "http_bench: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("addr=%s rss_kib=%ld\n", (*s)->Addr().c_str(), RssKiB("VmRSS:"));
  std::fflush(stdout);
  std::jthread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (*s)->Shutdown(std::chrono::seconds(10));
  });
  auto served = (*s)->Serve();
  return served ? 0 : 1;
}
