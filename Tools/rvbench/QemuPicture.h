// rvbench --qemu: QEMU's own picture of the screen (its screendump) judged
// against the font the guest holds in plane 2, which the board reads back
// after PrintString. Text in the buffer that QEMU draws with no glyph, or in
// one colour, is not on the screen.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Bench/Vga/ScreenRender.h"
#include "Bench/Vga/VgaController.h"

namespace rvbench {

// The guest's text font as the board reported it ("rvp font", "rvp glyph").
struct QemuTextFont {
  static constexpr unsigned kGlyphBytes = 32;
  unsigned height = 0;                // character height, CRTC maximum scan line + 1
  std::optional<unsigned> cursorCell;  // the cell the cursor is drawn in, from the start address
  std::map<uint8_t, std::array<uint8_t, kGlyphBytes>> glyphs;  // the message's characters
};

// A binary PPM (P6, 8 bits a sample) as QEMU's screendump writes it. Throws
// std::runtime_error for anything else.
bench::RgbImage ReadPpm(const std::filesystem::path& path);

struct QemuPictureVerdict {
  std::optional<bool> shown;  // std::nullopt: not judged (see bench::MessageOnScreen)
  std::string fault;          // why not, when shown is false
};

// Every non-blank cell of the message's last line with text (where the board's
// screen rows hold it; the cell under the cursor aside) against the picture:
// the picture is 80x25 cells of 8 or 9 pixels by a multiple of the character
// height, and each cell's first 8 columns show the glyph, its lit pixels all
// one colour, its unlit pixels all another. One place that shows the line is
// enough.
QemuPictureVerdict JudgeQemuPicture(const bench::RgbImage& picture, const bench::TextScreen& screen,
                                    const QemuTextFont& font, const std::string& message);

}  // namespace rvbench
