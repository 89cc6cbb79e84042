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

// Where that line stands in the text: the first cell (row * 80 + column) of
// each place it is found, and its length. Nothing found: no places; not
// judged: std::nullopt.
struct MessageCells {
  std::vector<unsigned> starts;
  unsigned length = 0;
};
std::optional<MessageCells> FindMessageCells(const TextScreen& screen, const std::string& message);

// What stands between the message's text in the buffer and a person seeing
// it, in the order they are checked.
enum class PictureFault : uint8_t {
  None,
  TextMissing,   // the line is not in the text the controller shows
  GraphicsMode,  // the controller is not in a text mode
  DisplayOff,    // sequencer screen off, or the attribute palette not enabled
  NoFont,        // plane 2 holds no font for the cell's character map
  BlankGlyph,    // the font has no pixel for the cell's character
  SameColours,   // foreground and background are one colour through palette and DAC
};

// The verdict on the picture the display would show: every non-blank cell of
// the message's last line with text (see MessageOnScreen) drawn with the font
// in plane 2, the display enabled and in a text mode, and each character's
// foreground another colour than its background. A font the bench falls back
// to never counts: a card without one in plane 2 shows nothing.
struct MessagePicture {
  std::optional<bool> shown;  // std::nullopt: not judged (see MessageOnScreen)
  PictureFault fault = PictureFault::None;
  // The first cell that shows nothing (BlankGlyph, SameColours, NoFont).
  unsigned row = 0, column = 0;
  TextCell cell;
  uint32_t colour = 0;  // SameColours: the one colour, 0xRRGGBB
};
MessagePicture JudgeMessagePicture(const VgaController& controller, const TextScreen& screen,
                                   const std::string& message);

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
// record names no VGA controller); picture is the verdict that found the
// message missing.
std::vector<std::string> BlankScreenReasons(const Machine& machine, const VgaController* controller,
                                            const VgaBiosTraces& traces, const MessagePicture& picture = {});

}  // namespace bench
