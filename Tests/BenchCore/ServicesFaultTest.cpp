// Calls that carry a wrong PEI Services pointer, on a whole machine: the PCI
// configuration PPI refuses them like the PEI services do, the machine
// gathers both, and a machine that ends with faults nobody took fails the
// test that caused them (or stops the program).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Bench/RecoveryClient.h"
#include "Hardware/Seam.h"
#include "Ppi/EndOfPeiPhase.h"

namespace bench {
namespace {

constexpr UINT64 kHostBridgeCommand = 0x04;  // bus 0, device 0, function 0, register 4

uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

class MachineServicesFaults : public ::testing::Test {
 protected:
  MachineServicesFaults() {
    machine.pci.Root().Add(0, 0, std::make_unique<PciFunction>(PciIdentity{0x1022, 0x1450, 0x060000}));
  }
  const EFI_PEI_PCI_CFG2_PPI* Ppi() const { return machine.pci.Ppi(); }
  uint64_t Cell() const { return AddressOf(machine.pei.Services()); }

  Machine machine;
};

TEST_F(MachineServicesFaults, ThePciPpiRefusesAnyOtherPointerWithoutAnAccess) {
  const EFI_PEI_SERVICES* copyOfCell = *machine.pei.Services();
  for (const EFI_PEI_SERVICES** wrong : {static_cast<const EFI_PEI_SERVICES**>(nullptr), &copyOfCell}) {
    SCOPED_TRACE(AddressOf(wrong));
    const uint64_t accesses = machine.pci.ConfigAccessCount();
    uint32_t buffer = 0xA5A5A5A5, set = 1, clear = 0;
    EXPECT_EQ(Ppi()->Read(wrong, Ppi(), EfiPeiPciCfgWidthUint32, 0, &buffer), 0x80000002u);
    EXPECT_EQ(buffer, 0xA5A5A5A5u) << "a refused read filled the buffer";
    EXPECT_EQ(Ppi()->Write(wrong, Ppi(), EfiPeiPciCfgWidthUint16, kHostBridgeCommand, &set), 0x80000002u);
    EXPECT_EQ(Ppi()->Modify(wrong, Ppi(), EfiPeiPciCfgWidthUint16, kHostBridgeCommand, &set, &clear),
              0x80000002u);
    EXPECT_EQ(machine.pci.ConfigAccessCount(), accesses);
    EXPECT_EQ(machine.pci.Root().At(0, 0)->ConfigRead(0x04, 2), 0u) << "the command register changed";
    EXPECT_EQ(machine.TakeServicesFaults(), (std::vector<ServicesFault>{
                                                {"PciCfg.Read", AddressOf(wrong), Cell()},
                                                {"PciCfg.Write", AddressOf(wrong), Cell()},
                                                {"PciCfg.Modify", AddressOf(wrong), Cell()},
                                            }));
  }
}

TEST_F(MachineServicesFaults, ThePciPpiServesTheFoundationsPointer) {
  uint32_t id = 0, set = 0x0006, clear = 0;
  EXPECT_EQ(Ppi()->Read(machine.pei.Services(), Ppi(), EfiPeiPciCfgWidthUint32, 0, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0x14501022u);
  EXPECT_EQ(Ppi()->Modify(machine.pei.Services(), Ppi(), EfiPeiPciCfgWidthUint16, kHostBridgeCommand,
                          &set, &clear),
            EFI_SUCCESS);
  EXPECT_EQ(machine.pci.Root().At(0, 0)->ConfigRead(0x04, 2), 0x0006u);
  EXPECT_TRUE(machine.ServicesFaults().empty()) << Describe(machine.ServicesFaults());
}

TEST_F(MachineServicesFaults, GathersThePeiServicesFaultsFirstAndTakeEmptiesThem) {
  uint32_t buffer = 0;
  Ppi()->Read(nullptr, Ppi(), EfiPeiPciCfgWidthUint32, 0, &buffer);
  EFI_BOOT_MODE mode = 0;
  (*machine.pei.Services())->GetBootMode(nullptr, &mode);
  const std::vector<ServicesFault> expected{{"GetBootMode", 0, Cell()}, {"PciCfg.Read", 0, Cell()}};
  EXPECT_EQ(machine.ServicesFaults(), expected);
  EXPECT_EQ(machine.ServicesFaults(), expected) << "reading them takes nothing";
  EXPECT_EQ(machine.TakeServicesFaults(), expected);
  EXPECT_TRUE(machine.ServicesFaults().empty());
  EXPECT_TRUE(machine.pei.ServicesFaults().empty());
  EXPECT_TRUE(machine.pci.ServicesFaults().empty());
}

// The handler the test programs install: an untaken fault fails the test.
TEST(UnhandledServicesFaults, FailTheRunningTestNamingTheCall) {
  EXPECT_NONFATAL_FAILURE(
      {
        Machine machine;
        EFI_BOOT_MODE mode = 0;
        (*machine.pei.Services())->GetBootMode(nullptr, &mode);
      },
      "GetBootMode was called with PeiServices 0x00000000, not the foundation's");
}

TEST(UnhandledServicesFaults, GoToTheInstalledHandlerOnceAndTakenOnesDoNot) {
  std::vector<std::string> reported;
  const UnhandledFaultHandler previous =
      SetUnhandledFaultHandler([&reported](const std::string& text) { reported.push_back(text); });
  {
    Machine machine;
    uint32_t buffer = 0;
    machine.pci.Ppi()->Read(nullptr, machine.pci.Ppi(), EfiPeiPciCfgWidthUint8, 0, &buffer);
    EXPECT_EQ(machine.TakeServicesFaults().size(), 1u);
  }
  EXPECT_TRUE(reported.empty()) << "a taken fault was reported";
  char cell[16] = {};
  {
    Machine machine;
    // The services block lies below 4 GiB: eight hex digits.
    std::snprintf(cell, sizeof cell, "0x%08llX",
                  static_cast<unsigned long long>(AddressOf(machine.pei.Services())));
    uint32_t buffer = 0;
    machine.pci.Ppi()->Write(nullptr, machine.pci.Ppi(), EfiPeiPciCfgWidthUint8, 0, &buffer);
  }
  SetUnhandledFaultHandler(previous);
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "PciCfg.Write was called with PeiServices 0x00000000, not the foundation's " +
                          std::string(cell) + "\n"}));
}

TEST(UnhandledServicesFaultsDeathTest, StopAProgramWithoutAHandler) {
  EXPECT_DEATH(
      {
        SetUnhandledFaultHandler({});
        Machine machine;
        EFI_BOOT_MODE mode = 0;
        (*machine.pei.Services())->GetBootMode(nullptr, &mode);
      },
      "PEI Services pointer faults:\nGetBootMode was called with PeiServices 0x00000000");
}

// MSR accesses of the module's native code that raise #GP: on a board the
// module would crash there, so a machine that ends with one untaken fails
// the running test, or stops the program, like a services fault.
MachineConfig IntelConfig() {
  MachineConfig config;
  config.cpu = CpuModel::IntelCore;
  return config;
}

TEST(UnhandledMsrFaults, FailTheRunningTestNamingTheAccess) {
  EXPECT_NONFATAL_FAILURE(
      {
        Machine machine(IntelConfig());
        EXPECT_EQ(HwReadMsr(0xC0010010), 0u);
        EXPECT_EQ(machine.trace.Of(EventKind::MsrFault).size(), 1u);
      },
      "rdmsr 0xC0010010 raised #GP: the MSR does not exist on this processor");
  EXPECT_NONFATAL_FAILURE(
      {
        Machine machine(IntelConfig());
        HwWriteMsr(0x268, 0x1E1E1E1E1E1E1E1Eull);
        machine.Reset(IntelConfig());
      },
      "wrmsr 0x00000268 value 0x1E1E1E1E1E1E1E1E raised #GP: byte 0 holds 0x1E");
}

TEST(UnhandledMsrFaults, TakenOnesAreNotReported) {
  std::vector<std::string> reported;
  const UnhandledFaultHandler previous =
      SetUnhandledFaultHandler([&reported](const std::string& text) { reported.push_back(text); });
  {
    Machine machine(IntelConfig());
    HwReadMsr(0xC001001A);
    EXPECT_EQ(machine.cpu.TakeMsrFaults().size(), 1u);
    HwReadMsr(0x2FF);  // MTRRdefType exists on Intel too
  }
  SetUnhandledFaultHandler(previous);
  EXPECT_TRUE(reported.empty()) << reported.front();
}

TEST(UnhandledMsrFaultsDeathTest, StopAProgramWithoutAHandler) {
  EXPECT_DEATH(
      {
        SetUnhandledFaultHandler({});
        Machine machine(IntelConfig());
        HwWriteMsr(0xC0010010, 0x80000);
      },
      "MSR accesses that raised #GP:\nwrmsr 0xC0010010 value 0x0000000000080000 raised #GP");
}

// A peer that hands down a null pointer during a recovery boot: the boot's
// report carries it and the display does not count as working, although
// every step of the module succeeded.
int gPeerCalls = 0;

EFI_STATUS EFIAPI CarelessPeer(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  ++gPeerCalls;
  EFI_BOOT_MODE mode = 0;
  return (*services)->GetBootMode(nullptr, &mode);
}

TEST(RecoveryBootServicesFaults, AreReportedAndMeanNoWorkingDisplay) {
  const std::unique_ptr<Machine> machine = BuildMachine(BuiltInBoards().front());
  static EFI_GUID endOfPei = EFI_END_OF_PEI_SIGNAL_PPI_GUID;
  static const EFI_PEI_NOTIFY_DESCRIPTOR kPeer = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &endOfPei,
      &CarelessPeer};
  gPeerCalls = 0;
  ASSERT_EQ((*machine->pei.Services())->NotifyPpi(machine->pei.Services(), &kPeer), EFI_SUCCESS);
  const RecoveryBootReport report = RunRecoveryBoot(*machine, "hello");
  EXPECT_EQ(gPeerCalls, 1);
  EXPECT_EQ(report.initVideo, EFI_SUCCESS);
  EXPECT_EQ(report.printString, EFI_SUCCESS);
  EXPECT_EQ(report.servicesFaults,
            (std::vector<ServicesFault>{{"GetBootMode", 0, AddressOf(machine->pei.Services())}}));
  EXPECT_FALSE(report.DisplayWorks());
  EXPECT_TRUE(machine->ServicesFaults().empty()) << "the report took them";
}

TEST(RecoveryBootServicesFaults, TheModuleOnEveryBuiltInBoardCausesNone) {
  for (const BoardSpec& board : BuiltInBoards()) {
    SCOPED_TRACE(board.name);
    const std::unique_ptr<Machine> machine = BuildMachine(board);
    const RecoveryBootReport report = RunRecoveryBoot(*machine, "hello");
    EXPECT_TRUE(report.servicesFaults.empty()) << Describe(report.servicesFaults);
  }
}

}  // namespace
}  // namespace bench
