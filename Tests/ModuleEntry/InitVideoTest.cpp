// GetCpuFamily and InitVideo: which platform stages run on which processor,
// in which order, and what InitVideo records and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "Bench/Machine.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/ModuleServices.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using bench::Actor;
using bench::CpuModel;
using bench::EventKind;
using support::Loc;

constexpr uint32_t kFamilyLeaf = 0x80000001;

// EAX of CPUID 0x80000001 with the given extended and base family.
uint32_t Signature(uint32_t extendedFamily, uint32_t baseFamily, uint32_t model = 0) {
  return (extendedFamily << 20) | (baseFamily << 8) | (model << 4);
}

struct FamilyCase {
  uint32_t eax;
  uint8_t expected;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << "EAX 0x" << std::hex << c.eax << std::dec;
}

class GetCpuFamilyTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(GetCpuFamilyTest, DecidesOnTheExtendedFamilyAlone) {
  bench::Machine machine;
  machine.cpu.SetCpuid(kFamilyLeaf, bench::CpuidResult{GetParam().eax, 0, 0, 0});

  EXPECT_EQ(GetCpuFamily(), GetParam().expected);

  // The vendor first, then the family.
  const auto cpuid = machine.trace.Of(EventKind::Cpuid, Actor::Module);
  ASSERT_EQ(cpuid.size(), 2u);
  EXPECT_EQ(cpuid[0].address, 0u);
  EXPECT_EQ(cpuid[1].address, kFamilyLeaf);
  EXPECT_EQ(cpuid[1].extra, 0u);  // sub-leaf
}

INSTANTIATE_TEST_SUITE_P(Signatures, GetCpuFamilyTest,
                         testing::Values(FamilyCase{Signature(6, 0xF, 2), CPU_FAMILY_15H},
                                         FamilyCase{Signature(8, 0xF, 1), CPU_FAMILY_17H},
                                         // The base family and the model fields are not looked at.
                                         FamilyCase{Signature(6, 0x0), CPU_FAMILY_15H},
                                         FamilyCase{Signature(8, 0x6, 0xF), CPU_FAMILY_17H},
                                         FamilyCase{Signature(0, 0xF), CPU_FAMILY_OTHER},
                                         FamilyCase{Signature(7, 0xF), CPU_FAMILY_OTHER},
                                         FamilyCase{Signature(0xA, 0xF), CPU_FAMILY_OTHER},
                                         FamilyCase{Signature(1, 0xF), CPU_FAMILY_OTHER},
                                         FamilyCase{Signature(0x16, 0xF),
                                                    CPU_FAMILY_OTHER},  // 6 in the low nibble
                                         FamilyCase{Signature(0x68, 0xF), CPU_FAMILY_OTHER},
                                         FamilyCase{0, CPU_FAMILY_OTHER}));

// The family codes are AMD's families: another vendor's processor is
// CPU_FAMILY_OTHER whatever its leaf 0x80000001 holds, and that leaf is not
// read.
TEST(GetCpuFamilyOnAnotherVendor, IsOtherWhateverTheExtendedFamily) {
  const bench::CpuidResult vendors[] = {
      {0x16, 0x756E6547, 0x6C65746E, 0x49656E69},  // "GenuineIntel"
      {0x0D, 0x6F677948, 0x656E6975, 0x6E65476E},  // "HygonGenuine"
      {0x0D, 0x68747541, 0x444D4163, 0x69746E66},  // "AuthfnticAMD": one byte off
  };
  for (const bench::CpuidResult& vendor : vendors) {
    for (uint32_t extendedFamily : {6u, 8u}) {
      SCOPED_TRACE(testing::Message() << std::hex << vendor.ebx << " family " << extendedFamily);
      bench::Machine machine;
      machine.cpu.SetCpuid(0, vendor);
      machine.cpu.SetCpuid(kFamilyLeaf, bench::CpuidResult{Signature(extendedFamily, 0xF), 0, 0, 0});
      EXPECT_EQ(GetCpuFamily(), CPU_FAMILY_OTHER);
      const auto cpuid = machine.trace.Of(EventKind::Cpuid, Actor::Module);
      ASSERT_EQ(cpuid.size(), 1u);
      EXPECT_EQ(cpuid[0].address, 0u);
    }
  }
}

TEST(GetCpuFamilyOnBenchModels, MatchesTheModelledProcessors) {
  const std::pair<CpuModel, uint8_t> cases[] = {{CpuModel::AmdFamily15h, CPU_FAMILY_15H},
                                                {CpuModel::AmdFamily17h, CPU_FAMILY_17H},
                                                {CpuModel::AmdFamily19h, CPU_FAMILY_OTHER},
                                                {CpuModel::AmdFamily10h, CPU_FAMILY_OTHER},
                                                {CpuModel::IntelCore, CPU_FAMILY_OTHER}};
  for (const auto& [model, expected] : cases) {
    bench::MachineConfig config;
    config.cpu = model;
    bench::Machine machine(config);
    EXPECT_EQ(GetCpuFamily(), expected) << "model " << static_cast<int>(model);
  }
}

// ---------------------------------------------------------------------------
// InitVideo's decisions by family.

// The register write that marks PrepareRootPort: closing the prefetchable
// window of its root port.
support::ConfigAccess RootPortMark(bench::PciLocation at) {
  return support::W32(at, 0x24, 0x1FFF1);
}

constexpr bench::PciLocation kNorthbridge{0, 0x18, 1};
constexpr bench::PciLocation kController{0, 5, 0};

struct FamilyStages {
  CpuModel cpu;
  std::optional<bench::PciLocation> rootPort;
  bool routing;
};

void PrintTo(const FamilyStages& c, std::ostream* os) {
  *os << "model " << static_cast<int>(c.cpu);
}

class InitVideoByFamily
    : public support::RecoveryModuleFixture<testing::TestWithParam<FamilyStages>> {
 protected:
  InitVideoByFamily() : RecoveryModuleFixture(support::RecoveryConfig(GetParam().cpu)) {}

  void SetUp() override {
    RecoveryModuleFixture::SetUp();
    // Both families' root ports, empty, and a controller on the root bus; it
    // has no expansion ROM image, so the option ROM stage stops early.
    support::AddBridge(Root(), 1, 3);
    support::AddBridge(Root(), 2, 4);
    support::AddVga(Root(), kController.device, kController.function,
                    {{0, support::MemBar32(16 << 20, true)}});
    ClearTrace();
  }

  // Index of the first module event for which pred holds, or -1.
  template <class Pred>
  long FirstIndex(Pred pred, long from = 0) const {
    const auto events = machine.trace.Events();
    for (long i = from; i < static_cast<long>(events.size()); ++i) {
      if (events[i].actor == Actor::Module && pred(events[i])) return i;
    }
    return -1;
  }
};

TEST_P(InitVideoByFamily, RunsThePlatformStagesOfItsFamilyInOrder) {
  const FamilyStages& stages = GetParam();

  const EFI_STATUS status = InitVideo();

  // Search found the controller; the option ROM stage found no image there.
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(mVideoDevice.Bus, kController.bus);
  EXPECT_EQ(mVideoDevice.Device, kController.device);
  EXPECT_EQ(mVideoDevice.Function, kController.function);

  const long searchStart = FirstIndex([](const bench::Event& e) {
    return support::IsConfigEvent(e) && e.pci == Loc(0, 0, 0) && e.reg == 0;
  });
  const long searchEnd = FirstIndex([](const bench::Event& e) {
    return e.kind == EventKind::PciConfigModify && e.pci == kController && e.reg == 0x04;
  });
  const long romStage = FirstIndex(
      [](const bench::Event& e) {
        return support::IsConfigEvent(e) && e.pci == kController && e.reg == 0x30;
      },
      searchEnd + 1);
  ASSERT_GE(searchStart, 0);
  ASSERT_GT(searchEnd, searchStart);
  ASSERT_GT(romStage, searchEnd) << "the option ROM stage did not run";

  for (const bench::PciLocation candidate : {Loc(0, 1, 3), Loc(0, 2, 4)}) {
    const long mark = support::IndexOfWrite(machine.trace, RootPortMark(candidate));
    if (stages.rootPort && *stages.rootPort == candidate) {
      EXPECT_GE(mark, 0) << "PrepareRootPort did not run on its root port";
      EXPECT_LT(mark, searchStart) << "the root port is prepared before the search";
    } else {
      EXPECT_EQ(mark, -1) << "PrepareRootPort ran on another family's root port";
    }
  }

  std::vector<long> routing;
  const auto events = machine.trace.Events();
  for (long i = 0; i < static_cast<long>(events.size()); ++i) {
    const bench::Event& e = events[i];
    if (e.actor != Actor::Module) continue;
    const bool northbridge = support::IsConfigChange(e) && e.pci == kNorthbridge;
    const bool legacyMtrr =
        e.kind == EventKind::MsrWrite && e.address >= 0x268 && e.address <= 0x26B && i < romStage;
    if (northbridge || legacyMtrr) routing.push_back(i);
  }
  if (stages.routing) {
    ASSERT_EQ(routing.size(), 8u + 4u);
    EXPECT_GT(routing.front(), searchEnd) << "routing runs after the search";
    EXPECT_LT(routing.back(), romStage) << "routing runs before the option ROM stage";
  } else {
    EXPECT_THAT(routing, testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, InitVideoByFamily,
                         testing::Values(FamilyStages{CpuModel::AmdFamily15h, Loc(0, 2, 4), true},
                                         FamilyStages{CpuModel::AmdFamily17h, Loc(0, 1, 3), false},
                                         FamilyStages{CpuModel::AmdFamily19h, std::nullopt, false},
                                         FamilyStages{CpuModel::AmdFamily10h, std::nullopt, false},
                                         FamilyStages{CpuModel::IntelCore, std::nullopt, false}));

// ---------------------------------------------------------------------------
// What InitVideo records and returns.

class Family15hInitVideo : public support::RecoveryModuleTest {
 protected:
  Family15hInitVideo() : RecoveryModuleTest(support::RecoveryConfig(CpuModel::AmdFamily15h)) {}
};

TEST_F(Family15hInitVideo, NoControllerGivesNotFoundAndRunsNoLaterStage) {
  support::AddBridge(Root(), 2, 4);
  support::AddFunction(Root(), 3, 0, support::Identity(0x8086, 0x1539, support::kClassNetwork));
  ClearTrace();

  EXPECT_EQ(InitVideo(), EFI_NOT_FOUND);

  const VIDEO_DEVICE_INFO zero{};
  EXPECT_EQ(std::memcmp(&mVideoDevice, &zero, sizeof zero), 0);
  EXPECT_TRUE(support::ModuleConfigWritesAt(machine.trace, kNorthbridge).empty());
  EXPECT_EQ(machine.trace.Of(EventKind::MsrWrite, Actor::Module).size(), 0u);
  EXPECT_EQ(machine.trace.Of(EventKind::PeiService, Actor::Module).size(), 0u);
  EXPECT_EQ(machine.trace.Of(EventKind::MemCopy, Actor::Module).size(), 0u);
  EXPECT_EQ(machine.trace.Of(EventKind::CallStart, Actor::Module).size(), 0u);
  EXPECT_TRUE(machine.io.PostCodes().empty());
}

// The integrated controller is found while the platform byte enables it;
// with the byte cleared the next search finds nothing, and the record of the
// first call stays.
TEST(InitVideoRecord, AFailedSearchKeepsThePreviousRecord) {
  bench::Machine machine(support::RecoveryConfig(CpuModel::AmdFamily17h, /*platformIgpuByte=*/1));
  ASSERT_EQ(machine.DispatchModule(), EFI_SUCCESS);
  support::AddVga(machine.pci.Root(), 1, 0, {}, support::DisplayIdentity(0x1002, 0x15DD));
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  ASSERT_NE(ppi, nullptr);

  const EFI_STATUS first = ppi->InitVideo(machine.pei.Services());
  EXPECT_TRUE(EFI_ERROR(first));  // no VBIOS file and nothing at 0xFF000000
  const VIDEO_DEVICE_INFO recorded = mVideoDevice;
  EXPECT_EQ(recorded.Device, 1);
  EXPECT_EQ(recorded.VendorDeviceId, 0x15DD1002u);
  EXPECT_EQ(recorded.UseExpansionRom, 0);

  machine.platform.Set(0xFED81682, 0);
  EXPECT_EQ(ppi->InitVideo(machine.pei.Services()), EFI_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&mVideoDevice, &recorded, sizeof recorded), 0);
}

class InitVideoRecordTest : public support::RecoveryModuleTest {};

TEST_F(InitVideoRecordTest, ControllerWithoutRomImageIsRecordedAndNotFoundPassesThrough) {
  auto& rootPort = support::AddBridge(Root(), 3, 1);
  support::AddVga(rootPort.SecondaryBus(), 0, 0, {{0, support::MemBar32(256 << 10)}},
                  support::DisplayIdentity(0x10DE, 0x1C82));

  EXPECT_EQ(InitVideo(), EFI_NOT_FOUND);

  EXPECT_EQ(mVideoDevice.Bus, 1);
  EXPECT_EQ(mVideoDevice.Device, 0);
  EXPECT_EQ(mVideoDevice.Function, 0);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, 0x1C8210DEu);
  EXPECT_EQ(mVideoDevice.UseExpansionRom, 1);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(rootPort.PrimaryBus(), 0);
  EXPECT_EQ(rootPort.SecondaryBusNumber(), 1);
  EXPECT_EQ(rootPort.SubordinateBusNumber(), 1);
  EXPECT_TRUE(rootPort.VgaEnable());
  EXPECT_EQ(mNextBusNumber, 1);
  EXPECT_THAT(machine.io.PostCodes(), testing::Contains(0xCCCCu));
  // Not ready, so nothing is printed.
  EXPECT_EQ(PrintString("x"), EFI_NOT_READY);
}

// A ROM image with a valid signature, but no thunk file in flash: running it
// fails and that status becomes InitVideo's.
TEST_F(InitVideoRecordTest, RomThatCannotRunGivesLoadErrorWithTheDeviceRecorded) {
  auto& rootPort = support::AddBridge(Root(), 3, 1);
  auto& gpu = support::AddVga(rootPort.SecondaryBus(), 0, 0, {{0, support::MemBar32(1 << 20)}});
  std::vector<uint8_t> rom(512, 0);
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = 1;     // 512 bytes
  rom[3] = 0xCB;  // retf
  gpu.SetExpansionRom(rom);

  EXPECT_EQ(InitVideo(), EFI_LOAD_ERROR);

  EXPECT_EQ(mVideoDevice.Bus, 1);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, 0x67DF1002u);
  EXPECT_EQ(mVideoDevice.UseExpansionRom, 1);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(PrintString(nullptr), EFI_NOT_READY);
}

}  // namespace
