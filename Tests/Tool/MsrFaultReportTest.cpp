// How rvbench shows an MSR access of native code that raised #GP. The module
// makes none, so no board file can produce one; a careless peer in the boot
// does, and the report is rendered in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Hardware/Seam.h"
#include "Report.h"
#include "Tool/EndOfPeiPeer.h"

namespace {

// At the end of PEI: SYSCFG read, then a fixed-range MTRR written with the
// DRAM bits, as AMD-only code would.
EFI_STATUS EFIAPI AmdOnlyPeer(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  HwWriteMsr(0x26E, HwReadMsr(0xC0010010) | 0x1818181818181818ull);
  return EFI_SUCCESS;
}

class MsrFaultReport : public testing::Test, protected tests::EndOfPeiPeer {
 protected:
  MsrFaultReport() : EndOfPeiPeer(*bench::FindBuiltInBoard("intel-dgpu"), &AmdOnlyPeer) {}
};

TEST_F(MsrFaultReport, NamesEachFaultingAccessUnderTheSteps) {
  std::ostringstream out;
  rvbench::PrintReport(out, board, *machine, report, {false, "hello"});
  const std::string text = out.str();
  const std::string first =
      "  processor fault: rdmsr 0xC0010010 raised #GP: the MSR does not exist on this processor (AMD's "
      "range 0xC0010000-0xC001FFFF); on the board the module would crash here\n";
  const std::string second =
      "  processor fault: wrmsr 0x0000026E value 0x1818181818181818 raised #GP: byte 0 holds 0x18, a "
      "reserved memory type on this processor (0, 1, 4, 5 and 6 only; RdDram and WrDram are AMD's); on "
      "the board the module would crash here\n";
  const std::size_t steps = text.find("  end of PEI ");
  ASSERT_NE(steps, std::string::npos) << text;
  const std::size_t at = text.find(first);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GT(at, steps);
  EXPECT_EQ(text.find(second), at + first.size()) << text;
  // The module's own outcome on this processor, with its reason.
  EXPECT_NE(text.find("InitVideo        EFI_LOAD_ERROR (0x80000001)"), std::string::npos) << text;
  EXPECT_NE(text.find("The message is not on the screen:\n  - The processor is not AMD's (CPUID vendor "
                      "\"GenuineIntel\")"),
            std::string::npos)
      << text;
}

TEST_F(MsrFaultReport, AreInTheSummaryAndTheDisplayDoesNotCountAsWorking) {
  EXPECT_TRUE(machine->cpu.MsrFaults().empty()) << "the report took them";
  const nlohmann::ordered_json summary = rvbench::Summary(board, *machine, report);
  EXPECT_EQ(summary["display-works"], false);
  const nlohmann::ordered_json& faults = summary["msr-faults"];
  ASSERT_EQ(faults.size(), 2u) << faults.dump();
  EXPECT_EQ(faults[0]["access"], "rdmsr");
  EXPECT_EQ(faults[0]["msr"], "0xC0010010");
  EXPECT_FALSE(faults[0].contains("value"));
  EXPECT_EQ(faults[1]["access"], "wrmsr");
  EXPECT_EQ(faults[1]["msr"], "0x26E");
  EXPECT_EQ(faults[1]["value"], "0x1818181818181818");
  EXPECT_NE(faults[1]["reason"].get<std::string>().find("reserved memory type"), std::string::npos);
}

}  // namespace
