#include "Bench/Board/RealMachine.h"

namespace bench {
namespace {

constexpr uint8_t kIoBase = 0x1C, kIoLimit = 0x1D;
constexpr uint8_t kMemoryBase = 0x20, kMemoryLimit = 0x22;
constexpr uint8_t kPrefetchableBase = 0x24, kPrefetchableLimit = 0x26;
// The address bits of each window's base at their highest, its limit's at 0.
constexpr uint32_t kIoBaseClosed = 0xF0, kMemoryBaseClosed = 0xFFF0;

}  // namespace

std::vector<RegisterPreset> ClosedBridgeWindows(const BridgeDecoders& decoders) {
  const uint32_t io = decoders.ioBits == 32 ? 1 : 0;
  const uint32_t prefetchable = decoders.prefetchableBits == 64 ? 1 : 0;
  return {{kIoBase, 1, kIoBaseClosed | io},
          {kIoLimit, 1, io},
          {kMemoryBase, 2, kMemoryBaseClosed},
          {kMemoryLimit, 2, 0},
          {kPrefetchableBase, 2, kMemoryBaseClosed | prefetchable},
          {kPrefetchableLimit, 2, prefetchable}};
}

}  // namespace bench
