// The processor-family-specific preparation around the display search: the
// fixed root port before it, and on family 15h the northbridge routing of
// DRAM, MMIO, I/O and the legacy VGA ranges after it.
#include "Hardware/Seam.h"
#include "Platform.h"
#include "RecoveryVideoPei/Pci/PciAccess.h"

namespace {

// Prefetchable Base 0xFFF1 and Limit 0x0001 in one dword: a base above the
// limit closes the window.
constexpr UINT32 kClosedPrefetchableWindow = 0x0001FFF1u;
// The bridge below the root port whose bus holds the devices to quiesce.
constexpr UINT8 kDownstreamBridgeDevice = 0;
constexpr UINT8 kDownstreamBridgeFunction = 2;
constexpr UINT8 kQuiescedDeviceCount = 5;
constexpr UINT8 kQuiescedFunction = 0;
// Command cleared, Status written with zeros (its bits are write-one-to-clear).
constexpr UINT32 kCommandAndStatusOff = 0;

// The family 15h northbridge address map: bus 0, device 0x18, function 1.
constexpr UINT8 kNorthbridgeDevice = 0x18;
constexpr UINT8 kAddressMapFunction = 1;
constexpr UINT8 kDramBase0 = 0x40;
constexpr UINT8 kDramLimit0 = 0x44;
constexpr UINT8 kMmioBase0 = 0x80;
constexpr UINT8 kMmioLimit0 = 0x84;
constexpr UINT8 kMmioBase1 = 0x88;
constexpr UINT8 kMmioLimit1 = 0x8C;
constexpr UINT8 kIoBase0 = 0xC0;
constexpr UINT8 kIoLimit0 = 0xC4;

// DRAM range 0 from address 0, read and write enabled.
constexpr UINT32 kDramBase0Value = 0x3;
// DRAM limit bits 23:16 carry address bits 31:24 of the last byte; node 0.
constexpr UINT32 kTopMemGuard = 0x100;
constexpr UINT32 kDramLimitShift = 8;
constexpr UINT32 kDramLimitMask = 0x00FF0000u;

typedef struct {
  UINT8 Register;
  UINT32 Value;
} NORTHBRIDGE_WRITE;

// Written after the DRAM range, in this order; every range goes to node 0,
// link 0.
constexpr NORTHBRIDGE_WRITE kRoutingWrites[] = {
    {kIoBase0, 0x1013},       // 0x1000 up, read/write enable, VGA enable
    {kIoLimit0, 0xFFF000},    // up to 0xFFFFFF
    {kMmioBase0, 0x800003},   // 0x80000000 up, read/write enable
    {kMmioLimit0, 0xFEF000},  // up to 0xFEF0FFFF
    {kMmioBase1, 0xA03},      // legacy VGA frame buffer 0xA0000 up, read/write enable
    {kMmioLimit1, 0xB00},     // up to 0xBFFFF
};

// 0xC0000-0xDFFFF: write-back (type 6) with RdDram and WrDram in every page.
constexpr UINT64 kFixedMtrrDramWriteBack = 0x1E1E1E1E1E1E1E1Eull;
constexpr UINT32 kLegacyVideoRomMtrrs[] = {
    MSR_MTRR_FIX4K_C0000,
    MSR_MTRR_FIX4K_C8000,
    MSR_MTRR_FIX4K_D0000,
    MSR_MTRR_FIX4K_D8000,
};

VOID WriteNorthbridge(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Register, UINT32 Value) {
  PciWrite32(PeiServices,
             PciCfgAddress(PCI_ROOT_BUS, kNorthbridgeDevice, kAddressMapFunction, Register), Value);
}

// DRAM range 0 ends with the 16 MiB block that holds TOP_MEM - 0x100.
UINT32 DramLimitFromTopMem(VOID) {
  UINT32 TopMem = static_cast<UINT32>(HwReadMsr(MSR_TOP_MEM));
  return ((TopMem - kTopMemGuard) >> kDramLimitShift) & kDramLimitMask;
}

}  // namespace

EFI_STATUS PrepareRootPort(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Device, UINT8 Function) {
  PciWrite32(PeiServices,
             PciCfgAddress(PCI_ROOT_BUS, Device, Function, PCI_BRIDGE_PMEM_BASE_OFFSET),
             kClosedPrefetchableWindow);

  UINT8 FirstBus =
      PciRead8(PeiServices,
               PciCfgAddress(PCI_ROOT_BUS, Device, Function, PCI_BRIDGE_SECONDARY_BUS_OFFSET), 0);
  // No bus lies behind a bridge with secondary bus 0: the bridge is not
  // numbered, and bus 0 is the root bus itself, whose devices must not be
  // switched off here.
  if (FirstBus == PCI_ROOT_BUS) {
    return EFI_SUCCESS;
  }
  UINT8 DownstreamBus =
      PciRead8(PeiServices,
               PciCfgAddress(FirstBus, kDownstreamBridgeDevice, kDownstreamBridgeFunction,
                             PCI_BRIDGE_SECONDARY_BUS_OFFSET),
               0);
  if (DownstreamBus == PCI_ROOT_BUS) {
    return EFI_SUCCESS;
  }

  for (UINT8 QuiescedDevice = 0; QuiescedDevice < kQuiescedDeviceCount; QuiescedDevice++) {
    PciWrite32(PeiServices,
               PciCfgAddress(DownstreamBus, QuiescedDevice, kQuiescedFunction, PCI_COMMAND_OFFSET),
               kCommandAndStatusOff);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureNorthbridgeVgaRouting(CONST EFI_PEI_SERVICES **PeiServices) {
  WriteNorthbridge(PeiServices, kDramBase0, kDramBase0Value);
  WriteNorthbridge(PeiServices, kDramLimit0, DramLimitFromTopMem());
  for (CONST NORTHBRIDGE_WRITE &Write : kRoutingWrites) {
    WriteNorthbridge(PeiServices, Write.Register, Write.Value);
  }

  // The DRAM bits of the fixed-range MTRRs change only while
  // MtrrFixDramModEn is set, so it goes first.
  HwWriteMsr(MSR_SYSCFG, HwReadMsr(MSR_SYSCFG) | SYSCFG_MTRR_FIX_DRAM_MOD_EN);
  for (UINT32 Msr : kLegacyVideoRomMtrrs) {
    HwWriteMsr(Msr, kFixedMtrrDramWriteBack);
  }
  return EFI_SUCCESS;
}
