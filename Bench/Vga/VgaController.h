// A VGA-compatible display controller: a PCI display function (class 0x030000)
// with memory and I/O BARs and an expansion ROM holding any option ROM image,
// the legacy VGA window (0xA0000-0xBFFFF) and VGA I/O ports (0x3B0-0x3DF),
// reached only along the routing the PCI tree grants, and a readout of the
// 80x25 text screen.
//
// Video memory is four 64 KiB planes addressed the way VGA hardware does it:
// the Graphics Controller's memory map select picks the window, the
// Sequencer's memory mode selects chain-4 / odd-even / planar addressing, and
// the write modes, map mask, set/reset, rotate, logical operation and bit mask
// apply to planar writes. In text mode characters are in plane 0, attributes
// in plane 1 and the font (32 bytes per character) in plane 2.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Bench/Pci/PciFunction.h"

namespace bench {

struct TextCell {
  uint8_t character = ' ';
  uint8_t attribute = 0x07;
};

struct TextScreen {
  static constexpr unsigned kColumns = 80;
  static constexpr unsigned kRows = 25;
  std::array<TextCell, kColumns * kRows> cells{};
  unsigned cursorRow = 0;
  unsigned cursorColumn = 0;
  bool cursorVisible = true;

  const TextCell& At(unsigned row, unsigned column) const { return cells[row * kColumns + column]; }
  // One row as text (CP437 bytes below 0x20 and above 0x7E shown as '.'; NUL
  // as a space), trailing spaces trimmed.
  std::string RowText(unsigned row) const;
  // All 25 rows, each followed by a newline.
  std::string Text() const;
};

class VgaController : public PciFunction {
 public:
  static constexpr unsigned kPlaneSize = 0x10000;

  explicit VgaController(const PciIdentity& identity);

  TextScreen Screen() const;
  std::span<const uint8_t> Plane(unsigned index) const;
  // The 8-pixel-wide font as loaded into plane 2: 256 glyphs of `height`
  // rows (the character height the CRTC is programmed with).
  std::vector<uint8_t> LoadedFont(unsigned& height) const;
  // The 16 text colours as the attribute controller and DAC set them, as
  // 0xRRGGBB.
  std::array<uint32_t, 16> TextPalette() const;
  bool InTextMode() const;

  bool LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value) override;
  bool LegacyIoRead(uint16_t port, unsigned size, uint32_t& value) override;
  bool LegacyIoWrite(uint16_t port, unsigned size, uint32_t value) override;
  // I/O BARs decode the VGA register block at offsets 0x3B0-0x3DF too, as
  // many controllers do; memory BARs behave as plain RAM (frame buffer).

 private:
  struct Registers;
  std::array<std::vector<uint8_t>, 4> planes_;
  std::array<uint8_t, 4> latches_{};
  std::array<uint8_t, 8> sequencer_{};
  std::array<uint8_t, 9> graphics_{};
  std::array<uint8_t, 25> crtc_{};
  std::array<uint8_t, 21> attribute_{};
  std::array<uint8_t, 256 * 3> dac_{};
  uint8_t miscOutput_ = 0x67;
  uint8_t sequencerIndex_ = 0, graphicsIndex_ = 0, crtcIndex_ = 0, attributeIndex_ = 0;
  bool attributeFlipFlop_ = false;
  uint8_t dacWriteIndex_ = 0, dacReadIndex_ = 0, dacComponent_ = 0, dacMask_ = 0xFF;
  uint8_t featureControl_ = 0;
};

}  // namespace bench
