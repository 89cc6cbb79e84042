// Fonts for the renderers: the built-in glyphs, PSF1/PSF2 files (plain and
// gzip-compressed) rearranged into CP437 order, and the console font search.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Bench/Vga/ConsoleFont.h"
#include "TempDirectory.h"
#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

bool Blank(std::span<const uint8_t> glyph) {
  return std::all_of(glyph.begin(), glyph.end(), [](uint8_t row) { return row == 0; });
}

// Glyph `index` of a synthetic font: every row distinct per glyph.
std::vector<uint8_t> SyntheticGlyph(unsigned index, unsigned height) {
  std::vector<uint8_t> rows(height);
  for (unsigned row = 0; row < height; ++row) rows[row] = static_cast<uint8_t>(index * 7 + row * 13 + 1);
  return rows;
}

void Append16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Psf1(uint8_t mode, unsigned height, const std::vector<std::vector<uint16_t>>& table = {}) {
  std::vector<uint8_t> out{0x36, 0x04, mode, static_cast<uint8_t>(height)};
  const unsigned count = (mode & 1) != 0 ? 512 : 256;
  for (unsigned glyph = 0; glyph < count; ++glyph) {
    const std::vector<uint8_t> rows = SyntheticGlyph(glyph, height);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  if ((mode & 0x02) != 0) {
    for (unsigned glyph = 0; glyph < count; ++glyph) {
      if (glyph < table.size()) {
        for (uint16_t code : table[glyph]) Append16(out, code);
      }
      Append16(out, 0xFFFF);
    }
  }
  return out;
}

struct Psf2Header {
  uint32_t count = 4;
  uint32_t height = 16;
  uint32_t width = 8;
  bool table = true;
};

std::vector<uint8_t> Psf2(const Psf2Header& header, const std::vector<std::string>& table) {
  std::vector<uint8_t> out{0x72, 0xB5, 0x4A, 0x86};
  Append32(out, 0);   // version
  Append32(out, 32);  // header size
  Append32(out, header.table ? 1 : 0);
  Append32(out, header.count);
  Append32(out, header.height);  // bytes per glyph: one a row
  Append32(out, header.height);
  Append32(out, header.width);
  for (unsigned glyph = 0; glyph < header.count; ++glyph) {
    const std::vector<uint8_t> rows = SyntheticGlyph(glyph, header.height);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  if (header.table) {
    for (unsigned glyph = 0; glyph < header.count; ++glyph) {
      if (glyph < table.size()) out.insert(out.end(), table[glyph].begin(), table[glyph].end());
      out.push_back(0xFF);
    }
  }
  return out;
}

void WritePlain(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

void WriteGzip(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  EXPECT_EQ(gzclose(file), Z_OK);
}

TEST(BuiltInFont, DrawsEveryPrintableAsciiCharacterDistinctly) {
  const GlyphFont font = BuiltInFont();
  EXPECT_EQ(font.height, 16u);
  ASSERT_EQ(font.rows.size(), 256u * 16);
  EXPECT_TRUE(Blank(font.Glyph(' ')));
  std::set<std::vector<uint8_t>> seen;
  for (unsigned c = 0x21; c <= 0x7E; ++c) {
    const auto glyph = font.Glyph(static_cast<uint8_t>(c));
    EXPECT_FALSE(Blank(glyph)) << char(c);
    EXPECT_TRUE(seen.emplace(glyph.begin(), glyph.end()).second) << char(c) << " repeats another glyph";
  }
}

TEST(BuiltInFont, DrawsBlocksAndBoxLinesAndLeavesTheRestBlank) {
  const GlyphFont font = BuiltInFont();
  for (uint8_t row : font.Glyph(0xDB)) EXPECT_EQ(row, 0xFF);
  EXPECT_EQ(font.Glyph(0xDC)[0], 0x00);
  EXPECT_EQ(font.Glyph(0xDC)[15], 0xFF);
  EXPECT_EQ(font.Glyph(0xDF)[0], 0xFF);
  EXPECT_EQ(font.Glyph(0xC4)[7], 0xFF);  // ─ spans the cell
  EXPECT_EQ(font.Glyph(0xC4)[0], 0x00);
  for (uint8_t row : font.Glyph(0xB3)) EXPECT_EQ(row, 0x10);  // │ spans it top to bottom
  EXPECT_EQ(font.Glyph(0xDA)[0], 0x00);                      // ┌ has no stroke upward
  EXPECT_NE(font.Glyph(0xDA)[15], 0x00);
  EXPECT_NE(font.Glyph(0xCD)[6], 0x00);  // ═ two lines
  EXPECT_NE(font.Glyph(0xCD)[8], 0x00);
  EXPECT_EQ(font.Glyph(0xCD)[7], 0x00);
  for (uint8_t c : {0x00, 0x01, 0x7F, 0x80, 0xE0, 0xFF}) EXPECT_TRUE(Blank(font.Glyph(c))) << int{c};
}

TEST(Cp437, MapsToUnicode) {
  const std::vector<std::pair<uint8_t, char32_t>> cases{
      {0x00, 0x0000}, {0x01, 0x263A}, {0x41, 'A'},    {0x7F, 0x2302}, {0x82, 0x00E9}, {0xB3, 0x2502},
      {0xC9, 0x2554}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xF8, 0x00B0}, {0xFE, 0x25A0}, {0xFF, 0x00A0}};
  for (const auto& [byte, code] : cases) EXPECT_EQ(Cp437ToUnicode(byte), code) << int{byte};
}

class PsfFiles : public ::testing::Test {
 protected:
  TempDirectory directory;
};

TEST_F(PsfFiles, Psf1WithoutTableIsTakenInCp437Order) {
  WritePlain(directory / "plain.psf", Psf1(0x00, 8));
  const GlyphFont font = LoadPsfFont(directory / "plain.psf");
  EXPECT_EQ(font.height, 8u);
  ASSERT_EQ(font.rows.size(), 256u * 8);
  for (unsigned c : {0x00u, 0x41u, 0xB3u, 0xFFu}) {
    EXPECT_TRUE(std::ranges::equal(font.Glyph(static_cast<uint8_t>(c)), SyntheticGlyph(c, 8))) << c;
  }
}

TEST_F(PsfFiles, Psf1UnicodeTableReordersGlyphsAndSkipsSequences) {
  // Glyph 0 is 'A', glyph 1 both light and heavy vertical lines, glyph 2 a
  // combining sequence only, glyph 3 'B' after a sequence.
  const std::vector<std::vector<uint16_t>> table{
      {0x0041}, {0x2502, 0x2503}, {0xFFFE, 0x0043, 0x0301}, {0x0042, 0xFFFE, 0x0044, 0x0308}};
  WritePlain(directory / "table.psf", Psf1(0x03, 14, table));
  const GlyphFont font = LoadPsfFont(directory / "table.psf");
  EXPECT_EQ(font.height, 14u);
  EXPECT_TRUE(std::ranges::equal(font.Glyph('A'), SyntheticGlyph(0, 14)));
  EXPECT_TRUE(std::ranges::equal(font.Glyph(0xB3), SyntheticGlyph(1, 14)));
  EXPECT_TRUE(std::ranges::equal(font.Glyph('B'), SyntheticGlyph(3, 14)));
  EXPECT_TRUE(Blank(font.Glyph('C')));
  EXPECT_TRUE(Blank(font.Glyph('D')));
  EXPECT_TRUE(Blank(font.Glyph(0x00)));
}

TEST_F(PsfFiles, GzippedPsf2WithUtf8TableAndGapsFilled) {
  const std::vector<std::string> table{"A", "\xE2\x94\x82", "\xFE" "A\xCC\x81", "\xC3\xA9"};
  WriteGzip(directory / "font.psf.gz", Psf2({}, table));
  const GlyphFont font = LoadPsfFont(directory / "font.psf.gz");
  EXPECT_EQ(font.height, 16u);
  EXPECT_TRUE(std::ranges::equal(font.Glyph('A'), SyntheticGlyph(0, 16)));
  EXPECT_TRUE(std::ranges::equal(font.Glyph(0xB3), SyntheticGlyph(1, 16)));
  EXPECT_TRUE(std::ranges::equal(font.Glyph(0x82), SyntheticGlyph(3, 16)));  // é
  EXPECT_TRUE(Blank(font.Glyph('B')));

  const GlyphFont builtIn = BuiltInFont();
  const GlyphFont filled = LoadPsfFont(directory / "font.psf.gz", &builtIn);
  EXPECT_TRUE(std::ranges::equal(filled.Glyph('A'), SyntheticGlyph(0, 16)));
  EXPECT_TRUE(std::ranges::equal(filled.Glyph('B'), builtIn.Glyph('B')));
  EXPECT_TRUE(std::ranges::equal(filled.Glyph(0xDB), builtIn.Glyph(0xDB)));
}

TEST_F(PsfFiles, FillIsSkippedWhenHeightsDiffer) {
  WritePlain(directory / "short.psf", Psf2({.count = 2, .height = 8}, {"A"}));
  const GlyphFont builtIn = BuiltInFont();
  const GlyphFont font = LoadPsfFont(directory / "short.psf", &builtIn);
  EXPECT_EQ(font.height, 8u);
  EXPECT_TRUE(Blank(font.Glyph('B')));
}

struct BadFont {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
};

class UnusableFonts : public PsfFiles, public ::testing::WithParamInterface<BadFont> {};

TEST_P(UnusableFonts, ThrowFontErrorNamingTheFile) {
  const auto path = directory / "bad.psf";
  WritePlain(path, GetParam().bytes());
  try {
    LoadPsfFont(path);
    FAIL() << "loaded";
  } catch (const FontError& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vga, UnusableFonts,
    ::testing::Values(
        BadFont{"NotAFont", [] { return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}; }},
        BadFont{"Empty", [] { return std::vector<uint8_t>{}; }},
        BadFont{"Psf1HeaderCut", [] { return std::vector<uint8_t>{0x36, 0x04, 0x00}; }},
        BadFont{"Psf1GlyphsCut",
                [] {
                  std::vector<uint8_t> bytes = Psf1(0x00, 16);
                  bytes.resize(bytes.size() - 1);
                  return bytes;
                }},
        BadFont{"Psf1ZeroHeight", [] { return Psf1(0x00, 0); }},
        BadFont{"Psf2TooWide", [] { return Psf2({.width = 9}, {}); }},
        BadFont{"Psf2TooTall", [] { return Psf2({.height = 33}, {}); }},
        BadFont{"Psf2ZeroHeight", [] { return Psf2({.height = 0}, {}); }},
        BadFont{"Psf2GlyphsCut",
                [] {
                  std::vector<uint8_t> bytes = Psf2({.table = false}, {});
                  bytes.resize(40);
                  return bytes;
                }}),
    CaseName());

TEST_F(PsfFiles, MissingFileThrowsFontError) {
  EXPECT_THROW(LoadPsfFont(directory / "absent.psf.gz"), FontError);
}

TEST(ConsoleFont, SearchYieldsAUsableCp437Font) {
  const GlyphFont font = ConsoleFontOrBuiltIn();
  ASSERT_GE(font.height, 1u);
  ASSERT_LE(font.height, 32u);
  ASSERT_EQ(font.rows.size(), 256u * font.height);
  for (uint8_t c : {'A', 'g', '0', '#'}) EXPECT_FALSE(Blank(font.Glyph(c))) << c;
  EXPECT_FALSE(std::ranges::equal(font.Glyph('A'), font.Glyph('B')));
  EXPECT_TRUE(Blank(font.Glyph(' ')));
}

}  // namespace
}  // namespace bench::testing
