// The depth-first search for the display controller. Every bridge met is given
// bus numbers so that the bus behind it can be searched; only the bridges on
// the path to the controller keep them.
#include "PciAccess.h"
#include "PciEnumeration.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

constexpr UINT8 kLastBusNumber = 0xFF;
// While the bus behind a bridge is searched, the bridge forwards every bus
// number from its secondary bus upward.
constexpr UINT8 kOpenSubordinateBus = 0xFF;

VOID WriteBusNumbers(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                     UINT8 Primary, UINT8 Secondary, UINT8 Subordinate) {
  PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_PRIMARY_BUS_OFFSET),
            Primary);
  PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_OFFSET),
            Secondary);
  PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_SUBORDINATE_BUS_OFFSET),
            Subordinate);
}

VOID RecordVideoDevice(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                       UINT8 Function, VIDEO_DEVICE_INFO *DeviceInfo) {
  UINT32 VendorDeviceId =
      PciRead32(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_VENDOR_ID_OFFSET), 0);
  DeviceInfo->Bus = Bus;
  DeviceInfo->Device = Device;
  DeviceInfo->Function = Function;
  DeviceInfo->VendorDeviceId = VendorDeviceId;
  // The integrated controller's option ROM comes from a firmware file.
  DeviceInfo->UseExpansionRom = IsIntegratedVgaLocation(Bus, Device, Function) ? 0 : 1;
  (VOID) AssignDeviceResources(PeiServices, DeviceInfo);
}

// Numbers the bridge, searches the bus behind it, and either finishes the
// bridge (controller found below) or gives its bus numbers back.
EFI_STATUS SearchBehindBridge(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                              UINT8 Function, VIDEO_DEVICE_INFO *DeviceInfo) {
  // Bus numbers are 8-bit. With 0xFF handed out there is no number left for
  // the bus behind this bridge; wrapping to 0 would alias the root bus, so the
  // bridge is left as it is and counts as leading nowhere.
  if (mNextBusNumber == kLastBusNumber) {
    return EFI_NOT_FOUND;
  }

  UINT8 SecondaryBus = static_cast<UINT8>(mNextBusNumber + 1);
  WriteBusNumbers(PeiServices, Bus, Device, Function, Bus, SecondaryBus, kOpenSubordinateBus);
  mNextBusNumber = SecondaryBus;

  if (FindVideoDevice(PeiServices, mNextBusNumber, DeviceInfo) == EFI_SUCCESS) {
    PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_SUBORDINATE_BUS_OFFSET),
              mNextBusNumber);
    (VOID) ProgramBridgeWindows(PeiServices, Bus, Device, Function);
    return EFI_SUCCESS;
  }

  WriteBusNumbers(PeiServices, Bus, Device, Function, 0, 0, 0);
  mNextBusNumber--;
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindVideoDevice(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                           VIDEO_DEVICE_INFO *DeviceInfo) {
  // All eight function numbers of every device are tried: the multi-function
  // bit of the header type is not trusted.
  for (UINT8 Device = 0; Device < PCI_DEVICE_COUNT; Device++) {
    for (UINT8 Function = 0; Function < PCI_FUNCTION_COUNT; Function++) {
      if (IsPciBridge(PeiServices, Bus, Device, Function)) {
        if (SearchBehindBridge(PeiServices, Bus, Device, Function, DeviceInfo) == EFI_SUCCESS) {
          return EFI_SUCCESS;
        }
      } else if (IsVgaDevice(PeiServices, Bus, Device, Function)) {
        RecordVideoDevice(PeiServices, Bus, Device, Function, DeviceInfo);
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}
