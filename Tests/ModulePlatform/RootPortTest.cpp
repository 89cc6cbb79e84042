// PrepareRootPort: the root port's prefetchable window and the devices it
// switches off behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "RecoveryVideoPei/Platform/Platform.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using bench::EventKind;
using support::Loc;
using support::W32;
using testing::ElementsAre;

support::ConfigAccess R8(bench::PciLocation at, uint16_t reg, uint64_t value) {
  return {EventKind::PciConfigRead, at, reg, 1, value, 0};
}

constexpr uint16_t kDecoding = 0x0007;
constexpr uint16_t kStatusErrors = 0xF900;  // write-one-to-clear error bits

// Root port 0:1.3 -> bus 1, where 1:0.2 leads to bus 2 with devices 0-5.
class PrepareRootPortTest : public support::RecoveryModuleTest {
 protected:
  void SetUp() override {
    RecoveryModuleTest::SetUp();
    rootPort = &support::AddBridge(Root(), 1, 3);
    Number(*rootPort, 0, 1, 2);
    rootPort->Preset(0x28, 4, 0x11111111);
    rootPort->Preset(0x2C, 4, 0x22222222);
    rootPort->Preset(0x24, 4, 0xEBF0E800);  // an open prefetchable window
    auto& upstream = support::AddBridge(rootPort->SecondaryBus(), 0, 0);
    Number(upstream, 1, 3, 3);
    downstream = &support::AddBridge(rootPort->SecondaryBus(), 0, 2);
    Number(*downstream, 1, 2, 2);
    for (uint8_t d = 0; d <= 5; ++d) quiesced.push_back(Decoding(downstream->SecondaryBus(), d, 0));
    otherFunction = Decoding(downstream->SecondaryBus(), 0, 1);
    onRootBus = Decoding(Root(), 4, 0);
    ClearTrace();
  }
  static void Number(bench::PciFunction& bridge, uint8_t primary, uint8_t secondary,
                     uint8_t subordinate) {
    bridge.Preset(0x18, 1, primary);
    bridge.Preset(0x19, 1, secondary);
    bridge.Preset(0x1A, 1, subordinate);
  }
  // An endpoint with decoding on and error bits pending in its Status.
  static bench::PciFunction* Decoding(bench::PciBus& bus, uint8_t device, uint8_t function) {
    constexpr uint32_t kClassXhci = 0x0C0330;
    auto& fn =
        support::AddFunction(bus, device, function, support::Identity(0x1022, 0x43D5, kClassXhci));
    fn.Preset(0x04, 2, kDecoding | 0x0400);
    fn.Preset(0x06, 2, kStatusErrors | 0x0010);
    return &fn;
  }

  bench::PciFunction* rootPort = nullptr;
  bench::PciFunction* downstream = nullptr;
  std::vector<bench::PciFunction*> quiesced;
  bench::PciFunction* otherFunction = nullptr;
  bench::PciFunction* onRootBus = nullptr;
};

TEST_F(PrepareRootPortTest, ClosesTheWindowThenClearsCommandOfDevicesZeroToFour) {
  EXPECT_EQ(PrepareRootPort(Services(), 1, 3), EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigAccesses(machine.trace),
              ElementsAre(W32(Loc(0, 1, 3), 0x24, 0x1FFF1), R8(Loc(0, 1, 3), 0x19, 1),
                          R8(Loc(1, 0, 2), 0x19, 2), W32(Loc(2, 0, 0), 0x04, 0),
                          W32(Loc(2, 1, 0), 0x04, 0), W32(Loc(2, 2, 0), 0x04, 0),
                          W32(Loc(2, 3, 0), 0x04, 0), W32(Loc(2, 4, 0), 0x04, 0)));
}

TEST_F(PrepareRootPortTest, EndState) {
  PrepareRootPort(Services(), 1, 3);

  EXPECT_FALSE(rootPort->PrefetchableWindow().has_value());
  // Base 0xFFF00000 above limit 0x000FFFFF (the low nibbles are the
  // read-only capability fields).
  EXPECT_EQ(rootPort->Peek(0x24, 2) & 0xFFF0, 0xFFF0u);
  EXPECT_EQ(rootPort->Peek(0x26, 2) & 0xFFF0, 0x0000u);
  EXPECT_EQ(rootPort->Peek(0x28, 4), 0x11111111u);
  EXPECT_EQ(rootPort->Peek(0x2C, 4), 0x22222222u);
  for (uint8_t d = 0; d <= 4; ++d) {
    EXPECT_EQ(quiesced[d]->Command(), 0) << "device " << unsigned{d};
    // Zeros written to Status clear none of its write-one-to-clear bits.
    EXPECT_EQ(quiesced[d]->Peek(0x06, 2), kStatusErrors | 0x0010u) << "device " << unsigned{d};
  }
  EXPECT_EQ(quiesced[5]->Command(), kDecoding | 0x0400);
  EXPECT_EQ(otherFunction->Command(), kDecoding | 0x0400);
  EXPECT_EQ(onRootBus->Command(), kDecoding | 0x0400);
  // Bus numbers are only read.
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 1);
  EXPECT_EQ(downstream->SecondaryBusNumber(), 2);
}

TEST_F(PrepareRootPortTest, OtherRootPortLocationIsUsedAsGiven) {
  support::AddBridge(Root(), 2, 4);

  PrepareRootPort(Services(), 2, 4);

  const auto accesses = support::ModuleConfigAccesses(machine.trace);
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses[0], W32(Loc(0, 2, 4), 0x24, 0x1FFF1));
  EXPECT_EQ(support::ModuleConfigCountAt(machine.trace, Loc(0, 1, 3)), 0u);
}

// Nothing answers at the root port: its secondary bus reads 0xFF, and so does
// everything on bus 0xFF; the bus numbers are used as read.
TEST(PrepareRootPortAbsent, UsesTheMasterAbortBusNumbersAsRead) {
  bench::Machine machine(support::RecoveryConfig());
  ASSERT_EQ(machine.DispatchModule(), EFI_SUCCESS);
  machine.trace.Clear();

  PrepareRootPort(machine.pei.Services(), 1, 3);

  EXPECT_THAT(support::ModuleConfigAccesses(machine.trace),
              ElementsAre(W32(Loc(0, 1, 3), 0x24, 0x1FFF1), R8(Loc(0, 1, 3), 0x19, 0xFF),
                          R8(Loc(0xFF, 0, 2), 0x19, 0xFF), W32(Loc(0xFF, 0, 0), 0x04, 0),
                          W32(Loc(0xFF, 1, 0), 0x04, 0), W32(Loc(0xFF, 2, 0), 0x04, 0),
                          W32(Loc(0xFF, 3, 0), 0x04, 0), W32(Loc(0xFF, 4, 0), 0x04, 0)));
}

// Secondary bus 0 means "not numbered": bus 0 is the root bus and never lies
// behind a bridge, so its devices must not be switched off.
class PrepareRootPortUnnumbered : public PrepareRootPortTest {};

TEST_F(PrepareRootPortUnnumbered, RootPortWithSecondaryZeroSwitchesNothingOff) {
  Number(*rootPort, 0, 0, 0);
  auto* hostBridge = Decoding(Root(), 0, 0);
  auto* iommu = Decoding(Root(), 0, 2);
  iommu->Preset(0x19, 1, 0);
  ClearTrace();

  EXPECT_EQ(PrepareRootPort(Services(), 1, 3), EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigAccesses(machine.trace),
              ElementsAre(W32(Loc(0, 1, 3), 0x24, 0x1FFF1), R8(Loc(0, 1, 3), 0x19, 0)));
  EXPECT_EQ(hostBridge->Command(), kDecoding | 0x0400);
  EXPECT_EQ(onRootBus->Command(), kDecoding | 0x0400);
}

TEST_F(PrepareRootPortUnnumbered, DownstreamBridgeWithSecondaryZeroSwitchesNothingOff) {
  Number(*downstream, 0, 0, 0);
  ClearTrace();

  PrepareRootPort(Services(), 1, 3);

  EXPECT_THAT(support::ModuleConfigAccesses(machine.trace),
              ElementsAre(W32(Loc(0, 1, 3), 0x24, 0x1FFF1), R8(Loc(0, 1, 3), 0x19, 1),
                          R8(Loc(1, 0, 2), 0x19, 0)));
  EXPECT_EQ(onRootBus->Command(), kDecoding | 0x0400);
  EXPECT_EQ(support::ModuleConfigWrites(machine.trace).size(), 1u);
}

}  // namespace
