// The search for the display controller, its resources and the bridge windows
// on the path to it.
#pragma once

#include "../RecoveryVideoPei.h"

EFI_STATUS FindVideoDevice(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                           VIDEO_DEVICE_INFO *DeviceInfo);
VOID SizePciBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                UINT8 Register, UINT32 *Size);
EFI_STATUS AssignDeviceResources(CONST EFI_PEI_SERVICES **PeiServices,
                                 CONST VIDEO_DEVICE_INFO *DeviceInfo);
EFI_STATUS ProgramBridgeWindows(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function);
// The last address that the memory and prefetchable windows of the bridges
// on the path forward, for the pools as they stand.
UINT32 HighestForwardedMemoryAddress();
// The last port that the I/O windows of the bridges on the path forward, and
// so the last the pool has handed out.
UINT32 HighestForwardedIoAddress();
