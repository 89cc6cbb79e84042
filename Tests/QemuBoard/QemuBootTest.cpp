// The module on QEMU's q35 machine, booted by our board firmware through
// rvbench --qemu: each family with QEMU's standard VGA and ATI controllers
// behind its root port, a PCI-to-PCI bridge on the way, a board without a
// display controller and a boot mode other than recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Firmware/Images.h"
#include "Support/SampleRoms.h"
#include "Tool/RvbenchProcess.h"
#include "Tool/SummarySchema.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::ReadText;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;
using rvbench::testing::WriteText;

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
  EXPECT_EQ(json["qemu"]["exit-code"], 33);  // the board's own power-off: 0x10 * 2 + 1
  EXPECT_EQ(json["qemu"]["stop"], "finished");
  EXPECT_TRUE(json["exception"].is_null());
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

// Every AllocatePages has its memory allocation HOB from the board: the
// PEIM's image pages, and for an AMD controller the ROM copy's pages, which
// the module describes with a HOB of its own as well.
TEST_P(QemuDisplayBoot, OnlyAnAmdControllersRomIsKeptWithAMemoryAllocationHob) {
  const ToolRun run = Boot();
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const auto json = run.Json();
  const auto imageBase = json["dispatch"][0]["image-base"];
  int imageHobs = 0;
  std::vector<std::string> romHobs;
  for (const auto& hob : json["hobs"]) {
    if (hob["type"] == "memory-allocation") {
      EXPECT_EQ(hob["length"], 48);
      EXPECT_EQ(hob["memory-type"], 3);  // EfiBootServicesCode
      if (hob["memory-base"] == imageBase) {
        ++imageHobs;
      } else {
        romHobs.push_back(hob["memory-base"].get<std::string>() + "+" + hob["memory-length"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(imageHobs, 1) << json["hobs"].dump();
  ASSERT_EQ(romHobs.size(), GetParam().amd ? 2u : 0u) << json["hobs"].dump();
  if (GetParam().amd) {
    EXPECT_EQ(romHobs[0], romHobs[1]) << "the module's HOB describes the pages it was given";
  }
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

// The verdict comes from QEMU's picture: the sample VGA BIOS, which loads its
// font into plane 2, shows the message; the same ROM with that font blank
// leaves the text in the buffer and QEMU's screen black.
TEST(QemuScreenPicture, ShowsTheMessageOnlyWhereTheRomLoadedAFont) {
  ScratchDirectory scratch;
  const auto sample = scratch / "sample.rom";
  const auto blank = scratch / "no-font.rom";
  const std::span<const uint8_t> image = firmware::SampleVgaBios();
  WriteText(sample, std::string(image.begin(), image.end()));
  const std::vector<uint8_t> fontless = support::SampleVgaBiosWithBlankFont();
  ASSERT_FALSE(fontless.empty()) << "the sample VGA BIOS holds its font";
  WriteText(blank, std::string(fontless.begin(), fontless.end()));

  const ToolRun shown = RunRvbench({"--qemu", "--json", "--vbios", sample.string(), "--message", kMessage}, scratch);
  ASSERT_EQ(shown.exitCode, 0) << Describe(shown);
  EXPECT_EQ(shown.Json()["message-on-screen"], true);
  EXPECT_EQ(shown.Json()["blank-screen-reasons"].size(), 0u);

  const ToolRun dark = RunRvbench({"--qemu", "--json", "--vbios", blank.string(), "--message", kMessage}, scratch);
  EXPECT_EQ(dark.exitCode, 1) << Describe(dark);
  const auto json = dark.Json();
  EXPECT_EQ(json["print-string"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(json["screen"][0], kMessage) << "the text is in the buffer";
  EXPECT_EQ(json["message-on-screen"], false);
  EXPECT_EQ(json["display-works"], false);
  ASSERT_EQ(json["blank-screen-reasons"].size(), 1u);
  EXPECT_NE(json["blank-screen-reasons"][0].get<std::string>().find("Plane 2 holds no pixel for 'Q' (0x51) at row 0, "
                                                                    "column 0"),
            std::string::npos)
      << json["blank-screen-reasons"];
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

// ---- the PEI Foundation as a PEIM meets it ----

// The table PEIMs receive: 136 bytes on IA-32 (HeaderSize 0x88), and after
// the 24-byte header 28 pointers, InstallPpi at 24 to FreePages at 132, none
// of them null.
TEST(QemuBoardServices, NoSlotOfThePeiServicesTableIsNull) {
  ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-display", "none"}, scratch);
  const auto json = run.Json();
  const auto& table = json["services-table"];
  ASSERT_TRUE(table.is_object()) << Describe(run);
  EXPECT_EQ(table["header-size"], 136);
  ASSERT_EQ(table["slots"].size(), 28u);
  for (std::size_t slot = 0; slot < 28; ++slot) {
    EXPECT_NE(table["slots"][slot], "0x00000000") << "the slot at offset " << 24 + 4 * slot;
  }
}

// The board's flash image with the module's PE32 changed in place, the file's
// data checksum kept right where the file carries one.
class PatchedBoardImage {
 public:
  PatchedBoardImage() : bytes_(ReadBytes(RVP_QEMU_BOARD_IMAGE)) {
    // The module's FFS file by its name, 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB.
    const uint8_t name[16] = {0x4F, 0xB1, 0x87, 0x6B, 0xB8, 0x6A, 0xD2, 0x43,
                              0xA6, 0xF0, 0x5D, 0x79, 0xFF, 0xC8, 0xA1, 0xFB};
    for (std::size_t at = 0; at + 24 <= bytes_.size() && file_ == 0; at += 8) {
      if (std::memcmp(&bytes_[at], name, sizeof(name)) == 0) file_ = at;
    }
    const std::size_t fileEnd = file_ + Get32(file_ + 20) % 0x1000000;
    for (std::size_t at = file_ + 24; at + 0x40 < fileEnd && pe_ == 0; at += 4) {
      if (bytes_[at] == 'M' && bytes_[at + 1] == 'Z' && Get32(at + Get32(at + 0x3C)) == 0x00004550u) pe_ = at;
    }
  }
  bool Found() const { return file_ != 0 && pe_ != 0; }
  uint32_t EntryRva() const { return Get32(Optional() + 16); }

  // Writes `patch` over the entry point's first bytes.
  void PatchEntryCode(const std::vector<uint8_t>& patch) {
    const std::size_t coff = pe_ + Get32(pe_ + 0x3C) + 4;
    const std::size_t sections = Optional() + (bytes_[coff + 16] | bytes_[coff + 17] << 8);
    for (unsigned s = 0; s < static_cast<unsigned>(bytes_[coff + 2] | bytes_[coff + 3] << 8); ++s) {
      const std::size_t header = sections + 40 * s;
      const uint32_t va = Get32(header + 12), raw = Get32(header + 20), size = Get32(header + 16);
      if (EntryRva() >= va && EntryRva() - va < size) {
        Write(pe_ + raw + (EntryRva() - va), patch);
        return;
      }
    }
    ADD_FAILURE() << "no section holds the entry point";
  }
  void SetEntryRva(uint32_t rva) {
    Write(Optional() + 16, {static_cast<uint8_t>(rva), static_cast<uint8_t>(rva >> 8), static_cast<uint8_t>(rva >> 16),
                            static_cast<uint8_t>(rva >> 24)});
  }
  void Save(const std::filesystem::path& path) const { rvbench::testing::WriteBytes(path, bytes_); }

 private:
  static std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    const std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  uint32_t Get32(std::size_t at) const {
    return bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 | static_cast<uint32_t>(bytes_[at + 3]) << 24;
  }
  std::size_t Optional() const { return pe_ + Get32(pe_ + 0x3C) + 4 + 20; }
  void Write(std::size_t at, const std::vector<uint8_t>& patch) {
    uint8_t delta = 0;
    for (std::size_t i = 0; i < patch.size(); ++i) {
      delta = static_cast<uint8_t>(delta + bytes_[at + i] - patch[i]);
      bytes_[at + i] = patch[i];
    }
    constexpr uint8_t kFfsAttribChecksum = 0x40;
    if ((bytes_[file_ + 19] & kFfsAttribChecksum) != 0) bytes_[file_ + 17] = static_cast<uint8_t>(bytes_[file_ + 17] + delta);
  }
  std::vector<uint8_t> bytes_;
  std::size_t file_ = 0, pe_ = 0;
};

TEST(QemuBoardException, AFaultingEntryPointIsReportedAndStopsQemuWithItsOwnStatus) {
  ScratchDirectory scratch;
  PatchedBoardImage image;
  ASSERT_TRUE(image.Found());
  image.PatchEntryCode({0x0F, 0x0B});  // ud2
  image.Save(scratch / "ud2.fd");
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-image", (scratch / "ud2.fd").string()}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const auto json = run.Json();
  EXPECT_EQ(json["qemu"]["exit-code"], 35) << Describe(run);
  EXPECT_EQ(json["qemu"]["stop"], "exception");
  const auto& exception = json["exception"];
  ASSERT_TRUE(exception.is_object()) << Describe(run);
  EXPECT_EQ(exception["vector"], "0x06");
  EXPECT_EQ(exception["name"], "#UD");
  EXPECT_TRUE(exception["error-code"].is_null());
  EXPECT_EQ(exception["cs"], "0x0008");
  EXPECT_EQ(exception["eip"], json["dispatch"][0]["entry-point"]);
  EXPECT_EQ(exception["image"], "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB");
  EXPECT_EQ(exception["running"], "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB");
  EXPECT_TRUE(json["dispatch"][0]["status"].is_null()) << "the entry point never returned";

  const ToolRun text =
      RunRvbench({"--qemu", "--color", "never", "--qemu-image", (scratch / "ud2.fd").string()}, scratch);
  for (const char* expected : {"entry point      did not return (the board stopped here)",
                               "The processor raised #UD (vector 0x06) at CS:EIP 0008:",
                               "in PEIM 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB", "(exit status 35)"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
}

TEST(QemuBoardDispatch, AnEntryPointOutsideTheImagesCodeIsRefused) {
  ScratchDirectory scratch;
  PatchedBoardImage image;
  ASSERT_TRUE(image.Found());
  image.SetEntryRva(0x10);  // inside the image, in its DOS header
  image.Save(scratch / "entry.fd");
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-image", (scratch / "entry.fd").string()}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const auto json = run.Json();
  ASSERT_EQ(json["dispatch"].size(), 1u) << Describe(run);
  EXPECT_EQ(json["dispatch"][0]["skipped"], "entry-point-outside-code");
  EXPECT_TRUE(json["dispatch"][0]["entry-point"].is_null());
  EXPECT_TRUE(json["exception"].is_null());
  EXPECT_EQ(json["qemu"]["stop"], "finished");
  const ToolRun text =
      RunRvbench({"--qemu", "--color", "never", "--qemu-image", (scratch / "entry.fd").string()}, scratch);
  EXPECT_NE(text.out.find("entry point      not called (no PEIM was dispatched)"), std::string::npos) << text.out;
}

// A ROM that leaves its console line unfinished ("X", no newline) and hooks
// INT 10h with a bare iret: the board's lines still read whole.
TEST(QemuBoardReportChannel, ARomsUnfinishedConsoleLineSwallowsNoReportLine) {
  ScratchDirectory scratch;
  std::vector<uint8_t> rom(512, 0);
  const std::vector<uint8_t> code = {
      0x55, 0xAA, 0x01,              // signature, 512 bytes
      0xBA, 0x02, 0x04,              // mov dx, 0x402
      0xB0, 'X',                     // mov al, 'X'
      0xEE,                          // out dx, al
      0x31, 0xC0,                    // xor ax, ax
      0x8E, 0xD8,                    // mov ds, ax
      0xC7, 0x06, 0x40, 0x00, 0x18, 0x00,  // mov word [0x40], 0x0018: INT 10h offset
      0x8C, 0x0E, 0x42, 0x00,        // mov [0x42], cs
      0xCB,                          // retf
      0xCF,                          // 0x18: iret
  };
  std::copy(code.begin(), code.end(), rom.begin());
  uint8_t sum = 0;
  for (uint8_t byte : rom) sum = static_cast<uint8_t>(sum + byte);
  rom[511] = static_cast<uint8_t>(-sum);
  rvbench::testing::WriteBytes(scratch / "x.rom", rom);
  const ToolRun run = RunRvbench({"--qemu", "--json", "--vbios", (scratch / "x.rom").string()}, scratch);
  const auto json = run.Json();
  EXPECT_EQ(json["init-video"]["code"], "0x00000000") << Describe(run);
  EXPECT_EQ(json["print-string"]["code"], "0x00000000");
  EXPECT_EQ(json["end-of-pei"]["code"], "0x00000000");
  EXPECT_EQ(json["qemu"]["finished"], true);
  EXPECT_EQ(json["vga-bios-console"], (std::vector<std::string>{"X"}));
  EXPECT_EQ(run.exitCode, 1) << "the ROM shows nothing";
}

TEST(QemuBoardImage, AnImageQemuCannotTakeIsRefusedBeforeQemuStarts) {
  ScratchDirectory scratch;
  rvbench::testing::WriteBytes(scratch / "odd.fd", std::vector<uint8_t>(100000, 0xFF));
  const ToolRun run = RunRvbench({"--qemu", "--qemu-image", (scratch / "odd.fd").string()}, scratch);
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(run.err.find("odd.fd is 100000 bytes, not a whole number of 64 KiB"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "QEMU was started";
}

}  // namespace
