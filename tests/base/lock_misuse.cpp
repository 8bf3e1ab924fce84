// The control of scripts/thread-safety: compiles cleanly under clang's lock
// analysis; with TB_MISUSE it reads a guarded field without its lock and a
// REQUIRES function without the lock, and must be refused.
#include "base/mutex.h"

namespace {

class Counter {
 public:
  int Get() {
    tb::MutexLock lock(mu_);
    return bumpLocked();
  }
#ifdef TB_MISUSE
  int Peek() {
    return n_;
  }
  int Bump() {
    return bumpLocked();
  }
#endif

 private:
  int bumpLocked() REQUIRES(mu_) {
    return ++n_;
  }

  tb::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  return c.Get() == 1 ? 0 : 1;
}
