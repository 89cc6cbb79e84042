// Text-mode fonts for the screen renderers: 256 glyphs in code page 437
// order, 8 pixels wide (bit 7 of a row byte is the leftmost pixel).
//
// Where they come from, best first: the font the VGA BIOS loaded into plane 2
// (VgaController::LoadedFont), a PC Screen Font (PSF1 or PSF2, optionally
// gzip-compressed) from the host's console fonts, and a small built-in set
// drawn here (ASCII 0x20-0x7E, the block elements and the box-drawing
// characters; everything else blank).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace bench {

struct GlyphFont {
  static constexpr unsigned kWidth = 8;
  static constexpr unsigned kGlyphs = 256;
  static constexpr unsigned kMaxHeight = 32;

  unsigned height = 16;
  std::vector<uint8_t> rows;  // kGlyphs * height bytes, glyph after glyph

  std::span<const uint8_t> Glyph(uint8_t character) const {
    return std::span<const uint8_t>(rows).subspan(size_t{character} * height, height);
  }
};

struct FontError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The Unicode code point a CP437 byte shows (0x00 as U+0000).
char32_t Cp437ToUnicode(uint8_t character);

// Reads a PSF1 or PSF2 font (gzip-compressed or not) at most 32 rows high and
// 8 pixels wide. A font with a Unicode table is rearranged into CP437 order
// (characters the font lacks are blank); one without is taken to be in CP437
// order already. Characters the font lacks take their glyph from `fill` when
// given and as high as the font. Throws FontError naming the path and the
// fault.
GlyphFont LoadPsfFont(const std::filesystem::path& path, const GlyphFont* fill = nullptr);

// The built-in glyphs, 16 rows high.
GlyphFont BuiltInFont();

// Host console fonts the renderers look for, in order.
std::span<const char* const> ConsoleFontCandidates();

// The first of ConsoleFontCandidates that loads, its gaps filled from the
// built-in glyphs; else the built-in font.
GlyphFont ConsoleFontOrBuiltIn();

}  // namespace bench
