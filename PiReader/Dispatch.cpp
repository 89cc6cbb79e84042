#include "PiReader/Dispatch.h"

namespace pi_reader {

UINTN DispatchInPasses(UINTN count, BOOLEAN* dispatched, TRY_DISPATCH tryDispatch, VOID* context) {
  UINTN total = 0;
  // Each pass either dispatches one PEIM more or is the last: at most
  // count + 1 passes.
  for (BOOLEAN progress = TRUE; progress;) {
    progress = FALSE;
    for (UINTN i = 0; i < count; ++i) {
      if (dispatched[i]) continue;
      if (tryDispatch(context, i)) {
        dispatched[i] = TRUE;
        ++total;
        progress = TRUE;
      }
    }
  }
  return total;
}

}  // namespace pi_reader
