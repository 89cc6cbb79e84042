// PrintString: text output through the video BIOS teletype function, one
// real-mode INT 10h per byte through the thunk's control block.
#include "Hardware/Seam.h"
#include "ModuleGlobals.h"
#include "ModuleServices.h"
#include "RealMode/RealModeThunk.h"

namespace {

constexpr UINT8 kTeletypeOutput = 0x0E;
constexpr UINT32 kNoParameterBytes = 0;
// BH = display page 0, BL = colour 0.
constexpr UINT16 kPageAndColour = 0;
constexpr UINT32 kUpperHalfMask = 0xFFFF0000u;
constexpr UINT32 kAhShift = 8;

// AL = the character, AH = teletype output, BX = page and colour; every other
// byte of the image is what the BIOS returned for the previous character.
VOID PrepareTeletypeRegisters(THUNK_REGS *Regs, UINT8 Character) {
  Regs->EAX =
      (Regs->EAX & kUpperHalfMask) | (static_cast<UINT32>(kTeletypeOutput) << kAhShift) | Character;
  Regs->EBX = (Regs->EBX & kUpperHalfMask) | kPageAndColour;
}

// A far call may have left its own request in the block, so the interrupt
// request fields are written before every call.
VOID IssueVideoInterrupt(THUNK_REGS *Regs) {
  UINT32 Block = mThunkBase;
  HwPhysWrite32(Block + offsetof(REAL_MODE_THUNK, ParamSize), kNoParameterBytes);
  HwPhysWrite8(Block + offsetof(REAL_MODE_THUNK, Mode), THUNK_MODE_INTERRUPT);
  HwPhysWrite8(Block + offsetof(REAL_MODE_THUNK, Vector), VIDEO_BIOS_INTERRUPT);
  HwPhysWriteBuffer(Block + offsetof(REAL_MODE_THUNK, Regs), Regs, sizeof(THUNK_REGS));
  // The call entry is the block's first byte; its result carries nothing.
  (VOID) HwCallPhysical(Block + offsetof(REAL_MODE_THUNK, CallEntry), Block);
  HwPhysReadBuffer(Block + offsetof(REAL_MODE_THUNK, Regs), Regs, sizeof(THUNK_REGS));
}

}  // namespace

EFI_STATUS TeletypeString(CONST CHAR8 *String) {
  THUNK_REGS Regs = {};
  for (CONST CHAR8 *Next = String; *Next != '\0'; Next++) {
    PrepareTeletypeRegisters(&Regs, static_cast<UINT8>(*Next));
    IssueVideoInterrupt(&Regs);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PrintString(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR8 *String) {
  (VOID) PeiServices;
  // Readiness is tested before the string, so NULL is refused as well while
  // the video BIOS has not run.
  if (mVideoDevice.RomExecuted == 0) {
    return EFI_NOT_READY;
  }
  // The teardown zeroed the first MiB, thunk included: there is nothing left
  // to call at mThunkBase.
  if (mLowMemoryScrubbed != 0) {
    return EFI_NOT_READY;
  }
  if (String == nullptr) {
    return EFI_SUCCESS;
  }
  (VOID) TeletypeString(String);
  return EFI_SUCCESS;
}
