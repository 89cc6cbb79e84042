// What rvbench does with input it cannot use (exit code 2, a message naming
// what is wrong and where) and with a VGA BIOS of the user's (--vbios): it
// reaches the controller the module will use, and an image the module cannot
// run ends as a module error (exit code 1) with the POST code that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Firmware/Images.h"
#include "RvbenchProcess.h"
#include "Tool/BrokenBoardFiles.h"

namespace {

using nlohmann::json;
using rvbench::testing::BrokenBoardFile;
using rvbench::testing::Describe;
using rvbench::testing::ToolRun;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::WriteBytes;
using rvbench::testing::WriteText;

constexpr int kModuleError = 1;
constexpr int kBadInput = 2;

std::string TestName(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// A family 15h board whose only display controller is the integrated one at
// 0:1.0, switched off by the platform byte (0, the default).
constexpr const char* kIntegratedOnlyBoard = R"(name = "igpu-off"
cpu = "amd-15h"

[[pci]]
location = "00.0"
vendor = 0x1022
device = 0x1422
class = 0x060000

[[pci]]
location = "01.0"
vendor = 0x1002
device = 0x130F
class = 0x030000
bars = [ { index = 0, kind = "mem64", prefetchable = true, size = "256M" } ]
)";

class ToolInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }
  std::string In(const std::string& name) const { return (scratch_ / name).string(); }

  ScratchDirectory scratch_;
};

// --- Board files with a mistake ------------------------------------------------

class BrokenBoardFileRun : public ToolInput, public ::testing::WithParamInterface<BrokenBoardFile> {};

TEST_P(BrokenBoardFileRun, EndsWithBadInputNamingFileLineAndField) {
  const std::string file = In("board.toml");
  WriteText(file, std::string(GetParam().text));
  const ToolRun run = RunRvbench({"--board", file}, scratch_);
  EXPECT_EQ(run.exitCode, kBadInput) << Describe(run);
  const std::string prefix =
      "rvbench: " + file + ":" + std::to_string(GetParam().line) + ": " + std::string(GetParam().field) + ": ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << "expected " << prefix << "\n" << Describe(run);
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << Describe(run);
  EXPECT_EQ(run.out, "") << "no report for a board that was never built";
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenBoardFileRun, ::testing::ValuesIn(rvbench::testing::kBrokenBoardFiles),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Other input that cannot be used ------------------------------------------------

struct BadArguments {
  std::string name;
  std::vector<std::string> arguments;  // "@x" stands for the scratch file x
  std::string complaint;               // part of the message on standard error
};

void PrintTo(const BadArguments& c, std::ostream* out) { *out << c.name; }

class BadArgumentsRun : public ToolInput, public ::testing::WithParamInterface<BadArguments> {
 protected:
  void SetUp() override {
    ToolInput::SetUp();
    WriteBytes(In("empty.rom"), {});
    const auto sample = firmware::SampleVgaBios();
    WriteBytes(In("sample.rom"), std::vector<uint8_t>(sample.begin(), sample.end()));
    WriteText(In("board.toml"), "name = \"ok\"\n");
    WriteText(In("igpu-off.toml"), kIntegratedOnlyBoard);
  }
};

TEST_P(BadArgumentsRun, EndWithBadInputAndAMessage) {
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) {
    arguments.push_back(argument.starts_with("@") ? In(argument.substr(1)) : argument);
  }
  const std::string& complaint = GetParam().complaint;
  const ToolRun run = RunRvbench(arguments, scratch_);
  EXPECT_EQ(run.exitCode, kBadInput) << Describe(run);
  EXPECT_NE(run.err.find(complaint), std::string::npos) << "expected: " << complaint << "\n" << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadArgumentsRun,
    ::testing::Values(
        BadArguments{"BoardFileMissing", {"--board", "@absent.toml"}, "absent.toml:0: (file): cannot be read"},
        BadArguments{"BoardFileIsAFolder", {"--board", "@"}, "is a directory"},
        BadArguments{"UnknownBuiltIn", {"--builtin", "fam16h"}, "unknown built-in board 'fam16h'"},
        BadArguments{"BoardAndBuiltIn", {"--board", "@board.toml", "--builtin", "fam15h-apu"}, "exclude each other"},
        BadArguments{"UnknownOption", {"--frobnicate"}, "--frobnicate"},
        BadArguments{"UnknownColour", {"--color", "sometimes"}, "sometimes"},
        BadArguments{"QemuOptionWithoutQemu", {"--qemu-display", "cirrus-vga"}, "--qemu-display requires --qemu"},
        BadArguments{"QemuCpuWithoutQemu", {"--qemu-cpu", "15h"}, "--qemu-cpu requires --qemu"},
        BadArguments{"VbiosMissing", {"--vbios", "@absent.rom"}, "--vbios: cannot read"},
        BadArguments{"VbiosEmpty", {"--vbios", "@empty.rom"}, "is empty"},
        BadArguments{"VbiosWithoutDisplay", {"--builtin", "no-display", "--vbios", "@sample.rom"},
                     "no display controller"},
        BadArguments{"ScreenTextUnwritable", {"--screen-text", "@no/such/folder/screen.txt"}, "cannot write"},
        // What cannot be meant is refused with the range that can.
        BadArguments{"BudgetNegative", {"--budget", "-1"},
                     "--budget: '-1' is not a number of instructions from 1 to 10000000000"},
        BadArguments{"BudgetZero", {"--budget", "0"},
                     "--budget: '0' is not a number of instructions from 1 to 10000000000"},
        BadArguments{"BudgetBeyondSixtyFourBits", {"--budget", "99999999999999999999"},
                     "--budget: '99999999999999999999' is not a number of instructions from 1 to 10000000000"},
        BadArguments{"BudgetAboveTheMaximum", {"--budget", "10000000001"}, "'10000000001' is not a number"},
        BadArguments{"BudgetNotANumber", {"--budget", "lots"}, "'lots' is not a number"},
        BadArguments{"BudgetWithAnExponent", {"--budget", "1e6"}, "'1e6' is not a number"},
        BadArguments{"QemuTimeoutZero", {"--qemu", "--qemu-timeout", "0"},
                     "--qemu-timeout: '0' is not a number of seconds more than 0 and at most 3600"},
        BadArguments{"QemuTimeoutNegative", {"--qemu", "--qemu-timeout", "-1"},
                     "--qemu-timeout: '-1' is not a number of seconds"},
        BadArguments{"QemuTimeoutNotANumber", {"--qemu", "--qemu-timeout", "abc"},
                     "--qemu-timeout: 'abc' is not a number of seconds"},
        BadArguments{"QemuTimeoutAboveAnHour", {"--qemu", "--qemu-timeout", "3601"}, "'3601' is not a number"},
        BadArguments{"QemuTimeoutWithTrailingText", {"--qemu", "--qemu-timeout", "5s"}, "'5s' is not a number"},
        // Reads are bounded: an endless device is no ROM (16M at most, the
        // largest expansion ROM BAR) and no board file (4M at most).
        BadArguments{"VbiosEndless", {"--vbios", "/dev/zero"},
                     "--vbios: cannot read /dev/zero: larger than 16777216 bytes"},
        BadArguments{"VbiosIsAFolder", {"--vbios", "@"}, "is a directory"},
        BadArguments{"BoardEndless", {"--board", "/dev/zero"}, "/dev/zero:0: (file): cannot be read: larger than 4194304 bytes"},
        BadArguments{"VbiosForAnIntegratedControllerSwitchedOff", {"--board", "@igpu-off.toml", "--vbios", "@sample.rom"},
                     "--vbios: the integrated controller at 00:01.0 is switched off by the platform byte at "
                     "0xFED81682 (0), so the module passes over it; platform-igpu-byte = 1 in the board file "
                     "switches it on"}),
    [](const auto& test) { return test.param.name; });

// --- --vbios ------------------------------------------------------------------------

struct VbiosCase {
  std::string board;
  std::string controller;       // where the module finds the display controller
  std::string sampleInitLine;   // the sample BIOS's console line: its AX is the controller's location
  bool postCodeWithoutImage;    // the expansion ROM path reports a missing image on port 0x80
  bool shadows = true;          // the processor can shadow the image (not an Intel one)
};

void PrintTo(const VbiosCase& c, std::ostream* out) { *out << c.board; }

class VbiosRun : public ToolInput, public ::testing::WithParamInterface<VbiosCase> {
 protected:
  void SetUp() override {
    ToolInput::SetUp();
    const auto sample = firmware::SampleVgaBios();
    WriteBytes(In("sample.rom"), std::vector<uint8_t>(sample.begin(), sample.end()));
    // A dump that is no option ROM: no 0xAA55 signature.
    WriteBytes(In("blank.rom"), std::vector<uint8_t>(0x8000, 0x00));
  }
};

TEST_P(VbiosRun, TheImageReachesTheControllerTheModuleUses) {
  const ToolRun run = RunRvbench({"--builtin", GetParam().board, "--vbios", In("sample.rom"), "--json"}, scratch_);
  const json summary = run.Json();
  if (!GetParam().shadows) {
    // Found, then refused at the shadow step, with the processor named as
    // the reason and no fault of the module.
    EXPECT_EQ(run.exitCode, kModuleError) << Describe(run);
    EXPECT_EQ(summary.at("display-controller"), GetParam().controller);
    EXPECT_EQ(summary.at("init-video").at("status"), "EFI_LOAD_ERROR");
    EXPECT_EQ(summary.at("emulator-instructions"), 0) << "nothing ran";
    EXPECT_EQ(summary.at("msr-faults"), json::array());
    EXPECT_NE(summary.at("blank-screen-reasons").dump().find("GenuineIntel"), std::string::npos)
        << summary.at("blank-screen-reasons").dump();
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(summary.at("display-controller"), GetParam().controller);
  // Only the sample BIOS ran: the board's own image was replaced.
  EXPECT_EQ(summary.at("vga-bios-console"), json::array({GetParam().sampleInitLine}));
}

TEST_P(VbiosRun, AnImageWithoutSignatureIsAModuleErrorWithItsPostCode) {
  const ToolRun run = RunRvbench({"--builtin", GetParam().board, "--vbios", In("blank.rom"), "--json"}, scratch_);
  EXPECT_EQ(run.exitCode, kModuleError) << Describe(run);
  EXPECT_NE(run.err.find("no 0xAA55 signature"), std::string::npos) << Describe(run);
  const json summary = run.Json();
  EXPECT_EQ(summary.at("init-video").at("status"), "EFI_NOT_FOUND");
  EXPECT_EQ(summary.at("print-string").at("status"), "EFI_NOT_READY");
  EXPECT_EQ(summary.at("display-controller"), GetParam().controller);
  EXPECT_EQ(summary.at("post-codes"), GetParam().postCodeWithoutImage ? json::array({"0xCCCC"}) : json::array());
  EXPECT_EQ(summary.at("emulator-instructions"), 0) << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, VbiosRun,
    ::testing::Values(VbiosCase{"fam17h-dgpu", "03:00.0", "sample-vgabios: init 0300", true},
                      // The integrated controller's image is its firmware file's
                      // data; the module reports no POST code on that path.
                      VbiosCase{"fam15h-apu", "00:01.0", "sample-vgabios: init 0008", false},
                      // The integrated controller at 0:1.0 is switched off here:
                      // the image goes to the Radeon the module takes.
                      VbiosCase{"fam15h-dgpu", "01:00.0", "sample-vgabios: init 0100", true},
                      // An Intel processor cannot shadow it: no RdDram/WrDram.
                      VbiosCase{"intel-dgpu", "01:00.0", "", true, false}),
    [](const auto& test) { return TestName(test.param.board); });

TEST_F(ToolInput, TheReportShowsThePostCodeOfAnImageWithoutSignature) {
  WriteBytes(In("blank.rom"), std::vector<uint8_t>(0x8000, 0x00));
  const ToolRun run = RunRvbench({"--vbios", In("blank.rom"), "--color", "never"}, scratch_);
  EXPECT_EQ(run.exitCode, kModuleError) << Describe(run);
  EXPECT_NE(run.out.find("POST codes:       0xCCCC \n"), std::string::npos) << Describe(run);
  EXPECT_NE(run.out.find("InitVideo        EFI_NOT_FOUND (0x8000000E)"), std::string::npos) << Describe(run);
}

// The warnings of --vbios hold for whatever image the controller the module
// takes gets: a board file's rom, or the integrated controller's file.
TEST_F(ToolInput, ABoardFilesRomIsWarnedAboutAsAVbiosIs) {
  WriteBytes(In("blank.rom"), std::vector<uint8_t>(0x8000, 0x00));
  const std::string controller =
      "[[pci]]\nlocation = \"01.1\"\nvendor = 0x1022\ndevice = 0x1453\nclass = 0x060400\n"
      "[[pci.children]]\nlocation = \"00.0\"\nvendor = 0x1234\ndevice = 0x1111\nclass = 0x030000\n";
  struct Case {
    std::string rom;
    std::string warning;
  };
  for (const Case& c : {Case{"blank.rom", "rvbench: warning: the VGA BIOS image of the display controller has no "
                                          "0xAA55 signature\n"},
                        Case{"builtin:sample-vgabios",
                             "rvbench: warning: the VGA BIOS image of the display controller is built for 1002:6798, "
                             "the controller is 1234:1111; a BIOS that checks its device may not start\n"}}) {
    SCOPED_TRACE(c.rom);
    WriteText(In("board.toml"), controller + "rom = \"" + c.rom + "\"\n");
    const ToolRun run = RunRvbench({"--board", In("board.toml"), "--json"}, scratch_);
    EXPECT_EQ(run.err, c.warning) << Describe(run);
  }
  // The integrated controller's firmware file (the sample, for 1002:6798).
  const ToolRun apu = RunRvbench({"--builtin", "fam15h-apu", "--json"}, scratch_);
  EXPECT_EQ(apu.exitCode, 0) << Describe(apu);
  EXPECT_EQ(apu.err,
            "rvbench: warning: the integrated controller's VGA BIOS file is built for 1002:6798, the controller is "
            "1002:130F; a BIOS that checks its device may not start\n");
}

// A plain run on a board whose only controller is switched off by the
// platform byte says so, in the report and its verdict.
TEST_F(ToolInput, AnIntegratedControllerSwitchedOffIsNamedInTheReport) {
  WriteText(In("igpu-off.toml"), kIntegratedOnlyBoard);
  const ToolRun run = RunRvbench({"--board", In("igpu-off.toml"), "--color", "never"}, scratch_);
  EXPECT_EQ(run.exitCode, kModuleError) << Describe(run);
  const std::string note =
      "the integrated controller at 00:01.0 is switched off by the platform byte at 0xFED81682 (0), so the module "
      "passes over it; platform-igpu-byte = 1 in the board file switches it on";
  EXPECT_NE(run.out.find("No screen: the module recorded no display controller.\nNote: " + note + ".\n"),
            std::string::npos)
      << Describe(run);
  EXPECT_NE(run.out.find("verdict: no message: InitVideo returned EFI_NOT_FOUND (0x8000000E): no display controller "
                         "found; " + note + "\n"),
            std::string::npos)
      << Describe(run);
  // Switched on, it is the one the module takes.
  std::string on = kIntegratedOnlyBoard;
  on.insert(on.find("\n[[pci]]"), "platform-igpu-byte = 1\n");
  WriteText(In("igpu-on.toml"), on);
  const ToolRun switched = RunRvbench({"--board", In("igpu-on.toml"), "--json"}, scratch_);
  EXPECT_EQ(switched.Json().at("display-controller"), "00:01.0") << Describe(switched);
  EXPECT_EQ(switched.out.find("switched off"), std::string::npos) << Describe(switched);
}

TEST_F(ToolInput, AnImageBuiltForAnotherDeviceIsWarnedAboutAndStillRun) {
  const auto sample = firmware::SampleVgaBios();
  WriteBytes(In("sample.rom"), std::vector<uint8_t>(sample.begin(), sample.end()));
  // A standard VGA controller behind an AMD processor of a family the module
  // prepares nothing for.
  WriteText(In("board.toml"),
            "cpu = \"amd-19h\"\n"
            "[[pci]]\nlocation = \"02.0\"\nvendor = 0x1234\ndevice = 0x1111\nclass = 0x030000\n"
            "bars = [ { index = 0, kind = \"mem32\", prefetchable = true, size = \"16M\" } ]\n");
  const ToolRun run = RunRvbench({"--board", In("board.toml"), "--vbios", In("sample.rom"), "--json"}, scratch_);
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.err.find("the controller is 1234:1111"), std::string::npos) << Describe(run);
}

}  // namespace
