// BARs that cannot be placed: whatever way a BAR fails to fit its pool, after
// InitVideo no PCI function decodes a port or an address the platform uses
// (ports below 0x1000, DRAM below TOP_MEM, the chipset's registers, the boot
// flash), and the BARs that were placed still answer, each alone.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Bench/Pci/DecodeConflicts.h"
#include "Bench/Pci/PciFunction.h"
#include "Bench/Pci/PciTree.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using support::BarAt;
using support::IoBar;
using support::IoBar16;
using support::MemBar32;
using support::MemBar64;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t KiB = 1ull << 10;
constexpr uint32_t kLowestPlatformPortAbove = 0x1000;  // ports below it belong to the platform
constexpr uint32_t kPlatformByte = 0xFED81682;
constexpr uint32_t kResetVector = 0xFFFFFFF0;

enum class Where { RootBus, BehindRootPort };

struct UnplacedCase {
  const char* name;
  std::vector<BarAt> bars;
  unsigned searches;  // InitVideo calls; the pools only grow between them
  // Command bits 2:0 of the controller after the last search.
  uint16_t rootBusDecode;
  uint16_t behindRootPortDecode;
  std::function<void(bench::PciFunction&)> prepare = {};  // register presets, a ROM
};

void PrintTo(const UnplacedCase& c, std::ostream* os) { *os << c.name; }

class UnplacedBars : public support::RecoveryModuleFixture<
                         testing::TestWithParam<std::tuple<UnplacedCase, Where>>> {
 protected:
  bench::PciFunction& AddController() {
    const auto& [c, where] = GetParam();
    bench::PciBus* bus = &Root();
    if (where == Where::BehindRootPort) bus = &support::AddBridge(Root(), 3, 1).SecondaryBus();
    auto& fn = support::AddVga(*bus, where == Where::RootBus ? 4 : 0, 0);
    for (const BarAt& bar : c.bars) fn.SetBar(bar.index, bar.spec);
    if (c.prepare) c.prepare(fn);
    return fn;
  }

  // Every decoder of every function, as its registers stand.
  void ExpectNoDecoderBelowThePlatformBounds(const bench::PciBus& bus) {
    const uint64_t topOfMemory = machine.memory.TopOfMemory();
    for (const bench::PciBus::Slot& slot : bus.Slots()) {
      const bench::PciFunction& fn = *slot.fn;
      SCOPED_TRACE("function " + std::to_string(slot.device) + "." + std::to_string(slot.function));
      for (unsigned index = 0; index < fn.BarCount(); ++index) {
        const bench::BarSpec& bar = fn.Bar(index);
        if (bar.kind == bench::BarKind::Io && fn.IoDecode()) {
          EXPECT_GE(fn.BarAddress(index), kLowestPlatformPortAbove) << "I/O BAR " << index;
        }
        const bool memory = bar.kind == bench::BarKind::Memory32 || bar.kind == bench::BarKind::Memory64;
        if (memory && fn.MemoryDecode()) {
          EXPECT_GE(fn.BarAddress(index), topOfMemory) << "memory BAR " << index;
        }
      }
      if (const auto rom = fn.RomAddressIfEnabled(); rom && fn.MemoryDecode()) {
        EXPECT_GE(*rom, topOfMemory) << "expansion ROM";
      }
      if (fn.IsBridge()) {
        ExpectNoDecoderBelowThePlatformBounds(const_cast<bench::PciFunction&>(fn).SecondaryBus());
      }
    }
  }

  // The same seen from the processor: cycles that nothing on PCI may claim.
  void ExpectNothingClaimsPlatformRanges() {
    uint32_t port = 0;
    for (uint16_t at = 0; at < kLowestPlatformPortAbove; ++at) {
      const bool legacyVga = (at >= 0x3B0 && at <= 0x3BB) || (at >= 0x3C0 && at <= 0x3DF);
      const bool configPorts = at >= 0xCF8 && at <= 0xCFF;
      if (legacyVga || configPorts) continue;
      EXPECT_FALSE(machine.pci.IoRead(at, 1, port)) << "port 0x" << std::hex << at;
    }
    uint64_t value = 0;
    for (uint64_t address = 0; address < machine.memory.TopOfMemory(); address += MiB) {
      EXPECT_FALSE(machine.pci.MmioRead(static_cast<uint32_t>(address), 4, value))
          << "address 0x" << std::hex << address;
    }
    EXPECT_FALSE(machine.pci.MmioRead(kPlatformByte, 1, value)) << "the platform byte";
    EXPECT_FALSE(machine.pci.MmioRead(kResetVector, 4, value)) << "the boot flash";
  }

  // The BARs that were placed answer through the tree when their kind of
  // decoding is on, each over its whole range and each for itself: the
  // cycles at its first and its last address reach this very BAR, and no
  // other decoder on any segment answers there too.
  void ExpectPlacedBarsAnswer(bench::PciFunction& fn) {
    for (unsigned index = 0; index < fn.BarCount(); ++index) {
      const bench::BarSpec& bar = fn.Bar(index);
      const uint64_t base = fn.BarAddress(index);
      if (bar.kind == bench::BarKind::Io && fn.IoDecode() && base >= IO_POOL_BASE && base + bar.size <= mIoNext) {
        for (const uint64_t port : {base, base + bar.size - 1}) {
          const bench::PciTree::IoRoute route = machine.pci.WalkIo(static_cast<uint16_t>(port));
          ASSERT_GT(route.count, 0u) << "I/O BAR " << index << " at port 0x" << std::hex << port;
          const bench::PciTree::IoOffer& taker = route.offers[route.count - 1];
          EXPECT_TRUE(taker.fn == &fn && !taker.legacy && taker.bar == index)
              << "I/O BAR " << index << " at port 0x" << std::hex << port;
        }
      }
      const bool memory = bar.kind == bench::BarKind::Memory32 || bar.kind == bench::BarKind::Memory64;
      // Placed, not parked: within what its pool handed out.
      const uint64_t poolEnd = bar.prefetchable ? mPMemNext : mMemNext;
      if (memory && fn.MemoryDecode() && base < poolEnd && base + bar.size <= poolEnd) {
        for (const uint64_t address : {base, base + bar.size - 1}) {
          const bench::PciTree::MemoryRoute route =
              machine.pci.WalkMemory(static_cast<uint32_t>(address), address + 1);
          EXPECT_TRUE(route.fn == &fn && route.decoder == bench::PciTree::MemoryRoute::Decoder::Bar &&
                      route.bar == index)
              << "memory BAR " << index << " at 0x" << std::hex << address;
        }
      }
    }
    EXPECT_EQ(bench::Describe(machine.CheckDecoders()), "");
  }
};

TEST_P(UnplacedBars, DecodeNothingThePlatformUsesAndTheRestStillWorks) {
  const auto& [c, where] = GetParam();
  bench::PciFunction& fn = AddController();

  for (unsigned search = 0; search < c.searches; ++search) InitVideo();

  EXPECT_EQ(fn.Command() & 0x7, where == Where::RootBus ? c.rootBusDecode : c.behindRootPortDecode);
  ExpectNoDecoderBelowThePlatformBounds(Root());
  ExpectNothingClaimsPlatformRanges();
  ExpectPlacedBarsAnswer(fn);
}

// The I/O pool holds 32 BARs of 256 bytes, the memory pool 140 of 1 MiB: the
// repeated searches run past both.
const UnplacedCase kCases[] = {
    // A 32-bit decoder parks above port 0xFFFF.
    {"IoPoolExhaustedBySearches", {{0, IoBar(256)}, {1, MemBar32(1 * MiB)}}, 40, 0x7, 0x7},
    // A 16-bit decoder parks at 0xFF00, ports the pool handed out before and
    // this search gave up: I/O decoding stays on.
    {"SixteenBitIoPoolExhaustedBySearches", {{0, IoBar16(256)}, {1, MemBar32(1 * MiB)}}, 40, 0x7, 0x7},
    // Two parked 16-bit decoders would answer the same ports.
    {"TwoSixteenBitIoBarsPastThePool", {{0, IoBar16(256)}, {1, IoBar16(256)}}, 20, 0x6, 0x6},
    // The 16 MiB BAR parks at 0xFF000000, over the flash: behind a root port
    // no window reaches up there.
    {"MemoryPastThePlatformMmio",
     {{0, MemBar32(128 * MiB)},
      {1, MemBar32(64 * MiB)},
      {2, MemBar32(32 * MiB)},
      {3, MemBar32(16 * MiB)},
      {4, MemBar32(1 * MiB)},
      {5, IoBar(16)}},
     1,
     0x5,
     0x7},
    {"MemoryPoolExhaustedBySearches", {{0, MemBar32(1 * MiB)}, {1, IoBar(16)}}, 150, 0x5, 0x7},
    // A 32-bit 256 MiB BAR parks at 0xF0000000, inside the windows.
    {"ThirtyTwoBitBarPastFourGiB", {{0, MemBar32(256 * MiB)}, {1, IoBar(16)}}, 1, 0x5, 0x5},
    {"SixtyFourBitBarPastFourGiB", {{0, MemBar64(8 * MiB)}, {2, MemBar64(256 * MiB)}, {4, IoBar(16)}}, 1, 0x7, 0x7},
    {"ReservedType", {{0, support::ReservedTypeBar(64 * KiB, 1)}, {1, MemBar32(1 * MiB)}}, 1, 0x5, 0x7},
    // Two parked memory BARs both decode up to 4 GiB: over each other, even
    // where no window reaches them.
    {"TwoReservedTypes",
     {{0, support::ReservedTypeBar(16 * KiB, 1)}, {1, support::ReservedTypeBar(16 * KiB, 3)}, {2, MemBar32(1 * MiB)}},
     1,
     0x5,
     0x5},
    {"StuckAddressBit",
     {{0, MemBar32(512 * MiB)}, {1, MemBar32(1 * MiB)}},
     1,
     0x5,
     0x5,
     [](bench::PciFunction& fn) { fn.Preset(0x10, 4, 0x00000010); }},
    // The prefetchable pool reaches 0xF0800000; a 128 MiB memory BAR at the
    // memory pool's base would decode 0xF0000000-0xF7FFFFFF, over the 8 MiB
    // BAR, and aligned it would end past the platform's MMIO: it is parked
    // at 0xF8000000.
    {"MemoryBarOverThePrefetchablePool",
     {{0, MemBar32(128 * MiB, true)}, {1, MemBar32(8 * MiB, true)}, {2, MemBar32(128 * MiB)}},
     1,
     0x5,
     0x7},
    // The second 128 MiB prefetchable BAR would end at 0xF8000000, past the
    // memory pool's base, where the 1 MiB BAR goes: it is parked.
    {"PrefetchablePoolIntoTheMemoryPool",
     {{0, MemBar32(128 * MiB, true)}, {1, MemBar32(128 * MiB, true)}, {2, MemBar32(1 * MiB)}},
     1,
     0x5,
     0x7},
    // A memory BAR first: the prefetchable pool then ends where it begins to
    // decode (0xF0000000), and the 8 MiB BAR after the 128 MiB one is parked.
    {"PrefetchablePoolBelowAFirstMemoryBar",
     {{0, MemBar32(128 * MiB)}, {1, MemBar32(128 * MiB, true)}, {2, MemBar32(8 * MiB, true)}},
     1,
     0x5,
     0x7},
    // An expansion ROM that does not fit stays at 0 and is never enabled.
    {"RomPastThePlatformMmio",
     {{0, MemBar32(128 * MiB)}},
     1,
     0x7,
     0x7,
     [](bench::PciFunction& fn) { fn.SetExpansionRom(std::vector<uint8_t>(512, 0x55), 16 * MiB); }},
};

INSTANTIATE_TEST_SUITE_P(
    Ways, UnplacedBars,
    testing::Combine(testing::ValuesIn(kCases), testing::Values(Where::RootBus, Where::BehindRootPort)),
    [](const testing::TestParamInfo<std::tuple<UnplacedCase, Where>>& p) {
      return std::string(std::get<0>(p.param).name) +
             (std::get<1>(p.param) == Where::RootBus ? "OnTheRootBus" : "BehindARootPort");
    });

// A controller found by earlier searches keeps decoding what they gave it:
// six searches fill the I/O pool with the controller behind 0:3.1 (its
// 2 KiB 16-bit I/O BAR ends at 0xFFFF, and the root port forwards
// 0xE000-0xFFFF), then the platform byte turns the integrated controller on
// and the next search finds it. Its 16-bit I/O BAR can only park at 0xFF00,
// ports the other controller and the root port still answer: its I/O
// decoding stays off, and InitVideo does not report success.
class ForeignPorts : public support::RecoveryModuleTest {};

TEST_F(ForeignPorts, KeepTheNextControllersParkedIoBarOff) {
  bench::PciFunction& rootPort = support::AddBridge(Root(), 3, 1);
  bench::PciFunction& card =
      support::AddVga(rootPort.SecondaryBus(), 0, 0, {{0, IoBar16(2 * KiB)}, {1, MemBar32(1 * MiB)}});
  bench::PciFunction& integrated = support::AddVga(Root(), 1, 0, {{0, IoBar16(256)}, {1, MemBar32(1 * MiB)}},
                                                   support::DisplayIdentity(0x1002, 0x130F));
  for (int search = 0; search < 6; ++search) InitVideo();
  ASSERT_EQ(mVideoDevice.Device, 0);
  ASSERT_TRUE(card.IoDecode());
  ASSERT_EQ(mIoNext, 0x10000u);

  machine.platform.Set(0xFED81682, 1);
  EXPECT_EQ(InitVideo(), EFI_STATUS{0x80000006});  // EFI_NOT_READY

  EXPECT_EQ(mVideoDevice.Bus, 0);
  EXPECT_EQ(mVideoDevice.Device, 1);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(integrated.BarAddress(0), 0xFF00u);
  EXPECT_FALSE(integrated.IoDecode());
  EXPECT_TRUE(integrated.MemoryDecode());
  EXPECT_EQ(bench::Describe(machine.CheckDecoders()), "");
  EXPECT_EQ(PrintString("x"), EFI_STATUS{0x80000006});
}

}  // namespace
