// The QEMU board's dispatcher: every PEIM file in the volumes whose
// dependency expression is satisfied is loaded from its PE32 section into
// pages of its own and its entry point called, pass after pass until a pass
// dispatches nothing. A PEIM without a dependency section is dispatched in
// the first pass; one whose entry point lies outside its code is refused. A
// PEIM refused for anything but unmet dependencies is not tried again.
// Each PEIM is reported: "rvp dispatching <file> <base> <entry>" before its
// entry point is called, "rvp dispatch <file> <base> <status>" when it
// returns (then the dispatch notifies run), or "rvp dispatch-skipped <file>
// <why>" for one never dispatched. Before them, what the volumes hold that is
// refused: "rvp volume-rejected <address> <why>" and "rvp file-rejected
// <file> <volume> <offset> <why>".
#pragma once

#include "PiBase.h"

namespace qemu_board {

// Returns the number of PEIMs whose entry point was called.
UINTN DispatchPeims();

}  // namespace qemu_board
