// Whether a person would see the message: the text in the buffer is not
// enough; its cells must be drawn with a font in plane 2, in a foreground
// that differs from the background through the palette and DAC, on a display
// that is on and in a text mode.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "Bench/BlankScreen.h"
#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

constexpr std::array<uint8_t, 16> kGlyph{0x00, 0x00, 0x18, 0x3C, 0x66, 0x66, 0x7E, 0x66,
                                         0x66, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr const char* kShown = "Hi there";

class MessagePictureFixture : public VgaFixture {
 protected:
  // Mode 3 with grey (DAC 7) on black (DAC 0), a glyph for every letter of
  // kShown but those left out, and kShown at row 2, column 4.
  void Build(const std::string& withoutGlyphs = "") {
    SetTextMode();
    Dac(0, 0x00, 0x00, 0x00);
    Dac(7, 0x2A, 0x2A, 0x2A);
    OpenPlane2();
    for (const char c : std::string(kShown)) {
      if (c != ' ' && withoutGlyphs.find(c) == std::string::npos) LoadGlyph(static_cast<uint8_t>(c), kGlyph);
    }
    RestoreTextAddressing();
    PutText(2 * 80 + 4, kShown, 0x07);
  }
  // Attribute register writes leave the palette address source clear.
  void EnablePalette() {
    In(0x3DA);
    Out(0x3C0, 0x20);
  }
  void SetAttributes(unsigned cell, unsigned count, uint8_t attribute) {
    for (unsigned i = 0; i < count; ++i) Poke(0xB8000 + 2 * (cell + i) + 1, attribute);
  }
  MessagePicture Judge(const std::string& message = kShown) { return JudgeMessagePicture(vga, vga.Screen(), message); }
};

class MessagePictureTable;

struct PictureCase {
  const char* name;
  std::string withoutGlyphs;                            // letters the font in plane 2 lacks
  std::function<void(MessagePictureTable&)> change;  // applied after Build
  std::string message;
  std::optional<bool> shown;
  PictureFault fault;
  unsigned column;  // of the cell named, for the cell faults
};

void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

class MessagePictureTable : public MessagePictureFixture, public ::testing::WithParamInterface<PictureCase> {
 public:
  using MessagePictureFixture::Attribute;
  using MessagePictureFixture::Dac;
  using MessagePictureFixture::EnablePalette;
  using MessagePictureFixture::Graphics;
  using MessagePictureFixture::In;
  using MessagePictureFixture::Out;
  using MessagePictureFixture::Sequencer;
  using MessagePictureFixture::SetAttributes;
};

TEST_P(MessagePictureTable, JudgesWhatTheDisplayShows) {
  const PictureCase& c = GetParam();
  Build(c.withoutGlyphs);
  if (c.change) c.change(*this);
  const MessagePicture verdict = Judge(c.message);
  EXPECT_EQ(verdict.shown, c.shown);
  EXPECT_EQ(verdict.fault, c.fault);
  if (c.fault == PictureFault::NoFont || c.fault == PictureFault::BlankGlyph || c.fault == PictureFault::SameColours) {
    EXPECT_EQ(verdict.row, 2u);
    EXPECT_EQ(verdict.column, c.column);
    EXPECT_EQ(verdict.cell.character, static_cast<uint8_t>(kShown[c.column - 4]));
  }
}

const auto kNoChange = [](MessagePictureTable&) {};

INSTANTIATE_TEST_SUITE_P(
    Vga, MessagePictureTable,
    ::testing::Values(
        PictureCase{"GreyOnBlackWithItsFont", "", kNoChange, kShown, true, PictureFault::None, 0},
        PictureCase{"NoFontInPlaneTwo", "Hither", kNoChange, kShown, false, PictureFault::NoFont, 4},
        PictureCase{"OneLetterWithoutPixels", "r", kNoChange, kShown, false, PictureFault::BlankGlyph, 10},
        PictureCase{"ALetterOutsideTheMessageIsNotJudged", "H", kNoChange, "there", true, PictureFault::None, 0},
        PictureCase{"GreyOnGrey", "",
                    [](MessagePictureTable& vgaBios) { vgaBios.SetAttributes(2 * 80 + 7, 5, 0x77); },
                    kShown, false, PictureFault::SameColours, 7},
        PictureCase{"DacMakesForegroundBlack", "",
                    [](MessagePictureTable& vgaBios) { vgaBios.Dac(7, 0, 0, 0); }, kShown,
                    false, PictureFault::SameColours, 4},
        PictureCase{"PaletteMapsForegroundToTheBackgroundsEntry", "",
                    [](MessagePictureTable& vgaBios) {
                      vgaBios.Attribute(7, 0x00);
                      vgaBios.EnablePalette();
                    },
                    kShown, false, PictureFault::SameColours, 4},
        PictureCase{"BlinkBitIsNotBackgroundWhileBlinking", "",
                    [](MessagePictureTable& vgaBios) { vgaBios.SetAttributes(2 * 80 + 4, 8, 0x87); },
                    kShown, true, PictureFault::None, 0},
        PictureCase{"IntensityBitIsBackgroundWithoutBlinking", "",
                    [](MessagePictureTable& vgaBios) {
                      vgaBios.Attribute(0x10, 0x04);  // blink off: bit 7 picks background 8-15
                      vgaBios.Attribute(8, 0x07);     // background 8 -> DAC 7, as grey as the text
                      vgaBios.EnablePalette();
                      vgaBios.SetAttributes(2 * 80 + 4, 8, 0x87);
                    },
                    kShown, false, PictureFault::SameColours, 4},
        PictureCase{"ScreenOff", "",
                    [](MessagePictureTable& vgaBios) { vgaBios.Sequencer(0x01, 0x20); },
                    kShown, false, PictureFault::DisplayOff, 0},
        PictureCase{"PaletteNotEnabled", "",
                    [](MessagePictureTable& vgaBios) {
                      vgaBios.In(0x3DA);
                      vgaBios.Out(0x3C0, 0x00);  // palette address source clear
                    },
                    kShown, false, PictureFault::DisplayOff, 0},
        PictureCase{"GraphicsMode", "",
                    [](MessagePictureTable& vgaBios) { vgaBios.Graphics(0x06, 0x05); },
                    kShown, false, PictureFault::GraphicsMode, 0},
        PictureCase{"TextNotInTheBuffer", "", kNoChange, "Hello", false, PictureFault::TextMissing, 0},
        PictureCase{"NothingToJudge", "", kNoChange, "\r\n", std::nullopt, PictureFault::None, 0}),
    CaseName());

TEST_F(MessagePictureFixture, AnotherPlaceThatShowsTheTextIsEnough) {
  Build();
  SetAttributes(2 * 80 + 4, 8, 0x00);  // black on black
  EXPECT_EQ(Judge().fault, PictureFault::SameColours);
  PutText(20 * 80, kShown, 0x07);
  const MessagePicture verdict = Judge();
  EXPECT_EQ(verdict.shown, true);
  EXPECT_EQ(verdict.fault, PictureFault::None);
}

TEST_F(MessagePictureFixture, AttributeBitThreeDrawsFromCharacterMapA) {
  Build();
  Dac(15, 0x3F, 0x3F, 0x3F);
  SetAttributes(2 * 80 + 4, 8, 0x0F);
  EXPECT_EQ(Judge().shown, true) << "map A and map B are both map 0";
  Sequencer(0x03, 0x04);  // map A = 1 (plane 2 at 0x4000), map B = 0
  EXPECT_EQ(Judge().fault, PictureFault::NoFont);
  OpenPlane2();
  for (const char c : std::string("Hither")) {
    for (unsigned row = 0; row < kGlyph.size(); ++row) Poke(0xA4000 + static_cast<uint8_t>(c) * 32u + row, kGlyph[row]);
  }
  RestoreTextAddressing();
  EXPECT_EQ(Judge().shown, true);
}

}  // namespace
}  // namespace bench::testing
