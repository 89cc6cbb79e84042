/*
 * Checks reported memory and PCI configuration writes against a map of permitted targets and keeps
 * a violation for what falls outside. Enable hands the guard to the memory and PCI objects. Their
 * write paths then call the Check methods, which count the write, ask AllowsMemory or
 * AllowsConfig, and append to one shared list that Describe turns into text. The map is derived
 * from live state (allocations, HOBs, BARs, bus numbers), so a check must run before its write
 * takes effect. Both halves rely on WalkSearchOrder, which finds the display controller and the
 * bridges above it and is cached until the topology changes.
 */
#include "Bench/Memory/WriteGuard.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Bench/Cpu/Processor.h"
#include "Bench/Memory/Flash.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/MemoryMap.h"
#include "Bench/Pci/PciTree.h"
#include "Bench/Pei/PeiFoundation.h"
#include "PiHob.h"

namespace bench {
namespace {

namespace mm = memory_map;

// Held in 64 bits, like all range arithmetic here, so that an exclusive end of exactly 4 GiB does
// not become 0.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;
constexpr uint64_t kPageSize = 0x1000;

// The fixed part of the memory map: the first MiB, and the caller's stack
// with the staging area above it.
constexpr uint64_t kLowMemoryEnd = PhysicalMemory::kLowMemoryEnd;
// AllowsMemory and AllowedRanges treat stack and staging as a single interval. With a gap between
// them, writes into the gap would be accepted too.
static_assert(mm::kStackTop == mm::kStagingBase, "the stack and the staging area are one range");
constexpr uint64_t kEnvironmentWritableBegin = mm::kStackBottom;
constexpr uint64_t kEnvironmentWritableEnd = uint64_t{mm::kStagingBase} + mm::kStagingSize;

constexpr uint16_t kClassWordPciBridge = 0x0604;
constexpr uint8_t kRegClassWord = 0x0A;
constexpr uint8_t kRegSecondaryBus = 0x19;
constexpr uint8_t kNoBus = 0xFF;  // what a bus number register reads where nothing answers

constexpr PciLocation kIntegratedController{0, 1, 0};
constexpr PciLocation kFamily17hRootPort{0, 1, 3};
constexpr PciLocation kFamily15hRootPort{0, 2, 4};
constexpr PciLocation kNorthbridgeAddressMap{0, 0x18, 1};
constexpr uint8_t kRootPortDownstreamDevice = 0;
constexpr uint8_t kRootPortDownstreamFunction = 2;
constexpr uint8_t kPreparedDevices = 5;  // devices 0-4, function 0, of the downstream bus

constexpr uint8_t kFamily15h = 0x15;
constexpr uint8_t kFamily17h = 0x17;
// Matches no family test in AllowsConfig, so the root port and northbridge rows stay closed.
constexpr uint8_t kOtherFamily = 0xFF;

using RegisterSet = std::bitset<256>;

struct RegisterSpan {
  uint8_t first;
  uint8_t last;  // inclusive
};


constexpr std::array<RegisterSpan, 1> kBusNumbers = {{{0x18, 0x1A}}};
constexpr std::array<RegisterSpan, 5> kPathBridge = {
    {{0x04, 0x05}, {0x18, 0x1A}, {0x1C, 0x1D}, {0x20, 0x2F}, {0x3E, 0x3F}}};
constexpr std::array<RegisterSpan, 2> kDisplayController = {{{0x04, 0x05}, {0x10, 0x33}}};
constexpr std::array<RegisterSpan, 1> kRootPortWindow = {{{0x24, 0x27}}};
constexpr std::array<RegisterSpan, 1> kPreparedCommand = {{{0x04, 0x07}}};
// Rows become sets of single bytes, so neighbouring entries merge: a 4-byte access at 0x42 spans
// the first two entries and is still allowed.
constexpr std::array<RegisterSpan, 8> kNorthbridge = {{{0x40, 0x43},
                                                       {0x44, 0x47},
                                                       {0x80, 0x83},
                                                       {0x84, 0x87},
                                                       {0x88, 0x8B},
                                                       {0x8C, 0x8F},
                                                       {0xC0, 0xC3},
                                                       {0xC4, 0xC7}}};

// The registers of a row of the map, as a set built once.
template <const auto& Spans>
const RegisterSet& Row() {
  // Each span table instantiates its own Row and thus its own static set, filled on first use and
  // shared by later calls.
  static const RegisterSet row = [] {
    RegisterSet set;
    for (const RegisterSpan& span : Spans) {
      // The counter is wider than the span's bytes: a uint8_t could never pass a last value of
      // 0xFF and the loop would not end.
      for (unsigned reg = span.first; reg <= span.last; ++reg) set.set(reg);
    }
    return set;
  }();
  return row;
}

constexpr uint8_t kRegIdentification = 0x00;
constexpr uint32_t kNoFunction = 0xFFFFFFFF;

// Two bytes from 0x0A put the subclass in the low byte and the base class in the high one, so a
// PCI-to-PCI bridge (class 06, subclass 04) reads 0x0604.
uint16_t ClassWord(const PciFunction& fn) { return static_cast<uint16_t>(fn.ConfigRead(kRegClassWord, 2)); }

// functions sorted by address.
bool Contains(const std::vector<const PciFunction*>& functions, const PciFunction* fn) {
  // std::less gives pointers to unrelated objects a total order, which the built-in < does not
  // promise. It has to be the same ordering SortByAddress uses, or the binary search misses
  // entries.
  return std::binary_search(functions.begin(), functions.end(), fn, std::less<>{});
}

void SortByAddress(std::vector<const PciFunction*>& functions) {
  std::sort(functions.begin(), functions.end(), std::less<>{});
}

// An access running past the register space is refused: register 0xFE with size 4 reaches byte
// 0x100, which has no bit in the set.
bool AllowsEveryByte(const RegisterSet& allowed, uint8_t reg, unsigned size) {
  for (unsigned byte = reg; byte < reg + size; ++byte) {
    if (byte >= allowed.size() || !allowed.test(byte)) return false;
  }
  return true;
}

// Fills the low-order bytes first on a little-endian host: bytes 34 12 give 0x1234. Bytes past the
// eighth are dropped, and an empty span gives 0.
uint64_t LittleValue(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof(value)));
  return value;
}

std::string ActorName(Actor actor) { return std::string(ToString(actor)); }

}  // namespace

// ---------------------------------------------------------------------------

WriteGuard::WriteGuard(PhysicalMemory& memory, PciTree& pci, const PeiFoundation& pei, const Processor& cpu,
                       const PlatformRegisters& platform)
    : memory_(memory), pci_(pci), pei_(pei), cpu_(cpu), platform_(platform) {}

// Detaches the guard so that neither object keeps a pointer to a destroyed one. Both must
// therefore outlive the guard.
WriteGuard::~WriteGuard() { Disable(); }

// Violations and counters carry over from an earlier enabled period. Clear empties the violations
// but leaves the counters.
void WriteGuard::Enable() {
  enabled_ = true;
  memory_.SetWriteGuard(this);
  pci_.SetWriteGuard(this);
}

void WriteGuard::Disable() {
  enabled_ = false;
  memory_.SetWriteGuard(nullptr);
  pci_.SetWriteGuard(nullptr);
}

// Bench writes have no counter, because Count ignores that actor. The final return covers a value
// outside the enumeration.
uint64_t WriteGuard::CheckedMemoryWrites(Actor actor) const {
  switch (actor) {
    case Actor::Module:
      return checkedModule_;
    case Actor::Emulator:
      return checkedEmulator_;
    case Actor::Bench:
      return 0;
  }
  return 0;
}

void WriteGuard::Count(Actor actor) {
  if (actor == Actor::Module) ++checkedModule_;
  if (actor == Actor::Emulator) ++checkedEmulator_;
}

// ---------------------------------------------------------------------------
// Memory.

// The parts of a BAR's range that memory cycles reach through the bridges
// above it: each forwards what lies in its memory or prefetchable window,
// and nothing while its memory decoding is off. (The legacy VGA window that
// VGA Enable forwards lies below every BAR the map counts.)
std::vector<WriteGuard::Range> WriteGuard::ReachedThroughPath(std::span<const PciFunction* const> path,
                                                              Range range) {
  // Starts with the whole range and intersects it with each bridge in turn, so an empty path (a
  // controller on the root bus) leaves it whole. Example: [0xE0000000, 0xF0000000) behind a bridge
  // whose only window is 0xE0000000-0xE7FFFFFF becomes [0xE0000000, 0xE8000000).
  std::vector<Range> reached = {range};
  for (const PciFunction* bridge : path) {
    std::vector<Range> forwarded;
    if (bridge->MemoryDecode()) {
      for (const std::optional<PciFunction::Window>& window :
           {bridge->MemoryWindow(), bridge->PrefetchableWindow()}) {
        if (!window) continue;
        for (const Range& part : reached) {
          const uint64_t begin = std::max(part.begin, window->base);
          // The window limit is inclusive while Range ends are exclusive, hence the + 1.
          const uint64_t end = std::min(part.end, window->limit + 1);
          if (begin < end) forwarded.push_back({begin, end});
        }
      }
    }
    // A bridge with decoding off, or with no window, leaves nothing here, and the bridges after it
    // cannot bring anything back. Overlapping windows may yield overlapping parts, which
    // OutsideStretches tolerates.
    reached = std::move(forwarded);
  }
  return reached;
}

// Built afresh on each call, since allocations, HOBs and BAR settings can change between two
// writes. The ranges may overlap or touch; they are not merged.
std::vector<WriteGuard::Range> WriteGuard::AllowedRanges() const {
  std::vector<Range> ranges = {{0, kLowMemoryEnd}, {kEnvironmentWritableBegin, kEnvironmentWritableEnd}};
  for (const PageAllocation& allocation : pei_.Allocations()) {
    ranges.push_back({allocation.base, allocation.base + allocation.pages * kPageSize});
  }
  // Every HOB between the PHIT and the end of the list came from CreateHob.
  const std::vector<HobRecord> hobs = pei_.Hobs();
  // Index 0 is the PHIT, which stays outside the map. For a later HOB at address A with length
  // 0x30, the range is [A + 8, A + 0x30).
  for (std::size_t i = 1; i < hobs.size(); ++i) {
    const HobRecord& hob = hobs[i];
    if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    ranges.push_back(
        {uint64_t{hob.address} + sizeof(EFI_HOB_GENERIC_HEADER), uint64_t{hob.address} + hob.length});
  }
  const SearchOrder& order = WalkSearchOrder(platform_.Get(mm::kPlatformIgpuByte) != 0);
  if (const PciFunction* display = order.controller; display != nullptr && display->MemoryDecode()) {
    for (unsigned index = 0; index < display->BarCount(); ++index) {
      const BarSpec& bar = display->Bar(index);
      if (bar.kind != BarKind::Memory32 && bar.kind != BarKind::Memory64) continue;
      const uint64_t base = display->BarAddress(index);
      // Below the top of memory DRAM answers, not the BAR.
      if (base < memory_.TopOfMemory() || base >= kAddressSpaceEnd) continue;
      for (const Range& reached : ReachedThroughPath(order.path, {base, std::min(base + bar.size, kAddressSpaceEnd)})) {
        ranges.push_back(reached);
      }
    }
  }
  // OutsideStretches makes one forward pass over the ranges and would report allowed bytes if they
  // were out of order.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  return ranges;
}

// Splits the write where it wraps, then subtracts the allowed ranges from each piece. Example:
// 0x20 bytes at 0xFFFFFFF0 give [0xFFFFFFF0, 4 GiB) and [0, 0x10); the second lies in low memory
// and yields nothing. Results follow the order of the write, with the piece up to 4 GiB ahead of
// the wrapped one.
std::vector<WriteGuard::Range> WriteGuard::OutsideStretches(uint32_t address, uint64_t length) const {
  std::vector<Range> outside;
  if (length == 0) return outside;
  // The pieces of the write below 4 GiB (it may wrap once).
  std::array<Range, 2> pieces{};
  std::size_t pieceCount = 0;
  // A write longer than 4 GiB has touched every address already, so capping the length loses
  // nothing and keeps it to two pieces.
  const uint64_t end = uint64_t{address} + std::min(length, kAddressSpaceEnd);
  pieces[pieceCount++] = {address, std::min(end, kAddressSpaceEnd)};
  if (end > kAddressSpaceEnd) pieces[pieceCount++] = {0, end - kAddressSpaceEnd};

  const std::vector<Range> allowed = AllowedRanges();
  for (std::size_t p = 0; p < pieceCount; ++p) {
    // This is the first byte of the piece not yet accounted for. For 0x20 bytes at 0xFFFF0, the
    // low-memory range moves it to 0x100000, and unless another range covers the rest, [0x100000,
    // 0x100010) is reported.
    uint64_t at = pieces[p].begin;
    const uint64_t pieceEnd = pieces[p].end;
    for (const Range& range : allowed) {
      if (at >= pieceEnd) break;
      if (range.end <= at) continue;
      if (range.begin > at) outside.push_back({at, std::min(range.begin, pieceEnd)});
      at = std::max(at, range.end);
    }
    if (at < pieceEnd) outside.push_back({at, pieceEnd});
  }
  return outside;
}

// The fast paths only ever accept. Anything they do not settle, including a zero length at an
// address outside the map, is decided by OutsideStretches.
bool WriteGuard::AllowsMemory(uint32_t address, uint64_t length) const {
  const uint64_t end = uint64_t{address} + length;
  // The writes that nearly every call makes, decided without the dynamic map.
  if (end <= kLowMemoryEnd) return true;
  if (address >= kEnvironmentWritableBegin && end <= kEnvironmentWritableEnd) return true;
  return OutsideStretches(address, length).empty();
}

void WriteGuard::RecordMemory(Actor actor, MemoryWriteKind kind, Range stretch, uint64_t value,
                              const std::optional<EmulatorLocation>& where) {
  WriteViolation violation;
  violation.space = WriteViolation::Space::Memory;
  violation.actor = actor;
  violation.kind = kind;
  // Stretches begin below 4 GiB, so the narrowing drops no bits.
  violation.address = static_cast<uint32_t>(stretch.begin);
  violation.length = stretch.end - stretch.begin;
  violation.value = value;
  violation.where = where;
  violations_.push_back(violation);
}

// Counting comes first so that permitted writes are counted as well. The location is queried once
// and shared by all stretches, since they stem from one write.
void WriteGuard::CheckStore(Actor actor, uint32_t address, uint64_t length, std::span<const uint8_t> bytes,
                            const LocationQuery& where) {
  Count(actor);
  if (AllowsMemory(address, length)) return;
  std::optional<EmulatorLocation> location;
  if (where) location = where();
  for (const Range& stretch : OutsideStretches(address, length)) {
    // The remainder undoes a wrap. A write from 0xFFFFFFF0 whose stretch begins at 0x100000 has
    // offset 0x100010; the unsigned subtraction underflows, but 4 GiB divides its modulus, so the
    // result holds.
    const uint64_t offset = (stretch.begin - address) % kAddressSpaceEnd;
    const uint64_t stretchLength = stretch.end - stretch.begin;
    std::span<const uint8_t> written;
    // When the caller supplied fewer bytes than the write covers, a stretch beyond them is
    // recorded with value 0.
    if (offset < bytes.size()) {
      written = bytes.subspan(static_cast<std::size_t>(offset));
      written = written.first(static_cast<std::size_t>(std::min<uint64_t>(written.size(), stretchLength)));
    }
    RecordMemory(actor, MemoryWriteKind::Store, stretch, LittleValue(written), location);
  }
}

void WriteGuard::CheckFill(Actor actor, uint32_t address, uint64_t length, uint8_t value) {
  Count(actor);
  if (AllowsMemory(address, length)) return;
  for (const Range& stretch : OutsideStretches(address, length)) {
    RecordMemory(actor, MemoryWriteKind::Fill, stretch, value, std::nullopt);
  }
}

void WriteGuard::CheckCopy(Actor actor, uint32_t destination, uint32_t source, uint64_t length) {
  Count(actor);
  if (AllowsMemory(destination, length)) return;
  for (const Range& stretch : OutsideStretches(destination, length)) {
    const auto offset = static_cast<uint32_t>(stretch.begin - destination);  // modulo 4 GiB
    // Moves the source along with the stretch: copying 0x20 bytes from 0x200000 to 0xFFFF0 with a
    // stretch at 0x100000 records 0x200010. The sum wraps at 4 GiB as addresses do.
    RecordMemory(actor, MemoryWriteKind::Copy, stretch, static_cast<uint32_t>(source + offset), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Configuration space.

bool WriteGuard::RoutedIntegratedOn() const {
  // Goes through PhysicalMemory instead of asking platform_, so the answer is whatever decodes
  // that address now.
  return memory_.Read(mm::kPlatformIgpuByte, 1, Actor::Bench) != 0;
}

// The returned reference points into the cache slot for this reading and holds until a later call
// with the same reading walks a changed topology. The two readings have separate slots, so asking
// for one does not disturb the other.
const WriteGuard::SearchOrder& WriteGuard::WalkSearchOrder(bool integratedOn) const {
  // The walk goes by the topology alone (not by bus numbers): kept until it
  // changes.
  std::optional<KeptSearchOrder>& kept = searchOrders_[integratedOn ? 1 : 0];
  if (kept && kept->generation == PciFunction::TopologyGeneration()) return kept->order;
  SearchOrder order;
  // Depth first, as the device search meets functions; true once the
  // controller is found.
  const auto walk = [&](const auto& self, const PciBus& bus, bool root) -> bool {
    for (const PciBus::Slot& slot : bus.Slots()) {
      const PciFunction* fn = slot.fn.get();
      // Identification 0xFFFFFFFF is what a missing function reads: the
      // search takes it for none.
      if (fn->ConfigRead(kRegIdentification, 4) == kNoFunction) continue;
      // The class word decides whether the search counts this as a bridge, while IsBridge decides
      // whether there is a bus to descend into. A function passing only the first test is recorded
      // as met but never joins the path.
      if (ClassWord(*fn) == kClassWordPciBridge) {
        order.bridgesMet.push_back(fn);
        if (!fn->IsBridge()) continue;  // nothing lies behind it
        // Pushed before the descent and popped only when it fails. On success each level returns
        // at once, leaving exactly the chain of bridges from the root bus down to the controller.
        order.path.push_back(fn);
        if (self(self, slot.fn->SecondaryBus(), false)) return true;
        order.path.pop_back();
        continue;
      }
      // Only 0:1.0 on the root bus is gated; the same device and function behind a bridge is not.
      // The test follows the bridge branch, so it never stops a descent.
      const bool gated = root && !integratedOn && slot.device == kIntegratedController.device &&
                         slot.function == kIntegratedController.function;
      if (fn->IsVgaClass() && !gated) {
        order.controller = fn;
        return true;
      }
    }
    return false;
  };
  // The result is not needed: without a controller the pointer stays null, the path is empty
  // again, and bridgesMet holds all bridges encountered.
  walk(walk, pci_.Root(), true);
  SortByAddress(order.bridgesMet);
  order.pathMembers = order.path;
  SortByAddress(order.pathMembers);
  kept = KeptSearchOrder{std::move(order), PciFunction::TopologyGeneration()};
  return kept->order;
}

// Follows the register's reading alone, whereas AllowsConfig may also accept the controller found
// under the routed reading.
const PciFunction* WriteGuard::DisplayController() const {
  return WalkSearchOrder(platform_.Get(mm::kPlatformIgpuByte) != 0).controller;
}

// Bits 20-27 of EAX hold the extended family, which is added to a base family of 0xF: 0x00800F00
// gives 8, and 0xF + 8 is 17h. The base family itself is not tested.
uint8_t WriteGuard::FamilyCode() const {
  const uint32_t extendedFamily = (cpu_.PeekCpuid(0x80000001).eax >> 20) & 0xFF;
  if (extendedFamily == 6) return kFamily15h;
  if (extendedFamily == 8) return kFamily17h;
  return kOtherFamily;
}

// Read anew on each call, because the module can renumber buses between writes.
uint8_t WriteGuard::SecondaryBusAt(PciLocation at) const {
  const PciFunction* fn = pci_.Resolve(at);
  return fn != nullptr ? static_cast<uint8_t>(fn->ConfigRead(kRegSecondaryBus, 1)) : kNoBus;
}

// Adds to the set without clearing it, so rows from several calls combine. A bridge on the path is
// also one the search met and receives both rows.
void WriteGuard::AllowSearchRows(const PciFunction& fn, bool integratedOn, RegisterSet& allowed) const {
  const SearchOrder& order = WalkSearchOrder(integratedOn);
  if (Contains(order.bridgesMet, &fn)) allowed |= Row<kBusNumbers>();
  if (Contains(order.pathMembers, &fn)) allowed |= Row<kPathBridge>();
  if (&fn == order.controller) allowed |= Row<kDisplayController>();
}

// The map is a union of rows: the rows that cost least are taken first, and
// the rest only while some byte of the access is still outside.
bool WriteGuard::AllowsConfig(PciLocation at, uint8_t reg, unsigned size) const {
  // Permissions accumulate here across the stages below, so an access may be covered by bytes from
  // different rows.
  RegisterSet allowed;
  const PciFunction* fn = pci_.Resolve(at);
  const bool registerReading = platform_.Get(mm::kPlatformIgpuByte) != 0;
  if (fn != nullptr) AllowSearchRows(*fn, registerReading, allowed);
  if (AllowsEveryByte(allowed, reg, size)) return true;
  const uint8_t family = FamilyCode();
  const bool preparesRootPort = family == kFamily15h || family == kFamily17h;
  if (preparesRootPort) {
    const PciLocation rootPort = family == kFamily17h ? kFamily17hRootPort : kFamily15hRootPort;
    if (at == rootPort) allowed |= Row<kRootPortWindow>();
  }
  if (family == kFamily15h && at == kNorthbridgeAddressMap) allowed |= Row<kNorthbridge>();
  if (AllowsEveryByte(allowed, reg, size)) return true;

  // Device and function are tested first to avoid needless bus number reads. Example for 17h:
  // 0:1.3 reads secondary bus 1 and 1:0.2 reads 2, so a dword at register 0x04 of 2:3.0 is
  // allowed. If nothing answers at either step, the bus compared is 0xFF.
  if (preparesRootPort && at.device < kPreparedDevices && at.function == 0) {
    const PciLocation rootPort = family == kFamily17h ? kFamily17hRootPort : kFamily15hRootPort;
    const PciLocation downstreamBridge{SecondaryBusAt(rootPort), kRootPortDownstreamDevice,
                                       kRootPortDownstreamFunction};
    if (at.bus == SecondaryBusAt(downstreamBridge)) allowed |= Row<kPreparedCommand>();
  }
  // The platform byte as a read is routed, where it differs from the register.
  if (fn != nullptr && !AllowsEveryByte(allowed, reg, size)) {
    // Left until last because it costs a memory read and perhaps a second walk. If both readings
    // agree, the same rows would only be added again.
    const bool routedReading = RoutedIntegratedOn();
    if (routedReading != registerReading) AllowSearchRows(*fn, routedReading, allowed);
  }
  return AllowsEveryByte(allowed, reg, size);
}

// The actor is fixed because the module's configuration writes are what this check is for. An
// access that is only partly allowed is recorded whole, not split into stretches as memory writes
// are.
void WriteGuard::CheckConfigWrite(PciLocation at, uint8_t reg, unsigned size, uint32_t value) {
  ++checkedConfig_;
  if (AllowsConfig(at, reg, size)) return;
  WriteViolation violation;
  violation.space = WriteViolation::Space::Config;
  violation.actor = Actor::Module;
  violation.value = value;
  violation.pci = at;
  violation.reg = reg;
  violation.size = static_cast<uint8_t>(size);
  violations_.push_back(violation);
}

// ---------------------------------------------------------------------------

std::string Describe(const WriteViolation& violation) {
  // snprintf cuts longer text to fit and terminates it. The zeroed buffer also makes a memory
  // violation of unknown kind come out as an empty string.
  std::array<char, 256> line{};
  if (violation.space == WriteViolation::Space::Config) {
    // The value is padded to two hex digits per byte, so a 2-byte write of 0x7 prints as 0x0007.
    std::snprintf(line.data(), line.size(),
                  "%s wrote configuration %02X:%02X.%X register 0x%02X (%u bytes) = 0x%0*" PRIX64,
                  ActorName(violation.actor).c_str(), violation.pci.bus, violation.pci.device,
                  violation.pci.function, violation.reg, violation.size, 2 * violation.size, violation.value);
    return line.data();
  }
  std::string who = ActorName(violation.actor);
  if (violation.where) {
    std::array<char, 64> at{};
    std::snprintf(at.data(), at.size(), " at CS:EIP %04X:%08" PRIX32 " (%s)", violation.where->cs,
                  violation.where->eip, violation.where->realMode ? "real mode" : "protected mode");
    who += at.data();
  }
  // The printed range is inclusive. Recorded stretches are never empty, so subtracting 1 stays
  // within the stretch, and 64-bit arithmetic keeps the sum from wrapping.
  const uint64_t last = violation.address + violation.length - 1;
  switch (violation.kind) {
    case MemoryWriteKind::Store:
      std::snprintf(line.data(), line.size(), "%s stored 0x%" PRIX64 " at 0x%08" PRIX32 "-0x%08" PRIX64,
                    who.c_str(), violation.value, violation.address, last);
      break;
    case MemoryWriteKind::Fill:
      std::snprintf(line.data(), line.size(), "%s filled 0x%08" PRIX32 "-0x%08" PRIX64 " with 0x%02" PRIX64,
                    who.c_str(), violation.address, last, violation.value);
      break;
    case MemoryWriteKind::Copy:
      std::snprintf(line.data(), line.size(),
                    "%s copied to 0x%08" PRIX32 "-0x%08" PRIX64 " from 0x%08" PRIX64, who.c_str(),
                    violation.address, last, violation.value);
      break;
  }
  return line.data();
}

std::string Describe(std::span<const WriteViolation> violations) {
  std::string text;
  // The last line ends with a newline too; an empty list gives an empty string.
  for (const WriteViolation& violation : violations) text += Describe(violation) + "\n";
  return text;
}

}  // namespace bench
