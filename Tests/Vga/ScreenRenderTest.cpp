// Screen renderers: terminal text (plain and ANSI colour) and PNG images,
// read back with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Bench/Vga/ScreenRender.h"
#include "TempDirectory.h"
#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

constexpr std::array<uint32_t, 16> kVgaColours{0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

// A diagonal in glyph 'A', a vertical bar in glyph 'B'; the rest blank.
GlyphFont TestFont(unsigned height = 16) {
  GlyphFont font;
  font.height = height;
  font.rows.assign(256u * height, 0);
  for (unsigned row = 0; row < height; ++row) {
    font.rows['A' * height + row] = static_cast<uint8_t>(0x80 >> (row % 8));
    font.rows['B' * height + row] = 0x18;
  }
  return font;
}

TextScreen BlankScreen() {
  TextScreen screen;
  screen.cursorVisible = false;
  return screen;
}

void Put(TextScreen& screen, unsigned row, unsigned column, uint8_t character, uint8_t attribute) {
  screen.cells[row * TextScreen::kColumns + column] = {character, attribute};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  EXPECT_EQ(begin, text.size()) << "text after the last newline";
  return lines;
}

TEST(Cp437Display, BytesBecomeUtf8) {
  const std::vector<std::pair<uint8_t, std::string>> cases{
      {'A', "A"},           {' ', " "},           {0x00, " "},           {0xFF, " "},
      {0x01, "\u263A"},     {0xB3, "\u2502"},     {0xC9, "\u2554"},      {0xDB, "\u2588"},
      {0x82, "\u00E9"},     {0xE1, "\u00DF"},     {0x7F, "\u2302"},      {0xFB, "\u221A"}};
  for (const auto& [byte, utf8] : cases) EXPECT_EQ(Cp437ToUtf8(byte), utf8) << int{byte};
}

TEST(RenderAnsi, PlainTextIsFramedWithEightyColumnsPerRow) {
  TextScreen screen = BlankScreen();
  Put(screen, 0, 0, 0xC9, 0x07);
  Put(screen, 0, 1, 0xCD, 0x07);
  Put(screen, 0, 2, 0xBB, 0x07);
  Put(screen, 24, 78, 'H', 0x1E);
  Put(screen, 24, 79, 'i', 0x1E);
  const std::string text = RenderAnsi(screen, kVgaColours, false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 27u);
  const std::string border = "+" + std::string(80, '-') + "+";
  EXPECT_EQ(lines.front(), border);
  EXPECT_EQ(lines.back(), border);
  EXPECT_EQ(lines[1], "|\u2554\u2550\u2557" + std::string(77, ' ') + "|");
  EXPECT_EQ(lines[25], "|" + std::string(78, ' ') + "Hi|");
  EXPECT_EQ(lines[12], "|" + std::string(80, ' ') + "|");
}

TEST(RenderAnsi, ColourEscapesChangeOnlyWhereTheAttributeDoes) {
  TextScreen screen = BlankScreen();
  for (unsigned column = 0; column < 80; ++column) Put(screen, 0, column, ' ', 0x07);
  Put(screen, 0, 10, 'O', 0x1E);
  Put(screen, 0, 11, 'K', 0x1E);
  const std::string text = RenderAnsi(screen, kVgaColours, true);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(Count(text, "\x1b[0m\n"), 25u);
  const std::string grey = "\x1b[0;38;2;170;170;170;48;2;0;0;0m";
  const std::string yellowOnBlue = "\x1b[0;38;2;255;255;85;48;2;0;0;170m";
  EXPECT_EQ(lines[0], grey + std::string(10, ' ') + yellowOnBlue + "OK" + grey + std::string(68, ' ') + "\x1b[0m");
}

TEST(RenderAnsi, BitSevenBlinksOrBrightensTheBackground) {
  TextScreen screen = BlankScreen();
  Put(screen, 3, 0, 'x', 0x9E);
  screen.blinkEnabled = true;
  const std::string blinking = Lines(RenderAnsi(screen, kVgaColours, true))[3];
  EXPECT_EQ(blinking.substr(0, blinking.find('x')), "\x1b[0;38;2;255;255;85;48;2;0;0;170;5m");
  screen.blinkEnabled = false;
  const std::string bright = Lines(RenderAnsi(screen, kVgaColours, true))[3];
  EXPECT_EQ(bright.substr(0, bright.find('x')), "\x1b[0;38;2;255;255;85;48;2;85;85;255m");
}

TEST(RenderAnsi, VisibleCursorIsReverseVideo) {
  TextScreen screen = BlankScreen();
  screen.cursorRow = 2;
  screen.cursorColumn = 5;
  EXPECT_EQ(Count(RenderAnsi(screen, kVgaColours, true), ";7m"), 0u);
  screen.cursorVisible = true;
  const std::string text = RenderAnsi(screen, kVgaColours, true);
  EXPECT_EQ(Count(text, ";7m"), 1u);
  const std::string row = Lines(text)[2];
  const size_t reverse = row.find(";7m");
  ASSERT_NE(reverse, std::string::npos);
  EXPECT_EQ(row.substr(reverse + 3, 1), " ");
  EXPECT_EQ(Count(row.substr(0, reverse), " "), 5u);  // five cells before it
}

class RenderImageTest : public ::testing::Test {
 protected:
  TextScreen screen = BlankScreen();
  GlyphFont font = TestFont();

  void ExpectGlyphA(const RgbImage& image, unsigned row, unsigned column, uint32_t foreground, uint32_t background) {
    for (unsigned line = 0; line < font.height; ++line) {
      for (unsigned x = 0; x < 8; ++x) {
        const uint32_t expected = x == line % 8 ? foreground : background;
        ASSERT_EQ(image.At(column * 8 + x, row * font.height + line), expected) << "x " << x << " line " << line;
      }
    }
  }
};

TEST_F(RenderImageTest, CellsAreGlyphsInTheirAttributeColours) {
  Put(screen, 1, 2, 'A', 0x1E);
  Put(screen, 24, 79, 'A', 0x4F);
  const RgbImage image = RenderImage(screen, font, kVgaColours);
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 400u);
  ASSERT_EQ(image.pixels.size(), 640u * 400 * 3);
  ExpectGlyphA(image, 1, 2, 0xFFFF55, 0x0000AA);
  ExpectGlyphA(image, 24, 79, 0xFFFFFF, 0xAA0000);
  EXPECT_EQ(image.At(0, 0), 0x000000u);  // ' ' in 0x07
}

TEST_F(RenderImageTest, BlinkAttributeKeepsEightBackgroundsOrSixteen) {
  Put(screen, 0, 0, 'A', 0xC2);
  screen.blinkEnabled = true;
  ExpectGlyphA(RenderImage(screen, font, kVgaColours), 0, 0, 0x00AA00, 0xAA0000);
  screen.blinkEnabled = false;
  ExpectGlyphA(RenderImage(screen, font, kVgaColours), 0, 0, 0x00AA00, 0xFF5555);
}

TEST_F(RenderImageTest, CursorFillsItsScanLinesInTheForeground) {
  Put(screen, 3, 4, 'B', 0x1A);
  screen.cursorVisible = true;
  screen.cursorRow = 3;
  screen.cursorColumn = 4;
  screen.cursorFirstLine = 14;
  screen.cursorLastLine = 20;  // past the cell: clipped
  const RgbImage image = RenderImage(screen, font, kVgaColours);
  const unsigned top = 3 * 16, left = 4 * 8;
  EXPECT_EQ(image.At(left + 0, top + 13), 0x0000AAu);
  EXPECT_EQ(image.At(left + 3, top + 13), 0x55FF55u);  // the bar of 'B'
  for (unsigned line : {14u, 15u}) {
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(image.At(left + x, top + line), 0x55FF55u) << line;
  }
  EXPECT_EQ(image.At(left, top + 16), 0x000000u);  // next row's cell
}

TEST_F(RenderImageTest, ImageHeightFollowsTheFont) {
  const RgbImage image = RenderImage(screen, TestFont(14), kVgaColours);
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 350u);
}

TEST_F(RenderImageTest, RejectsAFontOfTheWrongShape) {
  GlyphFont broken = TestFont();
  broken.rows.resize(100);
  EXPECT_THROW(RenderImage(screen, broken, kVgaColours), std::invalid_argument);
  broken = TestFont();
  broken.height = 0;
  EXPECT_THROW(RenderImage(screen, broken, kVgaColours), std::invalid_argument);
}

struct ReadBack {
  unsigned width = 0;
  unsigned height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  std::vector<uint8_t> rgb;

  uint32_t At(unsigned x, unsigned y) const {
    const uint8_t* p = &rgb.at((size_t{y} * width + x) * 3);
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
};

ReadBack ReadPng(const std::filesystem::path& path) {
  ReadBack result;
  std::ifstream file(path, std::ios::binary);
  std::array<uint8_t, 26> head{};
  file.read(reinterpret_cast<char*>(head.data()), head.size());
  EXPECT_TRUE(file.good());
  EXPECT_EQ(std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(head.data() + 12, "IHDR", 4), 0);
  result.bitDepth = head[24];
  result.colourType = head[25];

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << image.message;
    return result;
  }
  image.format = PNG_FORMAT_RGB;
  result.width = image.width;
  result.height = image.height;
  result.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr) == 0) ADD_FAILURE() << image.message;
  return result;
}

class RenderPngTest : public RenderImageTest {
 protected:
  TempDirectory directory;
};

TEST_F(RenderPngTest, WritesAnEightBitRgbImageThatReadsBack) {
  Put(screen, 0, 0, 'A', 0x1E);
  Put(screen, 10, 40, 'B', 0x0C);
  const auto path = directory / "screen.png";
  RenderPng(screen, font, kVgaColours, path);
  const ReadBack png = ReadPng(path);
  EXPECT_EQ(png.width, 640u);
  EXPECT_EQ(png.height, 400u);
  EXPECT_EQ(png.bitDepth, 8);
  EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_RGB);
  ASSERT_EQ(png.rgb.size(), 640u * 400 * 3);
  EXPECT_EQ(png.At(0, 0), 0xFFFF55u);  // 'A' row 0 lights its first pixel
  EXPECT_EQ(png.At(1, 0), 0x0000AAu);
  EXPECT_EQ(png.At(5, 5), 0xFFFF55u);
  EXPECT_EQ(png.At(40 * 8 + 3, 10 * 16 + 7), 0xFF5555u);
  EXPECT_EQ(png.At(40 * 8 + 2, 10 * 16 + 7), 0x000000u);
  EXPECT_EQ(png.rgb, RenderImage(screen, font, kVgaColours).pixels);
}

TEST_F(RenderPngTest, UnwritablePathIsAnErrorNamingIt) {
  const auto path = directory / "no-such-directory" / "screen.png";
  try {
    RenderPng(screen, font, kVgaColours, path);
    FAIL() << "wrote " << path;
  } catch (const RenderError& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

class RenderFromController : public VgaFixture {
 protected:
  TempDirectory directory;
};

TEST_F(RenderFromController, UsesTheFontAndPaletteTheBiosLoaded) {
  SetTextMode();
  Dac(0x01, 0x00, 0x00, 0x2A);
  Dac(0x0E, 0x3F, 0x3F, 0x15);
  std::array<uint8_t, 16> glyph{};
  glyph[4] = 0xF0;  // a bar in the left half of line 4
  OpenPlane2();
  LoadGlyph('Q', glyph);
  RestoreTextAddressing();
  PutCell(0, 'Q', 0x1E);
  const auto path = directory / "bios-font.png";
  RenderPngFile(vga.Screen(), vga, path);
  const ReadBack png = ReadPng(path);
  ASSERT_EQ(png.width, 640u);
  ASSERT_EQ(png.height, 400u);
  EXPECT_EQ(png.At(0, 4), 0xFFFF55u);
  EXPECT_EQ(png.At(3, 4), 0xFFFF55u);
  EXPECT_EQ(png.At(4, 4), 0x0000AAu);
  EXPECT_EQ(png.At(0, 3), 0x0000AAu);
}

TEST_F(RenderFromController, FallsBackToAConsoleFontWithoutOne) {
  SetTextMode();
  Crtc(0x0A, 0x20);  // cursor off
  Dac(0x07, 0x2A, 0x2A, 0x2A);
  PutText(0, "A", 0x07);
  const auto path = directory / "console-font.png";
  RenderPngFile(vga.Screen(), vga, path);
  const GlyphFont fallback = ConsoleFontOrBuiltIn();
  const ReadBack png = ReadPng(path);
  ASSERT_EQ(png.height, 25 * fallback.height);
  for (unsigned line = 0; line < fallback.height; ++line) {
    for (unsigned x = 0; x < 8; ++x) {
      const bool lit = ((fallback.Glyph('A')[line] << x) & 0x80) != 0;
      ASSERT_EQ(png.At(x, line), lit ? 0xAAAAAAu : 0x000000u) << x << "," << line;
    }
  }
}

}  // namespace
}  // namespace bench::testing
