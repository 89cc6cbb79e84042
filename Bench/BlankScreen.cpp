#include "Bench/BlankScreen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "RecoveryVideoPei/ModuleGlobals.h"

namespace bench {
namespace {

constexpr uint32_t kInt10Vector = 0x10 * 4;
constexpr uint32_t kShadowBase = 0xC0000;
constexpr uint16_t kShadowSegment = 0xC000;
constexpr uint32_t kRomBlock = 512;
constexpr uint32_t kPcirPointer = 0x18;
constexpr uint16_t kVgaPortsFirst = 0x3B0;
constexpr uint16_t kVgaPortsLast = 0x3DF;
constexpr std::size_t kMostPortsShown = 8;

// Ports whose owner a user can name: what a BIOS that used them looked for.
struct KnownPorts {
  uint16_t first;
  uint16_t last;
  const char* owner;
};
constexpr KnownPorts kKnownPorts[] = {
    {0x01CE, 0x01D0, "the Bochs VBE interface"},
    {0x03B0, 0x03BB, "the monochrome CRTC block"},
    {0x0510, 0x051B, "QEMU's firmware configuration interface"},
};

const char* OwnerOf(uint16_t port) {
  for (const KnownPorts& known : kKnownPorts) {
    if (port >= known.first && port <= known.last) return known.owner;
  }
  return nullptr;
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

uint16_t PeekWord(const Machine& machine, uint32_t address) {
  return static_cast<uint16_t>(machine.memory.PeekDram(address) | machine.memory.PeekDram(address + 1) << 8);
}

// The last line of the message that holds text, or nullopt when there is
// none or it cannot be compared cell by cell.
std::optional<std::string> LastTextLine(const std::string& message) {
  std::string line;
  std::optional<std::string> last;
  auto close = [&] {
    const std::size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) last = line.substr(0, end + 1);
    line.clear();
  };
  for (const char c : message) {
    if (c == '\r' || c == '\n') {
      close();
    } else {
      line += c;
    }
  }
  close();
  if (!last) return std::nullopt;
  for (const unsigned char c : *last) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return last;
}

std::string ScreenAsOneRun(const TextScreen& screen) {
  std::string run;
  run.reserve(TextScreen::kRows * TextScreen::kColumns);
  for (unsigned row = 0; row < TextScreen::kRows; ++row) {
    for (unsigned column = 0; column < TextScreen::kColumns; ++column) {
      const uint8_t character = screen.At(row, column).character;
      run += static_cast<char>(character == 0 ? ' ' : character);
    }
  }
  return run;
}

uint64_t VgaRegisterWritesByEmulator(const Machine& machine) {
  return static_cast<uint64_t>(std::ranges::count_if(machine.trace.Events(), [](const Event& event) {
    return event.kind == EventKind::IoWrite && event.actor == Actor::Emulator && event.address >= kVgaPortsFirst &&
           event.address <= kVgaPortsLast;
  }));
}

std::string Count(uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

std::string UnansweredPorts(const Machine& machine) {
  const auto& ports = machine.io.UnansweredByEmulator();
  std::string list;
  std::size_t shown = 0;
  for (const auto& [port, accesses] : ports) {
    if (shown == kMostPortsShown) {
      list += ", and " + std::to_string(ports.size() - shown) + " more (--trace has them)";
      break;
    }
    if (shown++ != 0) list += ", ";
    list += "0x" + Hex(port, 4) + " (";
    if (accesses.reads != 0) list += Count(accesses.reads, "read");
    if (accesses.reads != 0 && accesses.writes != 0) list += ", ";
    if (accesses.writes != 0) list += Count(accesses.writes, "write");
    if (const char* owner = OwnerOf(port)) list += std::string(", ") + owner;
    list += ")";
  }
  return list;
}

const char* RegisterFileName(VgaController::RegisterFile file) {
  switch (file) {
    case VgaController::RegisterFile::Sequencer: return "sequencer";
    case VgaController::RegisterFile::Crtc: return "CRTC";
    case VgaController::RegisterFile::Graphics: return "graphics controller";
  }
  return "?";
}

std::string UndefinedRegisters(const VgaController& controller) {
  const auto& reads = controller.UndefinedRegisterReads();
  std::string list;
  std::size_t shown = 0;
  for (const auto& [name, count] : reads) {
    if (shown == kMostPortsShown) {
      list += ", and " + std::to_string(reads.size() - shown) + " more";
      break;
    }
    if (shown++ != 0) list += ", ";
    list += std::string(RegisterFileName(name.first)) + " 0x" + Hex(name.second, 2) + " (" + Count(count, "read") + ")";
  }
  return list;
}

// The cells of one place the line was found, against the picture: the first
// that shows nothing, or PictureFault::None.
MessagePicture JudgeCells(const TextScreen& screen, const std::array<std::optional<GlyphFont>, 2>& fonts,
                          const std::array<uint32_t, 16>& palette, unsigned start, unsigned length) {
  MessagePicture verdict;
  verdict.shown = false;
  for (unsigned at = start; at < start + length; ++at) {
    const TextCell& cell = screen.cells[at];
    if (cell.character == ' ' || cell.character == 0) continue;  // nothing to draw
    verdict.row = at / TextScreen::kColumns;
    verdict.column = at % TextScreen::kColumns;
    verdict.cell = cell;
    const std::optional<GlyphFont>& font = fonts[(cell.attribute >> 3) & 1u];
    if (!font) {
      verdict.fault = PictureFault::NoFont;
      return verdict;
    }
    const std::span<const uint8_t> glyph = font->Glyph(cell.character);
    if (std::ranges::all_of(glyph, [](uint8_t row) { return row == 0; })) {
      verdict.fault = PictureFault::BlankGlyph;
      return verdict;
    }
    const uint32_t foreground = palette[cell.attribute & 0x0Fu];
    const uint32_t background = palette[screen.blinkEnabled ? (cell.attribute >> 4) & 0x07u : cell.attribute >> 4];
    if (foreground == background) {
      verdict.fault = PictureFault::SameColours;
      verdict.colour = foreground;
      return verdict;
    }
  }
  verdict = MessagePicture{};
  verdict.shown = true;
  return verdict;
}

std::string Quoted(uint8_t character) {
  return "'" + std::string(1, static_cast<char>(character)) + "' (0x" + Hex(character, 2) + ")";
}

std::string Where(const MessagePicture& picture) {
  return "row " + std::to_string(picture.row) + ", column " + std::to_string(picture.column);
}

// The sentence for a fault of the picture that the text alone does not show.
std::optional<std::string> PictureSentence(const MessagePicture& picture) {
  switch (picture.fault) {
    case PictureFault::NoFont:
      return "It loaded no font into plane 2: the message is in the text buffer, but a VGA draws every character "
             "from the glyphs in plane 2, so a real card shows none of it (the bench's pictures fall back to a "
             "console font; the verdict does not).";
    case PictureFault::BlankGlyph:
      return "The font it loaded into plane 2 has no pixel for " + Quoted(picture.cell.character) + " at " +
             Where(picture) + " (counted from 0): that character shows as a blank cell.";
    case PictureFault::SameColours:
      return Quoted(picture.cell.character) + " at " + Where(picture) + " (counted from 0) has attribute 0x" +
             Hex(picture.cell.attribute, 2) + ", whose foreground and background are both #" +
             Hex(picture.colour, 6) + " through the attribute palette and the DAC: the text does not show.";
    case PictureFault::None:
    case PictureFault::TextMissing:
    case PictureFault::GraphicsMode:
    case PictureFault::DisplayOff:
      break;
  }
  return std::nullopt;
}

std::string LastConsoleLine(const std::string& console) {
  std::string last;
  std::string line;
  for (const char c : console + "\n") {
    if (c == '\n') {
      const std::size_t end = line.find_last_not_of(" \r");
      if (end != std::string::npos) last = line.substr(0, end + 1);
      line.clear();
    } else {
      line += c;
    }
  }
  return last;
}

}  // namespace

std::optional<MessageCells> FindMessageCells(const TextScreen& screen, const std::string& message) {
  std::optional<std::string> line = LastTextLine(message);
  if (!line) return std::nullopt;
  if (line->size() > TextScreen::kColumns) line = line->substr(line->size() - TextScreen::kColumns);
  MessageCells cells;
  cells.length = static_cast<unsigned>(line->size());
  const std::string run = ScreenAsOneRun(screen);
  for (std::size_t at = run.find(*line); at != std::string::npos; at = run.find(*line, at + 1)) {
    cells.starts.push_back(static_cast<unsigned>(at));
  }
  return cells;
}

std::optional<bool> MessageOnScreen(const TextScreen& screen, const std::string& message) {
  const std::optional<MessageCells> cells = FindMessageCells(screen, message);
  if (!cells) return std::nullopt;
  return !cells->starts.empty();
}

MessagePicture JudgeMessagePicture(const VgaController& controller, const TextScreen& screen,
                                   const std::string& message) {
  MessagePicture verdict;
  const std::optional<MessageCells> cells = FindMessageCells(screen, message);
  if (!cells) return verdict;
  verdict.shown = false;
  if (cells->starts.empty()) {
    verdict.fault = PictureFault::TextMissing;
  } else if (!controller.InTextMode()) {
    verdict.fault = PictureFault::GraphicsMode;
  } else if (!controller.DisplayEnabled()) {
    verdict.fault = PictureFault::DisplayOff;
  }
  if (verdict.fault != PictureFault::None) return verdict;
  const std::array<std::optional<GlyphFont>, 2> fonts{controller.LoadedFont(false), controller.LoadedFont(true)};
  const std::array<uint32_t, 16> palette = controller.TextPalette();
  std::optional<MessagePicture> first;
  for (const unsigned start : cells->starts) {
    MessagePicture place = JudgeCells(screen, fonts, palette, start, cells->length);
    if (place.shown == true) return place;
    if (!first) first = place;
  }
  return *first;
}

std::vector<std::string> ShadowingReasons(const Machine& machine, EFI_STATUS initVideo) {
  if (!machine.cpu.IsAmd() && initVideo == EFI_LOAD_ERROR) {
    const CpuidResult leaf0 = machine.cpu.PeekCpuid(0);
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    for (char& c : vendor) c = (c >= 0x20 && c <= 0x7E) || c == 0 ? c : '?';
    return {"The processor is not AMD's (CPUID vendor \"" + std::string(vendor) +
            "\"): it has no SYSCFG and no RdDram/WrDram bits in its fixed-range MTRRs, so the module cannot "
            "shadow the option ROM at 0xC0000 and runs nothing (InitVideo reports EFI_LOAD_ERROR). Such a "
            "processor's chipset shadows the legacy region, which the module does not program."};
  }
  if (machine.cpu.IsAmd() && initVideo == EFI_NOT_FOUND &&
      (machine.cpu.PeekMsr(Processor::kMsrSyscfg) & Processor::kSyscfgMtrrFixDramEn) == 0) {
    return {"SYSCFG (MSR 0xC0010010) has MtrrFixDramEn (bit 18) clear: the RdDram/WrDram bits the module sets "
            "in the fixed-range MTRRs send nothing to DRAM, so no copy of the option ROM stays at 0xC0000 and "
            "its signature is not found there (InitVideo reports EFI_NOT_FOUND). The platform must set "
            "MtrrFixDramEn before the module runs (the board's `syscfg`)."};
  }
  return {};
}

VgaBiosTraces ReadVgaBiosTraces(const Machine& machine) {
  VgaBiosTraces traces;
  traces.int10Offset = PeekWord(machine, kInt10Vector);
  traces.int10Segment = PeekWord(machine, kInt10Vector + 2);
  traces.shadowedBytes = machine.memory.PeekDram(kShadowBase + 2) * kRomBlock;
  const uint16_t pcir = PeekWord(machine, kShadowBase + kPcirPointer);
  const uint32_t at = kShadowBase + pcir;
  const bool named = pcir != 0 && pcir + 8u <= traces.shadowedBytes && machine.memory.PeekDram(at) == 'P' &&
                     machine.memory.PeekDram(at + 1) == 'C' && machine.memory.PeekDram(at + 2) == 'I' &&
                     machine.memory.PeekDram(at + 3) == 'R';
  if (named) {
    traces.romVendor = PeekWord(machine, at + 4);
    traces.romDevice = PeekWord(machine, at + 6);
  }
  return traces;
}

std::vector<std::string> BlankScreenReasons(const Machine& machine, const VgaController* controller,
                                            const VgaBiosTraces& traces, const MessagePicture& picture) {
  std::vector<std::string> reasons;
  // Nothing the VGA BIOS did matters where its controller decodes neither
  // the legacy window nor the VGA ports; where the module refused to run it
  // for that, nothing else is to be said.
  if (controller != nullptr && !controller->MemoryDecode()) {
    reasons.push_back("The module left the controller's memory decoding off (Command 0x" +
                      Hex(controller->Command(), 4) +
                      "): one of its memory BARs could not be placed in the pools and would otherwise answer over "
                      "addresses the platform uses, so neither the legacy VGA window 0xA0000-0xBFFFF nor its "
                      "expansion ROM reaches the controller.");
  }
  if (controller != nullptr && !controller->IoDecode()) {
    reasons.push_back("The module left the controller's I/O decoding off (Command 0x" +
                      Hex(controller->Command(), 4) +
                      "): one of its I/O BARs could not be placed and would otherwise answer ports another decoder "
                      "answers, so the VGA ports 0x3B0-0x3DF do not reach the controller.");
  }
  if (!reasons.empty() && mVideoDevice.RomExecuted == 0) {
    reasons.push_back("InitVideo therefore ran no video BIOS and did not report success.");
    return reasons;
  }
  const uint32_t handler = uint32_t{traces.int10Segment} * 16 + traces.int10Offset;
  const bool hooked = traces.shadowedBytes != 0 && handler >= kShadowBase && handler < kShadowBase + traces.shadowedBytes;
  if (!hooked) {
    reasons.push_back("The VGA BIOS did not hook INT 10h (the vector holds " + Hex(traces.int10Segment, 4) + ":" +
                      Hex(traces.int10Offset, 4) + ", outside its image at " + Hex(kShadowSegment, 4) +
                      ":0000): its initialisation gave up, so the module's teletype calls reached no video BIOS.");
  }
  if (controller != nullptr && traces.romVendor && traces.romDevice &&
      (*traces.romVendor != controller->Identity().vendorId || *traces.romDevice != controller->Identity().deviceId)) {
    reasons.push_back("The image is built for PCI " + Hex(*traces.romVendor, 4) + ":" + Hex(*traces.romDevice, 4) +
                      " and the controller is " + Hex(controller->Identity().vendorId, 4) + ":" +
                      Hex(controller->Identity().deviceId, 4) +
                      "; a VGA BIOS gives up on a device it was not built for: give the controller the IDs of the "
                      "image's PCI data structure.");
  }
  if (controller != nullptr && !controller->UndefinedRegisterReads().empty()) {
    reasons.push_back("It read registers this controller does not have (they read 0xFF), looking for a chip the "
                      "bench does not model: " + UndefinedRegisters(*controller) + ".");
  }
  if (!machine.io.UnansweredByEmulator().empty()) {
    reasons.push_back("It used ports that nothing on this board answers (a device it looked for and did not find): " +
                      UnansweredPorts(machine) + ".");
  }
  const std::optional<std::string> drawn = PictureSentence(picture);
  if (VgaRegisterWritesByEmulator(machine) == 0) {
    reasons.push_back("It never wrote a VGA register (ports 0x3B0-0x3DF): it set no video mode.");
  } else if (hooked && controller != nullptr && !controller->InTextMode()) {
    reasons.push_back("It left the controller in a graphics mode: it set no text mode, and the bench shows the "
                      "text screen only.");
  } else if (hooked && controller != nullptr && !controller->DisplayEnabled()) {
    reasons.push_back("It left the display off (the sequencer's screen-off bit, or the attribute controller not "
                      "driving the display).");
  } else if (hooked && !drawn) {
    reasons.push_back("It hooked INT 10h and set a text mode, but the message is not in the text the controller "
                      "shows.");
  }
  if (drawn) reasons.push_back(*drawn);
  const std::string last = LastConsoleLine(machine.io.DebugConsole());
  if (!last.empty()) reasons.push_back("Its debug console ends: \"" + last + "\"");
  return reasons;
}

}  // namespace bench
