// Configuration addresses, the three device probes and the platform byte that
// gates the integrated controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/Pci/PciAccess.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"
#include "Support/PciCfgDoubles.h"

namespace {

using bench::Actor;
using bench::EventKind;
using support::Loc;

TEST(PciCfgAddress, PacksBusDeviceFunctionRegisterWithNoExtendedRegister) {
  EXPECT_EQ(PciCfgAddress(0, 0, 0, 0), 0u);
  EXPECT_EQ(PciCfgAddress(0x12, 0x1F, 7, 0xFC), 0x121F07FCu);
  EXPECT_EQ(PciCfgAddress(0xFF, 0x18, 1, 0x44), 0xFF180144u);
  EXPECT_EQ(PciCfgAddress(0xFF, 0xFF, 0xFF, 0xFF) >> 32, 0u);
}

struct ProbeCase {
  const char* name;
  std::optional<bench::PciIdentity> function;  // nullopt: nothing answers
  bool vga;
  bool amdVga;
  bool bridge;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTable : public support::RecoveryModuleFixture<testing::TestWithParam<ProbeCase>> {};

TEST_P(ProbeTable, ClassifiesTheFunction) {
  const ProbeCase& c = GetParam();
  if (c.function) support::AddFunction(Root(), 2, 0, *c.function);

  EXPECT_EQ(IsVgaDevice(Services(), 0, 2, 0), c.vga ? TRUE : FALSE);
  EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 2, 0), c.amdVga ? TRUE : FALSE);
  EXPECT_EQ(IsPciBridge(Services(), 0, 2, 0), c.bridge ? TRUE : FALSE);
}

using support::BridgeIdentity;
using support::DisplayIdentity;
using support::Identity;

INSTANTIATE_TEST_SUITE_P(
    Functions, ProbeTable,
    testing::Values(
        ProbeCase{"Absent", std::nullopt, false, false, false},
        ProbeCase{"AmdVga", DisplayIdentity(0x1002, 0x67DF), true, true, false},
        ProbeCase{"NvidiaVga", DisplayIdentity(0x10DE, 0x1C82), true, false, false},
        ProbeCase{"IntelVga", DisplayIdentity(0x8086, 0x3E92), true, false, false},
        // The programming interface is not examined.
        ProbeCase{"Vga8514", DisplayIdentity(0x1002, 0x67DF, 0x030001), true, true, false},
        ProbeCase{"PreClassCodeVga", DisplayIdentity(0x1002, 0x4158, 0x000100), true, true, false},
        ProbeCase{"ThreeDController", DisplayIdentity(0x1002, 0x6860, 0x030200), false, false,
                  false},
        ProbeCase{"OtherDisplay", DisplayIdentity(0x1002, 0x6860, 0x038000), false, false, false},
        ProbeCase{"XgaController", DisplayIdentity(0x1002, 0x6860, 0x030100), false, false, false},
        ProbeCase{"PciBridge", BridgeIdentity(0x060400), false, false, true},
        ProbeCase{"SubtractiveBridge", BridgeIdentity(0x060401), false, false, true},
        ProbeCase{"HostBridge", Identity(0x1022, 0x1450, 0x060000), false, false, false},
        ProbeCase{"IsaBridge", Identity(0x1022, 0x790E, 0x060100), false, false, false},
        ProbeCase{"CardBusBridge", Identity(0x1180, 0x0476, 0x060700, 0x02), false, false, false},
        ProbeCase{"Network", Identity(0x1002, 0x1539, 0x020000), false, false, false}),
    [](const testing::TestParamInfo<ProbeCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// The platform byte at 0xFED81682.

class PlatformByteTest : public support::RecoveryModuleTest {
 protected:
  void SetUp() override {
    RecoveryModuleTest::SetUp();
    // VGA controllers at the gated location and at its neighbours; the one on
    // bus 1 sits behind a bridge that earlier firmware numbered.
    support::AddVga(Root(), 1, 0);
    support::AddVga(Root(), 1, 1);
    support::AddVga(Root(), 2, 0);
    auto& bridge = support::AddBridge(Root(), 3, 0);
    bridge.Preset(0x18, 1, 0);
    bridge.Preset(0x19, 1, 1);
    bridge.Preset(0x1A, 1, 1);
    support::AddVga(bridge.SecondaryBus(), 1, 0);
    ClearTrace();
  }
  void SetPlatformByte(uint8_t value) { machine.platform.Set(PLATFORM_IGPU_ENABLE_ADDRESS, value); }
};

TEST_F(PlatformByteTest, ZeroRefusesTheIntegratedLocationWithoutAnyConfigurationCycle) {
  SetPlatformByte(0);

  EXPECT_EQ(IsVgaDevice(Services(), 0, 1, 0), FALSE);
  EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 1, 0), FALSE);

  EXPECT_EQ(support::ModuleConfigCountAt(machine.trace, Loc(0, 1, 0)), 0u);
  EXPECT_TRUE(support::ModuleConfigAccesses(machine.trace).empty());
  const auto reads = machine.trace.Of(EventKind::MemRead, Actor::Module);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].address, PLATFORM_IGPU_ENABLE_ADDRESS);
  EXPECT_EQ(reads[0].width, 1);
}

TEST_F(PlatformByteTest, ZeroLeavesEveryOtherLocationProbedNormally) {
  SetPlatformByte(0);

  EXPECT_EQ(IsVgaDevice(Services(), 0, 1, 1), TRUE);
  EXPECT_EQ(IsVgaDevice(Services(), 0, 2, 0), TRUE);
  EXPECT_EQ(IsVgaDevice(Services(), 1, 1, 0), TRUE);
  EXPECT_EQ(IsAmdVgaDevice(Services(), 1, 1, 0), TRUE);
}

TEST_F(PlatformByteTest, NonzeroProbesTheIntegratedLocationLikeAnyOther) {
  for (const uint8_t value : {0x01, 0x80, 0xFF}) {
    SetPlatformByte(value);
    EXPECT_EQ(IsVgaDevice(Services(), 0, 1, 0), TRUE) << "byte " << unsigned{value};
    EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 1, 0), TRUE) << "byte " << unsigned{value};
  }
}

TEST_F(PlatformByteTest, ByteIsReadOnEveryCallBeforeAnyConfigurationAccess) {
  SetPlatformByte(1);
  EXPECT_EQ(IsVgaDevice(Services(), 0, 2, 0), TRUE);
  SetPlatformByte(0);
  EXPECT_EQ(IsVgaDevice(Services(), 0, 1, 0), FALSE);

  const auto events = machine.trace.Events();
  std::vector<EventKind> kinds;
  for (const bench::Event& e : events) {
    if (e.actor == Actor::Module) kinds.push_back(e.kind);
  }
  // Platform byte, dword 0, class word; then the platform byte alone.
  EXPECT_THAT(kinds, testing::ElementsAre(EventKind::MemRead, EventKind::PciConfigRead,
                                          EventKind::PciConfigRead, EventKind::MemRead));
}

// ---------------------------------------------------------------------------
// The registers each probe reads, and what a failed read leaves behind.

class ProbeAccessTest : public support::RecoveryModuleTest {};

TEST_F(ProbeAccessTest, ProbesReadDwordZeroThenTheClassWord) {
  support::AddVga(Root(), 4, 2);
  ClearTrace();

  EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 4, 2), TRUE);
  EXPECT_EQ(IsPciBridge(Services(), 0, 4, 2), FALSE);

  const auto at = Loc(0, 4, 2);
  const auto read = [&](uint16_t reg, uint8_t width, uint64_t value) {
    return support::ConfigAccess{EventKind::PciConfigRead, at, reg, width, value, 0};
  };
  EXPECT_THAT(
      support::ModuleConfigAccesses(machine.trace),
      testing::ElementsAre(read(0x00, 4, 0x67DF1002), read(0x0A, 2, 0x0300), read(0x00, 2, 0x1002),
                           read(0x00, 4, 0x67DF1002), read(0x0A, 2, 0x0300)));
}

TEST_F(ProbeAccessTest, AbsentFunctionStopsAfterDwordZero) {
  ClearTrace();
  EXPECT_EQ(IsVgaDevice(Services(), 0, 9, 0), FALSE);
  EXPECT_EQ(IsPciBridge(Services(), 0, 9, 0), FALSE);
  EXPECT_EQ(support::ModuleConfigAccesses(machine.trace).size(), 2u);
}

TEST_F(ProbeAccessTest, FailedReadsMakeEveryProbeAnswerFalse) {
  support::AddVga(Root(), 1, 0);
  support::AddBridge(Root(), 2, 0);
  machine.platform.Set(PLATFORM_IGPU_ENABLE_ADDRESS, 1);
  support::FailingPciCfg failing;
  support::ScopedPciCfg swap(failing.Ppi());

  EXPECT_EQ(IsVgaDevice(Services(), 0, 1, 0), FALSE);
  EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 1, 0), FALSE);
  EXPECT_EQ(IsPciBridge(Services(), 0, 2, 0), FALSE);
  // Dword 0 read as the preset 0 is not the absence pattern: the class word is
  // read too, and its preset 0 decides.
  EXPECT_EQ(failing.Calls(), 2u + 2u + 2u);
}

TEST_F(ProbeAccessTest, EveryAccessPassesTheCallersServicesAndTheCachedPpi) {
  support::AddVga(Root(), 4, 0);
  support::RecordingPciCfg recording(machine.pci.Ppi());
  support::ScopedPciCfg swap(recording.Ppi());

  EXPECT_EQ(IsAmdVgaDevice(Services(), 0, 4, 0), TRUE);
  EXPECT_EQ(IsPciBridge(Services(), 0, 4, 0), FALSE);

  ASSERT_EQ(recording.Calls().size(), 5u);
  for (const auto& call : recording.Calls()) {
    EXPECT_EQ(call.services, Services());
    EXPECT_EQ(call.self, recording.Ppi());
    EXPECT_EQ(call.address >> 32, 0u);
  }
}

TEST_F(ProbeAccessTest, ModifyPassesTheModuleMaskWords) {
  auto& fn = support::AddVga(Root(), 4, 0);
  fn.Preset(0x04, 2, 0x0400);
  support::RecordingPciCfg recording(machine.pci.Ppi());
  support::ScopedPciCfg swap(recording.Ppi());

  PciCfgModify(Services(), EfiPeiPciCfgWidthUint16, PciCfgAddress(0, 4, 0, 0x04), 0x0006, 0x0400);

  ASSERT_EQ(recording.Calls().size(), 1u);
  EXPECT_EQ(recording.Calls()[0].setBits, &mSetBits);
  EXPECT_EQ(recording.Calls()[0].clearBits, &mClearBits);
  EXPECT_EQ(mSetBits, 0x0006u);
  EXPECT_EQ(mClearBits, 0x0400u);
  EXPECT_EQ(fn.Command(), 0x0006);
}

}  // namespace
