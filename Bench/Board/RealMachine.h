// What the importers of real machines (lspci -vvnn text, a capture of a
// running Linux) share: the state the module meets in PEI and the defaults
// a source that cannot show them leaves to the board.
#pragma once

#include <cstdint>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/MemoryMap.h"

namespace bench {

// TOP_MEM where the source does not show it, and the range the bench boots
// (its BAR pools start at the highest).
inline constexpr uint64_t kDefaultTopOfMemory = 0x80000000ull;
inline constexpr uint64_t kHighestTopOfMemory = 0xE0000000ull;
constexpr bool IsBootableTopOfMemory(uint64_t top) {
  return top >= memory_map::kMinimumTopOfMemory && top <= kHighestTopOfMemory;
}

// The largest I/O BAR a PCI function has: 256 ports. Board files, and what
// the importers make of a real machine, hold no larger one.
inline constexpr uint64_t kMaximumIoBarSize = 256;

// The note each imported board carries about the state it starts in.
inline constexpr const char* kStateInPeiNote =
    "bridges unnumbered, BARs 0, decoding off, windows closed: as the module meets them in PEI";

// The integrated controller, whose VGA BIOS is the platform's firmware
// file: a display controller at 0:1.0 on the root bus.
constexpr bool IsIntegratedController(bool onRootBus, unsigned device, unsigned function, uint32_t classCode) {
  return onRootBus && device == 1 && function == 0 && IsDisplayClassCode(classCode);
}

// The decoders of a PCI-to-PCI bridge: 16- or 32-bit I/O, 32- or 64-bit
// prefetchable memory.
struct BridgeDecoders {
  unsigned ioBits = 32;
  unsigned prefetchableBits = 64;
};

// The decoders the read-only low nibbles of the I/O base (0x1C) and
// prefetchable base (0x24) registers name.
constexpr unsigned IoDecoderBits(uint8_t ioBase) { return (ioBase & 0x0F) == 1 ? 32 : 16; }
constexpr unsigned PrefetchableDecoderBits(uint8_t prefetchableBase) { return (prefetchableBase & 0x0F) == 1 ? 64 : 32; }

// A bridge's window registers as the module meets them: each window closed
// (its base above its limit), with the bridge's own decoders.
std::vector<RegisterPreset> ClosedBridgeWindows(const BridgeDecoders& decoders);

}  // namespace bench
