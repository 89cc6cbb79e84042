// The QEMU board's processor exceptions: an interrupt gate for each of the
// 32 exception vectors but the double fault, in the IDT the PEI Foundation
// loads. A handler writes one report line and ends QEMU with the board's
// exception status:
//   "rvp exception <vector> <error code or -> <cs> <eip> <eflags> <image> <running>"
// <image> is the file GUID of the loaded PEIM whose pages hold EIP,
// "platform" for the board's own code, "unknown" otherwise; <running> the
// file GUID of the PEIM whose entry point is running, or "-".
// The double fault (vector 8), which a stack that cannot take an exception's
// frame raises, has a task gate: the processor switches to a task with a
// TSS and a stack of its own, saving the faulting context in the TSS of the
// task everything else runs in (the board loads TR with it, in a GDT in RAM
// that holds the flash GDT's descriptors and the two TSSs). Its line carries
// that context (CS, EIP, EFLAGS) and, behind <running>, the saved ESP.
#pragma once

#include "PiBase.h"

namespace qemu_board {

inline constexpr UINTN kExceptionVectors = 32;
inline constexpr UINT16 kPlatformCodeSelector = 0x08;  // the GDT's flat code segment (ResetVector.nasm)

// Loads the GDT with the TSSs and TR, and fills the first 32 gates of `idt`
// with the handlers and the double fault's task gate.
void FillExceptionGates(UINT64* idt);

// For the report: the pages a PEIM was loaded to, and whose entry point is
// running (nullptr once it returned).
void NoteLoadedImage(const EFI_GUID* file, UINT32 base, UINT32 size);
void NoteRunningEntryPoint(const EFI_GUID* file);

// The vectors whose exception pushes an error code.
BOOLEAN ExceptionHasErrorCode(UINT32 vector);

}  // namespace qemu_board
