// What a recovery client does on the QEMU board after dispatch, the same
// sequence the bench runs: locate PEI_RECOVERY_VIDEO_PPI, InitVideo,
// PrintString, read the 80x25 text back from 0xB8000, signal the end of PEI;
// then the board checks what the end of PEI left: the first MiB (its DRAM
// parts) zero, and the display path's bridges and the controller cleared.
// Every step is one report line (Report.h).
#pragma once

#include "PiPei.h"

namespace qemu_board {

// PEI_RECOVERY_VIDEO_PPI as a client sees it: two services, no data.
typedef EFI_STATUS(EFIAPI* PEI_RECOVERY_VIDEO_INIT)(CONST EFI_PEI_SERVICES** PeiServices);
typedef EFI_STATUS(EFIAPI* PEI_RECOVERY_VIDEO_PRINT)(CONST EFI_PEI_SERVICES** PeiServices, CONST CHAR8* String);
struct PEI_RECOVERY_VIDEO_PPI {
  PEI_RECOVERY_VIDEO_INIT InitVideo;
  PEI_RECOVERY_VIDEO_PRINT PrintString;
};

// {FE43B1DA-3074-4F58-A607-C0D43DD36849}
#define PEI_RECOVERY_VIDEO_PPI_GUID \
  {0xFE43B1DA, 0x3074, 0x4F58, {0xA6, 0x07, 0xC0, 0xD4, 0x3D, 0xD3, 0x68, 0x49}}

struct RECOVERY_CLIENT_OPTIONS {
  const CHAR8* Message;
  // Stop after the screen is reported until the host has taken its picture
  // (CMOS byte 0x3F set to 0x5A through QEMU's monitor).
  BOOLEAN HoldScreen;
};

void RunRecoveryClient(const RECOVERY_CLIENT_OPTIONS& options);

}  // namespace qemu_board
