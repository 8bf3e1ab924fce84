// bucket-sim: the stand-in for S3-compatible object storage as a program of
// its own, for tests that run the real service against it and for trying
// the recovery by hand. It serves one bucket in memory on 127.0.0.1 until
// SIGTERM or SIGINT, and then prints what the bucket holds.

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/text.h"
#include "bucket.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The defaults in it
// repeat those of BucketOptions and the line formats those of the Say calls below, so a change
// there needs the same change here.
constexpr std::string_view kUsage = R"(gebruik: bucket-sim --secret-file BESTAND [opties]

Een nagebootste S3-opslag met één bucket in het geheugen, op 127.0.0.1. Elke
aanvraag moet met Signature Version 4 ondertekend zijn met het geheim uit
BESTAND. Stopt bij SIGTERM of SIGINT en toont dan de objecten en de
onvoltooide multipart-uploads.

opties:
  --port N          poort (standaard 0: een vrije)
  --bucket NAAM     (standaard tessik-backups)
  --region NAAM     (standaard eu-central-1)
  --access-key ID   (standaard AKIDBUCKETSIM)
  --object-lock     een bucket met object lock: met versies, en een versie
                    onder een lock blijft tot de datum
  --hold-part N     houdt het eerste deel N van een multipart-upload vast tot
                    het einde, zodat een test de uploader midden in een upload
                    kan stoppen; meldt dat met een regel "deel vastgehouden"

uitvoer (één regel per gebeurtenis):
  bucket-sim luistert addr=127.0.0.1:POORT
  aanroep op=OPERATIE key=SLEUTEL part=N
  deel vastgehouden key=SLEUTEL part=N
  bij het einde: object key=SLEUTEL size=N sha256=HEX, upload key=SLEUTEL id=ID,
  en met --object-lock versie key=SLEUTEL id=ID size=N tot=DATUM en
  markering key=SLEUTEL id=ID
)";

// One line on standard output at once, whichever thread writes it.
std::mutex outMu;
// The newline is joined on before the write and the lock spans write and flush, so lines of two
// threads do not mix. The flush matters when a test reads through a pipe: stdout is then buffered
// in blocks, and a line such as the listening address would stay unseen.
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Usage(std::string_view why) {
  std::fprintf(stderr, "bucket-sim: %.*s\n\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Holds the first part with the chosen number until Release.
class Hold {
 public:
  explicit Hold(int part) : part_(part) {}
  // The conditions run left to right, so only an upload of the chosen part sets taken_. With
  // --hold-part 2, part 1 passes, the first part 2 stays here, and a later part 2, even of another
  // multipart upload, finds taken_ true and passes.
  void Wait(const tb::sim::BucketCall& c) {
    if (c.op != "UploadPart" || c.part != part_ || taken_.exchange(true)) return;
    Say("deel vastgehouden key=" + c.key + " part=" + std::to_string(c.part));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  int part_;
  std::atomic<bool> taken_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  tb::sim::BucketOptions opt;
  std::string secretFile;
  int port = 0, holdPart = 0;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    }
    if (a == "--object-lock") {
      opt.objectLock = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage(std::string(a) + ": waarde ontbreekt");
    std::string v(args[++i]);
    // Leaves the target alone on failure. The upper bound is that of a port and holds for
    // --hold-part too: 65535 passes, 65536 and -1 do not.
    auto number = [&](int& into) {
      std::optional<int64_t> n = tb::ParseInt64(v);
      if (!n || *n < 0 || *n > 65535) return false;
      into = static_cast<int>(*n);
      return true;
    };
    if (a == "--secret-file") {
      secretFile = v;
    } else if (a == "--bucket") {
      opt.bucket = v;
    } else if (a == "--region") {
      opt.region = v;
    } else if (a == "--access-key") {
      opt.accessKey = v;
    } else if (a == "--port") {
      if (!number(port)) return Usage("--port: geef een poortnummer");
    } else if (a == "--hold-part") {
      // 0 stands for "hold nothing" in the rest of main, so it is refused as a given value.
      if (!number(holdPart) || holdPart < 1) return Usage("--hold-part: geef een deelnummer");
    } else {
      return Usage("onbekende optie " + std::string(a));
    }
  }
  if (secretFile.empty()) return Usage("--secret-file ontbreekt");
  tb::Result<std::string> secret = tb::ReadFile(secretFile);
  if (!secret) {
    std::fprintf(stderr, "bucket-sim: %s\n", secret.error().Message().c_str());
    return 1;
  }
  // A closing newline in the file would otherwise become part of the signing secret, and no
  // signature would match.
  opt.secret = std::string(tb::TrimSpace(*secret));

  // The signals are taken by sigwait below, on this thread only: the
  // server's threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before the bucket so that it is destroyed after it: the fault hook keeps a reference
  // to it.
  Hold hold(holdPart);
  tb::sim::Bucket bucket(opt);
  // Set before Start so that the first request is already reported. It returns no status, so it
  // reports and delays calls but fails none.
  bucket.SetFault([&](const tb::sim::BucketCall& c) -> std::optional<int> {
    Say("aanroep op=" + c.op + " key=" + c.key + " part=" + std::to_string(c.part));
    if (holdPart > 0) hold.Wait(c);
    return std::nullopt;
  });
  if (tb::Result<void> r = bucket.Start(port); !r) {
    std::fprintf(stderr, "bucket-sim: %s\n", r.error().Message().c_str());
    return 1;
  }
  Say("bucket-sim luistert addr=127.0.0.1:" + std::to_string(bucket.Port()));

  int sig = 0;
  // A signal that arrived since the mask was set is still pending and is taken here at once.
  sigwait(&stop, &sig);
  // Comes before Stop: a held request is still blocked in the hook, on the server's thread, and
  // would stand in the way of stopping.
  hold.Release();
  bucket.Stop();
  // Read after Stop, so that no request changes the bucket between the listings. keepBodies is
  // left at true here, so the body's length is the object's real size.
  for (const auto& [key, body] : bucket.Objects()) {
    Say("object key=" + key + " size=" + std::to_string(body.size()) +
        " sha256=" + tb::Sha256Hex(body));
  }
  for (const auto& [key, id] : bucket.Uploads()) Say("upload key=" + key + " id=" + id);
  if (opt.objectLock) {
    for (const tb::sim::BucketVersion& v : bucket.Versions()) {
      if (v.deleteMarker) {
        Say("markering key=" + v.key + " id=" + v.id);
      } else {
        Say("versie key=" + v.key + " id=" + v.id + " size=" + std::to_string(v.size) + " tot=" +
            (v.retainUntil.IsZero() ? std::string("-") : tb::FormatRFC3339(v.retainUntil)));
      }
    }
  }
  return 0;
}
