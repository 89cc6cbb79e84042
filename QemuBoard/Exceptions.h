// The QEMU board's processor exceptions: an interrupt gate for each of the
// 32 exception vectors, in the IDT the PEI Foundation loads. A handler
// writes one report line and ends QEMU with the board's exception status:
//   "rvp exception <vector> <error code or -> <cs> <eip> <eflags> <image> <running>"
// <image> is the file GUID of the loaded PEIM whose pages hold EIP,
// "platform" for the board's own code, "unknown" otherwise; <running> the
// file GUID of the PEIM whose entry point is running, or "-".
#pragma once

#include "PiBase.h"

namespace qemu_board {

inline constexpr UINTN kExceptionVectors = 32;
inline constexpr UINT16 kPlatformCodeSelector = 0x08;  // the GDT's flat code segment (ResetVector.nasm)

// Fills the first 32 gates of `idt` with the handlers.
void FillExceptionGates(UINT64* idt);

// For the report: the pages a PEIM was loaded to, and whose entry point is
// running (nullptr once it returned).
void NoteLoadedImage(const EFI_GUID* file, UINT32 base, UINT32 size);
void NoteRunningEntryPoint(const EFI_GUID* file);

// The vectors whose exception pushes an error code.
BOOLEAN ExceptionHasErrorCode(UINT32 vector);

}  // namespace qemu_board
