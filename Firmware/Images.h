// The companion images, assembled from the nasm sources in this folder at
// build time and linked into the bench.
#pragma once

#include <cstdint>
#include <span>

namespace firmware {

// The real-mode thunk: REAL_MODE_THUNK control block at its start.
std::span<const uint8_t> RealModeThunk();
// The 16-bit helper run before (parameter 0) and after (parameter 1) the
// option ROM's initialization; loaded at 0x80000.
std::span<const uint8_t> OpromCallHelper();
// A small, well-formed legacy VGA option ROM with INT 10h set mode and
// teletype; it loads SampleVgaBiosFont into plane 2.
std::span<const uint8_t> SampleVgaBios();
// The 8x16 font inside SampleVgaBios: 256 glyphs of 16 bytes, code page 437
// order (see Firmware/MakeRomFont.cpp).
std::span<const uint8_t> SampleVgaBiosFont();

}  // namespace firmware
