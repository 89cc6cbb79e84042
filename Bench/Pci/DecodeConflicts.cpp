#include "Bench/Pci/DecodeConflicts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "Bench/HexText.h"
#include "Bench/Pci/PciFunction.h"

namespace bench {
namespace {

constexpr uint64_t kMemorySpaceEnd = uint64_t{1} << 32;
constexpr uint64_t kIoSpaceEnd = uint64_t{1} << 16;

struct Claim {
  DecoderRange range;
  bool window;  // a bridge's forwarding window
};

// The decoders of one segment in one space, as they stand.
class SegmentClaims {
 public:
  explicit SegmentClaims(uint64_t spaceEnd) : spaceEnd_(spaceEnd) {}

  void Add(const PciFunction& fn, PciLocation at, DecoderId decoder, uint64_t first,
           uint64_t size, bool window = false) {
    if (size == 0) return;
    const uint64_t last = first > ~uint64_t{0} - (size - 1) ? ~uint64_t{0} : first + (size - 1);
    AddRange(fn, at, decoder, first, last, window);
  }
  void AddWindow(const PciFunction& fn, PciLocation at, DecoderId decoder,
                 const std::optional<PciFunction::Window>& window) {
    if (window) AddRange(fn, at, decoder, window->base, window->limit, true);
  }

  // Sorted by first address, each claim against the one before it that
  // reaches highest.
  void Collect(DecodeSpace space, std::vector<DecodeConflict>& out) {
    std::ranges::stable_sort(claims_, {}, [](const Claim& claim) { return claim.range.first; });
    const Claim* reach = nullptr;
    for (const Claim& claim : claims_) {
      if (reach != nullptr && claim.range.first <= reach->range.last &&
          !(claim.range.fn == reach->range.fn && claim.window && reach->window)) {
        out.push_back({space, reach->range, claim.range});
      }
      if (reach == nullptr || claim.range.last > reach->range.last) reach = &claim;
    }
  }

 private:
  void AddRange(const PciFunction& fn, PciLocation at, DecoderId decoder, uint64_t first,
                uint64_t last, bool window) {
    if (first >= spaceEnd_) return;
    claims_.push_back({{at, decoder, first, std::min(last, spaceEnd_ - 1), &fn}, window});
  }

  uint64_t spaceEnd_;
  std::vector<Claim> claims_;
};

DecoderId BarDecoder(unsigned index) {
  return static_cast<DecoderId>(static_cast<unsigned>(DecoderId::Bar0) + index);
}

void AddFunction(const PciFunction& fn, PciLocation at, SegmentClaims& memory, SegmentClaims& io) {
  const bool memoryOn = fn.MemoryDecode();
  const bool ioOn = fn.IoDecode();
  if (!memoryOn && !ioOn) return;
  for (unsigned index = 0; index < fn.BarCount(); ++index) {
    const BarSpec& bar = fn.Bar(index);
    const bool isIo = bar.kind == BarKind::Io;
    const bool isMemory = bar.kind == BarKind::Memory32 || bar.kind == BarKind::Memory64;
    if ((isIo && ioOn) || (isMemory && memoryOn)) {
      (isIo ? io : memory).Add(fn, at, BarDecoder(index), fn.BarAddress(index), bar.size);
    }
  }
  if (memoryOn) {
    if (const std::optional<uint32_t> rom = fn.RomAddressIfEnabled()) {
      memory.Add(fn, at, DecoderId::ExpansionRom, *rom, fn.ExpansionRomSize());
    }
  }
  if (!fn.IsBridge()) return;
  if (memoryOn) {
    memory.AddWindow(fn, at, DecoderId::MemoryWindow, fn.MemoryWindow());
    memory.AddWindow(fn, at, DecoderId::PrefetchableWindow, fn.PrefetchableWindow());
  }
  if (ioOn) io.AddWindow(fn, at, DecoderId::IoWindow, fn.IoWindow());
}

void FindOnSegment(const PciBus& bus, uint8_t number, std::vector<DecodeConflict>& out) {
  SegmentClaims memory(kMemorySpaceEnd);
  SegmentClaims io(kIoSpaceEnd);
  for (const PciBus::Slot& slot : bus.Slots()) {
    AddFunction(*slot.fn, PciLocation{number, slot.device, slot.function}, memory, io);
  }
  memory.Collect(DecodeSpace::Memory, out);
  io.Collect(DecodeSpace::Io, out);
  for (PciFunction* bridge : bus.Bridges()) {
    FindOnSegment(bridge->SecondaryBus(), bridge->SecondaryBusNumber(), out);
  }
}

std::string Describe(const DecoderRange& range, int digits) {
  return ToString(range.at) + " " + std::string(ToString(range.decoder)) + " (" +
         Hex(range.first, digits) + "-" + Hex(range.last, digits) + ")";
}

uint64_t PackLocation(const DecoderRange& range) {
  return uint64_t{range.at.bus} << 16 | uint64_t{range.at.device} << 8 | range.at.function;
}

PciLocation UnpackLocation(uint64_t packed) {
  return {static_cast<uint8_t>(packed >> 16), static_cast<uint8_t>(packed >> 8),
          static_cast<uint8_t>(packed)};
}

UnhandledConflictHandler& Handler() {
  static UnhandledConflictHandler handler;
  return handler;
}

}  // namespace

std::vector<DecodeConflict> FindDecodeConflicts(const PciBus& root) {
  std::vector<DecodeConflict> conflicts;
  FindOnSegment(root, 0, conflicts);
  return conflicts;
}

std::string_view ToString(DecoderId decoder) {
  switch (decoder) {
    case DecoderId::Bar0: return "BAR0";
    case DecoderId::Bar1: return "BAR1";
    case DecoderId::Bar2: return "BAR2";
    case DecoderId::Bar3: return "BAR3";
    case DecoderId::Bar4: return "BAR4";
    case DecoderId::Bar5: return "BAR5";
    case DecoderId::ExpansionRom: return "expansion ROM";
    case DecoderId::IoWindow: return "I/O window";
    case DecoderId::MemoryWindow: return "memory window";
    case DecoderId::PrefetchableWindow: return "prefetchable window";
  }
  return "decoder";
}

std::string Describe(const DecodeConflict& conflict) {
  const bool io = conflict.space == DecodeSpace::Io;
  const int digits = io ? 4 : 8;
  return std::string(io ? "ports " : "memory ") + Hex(conflict.OverlapFirst(), digits) + "-" +
         Hex(conflict.OverlapLast(), digits) + " decoded by " + Describe(conflict.first, digits) +
         " and " + Describe(conflict.second, digits);
}

std::string Describe(std::span<const DecodeConflict> conflicts) {
  std::string text;
  for (const DecodeConflict& conflict : conflicts) text += Describe(conflict) + "\n";
  return text;
}

namespace {
// Ranges lie below 4 GiB, so each fits one 64-bit field: first in bits
// 31:0, last in bits 63:32.
uint64_t PackRange(const DecoderRange& range) { return range.first | range.last << 32; }
}  // namespace

Event DecodeConflictEvent(const DecodeConflict& conflict) {
  Event event;
  event.kind = EventKind::DecodeConflict;
  event.actor = Actor::Bench;
  event.width = conflict.space == DecodeSpace::Io ? 1 : 0;
  event.pci = conflict.first.at;
  event.reg = static_cast<uint16_t>(static_cast<unsigned>(conflict.first.decoder) |
                                    static_cast<unsigned>(conflict.second.decoder) << 8);
  event.address = PackRange(conflict.first);
  event.value = PackRange(conflict.second);
  event.extra = PackLocation(conflict.second);
  return event;
}

DecodeConflict DecodeConflictOf(const Event& event) {
  const auto range = [](PciLocation at, unsigned decoder, uint64_t packed) {
    return DecoderRange{at, static_cast<DecoderId>(decoder), packed & 0xFFFFFFFFu, packed >> 32,
                        nullptr};
  };
  return {event.width == 1 ? DecodeSpace::Io : DecodeSpace::Memory,
          range(event.pci, event.reg & 0xFFu, event.address),
          range(UnpackLocation(event.extra), event.reg >> 8, event.value)};
}

UnhandledConflictHandler SetUnhandledConflictHandler(UnhandledConflictHandler handler) {
  return std::exchange(Handler(), std::move(handler));
}

void ReportUnhandledConflicts(std::span<const DecodeConflict> conflicts) {
  if (conflicts.empty()) return;
  const std::string description = Describe(conflicts);
  if (Handler()) {
    Handler()(description);
    return;
  }
  std::fprintf(stderr, "bench: a machine ended with decoders that answer the same addresses:\n%s",
               description.c_str());
  std::abort();
}

}  // namespace bench
