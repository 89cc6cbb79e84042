/*
 * Routes PCI configuration, memory and I/O cycles from a root bus through its bridges to the
 * function that claims them, and offers configuration access both as a PEI PPI and through ports
 * 0xCF8/0xCFC. Configuration cycles use a table from bus number to segment, mended from the log of
 * bus-number changes or rebuilt. Memory and I/O cycles use kept results of decode walks, dropped
 * when PciFunction::DecodeGeneration moves. Kept routes must agree with the plain walks
 * (SegmentOf, WalkMemory, OfferIo), so a rule changed in one has to change in its counterpart. An
 * address map and a write guard, where set, are consulted before a cycle takes effect.
 */
#include "Bench/Pci/PciTree.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Bench/Memory/WriteGuard.h"
#include "Bench/Pci/NorthbridgeAddressMap.h"

namespace bench {
namespace {

// PpiLocation, MmioReadRun and MmioWriteRun rest on this as well: they copy the low bytes of a
// host integer as bytes in ascending address order.
static_assert(std::endian::native == std::endian::little,
              "PPI buffers are filled with the low bytes of a host integer");

// PCI configuration mechanism 1: a dword written to the address port selects bus, device, function
// and register, and the four byte ports from the data port on carry the bytes of that dword.
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000;
// Enable, bus, device, function and dword register; bits 30:24 and 1:0 read 0.
constexpr uint32_t kConfigAddressBits = 0x80FFFFFC;

constexpr uint32_t kVgaMemoryBase = 0xA0000;
constexpr uint32_t kVgaMemoryEnd = 0xC0000;  // exclusive

bool IsVgaPort(uint16_t port) {
  return (port >= 0x3B0 && port <= 0x3BB) || (port >= 0x3C0 && port <= 0x3DF);
}

// Size 4 is split off because shifting a 32-bit value by 32 is undefined. Size 1 gives 0xFF and
// size 2 gives 0xFFFF, both as the value read from an absent function and as the mask for traced
// values.
uint32_t AllOnes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

[[noreturn, gnu::cold, gnu::noinline]] void ThrowBadAccess(uint8_t reg, unsigned size) {
  throw std::out_of_range("PCI configuration access of " + std::to_string(size) +
                          " bytes at register " + std::to_string(reg));
}

inline void CheckConfigAccess(uint8_t reg, unsigned size) {
  const bool validSize = size == 1 || size == 2 || size == 4;
  // reg & 3 is the byte lane within the dword. Two bytes at 0x06 give 2 + 2 = 4 and pass, two
  // bytes at 0x07 give 3 + 2 = 5 and throw. Two bytes at 0x05 pass too: this check asks for one
  // dword, not for natural alignment.
  if (!validSize || (reg & 3u) + size > 4) [[unlikely]] {
    ThrowBadAccess(reg, size);
  }
}

// --- Memory decode ---

using MemoryTarget = PciTree::MemoryRoute;

// One decoder's range [first, last] seen from a cycle at address whose run
// (the addresses from address up to runEnd, exclusive, that route the same
// way) is being measured: a range that holds address claims the cycle and
// the run ends with it; a range that starts above address ends the run
// where it starts.
bool Decodes(uint64_t address, uint64_t first, uint64_t last, uint64_t& runEnd) {
  if (address >= first && address <= last) {
    // The test avoids last + 1, which would wrap to 0 for a range that ends at the top of the
    // 64-bit space.
    if (last < runEnd - 1) runEnd = last + 1;
    return true;
  }
  // With address 0x1000 and runEnd 0x3000, a range from 0x2000 cuts the run to 0x2000, as
  // addresses from there on may go elsewhere. A range that ends below address changes nothing.
  if (first > address && first < runEnd) runEnd = first;
  return false;
}

bool DecodesSized(uint64_t address, uint64_t base, uint64_t size, uint64_t& runEnd) {
  if (size == 0) return false;
  // Saturates instead of wrapping: a base of 0xFFFFFFFFFFFFFF00 with size 0x1000 ends at the last
  // 64-bit address. A wrapped end would lie below the base and the range would claim nothing.
  const uint64_t last = base > ~uint64_t{0} - (size - 1) ? ~uint64_t{0} : base + (size - 1);
  return Decodes(address, base, last, runEnd);
}

bool IsMemoryBar(const BarSpec& bar) {
  return bar.kind == BarKind::Memory32 || bar.kind == BarKind::Memory64;
}

// The claimant of a memory cycle on one segment in device/function order
// (depth first), narrowing runEnd to the run that goes there too. vgaPath:
// every bridge above this segment forwards the legacy VGA ranges. consult
// hears every LegacyMemoryRange the walk asks for and its answer.
template <typename Consult>
std::optional<MemoryTarget> DecodeMemory(const PciBus& bus, uint64_t address, bool legacyRange,
                                         bool vgaPath, uint64_t& runEnd, Consult& consult) {
  using Decoder = MemoryTarget::Decoder;
  // The first claimant ends the walk. Slots after it cannot take addresses away from it, while
  // ranges passed over before it have already cut the run at the point where they would start to
  // win. Slot order therefore decides both the target and the length of the run.
  for (const PciBus::Slot& slot : bus.Slots()) {
    PciFunction& fn = *slot.fn;
    if (!fn.MemoryDecode()) continue;  // a bridge without the enable forwards nothing either
    if (vgaPath && legacyRange && fn.IsVgaClass()) {
      const std::optional<PciFunction::Window> legacy = fn.LegacyMemoryRange();
      consult(fn, legacy);
      // A function that claims no legacy range now, or one that does not hold address, still gets
      // to decode the cycle with its BARs and ROM below.
      if (legacy && Decodes(address, legacy->base, legacy->limit, runEnd)) {
        return MemoryTarget{&fn, Decoder::Legacy, 0, 0, 0};
      }
    }
    for (unsigned index = 0; index < fn.BarCount(); ++index) {
      const BarSpec& bar = fn.Bar(index);
      if (!IsMemoryBar(bar)) continue;
      const uint64_t base = fn.BarAddress(index);
      if (DecodesSized(address, base, bar.size, runEnd)) {
        return MemoryTarget{&fn, Decoder::Bar, index, base, 0};
      }
    }
    if (const std::optional<uint32_t> rom = fn.RomAddressIfEnabled();
        rom && DecodesSized(address, *rom, fn.ExpansionRomSize(), runEnd)) {
      return MemoryTarget{&fn, Decoder::Rom, 0, *rom, 0};
    }
    if (fn.IsBridge()) {
      const bool vgaForward = vgaPath && legacyRange && fn.VgaEnable();
      bool inWindow = false;
      for (const std::optional<PciFunction::Window>& window : {fn.MemoryWindow(), fn.PrefetchableWindow()}) {
        // There is no early exit after a hit, because the second window can still shorten the run:
        // where it starts or ends, the reason for forwarding may change.
        if (window && Decodes(address, window->base, window->limit, runEnd)) inWindow = true;
      }
      if (vgaForward || inWindow) {
        // Forwarding is not claiming: when nothing behind the bridge decodes the address, the
        // search goes on with the next slot. Passing vgaForward rather than vgaPath means that a
        // bridge which forwards by its window alone hides the legacy ranges from the functions
        // behind it.
        if (auto target =
                DecodeMemory(fn.SecondaryBus(), address, legacyRange, vgaForward, runEnd, consult)) {
          return target;
        }
      }
    }
  }
  return std::nullopt;
}

// The route of a memory cycle at address, with runEnd narrowed to the end
// of the run of addresses (at most runEnd) that go there as well, or that
// nobody claims.
template <typename Consult>
MemoryTarget DecodeMemoryRun(const PciBus& root, uint32_t address, uint64_t runEnd,
                             Consult& consult) {
  // Legacy decode applies within 0xA0000-0xBFFFF and nowhere else, so a run may not cross either
  // edge. One from 0x9F000 ends at 0xA0000 at the latest, one from 0xB8000 at 0xC0000 at the
  // latest.
  const bool legacyRange = address >= kVgaMemoryBase && address < kVgaMemoryEnd;
  if (address < kVgaMemoryBase) runEnd = std::min<uint64_t>(runEnd, kVgaMemoryBase);
  if (legacyRange) runEnd = std::min<uint64_t>(runEnd, kVgaMemoryEnd);
  MemoryTarget route = DecodeMemory(root, address, legacyRange, true, runEnd, consult)
                           .value_or(MemoryTarget{});
  // The run is set for an unclaimed address too, so that callers can skip the whole hole in one
  // step.
  route.runEnd = runEnd;
  return route;
}

uint64_t RomRead(const PciFunction& fn, uint64_t offset, unsigned size) {
  const std::vector<uint8_t>& image = fn.ExpansionRomImage();
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    const uint64_t at = offset + i;
    // Tested byte by byte because an access can straddle the end of the image: four bytes at
    // offset 0 of the image AA BB CC read as 0xFFCCBBAA.
    const uint8_t byte = at < image.size() ? image[at] : 0xFF;
    value |= uint64_t{byte} << (8 * i);
  }
  return value;
}

uint64_t TargetRead(const MemoryTarget& target, uint32_t address, unsigned size) {
  using Decoder = MemoryTarget::Decoder;
  switch (target.decoder) {
    case Decoder::Legacy: {
      uint64_t value = 0;
      // The claim was settled when the route was made, so the result is not tested; value starts
      // at 0 for a model that leaves it untouched.
      target.fn->LegacyMemoryRead(address, size, value);
      return value;
    }
    case Decoder::Bar:
      return target.fn->BarRead(target.bar, address - target.base, size);
    case Decoder::Rom:
      return RomRead(*target.fn, address - target.base, size);
    case Decoder::None:
      break;
  }
  return 0;
}

void TargetWrite(const MemoryTarget& target, uint32_t address, unsigned size, uint64_t value) {
  using Decoder = MemoryTarget::Decoder;
  switch (target.decoder) {
    case Decoder::Legacy:
      target.fn->LegacyMemoryWrite(address, size, value);
      return;
    case Decoder::Bar:
      target.fn->BarWrite(target.bar, address - target.base, size, value);
      return;
    case Decoder::Rom:
    case Decoder::None:
      return;  // claimed; a ROM ignores writes
  }
}

// --- I/O decode ---

// One I/O cycle on its way down the hierarchy.
struct IoCycle {
  bool write;
  uint16_t port;
  unsigned size;
  uint32_t value;    // written value, or the value read once claimed
  bool legacyRange;  // a VGA port
};

bool Contains(const std::optional<PciFunction::Window>& window, uint64_t address) {
  // An empty window arrives as std::nullopt and holds nothing; limit is inclusive.
  return window && address >= window->base && address <= window->limit;
}

bool OfferIoBars(PciFunction& fn, IoCycle& cycle) {
  for (unsigned index = 0; index < fn.BarCount(); ++index) {
    const BarSpec& bar = fn.Bar(index);
    if (bar.kind != BarKind::Io) continue;
    const uint64_t base = fn.BarAddress(index);
    // The lower bound has to be tested first, since port - base is unsigned and would wrap for a
    // port below the BAR. The first port of the cycle alone decides: port 0x1010 against base
    // 0x1000 and size 0x20 is claimed at offset 0x10, whatever the width.
    if (cycle.port < base || cycle.port - base >= bar.size) continue;
    const uint64_t offset = cycle.port - base;
    if (cycle.write) {
      fn.BarWrite(index, offset, cycle.size, cycle.value);
    } else {
      cycle.value = static_cast<uint32_t>(fn.BarRead(index, offset, cycle.size));
    }
    return true;
  }
  return false;
}

// Offers an I/O cycle to one segment in device/function order. vgaPath:
// every bridge above this segment forwards the legacy VGA ports.
bool OfferIo(const PciBus& bus, IoCycle& cycle, bool vgaPath) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    PciFunction& fn = *slot.fn;
    if (!fn.IoDecode()) continue;  // a bridge without the enable forwards nothing either
    if (vgaPath && cycle.legacyRange && fn.IsVgaClass()) {
      const bool claimed = cycle.write ? fn.LegacyIoWrite(cycle.port, cycle.size, cycle.value)
                                       : fn.LegacyIoRead(cycle.port, cycle.size, cycle.value);
      // Unlike a memory route, which is settled by LegacyMemoryRange beforehand, a legacy port is
      // claimed or declined by the access itself. A declined cycle goes on to the BARs of the same
      // function and then to later slots.
      if (claimed) return true;
    }
    if (OfferIoBars(fn, cycle)) return true;
    if (fn.IsBridge()) {
      const bool vgaForward = vgaPath && cycle.legacyRange && fn.VgaEnable();
      const bool forwards = vgaForward || Contains(fn.IoWindow(), cycle.port);
      // vgaForward is handed down in place of vgaPath, as in DecodeMemory: behind a bridge that
      // forwards by its I/O window alone, the legacy handlers are not offered the cycle.
      if (forwards && OfferIo(fn.SecondaryBus(), cycle, vgaForward)) return true;
    }
  }
  return false;
}

// The decoders OfferIo would offer a cycle for port to, in order, ending at
// the first I/O BAR that takes it; true once that BAR is found.
bool CollectIo(const PciBus& bus, uint16_t port, bool legacyRange, bool vgaPath,
               PciTree::IoRoute& route) {
  const auto add = [&route](const PciTree::IoOffer& offer) {
    // A full list marks the route incomplete instead of dropping an offer silently; IoRead and
    // IoWrite then fall back to the OfferIo walk.
    if (route.count == PciTree::kIoOffersMax) {
      route.complete = false;
      return;
    }
    route.offers[route.count++] = offer;
  };
  for (const PciBus::Slot& slot : bus.Slots()) {
    PciFunction& fn = *slot.fn;
    if (!fn.IoDecode()) continue;
    // A legacy handler may decline when the cycle comes, so it is noted as a candidate and the
    // search goes on past it.
    if (vgaPath && legacyRange && fn.IsVgaClass()) add({&fn, true, 0, 0});
    for (unsigned index = 0; index < fn.BarCount(); ++index) {
      const BarSpec& bar = fn.Bar(index);
      if (bar.kind != BarKind::Io) continue;
      const uint64_t base = fn.BarAddress(index);
      if (port < base || port - base >= bar.size) continue;
      // An I/O BAR takes the cycle for certain, so nothing after it can matter. Its base may be
      // kept with the offer because a new BAR value moves DecodeGeneration, which RouteIo compares
      // before reusing a route.
      add({&fn, false, index, base});
      return true;
    }
    if (fn.IsBridge()) {
      const bool vgaForward = vgaPath && legacyRange && fn.VgaEnable();
      const bool forwards = vgaForward || Contains(fn.IoWindow(), port);
      if (forwards && CollectIo(fn.SecondaryBus(), port, legacyRange, vgaForward, route)) {
        return true;
      }
    }
  }
  return false;
}

// --- PPI address decoding ---

// The access size of a PPI request (1, 2 or 4), or 0 for one the PPI refuses.
unsigned PpiAccessSize(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address) {
  unsigned size = 0;
  switch (static_cast<unsigned>(width)) {
    case EfiPeiPciCfgWidthUint8: size = 1; break;
    case EfiPeiPciCfgWidthUint16: size = 2; break;
    case EfiPeiPciCfgWidthUint32: size = 4; break;
    default: return 0;  // 64-bit and undefined widths
  }
  // Bits 32-63 of a PPI address carry the extended register number, which has to be 0 here as a
  // function has 256 bytes of configuration space; bits 0-7 carry the ordinary register.
  const auto extendedRegister = static_cast<uint32_t>(address >> 32);
  const auto reg = static_cast<uint8_t>(address);
  // Natural alignment is required: register 0x06 passes with size 2 (6 & 1 = 0) and is refused
  // with size 4 (6 & 3 = 2). An aligned access stays within one dword, so requests accepted here
  // also meet CheckConfigAccess.
  if (extendedRegister != 0 || reg + size > PciFunction::kConfigSize || (reg & (size - 1)) != 0) {
    return 0;
  }
  return size;
}

// The location and register of a PPI address. The location is made whole in
// a register: one stored a byte at a time and loaded whole as the argument it
// is would stall that load on every call.
PciLocation PpiLocation(UINT64 address) {
  // The address holds bus, device and function from bit 24 downwards, while PciLocation stores
  // them in ascending bytes. Address 0x01020344 gives 0x01 | 0x0200 | 0x030000 = 0x030201, stored
  // as bytes 01 02 03: bus 1, device 2, function 3, with register 0x44 left out.
  const uint32_t packed = (static_cast<uint32_t>(address >> 24) & 0xFF) |
                          (static_cast<uint32_t>(address >> 8) & 0xFF00) |
                          (static_cast<uint32_t>(address << 8) & 0xFF0000);
  PciLocation at;
  static_assert(sizeof(PciLocation) == 3 && offsetof(PciLocation, bus) == 0 &&
                offsetof(PciLocation, device) == 1 && offsetof(PciLocation, function) == 2);
  static_assert(std::is_trivially_copyable_v<PciLocation>);
  std::memcpy(static_cast<void*>(&at), &packed, sizeof at);  // little-endian host
  return at;
}

uint8_t PpiRegister(UINT64 address) { return static_cast<uint8_t>(address); }

// Buffer transfers of the access width, each one load or store of that size
// (the caller reads the buffer at once; a byte-wise copy would stall it).
uint32_t LowBytes(const void* buffer, unsigned size) {
  // The default case stands for size 4; callers have already had other sizes refused by
  // PpiAccessSize. memcpy keeps the access valid for a buffer without alignment.
  switch (size) {
    case 1: {
      uint8_t value;
      std::memcpy(&value, buffer, 1);
      return value;
    }
    case 2: {
      uint16_t value;
      std::memcpy(&value, buffer, 2);
      return value;
    }
    default: {
      uint32_t value;
      std::memcpy(&value, buffer, 4);
      return value;
    }
  }
}

void StoreLowBytes(void* buffer, unsigned size, uint32_t value) {
  // Exactly size bytes are written, so memory after a narrow caller buffer keeps its contents.
  switch (size) {
    case 1: {
      const auto narrow = static_cast<uint8_t>(value);
      std::memcpy(buffer, &narrow, 1);
      break;
    }
    case 2: {
      const auto narrow = static_cast<uint16_t>(value);
      std::memcpy(buffer, &narrow, 2);
      break;
    }
    default:
      std::memcpy(buffer, &value, 4);
      break;
  }
}

}  // namespace

// The PPI the module receives. Its functions find the tree from This: the
// PPI is the first member, so This is the block's address.
struct PciTree::PpiBlock {
  EFI_PEI_PCI_CFG2_PPI ppi;
  // Not owned: the tree holds this block through ppi_, and must stay at the same address while the
  // PPI is in use.
  PciTree* tree;

  static PciTree& TreeOf(CONST EFI_PEI_PCI_CFG2_PPI* This) {
    // This has to be the pointer that Ppi() hands out. For a copy of the PPI structure made
    // elsewhere, tree would be read from whatever lies behind the copy.
    return *reinterpret_cast<const PpiBlock*>(This)->tree;
  }

  static EFI_STATUS EFIAPI Read(CONST EFI_PEI_SERVICES** PeiServices,
                                CONST EFI_PEI_PCI_CFG2_PPI* This, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                UINT64 Address, VOID* Buffer) {
    // The order matters: TreeOf dereferences This, so the null test comes first, and the services
    // check needs the tree. A refused request returns before a configuration cycle is made or
    // traced and leaves Buffer as it was.
    if (This == nullptr || !TreeOf(This).AcceptServices("PciCfg.Read", PeiServices)) {
      return EFI_INVALID_PARAMETER;
    }
    const unsigned size = PpiAccessSize(Width, Address);
    if (Buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
    const uint32_t value =
        TreeOf(This).ConfigRead(PpiLocation(Address), PpiRegister(Address), size, Actor::Module);
    // An absent function is no error to the PPI: the buffer receives all ones and the call
    // succeeds, so callers tell absence by a vendor ID of 0xFFFF.
    StoreLowBytes(Buffer, size, value);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(CONST EFI_PEI_SERVICES** PeiServices,
                                 CONST EFI_PEI_PCI_CFG2_PPI* This, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                 UINT64 Address, VOID* Buffer) {
    if (This == nullptr || !TreeOf(This).AcceptServices("PciCfg.Write", PeiServices)) {
      return EFI_INVALID_PARAMETER;
    }
    const unsigned size = PpiAccessSize(Width, Address);
    if (Buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
    // Actor::Module is what makes ConfigWrite consult the write guard. A write to an absent
    // function changes no register but is traced and reported as success.
    TreeOf(This).ConfigWrite(PpiLocation(Address), PpiRegister(Address), size, LowBytes(Buffer, size),
                             Actor::Module);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Modify(CONST EFI_PEI_SERVICES** PeiServices,
                                  CONST EFI_PEI_PCI_CFG2_PPI* This, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                  UINT64 Address, VOID* SetBits, VOID* ClearBits) {
    if (This == nullptr || !TreeOf(This).AcceptServices("PciCfg.Modify", PeiServices)) {
      return EFI_INVALID_PARAMETER;
    }
    const unsigned size = PpiAccessSize(Width, Address);
    if (SetBits == nullptr || ClearBits == nullptr || size == 0) return EFI_INVALID_PARAMETER;
    PciTree& tree = TreeOf(This);
    const PciLocation at = PpiLocation(Address);
    const uint8_t reg = PpiRegister(Address);
    const uint32_t set = LowBytes(SetBits, size);
    const uint32_t clear = LowBytes(ClearBits, size);
    // Resolved once for both halves of the cycle, so the read and the write reach the same
    // function.
    PciFunction* fn = tree.Resolve(at);
    // Set wins over clear where both name a bit: old 0x0F with clear 0x0C and set 0x04 gives 0x03
    // | 0x04 = 0x07. The result is written with normal register semantics, so a write-one-to-clear
    // bit that reads 1 and is not in clear is written back as 1 and thereby cleared.
    const uint32_t value = fn != nullptr ? (fn->ConfigRead(reg, size) & ~clear) | set : set;
    if (tree.guard_ != nullptr) [[unlikely]] {
      // Modify does not pass through PciTree::ConfigWrite, so it has to consult the guard itself,
      // with the merged value and before the registers change.
      tree.guard_->CheckConfigWrite(at, reg, size, value);
    }
    if (fn != nullptr) fn->ConfigWrite(reg, size, value);
    // One event carries the two masks as requested, in place of a separate read and write; the
    // merged value is not recorded.
    tree.RecordConfig(EventKind::PciConfigModify, Actor::Module, at, reg, size, set, clear);
    return EFI_SUCCESS;
  }
};

// The PPI block takes this while the tree is still being built, which is fine as nothing is read
// through it yet. The trailing 0 in the PPI is its PCI segment number.
PciTree::PciTree(Trace& trace)
    : trace_(trace),
      ppi_(std::make_unique<PpiBlock>(PpiBlock{
          {&PpiBlock::Read, &PpiBlock::Write, &PpiBlock::Modify, 0}, this})) {
  static_assert(std::is_standard_layout_v<PpiBlock>,
                "This must be convertible to the block that holds it");
}

// Defined here because unique_ptr needs the complete PpiBlock to delete it.
PciTree::~PciTree() = default;

const EFI_PEI_PCI_CFG2_PPI* PciTree::Ppi() const { return &ppi_->ppi; }

// Out of line: the call that passes the check pays only the comparison.
[[gnu::noinline, gnu::cold]] void PciTree::RecordServicesFault(const char* service,
                                                               const EFI_PEI_SERVICES** services) {
  // The pointer received and the one expected are stored as integers. services itself is not
  // dereferenced, as it is the very value that failed the check; peiServices_ must be set.
  faults_.push_back({service, reinterpret_cast<uintptr_t>(services),
                     reinterpret_cast<uintptr_t>(*peiServices_)});
}

// Leaves an empty list behind, so a fault is handed out once.
std::vector<ServicesFault> PciTree::TakeServicesFaults() { return std::exchange(faults_, {}); }

void PciTree::TraceConfig(EventKind kind, Actor actor, PciLocation at, uint8_t reg, unsigned size,
                          uint32_t value, uint32_t extra) {
  Event event;
  event.kind = kind;
  event.actor = actor;
  event.width = static_cast<uint8_t>(size);
  event.pci = at;
  event.reg = reg;
  // Masked to the access width, so that bits a caller left above it do not show in the trace: a
  // one-byte write of 0x1234 is recorded as 0x34.
  event.value = value & AllOnes(size);
  event.extra = extra & AllOnes(size);
  trace_.Record(event);
}

PciTree::BusSet PciTree::BusSet::Range(uint8_t first, uint8_t last) {
  BusSet set;
  for (unsigned word = 0; word < set.words.size(); ++word) {
    const unsigned low = word * 64;
    const unsigned high = low + 63;
    if (last < low || first > high) continue;
    // For 60 to 70, word 0 gets bits 60-63 and word 1 gets bits 0-6 (0x7F), the other words
    // staying 0. A range with first above last comes out empty.
    const unsigned from = std::max<unsigned>(first, low) - low;
    const unsigned to = std::min<unsigned>(last, high) - low;  // inclusive
    // The top bit is a separate case because a shift by 64 is undefined.
    const uint64_t upTo = to == 63 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1;
    set.words[word] = upTo & ~((uint64_t{1} << from) - 1);
  }
  return set;
}

PciTree::BusSet PciTree::BusSet::operator&(const BusSet& other) const {
  BusSet both;
  for (unsigned word = 0; word < words.size(); ++word) both.words[word] = words[word] & other.words[word];
  return both;
}

PciTree::BusSet& PciTree::BusSet::operator-=(const BusSet& other) {
  for (unsigned word = 0; word < words.size(); ++word) words[word] &= ~other.words[word];
  return *this;
}

PciTree::BusSet& PciTree::BusSet::operator|=(const BusSet& other) {
  for (unsigned word = 0; word < words.size(); ++word) words[word] |= other.words[word];
  return *this;
}

PciTree::BusSet PciTree::Through(const PciBus& segment) const {
  const PciBus::RoutedThrough& kept = segment.routedThrough;
  // A mark left by another tree or an earlier epoch counts as empty. That lets RouteEveryBus void
  // the marks of a whole tree without visiting its segments.
  return kept.owner == this && kept.epoch == routeEpoch_ ? BusSet{kept.buses} : BusSet{};
}

void PciTree::SetThrough(const PciBus& segment, const BusSet& buses) const {
  segment.routedThrough = {this, routeEpoch_, buses.words};
}

// The buses whose route one bus-number change can alter: those of either
// range; with the secondary bus unchanged, only those of one range and not
// the other (the bridge takes the rest as before, into a segment numbered as
// before).
PciTree::BusSet PciTree::Concerned(const PciFunction::BusNumberChange& change) {
  const auto forwarded = [](const PciFunction::BusRange& range) {
    return range.Empty() ? BusSet{} : BusSet::Range(range.first, range.last);
  };
  const BusSet before = forwarded(change.before);
  const BusSet after = forwarded(change.after);
  BusSet concerned = before;
  concerned |= after;
  // Shrinking a bridge from buses 1-5 to 1-3 concerns 4 and 5 alone, since 1-3 still enter the
  // same segment under the same number. Moving its secondary bus from 1 to 2 concerns the whole of
  // 1-5, because the number of the segment behind it decides which bridges there forward.
  if (change.before.first == change.after.first) {
    concerned -= before & after;
  }
  return concerned;
}

void PciTree::UpdateSegments() const {
  const uint64_t busNumbers = PciFunction::BusNumberGeneration();
  if (routedTopology_ == PciFunction::TopologyGeneration() && routedBusNumbers_ == busNumbers) return;
  // Mending the table is possible when the topology is unchanged and the pending changes are all
  // still logged and belong to one bridge. With two bridges, the way to one of them might itself
  // have changed, which RouteAgainBelow assumes it has not.
  bool oneBridge = routedTopology_ == PciFunction::TopologyGeneration() && routedBusNumbers_ < busNumbers;
  const PciFunction* bridge = nullptr;
  BusSet concerned;
  for (uint64_t generation = routedBusNumbers_ + 1; oneBridge && generation <= busNumbers; ++generation) {
    const std::optional<PciFunction::BusNumberChange> change = PciFunction::BusNumberChangeTo(generation);
    // No value means that the change has dropped out of the log, so what it altered is unknown and
    // the table has to be rebuilt.
    if (!change || (bridge != nullptr && change->bridge != bridge)) {
      oneBridge = false;
      break;
    }
    bridge = change->bridge;
    // The union covers a bridge whose secondary and subordinate registers were written one after
    // the other: a bus touched by either step is routed again by the final registers.
    concerned |= Concerned(*change);
  }
  routedTopology_ = PciFunction::TopologyGeneration();
  routedBusNumbers_ = busNumbers;
  if (oneBridge) {
    // bridge is set here: oneBridge requires a generation behind the current one, so the loop ran
    // at least once.
    RouteAgainBelow(*bridge, concerned);
  } else {
    RouteEveryBus();
  }
}

void PciTree::RouteEveryBus() const {
  // Must come before the first SetThrough. Marks of the old epoch now read as empty, so
  // RouteSegments does not add to sets from the previous routing.
  routeEpoch_ = ++nextRouteEpoch_;
  segments_[0] = &root_;
  SetThrough(root_, BusSet::Range(0, 0xFF));
  // Buses 1-255 are all targets, and RouteSegments gives a target either a segment or nullptr, so
  // no old table entry survives.
  RouteSegments(root_, 0, BusSet::Range(1, 0xFF));
}

// A bridge's bus numbers decide nothing on the way to its own segment, so a
// bus reaches that segment as before; and only a bus in one of the bridge's
// ranges, before or after, can go elsewhere from there.
void PciTree::RouteAgainBelow(const PciFunction& bridge, BusSet concerned) const {
  const PciBus* segment = bridge.Segment();
  if (segment == nullptr) return;
  // Only buses that reach this segment can be affected by its bridge; a bus taken by an earlier
  // bridge elsewhere keeps its route even when it lies in the changed range.
  BusSet targets = Through(*segment) & concerned;  // empty for another tree's bridge
  const uint8_t segmentBus = segment->Bridge() != nullptr ? segment->Bridge()->SecondaryBusNumber() : 0;
  targets.Reset(segmentBus);  // ends here
  if (!targets.Any()) return;
  // Has to run before routing again: it follows the old marks to find the branches these buses
  // went through, and RouteSegments only adds to marks. Without it a bus could stay marked on a
  // branch it has left.
  ForgetBelow(*segment, targets);
  RouteSegments(*segment, segmentBus, targets);
}

void PciTree::ForgetBelow(const PciBus& segment, const BusSet& targets) const {
  for (PciFunction* bridge : segment.Bridges()) {
    const PciBus& behind = bridge->SecondaryBus();
    BusSet through = Through(behind);
    const BusSet passing = through & targets;
    // Branches that no target passed through are skipped, which keeps the work to the old paths of
    // the targets.
    if (!passing.Any()) continue;
    through -= passing;
    SetThrough(behind, through);
    ForgetBelow(behind, passing);
  }
}

// Each bridge in order takes the targets that SegmentOf would send through
// it from here: a bus its range holds, unless a bridge before it took it.
// Targets no bridge takes reach nothing.
void PciTree::RouteSegments(const PciBus& segment, uint8_t segmentBus, BusSet targets) const {
  for (PciFunction* bridge : segment.Bridges()) {
    if (!targets.Any()) break;
    const uint8_t secondary = bridge->SecondaryBusNumber();
    const uint8_t subordinate = bridge->SubordinateBusNumber();
    // The same conditions as in SegmentOf: the secondary bus must lie above the current one, and
    // an inverted range forwards nothing. The two must stay in step, or Resolve and WalkResolve
    // would differ.
    if (secondary <= segmentBus || secondary > subordinate) continue;
    BusSet taken = targets & BusSet::Range(secondary, subordinate);
    if (!taken.Any()) continue;
    // Taken buses are gone for later bridges. On the root, with a first bridge for 1-3 and a
    // second for 3-5, the first takes 1, 2 and 3, and the second is left with 4 and 5 of its
    // range.
    targets -= taken;
    const PciBus& behind = bridge->SecondaryBus();
    BusSet through = Through(behind);
    through |= taken;
    SetThrough(behind, through);
    // The secondary bus can be missing from taken, either because an earlier bridge took it or
    // because it is not being routed again; its table entry must then be left alone.
    if (taken.Test(secondary)) {
      segments_[secondary] = &behind;
      taken.Reset(secondary);
    }
    RouteSegments(behind, secondary, taken);
  }
  for (unsigned word = 0; word < targets.words.size(); ++word) {
    for (uint64_t bits = targets.words[word]; bits != 0; bits &= bits - 1) {
      // Overwrites entries from an earlier routing with "nobody". bits &= bits - 1 drops the
      // lowest set bit after its use; bit 3 of word 1 stands for bus 1 * 64 + 3 = 67.
      segments_[word * 64 + static_cast<unsigned>(std::countr_zero(bits))] = nullptr;
    }
  }
}

PciFunction* PciTree::Resolve(PciLocation at) const {
  // Checked on each lookup because bus numbers can change through ConfigWrite on a function
  // without the tree being told; the generations are the only signal.
  if (routedTopology_ != PciFunction::TopologyGeneration() ||
      routedBusNumbers_ != PciFunction::BusNumberGeneration()) [[unlikely]] {
    UpdateSegments();
  }
  const PciBus* segment = segments_[at.bus];
  return segment != nullptr ? segment->At(at.device, at.function) : nullptr;
}

PciFunction* PciTree::WalkResolve(PciLocation at) const {
  // Reads the bridge registers afresh instead of the table, so its answer does not depend on the
  // state of the cache.
  const PciBus* segment = SegmentOf(at.bus);
  return segment != nullptr ? segment->At(at.device, at.function) : nullptr;
}

const PciBus* PciTree::SegmentOf(uint8_t bus) const {
  const PciBus* segment = &root_;
  uint8_t segmentBus = 0;
  // For bus 3, a root bridge with range 1-4 leads to bus 1, a bridge there with 2-3 leads to bus
  // 2, and one there with 3-3 reaches bus 3, where the loop ends. Bus 0 is the root itself and
  // takes no step.
  while (bus != segmentBus) {
    PciFunction* next = nullptr;
    for (PciFunction* bridge : segment->Bridges()) {
      const uint8_t secondary = bridge->SecondaryBusNumber();
      // A bridge only forwards to a bus above the one it sits on now, so a
      // walk strictly climbs in bus number and always ends; secondary 0 (an
      // unnumbered bridge) forwards nothing.
      if (secondary > segmentBus && secondary <= bus && bus <= bridge->SubordinateBusNumber()) {
        next = bridge;
        break;
      }
    }
    if (next == nullptr) return nullptr;  // master abort
    segmentBus = next->SecondaryBusNumber();
    segment = &next->SecondaryBus();
  }
  return segment;
}

uint32_t PciTree::ConfigRead(PciLocation at, uint8_t reg, unsigned size, Actor actor) {
  CheckConfigAccess(reg, size);
  const PciFunction* fn = Resolve(at);
  // An absent function reads as all ones, as after a master abort on a real bus, and the read is
  // traced all the same.
  const uint32_t value = fn != nullptr ? fn->ConfigRead(reg, size) : AllOnes(size);
  RecordConfig(EventKind::PciConfigRead, actor, at, reg, size, value);
  return value;
}

void PciTree::ConfigWrite(PciLocation at, uint8_t reg, unsigned size, uint32_t value, Actor actor) {
  CheckConfigAccess(reg, size);
  // The guard is consulted for the module's own writes and before the registers change. Writes
  // through the configuration ports come with Actor::Emulator and pass it by.
  if (guard_ != nullptr && actor == Actor::Module) [[unlikely]] {
    guard_->CheckConfigWrite(at, reg, size, value);
  }
  if (PciFunction* fn = Resolve(at)) fn->ConfigWrite(reg, size, value);
  RecordConfig(EventKind::PciConfigWrite, actor, at, reg, size, value);
}

namespace {

struct SlotOf {
  const PciFunction* bridge;  // above the segment; nullptr for the root
  uint8_t device;
  uint8_t function;
};

std::optional<SlotOf> FindSlot(const PciBus& bus, const PciFunction& target,
                               const PciFunction* bridge) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    // Matched by address, depth first through the bridges whatever their bus numbers are, so a
    // function behind an unnumbered bridge is found too; LocationOf then decides whether it can be
    // reached.
    if (slot.fn.get() == &target) return SlotOf{bridge, slot.device, slot.function};
    if (slot.fn->IsBridge()) {
      if (auto found = FindSlot(slot.fn->SecondaryBus(), target, slot.fn.get())) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PciLocation> PciTree::LocationOf(const PciFunction& fn) const {
  const std::optional<SlotOf> slot = FindSlot(root_, fn, nullptr);
  if (!slot) return std::nullopt;
  // The number is provisional. Behind a bridge whose secondary bus is still 0 it comes out as 0,
  // and Resolve would look on the root bus instead, find something other than fn, and the result
  // is std::nullopt.
  const uint8_t bus = slot->bridge != nullptr ? slot->bridge->SecondaryBusNumber() : 0;
  const PciLocation at{bus, slot->device, slot->function};
  // The segment has that number only if configuration cycles for it get there.
  if (Resolve(at) != &fn) return std::nullopt;
  return at;
}

PciTree::MemoryRoute PciTree::WalkMemory(uint32_t address, uint64_t runEnd) const {
  // Nothing is kept from this walk, so the legacy ranges consulted need no record. RouteMemory
  // must arrive at the same route.
  const auto ignore = [](const PciFunction&, const std::optional<PciFunction::Window>&) {};
  return DecodeMemoryRun(root_, address, runEnd, ignore);
}

const PciTree::KeptRun* PciTree::FindKeptRun(uint32_t address) const {
  for (const KeptRun& kept : keptRuns_) {
    if (address < kept.first || address >= kept.end) continue;
    for (unsigned i = 0; i < kept.legacyCount; ++i) {
      // A model can change its legacy range without moving DecodeGeneration, so the ranges the
      // walk relied on, including those that did not claim, are asked for again. One difference
      // makes the kept run unusable and forces a fresh walk.
      if (kept.legacy[i].fn->LegacyMemoryRange() != kept.legacy[i].range) return nullptr;
    }
    return &kept;
  }
  return nullptr;
}

PciTree::MemoryRoute PciTree::RouteMemory(uint32_t address, uint64_t runEnd) {
  // The kept runs depend on decode registers across the hierarchy, so a new generation discards
  // them together rather than one by one.
  if (keptRunsGeneration_ != PciFunction::DecodeGeneration()) {
    keptRunsGeneration_ = PciFunction::DecodeGeneration();
    keptRuns_.fill(KeptRun{});
  }
  if (const KeptRun* kept = FindKeptRun(address)) {
    MemoryRoute route = kept->route;
    route.runEnd = std::min(runEnd, kept->end);
    return route;
  }
  // Walk for the whole run, then narrow it to what the caller asked.
  KeptRun walked;
  bool keepable = true;
  const auto consult = [&](const PciFunction& fn, const std::optional<PciFunction::Window>& range) {
    // An answer that cannot be stored could not be compared later either, so such a run is used
    // for this cycle and not kept.
    if (walked.legacyCount == kLegacyConsultedMax) {
      keepable = false;
      return;
    }
    walked.legacy[walked.legacyCount++] = LegacyConsulted{&fn, range};
  };
  // Walked without the caller's limit, so that a small access leaves behind a run that serves
  // later cycles up to its natural end.
  walked.route = DecodeMemoryRun(root_, address, ~uint64_t{0}, consult);
  // The walk measures upwards only, so the run starts at the address asked for, even if the
  // decoder's range begins lower; a later access below it walks again.
  walked.first = address;
  walked.end = walked.route.runEnd;
  MemoryRoute route = walked.route;
  route.runEnd = std::min(runEnd, walked.end);
  if (keepable) {
    // Replaced in rotation: the oldest entry gives way, whether or not it is still in use.
    keptRuns_[nextKeptRun_] = walked;
    nextKeptRun_ = (nextKeptRun_ + 1) % kKeptRuns;
  }
  return route;
}

bool PciTree::MmioRead(uint32_t address, unsigned size, uint64_t& value) {
  // Widened before the addition, as a dword at 0xFFFFFFFC ends at 0x100000000, which does not fit
  // 32 bits.
  uint64_t runEnd = uint64_t{address} + size;
  if (addressMap_ != nullptr && !addressMap_->ForwardsMemory(address, false, runEnd)) return false;
  const MemoryRoute target = RouteMemory(address, runEnd);
  if (target.fn == nullptr) return false;
  // The access goes whole to the claimant of its first byte; it is not split where the run ends.
  // value is left alone when nobody claims the address.
  value = TargetRead(target, address, size);
  return true;
}

bool PciTree::MmioWrite(uint32_t address, unsigned size, uint64_t value) {
  uint64_t runEnd = uint64_t{address} + size;
  if (addressMap_ != nullptr && !addressMap_->ForwardsMemory(address, true, runEnd)) return false;
  const MemoryRoute target = RouteMemory(address, runEnd);
  if (target.fn == nullptr) return false;
  TargetWrite(target, address, size, value);
  return true;
}

std::size_t PciTree::MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) {
  uint64_t runEnd = uint64_t{address} + out.size();
  const bool forwarded =
      addressMap_ == nullptr || addressMap_->ForwardsMemory(address, false, runEnd);
  const MemoryRoute target = forwarded ? RouteMemory(address, runEnd) : MemoryRoute{.runEnd = runEnd};
  // Returns the bytes served from the start of the span, or 0 with unclaimed set to the length of
  // the leading hole. A caller has to continue after either length, since the next address may
  // route differently.
  const auto run = static_cast<std::size_t>(target.runEnd - address);
  if (target.fn == nullptr) {
    unclaimed = run;
    return 0;
  }
  for (std::size_t offset = 0; offset < run;) {
    const uint32_t here = address + static_cast<uint32_t>(offset);
    // The piece has to be 1 to 8 bytes: value holds 8, and a piece of 0 would leave the loop at
    // the same offset.
    const unsigned size = AlignedPiece(here, run - offset);
    const uint64_t value = TargetRead(target, here, size);
    std::memcpy(out.data() + offset, &value, size);  // little-endian host
    offset += size;
  }
  return run;
}

std::size_t PciTree::MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                                  std::size_t& unclaimed) {
  uint64_t runEnd = uint64_t{address} + bytes.size();
  const bool forwarded =
      addressMap_ == nullptr || addressMap_->ForwardsMemory(address, true, runEnd);
  const MemoryRoute target = forwarded ? RouteMemory(address, runEnd) : MemoryRoute{.runEnd = runEnd};
  const auto run = static_cast<std::size_t>(target.runEnd - address);
  if (target.fn == nullptr) {
    unclaimed = run;
    return 0;
  }
  if (target.decoder == MemoryTarget::Decoder::Legacy) {
    // Handed over in one call so that a model can treat a fill or copy as a whole; the default
    // implementation splits it into aligned accesses itself.
    target.fn->LegacyMemoryWriteRange(address, bytes.first(run));
    return run;
  }
  for (std::size_t offset = 0; offset < run;) {
    const uint32_t here = address + static_cast<uint32_t>(offset);
    const unsigned size = AlignedPiece(here, run - offset);
    // Cleared first because memcpy fills just the low size bytes, and the rest is passed to the
    // device along with them.
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, size);
    TargetWrite(target, here, size, value);
    offset += size;
  }
  return run;
}

std::optional<std::pair<PciLocation, uint8_t>> PciTree::ConfigDataTarget(uint16_t port,
                                                                         unsigned size) const {
  if (port < kConfigDataPort || port > kConfigDataPort + 3) return std::nullopt;
  const unsigned offset = port - kConfigDataPort;
  // With the enable bit clear, or an access that runs past the data dword, this is no
  // configuration cycle, and the callers go on to ordinary I/O decode.
  if ((configAddress_ & kConfigEnable) == 0 || offset + size > 4) return std::nullopt;
  PciLocation at;
  at.bus = static_cast<uint8_t>(configAddress_ >> 16);
  at.device = static_cast<uint8_t>((configAddress_ >> 11) & 0x1F);
  at.function = static_cast<uint8_t>((configAddress_ >> 8) & 0x7);
  // Address 0x80011A04 selects bus 1, device 3, function 2 and register 0x04; two bytes at port
  // 0xCFE have offset 2 and so reach register 0x06.
  return std::pair{at, static_cast<uint8_t>((configAddress_ & 0xFC) + offset)};
}

PciTree::IoRoute PciTree::WalkIo(uint16_t port) const {
  IoRoute route;
  CollectIo(root_, port, IsVgaPort(port), true, route);
  return route;
}

const PciTree::IoRoute& PciTree::RouteIo(uint16_t port) {
  KeptIo& kept = keptIo_[port % kKeptIoPorts];
  // The slot is picked by port modulo kKeptIoPorts, so ports that share a slot replace one another
  // and the stored port has to be compared too. The reference returned stays meaningful until the
  // slot is filled again.
  if (kept.generation != PciFunction::DecodeGeneration() || kept.port != port) {
    kept.route = WalkIo(port);
    kept.port = port;
    kept.generation = PciFunction::DecodeGeneration();
  }
  return kept.route;
}

// The cycle offered along a complete route, as OfferIo offers it.
bool PciTree::OfferIoRoute(const IoRoute& route, bool write, uint16_t port, unsigned size,
                           uint32_t& value) {
  for (unsigned i = 0; i < route.count; ++i) {
    const IoOffer& offer = route.offers[i];
    PciFunction& fn = *offer.fn;
    if (offer.legacy) {
      const bool claimed = write ? fn.LegacyIoWrite(port, size, value) : fn.LegacyIoRead(port, size, value);
      if (claimed) return true;
      // A declined legacy offer passes the cycle to the next decoder on the list; an I/O BAR below
      // ends it.
      continue;
    }
    if (write) {
      fn.BarWrite(offer.bar, port - offer.base, size, value);
    } else {
      value = static_cast<uint32_t>(fn.BarRead(offer.bar, port - offer.base, size));
    }
    return true;
  }
  return false;
}

bool PciTree::IoRead(uint16_t port, unsigned size, uint32_t& value) {
  // Only a full dword reaches the address register. A narrower access to the same port is an
  // ordinary I/O cycle and may be claimed by a device.
  if (port == kConfigAddressPort && size == 4) {
    value = configAddress_;
    return true;
  }
  if (const auto target = ConfigDataTarget(port, size)) {
    value = ConfigRead(target->first, target->second, size, Actor::Emulator);
    return true;
  }
  if (addressMap_ != nullptr && !addressMap_->ForwardsIo(port, false)) return false;
  // A copy: a decoder the cycle is offered to may itself reach the tree.
  if (const IoRoute route = RouteIo(port); route.complete) {
    // Read into a local so that the caller's value stays as it was when the handlers decline.
    uint32_t read = 0;
    if (!OfferIoRoute(route, false, port, size, read)) return false;
    value = read;
    return true;
  }
  // The route held more decoders than fit in its list, so the hierarchy is walked for this cycle
  // instead.
  IoCycle cycle{false, port, size, 0, IsVgaPort(port)};
  if (!OfferIo(root_, cycle, true)) return false;
  value = cycle.value;
  return true;
}

bool PciTree::IoWrite(uint16_t port, unsigned size, uint32_t value) {
  if (port == kConfigAddressPort && size == 4) {
    // Masked when stored, so a write of 0xFFFFFFFF reads back as 0x80FFFFFC and ConfigDataTarget
    // sees a dword register.
    configAddress_ = value & kConfigAddressBits;
    return true;
  }
  if (const auto target = ConfigDataTarget(port, size)) {
    ConfigWrite(target->first, target->second, size, value, Actor::Emulator);
    return true;
  }
  if (addressMap_ != nullptr && !addressMap_->ForwardsIo(port, true)) return false;
  // Copied for the same reason as in IoRead: a handler that reaches the tree again could refill
  // the slot while the route is being followed.
  if (const IoRoute route = RouteIo(port); route.complete) {
    return OfferIoRoute(route, true, port, size, value);
  }
  IoCycle cycle{true, port, size, value, IsVgaPort(port)};
  return OfferIo(root_, cycle, true);
}

}  // namespace bench
