// RecoveryVideoPei: a legacy text display for recovery boot. The public face of
// the module: the PPI it produces, the record of the display controller and
// the entry point.
#pragma once

#include "PiPei.h"

// {FE43B1DA-3074-4F58-A607-C0D43DD36849}
#define PEI_RECOVERY_VIDEO_PPI_GUID \
  {0xFE43B1DA, 0x3074, 0x4F58, {0xA6, 0x07, 0xC0, 0xD4, 0x3D, 0xD3, 0x68, 0x49}}

typedef EFI_STATUS(EFIAPI *PEI_RECOVERY_VIDEO_INIT)(CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *PEI_RECOVERY_VIDEO_PRINT_STRING)(CONST EFI_PEI_SERVICES **PeiServices,
                                                            CONST CHAR8 *String);

typedef struct {
  PEI_RECOVERY_VIDEO_INIT InitVideo;
  PEI_RECOVERY_VIDEO_PRINT_STRING PrintString;
} PEI_RECOVERY_VIDEO_PPI;

// The display controller the module brings up.
typedef struct {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT32 VendorDeviceId;   // configuration dword 0: vendor ID low, device ID high
  UINT8 UseExpansionRom;   // 0 for the integrated controller at 0:1.0, else 1
  UINT8 RomExecuted;       // 1 once the option ROM has run
} VIDEO_DEVICE_INFO;

static_assert(offsetof(VIDEO_DEVICE_INFO, Bus) == 0, "Bus at 0");
static_assert(offsetof(VIDEO_DEVICE_INFO, Device) == 1, "Device at 1");
static_assert(offsetof(VIDEO_DEVICE_INFO, Function) == 2, "Function at 2");
static_assert(offsetof(VIDEO_DEVICE_INFO, VendorDeviceId) == 4, "VendorDeviceId at 4");
static_assert(offsetof(VIDEO_DEVICE_INFO, UseExpansionRom) == 8, "UseExpansionRom at 8");
static_assert(offsetof(VIDEO_DEVICE_INFO, RomExecuted) == 9, "RomExecuted at 9");
static_assert(sizeof(VIDEO_DEVICE_INFO) == 12, "VIDEO_DEVICE_INFO is 12 bytes");

#if defined(__i386__)
static_assert(sizeof(PEI_RECOVERY_VIDEO_PPI) == 8, "the PPI is two pointers on IA-32");
static_assert(offsetof(PEI_RECOVERY_VIDEO_PPI, PrintString) == 4, "PrintString at 4");
#endif

extern CONST EFI_GUID gPeiRecoveryVideoPpiGuid;
extern CONST EFI_GUID gEfiEndOfPeiSignalPpiGuid;

extern "C" EFI_STATUS EFIAPI RecoveryVideoPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                        CONST EFI_PEI_SERVICES **PeiServices);
