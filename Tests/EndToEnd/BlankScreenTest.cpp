// When the message does not reach the screen: how the boot finds that out,
// and the reasons it gives, from small option ROMs that each stop short in
// one way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bench/BlankScreen.h"
#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Bench/Board/QemuDisplays.h"
#include "Bench/RecoveryClient.h"
#include "Firmware/Images.h"
#include "Support/SampleRoms.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// --- Is the message on the screen? --------------------------------------------

struct ScreenText {
  unsigned row;
  unsigned column;
  std::string text;
};

struct MessageCase {
  const char* name;
  std::vector<ScreenText> screen;
  std::string message;
  std::optional<bool> shown;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

bench::TextScreen ScreenWith(const std::vector<ScreenText>& texts) {
  bench::TextScreen screen;
  for (bench::TextCell& cell : screen.cells) cell.character = 0;  // as a scrubbed buffer reads
  for (const ScreenText& text : texts) {
    unsigned at = text.row * bench::TextScreen::kColumns + text.column;
    for (const char c : text.text) screen.cells.at(at++).character = static_cast<uint8_t>(c);
  }
  return screen;
}

class MessageOnScreen : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageOnScreen, FindsTheLastLineWithText) {
  EXPECT_EQ(bench::MessageOnScreen(ScreenWith(GetParam().screen), GetParam().message), GetParam().shown);
}

const std::string k80(80, 'a');
const std::string k100 = std::string(20, 'x') + std::string(80, 'y');

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageOnScreen,
    ::testing::Values(
        MessageCase{"AtTheTopLeft", {{0, 0, "Hello"}}, "Hello\r\n", true},
        MessageCase{"AfterTextOnItsRow", {{5, 0, "C:\\> Hello"}}, "Hello", true},
        MessageCase{"WrappedOverTwoRows", {{3, 0, k80}, {4, 0, "bc"}}, k80 + "bc", true},
        MessageCase{"OnlyTheLastOfSeveralLinesIsNeeded", {{24, 0, "second"}}, "first\r\nsecond\r\n", true},
        MessageCase{"TrailingBlankLinesAreSkipped", {{2, 0, "ready"}}, "ready\r\n\r\n   \r\n", true},
        MessageCase{"LongerThanARowNeedsItsLast80", {{10, 0, std::string(80, 'y')}}, k100, true},
        MessageCase{"NulCellsReadAsSpaces", {{0, 0, "a"}, {0, 2, "b"}}, "a b", true},
        MessageCase{"Missing", {}, "Hello", false},
        MessageCase{"SomethingElse", {{0, 0, "Bochs VGABios"}}, "Hello", false},
        MessageCase{"OnlyTheFirstLineShown", {{0, 0, "first"}}, "first\r\nsecond", false},
        MessageCase{"CutShort", {{0, 0, "Hell"}}, "Hello", false},
        MessageCase{"NoTextToLookFor", {}, "\r\n  \r\n", std::nullopt},
        MessageCase{"EmptyMessage", {}, "", std::nullopt},
        MessageCase{"ControlCharacterInTheLine", {{0, 0, "Beep"}}, "Beep\a", std::nullopt},
        MessageCase{"CodePageByteInTheLine", {}, "Caf\xE9", std::nullopt}),
    [](const ::testing::TestParamInfo<MessageCase>& param) { return std::string(param.param.name); });

// --- Why not --------------------------------------------------------------------

constexpr const char* kMessage = "Recovery console\r\n";

// A legacy option ROM of one 512-byte block whose initialisation (at
// offset 3) is the given code; optionally a PCI data structure naming a
// vendor and device.
std::vector<uint8_t> OptionRom(const std::vector<uint8_t>& code, std::optional<std::pair<uint16_t, uint16_t>> ids = {}) {
  std::vector<uint8_t> rom(512, 0);
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = 1;
  std::copy(code.begin(), code.end(), rom.begin() + 3);
  if (ids) {
    constexpr unsigned kPcir = 0x100;
    rom[0x18] = kPcir & 0xFF;
    rom[0x19] = kPcir >> 8;
    const uint8_t pcir[] = {'P', 'C', 'I', 'R', static_cast<uint8_t>(ids->first), static_cast<uint8_t>(ids->first >> 8),
                            static_cast<uint8_t>(ids->second), static_cast<uint8_t>(ids->second >> 8)};
    std::copy(std::begin(pcir), std::end(pcir), rom.begin() + kPcir);
  }
  return rom;
}

struct Boot {
  Boot(const char* display, std::vector<uint8_t> rom) {
    machine = bench::BuildMachine(bench::QemuDisplayBoard(*bench::FindQemuDisplay(display), std::move(rom)));
    report = bench::RunRecoveryBoot(*machine, kMessage);
  }
  std::string Reasons() const {
    std::string all;
    for (const std::string& reason : report.blankScreenReasons) all += reason + "\n";
    return all;
  }
  std::unique_ptr<bench::Machine> machine;
  bench::RecoveryBootReport report;
};

constexpr uint8_t kRetf = 0xCB;

TEST(BlankScreenReasons, ARomThatReturnsAtOnceHookedNothingAndSetNoMode) {
  const Boot boot("VGA", OptionRom({kRetf}));
  ASSERT_EQ(boot.report.initVideo, EFI_SUCCESS);
  ASSERT_EQ(boot.report.printString, EFI_SUCCESS);
  ASSERT_TRUE(boot.report.unfinishedCalls.empty());
  EXPECT_EQ(boot.report.messageOnScreen, false);
  EXPECT_FALSE(boot.report.DisplayWorks()) << "every step succeeded, but nothing shows";
  ASSERT_FALSE(boot.report.blankScreenReasons.empty());
  EXPECT_THAT(boot.report.blankScreenReasons[0], HasSubstr("did not hook INT 10h"));
  EXPECT_THAT(boot.report.blankScreenReasons[0], HasSubstr("outside its image at C000:0000"));
  EXPECT_THAT(boot.Reasons(), HasSubstr("It never wrote a VGA register (ports 0x3B0-0x3DF)"));
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("debug console"))) << "it logged nothing";
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("nothing on this board answers")));
}

TEST(BlankScreenReasons, NameTheIdsTheImageIsBuiltForWhenTheControllerHasOthers) {
  const Boot boot("ati-vga", OptionRom({kRetf}, std::pair<uint16_t, uint16_t>{0x1234, 0x1111}));
  EXPECT_THAT(boot.Reasons(), HasSubstr("built for PCI 1234:1111 and the controller is 1002:5159"));
  const Boot matching("VGA", OptionRom({kRetf}, std::pair<uint16_t, uint16_t>{0x1234, 0x1111}));
  EXPECT_THAT(matching.Reasons(), Not(HasSubstr("built for PCI")));
}

TEST(BlankScreenReasons, NameTheRegistersAndPortsItLookedForAndTheLastLineItLogged) {
  const Boot boot("VGA", OptionRom({
                             0xBA, 0xC4, 0x03,  // mov dx, 0x3C4
                             0xB0, 0x06,        // mov al, 6
                             0xEE,              // out dx, al: sequencer index 6
                             0x42,              // inc dx
                             0xEC,              // in al, dx: the Cirrus key, not on a VGA
                             0xEC,              // in al, dx
                             0xBA, 0x10, 0x05,  // mov dx, 0x510
                             0xEC,              // in al, dx: fw_cfg, not on this board
                             0xBA, 0x02, 0x04,  // mov dx, 0x402
                             0xB0, 'n',         // mov al, 'n'
                             0xEE,              // out dx, al
                             0xB0, 'o',         // mov al, 'o'
                             0xEE,              // out dx, al
                             kRetf,
                         }));
  EXPECT_THAT(boot.Reasons(), HasSubstr("registers this controller does not have (they read 0xFF), looking for a "
                                        "chip the bench does not model: sequencer 0x06 (2 reads)"));
  EXPECT_THAT(boot.Reasons(),
              HasSubstr("nothing on this board answers (a device it looked for and did not find): 0x0510 (1 read, "
                        "QEMU's firmware configuration interface)"));
  EXPECT_THAT(boot.Reasons(), HasSubstr("Its debug console ends: \"no\""));
  // It wrote a sequencer index, so it did write a VGA register.
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("never wrote a VGA register")));
}

TEST(BlankScreenReasons, ARomThatHookedInt10hButLeftTheDisplayOffSaysSo) {
  // The handler, an IRET, sits at offset 0x1A of the image.
  const Boot boot("VGA", OptionRom({
                             0x31, 0xC0,                          // xor ax, ax
                             0x8E, 0xD8,                          // mov ds, ax
                             0xC7, 0x06, 0x40, 0x00, 0x1A, 0x00,  // mov word [0x40], 0x001A
                             0xC7, 0x06, 0x42, 0x00, 0x00, 0xC0,  // mov word [0x42], 0xC000
                             0xBA, 0xC2, 0x03,                    // mov dx, 0x3C2
                             0xB0, 0x67,                          // mov al, 0x67
                             0xEE,                                // out dx, al: misc output
                             kRetf,
                             0xCF,  // iret
                         }));
  EXPECT_EQ(boot.report.messageOnScreen, false);
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("did not hook INT 10h")));
  EXPECT_THAT(boot.Reasons(), HasSubstr("It left the display off"));
}

TEST(BlankScreenReasons, ARomThatLoadsNoFontShowsNothingAndSaysSo) {
  const std::vector<uint8_t> rom = support::SampleVgaBiosWithBlankFont();
  ASSERT_FALSE(rom.empty()) << "the sample VGA BIOS holds its font";
  const Boot boot("VGA", rom);
  ASSERT_EQ(boot.report.initVideo, EFI_SUCCESS);
  ASSERT_EQ(boot.report.printString, EFI_SUCCESS);
  ASSERT_TRUE(boot.report.screen.has_value());
  EXPECT_EQ(bench::MessageOnScreen(*boot.report.screen, kMessage), true) << "the text is in the buffer";
  EXPECT_EQ(boot.report.messageOnScreen, false);
  EXPECT_FALSE(boot.report.DisplayWorks());
  EXPECT_THAT(boot.Reasons(), HasSubstr("It loaded no font into plane 2"));
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("did not hook INT 10h")));
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("left the display off")));
  EXPECT_THAT(boot.Reasons(), Not(HasSubstr("the message is not in the text")));
}

TEST(SampleVgaBios, LoadsItsFontIntoPlaneTwoAndShowsTheMessage) {
  const std::span<const uint8_t> image = firmware::SampleVgaBios();
  const Boot boot("VGA", std::vector<uint8_t>(image.begin(), image.end()));
  ASSERT_NE(boot.report.controller, nullptr);
  const bench::VgaController& vga = *boot.report.controller;
  const std::optional<bench::GlyphFont> font = vga.LoadedFont();
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->height, 16u);
  EXPECT_TRUE(std::ranges::equal(font->rows, firmware::SampleVgaBiosFont())) << "every glyph at 32 bytes a glyph";
  EXPECT_FALSE(std::ranges::all_of(font->Glyph('R'), [](uint8_t row) { return row == 0; }));
  EXPECT_TRUE(vga.DisplayEnabled());
  EXPECT_TRUE(vga.InTextMode());
  EXPECT_NE(vga.TextPalette()[0x7], vga.TextPalette()[0x0]);
  EXPECT_EQ(boot.report.messageOnScreen, true);
  EXPECT_TRUE(boot.report.DisplayWorks());
  EXPECT_TRUE(boot.report.blankScreenReasons.empty());
}

TEST(BlankScreenReasons, AWorkingDisplayHasNone) {
  const Boot boot("VGA", bench::ReadBinaryFile("/usr/share/seabios/vgabios-stdvga.bin"));
  EXPECT_EQ(boot.report.messageOnScreen, true);
  EXPECT_TRUE(boot.report.DisplayWorks());
  EXPECT_TRUE(boot.report.blankScreenReasons.empty());
}

// --- When the processor kept the ROM from being shadowed ----------------------

struct ShadowingCase {
  const char* name;
  bench::CpuModel cpu;
  uint64_t syscfg;
  EFI_STATUS initVideo;
  const char* reason;  // nullptr: the display works and there is none
};

void PrintTo(const ShadowingCase& c, std::ostream* out) { *out << c.name; }

class ShadowingReasons : public ::testing::TestWithParam<ShadowingCase> {};

TEST_P(ShadowingReasons, NameWhatOfTheProcessorStoppedTheRom) {
  const ShadowingCase& c = GetParam();
  bench::BoardSpec board = *bench::FindBuiltInBoard("fam17h-dgpu");
  board.machine.cpu = c.cpu;
  board.machine.syscfg = c.syscfg;
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "hello");
  ASSERT_EQ(report.initVideo, c.initVideo);
  ASSERT_TRUE(report.display.has_value()) << "the controller was found either way";
  EXPECT_TRUE(report.msrFaults.empty()) << bench::Describe(report.msrFaults);
  if (c.reason == nullptr) {
    EXPECT_TRUE(report.DisplayWorks());
    EXPECT_TRUE(report.blankScreenReasons.empty());
    for (const EFI_STATUS status : {EFI_NOT_FOUND, EFI_LOAD_ERROR}) {
      EXPECT_TRUE(bench::ShadowingReasons(*machine, status).empty()) << std::hex << status;
    }
    return;
  }
  EXPECT_FALSE(report.DisplayWorks());
  ASSERT_FALSE(report.blankScreenReasons.empty());
  EXPECT_THAT(report.blankScreenReasons[0], HasSubstr(c.reason));
  // A failure of another kind (here the other status) is not put down to
  // the processor.
  const EFI_STATUS other = c.initVideo == EFI_NOT_FOUND ? EFI_LOAD_ERROR : EFI_NOT_FOUND;
  EXPECT_TRUE(bench::ShadowingReasons(*machine, other).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Processors, ShadowingReasons,
    ::testing::Values(
        ShadowingCase{"Family17hWithMtrrFixDramEn", bench::CpuModel::AmdFamily17h, 0x40000, 0, nullptr},
        // Without MtrrFixDramEn the DRAM bits route nothing: the copy at
        // 0xC0000 is lost and InitVideo reports EFI_NOT_FOUND.
        ShadowingCase{"Family17hWithoutMtrrFixDramEn", bench::CpuModel::AmdFamily17h, 0, 0x8000000E,
                      "SYSCFG (MSR 0xC0010010) has MtrrFixDramEn (bit 18) clear"},
        ShadowingCase{"Family19hWithOnlyModEn", bench::CpuModel::AmdFamily19h, 0x80000, 0x8000000E,
                      "The platform must set MtrrFixDramEn before the module runs"},
        ShadowingCase{"Intel", bench::CpuModel::IntelCore, 0x40000, 0x80000001,
                      "The processor is not AMD's (CPUID vendor \"GenuineIntel\")"}),
    [](const auto& test) { return std::string(test.param.name); });

// On the root bus a memory BAR that cannot be placed (BAR5 of 256 MiB on the
// APU, parked at 0xF0000000 over the pools) makes the module leave memory
// decoding off, and with it the legacy VGA window: InitVideo must not report
// success for a controller it cut off, and the report names that first.
TEST(BlankScreenReasons, AControllerWhoseMemoryDecodingStayedOffIsNotReady) {
  bench::BoardSpec board = *bench::FindBuiltInBoard("fam15h-apu");
  bench::PciNodeSpec* igpu = nullptr;
  for (bench::PciNodeSpec& node : board.rootBus) {
    if (node.device == 1 && node.function == 0) igpu = &node;
  }
  ASSERT_NE(igpu, nullptr);
  ASSERT_EQ(igpu->bars[5].kind, bench::BarKind::Memory32);
  igpu->bars[5].size = 256u << 20;
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, kMessage);

  EXPECT_EQ(report.initVideo, EFI_STATUS{0x80000006});  // EFI_NOT_READY
  EXPECT_EQ(report.printString, EFI_STATUS{0x80000006});
  EXPECT_FALSE(report.DisplayWorks());
  EXPECT_TRUE(report.decodeConflicts.empty());
  EXPECT_TRUE(machine->trace.Of(bench::EventKind::CallStart).empty()) << "no video BIOS ran";
  ASSERT_FALSE(report.blankScreenReasons.empty());
  EXPECT_THAT(report.blankScreenReasons[0], HasSubstr("left the controller's memory decoding off"));
  EXPECT_THAT(report.blankScreenReasons[0], HasSubstr("0xA0000-0xBFFFF"));
  EXPECT_THAT(report.blankScreenReasons, Not(testing::Contains(HasSubstr("built for PCI"))));
}

}  // namespace
