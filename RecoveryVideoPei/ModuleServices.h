// The services of PEI_RECOVERY_VIDEO_PPI and the end-of-PEI teardown.
#pragma once

#include "RecoveryVideoPei.h"

// Processor family codes.
#define CPU_FAMILY_15H 0x15u
#define CPU_FAMILY_17H 0x17u
#define CPU_FAMILY_OTHER 0xFFu

// A boot mode that is not recovery, for reads that may fail.
#define BOOT_MODE_UNKNOWN 0xFFFFFFFFu

UINT8 GetCpuFamily(VOID);
EFI_STATUS EFIAPI InitVideo(CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI PrintString(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR8 *String);
EFI_STATUS TeletypeString(CONST CHAR8 *String);

EFI_STATUS EFIAPI EndOfPeiNotify(EFI_PEI_SERVICES **PeiServices,
                                 EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
VOID DisableVideoPath(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus);
EFI_STATUS ClearBridgeRegisters(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function);
EFI_STATUS ClearDeviceRegisters(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function);
