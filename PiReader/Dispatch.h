// The dispatcher's passes over the PEIMs of the volumes, in the order the
// volumes hold them: each PEIM not yet dispatched is tried, pass after pass,
// until a pass dispatches none. A PEIM whose dependency a later one installs
// runs in a later pass; one whose dependency never holds is never run.
#pragma once

#include "PiBase.h"

namespace pi_reader {

// Tries PEIM `index`: TRUE when it was dispatched (its entry point called).
typedef BOOLEAN (*TRY_DISPATCH)(VOID* context, UINTN index);

// dispatched[i] is TRUE on return for each PEIM dispatched (the caller sets
// them FALSE first); returns how many were.
UINTN DispatchInPasses(UINTN count, BOOLEAN* dispatched, TRY_DISPATCH tryDispatch, VOID* context);

}  // namespace pi_reader
