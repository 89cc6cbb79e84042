// Loading the real-mode thunk into low memory and far calls into 16-bit code
// through its control block at mThunkBase.
#include "RealModeThunk.h"

#include "Hardware/Seam.h"
#include "RecoveryVideoPei/MemoryHelpers.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace {

// The thunk image may fill the 64 KiB from its base up to the helper at
// 0x80000.
constexpr UINT32 REAL_MODE_THUNK_ROOM = OPROM_CALL_HELPER_BASE - REAL_MODE_THUNK_BASE;
// The image must at least hold the control block: offsets 0 through Vector.
constexpr UINT32 REAL_MODE_THUNK_BLOCK_LENGTH = offsetof(REAL_MODE_THUNK, Vector) + 1;

constexpr UINT32 TARGET_OFFSET_FIELD = offsetof(REAL_MODE_THUNK, TargetOffset);
constexpr UINT32 TARGET_SEGMENT_FIELD = offsetof(REAL_MODE_THUNK, TargetSegment);
constexpr UINT32 INIT_ENTRY_OFFSET_FIELD = offsetof(REAL_MODE_THUNK, InitEntryOffset);
constexpr UINT32 REGS_FIELD = offsetof(REAL_MODE_THUNK, Regs);
constexpr UINT32 PARAM_BUFFER_FIELD = offsetof(REAL_MODE_THUNK, ParamBuffer);
constexpr UINT32 PARAM_SIZE_FIELD = offsetof(REAL_MODE_THUNK, ParamSize);
constexpr UINT32 MODE_FIELD = offsetof(REAL_MODE_THUNK, Mode);

static_assert(REAL_MODE_THUNK_BLOCK_LENGTH == 62, "the control block ends with Vector at 61");
static_assert(REAL_MODE_THUNK_BASE + REAL_MODE_THUNK_ROOM <= CONVENTIONAL_MEMORY_SIZE,
              "the thunk lies in the memory zeroed before it is loaded");

}  // namespace

EFI_STATUS LoadRealModeThunk(CONST EFI_PEI_SERVICES **PeiServices) {
  mThunkBase = REAL_MODE_THUNK_BASE;
  // The thunk's init finds conventional memory zero apart from its own image:
  // no interrupt vectors and nothing left by an earlier run.
  PhysicalZero(0, CONVENTIONAL_MEMORY_SIZE);

  UINT32 ImageData = 0;
  EFI_STATUS Status = LoadFileSection(PeiServices, &gRealModeThunkFileGuid, mThunkBase,
                                      REAL_MODE_THUNK_ROOM, &ImageData);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // An image too short for its control block, or whose init entry lies
  // outside it, would be entered in zeroed memory.
  UINT32 ImageLength = FileSectionDataLength(ImageData);
  UINT16 InitEntryOffset = HwPhysRead16(mThunkBase + INIT_ENTRY_OFFSET_FIELD);
  if (ImageLength < REAL_MODE_THUNK_BLOCK_LENGTH || InitEntryOffset >= ImageLength) {
    return EFI_LOAD_ERROR;
  }

  // The init entry's result carries no meaning.
  (VOID) HwCallPhysical(mThunkBase + InitEntryOffset, mThunkBase);
  return EFI_SUCCESS;
}

VOID ThunkFarCall(UINT16 Segment, UINT16 Offset, THUNK_REGS *Regs, CONST VOID *ParamBuffer,
                  UINT32 ParamSize) {
  HwPhysWrite16(mThunkBase + TARGET_SEGMENT_FIELD, Segment);
  HwPhysWrite16(mThunkBase + TARGET_OFFSET_FIELD, Offset);
  HwPhysWrite8(mThunkBase + MODE_FIELD, THUNK_MODE_FAR_CALL);

  if (ParamBuffer != nullptr) {
    HwPhysWrite32(mThunkBase + PARAM_BUFFER_FIELD, HwPhysAddressOf(ParamBuffer, ParamSize));
    HwPhysWrite32(mThunkBase + PARAM_SIZE_FIELD, ParamSize);
  } else {
    // Without bytes the request carries none, whatever size was passed.
    HwPhysWrite32(mThunkBase + PARAM_SIZE_FIELD, 0);
  }

  if (Regs != nullptr) {
    HwPhysWriteBuffer(mThunkBase + REGS_FIELD, Regs, sizeof(THUNK_REGS));
  }

  // The thunk reports no status of its own.
  (VOID) HwCallPhysical(mThunkBase, mThunkBase);

  if (Regs != nullptr) {
    HwPhysReadBuffer(mThunkBase + REGS_FIELD, Regs, sizeof(THUNK_REGS));
  }
}
