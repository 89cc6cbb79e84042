#include "QemuBoard/Exceptions.h"

#include "QemuBoard/Report.h"

extern "C" const UINT32 ExceptionStubTable[qemu_board::kExceptionVectors];

namespace qemu_board {

// What the entry stubs push, lowest address first, and what the processor
// pushed before them.
struct ExceptionFrame {
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
};

namespace {

constexpr UINTN kMaxImages = 32;
constexpr UINT32 kPlatformCodeBase = 0xFFFF0000u;  // Platform.ld: the top 64 KiB of flash
constexpr UINT64 kInterruptGate32 = 0x8E00;         // present, ring 0, 32-bit interrupt gate

struct LoadedImage {
  const EFI_GUID* File;
  UINT32 Base;
  UINT32 Size;
};

LoadedImage gImages[kMaxImages];
UINTN gImageCount;
const EFI_GUID* gRunning;
BOOLEAN gReporting;

UINT64 InterruptGate(UINT32 handler) {
  return (handler & 0xFFFFu) | (static_cast<UINT64>(kPlatformCodeSelector) << 16) | (kInterruptGate32 << 32) |
         (static_cast<UINT64>(handler & 0xFFFF0000u) << 32);
}

void ReportImageHolding(ReportLine& line, UINT32 eip) {
  for (UINTN i = 0; i < gImageCount; ++i) {
    if (eip >= gImages[i].Base && eip - gImages[i].Base < gImages[i].Size) {
      line.Guid(*gImages[i].File);
      return;
    }
  }
  line.Word(eip >= kPlatformCodeBase ? "platform" : "unknown");
}

}  // namespace

BOOLEAN ExceptionHasErrorCode(UINT32 vector) {
  switch (vector) {
    case 8: case 10: case 11: case 12: case 13: case 14: case 17: case 21: case 29: case 30: return TRUE;
    default: return FALSE;
  }
}

void FillExceptionGates(UINT64* idt) {
  for (UINTN vector = 0; vector < kExceptionVectors; ++vector) {
    idt[vector] = InterruptGate(ExceptionStubTable[vector]);
  }
}

void NoteLoadedImage(const EFI_GUID* file, UINT32 base, UINT32 size) {
  if (gImageCount < kMaxImages) gImages[gImageCount++] = {file, base, size};
}

void NoteRunningEntryPoint(const EFI_GUID* file) { gRunning = file; }

}  // namespace qemu_board

extern "C" [[noreturn]] void ExceptionReport(const qemu_board::ExceptionFrame* frame) {
  using namespace qemu_board;
  // An exception while reporting one: stop without another line.
  if (gReporting) PowerOff(kExitException);
  gReporting = TRUE;
  {
    ReportLine line("exception");
    line.Hex(frame->Vector, 2);
    if (ExceptionHasErrorCode(frame->Vector)) {
      line.Hex(frame->ErrorCode);
    } else {
      line.Word("-");
    }
    line.Hex(frame->Cs & 0xFFFFu, 4).Hex(frame->Eip).Hex(frame->Eflags);
    ReportImageHolding(line, frame->Eip);
    if (gRunning != nullptr) {
      line.Guid(*gRunning);
    } else {
      line.Word("-");
    }
  }
  PowerOff(kExitException);
}
