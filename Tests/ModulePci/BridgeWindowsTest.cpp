// Bridge windows: the values each pool state gives, the order of the writes,
// and the windows of a whole path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/Pci/PciEnumeration.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using support::Loc;
using support::M16;
using support::MemBar32;
using support::W16;
using support::W32;
using support::W8;
using testing::ElementsAre;

constexpr uint32_t MiB = 1u << 20;

constexpr bench::PciLocation kBridge{0, 2, 0};

struct WindowCase {
  const char* name;
  uint32_t memNext, pmemNext, ioNext;
  uint8_t ioBase, ioLimit;
  uint16_t memBase, memLimit;
  uint16_t pmemBase, pmemLimit;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ProgramBridgeWindowsTable
    : public support::RecoveryModuleFixture<testing::TestWithParam<WindowCase>> {};

TEST_P(ProgramBridgeWindowsTable, WritesTheWindowsOfThePoolsInOrder) {
  const WindowCase& c = GetParam();
  support::AddBridge(Root(), kBridge.device, kBridge.function);
  mMemNext = c.memNext;
  mPMemNext = c.pmemNext;
  mIoNext = c.ioNext;
  ClearTrace();

  EXPECT_EQ(ProgramBridgeWindows(Services(), kBridge.bus, kBridge.device, kBridge.function),
            EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigWrites(machine.trace),
              ElementsAre(W8(kBridge, 0x1C, c.ioBase), W8(kBridge, 0x1D, c.ioLimit),
                          W16(kBridge, 0x20, c.memBase), W16(kBridge, 0x22, c.memLimit),
                          W32(kBridge, 0x28, 0), W32(kBridge, 0x2C, 0),
                          W16(kBridge, 0x24, c.pmemBase), W16(kBridge, 0x26, c.pmemLimit),
                          M16(kBridge, 0x3E, 0x8, 0), M16(kBridge, 0x04, 0x7, 0)));
  // The pools are only read.
  EXPECT_EQ(mMemNext, c.memNext);
  EXPECT_EQ(mPMemNext, c.pmemNext);
  EXPECT_EQ(mIoNext, c.ioNext);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, ProgramBridgeWindowsTable,
    testing::Values(WindowCase{"AfterTheFirstAssignmentExample", 0xF6200000, 0xEC000000, 0xE100,
                               0xE0, 0xE0, 0xF600, 0xF610, 0xE800, 0xEBF0},
                    WindowCase{"AllPoolsUntouched", MEM_POOL_BASE, PMEM_POOL_BASE, IO_POOL_BASE,
                               0xE1, 0xE1, 0xF600, 0xF700, 0xE801, 0xF1F1},
                    WindowCase{"OnlyMemoryUsed", 0xF6100000, PMEM_POOL_BASE, IO_POOL_BASE, 0xE1,
                               0xE1, 0xF600, 0xF600, 0xE801, 0xF1F1},
                    WindowCase{"OnlyPrefetchableUsed", MEM_POOL_BASE, 0xF8800000, IO_POOL_BASE,
                               0xE1, 0xE1, 0xF600, 0xF700, 0xE800, 0xF870},
                    WindowCase{"IoExactlyOneBlock", MEM_POOL_BASE, PMEM_POOL_BASE, 0xF000, 0xE0,
                               0xE0, 0xF600, 0xF700, 0xE801, 0xF1F1},
                    WindowCase{"IoIntoTheNextBlock", MEM_POOL_BASE, PMEM_POOL_BASE, 0xF010, 0xE0,
                               0xF0, 0xF600, 0xF700, 0xE801, 0xF1F1}),
    [](const testing::TestParamInfo<WindowCase>& p) { return p.param.name; });

class BridgeWindowsTest : public support::RecoveryModuleTest {};

TEST_F(BridgeWindowsTest, WindowsDecodeThePoolRangesAndOtherBitsAreKept) {
  auto& bridge = support::AddBridge(Root(), kBridge.device, kBridge.function);
  bridge.Preset(0x04, 2, 0x0100);  // SERR# enable
  bridge.Preset(0x3E, 2, 0x0003);  // parity error response, SERR# enable
  bridge.Preset(0x30, 2, 0x1234);  // I/O base upper 16 bits: not ours
  mMemNext = 0xF6200000;
  mPMemNext = 0xEC000000;
  mIoNext = 0xE100;

  ProgramBridgeWindows(Services(), kBridge.bus, kBridge.device, kBridge.function);

  ASSERT_TRUE(bridge.MemoryWindow().has_value());
  EXPECT_EQ(bridge.MemoryWindow()->base, 0xF6000000u);
  EXPECT_EQ(bridge.MemoryWindow()->limit, 0xF61FFFFFu);
  ASSERT_TRUE(bridge.PrefetchableWindow().has_value());
  EXPECT_EQ(bridge.PrefetchableWindow()->base, 0xE8000000u);
  EXPECT_EQ(bridge.PrefetchableWindow()->limit, 0xEBFFFFFFu);
  EXPECT_EQ(bridge.Command(), 0x0107);
  EXPECT_EQ(bridge.Peek(0x3E, 2), 0x000Bu);
  EXPECT_TRUE(bridge.VgaEnable());
  EXPECT_EQ(bridge.Peek(0x30, 2), 0x1234u);
  EXPECT_EQ(mSetBits, 0x7u);
  EXPECT_EQ(mClearBits, 0u);
}

TEST_F(BridgeWindowsTest, UntouchedPoolsOpenTheFixedWindows) {
  auto& bridge = support::AddBridge(Root(), kBridge.device, kBridge.function);

  ProgramBridgeWindows(Services(), kBridge.bus, kBridge.device, kBridge.function);

  ASSERT_TRUE(bridge.IoWindow().has_value());
  EXPECT_EQ(bridge.IoWindow()->base, 0xE000u);
  EXPECT_EQ(bridge.IoWindow()->limit, 0xEFFFu);
  ASSERT_TRUE(bridge.MemoryWindow().has_value());
  EXPECT_EQ(bridge.MemoryWindow()->base, 0xF6000000u);
  EXPECT_EQ(bridge.MemoryWindow()->limit, 0xF70FFFFFu);
  ASSERT_TRUE(bridge.PrefetchableWindow().has_value());
  EXPECT_EQ(bridge.PrefetchableWindow()->base, 0xE8000000u);
  EXPECT_EQ(bridge.PrefetchableWindow()->limit, 0xF1FFFFFFu);
}

// A first BAR larger than its pool base's alignment decodes from the aligned
// address below the base (a 128 MiB memory BAR at 0xF6000000 from
// 0xF0000000, a 256 MiB prefetchable one at 0xE8000000 from 0xE0000000): the
// windows begin there, so that the whole BAR is forwarded, and the
// prefetchable window still ends below the memory window.
TEST_F(BridgeWindowsTest, WindowsBeginWhereAFirstLargeBarDecodes) {
  auto& bridge = support::AddBridge(Root(), 3, 1);
  bench::PciBus& bus = bridge.SecondaryBus();
  support::SetBusNumbers(bridge, 0, 1, 1);
  auto& gpu = support::AddVga(bus, 0, 0, {{0, MemBar32(256 * MiB, true)}, {1, MemBar32(128 * MiB)}});
  VIDEO_DEVICE_INFO record{1, 0, 0, 0x67DF1002, 0, 0};
  AssignDeviceResources(Services(), &record);
  ASSERT_EQ(gpu.BarAddress(0), 0xE0000000u);
  ASSERT_EQ(gpu.BarAddress(1), 0xF0000000u);

  ProgramBridgeWindows(Services(), 0, 3, 1);

  EXPECT_EQ(bridge.Peek(0x20, 2), 0xF000u);
  EXPECT_EQ(bridge.Peek(0x22, 2), 0xF7F0u);
  EXPECT_EQ(bridge.Peek(0x24, 2) & 0xFFF0u, 0xE000u);
  EXPECT_EQ(bridge.Peek(0x26, 2) & 0xFFF0u, 0xEFF0u);
  for (const uint32_t address : {0xE0000000u, 0xEFFFFFFCu, 0xF0000000u, 0xF7FFFFFCu}) {
    uint64_t value = 0;
    EXPECT_TRUE(machine.pci.MmioRead(address, 4, value)) << std::hex << address;
  }
}

// The path 0:3.1 -> 1:0.0 -> controller at 2:0.0: the pools no longer change
// once the controller is placed, so both bridges get the same windows, the
// deeper one first.
TEST_F(BridgeWindowsTest, BridgesOnAPathGetIdenticalWindowsDeepestFirst) {
  auto& rootPort = support::AddBridge(Root(), 3, 1);
  auto& switchPort = support::AddBridge(rootPort.SecondaryBus(), 0, 0);
  auto& gpu = support::AddVga(switchPort.SecondaryBus(), 0, 0,
                              {{0, support::MemBar32(64u << 20, true)},
                               {1, support::IoBar(256)},
                               {2, support::MemBar32(256u << 10)}});
  gpu.SetExpansionRom(std::vector<uint8_t>(512, 0), 128u << 10);
  ClearTrace();
  VIDEO_DEVICE_INFO record{};

  ASSERT_EQ(FindVideoDevice(Services(), 0, &record), EFI_SUCCESS);

  const auto windowWrites = [&](bench::PciLocation at) {
    std::vector<support::ConfigAccess> out;
    for (auto a : support::ModuleConfigWritesAt(machine.trace, at)) {
      if (a.reg >= 0x1C && a.reg <= 0x2C) {
        a.at = {};
        out.push_back(a);
      }
    }
    return out;
  };
  const auto deeper = windowWrites(Loc(1, 0, 0));
  EXPECT_EQ(deeper.size(), 8u);
  EXPECT_EQ(deeper, windowWrites(Loc(0, 3, 1)));
  EXPECT_EQ(support::IndexOfWrite(machine.trace, W8(Loc(1, 0, 0), 0x1C, 0xE0)) <
                support::IndexOfWrite(machine.trace, W8(Loc(0, 3, 1), 0x1C, 0xE0)),
            true);
  // The controller's BARs lie inside both bridges' windows, and VGA cycles
  // are forwarded along the path.
  for (const auto* bridge : {&rootPort, &switchPort}) {
    ASSERT_TRUE(bridge->PrefetchableWindow().has_value());
    EXPECT_LE(bridge->PrefetchableWindow()->base, gpu.BarAddress(0));
    EXPECT_GE(bridge->PrefetchableWindow()->limit, gpu.BarAddress(0) + (64u << 20) - 1);
    ASSERT_TRUE(bridge->MemoryWindow().has_value());
    EXPECT_LE(bridge->MemoryWindow()->base, gpu.BarAddress(2));
    EXPECT_GE(bridge->MemoryWindow()->limit, gpu.BarAddress(2) + (256u << 10) - 1);
    ASSERT_TRUE(bridge->IoWindow().has_value());
    EXPECT_LE(bridge->IoWindow()->base, gpu.BarAddress(1));
    EXPECT_GE(bridge->IoWindow()->limit, gpu.BarAddress(1) + 255);
    EXPECT_TRUE(bridge->VgaEnable());
    EXPECT_EQ(bridge->Command() & 0x7, 0x7);
  }
}

}  // namespace
