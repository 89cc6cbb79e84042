// The module on QEMU's q35 machine, booted by our board firmware through
// rvbench --qemu: each family with QEMU's standard VGA and ATI controllers
// behind its root port, a PCI-to-PCI bridge on the way, a board without a
// display controller and a boot mode other than recovery.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tool/RvbenchProcess.h"
#include "Tool/SummarySchema.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::ReadText;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;

const std::string kMessage = "QEMU board: recovery console";

struct DisplayBoot {
  const char* name;
  const char* family;
  const char* display;
  bool bridge;
  const char* rootPort;    // where the module's family puts the display path
  const char* controller;  // where the module numbered the controller
  const char* vendorDevice;
  bool amd;                // an AMD controller: the ROM is kept in pages with a HOB
};

const DisplayBoot kBoots[] = {
    {"Family17hVga", "17h", "VGA", false, "00:01.3", "01:00.0", "1234:1111", false},
    {"Family17hAti", "17h", "ati-vga", false, "00:01.3", "01:00.0", "1002:5046", true},
    {"Family15hVga", "15h", "VGA", false, "00:02.4", "01:00.0", "1234:1111", false},
    {"Family15hAti", "15h", "ati-vga", false, "00:02.4", "01:00.0", "1002:5046", true},
    {"Family17hVgaBehindBridge", "17h", "VGA", true, "00:01.3", "02:00.0", "1234:1111", false},
    {"Family15hAtiBehindBridge", "15h", "ati-vga", true, "00:02.4", "02:00.0", "1002:5046", true},
};

class QemuDisplayBoot : public ::testing::TestWithParam<DisplayBoot> {
 protected:
  ToolRun Boot(const std::vector<std::string>& extra = {}) {
    const DisplayBoot& boot = GetParam();
    std::vector<std::string> arguments = {"--qemu", "--json", "--qemu-cpu", boot.family, "--qemu-display", boot.display,
                                          "--message", kMessage};
    if (boot.bridge) arguments.push_back("--qemu-bridge");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunRvbench(arguments, scratch_);
  }
  ScratchDirectory scratch_;
};

TEST_P(QemuDisplayBoot, InitVideoAndPrintStringSucceedAndTheMessageIsOnScreen) {
  const ToolRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["entry-point"]["code"], "0x00000000");
  EXPECT_EQ(json["ppi-installed"], true);
  EXPECT_EQ(json["init-video"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(json["init-video"]["code"], "0x00000000");
  EXPECT_EQ(json["print-string"]["code"], "0x00000000");
  EXPECT_EQ(json["end-of-pei"]["code"], "0x00000000");
  EXPECT_EQ(json["display-works"], true);
  EXPECT_EQ(json["display-controller"], GetParam().controller);
  ASSERT_TRUE(json["screen"].is_array());
  ASSERT_EQ(json["screen"].size(), 25u);
  EXPECT_EQ(json["screen"][0], kMessage);
  for (std::size_t row = 1; row < 25; ++row) EXPECT_EQ(json["screen"][row], "") << "row " << row;
  EXPECT_EQ(json["qemu"]["finished"], true);
  rvbench::testing::ExpectSharedSummaryForm(json);
  EXPECT_EQ(json["verdict"], "message on screen");
}

TEST_P(QemuDisplayBoot, ThePathRunsFromTheFamilysRootPortToTheController) {
  const ToolRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  const auto& path = json["display-path"];
  ASSERT_EQ(path.size(), GetParam().bridge ? 2u : 1u) << path.dump();
  EXPECT_EQ(path[0], GetParam().rootPort);
  if (GetParam().bridge) {
    EXPECT_EQ(path[1], "01:00.0");
  }
}

TEST_P(QemuDisplayBoot, AfterTheEndOfPeiTheFirstMibIsZeroAndThePathCleared) {
  const ToolRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  const auto& memory = json["after-end-of-pei"]["memory"];
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0]["first"], "0x00000000");
  EXPECT_EQ(memory[0]["last"], "0x0009FFFF");
  EXPECT_EQ(memory[1]["first"], "0x000C0000");
  EXPECT_EQ(memory[1]["last"], "0x000FFFFF");
  for (const auto& range : memory) EXPECT_EQ(range["nonzero-bytes"], 0) << range.dump();

  const auto& checks = json["after-end-of-pei"]["path"];
  ASSERT_EQ(checks.size(), json["display-path"].size() + 1) << checks.dump();
  for (std::size_t i = 0; i + 1 < checks.size(); ++i) {
    EXPECT_EQ(checks[i]["kind"], "bridge");
    EXPECT_EQ(checks[i]["location"], json["display-path"][i]);
    EXPECT_EQ(checks[i]["cleared"], true) << checks[i].dump();
  }
  EXPECT_EQ(checks.back()["kind"], "device");
  EXPECT_EQ(checks.back()["location"], GetParam().controller);
  EXPECT_EQ(checks.back()["cleared"], true) << checks.back().dump();
  // The command register (first) and the expansion ROM BAR (last) read 0.
  EXPECT_EQ(checks.back()["registers"].front(), "0x00000000");
  EXPECT_EQ(checks.back()["registers"].back(), "0x00000000");
}

TEST_P(QemuDisplayBoot, OnlyAnAmdControllersRomIsKeptWithAMemoryAllocationHob) {
  const ToolRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  int allocations = 0;
  for (const auto& hob : json["hobs"]) {
    if (hob["type"] == "memory-allocation") {
      ++allocations;
      EXPECT_EQ(hob["length"], 48);
      EXPECT_EQ(hob["memory-type"], 3);  // EfiBootServicesCode
    }
  }
  EXPECT_EQ(allocations, GetParam().amd ? 1 : 0) << json["hobs"].dump();
  EXPECT_EQ(json["hobs"].front()["type"], "handoff");      // the handoff HOB first
  EXPECT_EQ(json["hobs"].back()["type"], "end-of-list");  // the end of the list last
}

TEST_P(QemuDisplayBoot, ScreenTextFileHoldsTheRowsAsTheJsonDoes) {
  const ToolRun run = Boot({"--screen-text", (scratch_ / "screen.txt").string()});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const std::string text = ReadText(scratch_ / "screen.txt");
  EXPECT_EQ(text, kMessage + "\n" + std::string(24, '\n'));
}

INSTANTIATE_TEST_SUITE_P(Boards, QemuDisplayBoot, ::testing::ValuesIn(kBoots),
                         [](const auto& test) { return std::string(test.param.name); });

// The other display devices QEMU offers, each with its own VGA BIOS.
class QemuOtherDisplayDevice : public ::testing::TestWithParam<const char*> {};

TEST_P(QemuOtherDisplayDevice, ShowsTheMessageBehindTheFamily17hRootPort) {
  ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-display", GetParam(), "--message", kMessage}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["init-video"]["code"], "0x00000000");
  EXPECT_EQ(json["print-string"]["code"], "0x00000000");
  EXPECT_EQ(json["screen"][0], kMessage);
  EXPECT_EQ(json["display-path"][0], "00:01.3");
  for (const auto& check : json["after-end-of-pei"]["path"]) EXPECT_EQ(check["cleared"], true) << check.dump();
}

INSTANTIATE_TEST_SUITE_P(Devices, QemuOtherDisplayDevice,
                         ::testing::Values("cirrus-vga", "vmware-svga", "qxl-vga", "virtio-vga"),
                         [](const auto& test) {
                           std::string name = test.param;
                           std::erase(name, '-');
                           return name;
                         });

// An option ROM whose initialisation never returns: QEMU is stopped at the
// timeout and the run is a module error, not a success.
TEST(QemuBoardHungRom, IsStoppedAtTheTimeoutAndIsNoWorkingDisplay) {
  ScratchDirectory scratch;
  std::vector<uint8_t> rom(512, 0);
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = 1;     // 512 bytes
  rom[3] = 0xEB;  // jmp $ at the init entry
  rom[4] = 0xFE;
  uint8_t sum = 0;
  for (uint8_t byte : rom) sum = static_cast<uint8_t>(sum + byte);
  rom[511] = static_cast<uint8_t>(-sum);
  rvbench::testing::WriteBytes(scratch / "hang.rom", rom);
  const ToolRun run =
      RunRvbench({"--qemu", "--json", "--vbios", (scratch / "hang.rom").string(), "--qemu-timeout", "1"}, scratch);
  ASSERT_EQ(run.exitCode, 1) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["qemu"]["timed-out"], true);
  EXPECT_EQ(json["qemu"]["finished"], false);
  EXPECT_EQ(json["ppi-installed"], true);
  EXPECT_TRUE(json["init-video"].is_null());
  EXPECT_EQ(json["display-works"], false);

  const ToolRun text =
      RunRvbench({"--qemu", "--color", "never", "--vbios", (scratch / "hang.rom").string(), "--qemu-timeout", "1"},
                 scratch);
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("InitVideo        did not return (the board stopped here)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("PrintString      not reached"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("QEMU did not finish within 1 s"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nverdict: no message: QEMU did not finish within 1 s\n")) << text.out;
}

// --vbios on QEMU is warned about as on the bench, against the IDs the board
// read from QEMU's controller (ati-vga is 1002:5046 there).
TEST(QemuBoardVbios, AnImageForAnotherDeviceOrWithoutSignatureIsWarnedAbout) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  std::vector<uint8_t> blank(0x8000, 0x00);
  rvbench::testing::WriteBytes(scratch / "blank.rom", blank);
  const ToolRun noSignature = RunRvbench({"--qemu", "--json", "--vbios", (scratch / "blank.rom").string()}, scratch);
  EXPECT_EQ(noSignature.exitCode, 1) << Describe(noSignature);
  EXPECT_EQ(noSignature.err, "rvbench: warning: --vbios " + (scratch / "blank.rom").string() +
                               " has no 0xAA55 signature\n")
      << Describe(noSignature);
  const std::string ati = "/usr/share/seabios/vgabios-ati.bin";
  if (!std::filesystem::exists(ati)) GTEST_SKIP() << ati << " is not installed";
  const ToolRun other = RunRvbench({"--qemu", "--json", "--qemu-display", "ati-vga", "--vbios", ati}, scratch);
  EXPECT_EQ(other.err, "rvbench: warning: --vbios " + ati +
                           " is built for 1002:5159, the controller is 1002:5046; a BIOS that checks its device "
                           "may not start\n")
      << Describe(other);
}

TEST(QemuBoardWithoutDisplay, InitVideoIsNotFoundAndPrintStringNotReady) {
  ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-display", "none"}, scratch);
  ASSERT_EQ(run.exitCode, 1) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["ppi-installed"], true);
  EXPECT_EQ(json["init-video"]["code"], "0x8000000E");
  EXPECT_EQ(json["init-video"]["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(json["print-string"]["code"], "0x80000006");
  EXPECT_EQ(json["end-of-pei"]["code"], "0x00000000");
  EXPECT_TRUE(json["display-controller"].is_null());
  EXPECT_TRUE(json["screen"].is_null());
  EXPECT_TRUE(json["after-end-of-pei"]["path"].empty());
  EXPECT_EQ(json["qemu"]["finished"], true);
  rvbench::testing::ExpectSharedSummaryForm(json);
  // The bench says the same of a board without a display controller.
  EXPECT_EQ(json["verdict"], "no message: InitVideo returned EFI_NOT_FOUND (0x8000000E): no display controller found");
}

struct OtherBootMode {
  const char* option;
  const char* reported;
};

class QemuBoardOutsideRecovery : public ::testing::TestWithParam<OtherBootMode> {};

TEST_P(QemuBoardOutsideRecovery, TheModuleRunsButPublishesNoPpi) {
  ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-boot-mode", GetParam().option}, scratch);
  ASSERT_EQ(run.exitCode, 1) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["boot-mode"], GetParam().reported);
  EXPECT_EQ(json["entry-point"]["code"], "0x00000000");
  EXPECT_EQ(json["ppi-installed"], false);
  EXPECT_TRUE(json["init-video"].is_null());
  EXPECT_TRUE(json["print-string"].is_null());
  EXPECT_TRUE(json["screen"].is_null());
  EXPECT_EQ(json["qemu"]["finished"], true);
}

INSTANTIATE_TEST_SUITE_P(Modes, QemuBoardOutsideRecovery,
                         ::testing::Values(OtherBootMode{"full-configuration", "0x00"}, OtherBootMode{"s3-resume", "0x11"},
                                           OtherBootMode{"0x21", "0x21"}),
                         [](const auto& test) { return std::string(test.param.reported).substr(2); });

TEST(QemuBoardReport, TextNamesTheStepsScreenChecksAndTheCommandLine) {
  ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--color", "never", "--message", kMessage}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  for (const char* expected :
       {"-cpu EPYC, VGA behind root port 00:01.3, boot mode 0x20", "InitVideo        EFI_SUCCESS (0x00000000)",
        "display controller 01:00.0 (1234:1111)", "PrintString      EFI_SUCCESS (0x00000000)",
        "end of PEI       EFI_SUCCESS (0x00000000)", "|QEMU board: recovery console", "memory 0x00000-0x9FFFF  zero",
        "bridge     00:01.3  cleared", "controller 01:00.0  cleared", "| Start SeaVGABIOS",
        "QEMU: qemu-system-x86_64 -machine q35 -accel tcg"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

TEST(QemuBoardScreenshot, IsAPngOfQemusScreenWhileTheTextIsUp) {
  ScratchDirectory scratch;
  const auto png = scratch / "screen.png";
  const ToolRun run = RunRvbench({"--qemu", "--json", "--screenshot", png.string()}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(run.Json()["qemu"]["screenshot"], true);
  const std::string bytes = ReadText(png);
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) | static_cast<uint8_t>(bytes[at + 3]);
  };
  // Text mode 3 in QEMU's VGA: 80 columns of 9 pixels, 25 rows of 16.
  EXPECT_EQ(be32(16), 720u);
  EXPECT_EQ(be32(20), 400u);
}

struct BadQemuInput {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class QemuBadInput : public ::testing::TestWithParam<BadQemuInput> {};

TEST_P(QemuBadInput, EndsWithExitCodeTwoAndAMessage) {
  ScratchDirectory scratch;
  std::vector<std::string> arguments = {"--qemu"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ToolRun run = RunRvbench(arguments, scratch);
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuBadInput,
    ::testing::Values(
        BadQemuInput{"UnknownDisplay", {"--qemu-display", "tseng"}, "--qemu-display: 'tseng' is not"},
        BadQemuInput{"UnknownFamily", {"--qemu-cpu", "19h"}, "--qemu-cpu"},
        BadQemuInput{"UnknownBootMode", {"--qemu-boot-mode", "warm"}, "--qemu-boot-mode: 'warm'"},
        BadQemuInput{"MissingRom", {"--vbios", "/nonexistent/vbios.rom"}, "--vbios: cannot read /nonexistent/vbios.rom"},
        BadQemuInput{"RomWithoutDisplay", {"--qemu-display", "none", "--vbios", "/usr/share/seabios/vgabios-stdvga.bin"},
                     "--vbios: the board has no display controller"},
        BadQemuInput{"MissingImage", {"--qemu-image", "/nonexistent/board.fd"}, "/nonexistent/board.fd is missing"},
        BadQemuInput{"BenchOnlyOption", {"--builtin", "fam17h-gpu"}, "--builtin does not apply to --qemu"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
