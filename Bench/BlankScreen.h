// Why a recovery boot printed its message and the screen does not show it:
// what the VGA BIOS left behind, read before the end of PEI scrubs the
// first MiB, turned into sentences a user can act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"

namespace bench {

// Whether the screen shows the message: the last line of it that holds
// text (at most its last 80 characters) appears in the 25 rows read as one
// run of 2000 character cells, so a line that wrapped is found whole.
// std::nullopt where that cannot be judged: a message without printable
// text, or with bytes other than printable ASCII, CR and LF in that line
// (control characters move the cursor; other bytes are glyphs of the
// BIOS's code page).
std::optional<bool> MessageOnScreen(const TextScreen& screen, const std::string& message);

// What the VGA BIOS left in memory, taken before the end of PEI.
struct VgaBiosTraces {
  uint16_t int10Segment = 0;
  uint16_t int10Offset = 0;
  uint32_t shadowedBytes = 0;  // the size byte at 0xC0002 times 512
  // Vendor and device the image's PCI data structure names, if it has one.
  std::optional<uint16_t> romVendor;
  std::optional<uint16_t> romDevice;
};
VgaBiosTraces ReadVgaBiosTraces(const Machine& machine);

// Why the processor kept the module from shadowing the option ROM at
// 0xC0000, for a boot whose InitVideo failed with initVideo after the
// search: a processor that is not AMD's has no RdDram/WrDram bits (with
// EFI_LOAD_ERROR); an AMD one whose SYSCFG has MtrrFixDramEn clear routes
// nothing by them, so no copy at 0xC0000 stays there (with EFI_NOT_FOUND).
// Empty when neither holds.
std::vector<std::string> ShadowingReasons(const Machine& machine, EFI_STATUS initVideo);

// The reasons, most telling first. controller may be null (the module's
// record names no VGA controller).
std::vector<std::string> BlankScreenReasons(const Machine& machine, const VgaController* controller,
                                            const VgaBiosTraces& traces);

}  // namespace bench
