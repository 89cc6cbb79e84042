// BAR sizing and assignment for the display controller. Each of the three
// pools is one next-free address that only grows; there is no resource
// database and nothing is ever given back.
#include "PciAccess.h"
#include "PciEnumeration.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

constexpr UINT32 kBarSizingPattern = 0xFFFFFFFFu;
constexpr UINT32 kBarAddressMask = 0xFFFFFFF0u;
constexpr UINT32 kBarIoSpace = 0x1u;
constexpr UINT32 kBarMemoryTypeShift = 1;
constexpr UINT32 kBarMemoryTypeMask = 0x3u;
constexpr UINT32 kBarMemoryType32 = 0u;
constexpr UINT32 kBarMemoryType64 = 2u;
constexpr UINT32 kBarPrefetchable = 0x8u;
constexpr UINT8 kBarEnd = PCI_BAR0_OFFSET + PCI_BAR_COUNT * PCI_BAR_WIDTH;
constexpr UINT32 kExpansionRomEnable = 0x1u;
// Memory is handed out in whole MiB: the bridge memory windows have 1 MiB
// granularity.
constexpr UINT32 kMemoryGranule = 0x00100000u;
// Where each pool must end. From 0xFEC00000 to 4 GiB the addresses belong
// to the platform (I/O APIC, HPET, the chipset's MMIO with the
// integrated-graphics byte at 0xFED81682, local APIC, boot flash): a BAR
// there would hide them once the controller decodes memory. Port numbers end
// at 0xFFFF.
constexpr UINT64 kMemoryPoolLimit = 0xFEC00000ull;
constexpr UINT64 kIoPoolLimit = 0x10000ull;
constexpr UINT8 kUseExpansionRom = 1;

// The 1 MiB rule: a memory size below 1 MiB takes exactly 1 MiB.
UINT32 MemoryPoolSize(UINT32 Size) {
  if ((Size & (kMemoryGranule - 1)) != 0) {
    return (Size & kMemoryGranule) + kMemoryGranule;
  }
  return Size;
}

// The base a range of Size bytes receives from a pool whose value at load is
// PoolBase. It is the pool's value wherever the range can decode there. A BAR
// decodes only addresses aligned to its size (the address bits below the size
// read back as 0), so from an unaligned base it decodes from the aligned
// address below. While nothing has been handed out from the pool, that
// address lies below the pool's base, clear of everything placed here; once
// something has, it would overlap what was handed out before, so the base
// moves up to the next aligned address. Returns FALSE when the range would
// end past PoolLimit.
BOOLEAN PlaceInPool(UINT32 Pool, UINT32 PoolBase, UINT64 PoolLimit, UINT32 Size, UINT32 *Base) {
  UINT64 Alignment = Size & (0u - Size);
  UINT64 Placed = Pool;
  if (Alignment > 1 && (Placed & (Alignment - 1)) != 0 && Pool != PoolBase) {
    Placed = (Placed + Alignment - 1) & ~(Alignment - 1);
  }
  if (Placed + Size > PoolLimit) {
    return FALSE;
  }
  *Base = static_cast<UINT32>(Placed);
  return TRUE;
}

// A BAR that cannot be placed is left at 0, the conventional unassigned value,
// rather than at its sizing read-back, which would decode at the top of the
// address space.
constexpr UINT32 kUnassignedBase = 0;

VOID AssignIoBar(CONST EFI_PEI_SERVICES **PeiServices, UINT64 BarAddress, UINT32 Size) {
  UINT32 Base;
  if (!PlaceInPool(mIoNext, IO_POOL_BASE, kIoPoolLimit, Size, &Base)) {
    PciWrite32(PeiServices, BarAddress, kUnassignedBase);
    return;
  }
  PciWrite32(PeiServices, BarAddress, Base);
  mIoNext = Base + Size;
}

// Returns the offset of the next register to visit.
UINT8 AssignMemoryBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                      UINT8 Register, UINT32 Decoding, UINT32 Size) {
  UINT32 Type = (Decoding >> kBarMemoryTypeShift) & kBarMemoryTypeMask;
  if (Type != kBarMemoryType32 && Type != kBarMemoryType64) {
    // A reserved memory type: not ours to place. Like a BAR that cannot be
    // placed it is left unassigned: at its sizing read-back it would decode
    // at the top of the address space, over the boot flash and the chipset's
    // registers, once the controller's memory decoding is on.
    PciWrite32(PeiServices, PciCfgAddress(Bus, Device, Function, Register), kUnassignedBase);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  BOOLEAN Is64Bit = Type == kBarMemoryType64;
  BOOLEAN Prefetchable = (Decoding & kBarPrefetchable) != 0;
  UINT32 *Pool = Prefetchable ? &mPMemNext : &mMemNext;
  UINT32 PoolSize = MemoryPoolSize(Size);
  UINT32 Base;
  BOOLEAN Placed =
      PlaceInPool(*Pool, Prefetchable ? PMEM_POOL_BASE : MEM_POOL_BASE, kMemoryPoolLimit, PoolSize, &Base);
  PciWrite32(PeiServices, PciCfgAddress(Bus, Device, Function, Register),
             Placed ? Base : kUnassignedBase);
  if (Is64Bit) {
    // Everything is placed below 4 GiB.
    PciWrite32(PeiServices,
               PciCfgAddress(Bus, Device, Function, static_cast<UINT8>(Register + PCI_BAR_WIDTH)),
               0);
  }
  if (Placed) {
    *Pool = Base + PoolSize;
  }
  return static_cast<UINT8>(Register + (Is64Bit ? 2 * PCI_BAR_WIDTH : PCI_BAR_WIDTH));
}

// Sizes and places the BAR at Register; returns the offset of the next
// register to visit (past the upper half of a 64-bit BAR).
UINT8 AssignBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                UINT8 Register) {
  UINT64 BarAddress = PciCfgAddress(Bus, Device, Function, Register);
  // The kind of BAR is decoded from what it holds before sizing.
  UINT32 Decoding = PciRead32(PeiServices, BarAddress, 0);
  UINT32 Size;
  SizePciBar(PeiServices, Bus, Device, Function, Register, &Size);
  if (Size == 0) {
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  if ((Size & (Size - 1)) != 0) {
    // The writable address bits do not run down from the top: no range the
    // BAR decodes has this size, and placing it by this size would leave it
    // decoding wherever its stuck bits point. It is left unassigned.
    PciWrite32(PeiServices, BarAddress, kUnassignedBase);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  if ((Decoding & kBarIoSpace) != 0) {
    AssignIoBar(PeiServices, BarAddress, Size);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  return AssignMemoryBar(PeiServices, Bus, Device, Function, Register, Decoding, Size);
}

// The ROM stays disabled here; it is enabled only while it is read.
VOID AssignExpansionRom(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                        UINT8 Function) {
  UINT32 Size;
  SizePciBar(PeiServices, Bus, Device, Function, PCI_EXPANSION_ROM_OFFSET, &Size);
  UINT32 PoolSize = MemoryPoolSize(Size);
  UINT32 Base;
  BOOLEAN Placed = PlaceInPool(mMemNext, MEM_POOL_BASE, kMemoryPoolLimit, PoolSize, &Base);
  PciWrite32(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_EXPANSION_ROM_OFFSET),
             (Placed ? Base : kUnassignedBase) & ~kExpansionRomEnable);
  if (Placed) {
    mMemNext = Base + PoolSize;
  }
}

}  // namespace

VOID SizePciBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                UINT8 Register, UINT32 *Size) {
  UINT64 Address = PciCfgAddress(Bus, Device, Function, Register);
  PciWrite32(PeiServices, Address, kBarSizingPattern);
  // Read back into the all-ones pattern, so that a failed read sizes to 0.
  UINT32 Value = PciRead32(PeiServices, Address, kBarSizingPattern);
  if (Value == 0 || Value == kBarSizingPattern) {
    *Size = 0;
    return;
  }
  *Size = ~(Value & kBarAddressMask) + 1;
}

EFI_STATUS AssignDeviceResources(CONST EFI_PEI_SERVICES **PeiServices,
                                 CONST VIDEO_DEVICE_INFO *DeviceInfo) {
  UINT8 Bus = DeviceInfo->Bus;
  UINT8 Device = DeviceInfo->Device;
  UINT8 Function = DeviceInfo->Function;

  UINT8 Register = PCI_BAR0_OFFSET;
  while (Register < kBarEnd) {
    Register = AssignBar(PeiServices, Bus, Device, Function, Register);
  }

  if (DeviceInfo->UseExpansionRom == kUseExpansionRom) {
    AssignExpansionRom(PeiServices, Bus, Device, Function);
  }

  PciCfgModify(PeiServices, EfiPeiPciCfgWidthUint16,
               PciCfgAddress(Bus, Device, Function, PCI_COMMAND_OFFSET), PCI_COMMAND_DECODE_MASK,
               0);
  return EFI_SUCCESS;
}
