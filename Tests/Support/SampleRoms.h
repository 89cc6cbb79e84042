// Variants of the sample VGA BIOS for tests of what the screen shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "Firmware/Images.h"

namespace support {

// The sample VGA BIOS as bytes of a board's own (an expansion ROM, a capture's rom file).
inline std::vector<uint8_t> SampleVgaBiosBytes() {
  const auto image = firmware::SampleVgaBios();
  return {image.begin(), image.end()};
}

// The sample VGA BIOS with the font it loads into plane 2 all zero, its
// checksum set again: it sets mode 3 and serves teletype as before, and a
// card shows nothing of its text. Empty if the font is not in the image.
inline std::vector<uint8_t> SampleVgaBiosWithBlankFont() {
  std::vector<uint8_t> rom = SampleVgaBiosBytes();
  const auto font = firmware::SampleVgaBiosFont();
  const auto at = std::search(rom.begin(), rom.end(), font.begin(), font.end());
  if (font.empty() || at == rom.end() || rom.size() < 2) return {};
  std::fill_n(at, font.size(), uint8_t{0});
  rom.back() = 0;
  rom.back() = static_cast<uint8_t>(0x100 - std::accumulate(rom.begin(), rom.end(), 0u) % 0x100);
  return rom;
}

}  // namespace support
