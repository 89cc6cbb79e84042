// rvbench on a VGA BIOS that runs and leaves the screen without the
// message: exit code 1 and the reasons, in the report and in --json; and on
// the CL-GD5446 whose BIOS now finds its chip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RvbenchProcess.h"
#include "Support/SampleRoms.h"

namespace rvbench::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kRamfb = "/usr/share/seabios/vgabios-ramfb.bin";
constexpr const char* kBochsDisplay = "/usr/share/seabios/vgabios-bochs-display.bin";
constexpr const char* kCirrus = "/usr/share/seabios/vgabios-cirrus.bin";

// The bring-up example with its controller given other IDs.
std::string BoardWithController(const std::string& vendor, const std::string& device) {
  std::string board = ReadText(SourcePath("Tools/rvbench/examples/bring-up.toml"));
  const std::string gpu = "vendor = 0x1002\ndevice = 0x6798";
  const std::size_t at = board.find(gpu);
  if (at == std::string::npos) return {};
  return board.replace(at, gpu.size(), "vendor = " + vendor + "\ndevice = " + device);
}

TEST(BlankScreenRun, TheReportSaysWhyAndTheExitCodeIsOne) {
  ASSERT_TRUE(fs::exists(kBochsDisplay)) << "the seabios package is part of the bench";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const std::string board = BoardWithController("0x1234", "0x1111");
  ASSERT_FALSE(board.empty());
  WriteText(scratch / "board.toml", board);
  const ToolRun run =
      RunRvbench({"--board", (scratch / "board.toml").string(), "--vbios", kBochsDisplay, "--color", "never"}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  EXPECT_THAT(run.out, HasSubstr("  PrintString      EFI_SUCCESS"));
  EXPECT_THAT(run.out, HasSubstr("The message is not on the screen:\n  - The VGA BIOS did not hook INT 10h"));
  EXPECT_THAT(run.out, HasSubstr("\n  - Its debug console ends: \"Failed to initialize VGA hardware.  Exiting.\"\n"));
}

TEST(BlankScreenRun, JsonCarriesTheVerdictAndTheReasons) {
  ASSERT_TRUE(fs::exists(kRamfb)) << "the seabios package is part of the bench";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const std::string board = BoardWithController("0x1234", "0x1111");
  ASSERT_FALSE(board.empty());
  WriteText(scratch / "board.toml", board);
  const ToolRun run = RunRvbench(
      {"--board", (scratch / "board.toml").string(), "--vbios", kRamfb, "--budget", "20000000", "--json"}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const nlohmann::json summary = run.Json();
  EXPECT_EQ(summary.at("display-works"), false);
  EXPECT_EQ(summary.at("message-on-screen"), false);
  const std::string reasons = summary.at("blank-screen-reasons").dump();
  EXPECT_THAT(reasons, HasSubstr("QEMU's firmware configuration interface"));
  EXPECT_THAT(reasons, HasSubstr("ramfb: init"));
}

TEST(BlankScreenRun, AVgaBiosThatLoadsNoFontFailsWithTheReason) {
  const std::vector<uint8_t> rom = support::SampleVgaBiosWithBlankFont();
  ASSERT_FALSE(rom.empty()) << "the sample VGA BIOS holds its font";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  WriteText(scratch / "no-font.rom", std::string(rom.begin(), rom.end()));
  const std::string board = SourcePath("Tools/rvbench/examples/bring-up.toml");
  const ToolRun run = RunRvbench({"--board", board, "--vbios", (scratch / "no-font.rom").string(), "--json"}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const nlohmann::json summary = run.Json();
  EXPECT_EQ(summary.at("print-string").at("status"), "EFI_SUCCESS");
  EXPECT_EQ(summary.at("screen").at(0), "RecoveryVideoPei: recovery console ready") << "the text is in the buffer";
  EXPECT_EQ(summary.at("message-on-screen"), false);
  EXPECT_EQ(summary.at("display-works"), false);
  EXPECT_THAT(summary.at("blank-screen-reasons").dump(), HasSubstr("It loaded no font into plane 2"));

  const ToolRun text =
      RunRvbench({"--board", board, "--vbios", (scratch / "no-font.rom").string(), "--color", "never"}, scratch);
  EXPECT_EQ(text.exitCode, 1) << Describe(text);
  EXPECT_THAT(text.out, HasSubstr("The message is not on the screen:\n  - It loaded no font into plane 2"));
}

TEST(BlankScreenRun, AWorkingDisplayIsJudgedShownWithNoReasons) {
  ASSERT_TRUE(fs::exists(kCirrus)) << "the seabios package is part of the bench";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const std::string board = BoardWithController("0x1013", "0x00B8");
  ASSERT_FALSE(board.empty());
  WriteText(scratch / "board.toml", board);
  const ToolRun run = RunRvbench({"--board", (scratch / "board.toml").string(), "--vbios", kCirrus, "--json"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const nlohmann::json summary = run.Json();
  EXPECT_EQ(summary.at("message-on-screen"), true);
  EXPECT_TRUE(summary.at("blank-screen-reasons").empty());
  EXPECT_EQ(summary.at("screen").at(0), "RecoveryVideoPei: recovery console ready");
}

}  // namespace
}  // namespace rvbench::testing
