#include "Bench/DisplayPath.h"

#include "Bench/Machine.h"

namespace bench {
namespace {

constexpr uint8_t kBar0 = 0x10;
constexpr uint8_t kRomBar = 0x30;
constexpr uint32_t kRomAddressBits = 0xFFFFF800u;
constexpr uint64_t kFourGiB = 1ull << 32;

// What the BAR reads after the all-ones sizing write, flag bits cleared:
// the value a parked BAR keeps.
uint64_t SizingMask(const BarSpec& bar) {
  if (bar.kind == BarKind::Io) {
    const uint64_t space = bar.io16 ? 0x10000ull : kFourGiB;
    return (space - bar.size) & (space - 1) & ~uint64_t{0x3};
  }
  const uint64_t space = bar.kind == BarKind::Memory64 ? ~0ull : kFourGiB - 1;
  return ~(bar.size - 1) & space & ~uint64_t{0xF};
}

std::string PoolOf(const BarSpec& bar) {
  if (bar.kind == BarKind::Io) return "I/O";
  return bar.prefetchable ? "prefetchable" : "memory";
}

// Why the module could not place it: what the BAR is, then what is left.
std::string WhyParked(const BarSpec& bar) {
  if (bar.memoryTypeBits && *bar.memoryTypeBits != 0 && *bar.memoryTypeBits != 2) {
    return "memory type " + std::to_string(*bar.memoryTypeBits) + " is reserved: not placed";
  }
  if (bar.kind == BarKind::Memory64 && bar.size >= kFourGiB) {
    return "4 GiB or more: nothing is placed above 4 GiB, and it does not fit below";
  }
  if (bar.kind == BarKind::Io) return "no room left in the I/O pool below port 0x10000";
  return "no room left in the " + PoolOf(bar) + " pool below 0xFEC00000";
}

BarOutcome ReadBar(const PciFunction& fn, unsigned index) {
  BarOutcome bar;
  bar.index = index;
  bar.spec = fn.Bar(index);
  const uint8_t reg = static_cast<uint8_t>(kBar0 + 4 * index);
  const bool io = bar.spec.kind == BarKind::Io;
  uint64_t value = fn.Peek(reg, 4) & (io ? ~0x3u : ~0xFu);
  if (bar.spec.kind == BarKind::Memory64) value |= uint64_t{fn.Peek(static_cast<uint8_t>(reg + 4), 4)} << 32;
  bar.value = value;
  bar.pool = PoolOf(bar.spec);
  bar.parked = value == SizingMask(bar.spec);
  if (bar.parked) bar.parkedWhy = WhyParked(bar.spec);
  return bar;
}

BridgeOutcome ReadBridge(const Machine& machine, const PciFunction& bridge) {
  BridgeOutcome out;
  if (const auto at = machine.pci.LocationOf(bridge)) out.at = *at;
  out.primary = bridge.PrimaryBus();
  out.secondary = bridge.SecondaryBusNumber();
  out.subordinate = bridge.SubordinateBusNumber();
  out.io = bridge.IoWindow();
  out.memory = bridge.MemoryWindow();
  out.prefetchable = bridge.PrefetchableWindow();
  out.vgaEnable = bridge.VgaEnable();
  out.command = bridge.Command();
  return out;
}

bool Covers(const std::optional<PciFunction::Window>& window, uint64_t first, uint64_t last) {
  return window && window->base <= first && last <= window->limit;
}

// Whether the bridge forwards all of the BAR's range: I/O through its I/O
// window, memory through either memory window.
bool Forwards(const BridgeOutcome& bridge, const BarOutcome& bar) {
  const uint64_t first = bar.value & ~(bar.spec.size - 1);
  const uint64_t last = first + bar.spec.size - 1;
  if (bar.spec.kind == BarKind::Io) return Covers(bridge.io, first, last);
  return Covers(bridge.memory, first, last) || Covers(bridge.prefetchable, first, last);
}

}  // namespace

std::optional<DisplayPath> ReadDisplayPath(const Machine& machine, PciLocation controller) {
  const PciFunction* fn = machine.pci.Resolve(controller);
  if (fn == nullptr) return std::nullopt;
  DisplayPath path;
  path.controller = controller;
  path.command = fn->Command();
  for (unsigned index = 0; index < fn->BarCount(); ++index) {
    if (fn->Bar(index).kind != BarKind::None) path.bars.push_back(ReadBar(*fn, index));
  }
  if (!fn->IsBridge()) {
    path.rom.size = fn->ExpansionRomSize();
    path.rom.value = fn->Peek(kRomBar, 4) & kRomAddressBits;
    path.rom.used = !(controller.bus == 0 && controller.device == 1 && controller.function == 0);
    path.rom.placed = path.rom.size != 0 && path.rom.value != 0;
  }
  for (const PciBus* bus = fn->Segment(); bus != nullptr && bus->Bridge() != nullptr;
       bus = bus->Bridge()->Segment()) {
    path.bridges.insert(path.bridges.begin(), ReadBridge(machine, *bus->Bridge()));
  }
  for (BarOutcome& bar : path.bars) {
    if (bar.parked) continue;
    for (const BridgeOutcome& bridge : path.bridges) {
      if (!Forwards(bridge, bar)) {
        bar.notForwardedBy = bridge.at;
        break;
      }
    }
  }
  return path;
}

}  // namespace bench
