// A VGA-compatible display controller: a PCI display function (class 0x030000)
// with memory and I/O BARs and an expansion ROM holding any option ROM image,
// the legacy VGA window (0xA0000-0xBFFFF) and VGA I/O ports (0x3B0-0x3BB,
// 0x3C0-0x3DF), reached only along the routing the PCI tree grants, and a
// readout of the 80x25 text screen.
//
// Video memory is four 64 KiB planes addressed the way VGA hardware does it:
// the Graphics Controller's memory map select picks the window, the
// Sequencer's memory mode selects chain-4 / odd-even / planar addressing, and
// the write modes, map mask, set/reset, rotate, logical operation and bit mask
// apply to every write. In text mode characters are in plane 0, attributes
// in plane 1 and the font (32 bytes per character) in plane 2.
//
// Addressing conventions (the CPU side and the readout use the same ones):
//   chain-4:  plane = address bits 1:0, plane offset = address & ~3;
//   odd/even: plane = (0 or 2) + address bit 0, plane offset = address & ~1,
//             so character cell i of the text screen lives at plane offset
//             2 * i of planes 0 (character) and 1 (attribute);
//   planar:   plane offset = address, planes by map mask / read map select.
// The Miscellaneous Output page bit (bit 5) is kept but does not move odd/even
// addresses. Plane offsets wrap at 64 KiB (a 128 KiB window aliases).
//
// Ports: the 0x3Cx block is always decoded; the CRTC and Input Status 1 /
// Feature Control ports answer at 0x3Dx or 0x3Bx as Miscellaneous Output bit
// 0 selects (the other block is left to whoever else answers there). Inside a
// decoded block an unknown port reads 0xFF and ignores writes, and so does a
// data port whose index names no register. 16- and 32-bit accesses are split
// into byte accesses at ascending ports, so `out 0x3C4, ax` writes the index,
// then the data. Clearing the VGA enable bit (port 0x3C3 bit 0) turns off
// every decode but 0x3C3 itself; Miscellaneous Output bit 1 (RAM enable)
// turns off the memory window.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Bench/Pci/PciFunction.h"
#include "Bench/Vga/ConsoleFont.h"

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
  // Scan lines of the character cell the cursor covers (CRTC 0x0A/0x0B).
  unsigned cursorFirstLine = 13;
  unsigned cursorLastLine = 14;
  // Attribute bit 7: blink (true, background from bits 6:4) or background
  // intensity (false, background from bits 7:4). Attribute mode control bit 3.
  bool blinkEnabled = true;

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
  static constexpr unsigned kPlaneCount = 4;

  explicit VgaController(const PciIdentity& identity);

  TextScreen Screen() const;
  std::span<const uint8_t> Plane(unsigned index) const;
  // The font as loaded into plane 2 for the character map that attribute bit
  // 3 selects (Sequencer character map select: map B for 0, map A for 1),
  // 256 glyphs of the character height the CRTC is programmed with (max scan
  // line + 1). std::nullopt while that part of plane 2 is all zero (no font
  // loaded).
  std::optional<GlyphFont> LoadedFont(bool attributeBit3 = false) const;
  // The 16 text colours as the attribute controller and DAC set them, as
  // 0xRRGGBB.
  std::array<uint32_t, 16> TextPalette() const;
  // Attribute mode control bit 0 and GC miscellaneous bit 0 both clear.
  bool InTextMode() const;
  // The attribute controller drives the display (palette address source set)
  // and the sequencer has the screen on (clocking mode bit 5 clear).
  bool DisplayEnabled() const;

  // The indexed register files a chip may extend beyond the VGA's.
  enum class RegisterFile : uint8_t { Sequencer, Crtc, Graphics };
  // Reads of a data port at an index where this controller has no register
  // (they read 0xFF), counted by register: what a BIOS looked for in a chip
  // it took this one for.
  using RegisterName = std::pair<RegisterFile, uint8_t>;
  const std::map<RegisterName, uint64_t>& UndefinedRegisterReads() const { return undefinedReads_; }

  std::optional<Window> LegacyMemoryRange() const override;
  bool LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value) override;
  void LegacyMemoryWriteRange(uint32_t address, std::span<const uint8_t> bytes) override;
  bool LegacyIoRead(uint16_t port, unsigned size, uint32_t& value) override;
  bool LegacyIoWrite(uint16_t port, unsigned size, uint32_t value) override;
  // BARs keep the base class behaviour: memory BARs are plain RAM, I/O BARs
  // read all ones. (An I/O BAR is at most 256 bytes, so it cannot carry the
  // register block at offsets 0x3B0-0x3DF.)

 protected:
  // Data port cycles at an index past the VGA's registers (sequencer 5 and
  // up, CRTC 0x19 and up, graphics controller 9 and up). A plain VGA has
  // none there: std::nullopt reads open bus (0xFF), and the write is dropped.
  virtual std::optional<uint8_t> ReadExtension(RegisterFile file, uint8_t index);
  virtual void WriteExtension(RegisterFile file, uint8_t index, uint8_t value);
  // Every byte cycle on 0x3C0-0x3CF is offered here first, for chips that
  // put registers of their own behind a VGA port; true claims it. The VGA
  // claims none.
  virtual bool ReadChipPort(uint16_t port, uint8_t& value);
  virtual bool WriteChipPort(uint16_t port, uint8_t value);

 private:
  static constexpr unsigned kSequencerCount = 5;
  static constexpr unsigned kGraphicsCount = 9;
  static constexpr unsigned kCrtcCount = 25;
  static constexpr unsigned kAttributeCount = 21;

  uint8_t ReadBeyondVga(RegisterFile file, uint8_t index);
  // One byte cycle on a port; false when nothing here decodes the port.
  bool ReadPort(uint16_t port, uint8_t& value);
  bool WritePort(uint16_t port, uint8_t value);
  bool ColourAddressing() const { return (miscOutput_ & 0x01) != 0; }
  // The CRTC / Input Status 1 block (0x3D0 or 0x3B0) currently decoded.
  uint16_t CrtcBlock() const { return ColourAddressing() ? 0x3D0 : 0x3B0; }
  uint8_t ReadInputStatus1();
  void WriteCrtc(uint8_t value);
  void WriteAttribute(uint8_t value);
  uint8_t ReadDacData();
  void WriteDacData(uint8_t value);

  // How many bytes of an access of size at address the window holds, and
  // the window offset of the first (in first).
  unsigned BytesInWindow(uint32_t address, unsigned size, uint32_t& first) const;
  uint8_t ReadVideoByte(uint32_t offset);
  // Where a CPU write at a window offset goes: a mask of planes and the
  // offset inside each.
  struct WriteTarget {
    unsigned planes;
    uint32_t planeOffset;
  };
  WriteTarget WriteTargetOf(uint32_t offset) const;
  uint8_t WrittenPlaneByte(unsigned plane, uint8_t value) const;
  bool WritesStoreTheirByte() const;
  void WriteVideoByte(uint32_t offset, uint8_t value);
  void TakePlanes();
  uint8_t CompareColour() const;

  std::array<std::vector<uint8_t>, kPlaneCount> planes_;
  std::array<uint8_t, kPlaneCount> latches_{};
  std::array<uint8_t, kSequencerCount> sequencer_{};
  std::array<uint8_t, kGraphicsCount> graphics_{};
  std::array<uint8_t, kCrtcCount> crtc_{};
  std::array<uint8_t, kAttributeCount> attribute_{};
  std::array<uint8_t, 256 * 3> dac_{};
  std::array<uint8_t, 3> dacPending_{};  // a colour being written, R, G, B
  uint8_t miscOutput_ = 0x67;
  uint8_t vgaEnable_ = 0x01;
  uint8_t featureControl_ = 0;
  uint8_t sequencerIndex_ = 0;
  uint8_t graphicsIndex_ = 0;
  uint8_t crtcIndex_ = 0;
  uint8_t attributeIndex_ = 0;  // bits 4:0 index, bit 5 palette address source
  bool attributeData_ = false;  // flip-flop: the next 0x3C0 write is data
  uint8_t dacWriteIndex_ = 0;
  uint8_t dacReadIndex_ = 0;
  uint8_t dacComponent_ = 0;
  bool dacReading_ = false;  // the last index written was the read index
  uint8_t dacMask_ = 0xFF;
  uint8_t retracePhase_ = 0;  // Input Status 1 retrace bits, toggled per read
  std::map<RegisterName, uint64_t> undefinedReads_;
};

}  // namespace bench
