// rvbench --qemu's verdict from QEMU's own picture: the message's cells in
// the screendump against the glyphs the board read back from the guest's
// plane 2, on pictures drawn here the way QEMU draws text mode (cells of 9
// or 8 pixels, the 9th a background column, lines doubled when the CRTC
// double-scans), and on what QEMU gives for a font-less ROM: black.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Tools/rvbench/Qemu.h"
#include "Tools/rvbench/QemuPicture.h"

namespace {

using rvbench::JudgeQemuPicture;
using rvbench::QemuTextFont;

constexpr uint32_t kGrey = 0xA8A8A8;
constexpr uint32_t kBlack = 0x000000;
constexpr unsigned kRow = 3, kColumn = 10;  // where "Hi!" stands
const std::string kMessage = "Hi!";

QemuTextFont Font() {
  QemuTextFont font;
  font.height = 16;
  font.glyphs['H'] = {0, 0, 0xC6, 0xC6, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0xC6};
  font.glyphs['i'] = {0, 0, 0x18, 0x18, 0, 0x38, 0x18, 0x18, 0x18, 0x18, 0x18, 0x3C};
  font.glyphs['!'] = {0, 0, 0x18, 0x3C, 0x3C, 0x3C, 0x18, 0x18, 0x18, 0, 0x18, 0x18};
  return font;
}

// The three characters land in cells 250, 251 and 252 (3 * 80 + 10 onwards), one byte each.
bench::TextScreen Screen() {
  bench::TextScreen screen;
  for (unsigned i = 0; i < kMessage.size(); ++i) {
    screen.cells[kRow * bench::TextScreen::kColumns + kColumn + i].character = static_cast<uint8_t>(kMessage[i]);
  }
  return screen;
}

// Pixels are three bytes, red first, in rows without padding, and rgb is 0xRRGGBB. The bounds
// check of at() covers the pixel's first byte, which is enough while the buffer holds whole
// pixels.
void Put(bench::RgbImage& image, unsigned x, unsigned y, uint32_t rgb) {
  uint8_t* pixel = &image.pixels.at((size_t{y} * image.width + x) * 3);
  pixel[0] = static_cast<uint8_t>(rgb >> 16);
  pixel[1] = static_cast<uint8_t>(rgb >> 8);
  pixel[2] = static_cast<uint8_t>(rgb);
}

// The screen drawn with the font: grey on black, cells of cellWidth pixels
// and font.height * scan lines.
bench::RgbImage Draw(const bench::TextScreen& screen, const QemuTextFont& font, unsigned cellWidth = 9,
                     unsigned scan = 1) {
  bench::RgbImage image;
  image.width = bench::TextScreen::kColumns * cellWidth;
  image.height = bench::TextScreen::kRows * font.height * scan;
  image.pixels.assign(size_t{image.width} * image.height * 3, 0);
  // For cell 251, the 'i', with 9-pixel cells and scan 1: left is 251 % 80 * 9 = 99 and top is 251
  // / 80 * 16 = 48.
  for (unsigned cell = 0; cell < screen.cells.size(); ++cell) {
    const auto glyph = font.glyphs.find(screen.cells[cell].character);
    // A character without a glyph leaves its cell black, as the buffer was filled.
    if (glyph == font.glyphs.end()) continue;
    const unsigned left = cell % bench::TextScreen::kColumns * cellWidth;
    const unsigned top = cell / bench::TextScreen::kColumns * font.height * scan;
    for (unsigned line = 0; line < font.height * scan; ++line) {
      // A glyph row has eight dots, so with 9-pixel cells the ninth column is never lit.
      for (unsigned x = 0; x < 8; ++x) {
        if (((glyph->second[line / scan] << x) & 0x80) != 0) Put(image, left + x, top + line, kGrey);
      }
    }
  }
  return image;
}

// One picture and the verdict expected on it. The test starts from a matching font, picture and
// message, and change spoils or varies just what the case is about.
struct PictureCase {
  const char* name;
  // Changes the font the board reported, the picture and the message.
  std::function<void(QemuTextFont&, bench::RgbImage&, std::string&)> change;
  // Empty when there is nothing to judge, which is a different result from false.
  std::optional<bool> shown;
  std::string fault;  // a part of the sentence
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

class QemuPicture : public ::testing::TestWithParam<PictureCase> {};

// The text cells passed to the judge are the undamaged Screen() in each case; only the font, the
// picture and the message differ. An empty fault in the case demands an empty fault in the
// verdict, while a non-empty one needs only to occur in it.
TEST_P(QemuPicture, JudgesTheMessagesCellsAgainstThePlaneTwoGlyphs) {
  QemuTextFont font = Font();
  bench::RgbImage picture = Draw(Screen(), font);
  std::string message = kMessage;
  // The first case passes nullptr, and calling an empty std::function would throw.
  if (GetParam().change) GetParam().change(font, picture, message);
  const rvbench::QemuPictureVerdict verdict = JudgeQemuPicture(picture, Screen(), font, message);
  EXPECT_EQ(verdict.shown, GetParam().shown);
  if (GetParam().fault.empty()) {
    EXPECT_EQ(verdict.fault, "");
  } else {
    EXPECT_NE(verdict.fault.find(GetParam().fault), std::string::npos) << verdict.fault;
  }
}

// Cell 250, the 'H'; the cursor cases count from here.
const unsigned kFirstCell = kRow * bench::TextScreen::kColumns + kColumn;

// Numbers in the expected sentences follow from the layout. OnePixelOff lights x = 9 * 12 + 7 =
// 115 and y = 16 * 3 + 11 = 59, a dot that row 11 of '!' (0x18) leaves dark. A font height of 14
// fails because the 400-line picture gives cells of 400 / 25 = 16 lines, while double scanning
// gives 32, which 16 divides.
INSTANTIATE_TEST_SUITE_P(
    Pictures, QemuPicture,
    ::testing::Values(
        PictureCase{"DrawnWithTheGuestsGlyphs", nullptr, true, ""},
        PictureCase{"BlackButForTheCursor",
                    [](QemuTextFont&, bench::RgbImage& p, std::string&) {
                      std::fill(p.pixels.begin(), p.pixels.end(), uint8_t{0});
                      // The underline stands in column 13, just behind the message, so the picture
                      // is not wholly black but the message's own cells are.
                      for (unsigned x = 0; x < 8; ++x) Put(p, 9 * (kColumn + 3) + x, 16 * kRow + 14, kGrey);
                    },
                    false, "'H' (0x48) at row 3, column 10 (counted from 0) in one colour, #000000"},
        PictureCase{"AnotherGlyphDrawn",
                    [](QemuTextFont& f, bench::RgbImage& p, std::string&) {
                      // Only the picture uses the changed font; f stays as the board reported it.
                      // Row 5 of 'i' goes from 0x38 to 0x3C, a single extra dot at x = 5.
                      QemuTextFont other = f;
                      other.glyphs['i'][5] = 0x3C;
                      p = Draw(Screen(), other);
                    },
                    false, "does not show 'i' (0x69) at row 3, column 11 (counted from 0) as the glyph plane 2 holds"},
        PictureCase{"OnePixelOff",
                    [](QemuTextFont&, bench::RgbImage& p, std::string&) { Put(p, 9 * (kColumn + 2) + 7, 16 * kRow + 11, kGrey); },
                    false, "the pixel at (115, 59) is #A8A8A8 where the glyph's other unlit pixels are #000000"},
        PictureCase{"NoFontInPlaneTwo",
                    [](QemuTextFont& f, bench::RgbImage& p, std::string&) {
                      // The glyphs are still reported but have no lit dot. A black picture would
                      // match them exactly, so the judge has to refuse a blank glyph before it
                      // compares.
                      for (auto& [character, rows] : f.glyphs) rows.fill(0);
                      std::fill(p.pixels.begin(), p.pixels.end(), uint8_t{0});
                    },
                    false, "Plane 2 holds no pixel for 'H' (0x48)"},
        PictureCase{"GlyphNotReported", [](QemuTextFont& f, bench::RgbImage&, std::string&) { f.glyphs.erase('!'); },
                    false, "did not report the glyph of '!' (0x21)"},
        PictureCase{"TheCursorsCellIsLeftOut",
                    [](QemuTextFont& f, bench::RgbImage& p, std::string&) {
                      f.cursorCell = kFirstCell + 2;
                      for (unsigned x = 0; x < 8; ++x) Put(p, 9 * (kColumn + 2) + x, 16 * kRow + 14, kGrey);
                    },
                    true, ""},
        PictureCase{"ACursorElsewhereDoesNotExcuseTheCell",
                    [](QemuTextFont& f, bench::RgbImage& p, std::string&) {
                      // The same pixels as in the case before, but the cursor is reported one cell
                      // further on, at 253, so the marks in the '!' cell count against it.
                      f.cursorCell = kFirstCell + 3;
                      for (unsigned x = 0; x < 8; ++x) Put(p, 9 * (kColumn + 2) + x, 16 * kRow + 14, kGrey);
                    },
                    false, "does not show '!' (0x21)"},
        PictureCase{"EightDotCells", [](QemuTextFont& f, bench::RgbImage& p, std::string&) { p = Draw(Screen(), f, 8); },
                    true, ""},
        PictureCase{"DoubleScanned", [](QemuTextFont& f, bench::RgbImage& p, std::string&) { p = Draw(Screen(), f, 9, 2); },
                    true, ""},
        PictureCase{"NotAnEightyColumnPicture",
                    [](QemuTextFont&, bench::RgbImage& p, std::string&) {
                      // Neither side divides into cells: 1024 / 80 and 768 / 25 both leave a
                      // remainder.
                      p.width = 1024;
                      p.height = 768;
                      p.pixels.assign(1024u * 768 * 3, 0);
                    },
                    false, "QEMU's picture is 1024x768 pixels, not 80x25 character cells"},
        PictureCase{"CellsTallerThanTheFontDoesNotDivide",
                    [](QemuTextFont& f, bench::RgbImage&, std::string&) { f.height = 14; }, false,
                    "character cells of 16 lines do not fit the controller's character height of 14"},
        PictureCase{"TextNotInTheRows", [](QemuTextFont&, bench::RgbImage&, std::string& m) { m = "Hello"; }, false,
                    "not in the text"},
        PictureCase{"NothingToJudge", [](QemuTextFont&, bench::RgbImage&, std::string& m) { m = "\r\n"; },
                    std::nullopt, ""}),
    [](const ::testing::TestParamInfo<PictureCase>& param) { return std::string(param.param.name); });

// The text cells alone do not prove that anything was visible: without a font and a picture the
// verdict is false, with a reason.
TEST(QemuScreenVerdict, TextInTheRowsWithoutAPictureOrFontIsNotShown) {
  rvbench::QemuBootReport report;
  report.screen = Screen();
  rvbench::JudgeQemuScreen(kMessage, report);
  EXPECT_EQ(report.messageOnScreen, false);
  EXPECT_NE(report.pictureFault.find("report the guest's font"), std::string::npos) << report.pictureFault;
  EXPECT_FALSE(report.DisplayWorks());

  // The same report is judged a second time, so the new verdict must also clear the fault left by
  // the first.
  report.font = Font();
  report.picture = Draw(Screen(), *report.font);
  rvbench::JudgeQemuScreen(kMessage, report);
  EXPECT_EQ(report.messageOnScreen, true);
  EXPECT_EQ(report.pictureFault, "");
}

// A glyph record is the character code followed by 32 rows, whatever the font's height; here only
// row 3 is set, so a reader that is off by one row shows.
TEST(QemuScreenVerdict, ReadsTheBoardsFontAndGlyphRecords) {
  std::string glyph = "rvp glyph 0x48";
  for (unsigned row = 0; row < 32; ++row) glyph += row == 3 ? " 0xC6" : " 0x00";
  rvbench::QemuBootReport report;
  // The second font record replaces the cursor cell 3 of the first with none, and the glyph read
  // between the two must survive it.
  rvbench::ParseQemuReport("rvp font 0x10 0x0003\n" + glyph + "\nrvp font 0x10 0xFFFF\n", report);
  ASSERT_TRUE(report.font.has_value());
  EXPECT_EQ(report.font->height, 16u);
  EXPECT_FALSE(report.font->cursorCell.has_value()) << "0xFFFF: the cursor is off";
  ASSERT_EQ(report.font->glyphs.count('H'), 1u);
  EXPECT_EQ(report.font->glyphs.at('H')[3], 0xC6);
  EXPECT_EQ(report.font->glyphs.at('H')[4], 0x00);
  // A fresh report, so that the cursor cell can come only from this one record.
  rvbench::QemuBootReport cursor;
  rvbench::ParseQemuReport("rvp font 0x10 0x0003\n", cursor);
  EXPECT_EQ(cursor.font->cursorCell, 3u);
}

}  // namespace
