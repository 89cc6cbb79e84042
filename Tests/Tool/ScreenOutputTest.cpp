// What rvbench shows of the screen: --screen-text (25 lines, trailing spaces
// trimmed), the message given with --message, and --screenshot (an RGB PNG of
// 8x16 cells that libpng reads back).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::ReadText;
using rvbench::testing::ToolRun;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;

constexpr unsigned kRows = 25;
constexpr unsigned kColumns = 80;
// rvbench's message when none is given, as row 0 shows it.
constexpr const char* kDefaultMessageRow = "RecoveryVideoPei: recovery console ready";

class ScreenOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }

  // The screen rows rvbench writes with --screen-text after these arguments.
  std::vector<std::string> ScreenRows(std::vector<std::string> arguments, int expectedExit = 0) {
    const std::string path = (scratch_ / "screen.txt").string();
    arguments.insert(arguments.end(), {"--screen-text", path});
    const ToolRun run = RunRvbench(arguments, scratch_);
    EXPECT_EQ(run.exitCode, expectedExit) << Describe(run);
    const std::string text = ReadText(path);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "every line ends with a newline";
    return Lines(text);
  }

  ScratchDirectory scratch_;
};

void ExpectScreen(const std::vector<std::string>& rows, const std::vector<std::string>& top) {
  ASSERT_EQ(rows.size(), kRows);
  for (unsigned row = 0; row < kRows; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_LE(rows[row].size(), kColumns);
    if (!rows[row].empty()) {
      EXPECT_NE(rows[row].back(), ' ') << "trailing spaces are trimmed";
    }
    EXPECT_EQ(rows[row], row < top.size() ? top[row] : "");
  }
}

TEST_F(ScreenOutput, TheDefaultBoardShowsTheDefaultMessageOnRowZero) {
  ExpectScreen(ScreenRows({}), {kDefaultMessageRow});
}

struct MessageCase {
  std::string name;
  std::string message;
  std::vector<std::string> rows;  // the top rows of the screen; the rest are empty
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class Messages : public ScreenOutput, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, ReachTheScreenAsTeletypeText) {
  ExpectScreen(ScreenRows({"--message", GetParam().message}), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Messages,
    ::testing::Values(
        MessageCase{"OneLine", "Flashing BIOS, do not power off", {"Flashing BIOS, do not power off"}},
        MessageCase{"TwoLines", "Step 1 of 2: erase\r\nStep 2 of 2: write", {"Step 1 of 2: erase", "Step 2 of 2: write"}},
        MessageCase{"LeadingSpacesStay", "   indented", {"   indented"}},
        MessageCase{"TrailingSpacesAreTrimmed", "ready   ", {"ready"}},
        MessageCase{"WrapsAfterColumn80", std::string(80, 'a') + "bcd", {std::string(80, 'a'), "bcd"}},
        MessageCase{"BlankLineBetween", "top\r\n\r\nbottom", {"top", "", "bottom"}}),
    [](const auto& test) { return test.param.name; });

TEST_F(ScreenOutput, TwoKilobytesOfTextScrollTheFirstRowAway) {
  std::string message;
  for (unsigned i = 0; i < 2048; ++i) message += static_cast<char>('A' + i % 26);
  // 2048 characters fill 25 rows and 48 columns of a 26th: the screen has
  // scrolled by one row, and the last row holds the last 48 characters.
  std::vector<std::string> expected;
  for (unsigned row = 0; row < kRows; ++row) expected.push_back(message.substr(kColumns * (row + 1), kColumns));
  EXPECT_EQ(expected.back().size(), 48u);
  ExpectScreen(ScreenRows({"--message", message}), expected);
}

TEST_F(ScreenOutput, TheReportFramesTheSameScreen) {
  const ToolRun run = RunRvbench({"--message", "Flashing BIOS", "--color", "never"}, scratch_);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  std::string row = "Flashing BIOS";
  row.resize(kColumns, ' ');
  EXPECT_NE(run.out.find("|" + row + "|\n"), std::string::npos) << Describe(run);
  EXPECT_NE(run.out.find("+" + std::string(kColumns, '-') + "+\n"), std::string::npos);
}

TEST_F(ScreenOutput, TheJsonSummaryHoldsTheSameRows) {
  const std::vector<std::string> rows = ScreenRows({"--json", "--message", "one\r\ntwo"});
  const ToolRun run = RunRvbench({"--json", "--message", "one\r\ntwo"}, scratch_);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(run.Json().at("screen").get<std::vector<std::string>>(), rows);
}

TEST_F(ScreenOutput, ABoardWithoutDisplayHasABlankScreen) {
  ExpectScreen(ScreenRows({"--builtin", "no-display"}, 1), {});
}

// --- --screenshot --------------------------------------------------------------

struct Png {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> rgb;

  uint32_t At(unsigned x, unsigned y) const {
    const std::size_t at = (std::size_t{y} * width + x) * 3;
    return uint32_t{rgb[at]} << 16 | uint32_t{rgb[at + 1]} << 8 | rgb[at + 2];
  }
  // The colours inside a rectangle.
  std::set<uint32_t> Colours(unsigned x0, unsigned y0, unsigned w, unsigned h) const {
    std::set<uint32_t> colours;
    for (unsigned y = y0; y < y0 + h; ++y) {
      for (unsigned x = x0; x < x0 + w; ++x) colours.insert(At(x, y));
    }
    return colours;
  }
};

// Reads the file with libpng as 8-bit RGB; an empty image if libpng refuses it.
Png ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Png png;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return png;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return png;
  }
  png.width = image.width;
  png.height = image.height;
  png.rgb = std::move(pixels);
  return png;
}

uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 | uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

class Screenshot : public ScreenOutput {
 protected:
  std::string Take(const std::vector<std::string>& extra = {}) {
    const std::string path = (scratch_ / "screen.png").string();
    std::vector<std::string> arguments = {"--screenshot", path};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ToolRun run = RunRvbench(arguments, scratch_);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    return path;
  }
};

TEST_F(Screenshot, IsAnEightBitRgbPngWithTheCellsOf8x16Glyphs) {
  const std::string bytes = ReadText(Take());
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(BigEndian32(bytes, 8), 13u);  // IHDR length
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(bytes, 16), kColumns * 8);
  EXPECT_EQ(BigEndian32(bytes, 20), kRows * 16);
  EXPECT_EQ(bytes[24], 8);  // bit depth
  EXPECT_EQ(bytes[25], 2);  // colour type: RGB
}

TEST_F(Screenshot, LibpngReadsTheTextWhereTheScreenHoldsIt) {
  const Png png = ReadPng(Take({"--message", "R R"}));
  ASSERT_EQ(png.width, 640u);
  ASSERT_EQ(png.height, 400u);
  EXPECT_GT(png.Colours(0, 0, png.width, png.height).size(), 1u) << "the image is one flat colour";

  // Row 0: 'R' in cells 0 and 2 draws ink on the background; the space in
  // cell 1 and the whole of row 24 are background only.
  const std::set<uint32_t> blank = png.Colours(8, 0, 8, 16);
  ASSERT_EQ(blank.size(), 1u);
  const uint32_t background = *blank.begin();
  for (unsigned cell : {0u, 2u}) {
    const std::set<uint32_t> glyph = png.Colours(cell * 8, 0, 8, 16);
    EXPECT_EQ(glyph.size(), 2u) << "cell " << cell;
    EXPECT_TRUE(glyph.contains(background)) << "cell " << cell;
  }
  EXPECT_EQ(png.Colours(0, 24 * 16, png.width, 16), blank);
  // The same glyph twice looks the same.
  for (unsigned y = 0; y < 16; ++y) {
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(png.At(x, y), png.At(16 + x, y)) << x << "," << y;
  }
}

TEST_F(ScreenOutput, NoScreenshotWithoutADisplayAndTheExitCodeIsTheModules) {
  const std::string path = (scratch_ / "none.png").string();
  const ToolRun run = RunRvbench({"--builtin", "no-display", "--screenshot", path}, scratch_);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(run.err.find("--screenshot"), std::string::npos) << Describe(run);
  EXPECT_NE(run.out.find("No screen"), std::string::npos) << Describe(run);
}

}  // namespace
