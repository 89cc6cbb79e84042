// Renderers of the 80x25 text screen: for a terminal (ANSI colour escapes or
// plain text in a frame) and as an image (8-bit RGB PNG, 8-pixel-wide cells
// of the font's height: 640x400 for 8x16 glyphs).
//
// Colours: foreground = palette[attribute bits 3:0]; background =
// palette[bits 6:4] when the screen has blinking enabled (bit 7 then means
// blink: the terminal gets the blink escape, the image shows the character
// steadily), else palette[bits 7:4] (bit 7 as background intensity).
// The cursor, when visible, is drawn over its scan lines in the cell's
// foreground colour in the image and as reverse video in the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/Vga/ConsoleFont.h"
#include "Bench/Vga/VgaController.h"

namespace bench {

struct RenderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A CP437 byte as UTF-8 for a terminal (NUL and 0xFF as a space).
std::string Cp437ToUtf8(uint8_t character);

// colour: 24-bit SGR escapes per cell, rows ending in a reset; otherwise the
// 80 columns framed by +---+ and | | lines. Every row ends with '\n'.
std::string RenderAnsi(const TextScreen& screen, const std::array<uint32_t, 16>& palette, bool colour);

struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> pixels;  // R, G, B per pixel, rows top to bottom

  uint32_t At(unsigned x, unsigned y) const;  // 0xRRGGBB
};

// Throws std::invalid_argument for a font whose rows do not make 256 glyphs
// of 1-32 rows.
RgbImage RenderImage(const TextScreen& screen, const GlyphFont& font, const std::array<uint32_t, 16>& palette);

// Writes an image as an 8-bit RGB PNG; throws RenderError naming the path
// when it cannot be written.
void WritePng(const RgbImage& image, const std::filesystem::path& path);

// Writes the screen's image as an 8-bit RGB PNG (WritePng).
void RenderPng(const TextScreen& screen, const GlyphFont& font, const std::array<uint32_t, 16>& palette,
               const std::filesystem::path& path);

// RenderPng with the controller's palette and the font its BIOS loaded, or
// the host console font when plane 2 holds none, or the built-in glyphs.
void RenderPngFile(const TextScreen& screen, const VgaController& controller, const std::filesystem::path& path);

}  // namespace bench
