// What the controller shows: the text screen, cursor, font, palette and
// mode, read from the planes and registers a BIOS programmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

// Each test programs a controller through the fixture's port and memory helpers, then compares
// what a readout such as Screen, LoadedFont or TextPalette derives from that state. Tests on
// VgaReadout and Cursor start from SetTextMode and change just the registers they are about, while
// TextModeFlag sets its own two registers and the last two tests do without the fixture. A readout
// holds the state at the time of its call, so it is asked for again after a further register
// write. Font tests open plane 2 before loading glyphs and restore text addressing before putting
// text.
class VgaReadout : public VgaFixture {
 protected:
  void SetUp() override { SetTextMode(); }
};

TEST_F(VgaReadout, CellsComeFromTheCpuWritesAtTheirOffsets) {
  // Cell 163, so the characters go to even addresses from 0xB8146 with each attribute one byte
  // above. They fill columns 3 to 7; column 8 stays 0, which RowText treats as a space and trims.
  PutText(2 * 80 + 3, "Hello", 0x1E);
  // Cell 1995, so the five characters end exactly in the last cell, 1999.
  PutText(24 * 80 + 75, "end!!", 0x70);
  const TextScreen screen = vga.Screen();
  EXPECT_EQ(screen.RowText(2), "   Hello");
  EXPECT_EQ(screen.At(2, 3).attribute, 0x1E);
  EXPECT_EQ(screen.At(2, 7).character, 'o');
  EXPECT_EQ(screen.At(2, 8).character, 0x00);
  EXPECT_EQ(screen.RowText(24), std::string(75, ' ') + "end!!");
  EXPECT_EQ(screen.At(24, 79).attribute, 0x70);
}

TEST_F(VgaReadout, StartAddressScrollsTheScreen) {
  PutText(80, "second row");
  Crtc(0x0C, 0x00);
  // The start address counts cells, not bytes: 0x0050 is 80, which makes the second row the top
  // one.
  Crtc(0x0D, 80);
  EXPECT_EQ(vga.Screen().RowText(0), "second row");
  // The low byte keeps its 80, so the screen now starts at cell 336, past the text in cells 80 to
  // 89.
  Crtc(0x0C, 0x01);  // 0x100 + 80: far below
  EXPECT_EQ(vga.Screen().RowText(0), "");
}

TEST_F(VgaReadout, OffsetRegisterSetsTheRowPitch) {
  // The register counts pairs of cells: 0x50 gives 160, where the 0x28 of SetTextMode gives 80.
  Crtc(0x13, 0x50);  // 160 cells a row
  PutText(160, "row one");
  // With a pitch of 160, cell 80 lies in row 0 just right of the 80 visible columns, so it must
  // not appear.
  PutText(80, "hidden");
  const TextScreen screen = vga.Screen();
  EXPECT_EQ(screen.RowText(1), "row one");
  EXPECT_EQ(screen.RowText(0), "");
}

struct CursorCase {
  const char* name;
  uint8_t start;  // CRTC 0x0A
  uint8_t end;    // CRTC 0x0B
  // An absolute cell address, like startAddress; the expected position comes from the difference.
  // Location 84 with start 80 is row 0, column 4.
  uint16_t location;
  uint16_t startAddress;
  bool visible;
  unsigned row;
  unsigned column;
};

class Cursor : public VgaReadout, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(Cursor, FollowsLocationRelativeToStartAndItsEnableBits) {
  const CursorCase& c = GetParam();
  Crtc(0x0A, c.start);
  Crtc(0x0B, c.end);
  Crtc(0x0C, static_cast<uint8_t>(c.startAddress >> 8));
  Crtc(0x0D, static_cast<uint8_t>(c.startAddress));
  Crtc(0x0E, static_cast<uint8_t>(c.location >> 8));
  Crtc(0x0F, static_cast<uint8_t>(c.location));
  const TextScreen screen = vga.Screen();
  EXPECT_EQ(screen.cursorVisible, c.visible);
  // A hidden cursor has no position to compare, so the row and column of those cases are just
  // fillers. The range checks below still hold for it, so a caller can index with the position
  // without testing visibility first.
  if (c.visible) {
    EXPECT_EQ(screen.cursorRow, c.row);
    EXPECT_EQ(screen.cursorColumn, c.column);
    EXPECT_EQ(screen.cursorFirstLine, c.start & 0x1Fu);
    EXPECT_EQ(screen.cursorLastLine, c.end & 0x1Fu);
  }
  EXPECT_LT(screen.cursorRow, TextScreen::kRows);
  EXPECT_LT(screen.cursorColumn, TextScreen::kColumns);
}

INSTANTIATE_TEST_SUITE_P(Vga, Cursor,
                         ::testing::Values(CursorCase{"Home", 0x0D, 0x0E, 0, 0, true, 0, 0},
                                           CursorCase{"RowTwoColumnFive", 0x0D, 0x0E, 2 * 80 + 5, 0, true, 2, 5},
                                           CursorCase{"LastCell", 0x00, 0x0F, 25 * 80 - 1, 0, true, 24, 79},
                                           CursorCase{"RelativeToStart", 0x0D, 0x0E, 80 + 4, 80, true, 0, 4},
                                           CursorCase{"DisabledByBitFive", 0x2D, 0x0E, 5, 0, false, 0, 0},
                                           CursorCase{"StartBelowEnd", 0x0F, 0x0E, 5, 0, false, 0, 0},
                                           CursorCase{"BelowTheScreen", 0x0D, 0x0E, 25 * 80, 0, false, 0, 0},
                                           CursorCase{"AboveTheStart", 0x0D, 0x0E, 10, 80, false, 0, 0}),
                         CaseName());

TEST_F(VgaReadout, FontComesFromPlaneTwoAtTheCharacterHeight) {
  // Plane 2 is still all zero here, and that counts as no font.
  EXPECT_FALSE(vga.LoadedFont().has_value());
  constexpr std::array<uint8_t, 16> kA{0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                                       0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
  OpenPlane2();
  LoadGlyph('A', kA);
  // Slots are 32 bytes whatever the character height, so 0xFF goes to 0xA1FE0, the last slot of
  // the map.
  LoadGlyph(0xFF, std::array<uint8_t, 32>{0x81, 0x42});
  RestoreTextAddressing();
  PutText(0, "text after the font");  // must not disturb plane 2

  const std::optional<GlyphFont> font = vga.LoadedFont();
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->height, 16u);
  // Rows are packed at the character height, without the unused 16 bytes of each slot in the
  // plane.
  ASSERT_EQ(font->rows.size(), 256u * 16);
  EXPECT_TRUE(std::ranges::equal(font->Glyph('A'), kA));
  EXPECT_EQ(font->Glyph(0xFF)[0], 0x81);
  EXPECT_EQ(font->Glyph(0xFF)[1], 0x42);
  const auto b = font->Glyph('B');
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t row) { return row == 0; }));
  EXPECT_EQ(vga.Screen().RowText(0), "text after the font");

  Crtc(0x09, 0x0D);  // 14-line characters
  const std::optional<GlyphFont> short14 = vga.LoadedFont();
  ASSERT_TRUE(short14.has_value());
  EXPECT_EQ(short14->height, 14u);
  ASSERT_EQ(short14->rows.size(), 256u * 14);
  // Plane 2 has not changed; the lower height just cuts the last two rows of each slot.
  EXPECT_TRUE(std::ranges::equal(short14->Glyph('A'), std::span(kA).first(14)));
}

TEST_F(VgaReadout, CharacterMapSelectPicksWhereInPlaneTwoTheFontIs) {
  OpenPlane2();
  LoadGlyph('x', std::array<uint8_t, 16>{0x11});                     // map at 0x0000
  // LoadGlyph reaches only the map at 0x0000, so these two are poked directly. 'x' is 0x78 and its
  // slot starts at 0xF00, giving 0xA4F00 here.
  Poke(0xA0000 + 0x4000 + 'x' * 32, 0x22);                           // map 1 at 0x4000
  Poke(0xA0000 + 0x2000 + 'x' * 32, 0x33);                           // map 4 at 0x2000
  RestoreTextAddressing();
  EXPECT_EQ(vga.LoadedFont()->Glyph('x')[0], 0x11);
  Sequencer(0x03, 0x01);  // map B = 1
  EXPECT_EQ(vga.LoadedFont()->Glyph('x')[0], 0x22);
  // Map B is split in the register: bit 4 is its high bit and bits 1:0 are the low ones.
  Sequencer(0x03, 0x10);  // map B = 4
  EXPECT_EQ(vga.LoadedFont()->Glyph('x')[0], 0x33);
  // Only the selected map counts: an empty one gives no font although three others hold glyphs.
  Sequencer(0x03, 0x03);  // map B = 3 at 0xC000: nothing there
  EXPECT_FALSE(vga.LoadedFont().has_value());
}

TEST_F(VgaReadout, PaletteRunsThroughAttributeRegistersAndTheDac) {
  Dac(0x01, 0x3F, 0x2A, 0x15);
  Dac(0x39, 0x00, 0x3F, 0x00);
  Dac(0x0A, 0x10, 0x20, 0x30);
  Attribute(0x02, 0x39);
  Attribute(0x03, 0x01);
  std::array<uint32_t, 16> palette = vga.TextPalette();
  // The top bits are repeated at the bottom, so full scale stays full scale: 0x2A becomes 0xA8 |
  // 0x02 = 0xAA.
  EXPECT_EQ(palette[1], 0xFFAA55u);  // 6-bit components widened to 8 bits
  EXPECT_EQ(palette[2], 0x00FF00u);
  EXPECT_EQ(palette[3], 0xFFAA55u);
  EXPECT_EQ(palette[10], 0x4182C3u);
  EXPECT_EQ(palette[0], 0x000000u);

  // Attribute register 10 still holds 0x0A; colour select 2 replaces bits 5:4, giving DAC entry
  // 0x2A.
  Dac(0x2A, 0x01, 0x02, 0x03);
  Attribute(0x14, 0x02);  // colour select bits 5:4 ...
  Attribute(0x10, 0x8C);  // ... when mode control bit 7 says so
  EXPECT_EQ(vga.TextPalette()[10], 0x04080Cu);

  Attribute(0x10, 0x0C);
  // Colour 10 & 7 is 2, so both colours go through attribute register 2 to DAC entry 0x39.
  Attribute(0x12, 0x07);  // colour plane enable drops bit 3
  palette = vga.TextPalette();
  EXPECT_EQ(palette[10], palette[2]);
}

TEST_F(VgaReadout, DacMaskKeepsTheLowBitsOfTheIndex) {
  Dac(0x09, 0x10, 0x20, 0x30);
  Dac(0x39, 0x3F, 0x3F, 0x3F);
  Attribute(0x02, 0x39);
  // Nothing has written the mask yet, so its initial value has to let all of 0x39 through.
  EXPECT_EQ(vga.TextPalette()[2], 0xFFFFFFu);
  Out(0x3C6, 0x0F);
  EXPECT_EQ(vga.TextPalette()[2], 0x4182C3u);  // entry 0x39 & 0x0F
}

// Bit 0 of either register selects graphics; text needs it clear in both. The mixed pairs show
// that neither register decides alone.
struct ModeCase {
  uint8_t attributeMode;
  uint8_t graphicsMisc;
  bool text;
};

class TextModeFlag : public VgaFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TextModeFlag, NeedsBothAlphanumericBits) {
  const ModeCase& c = GetParam();
  Attribute(0x10, c.attributeMode);
  Graphics(0x06, c.graphicsMisc);
  EXPECT_EQ(vga.InTextMode(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Vga, TextModeFlag,
                         ::testing::Values(ModeCase{0x0C, 0x0E, true}, ModeCase{0x01, 0x05, false},
                                           ModeCase{0x01, 0x0E, false}, ModeCase{0x0C, 0x0F, false},
                                           ModeCase{0x41, 0x05, false}));

TEST_F(VgaReadout, BlinkFlagFollowsModeControlBitThree) {
  EXPECT_TRUE(vga.Screen().blinkEnabled);
  // SetTextMode left 0x0C here; 0x04 differs from it in bit 3 alone.
  Attribute(0x10, 0x04);
  EXPECT_FALSE(vga.Screen().blinkEnabled);
}

TEST_F(VgaReadout, ScreenOffBlanksTheDisplay) {
  // Reading 0x3DA makes the next write to 0x3C0 an index. Bit 5 of that index connects the palette
  // to the display; without it the display would be off before the sequencer is tried.
  In(0x3DA);
  Out(0x3C0, 0x20);
  EXPECT_TRUE(vga.DisplayEnabled());
  Sequencer(0x01, 0x20);
  EXPECT_FALSE(vga.DisplayEnabled());
}

TEST(TextScreenText, RowTextShowsPrintableBytesAndTrimsTrailingSpaces) {
  TextScreen screen;
  // The zero byte is added as a char because the conversion from a literal would stop at it. It
  // shows as a space, while 0x01, 0xB3 and 0x7F show as dots.
  const std::string raw = std::string("A\x01") + '\0' + "b\xB3~\x7F  ";
  for (size_t i = 0; i < raw.size(); ++i) screen.cells[80 + i].character = static_cast<uint8_t>(raw[i]);
  screen.cells[2 * 80 + 79].character = 'z';
  EXPECT_EQ(screen.RowText(0), "");
  EXPECT_EQ(screen.RowText(1), "A. b.~.");
  EXPECT_EQ(screen.RowText(2), std::string(79, ' ') + "z");
  const std::string text = screen.Text();
  // Each of the 25 rows ends in a newline, empty rows and the last included.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_EQ(text.substr(0, 9), "\nA. b.~.\n");
}

TEST(VgaPowerOn, ScreenAndReadoutsSurviveAnyRegisterContents) {
  VgaController vga(VgaIdentity());
  const TextScreen idle = vga.Screen();
  EXPECT_EQ(idle.At(0, 0).character, 0x00);
  EXPECT_FALSE(vga.LoadedFont().has_value());
  // Every index and data port given every value in turn.
  for (unsigned value = 0; value < 256; value += 17) {
    // The step of 17 gives 16 values, 0x00, 0x11 and so on to 0xFF; the XOR with the index varies
    // the low five bits between registers.
    for (uint16_t indexPort : {0x3C4, 0x3CE, 0x3D4}) {
      for (unsigned index = 0; index < 32; ++index) {
        vga.LegacyIoWrite(indexPort, 1, index);
        vga.LegacyIoWrite(indexPort + 1, 1, value ^ index);
      }
    }
    for (unsigned index = 0; index < 32; ++index) {
      // Index and data are written in pairs, so the attribute port ends each round in the phase it
      // began.
      vga.LegacyIoWrite(0x3C0, 1, index);
      vga.LegacyIoWrite(0x3C0, 1, value);
    }
    // Bits 0 and 1 stay set to keep the CRTC at 0x3D4 and the legacy memory window open for the
    // following writes.
    vga.LegacyIoWrite(0x3C2, 1, value | 0x03);
    // The odd stride makes the two-byte writes start on even and odd addresses in turn, up to
    // 0xBFFF0.
    for (uint32_t address = 0xA0000; address < 0xC0000; address += 0x1FFF) vga.LegacyMemoryWrite(address, 2, value);
    const TextScreen screen = vga.Screen();
    EXPECT_LT(screen.cursorRow, TextScreen::kRows);
    EXPECT_LT(screen.cursorColumn, TextScreen::kColumns);
    // Whether a font is found depends on the registers of this round; if one is, its height is a
    // five-bit field plus one.
    if (const auto font = vga.LoadedFont()) {
      EXPECT_GE(font->height, 1u);
      EXPECT_LE(font->height, 32u);
      EXPECT_EQ(font->rows.size(), 256u * font->height);
    }
    vga.TextPalette();
  }
}

}  // namespace
}  // namespace bench::testing
