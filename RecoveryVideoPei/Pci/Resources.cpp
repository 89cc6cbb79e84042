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
// An expansion ROM BAR that could not be placed; its enable bit stays clear.
constexpr UINT32 kUnassignedRomBase = 0;

// The 1 MiB rule: a memory size below 1 MiB takes exactly 1 MiB.
UINT32 MemoryPoolSize(UINT32 Size) {
  if ((Size & (kMemoryGranule - 1)) != 0) {
    return (Size & kMemoryGranule) + kMemoryGranule;
  }
  return Size;
}

// One pool: its next free address, its value at load, and the range that
// what it hands out must decode within.
struct POOL {
  UINT32 *Next;
  UINT32 Base;
  UINT64 Floor;       // lowest address a range from the pool may decode
  UINT64 Limit;       // first address past the pool
  UINT32 *Decoded;    // lowest address its ranges decode so far; nullptr: not kept
};

// The base a range of Size bytes receives from Pool, and the end of what it
// then decodes. It is the pool's value wherever the range can decode there.
// A BAR decodes only addresses aligned to its size (the address bits below
// the size read back as 0), so from an unaligned base it decodes from the
// aligned address below. While nothing has been handed out from the pool
// that may stay, if that address is no lower than the pool's floor; once
// something has, it would overlap what was handed out before, so the base
// moves up to the next aligned address. Returns FALSE when what the range
// decodes would end past the pool's limit.
BOOLEAN PlaceInPool(CONST POOL *Pool, UINT32 Size, UINT32 *Base, UINT32 *End) {
  UINT64 Alignment = Size & (0u - Size);
  UINT64 Placed = *Pool->Next;
  UINT64 Offset = Alignment > 1 ? (Placed & (Alignment - 1)) : 0;
  if (Offset != 0 && (Placed != Pool->Base || Placed - Offset < Pool->Floor)) {
    Placed += Alignment - Offset;
    Offset = 0;
  }
  UINT64 Decoded = Placed - Offset;
  if (Decoded + Size > Pool->Limit) {
    return FALSE;
  }
  *Base = static_cast<UINT32>(Placed);
  *End = static_cast<UINT32>(Decoded + Size);
  return TRUE;
}

// Memory, prefetchable memory and I/O. The prefetchable pool lies below the
// memory pool: it ends where the memory pool's ranges begin to decode, and
// a first memory range decodes nothing the prefetchable pool has handed out.
// The memory pool ends below the platform's addresses. A first I/O range
// decodes nothing below the pool's base (ports the pool does not own). No
// range from one pool then decodes what a range from another does, whatever
// order the BARs come in and however many searches ran before.
POOL MemoryPool() { return {&mMemNext, MEM_POOL_BASE, mPMemNext, kMemoryPoolLimit, &mMemFloor}; }
POOL PrefetchablePool() { return {&mPMemNext, PMEM_POOL_BASE, 0, mMemFloor, &mPMemFloor}; }
POOL IoPool() { return {&mIoNext, IO_POOL_BASE, IO_POOL_BASE, kIoPoolLimit, nullptr}; }

// The pool goes on where the range of Size bytes placed from it stops
// decoding; a memory pool keeps the lowest address its ranges decode.
VOID TakeFromPool(CONST POOL *Pool, UINT32 End, UINT32 Size) {
  *Pool->Next = End;
  if (Pool->Decoded != nullptr && End - Size < *Pool->Decoded) {
    *Pool->Decoded = End - Size;
  }
}

// A BAR that cannot be placed is parked: it keeps what it read back after the
// all-ones sizing write, its address mask, which is the highest address it
// can decode. A base of 0 would decode over the interrupt controller, the
// timer and the keyboard controller (I/O), or over the first MiB of DRAM
// (memory). A 64-bit BAR gets all ones in its upper half as well, which puts
// it above every address the processor generates. A 32-bit I/O decoder
// parks above port 0xFFFF, out of the processor's reach too. What remains
// within reach (a 16-bit I/O decoder, a 32-bit memory BAR) is recorded here,
// and AssignDeviceResources leaves that kind of decoding off unless nothing
// the platform or the rest of the controller uses can reach it.
struct UNPLACED_BARS {
  UINT32 IoFloor;       // lowest port a parked I/O BAR decodes; kIoSpaceEnd if none
  UINT32 IoCount;       // parked I/O BARs within the port space
  UINT64 MemoryFloor;   // lowest address a parked memory BAR decodes; kMemorySpaceEnd if none
  UINT32 MemoryCount;   // parked memory BARs below 4 GiB
};

constexpr UINT32 kIoSpaceEnd = 0x10000u;
constexpr UINT64 kMemorySpaceEnd = 0x100000000ull;
constexpr UINT32 kIoBarFlagBits = 0x3u;
constexpr UINT32 kMemoryBarFlagBits = 0xFu;
// An I/O BAR whose upper half reads 0 after the all-ones write is a 16-bit
// decoder: its size is counted over the low 16 address bits.
constexpr UINT32 kIoBarUpperHalf = 0xFFFF0000u;
constexpr UINT32 kIo16AddressMask = 0x0000FFF0u;

// The type field (bits 2:1) of a memory BAR: 32-bit, 64-bit or reserved.
UINT32 MemoryTypeOf(UINT32 Decoding) { return (Decoding >> kBarMemoryTypeShift) & kBarMemoryTypeMask; }

VOID ParkIoBar(UINT32 ReadBack, UNPLACED_BARS *Unplaced) {
  UINT32 Parked = ReadBack & ~kIoBarFlagBits;
  if (Parked >= kIoSpaceEnd) {
    return;
  }
  Unplaced->IoCount++;
  if (Parked < Unplaced->IoFloor) {
    Unplaced->IoFloor = Parked;
  }
}

VOID ParkMemoryBar(CONST EFI_PEI_SERVICES **PeiServices, UINT64 BarAddress, UINT32 ReadBack,
                   BOOLEAN Is64Bit, UNPLACED_BARS *Unplaced) {
  if (Is64Bit) {
    UINT64 UpperHalf = BarAddress + PCI_BAR_WIDTH;
    PciWrite32(PeiServices, UpperHalf, kBarSizingPattern);
    // An upper half that holds no address bit leaves the BAR below 4 GiB.
    if (PciRead32(PeiServices, UpperHalf, 0) != 0) {
      return;
    }
  }
  UINT64 Parked = ReadBack & ~kMemoryBarFlagBits;
  Unplaced->MemoryCount++;
  if (Parked < Unplaced->MemoryFloor) {
    Unplaced->MemoryFloor = Parked;
  }
}

VOID AssignIoBar(CONST EFI_PEI_SERVICES **PeiServices, UINT64 BarAddress, UINT32 ReadBack,
                 UINT32 Size, BOOLEAN Placeable, UNPLACED_BARS *Unplaced) {
  POOL Pool = IoPool();
  UINT32 Base;
  UINT32 End;
  if (!Placeable || !PlaceInPool(&Pool, Size, &Base, &End)) {
    ParkIoBar(ReadBack, Unplaced);
    return;
  }
  PciWrite32(PeiServices, BarAddress, Base);
  TakeFromPool(&Pool, End, Size);
}

// Returns the offset of the next register to visit.
UINT8 AssignMemoryBar(CONST EFI_PEI_SERVICES **PeiServices, UINT64 BarAddress, UINT8 Register,
                      UINT32 Decoding, UINT32 ReadBack, UINT32 Size, BOOLEAN Placeable,
                      UNPLACED_BARS *Unplaced) {
  UINT32 Type = MemoryTypeOf(Decoding);
  if (Type != kBarMemoryType32 && Type != kBarMemoryType64) {
    // A reserved memory type: not ours to place.
    ParkMemoryBar(PeiServices, BarAddress, ReadBack, FALSE, Unplaced);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  BOOLEAN Is64Bit = Type == kBarMemoryType64;
  UINT8 Next = static_cast<UINT8>(Register + (Is64Bit ? 2 * PCI_BAR_WIDTH : PCI_BAR_WIDTH));
  BOOLEAN Prefetchable = (Decoding & kBarPrefetchable) != 0;
  POOL Pool = Prefetchable ? PrefetchablePool() : MemoryPool();
  UINT32 Base;
  UINT32 End;
  if (!Placeable || !PlaceInPool(&Pool, MemoryPoolSize(Size), &Base, &End)) {
    ParkMemoryBar(PeiServices, BarAddress, ReadBack, Is64Bit, Unplaced);
    return Next;
  }
  PciWrite32(PeiServices, BarAddress, Base);
  if (Is64Bit) {
    // Everything is placed below 4 GiB.
    PciWrite32(PeiServices, BarAddress + PCI_BAR_WIDTH, 0);
  }
  TakeFromPool(&Pool, End, MemoryPoolSize(Size));
  return Next;
}

// The all-ones write and its read-back: the BAR's address mask, with its
// kind in the low bits. A read that fails leaves the pattern.
UINT32 ReadSizingMask(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address) {
  PciWrite32(PeiServices, Address, kBarSizingPattern);
  return PciRead32(PeiServices, Address, kBarSizingPattern);
}

// The size a sizing read-back gives. The low four bits never count, so
// every size is a multiple of 16. An I/O BAR (Io: the kind the caller
// decoded) sizes over the address bits that decode: 32, or 16 when its upper
// half reads 0. A mask with no address bit at all belongs to no BAR.
UINT32 SizeOfMask(UINT32 ReadBack, BOOLEAN Io) {
  if (ReadBack == 0 || ReadBack == kBarSizingPattern) {
    return 0;
  }
  BOOLEAN Io16 = Io && (ReadBack & kIoBarUpperHalf) == 0;
  UINT32 AddressBits = ReadBack & (Io16 ? kIo16AddressMask : kBarAddressMask);
  if (AddressBits == 0) {
    return 0;
  }
  UINT64 Extent = Io16 ? kIoSpaceEnd : kMemorySpaceEnd;
  return static_cast<UINT32>(Extent - AddressBits);
}

// How a register is sized: as the kind its content before sizing decoded
// to, or as the kind its read-back shows.
enum SIZING_KIND { SizeAsMemory, SizeAsIo, SizeByReadBack };

// Sizes the register at Address: the all-ones write and the read-back, which
// it returns, and the size that gives (Size). Every BAR the module sizes
// goes through here, SizePciBar's included.
UINT32 SizeRegister(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, SIZING_KIND Kind,
                    UINT32 *Size) {
  UINT32 ReadBack = ReadSizingMask(PeiServices, Address);
  BOOLEAN Io = Kind == SizeAsIo || (Kind == SizeByReadBack && (ReadBack & kBarIoSpace) != 0);
  *Size = SizeOfMask(ReadBack, Io);
  return ReadBack;
}

// A BAR whose sizing read-back failed may decode anywhere its mask puts it.
VOID MarkUnknownBar(UNPLACED_BARS *Unplaced) {
  Unplaced->IoCount++;
  Unplaced->IoFloor = 0;
  Unplaced->MemoryFloor = 0;
}

// A 64-bit memory BAR whose lower half holds no writable address bit (its
// read-back is only the kind bits) decodes 4 GiB or more.
BOOLEAN IsMemory64OfFourGiBOrMore(UINT32 Decoding, UINT32 ReadBack) {
  UINT32 Type = MemoryTypeOf(Decoding);
  return (Decoding & kBarIoSpace) == 0 && Type == kBarMemoryType64 && ReadBack != 0 &&
         ReadBack != kBarSizingPattern && (ReadBack & kBarAddressMask) == 0;
}

// Sizes and places the BAR at Register; returns the offset of the next
// register to visit (past the upper half of a 64-bit BAR).
UINT8 AssignBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                UINT8 Register, UNPLACED_BARS *Unplaced) {
  UINT64 BarAddress = PciCfgAddress(Bus, Device, Function, Register);
  // The kind of BAR is decoded from what it holds before sizing.
  UINT32 Decoding = PciRead32(PeiServices, BarAddress, 0);
  UINT32 Size;
  UINT32 ReadBack = SizeRegister(PeiServices, BarAddress,
                                 (Decoding & kBarIoSpace) != 0 ? SizeAsIo : SizeAsMemory, &Size);
  if (ReadBack == kBarSizingPattern) {
    // No BAR reads back all ones: the read failed, and the register was
    // left at the pattern, its mask, decoding the top of the memory or port
    // space. Neither kind of decoding may be turned on over it.
    MarkUnknownBar(Unplaced);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  if (Size == 0) {
    if (IsMemory64OfFourGiBOrMore(Decoding, ReadBack)) {
      // Nothing of 4 GiB or more is placed below 4 GiB. The BAR is parked
      // whole, so that its upper half is never taken for a BAR of its own:
      // placed as one, its base write (and, should its stale content read
      // as 64-bit, the write of 0 to the "upper half" after it) would land
      // on the controller's next BAR.
      ParkMemoryBar(PeiServices, BarAddress, ReadBack, TRUE, Unplaced);
      return static_cast<UINT8>(Register + 2 * PCI_BAR_WIDTH);
    }
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  // Writable address bits that do not run down from the top give no size
  // that any range the BAR decodes has: such a BAR is parked, not placed.
  BOOLEAN Placeable = (Size & (Size - 1)) == 0;
  if ((Decoding & kBarIoSpace) != 0) {
    AssignIoBar(PeiServices, BarAddress, ReadBack, Size, Placeable, Unplaced);
    return static_cast<UINT8>(Register + PCI_BAR_WIDTH);
  }
  return AssignMemoryBar(PeiServices, BarAddress, Register, Decoding, ReadBack, Size, Placeable,
                         Unplaced);
}

// The ROM stays disabled here; it is enabled only while it is read. One that
// cannot be placed is left at 0, which option ROM acquisition never enables.
VOID AssignExpansionRom(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                        UINT8 Function) {
  UINT64 RomBar = PciCfgAddress(Bus, Device, Function, PCI_EXPANSION_ROM_OFFSET);
  UINT32 Size;
  SizePciBar(PeiServices, Bus, Device, Function, PCI_EXPANSION_ROM_OFFSET, &Size);
  POOL Pool = MemoryPool();
  UINT32 PoolSize = MemoryPoolSize(Size);
  UINT32 Base;
  UINT32 End;
  BOOLEAN Placed = PlaceInPool(&Pool, PoolSize, &Base, &End);
  PciWrite32(PeiServices, RomBar, (Placed ? Base : kUnassignedRomBase) & ~kExpansionRomEnable);
  if (Placed) {
    TakeFromPool(&Pool, End, PoolSize);
  }
}

// A parked I/O BAR may keep decoding where it reaches only ports of the
// pool that nothing else decodes: above IO_POOL_BASE the port space is left
// to the pool; what this assignment handed out, from IoFirst to mIoNext,
// must lie below it; what earlier searches handed out to this same
// controller is given up now; but what they handed out to another
// controller, and the I/O windows of that controller's path, still decode
// (up to mIoForeignLast). Two parked BARs would decode the same ports.
BOOLEAN ParkedIoIsHarmless(CONST UNPLACED_BARS *Unplaced, UINT32 IoFirst) {
  if (Unplaced->IoCount == 0) {
    return TRUE;
  }
  BOOLEAN NothingHandedOut = IoFirst == mIoNext;
  return Unplaced->IoCount == 1 && Unplaced->IoFloor >= IO_POOL_BASE &&
         Unplaced->IoFloor > mIoForeignLast && (NothingHandedOut || mIoNext <= Unplaced->IoFloor);
}

// Once a search assigns another controller than the one recorded before,
// the ports handed out so far, and the windows forwarding them, belong to
// that other controller for good. The same controller is known by its
// identity, device and function: its bus number moves with every search
// that numbers the bridges above it again.
VOID NoteForeignPorts(CONST VIDEO_DEVICE_INFO *DeviceInfo) {
  BOOLEAN Recorded = mVideoDevice.VendorDeviceId != 0;
  BOOLEAN Same = mVideoDevice.VendorDeviceId == DeviceInfo->VendorDeviceId &&
                 mVideoDevice.Device == DeviceInfo->Device &&
                 mVideoDevice.Function == DeviceInfo->Function;
  if (Recorded && !Same) {
    mIoForeignLast = HighestForwardedIoAddress();
  }
}

// A parked memory BAR below 4 GiB decodes from its floor to the top, over the
// platform's MMIO and the boot flash. On the root bus every memory cycle
// reaches it; behind a bridge only the cycles the windows on the path
// forward do, and those all end below the floor when the BAR is small. Two
// parked BARs both run to the top: they would decode the same addresses.
BOOLEAN ParkedMemoryIsHarmless(UINT8 Bus, CONST UNPLACED_BARS *Unplaced) {
  if (Unplaced->MemoryFloor >= kMemorySpaceEnd) {
    return TRUE;
  }
  return Bus != PCI_ROOT_BUS && Unplaced->MemoryCount == 1 &&
         Unplaced->MemoryFloor > HighestForwardedMemoryAddress();
}

}  // namespace

VOID SizePciBar(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function,
                UINT8 Register, UINT32 *Size) {
  // Sized from the register alone: its kind is what the read-back shows (the
  // expansion ROM BAR's bit 0 is its enable, not a kind).
  (VOID) SizeRegister(PeiServices, PciCfgAddress(Bus, Device, Function, Register),
                      Register == PCI_EXPANSION_ROM_OFFSET ? SizeAsMemory : SizeByReadBack, Size);
}

EFI_STATUS AssignDeviceResources(CONST EFI_PEI_SERVICES **PeiServices,
                                 CONST VIDEO_DEVICE_INFO *DeviceInfo) {
  UINT8 Bus = DeviceInfo->Bus;
  UINT8 Device = DeviceInfo->Device;
  UINT8 Function = DeviceInfo->Function;
  UINT32 IoFirst = mIoNext;
  UNPLACED_BARS Unplaced = {kIoSpaceEnd, 0, kMemorySpaceEnd, 0};
  NoteForeignPorts(DeviceInfo);

  UINT8 Register = PCI_BAR0_OFFSET;
  while (Register < kBarEnd) {
    Register = AssignBar(PeiServices, Bus, Device, Function, Register, &Unplaced);
  }

  if (DeviceInfo->UseExpansionRom == kUseExpansionRom) {
    AssignExpansionRom(PeiServices, Bus, Device, Function);
  }

  // A kind of decoding that would let a parked BAR answer is left off, and
  // turned off if earlier firmware left it on; the legacy VGA ranges of that
  // kind go with it.
  UINT32 Enable = PCI_COMMAND_DECODE_MASK;
  if (!ParkedIoIsHarmless(&Unplaced, IoFirst)) {
    Enable &= ~PCI_COMMAND_IO_SPACE;
  }
  if (!ParkedMemoryIsHarmless(Bus, &Unplaced)) {
    Enable &= ~PCI_COMMAND_MEMORY_SPACE;
  }
  PciCfgModify(PeiServices, EfiPeiPciCfgWidthUint16,
               PciCfgAddress(Bus, Device, Function, PCI_COMMAND_OFFSET), Enable,
               PCI_COMMAND_DECODE_MASK & ~Enable);
  mDecodeLeftOff = static_cast<UINT16>(PCI_COMMAND_DECODE_MASK & ~Enable);
  return EFI_SUCCESS;
}
