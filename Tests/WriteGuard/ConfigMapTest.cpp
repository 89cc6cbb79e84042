// The configuration half of the write map, and what the guard records of
// the module's writes through EFI_PEI_PCI_CFG2_PPI. The machines are built-in
// boards after InitVideo, with the bus numbers the device search left:
//   fam17h-dgpu: root port 0:1.3 -> bus 1, the switch's upstream port 1:0.2
//     -> bus 2, its empty downstream port 2:0.0 (numbered, searched, reset)
//     and 2:1.0 -> bus 3, the Radeon 3:0.0;
//   fam15h-dgpu: the integrated controller 0:1.0 switched off by the platform
//     byte, root port 0:2.4 -> bus 1, the Radeon 1:0.0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Bench/RecoveryClient.h"
#include "GuardTestSupport.h"
#include "Ppi/PciCfg2.h"
#include "Support/PciBuilders.h"

namespace guard_test {
namespace {

using bench::PciLocation;
using bench::WriteViolation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct RegisterCase {
  std::string name;
  std::string board;
  PciLocation at;
  uint8_t reg;
  unsigned size;
  bool allowed;
};

void PrintTo(const RegisterCase& c, std::ostream* out) { *out << c.name; }

class ConfigMap : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(ConfigMap, AllowsExactlyTheRegistersTheModuleProgrammes) {
  const RegisterCase& c = GetParam();
  Booted boot(Board(c.board));
  // The whole boot ran, up to the option ROM stage; on an Intel processor
  // that stage cannot shadow the image (EFI_LOAD_ERROR).
  const bool intel = Board(c.board).machine.cpu == bench::CpuModel::IntelCore;
  ASSERT_EQ(boot.initVideoStatus, intel ? 0x80000001u : EFI_SUCCESS);
  EXPECT_EQ(boot.Guard().AllowsConfig(c.at, c.reg, c.size), c.allowed);
}

constexpr PciLocation k17hRadeon{3, 0, 0};
constexpr PciLocation k17hRootPort{0, 1, 3};
constexpr PciLocation k17hSwitchUp{1, 0, 2};
constexpr PciLocation k17hGpuPort{2, 1, 0};
constexpr PciLocation k17hEmptyPort{2, 0, 0};
constexpr PciLocation k17hXhci{1, 0, 0};
constexpr PciLocation k15hRadeon{1, 0, 0};
constexpr PciLocation k15hRootPort{0, 2, 4};
constexpr PciLocation kIntegrated{0, 1, 0};
constexpr PciLocation kNorthbridge{0, 0x18, 1};

const RegisterCase kRegisters[] = {
    // The display controller: Command, BARs, expansion ROM BAR; the teardown
    // also clears CardBus CIS and the subsystem IDs.
    {"ControllerCommand", "fam17h-dgpu", k17hRadeon, 0x04, 2, true},
    {"ControllerCommandAndStatus", "fam17h-dgpu", k17hRadeon, 0x04, 4, false},
    {"ControllerBar0", "fam17h-dgpu", k17hRadeon, 0x10, 4, true},
    {"ControllerBar5", "fam17h-dgpu", k17hRadeon, 0x24, 4, true},
    {"ControllerCardBusCis", "fam17h-dgpu", k17hRadeon, 0x28, 4, true},
    {"ControllerSubsystemIds", "fam17h-dgpu", k17hRadeon, 0x2C, 4, true},
    {"ControllerExpansionRomBar", "fam17h-dgpu", k17hRadeon, 0x30, 4, true},
    {"ControllerInterruptLine", "fam17h-dgpu", k17hRadeon, 0x3C, 1, false},
    {"ControllerCacheLineSize", "fam17h-dgpu", k17hRadeon, 0x0C, 1, false},
    {"ControllerVendorSpecific", "fam17h-dgpu", k17hRadeon, 0x40, 4, false},
    // A bridge on the path: bus numbers, windows, Bridge Control, Command.
    {"PathBridgeCommand", "fam17h-dgpu", k17hGpuPort, 0x04, 2, true},
    {"PathBridgeStatus", "fam17h-dgpu", k17hRootPort, 0x06, 2, false},
    {"PathBridgeBusNumbers", "fam17h-dgpu", k17hSwitchUp, 0x19, 1, true},
    {"PathBridgeLatencyTimer", "fam17h-dgpu", k17hSwitchUp, 0x1B, 1, false},
    {"PathBridgeIoBaseAndLimit", "fam17h-dgpu", k17hGpuPort, 0x1C, 2, true},
    {"PathBridgeSecondaryStatus", "fam17h-dgpu", k17hGpuPort, 0x1E, 2, false},
    {"PathBridgeMemoryWindow", "fam17h-dgpu", k17hGpuPort, 0x20, 4, true},
    {"PathBridgePrefetchableWindow", "fam17h-dgpu", k17hGpuPort, 0x24, 4, true},
    {"PathBridgePrefetchableUpperHalves", "fam17h-dgpu", k17hSwitchUp, 0x28, 4, true},
    {"PathBridgeIoUpperHalves", "fam17h-dgpu", k17hGpuPort, 0x30, 4, false},
    {"PathBridgeOwnBar", "fam17h-dgpu", k17hGpuPort, 0x10, 4, false},
    {"PathBridgeExpansionRom", "fam17h-dgpu", k17hGpuPort, 0x38, 4, false},
    {"PathBridgeControl", "fam17h-dgpu", k17hRootPort, 0x3E, 2, true},
    {"PathBridgeInterruptLine", "fam17h-dgpu", k17hRootPort, 0x3C, 1, false},
    // A bridge the search met that leads nowhere: its bus numbers only.
    {"MetBridgeBusNumbers", "fam17h-dgpu", k17hEmptyPort, 0x18, 1, true},
    {"MetBridgeSubordinate", "fam17h-dgpu", k17hEmptyPort, 0x1A, 1, true},
    {"MetBridgeWindow", "fam17h-dgpu", k17hEmptyPort, 0x20, 4, false},
    {"MetBridgeBridgeControl", "fam17h-dgpu", k17hEmptyPort, 0x3E, 2, false},
    // Root port preparation: the family's root port closes its prefetchable
    // window, and Command of devices 0-4, function 0, of the bus behind
    // (root port's bus):0.2 is cleared with a dword (bus 2 on this board).
    {"RootPortWindow", "fam17h-dgpu", k17hRootPort, 0x24, 4, true},
    {"PreparedCommandDevice0", "fam17h-dgpu", k17hEmptyPort, 0x04, 4, true},
    {"PreparedCommandDevice1", "fam17h-dgpu", k17hGpuPort, 0x04, 4, true},
    {"PreparedCommandDevice4WhereNothingAnswers", "fam17h-dgpu", {2, 4, 0}, 0x04, 4, true},
    {"PreparedCommandDevice5", "fam17h-dgpu", {2, 5, 0}, 0x04, 4, false},
    {"PreparedCommandFunction1", "fam17h-dgpu", {2, 0, 1}, 0x04, 4, false},
    {"PreparedBusOtherRegister", "fam17h-dgpu", {2, 4, 0}, 0x08, 4, false},
    {"OtherFamilysRootPort", "fam17h-dgpu", {0, 2, 4}, 0x24, 4, false},
    // The northbridge address map only on family 15h.
    {"NorthbridgeOnFamily17h", "fam17h-dgpu", kNorthbridge, 0x40, 4, false},
    {"NorthbridgeDramBase", "fam15h-dgpu", kNorthbridge, 0x40, 4, true},
    {"NorthbridgeDramLimit", "fam15h-dgpu", kNorthbridge, 0x44, 4, true},
    {"NorthbridgeMmioRange1Limit", "fam15h-dgpu", kNorthbridge, 0x8C, 4, true},
    {"NorthbridgeIoRangeLimit", "fam15h-dgpu", kNorthbridge, 0xC4, 4, true},
    {"NorthbridgeDramRange1", "fam15h-dgpu", kNorthbridge, 0x48, 4, false},
    {"NorthbridgeMmioRange2", "fam15h-dgpu", kNorthbridge, 0x90, 4, false},
    {"NorthbridgeCommand", "fam15h-dgpu", kNorthbridge, 0x04, 2, false},
    {"Family15hRootPortWindow", "fam15h-dgpu", k15hRootPort, 0x24, 4, true},
    {"Family15hController", "fam15h-dgpu", k15hRadeon, 0x10, 4, true},
    // The integrated controller switched off by the platform byte is not the
    // display controller.
    {"GatedIntegratedController", "fam15h-dgpu", kIntegrated, 0x10, 4, false},
    {"IntegratedControllerWhenOn", "fam15h-apu", kIntegrated, 0x10, 4, true},
    // Everything else.
    {"OtherFunctionCommand", "fam17h-dgpu", k17hXhci, 0x04, 2, false},
    {"HostBridge", "fam17h-dgpu", {0, 0, 0}, 0x04, 2, false},
    {"NothingAnswers", "fam17h-dgpu", {0x40, 0, 0}, 0x04, 4, false},
    {"NoRootPortOnAnotherFamily", "intel-dgpu", {0, 1, 3}, 0x24, 4, false},
};

INSTANTIATE_TEST_SUITE_P(Registers, ConfigMap, ::testing::ValuesIn(kRegisters), ByName{});

// ---------------------------------------------------------------------------
// The map's display controller is the one the module takes.

class DisplayControllerOfTheMap : public ::testing::TestWithParam<std::string> {};

TEST_P(DisplayControllerOfTheMap, IsTheOneTheModuleRecords) {
  Booted boot(Board(GetParam()));
  const bench::PciFunction* recorded =
      mVideoDevice.VendorDeviceId != 0 ? boot.machine->pci.Resolve(boot.Display()) : nullptr;
  EXPECT_EQ(boot.Guard().DisplayController(), recorded);
  EXPECT_EQ(recorded != nullptr, boot.initVideoStatus != EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Boards, DisplayControllerOfTheMap,
                         ::testing::Values("fam17h-dgpu", "fam15h-apu", "fam15h-dgpu", "intel-dgpu",
                                           "no-display"),
                         [](const ::testing::TestParamInfo<std::string>& board) {
                           return TestName(board.param);
                         });

// ---------------------------------------------------------------------------
// Writes through the PPI, as the module makes them.

class ConfigWrite : public ::testing::Test {
 protected:
  ConfigWrite() : boot(Board("fam17h-dgpu")) {}
  void SetUp() override {
    ASSERT_EQ(boot.initVideoStatus, EFI_SUCCESS);
    boot.Guard().Enable();
  }
  static UINT64 Address(PciLocation at, uint8_t reg) {
    return (UINT64{at.bus} << 24) | (UINT64{at.device} << 16) | (UINT64{at.function} << 8) | reg;
  }
  void Write(EFI_PEI_PCI_CFG_PPI_WIDTH width, PciLocation at, uint8_t reg, uint32_t value) {
    Ppi()->Write(boot.machine->pei.Services(), Ppi(), width, Address(at, reg), &value);
  }
  void Modify(EFI_PEI_PCI_CFG_PPI_WIDTH width, PciLocation at, uint8_t reg, uint32_t set, uint32_t clear) {
    Ppi()->Modify(boot.machine->pei.Services(), Ppi(), width, Address(at, reg), &set, &clear);
  }
  const EFI_PEI_PCI_CFG2_PPI* Ppi() { return boot.machine->pci.Ppi(); }

  Booted boot;
};

WriteViolation Config(PciLocation at, uint8_t reg, uint8_t size, uint64_t value) {
  WriteViolation violation;
  violation.space = WriteViolation::Space::Config;
  violation.actor = bench::Actor::Module;
  violation.pci = at;
  violation.reg = reg;
  violation.size = size;
  violation.value = value;
  return violation;
}

TEST_F(ConfigWrite, RecordsAWriteOutsideTheMapWithItsLocationRegisterAndValue) {
  Write(EfiPeiPciCfgWidthUint16, k17hXhci, 0x04, 0x0006);
  Write(EfiPeiPciCfgWidthUint8, k17hRadeon, 0x3C, 0x0B);
  EXPECT_THAT(boot.Guard().Violations(),
              ElementsAre(Config(k17hXhci, 0x04, 2, 0x0006), Config(k17hRadeon, 0x3C, 1, 0x0B)));
  EXPECT_EQ(bench::Describe(boot.Guard().Violations()[0]),
            "module wrote configuration 01:00.0 register 0x04 (2 bytes) = 0x0006");
  EXPECT_EQ(boot.Guard().CheckedConfigWrites(), 2u);
}

// The value of a Modify is what the register receives.
TEST_F(ConfigWrite, RecordsTheValueAModifyLeaves) {
  const uint32_t before = boot.machine->pci.Resolve(k17hGpuPort)->ConfigRead(0x30, 4);
  Modify(EfiPeiPciCfgWidthUint32, k17hGpuPort, 0x30, 0x00010000, 0x0000FFFF);
  EXPECT_THAT(boot.Guard().Violations(),
              ElementsAre(Config(k17hGpuPort, 0x30, 4, (before & ~0x0000FFFFu) | 0x00010000u)));
}

TEST_F(ConfigWrite, RecordsNothingForTheRegistersOfTheMap) {
  Write(EfiPeiPciCfgWidthUint32, k17hRadeon, 0x10, 0xFFFFFFFF);
  Modify(EfiPeiPciCfgWidthUint16, k17hRadeon, 0x04, 0x0007, 0);
  Modify(EfiPeiPciCfgWidthUint16, k17hRootPort, 0x3E, 0x0008, 0);
  Write(EfiPeiPciCfgWidthUint8, k17hEmptyPort, 0x19, 0);
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty());
  EXPECT_EQ(boot.Guard().CheckedConfigWrites(), 4u);
}

// The check sees the routing as it stood before the write: clearing a path
// bridge's secondary bus number is allowed, and the next write to the
// controller behind it reaches nothing.
TEST_F(ConfigWrite, JudgesAWriteByTheRoutingBeforeIt) {
  Write(EfiPeiPciCfgWidthUint8, k17hGpuPort, 0x19, 0);
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty());
  Write(EfiPeiPciCfgWidthUint32, k17hRadeon, 0x10, 0);
  EXPECT_THAT(boot.Guard().Violations(), ElementsAre(Config(k17hRadeon, 0x10, 4, 0)));
}

// Code on the emulator programs its own device through 0xCF8/0xCFC; that is
// not the module's configuration access.
TEST_F(ConfigWrite, LeavesConfigurationCyclesOfEmulatedCodeAlone) {
  bench::Machine& machine = *boot.machine;
  machine.io.Write(0xCF8, 4, 0x80000000u | (1u << 16) | 0x04, bench::Actor::Emulator);  // 01:00.0, Command
  machine.io.Write(0xCFC, 2, 0x0006, bench::Actor::Emulator);
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty());
  EXPECT_EQ(boot.Guard().CheckedConfigWrites(), 0u);
}

TEST_F(ConfigWrite, RecordsNothingWhileDisabled) {
  boot.Guard().Disable();
  Write(EfiPeiPciCfgWidthUint16, k17hXhci, 0x04, 0x0006);
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty());
  EXPECT_EQ(boot.Guard().CheckedConfigWrites(), 0u);
}

}  // namespace
}  // namespace guard_test

namespace guard_test {
namespace {

// The search's view of the hierarchy, which the map follows: functions as the
// module's probes see them.
class SearchView : public ::testing::Test {
 protected:
  static constexpr uint8_t kControllerBar = 0x10;
  bool Allowed(PciLocation at) const { return machine.writeGuard.AllowsConfig(at, kControllerBar, 4); }

  bench::Machine machine{[] {
    bench::MachineConfig config;
    config.platformIgpuByte = 1;  // the integrated controller is on
    return config;
  }()};
};

TEST_F(SearchView, AFunctionThatReadsAllOnesIsNoController) {
  bench::PciIdentity missing = support::DisplayIdentity();
  missing.vendorId = 0xFFFF;
  missing.deviceId = 0xFFFF;
  support::AddVga(machine.pci.Root(), 3, 0, {}, missing);
  support::AddVga(machine.pci.Root(), 5, 0);
  EXPECT_EQ(machine.writeGuard.DisplayController(), machine.pci.Resolve({0, 5, 0}));
  EXPECT_FALSE(Allowed({0, 3, 0}));
  EXPECT_TRUE(Allowed({0, 5, 0}));
}

// A BAR over the chipset's page hides the platform byte from the search,
// which then passes over 0:1.0 although the register says it is on: writes
// of either search are in the map, no others.
TEST_F(SearchView, APlatformByteHiddenByABarAllowsTheWritesOfEitherSearch) {
  support::AddVga(machine.pci.Root(), 1, 0);
  bench::PciFunction& hider = support::AddFunction(machine.pci.Root(), 2, 0, support::DisplayIdentity());
  hider.Preset(0x0A, 2, 0x0200);  // a network controller, not VGA
  hider.SetBar(0, {bench::BarKind::Memory32, false, 0x1000000, std::nullopt});
  hider.ConfigWrite(0x10, 4, 0xFE000000);  // 0xFE000000-0xFEFFFFFF: over 0xFED81682
  support::AddVga(machine.pci.Root(), 4, 0);
  support::AddVga(machine.pci.Root(), 6, 0);
  EXPECT_TRUE(Allowed({0, 1, 0})) << "not hidden yet: the integrated controller";
  EXPECT_FALSE(Allowed({0, 4, 0}));

  hider.ConfigWrite(0x04, 2, 0x0002);  // its memory decode on
  ASSERT_EQ(machine.memory.Read(bench::memory_map::kPlatformIgpuByte, 1), 0u);
  EXPECT_TRUE(Allowed({0, 1, 0})) << "the register says on";
  EXPECT_TRUE(Allowed({0, 4, 0})) << "the search reads 0 and passes over 0:1.0";
  EXPECT_FALSE(Allowed({0, 6, 0})) << "no search gets that far";
}

}  // namespace
}  // namespace guard_test
