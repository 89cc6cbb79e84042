// InitVideo and PrintString with the real companion images: the thunk and
// the call helper from a firmware volume, the sample VGA BIOS in the
// controller's expansion ROM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Bench/Board/Board.h"
#include "Bench/RecoveryClient.h"
#include "Firmware/Images.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "Support/PciBuilders.h"

namespace {

using bench::Actor;
using bench::EventKind;

// 0:3.1 -> bus 1 -> the controller at 1:0.0 with the sample VGA BIOS.
bench::BoardSpec BoardWithSampleBios(bench::CpuModel cpu) {
  bench::BoardSpec board;
  board.name = "sample";
  board.machine.cpu = cpu;
  bench::PciNodeSpec gpu;
  gpu.identity = support::DisplayIdentity(0x1002, 0x6798);
  gpu.bars[0] = support::MemBar32(256u << 20, true);
  gpu.bars[2] = support::MemBar32(256u << 10);
  gpu.bars[4] = support::IoBar(256);
  const auto rom = firmware::SampleVgaBios();
  gpu.expansionRom.assign(rom.begin(), rom.end());
  bench::PciNodeSpec rootPort;
  rootPort.device = 3;
  rootPort.function = 1;
  rootPort.identity = support::BridgeIdentity();
  rootPort.children = {gpu};
  board.rootBus = {rootPort};
  board.volumes.push_back(bench::StandardFirmwareVolume());
  return board;
}

class RecoveryBootTest : public testing::TestWithParam<bench::CpuModel> {
 protected:
  void SetUp() override {
    machine = bench::BuildMachine(BoardWithSampleBios(GetParam()));
    ASSERT_EQ(machine->DispatchModule(), EFI_SUCCESS);
    ppi = machine->RecoveryVideoPpi();
    ASSERT_NE(ppi, nullptr);
  }
  const EFI_PEI_SERVICES** Services() const { return machine->pei.Services(); }

  std::unique_ptr<bench::Machine> machine;
  const PEI_RECOVERY_VIDEO_PPI* ppi = nullptr;
};

TEST_P(RecoveryBootTest, TheRomRunsAndTextReachesTheScreen) {
  EXPECT_EQ(ppi->InitVideo(Services()), EFI_SUCCESS);

  EXPECT_EQ(mVideoDevice.RomExecuted, 1);
  EXPECT_EQ(mVideoDevice.Bus, 1);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, 0x67981002u);

  EXPECT_EQ(ppi->PrintString(Services(), "Recovery\r\nvideo"), EFI_SUCCESS);

  const bench::VgaController* vga = bench::VgaControllerAt(*machine, {1, 0, 0});
  ASSERT_NE(vga, nullptr);
  const bench::TextScreen screen = vga->Screen();
  EXPECT_EQ(screen.RowText(0), "Recovery");
  EXPECT_EQ(screen.RowText(1), "video");
}

TEST_P(RecoveryBootTest, AfterTheEndOfPeiPrintingIsRefusedAndThePathIsClosed) {
  ASSERT_EQ(ppi->InitVideo(Services()), EFI_SUCCESS);
  ASSERT_EQ(ppi->PrintString(Services(), "before"), EFI_SUCCESS);

  EXPECT_EQ(machine->pei.SignalEndOfPei(), EFI_SUCCESS);
  machine->trace.Clear();

  EXPECT_EQ(ppi->PrintString(Services(), "after"), EFI_NOT_READY);
  EXPECT_TRUE(machine->trace.Of(EventKind::CallStart, Actor::Module).empty());
  const bench::PciFunction* rootPort = machine->pci.Root().At(3, 1);
  ASSERT_NE(rootPort, nullptr);
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 0);
  EXPECT_FALSE(rootPort->VgaEnable());
}

// Families 10h and 19h have SYSCFG and the DRAM bits too: the module
// prepares no root port there and shadows the ROM as on the others.
INSTANTIATE_TEST_SUITE_P(Families, RecoveryBootTest,
                         testing::Values(bench::CpuModel::AmdFamily15h,
                                         bench::CpuModel::AmdFamily17h,
                                         bench::CpuModel::AmdFamily19h,
                                         bench::CpuModel::AmdFamily10h));

// An Intel processor has no SYSCFG, no TOP_MEM and no RdDram/WrDram bits,
// and raises #GP on them (the bench's processor does too, and a machine that
// ends with such a fault fails the test). The module touches none of them
// and reports that the ROM could not be loaded; the path it opened is still
// closed at the end of PEI.
TEST(RecoveryBootOnIntel, TouchesNoAmdRegisterAndReportsTheRomUnloaded) {
  const std::unique_ptr<bench::Machine> machine =
      bench::BuildMachine(BoardWithSampleBios(bench::CpuModel::IntelCore));
  ASSERT_EQ(machine->DispatchModule(), EFI_SUCCESS);
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine->RecoveryVideoPpi();
  ASSERT_NE(ppi, nullptr);
  const EFI_PEI_SERVICES** services = machine->pei.Services();

  EXPECT_EQ(ppi->InitVideo(services), 0x80000001u) << "EFI_LOAD_ERROR";
  EXPECT_EQ(mVideoDevice.Bus, 1);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, 0x67981002u);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(ppi->PrintString(services, "Recovery"), 0x80000006u) << "EFI_NOT_READY";

  EXPECT_TRUE(machine->cpu.MsrFaults().empty()) << bench::Describe(machine->cpu.MsrFaults());
  for (const bench::Event& event : machine->trace.Events()) {
    if (event.kind == EventKind::MsrRead || event.kind == EventKind::MsrWrite) {
      ADD_FAILURE() << "MSR 0x" << std::hex << event.address << " touched by " << bench::ToString(event.actor);
    }
    if (event.kind == EventKind::Cr0Write || event.kind == EventKind::Wbinvd) {
      ADD_FAILURE() << bench::ToString(event.kind) << ": the caches were touched for nothing";
    }
  }
  EXPECT_TRUE(machine->trace.Of(EventKind::CallStart, Actor::Module).empty()) << "nothing ran";
  const bench::VgaController* vga = bench::VgaControllerAt(*machine, {1, 0, 0});
  ASSERT_NE(vga, nullptr);
  EXPECT_EQ(vga->Screen().RowText(0), "");

  EXPECT_EQ(machine->pei.SignalEndOfPei(), EFI_SUCCESS);
  const bench::PciFunction* rootPort = machine->pci.Root().At(3, 1);
  ASSERT_NE(rootPort, nullptr);
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 0);
  EXPECT_FALSE(rootPort->VgaEnable());
}

}  // namespace
