// Compiled by ctest, never linked. With TB_DROP a Result is dropped, which
// must not compile; without, the same code must compile.
#include "base/error.h"

namespace {

tb::Result<void> Save() {
  return {};
}

}  // namespace

tb::Result<int> Use() {
#ifdef TB_DROP
  Save();
#else
  TB_TRY(Save());
#endif
  return 1;
}
