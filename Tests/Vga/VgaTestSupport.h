// A VGA controller driven through its ports and legacy window the way a VGA
// BIOS drives it, for the VGA and renderer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Bench/Vga/VgaController.h"

namespace bench::testing {

inline PciIdentity VgaIdentity() {
  PciIdentity identity;
  identity.vendorId = 0x1002;
  identity.deviceId = 0x68E0;
  identity.classCode = 0x030000;
  return identity;
}

// Names parameterised cases by their `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

class VgaFixture : public ::testing::Test {
 protected:
  VgaController vga{VgaIdentity()};

  void Out(uint16_t port, uint8_t value) { ASSERT_TRUE(vga.LegacyIoWrite(port, 1, value)) << std::hex << port; }
  void Out16(uint16_t port, uint16_t value) { ASSERT_TRUE(vga.LegacyIoWrite(port, 2, value)) << std::hex << port; }
  uint8_t In(uint16_t port) {
    uint32_t value = 0;
    EXPECT_TRUE(vga.LegacyIoRead(port, 1, value)) << std::hex << port;
    return static_cast<uint8_t>(value);
  }

  void Sequencer(uint8_t index, uint8_t value) { Out16(0x3C4, static_cast<uint16_t>(value << 8 | index)); }
  void Graphics(uint8_t index, uint8_t value) { Out16(0x3CE, static_cast<uint16_t>(value << 8 | index)); }
  void Crtc(uint8_t index, uint8_t value) { Out16(0x3D4, static_cast<uint16_t>(value << 8 | index)); }
  uint8_t CrtcRead(uint8_t index) {
    Out(0x3D4, index);
    return In(0x3D5);
  }
  void Attribute(uint8_t index, uint8_t value) {
    In(0x3DA);
    Out(0x3C0, index);
    Out(0x3C0, value);
  }
  void Dac(uint8_t index, uint8_t red, uint8_t green, uint8_t blue) {
    Out(0x3C8, index);
    Out(0x3C9, red);
    Out(0x3C9, green);
    Out(0x3C9, blue);
  }

  void Poke(uint32_t address, uint8_t value) { ASSERT_TRUE(vga.LegacyMemoryWrite(address, 1, value)) << std::hex << address; }
  uint8_t Peek(uint32_t address) {
    uint64_t value = 0;
    EXPECT_TRUE(vga.LegacyMemoryRead(address, 1, value)) << std::hex << address;
    return static_cast<uint8_t>(value);
  }

  // 80x25 colour text: odd/even addressing at 0xB8000, 16-line characters,
  // blinking on, cursor on lines 13-14, palette 0-15 to DAC 0-15.
  void SetTextMode() {
    Out(0x3C2, 0x67);
    Sequencer(0x00, 0x01);
    Sequencer(0x01, 0x00);
    Sequencer(0x02, 0x03);
    Sequencer(0x03, 0x00);
    Sequencer(0x04, 0x02);
    Sequencer(0x00, 0x03);
    Crtc(0x11, 0x0E);  // write protect off
    Crtc(0x09, 0x4F);
    Crtc(0x0A, 0x0D);
    Crtc(0x0B, 0x0E);
    Crtc(0x0C, 0x00);
    Crtc(0x0D, 0x00);
    Crtc(0x0E, 0x00);
    Crtc(0x0F, 0x00);
    Crtc(0x13, 0x28);
    Crtc(0x17, 0xA3);
    Graphics(0x00, 0x00);
    Graphics(0x01, 0x00);
    Graphics(0x02, 0x00);
    Graphics(0x03, 0x00);
    Graphics(0x04, 0x00);
    Graphics(0x05, 0x10);
    Graphics(0x06, 0x0E);
    Graphics(0x07, 0x0F);
    Graphics(0x08, 0xFF);
    for (uint8_t index = 0; index < 16; ++index) Attribute(index, index);
    Attribute(0x10, 0x0C);
    Attribute(0x12, 0x0F);
    Attribute(0x14, 0x00);
    In(0x3DA);
    Out(0x3C0, 0x20);  // palette to the display
  }

  // Plane 2 writable at 0xA0000 in sequential addressing, as a BIOS sets it
  // up to load a font; RestoreTextAddressing undoes it.
  void OpenPlane2() {
    Sequencer(0x02, 0x04);
    Sequencer(0x04, 0x06);
    Graphics(0x04, 0x02);
    Graphics(0x05, 0x00);
    Graphics(0x06, 0x04);
  }
  void RestoreTextAddressing() {
    Sequencer(0x02, 0x03);
    Sequencer(0x04, 0x02);
    Graphics(0x04, 0x00);
    Graphics(0x05, 0x10);
    Graphics(0x06, 0x0E);
  }
  // Glyph rows for one character at 32 bytes a character.
  void LoadGlyph(uint8_t character, std::span<const uint8_t> rows) {
    for (size_t row = 0; row < rows.size(); ++row) Poke(0xA0000 + character * 32u + static_cast<uint32_t>(row), rows[row]);
  }

  void PutCell(unsigned cell, uint8_t character, uint8_t attribute) {
    Poke(0xB8000 + 2 * cell, character);
    Poke(0xB8000 + 2 * cell + 1, attribute);
  }
  void PutText(unsigned cell, const std::string& text, uint8_t attribute = 0x07) {
    for (char c : text) PutCell(cell++, static_cast<uint8_t>(c), attribute);
  }
};

}  // namespace bench::testing
