// The real-mode thunk: its control block, loading it, far calls through it,
// and running the video option ROM.
#pragma once

#include "PiPei.h"

typedef struct {
  UINT32 EAX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 EBX;
  UINT32 ESP;
  UINT32 EBP;
  UINT32 ESI;
  UINT32 EDI;
  UINT32 EFLAGS;
  UINT32 DS;
  UINT32 ES;
} THUNK_REGS;

static_assert(sizeof(THUNK_REGS) == 44, "THUNK_REGS is 11 dwords");
static_assert(offsetof(THUNK_REGS, EAX) == 0, "EAX is dword 0");
static_assert(offsetof(THUNK_REGS, EBX) == 12, "EBX is dword 3");

#define THUNK_MODE_INTERRUPT 0u
#define THUNK_MODE_FAR_CALL 1u

typedef struct {
  UINT16 CallEntry;
  UINT16 InitEntryOffset;
  UINT16 TargetOffset;
  UINT16 TargetSegment;
  THUNK_REGS Regs;
  UINT32 ParamBuffer;
  UINT32 ParamSize;
  UINT8 Mode;
  UINT8 Vector;
} REAL_MODE_THUNK;

static_assert(offsetof(REAL_MODE_THUNK, CallEntry) == 0, "CallEntry at 0");
static_assert(offsetof(REAL_MODE_THUNK, InitEntryOffset) == 2, "InitEntryOffset at 2");
static_assert(offsetof(REAL_MODE_THUNK, TargetOffset) == 4, "TargetOffset at 4");
static_assert(offsetof(REAL_MODE_THUNK, TargetSegment) == 6, "TargetSegment at 6");
static_assert(offsetof(REAL_MODE_THUNK, Regs) == 8, "Regs at 8");
static_assert(offsetof(REAL_MODE_THUNK, ParamBuffer) == 52, "ParamBuffer at 52");
static_assert(offsetof(REAL_MODE_THUNK, ParamSize) == 56, "ParamSize at 56");
static_assert(offsetof(REAL_MODE_THUNK, Mode) == 60, "Mode at 60");
static_assert(offsetof(REAL_MODE_THUNK, Vector) == 61, "Vector at 61");

typedef struct {
  UINT16 Entry;
  UINT16 PciLocation;
  UINT32 VendorDeviceId;
} OPROM_CALL_HELPER_HEADER;

static_assert(offsetof(OPROM_CALL_HELPER_HEADER, PciLocation) == 2, "PciLocation at 2");
static_assert(offsetof(OPROM_CALL_HELPER_HEADER, VendorDeviceId) == 4, "VendorDeviceId at 4");
static_assert(sizeof(OPROM_CALL_HELPER_HEADER) == 8, "helper header is 8 bytes");

#define OPROM_CALL_HELPER_BASE 0x00080000u
#define OPROM_CALL_HELPER_SEGMENT 0x8000u
#define LEGACY_VIDEO_ROM_SEGMENT 0xC000u
#define LEGACY_VIDEO_ROM_INIT_OFFSET 0x0003u
#define CONVENTIONAL_MEMORY_SIZE 0x000A0000u
#define VIDEO_BIOS_INTERRUPT 0x10u

EFI_STATUS LoadRealModeThunk(CONST EFI_PEI_SERVICES **PeiServices);
VOID ThunkFarCall(UINT16 Segment, UINT16 Offset, THUNK_REGS *Regs, CONST VOID *ParamBuffer,
                  UINT32 ParamSize);
EFI_STATUS ExecuteOptionRom(CONST EFI_PEI_SERVICES **PeiServices, UINT32 VendorDeviceId,
                            UINT16 PciLocation);
