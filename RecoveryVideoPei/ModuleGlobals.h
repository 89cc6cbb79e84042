// The module's writable state. Every global that the module writes is declared
// here and defined with MODULE_GLOBAL, so that on the host all of them live in
// one section that the bench can return to its load image before each run.
#pragma once

#include "RecoveryVideoPei.h"
#include "Ppi/PciCfg2.h"

#if defined(RECOVERY_VIDEO_BENCH)
#define MODULE_GLOBAL __attribute__((section("rvp_globals"), used))
#else
#define MODULE_GLOBAL
#endif

// Values at load.
#define MEM_POOL_BASE 0xF6000000u
#define PMEM_POOL_BASE 0xE8000000u
#define IO_POOL_BASE 0x0000E000u
#define REAL_MODE_THUNK_BASE 0x00070000u

extern CONST EFI_PEI_PCI_CFG2_PPI *mPciCfg;
extern VIDEO_DEVICE_INFO mVideoDevice;
extern UINT8 mNextBusNumber;
extern UINT32 mMemNext;
extern UINT32 mPMemNext;
extern UINT32 mIoNext;
// The lowest address a range from the memory pool decodes (a first BAR
// decodes from the aligned address below its base): where the prefetchable
// pool below it must end. MEM_POOL_BASE at load.
extern UINT32 mMemFloor;
// The same for the prefetchable pool: where the prefetchable windows begin.
// PMEM_POOL_BASE at load.
extern UINT32 mPMemFloor;
// The last port that a controller found by an earlier search, other than
// the one being assigned, may still decode, or whose path's bridges still
// forward; 0 at load (none).
extern UINT32 mIoForeignLast;
// The decode enables (PCI_COMMAND_IO_SPACE, PCI_COMMAND_MEMORY_SPACE) that
// the last BAR assignment had to leave off on the controller, so that no
// BAR it could not place answers; 0 at load.
extern UINT16 mDecodeLeftOff;
extern UINT32 mSetBits;
extern UINT32 mClearBits;
extern UINT32 mThunkBase;
extern UINT8 mVideoPathDisabled;
// Set by the end-of-PEI teardown once it has zeroed the first MiB, the thunk
// image at mThunkBase with it.
extern UINT8 mLowMemoryScrubbed;
