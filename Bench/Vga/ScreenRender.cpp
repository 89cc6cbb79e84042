#include "Bench/Vga/ScreenRender.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

constexpr uint8_t kBlinkBit = 0x80;

struct CellColours {
  uint32_t foreground;
  uint32_t background;
  bool blink;
};

CellColours ColoursOf(const TextScreen& screen, uint8_t attribute, const std::array<uint32_t, 16>& palette) {
  if (screen.blinkEnabled) {
    return {palette[attribute & 0x0F], palette[(attribute >> 4) & 0x07], (attribute & kBlinkBit) != 0};
  }
  return {palette[attribute & 0x0F], palette[attribute >> 4], false};
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void AppendRgb(std::string& out, uint32_t rgb) {
  out += std::to_string((rgb >> 16) & 0xFF) + ";" + std::to_string((rgb >> 8) & 0xFF) + ";" +
         std::to_string(rgb & 0xFF);
}

bool IsCursor(const TextScreen& screen, unsigned row, unsigned column) {
  return screen.cursorVisible && screen.cursorRow == row && screen.cursorColumn == column;
}

std::string RenderColour(const TextScreen& screen, const std::array<uint32_t, 16>& palette) {
  std::string out;
  for (unsigned row = 0; row < TextScreen::kRows; ++row) {
    bool first = true;
    CellColours last{};
    bool lastCursor = false;
    for (unsigned column = 0; column < TextScreen::kColumns; ++column) {
      const TextCell& cell = screen.At(row, column);
      const CellColours colours = ColoursOf(screen, cell.attribute, palette);
      const bool cursor = IsCursor(screen, row, column);
      if (first || colours.foreground != last.foreground || colours.background != last.background ||
          colours.blink != last.blink || cursor != lastCursor) {
        out += "\x1b[0;38;2;";
        AppendRgb(out, colours.foreground);
        out += ";48;2;";
        AppendRgb(out, colours.background);
        if (colours.blink) out += ";5";
        if (cursor) out += ";7";
        out += "m";
        first = false;
        last = colours;
        lastCursor = cursor;
      }
      out += Cp437ToUtf8(cell.character);
    }
    out += "\x1b[0m\n";
  }
  return out;
}

std::string RenderFramed(const TextScreen& screen) {
  const std::string border = "+" + std::string(TextScreen::kColumns, '-') + "+\n";
  std::string out = border;
  for (unsigned row = 0; row < TextScreen::kRows; ++row) {
    out += "|";
    for (unsigned column = 0; column < TextScreen::kColumns; ++column) out += Cp437ToUtf8(screen.At(row, column).character);
    out += "|\n";
  }
  return out + border;
}

void Put(RgbImage& image, unsigned x, unsigned y, uint32_t rgb) {
  uint8_t* pixel = &image.pixels[(size_t{y} * image.width + x) * 3];
  pixel[0] = static_cast<uint8_t>(rgb >> 16);
  pixel[1] = static_cast<uint8_t>(rgb >> 8);
  pixel[2] = static_cast<uint8_t>(rgb);
}

}  // namespace

std::string Cp437ToUtf8(uint8_t character) {
  if (character == 0x00 || character == 0xFF) return " ";
  std::string out;
  AppendUtf8(out, Cp437ToUnicode(character));
  return out;
}

std::string RenderAnsi(const TextScreen& screen, const std::array<uint32_t, 16>& palette, bool colour) {
  return colour ? RenderColour(screen, palette) : RenderFramed(screen);
}

uint32_t RgbImage::At(unsigned x, unsigned y) const {
  const uint8_t* pixel = &pixels.at((size_t{y} * width + x) * 3);
  return uint32_t{pixel[0]} << 16 | uint32_t{pixel[1]} << 8 | pixel[2];
}

RgbImage RenderImage(const TextScreen& screen, const GlyphFont& font, const std::array<uint32_t, 16>& palette) {
  if (font.height == 0 || font.height > GlyphFont::kMaxHeight || font.rows.size() != size_t{GlyphFont::kGlyphs} * font.height) {
    throw std::invalid_argument("a text font needs 256 glyphs of 1-32 rows");
  }
  RgbImage image;
  image.width = TextScreen::kColumns * GlyphFont::kWidth;
  image.height = TextScreen::kRows * font.height;
  image.pixels.resize(size_t{image.width} * image.height * 3);
  for (unsigned row = 0; row < TextScreen::kRows; ++row) {
    for (unsigned column = 0; column < TextScreen::kColumns; ++column) {
      const TextCell& cell = screen.At(row, column);
      const CellColours colours = ColoursOf(screen, cell.attribute, palette);
      const std::span<const uint8_t> glyph = font.Glyph(cell.character);
      const bool cursor = IsCursor(screen, row, column);
      for (unsigned line = 0; line < font.height; ++line) {
        const bool cursorLine = cursor && line >= screen.cursorFirstLine && line <= screen.cursorLastLine;
        const uint8_t bits = cursorLine ? 0xFF : glyph[line];
        for (unsigned x = 0; x < GlyphFont::kWidth; ++x) {
          const bool lit = ((bits << x) & 0x80) != 0;
          Put(image, column * GlyphFont::kWidth + x, row * font.height + line,
              lit ? colours.foreground : colours.background);
        }
      }
    }
  }
  return image;
}

void RenderPng(const TextScreen& screen, const GlyphFont& font, const std::array<uint32_t, 16>& palette,
               const std::filesystem::path& path) {
  WritePng(RenderImage(screen, font, palette), path);
}

void WritePng(const RgbImage& image, const std::filesystem::path& path) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t{image.width} * image.height * 3) {
    throw RenderError("cannot write PNG " + path.string() + ": the image has no pixels");
  }
  // The simplified libpng interface reports failure through its result and
  // message, so no longjmp crosses this code.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  const int written = png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(),
                                              static_cast<png_int_32>(image.width * 3), nullptr);
  if (written == 0) {
    const std::string reason = png.message[0] != '\0' ? png.message : "unknown libpng error";
    png_image_free(&png);
    throw RenderError("cannot write PNG " + path.string() + ": " + reason);
  }
}

void RenderPngFile(const TextScreen& screen, const VgaController& controller, const std::filesystem::path& path) {
  const std::optional<GlyphFont> loaded = controller.LoadedFont();
  RenderPng(screen, loaded ? *loaded : ConsoleFontOrBuiltIn(), controller.TextPalette(), path);
}

}  // namespace bench
