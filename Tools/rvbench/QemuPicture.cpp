/*
 * Decides whether a message is visible in QEMU's screendump, by comparing pixels with the glyphs
 * the guest holds in plane 2. ReadPpm loads the image; JudgeQemuPicture locates the message's
 * cells in the board's text rows, derives the cell size from the picture, and hands the non-blank
 * cells to JudgeCell. The size checks run before any pixel is read, because JudgeCell's pixel and
 * glyph indices rely on them. A fault is plain text, and an empty string means the cell passed.
 */
#include "Tools/rvbench/QemuPicture.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "Bench/BlankScreen.h"

namespace rvbench {
namespace {

// Bounds what a damaged header can make ReadPpm allocate: 4096 x 4096 x 3 bytes is 48 MiB.
constexpr unsigned kMaxPictureSide = 4096;
constexpr unsigned kGlyphWidth = 8;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string Colour(uint32_t rgb) { return "#" + Hex(rgb, 6); }

// The cell index runs row by row over 80 columns: cell 165 is row 2, column 5.
std::string CellName(uint8_t character, unsigned cell) {
  return "'" + std::string(1, static_cast<char>(character)) + "' (0x" + Hex(character, 2) + ") at row " +
         std::to_string(cell / bench::TextScreen::kColumns) + ", column " +
         std::to_string(cell % bench::TextScreen::kColumns) + " (counted from 0)";
}

// A picture 400 lines high has 16-line cells; a character height of 16 gives scan 1, a height of 8
// gives scan 2, so a glyph row then covers two picture lines.
struct CellGeometry {
  unsigned width = 0;   // pixels
  unsigned height = 0;  // pixels
  unsigned scan = 1;    // picture lines a glyph row
};

// The fault of one cell, or empty.
std::string JudgeCell(const bench::RgbImage& picture, const CellGeometry& geometry, const QemuTextFont& font,
                      uint8_t character, unsigned cell) {
  const auto glyph = font.glyphs.find(character);
  if (glyph == font.glyphs.end()) return "The board did not report the glyph of " + CellName(character, cell) + ".";
  bool anyLit = false;
  for (unsigned line = 0; line < font.height; ++line) anyLit = anyLit || glyph->second[line] != 0;
  // An all-zero glyph must be caught before the pixel loop: it sets only the unlit colour, so a
  // uniformly blank cell would match it and pass.
  if (!anyLit) {
    return "Plane 2 holds no pixel for " + CellName(character, cell) +
           ": the VGA BIOS loaded no font there (or none for this character), so QEMU draws a blank cell.";
  }
  // The first lit and the first unlit pixel set the expected colours, so neither the cell's
  // attribute nor the palette is needed.
  std::optional<uint32_t> lit, unlit;
  const unsigned left = (cell % bench::TextScreen::kColumns) * geometry.width;
  const unsigned top = (cell / bench::TextScreen::kColumns) * geometry.height;
  for (unsigned line = 0; line < font.height; ++line) {
    for (unsigned x = 0; x < kGlyphWidth; ++x) {
      // The leftmost pixel is bit 7: a row of 0x18 lights x = 3 and x = 4. The ninth column of a
      // 9-pixel cell is not compared.
      const bool on = ((glyph->second[line] << x) & 0x80) != 0;
      std::optional<uint32_t>& expected = on ? lit : unlit;
      for (unsigned dy = 0; dy < geometry.scan; ++dy) {
        const unsigned px = left + x, py = top + line * geometry.scan + dy;
        const uint32_t colour = picture.At(px, py);
        if (!expected) expected = colour;
        if (*expected != colour) {
          return "QEMU's picture does not show " + CellName(character, cell) +
                 " as the glyph plane 2 holds: the pixel at (" + std::to_string(px) + ", " + std::to_string(py) +
                 ") is " + Colour(colour) + " where the glyph's other " + (on ? "lit" : "unlit") + " pixels are " +
                 Colour(*expected) + ".";
        }
      }
    }
  }
  // Each group can be uniform and still share a colour with the other, as with black text on
  // black, so the two are compared here.
  if (lit && unlit && *lit == *unlit) {
    return "QEMU draws " + CellName(character, cell) + " in one colour, " + Colour(*lit) +
           ", for its glyph and its background: the text does not show.";
  }
  return {};
}

}  // namespace

bench::RgbImage ReadPpm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  // Skips the single whitespace byte after the maximum; without this the pixel data would be read
  // one byte out of step.
  in.get();
  if (!in || magic != "P6" || maximum != 255 || width == 0 || height == 0 || width > kMaxPictureSide ||
      height > kMaxPictureSide) {
    throw std::runtime_error("QEMU's screendump is not an 8-bit PPM image");
  }
  bench::RgbImage image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t. A short file then fails the read
  // below, which asks for exactly this many bytes.
  image.pixels.resize(size_t{width} * height * 3);
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  if (!in) throw std::runtime_error("QEMU's screendump is truncated");
  return image;
}

QemuPictureVerdict JudgeQemuPicture(const bench::RgbImage& picture, const bench::TextScreen& screen,
                                    const QemuTextFont& font, const std::string& message) {
  QemuPictureVerdict verdict;
  const std::optional<bench::MessageCells> cells = bench::FindMessageCells(screen, message);
  // Leaves shown empty, meaning not judged; from the next line on the answer is false until one
  // place passes.
  if (!cells) return verdict;
  verdict.shown = false;
  if (cells->starts.empty()) {
    verdict.fault = "The message is not in the text the board read from the controller.";
    return verdict;
  }
  const std::string size = std::to_string(picture.width) + "x" + std::to_string(picture.height);
  CellGeometry geometry;
  // A 720x400 picture gives cells of 9x16. For 640x480, 480 is no multiple of 25, so the width
  // stays 0 and the check below refuses the picture.
  if (picture.width % bench::TextScreen::kColumns == 0 && picture.height % bench::TextScreen::kRows == 0) {
    geometry.width = picture.width / bench::TextScreen::kColumns;
    geometry.height = picture.height / bench::TextScreen::kRows;
  }
  if (geometry.width != kGlyphWidth && geometry.width != kGlyphWidth + 1) {
    verdict.fault = "QEMU's picture is " + size +
                    " pixels, not 80x25 character cells of 8 or 9 pixels: the display is not in the 80x25 text mode.";
    return verdict;
  }
  // The zero test must come before the modulo, and the upper limit keeps JudgeCell's row index
  // inside the 32-byte glyph.
  if (font.height == 0 || font.height > QemuTextFont::kGlyphBytes || geometry.height % font.height != 0) {
    verdict.fault = "QEMU's picture is " + size + " pixels, whose character cells of " +
                    std::to_string(geometry.height) + " lines do not fit the controller's character height of " +
                    std::to_string(font.height) + ".";
    return verdict;
  }
  geometry.scan = geometry.height / font.height;
  std::string first;
  for (const unsigned start : cells->starts) {
    std::string fault;
    for (unsigned cell = start; cell < start + cells->length && fault.empty(); ++cell) {
      const uint8_t character = screen.cells[cell].character;
      // Blank cells have no glyph to look for, and the cursor may cover the glyph in its cell.
      // With no cursor cell reported the comparison is false for any cell.
      if (character == ' ' || character == 0 || font.cursorCell == cell) continue;
      fault = JudgeCell(picture, geometry, font, character, cell);
    }
    if (fault.empty()) {
      verdict.shown = true;
      return verdict;
    }
    // With several places and none good, the fault of the first place is the one reported.
    if (first.empty()) first = fault;
  }
  verdict.fault = first;
  return verdict;
}

}  // namespace rvbench
