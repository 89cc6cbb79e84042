// The QEMU board's PEI Services as test PEIMs of our own use them
// (Peims/DispatchOrderPeim.cpp), each in a volume behind the shipping one:
// the notifies fire once per PPI (a dispatch notify at the boundary after
// the PEIM that installed its PPI returned, a callback once for each PPI,
// also for one its own callback installs), ResetSystem and ResetSystem2 stop
// QEMU with the board's reset status, the CPU I/O PPI reaches the ports, and
// a double fault on a stack that cannot take a frame is still reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tool/RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;

const std::string kModule = "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB";

// "<file> <status code>" for each PEIM dispatched, "<file> skipped: <why>"
// for each the board skipped, "<file> no-return" for one whose entry point
// was called and never returned, in the report's order.
std::vector<std::string> Dispatches(const nlohmann::json& json) {
  std::vector<std::string> dispatches;
  for (const auto& d : json["dispatch"]) {
    dispatches.push_back(d["file"].get<std::string>() + " " +
                         (!d["status"].is_null()    ? d["status"]["code"].get<std::string>()
                          : !d["skipped"].is_null() ? "skipped: " + d["skipped"].get<std::string>()
                                                    : std::string("no-return")));
  }
  return dispatches;
}

ToolRun Boot(const ScratchDirectory& scratch, const char* image, bool json = true) {
  std::vector<std::string> arguments = {"--qemu", "--qemu-image", image, "--qemu-timeout", "60"};
  if (json) arguments.push_back("--json");
  return RunRvbench(arguments, scratch);
}

// The registrar registers a dispatch notify on the trigger's PPI and a
// callback notify on its own signal PPI, whose callback installs a second
// signal PPI; the trigger fails if the dispatch notify ran inside its
// InstallPpi, the checker (after the installer's boundary too) unless the
// dispatch notify ran once and the callback twice.
TEST(QemuPeiServices, EachNotifyFiresOncePerPpiADispatchNotifyAfterTheInstallerReturned) {
  const ScratchDirectory scratch;
  const ToolRun run = Boot(scratch, RVP_TEST_IMAGE_NOTIFY);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(Dispatches(run.Json()), (std::vector<std::string>{
                                        kModule + " 0x00000000",
                                        "1A6C3E85-2F47-4D19-8B3E-5C7A9D0E2F61 0x00000000",  // registrar
                                        "2B7D4F96-3058-4E2A-9C4F-6D8BAE1F3072 0x00000000",  // trigger
                                        "B8F4DAC2-5E30-4F9B-87D6-2A1FAE9D8C7B 0x00000000",  // installer
                                        "3C8E50A7-4169-4F3B-AD50-7E9CBF204183 0x00000000",  // checker
                                    }))
      << Describe(run);
}

struct Reset {
  const char* name;
  const char* image;
  const char* file;
  unsigned type;  // the reset type the board reports
};

class QemuPeiReset : public ::testing::TestWithParam<Reset> {};

// A reset does not return: the PEIM's entry point is called and never
// returns (no status, nothing after it), the board says so and stops QEMU with exit status 37
// (0x12 * 2 + 1), and rvbench says a PEIM called ResetSystem.
TEST_P(QemuPeiReset, StopsQemuWithTheResetStatusAndRvbenchSaysSo) {
  const ScratchDirectory scratch;
  const ToolRun run = Boot(scratch, GetParam().image);
  const auto json = run.Json();
  EXPECT_EQ(json["qemu"]["exit-code"], 37) << Describe(run);
  EXPECT_EQ(json["reset-type"], GetParam().type) << Describe(run);
  EXPECT_TRUE(json["exception"].is_null()) << Describe(run);
  EXPECT_EQ(Dispatches(json),
            (std::vector<std::string>{kModule + " 0x00000000", std::string(GetParam().file) + " no-return"}))
      << Describe(run);

  const ToolRun text = Boot(scratch, GetParam().image, false);
  EXPECT_NE(text.out.find("A PEIM called ResetSystem (reset type " + std::to_string(GetParam().type) +
                          "): the board stopped QEMU (exit status 37)"),
            std::string::npos)
      << Describe(text);
}

INSTANTIATE_TEST_SUITE_P(Cases, QemuPeiReset,
                         ::testing::Values(Reset{"ResetSystem", RVP_TEST_IMAGE_RESET,
                                                 "4D9F61B8-527A-4A4C-BE61-8FADC0315294", 0},
                                           Reset{"ResetSystem2Shutdown", RVP_TEST_IMAGE_SHUTDOWNRESET,
                                                 "5EA072C9-638B-4B5D-8F72-90BED14263A5", 2}),
                         [](const auto& test) { return std::string(test.param.name); });

// The I/O PEIM writes a line to the debug console port with one FIFO
// Io.Write and round-trips two values through a CMOS byte (its status says
// which comparison failed); the line reaches the host as console text.
TEST(QemuPeiServices, TheCpuIoPpiReachesThePorts) {
  const ScratchDirectory scratch;
  const ToolRun run = Boot(scratch, RVP_TEST_IMAGE_CPUIO);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(Dispatches(json), (std::vector<std::string>{kModule + " 0x00000000",
                                                        "6FB183DA-749C-4C6E-9083-A1CFE25374B6 0x00000000"}))
      << Describe(run);
  bool line = false;
  for (const auto& l : json["vga-bios-console"]) line = line || l == "cpu-io fifo write";
  EXPECT_TRUE(line) << json["vga-bios-console"].dump();
}

// The stack breaker points ESP into a page it left unmapped and pushes: the
// page fault's frame cannot be pushed either, so the processor raises a
// double fault, which an interrupt gate would push onto the same stack (a
// shutdown: QEMU exits 0 and says nothing). Through the task gate the board
// reports it with the context the processor saved in the TSS: the push at
// CS:EIP in the PEIM, and the ESP it left.
TEST(QemuBoardDoubleFault, AStackThatCannotTakeAFrameIsStillReported) {
  const ScratchDirectory scratch;
  const char* file = "70C294EB-85AD-4D7F-A194-B2D0F36485C7";
  const ToolRun run = Boot(scratch, RVP_TEST_IMAGE_STACKFAULT);
  const auto json = run.Json();
  EXPECT_EQ(json["qemu"]["exit-code"], 35) << Describe(run);
  EXPECT_EQ(json["qemu"]["stop"], "exception");
  EXPECT_EQ(Dispatches(json), (std::vector<std::string>{kModule + " 0x00000000", std::string(file) + " no-return"}))
      << Describe(run);
  const auto& exception = json["exception"];
  ASSERT_TRUE(exception.is_object()) << Describe(run);
  EXPECT_EQ(exception["vector"], "0x08");
  EXPECT_EQ(exception["name"], "#DF");
  EXPECT_EQ(exception["error-code"], "0x00000000");
  EXPECT_EQ(exception["cs"], "0x0008");
  EXPECT_EQ(exception["image"], file) << "EIP lies in the stack breaker's pages";
  EXPECT_EQ(exception["running"], file);
  EXPECT_EQ(exception["esp"], "0x40001000") << "the push that faulted left ESP as it was";

  const ToolRun text = Boot(scratch, RVP_TEST_IMAGE_STACKFAULT, false);
  for (const char* expected : {"The processor raised #DF (vector 0x08) with error code 0x00000000 at CS:EIP 0008:",
                               "ESP 0x40001000", "(exit status 35)"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
}

}  // namespace
