// The end-of-PEI teardown: the first MiB is scrubbed, then the display
// controller and the bridges on the path to it are cleared, found again
// through the bus numbers the search left in the bridges.
#include "MemoryHelpers.h"
#include "ModuleGlobals.h"
#include "ModuleServices.h"
#include "Pci/PciAccess.h"
#include "RealMode/RealModeThunk.h"

namespace {

// The first MiB: conventional memory, then the VGA window and the legacy
// region above it.
constexpr UINT32 kLowMemoryEnd = 0x100000;

typedef struct {
  UINT8 Register;
  EFI_PEI_PCI_CFG_PPI_WIDTH Width;
} CLEARED_REGISTER;

// Everything the search and the window programming wrote into a bridge, and
// nothing else.
constexpr CLEARED_REGISTER kBridgeRegisters[] = {
    {PCI_COMMAND_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_CONTROL_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_PRIMARY_BUS_OFFSET, EfiPeiPciCfgWidthUint8},
    {PCI_BRIDGE_SECONDARY_BUS_OFFSET, EfiPeiPciCfgWidthUint8},
    {PCI_BRIDGE_SUBORDINATE_BUS_OFFSET, EfiPeiPciCfgWidthUint8},
    {PCI_BRIDGE_IO_BASE_OFFSET, EfiPeiPciCfgWidthUint8},
    {PCI_BRIDGE_IO_LIMIT_OFFSET, EfiPeiPciCfgWidthUint8},
    {PCI_BRIDGE_MEMORY_BASE_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_MEMORY_LIMIT_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_PMEM_BASE_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_PMEM_LIMIT_OFFSET, EfiPeiPciCfgWidthUint16},
    {PCI_BRIDGE_PMEM_BASE_UPPER_OFFSET, EfiPeiPciCfgWidthUint32},
    {PCI_BRIDGE_PMEM_LIMIT_UPPER_OFFSET, EfiPeiPciCfgWidthUint32},
};

// The controller's Command register, then the dwords from BAR 0 through the
// expansion ROM BAR (CardBus CIS and subsystem IDs included).
constexpr UINT8 kDeviceDwordsEnd = PCI_EXPANSION_ROM_OFFSET + PCI_BAR_WIDTH;

VOID WriteZero(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
               UINT64 Address) {
  CONST UINT32 Zero = 0;
  PciCfgWrite(PeiServices, Width, Address, &Zero);
}

// A function whose I/O, memory and bus master enables are all off was not
// left configured by the search.
BOOLEAN Decodes(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINT16 Command =
      PciRead16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_COMMAND_OFFSET), 0);
  return (Command & PCI_COMMAND_DECODE_MASK) != 0 ? TRUE : FALSE;
}

BOOLEAN IsRecordedController(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (Bus == mVideoDevice.Bus && Device == mVideoDevice.Device &&
          Function == mVideoDevice.Function)
             ? TRUE
             : FALSE;
}

VOID VisitBridge(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function) {
  if (!Decodes(PeiServices, Bus, Device, Function)) {
    return;
  }
  UINT8 SecondaryBus = PciRead8(
      PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_OFFSET), 0);
  // Only a bus numbered above this one can lie behind the bridge. A secondary
  // bus number at or below it (the 0 the search leaves in a bridge that led
  // nowhere, or a number rewritten since) could lead back into a bus that is
  // being walked already, and the walk would never end. Every bridge on the
  // search's path has a secondary bus above its own.
  if (SecondaryBus <= Bus) {
    return;
  }
  DisableVideoPath(PeiServices, SecondaryBus);
  if (mVideoPathDisabled != 0) {
    (VOID) ClearBridgeRegisters(PeiServices, Bus, Device, Function);
  }
}

VOID VisitDisplayController(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                            UINT8 Function) {
  if (!Decodes(PeiServices, Bus, Device, Function)) {
    return;
  }
  if (IsRecordedController(Bus, Device, Function)) {
    (VOID) ClearDeviceRegisters(PeiServices, Bus, Device, Function);
    mVideoPathDisabled = 1;
  }
}

// The bridge test comes first: a bridge is never taken for the controller.
VOID VisitFunction(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function) {
  if (IsPciBridge(PeiServices, Bus, Device, Function)) {
    VisitBridge(PeiServices, Bus, Device, Function);
  } else if (IsVgaDevice(PeiServices, Bus, Device, Function)) {
    VisitDisplayController(PeiServices, Bus, Device, Function);
  }
}

}  // namespace

EFI_STATUS EFIAPI EndOfPeiNotify(EFI_PEI_SERVICES **PeiServices,
                                 EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  CONST EFI_PEI_SERVICES **Services = const_cast<CONST EFI_PEI_SERVICES **>(PeiServices);

  // A failed call leaves a value that is not recovery mode.
  EFI_BOOT_MODE BootMode = BOOT_MODE_UNKNOWN;
  (VOID)(*Services)->GetBootMode(Services, &BootMode);
  if (BootMode != BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }
  // Nothing was set up unless a controller was recorded.
  if (mVideoDevice.VendorDeviceId == 0) {
    return EFI_SUCCESS;
  }

  // Both fills come before the walk: the VGA window is scrubbed while the
  // path to the controller is still open.
  PhysicalZero(0, CONVENTIONAL_MEMORY_SIZE);
  PhysicalZero(CONVENTIONAL_MEMORY_SIZE, kLowMemoryEnd - CONVENTIONAL_MEMORY_SIZE);
  mLowMemoryScrubbed = 1;

  DisableVideoPath(Services, PCI_ROOT_BUS);
  return EFI_SUCCESS;
}

VOID DisableVideoPath(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus) {
  // Clearing the controller ends the walk at every depth.
  for (UINT8 Device = 0; Device < PCI_DEVICE_COUNT && mVideoPathDisabled == 0; Device++) {
    for (UINT8 Function = 0; Function < PCI_FUNCTION_COUNT && mVideoPathDisabled == 0; Function++) {
      VisitFunction(PeiServices, Bus, Device, Function);
    }
  }
}

EFI_STATUS ClearBridgeRegisters(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function) {
  for (CONST CLEARED_REGISTER &Cleared : kBridgeRegisters) {
    WriteZero(PeiServices, Cleared.Width, PciCfgAddress(Bus, Device, Function, Cleared.Register));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ClearDeviceRegisters(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function) {
  WriteZero(PeiServices, EfiPeiPciCfgWidthUint16,
            PciCfgAddress(Bus, Device, Function, PCI_COMMAND_OFFSET));
  for (UINT8 Register = PCI_BAR0_OFFSET; Register < kDeviceDwordsEnd; Register += PCI_BAR_WIDTH) {
    WriteZero(PeiServices, EfiPeiPciCfgWidthUint32, PciCfgAddress(Bus, Device, Function, Register));
  }
  return EFI_SUCCESS;
}
