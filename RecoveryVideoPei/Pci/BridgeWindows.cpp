// The windows of one PCI-to-PCI bridge on the path to the display controller.
// Every bridge on the path forwards the whole of what the pools handed out,
// from each pool's base to its current end, plus the legacy VGA ranges.
#include "PciAccess.h"
#include "PciEnumeration.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

// I/O Base/Limit carry address bits 15:12 in their high nibble; the low nibble
// is the read-only capability field.
constexpr UINT32 kIoWindowShift = 12;
constexpr UINT32 kIoWindowFieldShift = 4;
// Memory and prefetchable Base/Limit carry address bits 31:20 in bits 15:4.
constexpr UINT32 kMemoryWindowShift = 20;
constexpr UINT32 kMemoryWindowFieldShift = 4;

// Register values. A used pool's window starts at the pool's base, or lower
// where its first range decodes from below the base; an untouched pool
// still gets a fixed window at its base.
constexpr UINT8 kIoBaseUsed = 0xE0;
constexpr UINT8 kIoUntouched = 0xE1;
constexpr UINT16 kMemoryBase = 0xF600;
constexpr UINT16 kMemoryLimitUntouched = 0xF700;
constexpr UINT16 kPrefetchableBaseUsed = 0xE800;
constexpr UINT16 kPrefetchableBaseUntouched = 0xE801;
constexpr UINT16 kPrefetchableLimitUntouched = 0xF1F1;
constexpr UINT32 kPrefetchableUpperHalf = 0;

UINT8 IoLimitOf(UINT32 PoolEnd) {
  return static_cast<UINT8>(((PoolEnd - 1) >> kIoWindowShift) << kIoWindowFieldShift);
}

// A window's base register for the lowest address a pool's ranges decode
// (a first BAR larger than its pool base's alignment decodes from below it).
UINT16 MemoryBaseOf(UINT32 Floor) {
  return static_cast<UINT16>((Floor >> kMemoryWindowShift) << kMemoryWindowFieldShift);
}

UINT16 MemoryLimitOf(UINT32 PoolEnd) {
  return static_cast<UINT16>(((PoolEnd - 1) >> kMemoryWindowShift) << kMemoryWindowFieldShift);
}

// The last address a memory or prefetchable window forwards, from the value
// of its limit register.
UINT32 MemoryWindowEnd(UINT16 Limit) {
  return (static_cast<UINT32>(Limit >> kMemoryWindowFieldShift) << kMemoryWindowShift) |
         ((1u << kMemoryWindowShift) - 1);
}

UINT16 MemoryLimitRegister() {
  return mMemNext != MEM_POOL_BASE ? MemoryLimitOf(mMemNext) : kMemoryLimitUntouched;
}

UINT16 PrefetchableLimitRegister() {
  return mPMemNext != PMEM_POOL_BASE ? MemoryLimitOf(mPMemNext) : kPrefetchableLimitUntouched;
}

VOID ProgramIoWindow(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                     UINT8 Function) {
  BOOLEAN Used = mIoNext != IO_POOL_BASE;
  PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_IO_BASE_OFFSET),
            Used ? kIoBaseUsed : kIoUntouched);
  PciWrite8(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_IO_LIMIT_OFFSET),
            Used ? IoLimitOf(mIoNext) : kIoUntouched);
}

VOID ProgramMemoryWindow(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                         UINT8 Function) {
  PciWrite16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_MEMORY_BASE_OFFSET),
             mMemFloor < MEM_POOL_BASE ? MemoryBaseOf(mMemFloor) : kMemoryBase);
  PciWrite16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_MEMORY_LIMIT_OFFSET),
             MemoryLimitRegister());
}

// The upper halves go first, so that the window never points above 4 GiB.
VOID ProgramPrefetchableWindow(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                               UINT8 Function) {
  BOOLEAN Used = mPMemNext != PMEM_POOL_BASE;
  PciWrite32(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_PMEM_BASE_UPPER_OFFSET),
             kPrefetchableUpperHalf);
  PciWrite32(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_PMEM_LIMIT_UPPER_OFFSET),
             kPrefetchableUpperHalf);
  PciWrite16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_PMEM_BASE_OFFSET),
             !Used ? kPrefetchableBaseUntouched
             : mPMemFloor < PMEM_POOL_BASE ? MemoryBaseOf(mPMemFloor)
                                           : kPrefetchableBaseUsed);
  PciWrite16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_PMEM_LIMIT_OFFSET),
             PrefetchableLimitRegister());
}

}  // namespace

UINT32 HighestForwardedIoAddress() {
  UINT8 Limit = mIoNext != IO_POOL_BASE ? IoLimitOf(mIoNext) : kIoUntouched;
  return (static_cast<UINT32>(Limit >> kIoWindowFieldShift) << kIoWindowShift) |
         ((1u << kIoWindowShift) - 1);
}

UINT32 HighestForwardedMemoryAddress() {
  UINT32 Memory = MemoryWindowEnd(MemoryLimitRegister());
  UINT32 Prefetchable = MemoryWindowEnd(PrefetchableLimitRegister());
  return Memory > Prefetchable ? Memory : Prefetchable;
}

EFI_STATUS ProgramBridgeWindows(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Function) {
  ProgramIoWindow(PeiServices, Bus, Device, Function);
  ProgramMemoryWindow(PeiServices, Bus, Device, Function);
  ProgramPrefetchableWindow(PeiServices, Bus, Device, Function);
  // VGA Enable forwards the legacy VGA memory and I/O ranges; the other
  // control bits and command bits keep their values.
  PciCfgModify(PeiServices, EfiPeiPciCfgWidthUint16,
               PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_CONTROL_OFFSET),
               PCI_BRIDGE_CONTROL_VGA_ENABLE, 0);
  PciCfgModify(PeiServices, EfiPeiPciCfgWidthUint16,
               PciCfgAddress(Bus, Device, Function, PCI_COMMAND_OFFSET), PCI_COMMAND_DECODE_MASK,
               0);
  return EFI_SUCCESS;
}
