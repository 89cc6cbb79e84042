// Writes the 8x16 font the sample VGA BIOS loads into plane 2: 256 glyphs in
// code page 437 order, 16 bytes each (bit 7 of a byte is the leftmost pixel),
// 4096 bytes in all, for the assembly to include.
//   rvp_make_rom_font <output.bin> [font.psf.gz...]
// The glyphs come from the first of the given console fonts that is 8x16 and
// loads (characters it lacks from the bench's own drawn glyphs), or from the
// drawn glyphs alone where none does. The font used is named on standard
// output.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Bench/Vga/ConsoleFont.h"

namespace {

constexpr unsigned kRomFontHeight = 16;

int Fail(const std::string& message) {
  std::cerr << "rvp_make_rom_font: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: rvp_make_rom_font <output.bin> [font.psf.gz...]");
  const bench::GlyphFont drawn = bench::BuiltInFont();
  bench::GlyphFont font = drawn;
  std::string source = "the bench's drawn glyphs";
  for (int i = 2; i < argc; ++i) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(argv[i], error)) continue;
    try {
      bench::GlyphFont candidate = bench::LoadPsfFont(argv[i], &drawn);
      if (candidate.height != kRomFontHeight) continue;
      font = std::move(candidate);
      source = argv[i];
      break;
    } catch (const bench::FontError&) {
      // Not a usable console font: try the next.
    }
  }
  if (font.height != kRomFontHeight || font.rows.size() != bench::GlyphFont::kGlyphs * kRomFontHeight) {
    return Fail("the drawn glyphs are not 8x16");
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(font.rows.data()), static_cast<std::streamsize>(font.rows.size()));
  if (!out.flush()) return Fail(std::string("cannot write ") + argv[1]);
  std::cout << "sample VGA BIOS font: " << source << '\n';
  return 0;
}
