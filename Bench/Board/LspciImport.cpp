/*
 * Turns the text of lspci -vvnn, with or without a hex dump, into a BoardSpec plus notes on each
 * default that was taken. Parser reads the text line by line into a flat vector of Function
 * records and throws BoardFileError with the line number at the first thing it can't accept.
 * TreeBuilder then takes that vector over, checks that locations and bus ranges fit together, and
 * builds the nested nodes from bus 0 downwards by following each bridge's secondary bus. Its steps
 * share indexes, the VGA BIOS image and the integrated-controller flag, so they depend on the
 * order in Build. ImportLspci runs both halves, and ImportLspciFile reads the text from disk
 * first.
 */
#include "Bench/Board/LspciImport.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "Bench/Board/BoardToml.h"
#include "Bench/Board/RealMachine.h"
#include "Bench/MemoryMap.h"
#include "Firmware/Images.h"

namespace bench {
namespace {

constexpr unsigned kMaxBus = 0xFF;
// The first 256 bytes are what Function stores. The 4096 of the extended space only bounds the row
// offsets a dump may show: rows from 0x100 up are checked for form and then dropped.
constexpr unsigned kStandardHeaderBytes = 256;
constexpr unsigned kExtendedHeaderBytes = 4096;
constexpr uint8_t kHeaderTypeRegister = 0x0E;
constexpr uint8_t kRomBarRegister = 0x30;
constexpr uint8_t kIoBaseRegister = 0x1C;
constexpr uint8_t kPrefetchableBaseRegister = 0x24;
constexpr uint8_t kPrimaryBusRegister = 0x18, kSecondaryBusRegister = 0x19, kSubordinateBusRegister = 0x1A;
constexpr uint32_t kClassIde = 0x0101;
constexpr uint32_t kClassHostBridge = 0x0600;
constexpr uint8_t kDisplayBaseClass = 0x03;
// 1T. Size compares against this limit divided by the unit, so a large count can't overflow before
// it is refused.
constexpr uint64_t kMaximumBarSize = 1ull << 40;
// The byte at 0xFED81682 that lets the module probe the integrated
// controller at 0:1.0 (0 switches it off).
constexpr uint8_t kIntegratedGraphicsOn = 1;

// Where an AMD root complex's IDs name the processor family.
struct RootComplex {
  uint16_t vendor;
  uint16_t device;
  CpuModel cpu;
  const char* name;
};
// ChooseCpu compares vendor and device exactly and takes the first match. A root complex that
// isn't listed falls back to family 17h with a note, so a new entry changes which processor such
// dumps get.
constexpr RootComplex kRootComplexes[] = {
    {0x1022, 0x9600, CpuModel::AmdFamily15h, "RS780/760G host bridge (AM3+ FX)"},
    {0x1002, 0x5A10, CpuModel::AmdFamily15h, "RD890 host bridge"},
    {0x1002, 0x5A12, CpuModel::AmdFamily15h, "RD890/990X host bridge"},
    {0x1002, 0x5A14, CpuModel::AmdFamily15h, "RD9x0/990FX/970 host bridge"},
    {0x1022, 0x1410, CpuModel::AmdFamily15h, "family 15h models 10h-1fh (Trinity/Richland) root complex"},
    {0x1022, 0x1422, CpuModel::AmdFamily15h, "family 15h models 30h-3fh (Kaveri) root complex"},
    {0x1022, 0x1576, CpuModel::AmdFamily15h, "family 15h models 60h-6fh (Carrizo) root complex"},
    {0x1022, 0x15B0, CpuModel::AmdFamily15h, "family 15h models 70h-7fh (Stoney) root complex"},
    {0x1022, 0x1450, CpuModel::AmdFamily17h, "family 17h models 00h-0fh (Zen) root complex"},
    {0x1022, 0x15D0, CpuModel::AmdFamily17h, "family 17h Raven/Picasso root complex"},
    {0x1022, 0x1480, CpuModel::AmdFamily17h, "family 17h models 30h/70h (Starship/Matisse) root complex"},
    {0x1022, 0x1630, CpuModel::AmdFamily17h, "family 17h Renoir/Lucienne root complex"},
};

// The digits argument is a minimum width: Hex(1, 2) gives "01", while Hex(0x100, 2) gives "100" in
// full. The buffer holds the 16 digits of a full 64-bit value and the terminator.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Picks the largest unit that divides the size without remainder, so the text stays exact: 131072
// gives "128K", and 1.5 GiB gives "1536M" because it isn't a whole number of G. Sizes that no unit
// divides, and 0, come out as plain bytes.
std::string SizeText(uint64_t size) {
  static constexpr std::pair<uint64_t, char> kUnits[] = {{1ull << 40, 'T'}, {1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'}};
  for (const auto& [unit, suffix] : kUnits) {
    if (size >= unit && size % unit == 0) return std::to_string(size / unit) + suffix;
  }
  return std::to_string(size);
}

// The cast matters: isxdigit is undefined for negative values, which a plain char holds for
// non-ASCII bytes where char is signed.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Hex digits at text[pos..pos+count) exactly; nullopt otherwise.
std::optional<uint32_t> HexAt(std::string_view text, std::size_t pos, std::size_t count) {
  // Running past the end counts as no match, so callers can probe a position without first
  // checking the line's length. The result is 32 bits wide, hence at most eight digits; the
  // callers here ask for one to four.
  if (pos + count > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!IsHex(c)) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return value;
}

// A run of hex digits from pos (at least one); advances pos. 64-bit values
// only: longer runs are refused.
std::optional<uint64_t> HexRun(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  while (end < text.size() && IsHex(text[end])) ++end;
  // Sixteen digits fill 64 bits exactly. On failure pos keeps its old value, so the caller's
  // position is still valid.
  if (end == pos || end - pos > 16) return std::nullopt;
  uint64_t value = 0;
  for (std::size_t i = pos; i < end; ++i) value = value * 16 + *HexAt(text, i, 1);
  pos = end;
  return value;
}

// substr shortens the count when the text is shorter than the prefix, so a short line compares
// unequal instead of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Dropping '\r' lets dumps with CRLF line ends parse like others, and a line of blanks becomes
// empty, which Parse skips.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The brackets lspci puts after a region or a window: [disabled],
// [virtual], [size=256M], [16-bit], ...
struct Flags {
  bool isVirtual = false;
  bool disabled = false;
  // Kept as text because Parser::Size converts it, and can name the line and field when it is
  // malformed.
  std::optional<std::string> size;
  std::optional<unsigned> bits;
};

// Goes from bracket to bracket, so the flags may stand in any order and unknown ones are passed
// over. "[disabled] [size=256M]" sets disabled and size "256M". A bracket that isn't closed ends
// the scan with what was found so far, and a later size or width replaces an earlier one.
Flags ReadFlags(std::string_view text) {
  Flags flags;
  std::size_t pos = 0;
  while ((pos = text.find('[', pos)) != std::string_view::npos) {
    const std::size_t end = text.find(']', pos);
    if (end == std::string_view::npos) break;
    const std::string_view inside = text.substr(pos + 1, end - pos - 1);
    if (inside == "virtual") flags.isVirtual = true;
    if (inside == "disabled") flags.disabled = true;
    if (StartsWith(inside, "size=")) flags.size = std::string(inside.substr(5));
    if (inside == "16-bit") flags.bits = 16;
    if (inside == "32-bit") flags.bits = 32;
    if (inside == "64-bit") flags.bits = 64;
    pos = end + 1;
  }
  return flags;
}

// A region that passed the checks of RegionLine. The line number stays with it because
// IndexBridges can still refuse the region once the "Bus:" line is known.
struct Region {
  unsigned line = 0;
  BarSpec bar;
};

// What an "Expansion ROM" line says. isVirtual leaves open whether the function has a ROM BAR at
// all; TreeBuilder::Rom decides that.
struct RomLine {
  unsigned line = 0;
  uint64_t size = 0;
  bool isVirtual = false;
};

// The bus numbers the bridge held when the dump was taken. They give the tree its shape, and are
// written to the board only with keepBusNumbers.
struct BusLine {
  unsigned line = 0;
  unsigned primary = 0;
  unsigned secondary = 0;
  unsigned subordinate = 0;
};

// One function's block of the dump.
struct Function {
  unsigned line = 0;  // of its header
  unsigned domain = 0;
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
  // Set together with deviceId or not at all, so code that tests one may dereference the other.
  std::optional<uint16_t> vendorId;
  std::optional<uint16_t> deviceId;
  // 24 bits as in configuration space: base class, subclass, programming interface. "[0300]"
  // without a prog-if becomes 0x030000.
  uint32_t classCode = 0;
  uint8_t revision = 0;
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
  // Indexed by BAR number. A 64-bit region fills its own slot and leaves the next one empty, and
  // RegionLine refuses anything that would go there.
  std::array<std::optional<Region>, 6> regions;
  std::vector<unsigned> ignoredRegions;  // legacy IDE ports: no BAR
  unsigned virtualRegions = 0;
  std::optional<RomLine> rom;
  std::optional<BusLine> busLine;
  std::optional<unsigned> ioWindowBits;
  std::optional<unsigned> prefetchableWindowBits;
  std::array<uint8_t, kStandardHeaderBytes> config{};
  // Marks the bytes a hex dump row supplied. Bytes in config without a mark are zero from
  // initialisation and say nothing about the device, so Knows has to be asked before Config or
  // config is read.
  std::bitset<kStandardHeaderBytes> known;
  // Counts indented lines, capability lines included. Parse uses it to tell a real last block from
  // one that was cut off after its header.
  unsigned attributeLines = 0;
  // 0 means no indented line was seen yet; a real indent is at least 1.
  std::size_t attributeIndent = 0;  // of its first indented line

  std::string Location() const {
    return Hex(bus, 2) + ":" + Hex(device, 2) + "." + std::to_string(function);
  }
  // True only if each byte of the register was dumped. reg + size has to stay within 256.
  bool Knows(uint8_t reg, unsigned size) const {
    for (unsigned i = 0; i < size; ++i) {
      if (!known[reg + i]) return false;
    }
    return true;
  }
  // Configuration space is little-endian: the bytes 22 10 at offset 0 read as 0x1022.
  uint32_t Config(uint8_t reg, unsigned size) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint32_t{config[reg + i]} << (8 * i);
    return value;
  }
  // The mask removes the multi-function bit, so 0x81 is a bridge like 0x01. The dumped header type
  // decides where it exists, even against a "Bus:" line; without a dump, having a "Bus:" line is
  // the only sign.
  bool IsBridge() const {
    if (Knows(kHeaderTypeRegister, 1)) return (config[kHeaderTypeRegister] & 0x7F) == 1;
    return busLine.has_value();
  }
  bool IsDisplay() const { return (classCode >> 16) == kDisplayBaseClass; }
};

// Reads the text into Function records and judges each line by itself or within its block. Rules
// that span several devices belong to TreeBuilder, which keeps a reference to the parser to report
// errors through Fail.
class Parser {
 public:
  Parser(std::string fileName) : fileName_(std::move(fileName)) {}

  // Being noreturn matters to the callers: code after a failed check may dereference the optional
  // or use the value that was just tested.
  [[noreturn]] void Fail(unsigned line, const std::string& field, const std::string& message) const {
    throw BoardFileError(fileName_, line, field, message);
  }

  struct HeaderLine {
    Function function;
    // Kept apart from the domain number because "0000:00:01.0" and "00:01.0" both give domain 0,
    // and only this flag tells the two output styles apart.
    bool domainGiven = false;
  };

  std::vector<Function> Parse(std::string_view text) {
    std::vector<Function> functions;
    bool inBlock = false;
    bool domains = false;
    unsigned number = 0;
    std::size_t start = 0;
    // A missing final line break is taken as a sign of a cut-off dump. Empty text passes here and
    // fails below for having no device header. The check also guarantees that the search for '\n'
    // in the loop finds one, so end is never npos and start = end + 1 can't wrap.
    if (!text.empty() && text.back() != '\n') {
      const unsigned lines = static_cast<unsigned>(std::count(text.begin(), text.end(), '\n')) + 1;
      Fail(lines, "(file)", "truncated: the last line ends without a line break");
    }
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line = TrimRight(text.substr(start, end - start));
      start = end + 1;
      ++number;
      // lspci ends each block with an empty line, but some versions print
      // one inside a capability too: a block ends at the next header.
      if (line.empty()) continue;
      if (line.front() != ' ' && line.front() != '\t') {
        // Header has to be tried before HexRow. "00:01.0 VGA ..." also starts with two hex digits
        // and a colon, so HexRow would take it for row 00 and fail on its bytes. The reverse can't
        // happen: the first token of a hex row, "00:", has no dot.
        if (std::optional<HeaderLine> header = Header(line, number)) {
          if (functions.empty()) {
            domains = header->domainGiven;
          } else if (header->domainGiven != domains) {
            // The first header sets the style for the whole dump; a change of style means the
            // output of two lspci runs was joined.
            Fail(number, header->function.Location(),
                 "mixed output: some device headers carry a domain (lspci -D) and some do not");
          }
          functions.push_back(header->function);
          inBlock = true;
          continue;
        }
        if (inBlock && HexRow(line, number, functions.back())) continue;
        if (!inBlock) {
          Fail(number, "(line)",
               "not lspci -vvnn output: expected a device header like "
               "\"00:01.0 VGA compatible controller [0300]: ... [1002:9874]\"");
        }
        // A line without indentation inside a block is the rest of a line
        // that an error message (pcilib's, on standard error) split.
        continue;
      }
      if (!inBlock) Fail(number, "(line)", "an indented line before the first device header");
      // The device's own lines are the least indented of its block; deeper
      // ones belong to a capability (an SR-IOV capability lists regions of
      // its own, which are no BARs of the function).
      Function& fn = functions.back();
      // Tabs and spaces count as one character each. The first indented line of a block sets the
      // level for the device's own lines, and any deeper line is counted but not interpreted.
      const std::size_t indent = line.size() - TrimLeft(line).size();
      if (fn.attributeIndent == 0) fn.attributeIndent = indent;
      if (indent > fn.attributeIndent) {
        ++fn.attributeLines;
        continue;
      }
      Attribute(TrimLeft(line), number, fn);
    }
    if (functions.empty()) Fail(number, "(file)", "no device header: not lspci -vvnn output");
    // Only the last block can be cut off at the end of the text, so only it is checked. A block
    // with hex rows but no indented lines is accepted.
    if (functions.back().attributeLines == 0 && !functions.back().known.any()) {
      Fail(functions.back().line, functions.back().Location(), "truncated: the last device's block is empty");
    }
    return functions;
  }

 private:
  // "[dddd:]bb:dd.f Class name [cccc]: Vendor Device [vvvv:dddd] (rev rr) (prog-if pp [...])".
  std::optional<HeaderLine> Header(std::string_view line, unsigned number) const {
    const std::size_t pos = std::min(line.find(' '), line.size());
    const std::string_view token = line.substr(0, pos);
    const std::size_t dot = token.rfind('.');
    // The function number has to be exactly one digit after the last dot. Returning nullopt means
    // "not a header" and lets Parse try the line as something else; once the location has parsed,
    // problems are reported with Fail instead.
    if (dot == std::string_view::npos || dot + 2 != token.size() || !std::isdigit(static_cast<unsigned char>(token[dot + 1]))) {
      return std::nullopt;
    }
    std::vector<uint64_t> parts;
    // Splits what stands before the dot at its colons: "0000:00:01.0" gives the parts 0, 0, 1 and
    // "00:01.0" gives 0, 1. Bus and device are therefore counted from the end, and a third part in
    // front is the domain.
    for (std::size_t at = 0; at < dot;) {
      std::size_t end = at;
      const std::optional<uint64_t> value = HexRun(token, end);
      if (!value || (end != dot && token[end] != ':')) return std::nullopt;
      parts.push_back(*value);
      at = end + (end == dot ? 0 : 1);
      if (end == dot) break;
    }
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    const unsigned function = static_cast<unsigned>(token[dot + 1] - '0');
    HeaderLine header;
    Function& fn = header.function;
    fn.line = number;
    header.domainGiven = parts.size() == 3;
    fn.domain = header.domainGiven ? static_cast<unsigned>(parts[0]) : 0;
    const uint64_t bus = parts[parts.size() - 2];
    const uint64_t device = parts.back();
    // Clamped so that narrowing can't wrap a huge number into a valid one. The range checks below
    // use the full 64-bit values and refuse such a header.
    fn.bus = static_cast<unsigned>(std::min<uint64_t>(bus, 0xFFFF));
    fn.device = static_cast<unsigned>(std::min<uint64_t>(device, 0xFF));
    fn.function = function;
    const std::string location(line.substr(0, pos));
    if (bus > kMaxBus) Fail(number, location, "bus " + Hex(bus, 2) + ": more than 256 buses (numbers 00-ff)");
    if (device > 31 || function > 7) Fail(number, location, "not a device.function within 00-1f.0-7");
    const std::string_view rest = line.substr(pos);
    // The class: the first "[cccc]:".
    std::size_t classAt = std::string_view::npos;
    for (std::size_t i = rest.find('['); i != std::string_view::npos; i = rest.find('[', i + 1)) {
      // A "[1002:9874]" pair can't match, because a colon follows its four digits where "]:" is
      // wanted. HexAt comes first in the condition: its success proves the line reaches i + 5,
      // which substr needs in order not to throw.
      if (HexAt(rest, i + 1, 4) && rest.substr(i + 5, 2) == "]:") {
        classAt = i;
        break;
      }
    }
    if (classAt == std::string_view::npos) {
      Fail(number, location, "the header has no numeric class \"[cccc]:\" (lspci must run with -nn)");
    }
    // The shift leaves the low byte free for the programming interface, which is added below:
    // class 0101 with prog-if 8a becomes 0x01018a.
    fn.classCode = *HexAt(rest, classAt + 1, 4) << 8;
    // Vendor and device: the last "[vvvv:dddd]" after the class. A header
    // cut short has none; the hex dump may still give them.
    const std::string_view names = rest.substr(classAt + 7);
    // Searches backwards because vendor and device names may contain brackets of their own. The
    // test for i == 0 ends the loop; i - 1 would wrap there and start the search again from the
    // end.
    for (std::size_t i = names.rfind('['); i != std::string_view::npos; i = i == 0 ? std::string_view::npos : names.rfind('[', i - 1)) {
      const auto vendor = HexAt(names, i + 1, 4);
      const auto id = HexAt(names, i + 6, 4);
      // vendor and id come first so that the two substr calls run only when the text is known to
      // reach them.
      if (vendor && id && names.substr(i + 5, 1) == ":" && names.substr(i + 10, 1) == "]") {
        fn.vendorId = static_cast<uint16_t>(*vendor);
        fn.deviceId = static_cast<uint16_t>(*id);
        break;
      }
    }
    if (const std::size_t rev = names.find("(rev "); rev != std::string_view::npos) {
      if (const auto value = HexAt(names, rev + 5, 2)) fn.revision = static_cast<uint8_t>(*value);
    }
    // A missing prog-if leaves 0, but a malformed one is an error, since LegacyIdePort later
    // decides from these bits whether a region without a size is acceptable.
    if (const std::size_t progIf = names.find("(prog-if "); progIf != std::string_view::npos) {
      const auto value = HexAt(names, progIf + 9, 2);
      if (!value) Fail(number, location, "\"(prog-if\" without two hex digits");
      fn.classCode |= *value;
    }
    return header;
  }

  // "00: 22 10 30 16 ..." (offsets of three digits with -xxxx).
  bool HexRow(std::string_view line, unsigned number, Function& fn) const {
    const std::size_t colon = line.find(':');
    if (colon != 2 && colon != 3) return false;
    const auto offset = HexAt(line, 0, colon);
    if (!offset) return false;
    std::array<uint8_t, 16> bytes{};
    std::size_t pos = colon + 1;
    // Each byte takes a space and two digits, so pos moves by 3 and ends at the line's length if
    // the row has exactly 16. In row "10:" the third byte belongs to register 0x12.
    for (uint8_t& byte : bytes) {
      const auto value = line.substr(pos, 1) == " " ? HexAt(line, pos + 1, 2) : std::nullopt;
      if (!value) Fail(number, fn.Location(), "a hex dump row without its 16 bytes");
      byte = static_cast<uint8_t>(*value);
      pos += 3;
    }
    if (pos != line.size()) Fail(number, fn.Location(), "a hex dump row with more than 16 bytes");
    if (*offset % 16 != 0 || *offset >= kExtendedHeaderBytes) {
      Fail(number, fn.Location(), "hex dump offset " + Hex(*offset, 2) + " is not a row of configuration space");
    }
    // Marks the bytes as known along with storing them, which is what lets IsBridge, MultiFunction
    // and the register checks of TreeBuilder prefer the dump to the printed text.
    if (*offset < kStandardHeaderBytes) {
      for (unsigned i = 0; i < 16; ++i) {
        fn.config[*offset + i] = bytes[i];
        fn.known[*offset + i] = true;
      }
    }
    return true;
  }

  // Reads a decimal count and an optional K, M, G or T. "256M" leaves the suffix "M" and gives 256
  // * 2^20 = 0x10000000.
  uint64_t Size(const std::string& text, unsigned number, const std::string& field) const {
    std::size_t used = 0;
    uint64_t value = 0;
    try {
      value = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
      Fail(number, field, "size '" + text + "' is not a number");
    }
    uint64_t scale = 1;
    const std::string suffix = text.substr(used);
    if (suffix == "K") scale = 1ull << 10;
    else if (suffix == "M") scale = 1ull << 20;
    else if (suffix == "G") scale = 1ull << 30;
    else if (suffix == "T") scale = 1ull << 40;
    else if (!suffix.empty()) Fail(number, field, "size '" + text + "' has an unknown unit");
    // The limit is divided by the unit before anything is multiplied, so the products that follow
    // can't overflow. A power of two has a single bit set, which makes x & (x - 1) zero: 128K
    // passes, 3M is refused. 0 would pass that bit test and is therefore tested by itself.
    if (value == 0 || value > kMaximumBarSize / scale || ((value * scale) & (value * scale - 1)) != 0) {
      Fail(number, field, "size " + text + " is not a power of two up to 1T");
    }
    return value * scale;
  }

  // Sorts one of the device's own lines by how it begins. The line arrives without its
  // indentation, and unknown lines count towards attributeLines but change nothing else.
  void Attribute(std::string_view line, unsigned number, Function& fn) {
    ++fn.attributeLines;
    if (StartsWith(line, "Region ")) return RegionLine(line, number, fn);
    if (StartsWith(line, "Expansion ROM at ") || StartsWith(line, "[virtual] Expansion ROM at ")) {
      return RomAttribute(line, number, fn);
    }
    if (StartsWith(line, "Bus: primary=")) return BusAttribute(line, number, fn);
    if (StartsWith(line, "Subsystem: ")) {
      // The IDs are in the last bracket, after names that may have brackets too. If they can't be
      // read, the subsystem IDs stay 0 and the import goes on.
      const std::size_t open = line.rfind('[');
      const auto vendor = open != std::string_view::npos ? HexAt(line, open + 1, 4) : std::nullopt;
      const auto id = open != std::string_view::npos ? HexAt(line, open + 6, 4) : std::nullopt;
      if (vendor && id) {
        fn.subsystemVendorId = static_cast<uint16_t>(*vendor);
        fn.subsystemId = static_cast<uint16_t>(*id);
      }
      return;
    }
    // Stays empty if the line shows no width; BridgeState then uses the hex dump or a default.
    if (StartsWith(line, "I/O behind bridge:")) fn.ioWindowBits = ReadFlags(line).bits;
    if (StartsWith(line, "Prefetchable memory behind bridge:")) fn.prefetchableWindowBits = ReadFlags(line).bits;
    // Everything else (control, status, interrupt, capabilities, drivers)
    // says nothing the board needs.
  }

  // "Region 0: Memory at e0000000 (64-bit, prefetchable) [size=256M]",
  // "Region 4: I/O ports at e000 [disabled] [size=256]", "[virtual]" ones,
  // addresses "<unassigned>" or "<ignored>".
  void RegionLine(std::string_view line, unsigned number, Function& fn) {
    const std::string field = fn.Location() + " " + std::string(line.substr(0, 8));
    if (line.size() < 10 || !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ':') {
      Fail(number, fn.Location(), "a Region line without \"Region N:\"");
    }
    const unsigned index = static_cast<unsigned>(line[7] - '0');
    std::string_view rest = TrimLeft(line.substr(9));
    // Read from the whole rest of the line, so "[virtual]" is noticed wherever it stands.
    const Flags flags = ReadFlags(rest);
    if (StartsWith(rest, "[virtual] ")) rest.remove_prefix(10);
    // Comes before the slot checks: a virtual region takes no BAR, so it may not collide with a
    // real region of the same number.
    if (flags.isVirtual) {
      // The kernel's record of a resource no BAR register holds.
      ++fn.virtualRegions;
      return;
    }
    constexpr unsigned slots = 6;  // a bridge's two are checked with its "Bus:" line
    if (index >= slots) Fail(number, field, "a function has BARs 0-5 only");
    if (fn.regions[index]) Fail(number, field, "region " + std::to_string(index) + " given twice (line " + std::to_string(fn.regions[index]->line) + ")");
    // A 64-bit BAR spans two registers, so region 1 can't exist beside a 64-bit region 0. The
    // check near the end of the method covers the same clash when the lower region is listed
    // second.
    if (index > 0 && fn.regions[index - 1] && fn.regions[index - 1]->bar.kind == BarKind::Memory64) {
      Fail(number, field, "this register is the upper half of the 64-bit region " + std::to_string(index - 1));
    }
    Region region;
    region.line = number;
    BarSpec& bar = region.bar;
    if (StartsWith(rest, "I/O ports at ")) {
      bar.kind = BarKind::Io;
    } else if (StartsWith(rest, "Memory at ")) {
      const std::size_t open = rest.find('(');
      const std::size_t close = rest.find(')', open == std::string_view::npos ? 0 : open);
      if (open == std::string_view::npos || close == std::string_view::npos) {
        Fail(number, field, "a memory region without its \"(32-bit, non-prefetchable)\" kind");
      }
      const std::string_view kind = rest.substr(open + 1, close - open - 1);
      const std::size_t comma = kind.find(", ");
      if (comma == std::string_view::npos) Fail(number, field, "unknown memory kind '" + std::string(kind) + "'");
      const std::string_view width = kind.substr(0, comma);
      const std::string_view fetch = kind.substr(comma + 2);
      if (width == "32-bit") {
        bar.kind = BarKind::Memory32;
      } else if (width == "64-bit") {
        bar.kind = BarKind::Memory64;
      } else if (width == "low-1M") {
        // Still a 32-bit register, but memoryTypeBits keeps the type field that was printed, here
        // 1 for "low-1M" and below 3 for "type 3", so that the board's BAR can show the same bits.
        bar.kind = BarKind::Memory32;
        bar.memoryTypeBits = 1;
      } else if (width == "type 3") {
        bar.kind = BarKind::Memory32;
        bar.memoryTypeBits = 3;
      } else {
        Fail(number, field, "unknown memory width '" + std::string(width) + "'");
      }
      if (fetch == "prefetchable") {
        bar.prefetchable = true;
      } else if (fetch != "non-prefetchable") {
        Fail(number, field, "unknown memory kind '" + std::string(kind) + "'");
      }
    } else {
      Fail(number, field, "neither \"Memory at\" nor \"I/O ports at\"");
    }
    // A size is missing legitimately only for a legacy IDE channel, which is recorded so that Node
    // can mention it in the comments. With a size given, an IDE region is treated like any other.
    if (!flags.size) {
      if (LegacyIdePort(fn, index)) {
        // A channel in compatibility mode decodes the fixed legacy ports;
        // the register is no BAR then.
        fn.ignoredRegions.push_back(index);
        return;
      }
      Fail(number, field, "a region without a size (\"[size=...]\")");
    }
    bar.size = Size(*flags.size, number, field);
    if (bar.kind == BarKind::Io && (bar.size < 4 || bar.size > kMaximumIoBarSize)) {
      Fail(number, field, "an I/O BAR decodes 4 to 256 bytes, not " + *flags.size);
    }
    // The low four bits of a memory BAR hold its type and prefetch flags, not address bits, so 16
    // bytes is the smallest size it can express.
    if (bar.kind != BarKind::Io && bar.size < 16) Fail(number, field, "a memory BAR decodes at least 16 bytes");
    // The size of a BAR is read from which address bits can be set. With 32 bits the largest power
    // of two that works is 2^31.
    if (bar.kind == BarKind::Memory32 && bar.size > (1ull << 31)) Fail(number, field, "a 32-bit BAR cannot exceed 2G");
    // The bounds test has to precede the next one, which reads regions[index + 1] and would run
    // past the array for region 5.
    if (bar.kind == BarKind::Memory64 && index + 1 >= slots) Fail(number, field, "a 64-bit BAR needs the next register too");
    if (bar.kind == BarKind::Memory64 && fn.regions[index + 1]) {
      Fail(number, field, "a 64-bit BAR needs the next register, which holds region " + std::to_string(index + 1));
    }
    // Stored only after all checks have passed. For a bridge, IndexBridges applies the tighter
    // limit of two BARs later.
    fn.regions[index] = region;
  }

  // Regions 0-1 (primary channel) and 2-3 (secondary) of an IDE controller
  // whose programming interface leaves that channel in compatibility mode.
  static bool LegacyIdePort(const Function& fn, unsigned index) {
    if ((fn.classCode >> 8) != kClassIde || index > 3) return false;
    const unsigned nativeBit = index < 2 ? 0x01 : 0x04;
    return (fn.classCode & nativeBit) == 0;
  }

  // "Expansion ROM at f7e00000 [disabled] [size=128K]", with "[virtual]"
  // before or after the address.
  void RomAttribute(std::string_view line, unsigned number, Function& fn) {
    const std::string field = fn.Location() + " Expansion ROM";
    if (fn.rom) Fail(number, field, "given twice (line " + std::to_string(fn.rom->line) + ")");
    const Flags flags = ReadFlags(line);
    if (!flags.size) Fail(number, field, "an expansion ROM without a size (\"[size=...]\")");
    RomLine rom;
    rom.line = number;
    rom.isVirtual = flags.isVirtual;
    rom.size = Size(*flags.size, number, field);
    // Only the upper limit is tested here. The lower limit of 2K waits for TreeBuilder::Rom, where
    // it is known whether the ROM ends up on the board.
    if (rom.size > PciFunction::kMaximumRomDecode) Fail(number, field, "an expansion ROM decodes at most 16M");
    fn.rom = rom;
  }

  // "Bus: primary=00, secondary=01, subordinate=01, sec-latency=0".
  void BusAttribute(std::string_view line, unsigned number, Function& fn) {
    const std::string field = fn.Location() + " Bus";
    if (fn.busLine) Fail(number, field, "given twice (line " + std::to_string(fn.busLine->line) + ")");
    BusLine bus;
    bus.line = number;
    // The pointers lead into the local bus, so the loop fills its fields by name, in whatever
    // order the line has them. Nothing reaches fn until all three were read and found in range.
    const std::pair<std::string_view, unsigned*> parts[] = {
        {"primary=", &bus.primary}, {"secondary=", &bus.secondary}, {"subordinate=", &bus.subordinate}};
    for (const auto& [name, out] : parts) {
      std::size_t pos = line.find(name);
      if (pos == std::string_view::npos) Fail(number, field, "no " + std::string(name.substr(0, name.size() - 1)) + " bus number");
      pos += name.size();
      const std::optional<uint64_t> value = HexRun(line, pos);
      if (!value) Fail(number, field, "the " + std::string(name.substr(0, name.size() - 1)) + " bus number is not hex");
      if (*value > kMaxBus) Fail(number, field, "bus " + Hex(*value, 2) + ": more than 256 buses (numbers 00-ff)");
      *out = static_cast<unsigned>(*value);
    }
    fn.busLine = bus;
  }

  std::string fileName_;
};

// From the functions of the dump to the board's tree.
class TreeBuilder {
 public:
  // Keeps references to the parser, the options and the output, so all three have to outlive the
  // builder. The functions are moved in and owned here, because the indexes store pointers into
  // the vector.
  TreeBuilder(const Parser& parser, std::vector<Function> functions, const LspciImportOptions& options,
              ImportedBoard& out)
      : parser_(parser), functions_(std::move(functions)), options_(options), out_(out) {}

  // The order is binding. SelectDomain erases elements and so has to run before pointers into
  // functions_ are stored. CheckLocations counts the functions that MultiFunction needs,
  // IndexBridges fills bridgeOf_ for everything after it, ChooseVbios provides the image Rom
  // copies, and Nodes sets integrated_, which Machine reads last.
  void Build() {
    SelectDomain();
    CheckLocations();
    IndexBridges();
    CheckEveryBusReached();
    CheckNesting(0, 0, kMaxBus);
    ChooseCpu();
    ChooseVbios();
    out_.board.rootBus = Nodes(0, "", 0);
    Machine();
  }

 private:
  void SelectDomain() {
    // Takes the domain of the first function in the dump, whichever number it has. front() is
    // valid because Parse refuses a dump without devices.
    const unsigned domain = functions_.front().domain;
    const auto others = std::ranges::count_if(functions_, [&](const Function& fn) { return fn.domain != domain; });
    if (others > 0) {
      out_.sources.defaults.push_back("domain " + Hex(domain, 4) + " only: the " + std::to_string(others) +
                                      " functions of other domains are not on the board (the module searches one hierarchy)");
      std::erase_if(functions_, [&](const Function& fn) { return fn.domain != domain; });
    }
  }

  void CheckLocations() {
    std::map<unsigned, const Function*> seen;
    for (const Function& fn : functions_) {
      // The two keys pack the location with different detail. For 01:02.3 the device key is 1 << 5
      // | 2 = 0x22, shared by all functions of the device, and the location key is 0x100 | 0x10 |
      // 3 = 0x113, which has to be unique.
      ++functionsOfDevice_[fn.bus << 5 | fn.device];
      const unsigned key = fn.bus << 8 | fn.device << 3 | fn.function;
      if (const auto [at, fresh] = seen.emplace(key, &fn); !fresh) {
        parser_.Fail(fn.line, fn.Location(), "the same location as line " + std::to_string(at->second->line) + " (a duplicate, or two dumps mixed)");
      }
    }
  }

  // A device with more than one function is multi-function; the hex dump's
  // header type says so where it is given.
  bool MultiFunction(const Function& fn) const {
    // Bit 7 of the header type is the multi-function flag. A dump may show it set even if only one
    // function is listed, so the register is preferred to the count. at() finds its key because
    // CheckLocations counted each function.
    if (fn.Knows(kHeaderTypeRegister, 1)) return (fn.config[kHeaderTypeRegister] & 0x80) != 0;
    return functionsOfDevice_.at(fn.bus << 5 | fn.device) > 1;
  }

  // Fills bridgeOf_, the map from a secondary bus to the bridge leading to it, and checks each
  // bridge by itself. How the ranges of different bridges relate is left to CheckNesting.
  void IndexBridges() {
    for (const Function& fn : functions_) {
      if (!fn.IsBridge()) continue;
      if (!fn.busLine) parser_.Fail(fn.line, fn.Location(), "a PCI-to-PCI bridge (header type 1) without its \"Bus:\" line");
      // lspci prints a bridge's regions before its "Bus:" line, so they are
      // held to the two BARs of a bridge here.
      for (unsigned index = 0; index < fn.regions.size(); ++index) {
        const std::optional<Region>& region = fn.regions[index];
        if (!region) continue;
        const std::string field = fn.Location() + " Region " + std::to_string(index);
        if (index >= 2) parser_.Fail(region->line, field, "a bridge has BARs 0-1 only");
        if (index == 1 && region->bar.kind == BarKind::Memory64) parser_.Fail(region->line, field, "a 64-bit BAR needs the next register too");
      }
      const BusLine& bus = *fn.busLine;
      // Such a bridge stays on the board as a node without children, because it isn't entered in
      // bridgeOf_.
      if (bus.secondary == 0 && bus.subordinate == 0) continue;  // not numbered: leads nowhere
      if (bus.primary != fn.bus) {
        parser_.Fail(bus.line, fn.Location() + " Bus", "primary=" + Hex(bus.primary, 2) + ", but the bridge sits on bus " + Hex(fn.bus, 2));
      }
      // Requiring the secondary bus to be higher than the bridge's own makes bus numbers rise at
      // each step down the tree. That rules out cycles, and the recursions in CheckNesting and
      // Nodes rely on it to end.
      if (bus.secondary <= fn.bus || bus.subordinate < bus.secondary) {
        parser_.Fail(bus.line, fn.Location() + " Bus",
                     "secondary=" + Hex(bus.secondary, 2) + ", subordinate=" + Hex(bus.subordinate, 2) +
                         ": a bridge's buses lie above its own and end at its subordinate bus");
      }
      // One bus can hang below one bridge only; otherwise its devices would appear in the tree
      // twice.
      if (const auto [at, fresh] = bridgeOf_.emplace(bus.secondary, &fn); !fresh) {
        parser_.Fail(bus.line, fn.Location() + " Bus", "secondary bus " + Hex(bus.secondary, 2) + " is claimed by " +
                                                            at->second->Location() + " (line " + std::to_string(at->second->busLine->line) + ") as well");
      }
    }
  }

  // Looking one level up is enough. The bridge found is itself a function on a lower bus and gets
  // the same check, so the chain has to end at bus 0. Without this, devices on an orphaned bus
  // would vanish from the board silently, since Nodes would not reach them.
  void CheckEveryBusReached() const {
    for (const Function& fn : functions_) {
      if (fn.bus != 0 && !bridgeOf_.contains(fn.bus)) {
        parser_.Fail(fn.line, fn.Location(), "bus " + Hex(fn.bus, 2) + ": no bridge leads to it (no \"Bus:\" line has secondary=" + Hex(fn.bus, 2) + ")");
      }
    }
  }

  // The bridges on a bus forward disjoint ranges inside the range
  // (secondary-subordinate) of the bridge that leads to the bus.
  void CheckNesting(unsigned bus, unsigned secondary, unsigned subordinate) const {
    std::vector<const Function*> bridges;
    for (const auto& [number, bridge] : bridgeOf_) {
      if (bridge->bus == bus) bridges.push_back(bridge);
    }
    std::ranges::sort(bridges, {}, [](const Function* fn) { return fn->busLine->secondary; });
    const Function* previous = nullptr;
    for (const Function* bridge : bridges) {
      const BusLine& range = *bridge->busLine;
      const std::string field = bridge->Location() + " Bus";
      // The secondary bus passed in is the bus being examined, so it counts as outside for bridges
      // below it. Under a bridge with buses 01-03, the ranges 02-02 and 03-03 fit, while 03-04
      // reaches outside. For the root the range is 00-ff.
      if (range.secondary <= secondary || range.subordinate > subordinate) {
        parser_.Fail(range.line, field, "buses " + Hex(range.secondary, 2) + "-" + Hex(range.subordinate, 2) +
                                            " reach outside " + Hex(secondary, 2) + "-" + Hex(subordinate, 2) +
                                            ", the buses of the bridge above it");
      }
      // With the bridges in ascending order, comparing neighbours is sufficient: each range starts
      // after the previous one ends, and so after all earlier ones too.
      if (previous != nullptr && range.secondary <= previous->busLine->subordinate) {
        parser_.Fail(range.line, field, "buses " + Hex(range.secondary, 2) + "-" + Hex(range.subordinate, 2) +
                                            " overlap those of " + previous->Location() + " (line " + std::to_string(previous->busLine->line) + ")");
      }
      CheckNesting(range.secondary, range.secondary, range.subordinate);
      previous = bridge;
    }
  }

  // Requires both the location 00:00.0 and the host bridge class, so a different device at that
  // address isn't used to choose the processor. Returns nullptr if there is none.
  const Function* RootComplex() const {
    for (const Function& fn : functions_) {
      if (fn.bus == 0 && fn.device == 0 && fn.function == 0 && (fn.classCode >> 8) == kClassHostBridge) return &fn;
    }
    return nullptr;
  }

  void ChooseCpu() {
    MachineConfig& machine = out_.board.machine;
    // An explicit choice is taken without an entry in the defaults, which list what the importer
    // decided by itself.
    if (options_.cpu) {
      machine.cpu = *options_.cpu;
      return;
    }
    const Function* root = RootComplex();
    if (root != nullptr && root->vendorId && root->deviceId) {
      for (const auto& known : kRootComplexes) {
        if (known.vendor == *root->vendorId && known.device == *root->deviceId) {
          machine.cpu = known.cpu;
          out_.sources.defaults.push_back("cpu = " + std::string(CpuModelName(known.cpu)) +
                                          ": the root complex 00:00.0 [" + Hex(known.vendor, 4) + ":" + Hex(known.device, 4) +
                                          "] is the " + known.name + " (--cpu sets another)");
          return;
        }
      }
    }
    // The fallback still gives a usable board, and the note says why the processor couldn't be
    // derived.
    machine.cpu = CpuModel::AmdFamily17h;
    const std::string what = root != nullptr && root->vendorId && root->deviceId
                                 ? "the root complex 00:00.0 [" + Hex(*root->vendorId, 4) + ":" + Hex(*root->deviceId, 4) + "] names no AMD family 15h or 17h part"
                                 : "the dump has no root complex at 00:00.0";
    out_.sources.defaults.push_back("cpu = amd-17h: " + what + " (--cpu sets another)");
  }

  // lspci shows the size of a ROM but not its content, so one image serves all display
  // controllers. vbiosName_ travels with it so that comments and notes can say which image was
  // used.
  void ChooseVbios() {
    if (options_.vbios) {
      vbios_ = *options_.vbios;
      vbiosName_ = "the --vbios image";
      return;
    }
    const auto sample = firmware::SampleVgaBios();
    vbios_.assign(sample.begin(), sample.end());
    vbiosName_ = "the built-in sample VGA BIOS";
  }

  bool Integrated(const Function& fn) const {
    return IsIntegratedController(fn.bus == 0, fn.device, fn.function, fn.classCode);
  }

  // Builds the nodes of one bus, and through Node those of the buses below it. Sorting by device *
  // 8 + function makes the board's order independent of the dump's. parentKey is the key of the
  // bridge above, empty for the root bus, and depth counts the bridges passed.
  std::vector<PciNodeSpec> Nodes(unsigned bus, const std::string& parentKey, unsigned depth) {
    std::vector<const Function*> onBus;
    for (const Function& fn : functions_) {
      if (fn.bus == bus) onBus.push_back(&fn);
    }
    std::ranges::sort(onBus, {}, [](const Function* fn) { return fn->device * 8 + fn->function; });
    std::vector<PciNodeSpec> nodes;
    for (const Function* fn : onBus) nodes.push_back(Node(*fn, parentKey, depth));
    return nodes;
  }

  PciNodeSpec Node(const Function& fn, const std::string& parentKey, unsigned depth) {
    PciNodeSpec node;
    node.device = static_cast<uint8_t>(fn.device);
    node.function = static_cast<uint8_t>(fn.function);
    std::vector<std::string> comment;
    comment.push_back(fn.Location() + " from line " + std::to_string(fn.line));
    PciIdentity& id = node.identity;
    // Three sources in order of preference: the header line, the hex dump, and finally 0000:0000.
    // The last two leave a comment, since the IDs then don't come from where a reader would look
    // for them.
    if (fn.vendorId) {
      id.vendorId = *fn.vendorId;
      id.deviceId = *fn.deviceId;
    } else if (fn.Knows(0, 4)) {
      id.vendorId = static_cast<uint16_t>(fn.Config(0, 2));
      id.deviceId = static_cast<uint16_t>(fn.Config(2, 2));
      comment.push_back("vendor and device from the hex dump: the header line was cut short");
    } else {
      id.vendorId = 0;
      id.deviceId = 0;
      comment.push_back("vendor and device unknown (the header line was cut short): 0000:0000 taken");
    }
    id.classCode = fn.classCode;
    id.revision = fn.revision;
    const bool bridge = fn.IsBridge();
    // Put together from what the other methods decided, not copied from the dump, so it is right
    // without a dump too: a bridge on a multi-function device gets 0x81.
    id.headerType = static_cast<uint8_t>((bridge ? 1 : 0) | (MultiFunction(fn) ? 0x80 : 0));
    // A type 1 header has no subsystem registers where a type 0 header keeps them, so a bridge's
    // values are left at their defaults.
    if (!bridge) {
      id.subsystemVendorId = fn.subsystemVendorId;
      id.subsystemId = fn.subsystemId;
    }
    for (unsigned index = 0; index < (bridge ? 2u : 6u); ++index) {
      if (fn.regions[index]) node.bars[index] = fn.regions[index]->bar;
    }
    for (unsigned index : fn.ignoredRegions) {
      comment.push_back("region " + std::to_string(index) + ": legacy IDE ports of a channel in compatibility mode, no BAR");
    }
    if (fn.virtualRegions != 0) {
      comment.push_back(std::to_string(fn.virtualRegions) + " [virtual] region(s): the kernel's, no BAR");
    }
    Rom(fn, node, comment);
    if (bridge) BridgeState(fn, node, comment);
    // Needed before the descent, because the children's keys are built from it.
    const std::string key = FunctionKey(parentKey, node);
    // False for a bridge that wasn't numbered, as its secondary bus 0 is never a key of bridgeOf_.
    // contains has to come before at, which would throw for a missing bus.
    if (bridge && fn.busLine && bridgeOf_.contains(fn.busLine->secondary) && bridgeOf_.at(fn.busLine->secondary) == &fn) {
      // Rising bus numbers already make the recursion finite, but a chain could still be up to 255
      // bridges long; this bounds it at 64.
      if (depth >= 64) parser_.Fail(fn.line, fn.Location(), "bridges nested too deep (64 levels)");
      node.children = Nodes(fn.busLine->secondary, key, depth + 1);
    }
    out_.sources.functions[key] = std::move(comment);
    return node;
  }

  // Whether the function has a ROM BAR, and what it holds.
  void Rom(const Function& fn, PciNodeSpec& node, std::vector<std::string>& comment) {
    // Done before any early return, because the integrated controller needs its firmware file even
    // when the dump has no ROM line for it. Machine depends on the flag.
    if (Integrated(fn)) {
      integrated_ = true;
      comment.push_back("the integrated controller at 0:1.0: its VGA BIOS is the platform's firmware file (" + vbiosName_ + ")");
    }
    if (!fn.rom || fn.IsBridge()) return;
    bool romBar = !fn.rom->isVirtual;
    // A virtual ROM line alone doesn't prove a ROM BAR. Register 0x30 settles it if dumped: any
    // value but 0 counts as a BAR. Otherwise the class of device decides, and the comment marks
    // the result as an assumption.
    if (fn.rom->isVirtual) {
      if (fn.Knows(kRomBarRegister, 4)) {
        romBar = fn.Config(kRomBarRegister, 4) != 0;
        comment.push_back(std::string("the [virtual] ROM is the kernel's shadow copy; register 0x30 of the hex dump ") +
                          (romBar ? "holds an address: a ROM BAR" : "is 0: no ROM BAR"));
      } else {
        romBar = !Integrated(fn);
        comment.push_back(romBar ? "the [virtual] ROM is the kernel's shadow copy; assumed: a discrete card has a ROM BAR of that size"
                                 : "the [virtual] ROM is the kernel's shadow copy; assumed: the integrated controller has no ROM BAR");
      }
    }
    if (!romBar) return;
    if (!fn.IsDisplay()) {
      comment.push_back("its " + SizeText(fn.rom->size) + " expansion ROM is left out: the module reads the display controller's only");
      return;
    }
    // Tested only for a ROM that will be used, so an odd size on a network card, for example,
    // doesn't stop the import.
    if (fn.rom->size < PciFunction::kMinimumRomDecode) {
      parser_.Fail(fn.rom->line, fn.Location() + " Expansion ROM", "an expansion ROM decodes at least 2K");
    }
    node.expansionRom = vbios_;
    // The decode size is set only if the image fits. With a 64K image, a 128K ROM line gives a
    // 128K decode; a 32K line would cut the image off, so the field keeps its default. The cast
    // can't lose bits, as RomAttribute limits the size to 16M.
    if (fn.rom->size >= vbios_.size()) {
      node.expansionRomDecodeSize = static_cast<uint32_t>(fn.rom->size);
      comment.push_back("expansion ROM of " + SizeText(fn.rom->size) + ": " + vbiosName_);
    } else {
      comment.push_back("expansion ROM of " + SizeText(fn.rom->size) + ", smaller than " + vbiosName_ + ": decoded at the image's size");
    }
  }

  // A bridge as the module meets it: bus numbers 0 (or the dump's), windows
  // closed, decoding off; the window registers' read-only nibbles say which
  // decoders it has.
  void BridgeState(const Function& fn, PciNodeSpec& node, std::vector<std::string>& comment) {
    // Looks for a width in the dumped register first, then in the brackets of the window line, and
    // otherwise takes the fallback and says so in the comments. The function pointer turns the
    // register's value into a number of bits.
    const auto width = [&](uint8_t reg, unsigned (*fromRegister)(uint8_t), std::optional<unsigned> bits, unsigned fallback,
                           const char* what) {
      if (fn.Knows(reg, 1)) return fromRegister(fn.config[reg]);
      if (bits) return *bits;
      comment.push_back(std::string(what) + " decoder width not shown: " + std::to_string(fallback) + "-bit taken");
      return fallback;
    };
    BridgeDecoders decoders;
    // The default held by decoders is passed as the fallback and read before the assignment
    // replaces it, so the defaults are defined in BridgeDecoders alone.
    decoders.ioBits = width(kIoBaseRegister, IoDecoderBits, fn.ioWindowBits, decoders.ioBits, "I/O window");
    decoders.prefetchableBits = width(kPrefetchableBaseRegister, PrefetchableDecoderBits, fn.prefetchableWindowBits,
                                      decoders.prefetchableBits, "prefetchable window");
    const unsigned io = decoders.ioBits, prefetchable = decoders.prefetchableBits;
    node.presets = ClosedBridgeWindows(decoders);
    // These presets are appended to those for the closed windows, since the assignment above
    // replaces the whole list. Without the option the bus numbers appear in a comment only.
    if (options_.keepBusNumbers && fn.busLine) {
      node.presets.push_back({kPrimaryBusRegister, 1, fn.busLine->primary});
      node.presets.push_back({kSecondaryBusRegister, 1, fn.busLine->secondary});
      node.presets.push_back({kSubordinateBusRegister, 1, fn.busLine->subordinate});
      comment.push_back("bus numbers kept from the dump: " + Hex(fn.busLine->primary, 2) + "/" + Hex(fn.busLine->secondary, 2) + "/" +
                        Hex(fn.busLine->subordinate, 2));
    } else if (fn.busLine) {
      comment.push_back("buses " + Hex(fn.busLine->secondary, 2) + "-" + Hex(fn.busLine->subordinate, 2) + " in the dump; unnumbered here");
    }
    comment.push_back("windows closed, " + std::to_string(io) + "-bit I/O and " + std::to_string(prefetchable) + "-bit prefetchable decoders");
  }

  // Sets what belongs to the whole machine and records each value lspci can't supply. It has to
  // follow Nodes, because integrated_ is final only after the whole tree was visited.
  void Machine() {
    BoardSpec& board = out_.board;
    if (options_.topOfMemory) {
      board.machine.topOfMemory = *options_.topOfMemory;
    } else {
      board.machine.topOfMemory = kDefaultTopOfMemory;
      out_.sources.defaults.push_back("top-of-memory = 2G: lspci does not show TOP_MEM (--top-of-memory sets another)");
    }
    // The byte and the firmware volume have to agree: with the controller on, the volume is built
    // with the VGA BIOS, and with it off, without one.
    if (integrated_) {
      board.machine.platformIgpuByte = kIntegratedGraphicsOn;
      board.volumes.push_back(StandardFirmwareVolume(&vbios_));
      out_.sources.defaults.push_back("platform-igpu-byte = 1: the integrated controller at 0:1.0 is on (0 would hide it from the module)");
      out_.sources.defaults.push_back("the integrated controller's VGA BIOS file holds " + vbiosName_ + " (--vbios sets another)");
    } else {
      board.machine.platformIgpuByte = 0;
      board.volumes.push_back(StandardFirmwareVolume());
      out_.sources.defaults.push_back("platform-igpu-byte = 0: no integrated controller at 0:1.0");
    }
    if (!options_.vbios) {
      out_.sources.defaults.push_back("every display controller with a ROM BAR holds the built-in sample VGA BIOS (--vbios sets another)");
    }
    if (!options_.keepBusNumbers) {
      out_.sources.defaults.push_back(kStateInPeiNote);
    }
  }

  const Parser& parser_;
  // Not to be changed once IndexBridges has run: bridgeOf_ points into it, and an insertion or
  // removal would leave those pointers dangling.
  std::vector<Function> functions_;
  const LspciImportOptions& options_;
  ImportedBoard& out_;
  std::map<unsigned, const Function*> bridgeOf_;  // by secondary bus
  std::map<unsigned, unsigned> functionsOfDevice_;  // by bus << 5 | device
  // Rom copies it into each display controller with a ROM BAR, and Machine passes its address on
  // for the firmware volume.
  std::vector<uint8_t> vbios_;
  std::string vbiosName_;
  bool integrated_ = false;
};

}  // namespace

// fileName is used for messages, the board's name and the description; nothing is opened here, so
// the text may come from anywhere. A name without a stem gives the board name "lspci". If parsing
// or building throws, the half-filled board is discarded.
ImportedBoard ImportLspci(std::string_view text, const std::string& fileName, const LspciImportOptions& options) {
  Parser parser(fileName);
  ImportedBoard imported;
  const std::string stem = std::filesystem::path(fileName).stem().string();
  imported.board.name = stem.empty() ? "lspci" : stem;
  imported.board.description = "from the lspci -vvnn output " + std::filesystem::path(fileName).filename().string();
  imported.sources.header.push_back("Board made by rvbench --from-lspci from " + fileName + ".");
  // Parse finishes before the builder exists, so errors in single lines are reported ahead of
  // errors in the tree. The temporary builder refers to locals that live past this statement.
  TreeBuilder(parser, parser.Parse(text), options, imported).Build();
  return imported;
}

ImportedBoard ImportLspciFile(const std::filesystem::path& path, const LspciImportOptions& options) {
  // The overload with an error code keeps a failing query from throwing; such a path goes on to
  // the open below, which reports it. Directories are caught first because opening one as a stream
  // can succeed on some platforms and then yield no text.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw BoardFileError(path.string(), 0, "(file)", "is a directory, not lspci output");
  }
  // Binary mode passes the bytes on unchanged; TrimRight removes any '\r'. An empty file gives
  // empty text, which Parse refuses.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardFileError(path.string(), 0, "(file)", "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return ImportLspci(text.str(), path.string(), options);
}

// Throws std::invalid_argument and not BoardFileError, because the text is an option's value and
// has no file or line to name.
uint64_t ParseTopOfMemory(const std::string& text) {
  const std::optional<ScaledNumber> number = ParseScaledNumber(text);
  if (!number) throw std::invalid_argument("'" + text + "' is not a size like 2G, 1536M or 0x80000000");
  // Dividing the limit by the unit comes first, so the product on the right is computed only when
  // it can't overflow.
  if (number->count > kHighestTopOfMemory / number->unit || !IsBootableTopOfMemory(number->count * number->unit)) {
    throw std::invalid_argument("'" + text + "' must lie between 32M and 0xE0000000 (the BAR pools start there)");
  }
  const uint64_t value = number->count * number->unit;
  // Checked on the final value, so it applies to each notation alike; 0x80000800, for example,
  // leaves a remainder of 0x800.
  if (value % 0x1000 != 0) throw std::invalid_argument("'" + text + "' is not a multiple of 4K");
  return value;
}

}  // namespace bench
