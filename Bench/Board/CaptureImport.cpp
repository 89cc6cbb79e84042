/*
 * Rebuilds a board from a folder captured on a running Linux machine: cpuinfo, two MSR files and
 * one folder of sysfs files for each PCI function. The manifest is read first, since later
 * messages quote its reasons for absent files. Functions are then read into a flat map by name,
 * LinkTree checks that their paths, bus numbers and bridges agree, and Children nests them into
 * the tree. Contradictory or damaged input ends the import with a CaptureError naming the file,
 * while defaults taken and parts left out are collected as notes.
 */
#include "Bench/Board/CaptureImport.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/RealMachine.h"
#include "Bench/HexText.h"

namespace bench {

// The base class is initialised before the member, so the message is built while file still holds
// its text; the move comes after.
CaptureError::CaptureError(std::string file, const std::string& message)
    : std::runtime_error(file + ": " + message), file_(std::move(file)) {}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFormatLine = "format rvp-capture 1";
// Functions below other root buses are read but left off the board, with a note from LinkTree.
constexpr std::string_view kRootBus = "pci0000:00";

// The configuration header as the importer reads it.
constexpr size_t kHeaderSize = 64;
// Offsets into the configuration header. Those up to the header type are common to both layouts;
// the secondary bus number at 0x19 has that meaning in a bridge header alone.
constexpr unsigned kVendorId = 0x00, kDeviceId = 0x02, kRevision = 0x08, kClassCode = 0x09;
constexpr unsigned kHeaderType = 0x0E, kFirstBar = 0x10, kSecondaryBus = 0x19;
constexpr unsigned kIoBase = 0x1C, kPrefetchableBase = 0x24;
constexpr unsigned kSubsystemVendorId = 0x2C, kSubsystemId = 0x2E;
// The ROM register moves with the layout, so the header type must be known before it is read.
constexpr unsigned kEndpointRomBar = 0x30, kBridgeRomBar = 0x38;
// Bits 31:11 are the address. The enable flag in bit 0 is masked out, so on its own it does not
// count as evidence of a ROM BAR.
constexpr uint32_t kRomAddressMask = 0xFFFFF800;

// The kernel's resource flags (include/linux/ioport.h).
constexpr uint64_t kResourceIo = 0x100, kResourceMem = 0x200, kResourceRomShadow = 0x2;
// Counted from 0 after BARs 0 to 5, so it is the seventh line of a resource file.
constexpr unsigned kRomResource = 6;
constexpr uint32_t kLegacyShadowBase = 0xC0000;

// TOP_MEM holds its address in bits 47:23.
constexpr uint64_t kTopMemMask = 0x0000FFFFFF800000ull;

struct Resource {
  uint64_t start = 0, end = 0, flags = 0;
  // The end is inclusive: 0xE0000000 to 0xE00FFFFF is 0x100000 bytes. An end of 0 (an unused line
  // is all zeros) or one below the start gives no size, which also keeps the subtraction from
  // wrapping.
  std::optional<uint64_t> Size() const {
    if (end == 0 || end < start) return std::nullopt;
    return end - start + 1;
  }
};

// DDDD:BB:DD.F as sysfs names a function.
struct FunctionName {
  uint32_t domain = 0;
  uint8_t bus = 0, device = 0, function = 0;
};

template <typename T>
bool ParseHexField(std::string_view text, size_t digits, T& value) {
  // The exact count refuses short and long fields, and the check of end refuses text that stops
  // being hexadecimal partway. value is written on success only.
  if (text.size() != digits) return false;
  unsigned long long parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = static_cast<T>(parsed);
  return true;
}

std::optional<FunctionName> ParseFunctionName(std::string_view text) {
  FunctionName name;
  const size_t domainEnd = text.find(':');
  // For "0000:03:00.1" the first colon is at 4 and the length is 4 + 8 = 12, with the other
  // separators at 7 and 10. Domains longer than four digits pass as well, since positions count
  // from that colon.
  if (domainEnd == std::string_view::npos || domainEnd < 4 || text.size() != domainEnd + 8) return std::nullopt;
  if (text[domainEnd + 3] != ':' || text[domainEnd + 6] != '.') return std::nullopt;
  if (!ParseHexField(text.substr(0, domainEnd), domainEnd, name.domain) ||
      !ParseHexField(text.substr(domainEnd + 1, 2), 2, name.bus) ||
      !ParseHexField(text.substr(domainEnd + 4, 2), 2, name.device) ||
      !ParseHexField(text.substr(domainEnd + 7, 1), 1, name.function) || name.device > 31 || name.function > 7) {
    return std::nullopt;
  }
  return name;
}

// Checks the shape and not the digits: "pci0000:00" has its colon third from the end. A function
// name cannot match, as it starts with a hexadecimal digit.
bool IsRootBusName(std::string_view text) {
  return text.size() >= 10 && text.substr(0, 3) == "pci" && text[text.size() - 3] == ':';
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character so that a final part without a separator is kept. Empty
  // parts are dropped, so the slash that opens a path yields no element.
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == separator) {
      if (at > start) parts.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

// Little-endian: the bytes 22 10 read as 0x1022. There is no bounds check, so the caller must know
// that at + size lies within bytes; BuildNode makes sure of it by checking the header's length
// first.
uint32_t Le(const std::vector<uint8_t>& bytes, unsigned at, unsigned size) {
  uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// One function as captured.
struct CapturedFunction {
  std::string name;  // DDDD:BB:DD.F
  FunctionName location;
  std::vector<std::string> path;  // the sysfs path's elements
  std::vector<uint8_t> config;
  std::vector<Resource> resources;
  // Empty when the capture has no rom file, which BuildRom treats differently from a file that is
  // there.
  std::optional<std::vector<uint8_t>> rom;
  // Its children stay empty here; Children fills them in on copies.
  PciNodeSpec node;
  std::string parent;  // its bridge's name; empty on a root bus
  std::string root;    // the root bus its path starts from (pciDDDD:BB)
};

class Importer {
 public:
  explicit Importer(fs::path directory) : directory_(std::move(directory)) {}

  CapturedBoard Import() {
    if (!fs::is_directory(directory_)) throw CaptureError(directory_.string(), "is not a capture directory");
    ReadManifest();
    CapturedBoard result;
    BoardSpec& board = result.board;
    // A path with a trailing slash has an empty filename, so "captures/box/" takes the name "box"
    // from its parent path.
    board.name = directory_.filename().empty() ? directory_.parent_path().filename().string()
                                               : directory_.filename().string();
    ReadProcessor(board);
    ReadMsrs(board);
    ReadFunctions();
    // Must run before Children, which starts from the root and follows parent names: a function
    // whose parent is absent would otherwise just vanish from the board.
    LinkTree();
    board.rootBus = Children("", "", result.functionSources);
    // Comes after ReadFunctions, because BuildRom is what finds the integrated controller's VBIOS;
    // without one the volume is the plain standard one.
    board.volumes.push_back(StandardFirmwareVolume(integratedVbios_ ? &*integratedVbios_ : nullptr));
    notes_.push_back(kStateInPeiNote);
    result.notes = std::move(notes_);
    return result;
  }

 private:
  // [[noreturn]] lets the compiler accept callers that end in a call to Fail without returning a
  // value, such as ReadBytes.
  [[noreturn]] void Fail(const std::string& file, const std::string& message) const {
    throw CaptureError(file, message);
  }

  void ReadManifest() {
    // A required file is either returned or reported by an exception, so value() always has
    // something to give.
    const std::string text = ReadText("MANIFEST", true).value();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFormatLine) {
      Fail("MANIFEST", "the first line is not \"" + std::string(kFormatLine) +
                           "\" (not a capture of scripts/capture-board.sh, or another format)");
    }
    while (std::getline(in, line)) {
      if (line.rfind("missing ", 0) != 0) continue;
      // The search is for a colon and a space because file names hold colons themselves: "missing
      // pci/0000:01:00.0/rom: unreadable" splits into "pci/0000:01:00.0/rom" and "unreadable". The
      // 8 below is the length of "missing ".
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) missing_[line.substr(8, colon - 8)] = line.substr(colon + 2);
    }
  }

  // A file of the capture; nullopt for an optional one that is absent.
  std::optional<std::vector<uint8_t>> ReadBytes(const std::string& file, bool required) const {
    const fs::path path = directory_ / file;
    std::error_code error;
    if (!fs::exists(path, error)) {
      if (!required) return std::nullopt;
      const auto why = missing_.find(file);
      Fail(file, why != missing_.end() ? "missing (the capture says: " + why->second + ")" : "missing");
    }
    // From here on a problem is an error even for an optional file: just its absence is tolerated.
    if (!fs::is_regular_file(path, error)) Fail(file, "is not a file");
    try {
      // The reader's own exception is replaced by one that names the file as it is called within
      // the capture.
      return ReadBinaryFile(path);
    } catch (const std::runtime_error&) {
      Fail(file, "cannot be read");
    }
  }

  std::optional<std::string> ReadText(const std::string& file, bool required) const {
    std::optional<std::vector<uint8_t>> bytes = ReadBytes(file, required);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // For the notes about optional files; ReadBytes words the same reason as an error when a file is
  // required.
  std::string MissingReason(const std::string& file) const {
    const auto why = missing_.find(file);
    return why != missing_.end() ? why->second : "not in the capture";
  }

  void ReadProcessor(BoardSpec& board) {
    const std::string text = ReadText("cpuinfo", true).value();
    std::map<std::string, std::string> fields;
    for (const std::string& line : Split(text, '\n')) {
      const size_t colon = line.find(':');
      // Splits at the first colon, so a value may contain more of them.
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      const auto trim = [](std::string& s) {
        // A string of blanks is handled too: the first erase empties it, and the second then
        // starts at npos + 1, which is 0.
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
      };
      trim(key);
      trim(value);
      // cpuinfo repeats its block for each logical processor; emplace keeps the first value of a
      // key and ignores the later ones.
      fields.emplace(key, value);
    }
    const auto field = [&](const std::string& key) {
      const auto found = fields.find(key);
      if (found == fields.end()) Fail("cpuinfo", "has no \"" + key + "\" line");
      return found->second;
    };
    const std::string vendor = field("vendor_id");
    const std::string familyText = field("cpu family");
    unsigned family = 0;
    // The kernel prints the family in decimal: "23" parses to 23, which is the 0x17 of the table
    // below.
    const auto [end, error] = std::from_chars(familyText.data(), familyText.data() + familyText.size(), family);
    if (error != std::errc() || end != familyText.data() + familyText.size()) {
      Fail("cpuinfo", "\"cpu family\" is not a number: '" + familyText + "'");
    }
    board.description = "captured from a running Linux machine";
    if (const auto model = fields.find("model name"); model != fields.end()) board.description += " (" + model->second + ")";
    // The family plays no part for Intel, though the line must still be there and be a number.
    if (vendor == "GenuineIntel") {
      board.machine.cpu = CpuModel::IntelCore;
      return;
    }
    if (vendor != "AuthenticAMD") Fail("cpuinfo", "processor vendor '" + vendor + "' is neither AuthenticAMD nor GenuineIntel");
    static constexpr std::pair<unsigned, CpuModel> kFamilies[] = {{0x15, CpuModel::AmdFamily15h},
                                                                   {0x17, CpuModel::AmdFamily17h},
                                                                   {0x19, CpuModel::AmdFamily19h},
                                                                   {0x10, CpuModel::AmdFamily10h}};
    for (const auto& [number, model] : kFamilies) {
      if (family == number) {
        board.machine.cpu = model;
        return;
      }
    }
    board.machine.cpu = CpuModel::AmdFamily19h;
    notes_.push_back("cpuinfo: AMD family " + Hex(family, 2) +
                     " is not one the bench models; the board takes amd-19h, for which the module prepares no "
                     "root port and no northbridge routing, as for every family but 15h and 17h");
  }

  std::optional<uint64_t> ReadMsr(const std::string& file) const {
    std::optional<std::vector<uint8_t>> bytes = ReadBytes(file, false);
    if (!bytes) return std::nullopt;
    // The file is the raw register, low byte first: 00 00 00 80 00 00 00 00 is 0x80000000. Another
    // length means a damaged capture, so it is an error and not a reason for the default.
    if (bytes->size() != 8) Fail(file, "holds " + std::to_string(bytes->size()) + " bytes, an MSR has 8");
    uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value |= static_cast<uint64_t>((*bytes)[i]) << (8 * i);
    return value;
  }

  void ReadMsrs(BoardSpec& board) {
    const std::string topMemFile = "msr/c001001a", syscfgFile = "msr/c0010010";
    if (const std::optional<uint64_t> topMem = ReadMsr(topMemFile)) {
      // Drops everything outside bits 47:23, so the result is a multiple of 8 MiB.
      const uint64_t top = *topMem & kTopMemMask;
      if (!IsBootableTopOfMemory(top)) {
        Fail(topMemFile, "TOP_MEM " + Hex(*topMem) + " puts the top of memory at " + Hex(top) +
                             ", outside what the bench models (32 MiB to 0xE0000000, where its BAR pools start)");
      }
      board.machine.topOfMemory = top;
    } else {
      board.machine.topOfMemory = kDefaultTopOfMemory;
      notes_.push_back(topMemFile + " (TOP_MEM): " + MissingReason(topMemFile) +
                       "; the board takes the default top of memory, 2G");
    }
    // Taken as it is, with no range check. When the file is absent the field is not touched and
    // keeps the value MachineConfig starts with.
    if (const std::optional<uint64_t> syscfg = ReadMsr(syscfgFile)) {
      board.machine.syscfg = *syscfg;
    } else {
      notes_.push_back(syscfgFile + " (SYSCFG): " + MissingReason(syscfgFile) +
                       "; the board takes SYSCFG as the bench's earlier firmware leaves it (MtrrFixDramEn)");
    }
  }

  void ReadFunctions() {
    const fs::path pci = directory_ / "pci";
    std::error_code error;
    if (!fs::is_directory(pci, error)) Fail("pci", "missing (the capture holds no PCI function)");
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(pci, error)) names.push_back(entry.path().filename().string());
    // Checked after the loop because a folder that cannot be opened gives an iterator already at
    // its end, so the loop just does not run.
    if (error) Fail("pci", "cannot be listed");
    // Directory order is unspecified; sorting makes the notes, and which of several errors is
    // reported first, the same on each run.
    std::ranges::sort(names);
    for (const std::string& name : names) ReadFunction(name);
  }

  void ReadFunction(const std::string& name) {
    const std::string dir = "pci/" + name;
    CapturedFunction fn;
    fn.name = name;
    const std::optional<FunctionName> location = ParseFunctionName(name);
    if (!location) Fail(dir, "is not named as a PCI function (DDDD:BB:DD.F)");
    fn.location = *location;
    ReadPath(dir + "/path", fn);
    fn.config = ReadBytes(dir + "/config", true).value();
    ReadResources(dir + "/resource", fn);
    fn.rom = ReadBytes(dir + "/rom", false);
    // The files have been read by this point, so a missing or malformed one fails the import even
    // for a function that is then skipped. BuildNode's checks apply to root bus 0 alone.
    if (fn.root != kRootBus) {
      skippedRoots_[fn.root].push_back(name);
      return;
    }
    BuildNode(dir, fn);
    functions_.emplace(name, std::move(fn));
  }

  void ReadPath(const std::string& file, CapturedFunction& fn) {
    std::string text = ReadText(file, true).value();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    fn.path = Split(text, '/');
    // The shortest valid path, /sys/devices/pci0000:00/0000:00:01.3, splits into four elements.
    if (text.rfind("/sys/devices/", 0) != 0 || fn.path.size() < 4) {
      Fail(file, "'" + text + "' is not a sysfs device path (/sys/devices/pci0000:00/...)");
    }
    if (fn.path.back() != fn.name) Fail(file, "ends in '" + fn.path.back() + "', not in the function's own name " + fn.name);
    // The element before the function is its bridge or the root bus. For the root bus parent stays
    // empty, the mark of a root function that LinkTree and Children look for.
    const std::string& before = fn.path[fn.path.size() - 2];
    if (ParseFunctionName(before)) {
      fn.parent = before;
    } else if (!IsRootBusName(before)) {
      Fail(file, "the element before the function, '" + before + "', is neither a PCI function nor a root bus");
    }
    for (const std::string& element : fn.path) {
      // The last match wins. For a root bus nested below a function of another, as in
      // pci0000:00/0000:00:0e.0/pci10000:e0/10000:e0:06.0, the root is pci10000:e0.
      if (IsRootBusName(element)) fn.root = element;
    }
    if (fn.root.empty()) Fail(file, "names no root bus (pciDDDD:BB)");
  }

  void ReadResources(const std::string& file, CapturedFunction& fn) {
    const std::string text = ReadText(file, true).value();
    unsigned number = 0;
    for (const std::string& line : Split(text, '\n')) {
      ++number;
      std::istringstream in(line);
      std::string fields[3], extra;
      Resource resource;
      in >> fields[0] >> fields[1] >> fields[2];
      uint64_t* values[3] = {&resource.start, &resource.end, &resource.flags};
      for (unsigned i = 0; i < 3; ++i) {
        const std::string& f = fields[i];
        // The prefix is checked and skipped by hand because from_chars does not accept "0x". A
        // line with fewer than three fields leaves an empty string, which fails the length test.
        const bool ok = f.size() > 2 && f.compare(0, 2, "0x") == 0 &&
                        std::from_chars(f.data() + 2, f.data() + f.size(), *values[i], 16).ptr == f.data() + f.size();
        if (!ok) Fail(file, "line " + std::to_string(number) + ": not three hexadecimal numbers (start end flags)");
      }
      if (in >> extra) Fail(file, "line " + std::to_string(number) + ": more than three numbers");
      fn.resources.push_back(resource);
    }
    // Guarantees that indexes 0 to 6 exist for BuildNode and BuildRom. Further lines, such as a
    // bridge's windows, are accepted and not used.
    if (fn.resources.size() <= kRomResource) {
      Fail(file, "holds " + std::to_string(fn.resources.size()) +
                     " lines; the kernel writes one for each of 6 BARs and the expansion ROM");
    }
  }

  void BuildNode(const std::string& dir, CapturedFunction& fn) {
    const std::string configFile = dir + "/config", resourceFile = dir + "/resource";
    const std::vector<uint8_t>& config = fn.config;
    // Each register read below lies within these 64 bytes, so this check has to stay ahead of
    // them.
    if (config.size() < kHeaderSize) {
      Fail(configFile, "truncated: " + std::to_string(config.size()) + " bytes, a configuration header has " +
                           std::to_string(kHeaderSize) + " (capture as root)");
    }
    PciNodeSpec& node = fn.node;
    node.device = fn.location.device;
    node.function = fn.location.function;
    PciIdentity& id = node.identity;
    id.vendorId = static_cast<uint16_t>(Le(config, kVendorId, 2));
    id.deviceId = static_cast<uint16_t>(Le(config, kDeviceId, 2));
    // A read from a function that is not there returns all ones, and 0xFFFF is no valid vendor ID.
    if (id.vendorId == 0xFFFF) Fail(configFile, "vendor ID 0xFFFF: the function did not answer when it was captured");
    id.revision = config[kRevision];
    // Three bytes just above the revision: 00 00 03 at 0x09 gives class 0x030000.
    id.classCode = Le(config, kClassCode, 3);
    id.headerType = config[kHeaderType];
    const unsigned layout = id.headerType & 0x7F;
    if (layout > 1) {
      Fail(configFile, "header type " + Hex(layout, 2) + ": only endpoints (0) and PCI-to-PCI bridges (1) are modelled");
    }
    // In a bridge header these offsets hold parts of the windows, so reading them as subsystem IDs
    // would give nonsense.
    if (layout == 0) {
      id.subsystemVendorId = static_cast<uint16_t>(Le(config, kSubsystemVendorId, 2));
      id.subsystemId = static_cast<uint16_t>(Le(config, kSubsystemId, 2));
    }
    if (layout == 1) {
      // Of the captured windows just the two base registers are used. Their low bits tell whether
      // the bridge decodes 32-bit I/O and 64-bit prefetchable addresses.
      node.presets = ClosedBridgeWindows({IoDecoderBits(config[kIoBase]), PrefetchableDecoderBits(config[kPrefetchableBase])});
    }
    // A scratch function, dropped at the end; its exceptions turn an impossible BAR into an error
    // about the capture instead of a failure when the board is used.
    PciFunction probe(id);  // checks each BAR and the ROM as the machine will
    const unsigned barCount = layout == 1 ? 2 : 6;
    for (unsigned index = 0; index < barCount; ++index) {
      const uint32_t bar = Le(config, kFirstBar + 4 * index, 4);
      const Resource& resource = fn.resources[index];
      if ((resource.flags & (kResourceIo | kResourceMem)) == 0) continue;  // no BAR, or the upper half of one
      const std::string where = "line " + std::to_string(index + 1) + ": BAR " + std::to_string(index);
      const bool io = (bar & 1) != 0;
      // Bit 0 of the register and the kernel's flag say the same thing from two sources; if they
      // differ, config and resource do not belong together.
      if (io != ((resource.flags & kResourceIo) != 0)) {
        Fail(resourceFile, where + " is " + (io ? "I/O" : "memory") + " in config but " + (io ? "memory" : "I/O") +
                               " in the kernel's resource");
      }
      const std::optional<uint64_t> size = resource.Size();
      if (!size) Fail(resourceFile, where + " has no size (start " + Hex(resource.start) + ", end " + Hex(resource.end) + ")");
      if (io && *size > kMaximumIoBarSize) {
        Fail(resourceFile, where + " decodes " + Hex(*size) + " I/O ports: an I/O BAR decodes at most " +
                               std::to_string(kMaximumIoBarSize));
      }
      BarSpec spec;
      spec.size = *size;
      if (io) {
        spec.kind = BarKind::Io;
      } else {
        // Bits 2:1 are the memory type and bit 3 is prefetchable: a register ending in 0xC has
        // type 2, so it is 64-bit, and is prefetchable.
        const uint8_t type = (bar >> 1) & 3;
        spec.kind = type == 2 ? BarKind::Memory64 : BarKind::Memory32;
        // These two types are handled as 32-bit, so the raw bits are kept apart; the kind alone
        // would lose them.
        if (type == 1 || type == 3) spec.memoryTypeBits = type;
        spec.prefetchable = (bar & 8) != 0;
      }
      try {
        probe.SetBar(index, spec);
      } catch (const std::exception& error) {
        Fail(resourceFile, where + " (" + Hex(*size) + " bytes): " + error.what());
      }
      node.bars[index] = spec;
      // Steps over the upper half, which is address bits and not a BAR of its own: after a 64-bit
      // BAR 0 the next index is 2.
      if (spec.kind == BarKind::Memory64) ++index;
    }
    BuildRom(dir, fn, probe);
  }

  void BuildRom(const std::string& dir, CapturedFunction& fn, PciFunction& probe) {
    PciNodeSpec& node = fn.node;
    const Resource& resource = fn.resources[kRomResource];
    // In this case the resource line describes the copy at 0xC0000 and says nothing about the
    // function's own ROM BAR, so its size must not be used.
    const bool shadow = (resource.flags & kResourceRomShadow) != 0 && resource.start == kLegacyShadowBase;
    const unsigned romRegister = (node.identity.headerType & 0x7F) == 1 ? kBridgeRomBar : kEndpointRomBar;
    // Either source is enough: a sized memory resource from the kernel, or address bits in the
    // register itself. For a shadowed ROM the register alone decides.
    const bool romBar = (!shadow && (resource.flags & kResourceMem) != 0 && resource.Size()) ||
                        (Le(fn.config, romRegister, 4) & kRomAddressMask) != 0;
    const std::string romFile = dir + "/rom";
    const bool integrated =
        IsIntegratedController(fn.parent.empty(), node.device, node.function, node.identity.classCode);
    if (integrated) {
      notes_.push_back(dir + ": the integrated display controller at 0:1.0; the board's platform-igpu-byte is 0 "
                             "(not captured), so the module passes over it");
    }
    // Must come before the general case without a ROM BAR, which would drop the image. Import
    // hands it to the firmware volume later.
    if (!romBar && fn.rom && integrated) {
      integratedVbios_ = *fn.rom;
      notes_.push_back(romFile + ": the integrated controller has no ROM BAR; the image is its VBIOS firmware file");
      return;
    }
    if (!romBar) {
      if (fn.rom) {
        notes_.push_back(romFile + ": the kernel's copy of the boot display's ROM from the legacy area; the function "
                                   "has no ROM BAR, so the board leaves the image out");
      }
      return;
    }
    // Can be 0 although there is a ROM BAR: for a shadowed ROM, or when the register holds an
    // address but the kernel gives no size.
    const uint64_t decode = shadow ? 0 : resource.Size().value_or(0);
    // The limit also keeps the cast to 32 bits below from losing anything and bounds the blank
    // image.
    if (decode > PciFunction::kMaximumRomDecode) {
      Fail(dir + "/resource", "line " + std::to_string(kRomResource + 1) + ": the expansion ROM decodes " + Hex(decode) +
                                  " bytes, more than 16 MiB");
    }
    if (fn.rom && shadow) {
      notes_.push_back(romFile + ": the kernel's copy of the boot display's ROM from the legacy area, which the "
                                 "machine's firmware had already run (its data may no longer be as built): "
                                 "where it does not start, give the ROM BAR's own image with --vbios");
    }
    if (fn.rom) {
      node.expansionRom = *fn.rom;
      // A window smaller than the image is not kept. With an image of 0xF000 bytes, a decode of
      // 0x20000 is stored as it is, while a decode of 0 stays 0.
      node.expansionRomDecodeSize = decode >= fn.rom->size() ? static_cast<uint32_t>(decode) : 0;
    } else {
      // The BAR has to exist on the board, so it gets contents. An image of 0xFF lacks the 55 AA
      // signature and is not taken for an option ROM.
      node.expansionRom.assign(std::max<uint64_t>(decode, PciFunction::kMinimumRomDecode), 0xFF);
      node.expansionRomDecodeSize = 0;
      notes_.push_back(romFile + ": " + MissingReason(romFile) + "; the function's ROM BAR decodes a blank (0xFF) image");
    }
    try {
      probe.SetExpansionRom(node.expansionRom, node.expansionRomDecodeSize);
    } catch (const std::exception& error) {
      Fail(dir + "/resource", "line " + std::to_string(kRomResource + 1) + ": the expansion ROM: " + error.what());
    }
  }

  // Changes nothing in the functions; it proves that they form a tree, so that Children can nest
  // them without checks, and adds the notes on skipped root buses.
  void LinkTree() {
    for (const auto& [name, fn] : functions_) {
      const std::string pathFile = "pci/" + name + "/path";
      if (fn.parent.empty()) {
        // A root function's name must start with 0000:00, since the functions kept here are those
        // of pci0000:00.
        if (fn.location.domain != 0 || fn.location.bus != 0) {
          Fail(pathFile, "puts " + name + " on root bus " + fn.root + ", but the function's name has another bus");
        }
        continue;
      }
      const auto parent = functions_.find(fn.parent);
      if (parent == functions_.end()) Fail(pathFile, "names the parent bridge " + fn.parent + ", which the capture does not hold");
      const CapturedFunction& bridge = parent->second;
      if ((bridge.node.identity.headerType & 0x7F) != 1) {
        Fail(pathFile, "names the parent " + fn.parent + ", which is not a PCI-to-PCI bridge (header type " +
                           Hex(bridge.node.identity.headerType & 0x7F, 2) + ")");
      }
      // The bridge's path must be the function's path without its last element; the form with four
      // iterators compares the lengths as well. As each parent's path is one element shorter,
      // there can be no cycle, and the recursion in Children ends.
      if (!std::equal(bridge.path.begin(), bridge.path.end(), fn.path.begin(), fn.path.end() - 1)) {
        Fail(pathFile, "puts " + name + " below " + fn.parent + ", whose own path is another");
      }
      if (fn.location.domain != bridge.location.domain) {
        Fail(pathFile, "puts " + name + " below " + fn.parent + ", a bridge of another domain");
      }
      // The register captured from the bridge must agree with the bus in the child's name, or the
      // two were not captured in the same state.
      const uint8_t secondary = bridge.config[kSecondaryBus];
      if (fn.location.bus != secondary) {
        Fail(pathFile, name + " is on bus " + Hex(fn.location.bus, 2) + ", but its bridge " + fn.parent +
                           " leads to bus " + Hex(secondary, 2) + " (config register 0x19)");
      }
    }
    for (const auto& [root, names] : skippedRoots_) {
      // front() is valid because an entry is created only together with its first name.
      notes_.push_back("root bus " + root + " (" + std::to_string(names.size()) + " functions, " + names.front() +
                       " first) is not below root bus 0 of domain 0, which the module searches: left out");
    }
  }

  // The functions whose parent is `parent` (at `parentKey` in the board),
  // in the order of their location, each with its own children and the
  // folder it came from.
  std::vector<PciNodeSpec> Children(const std::string& parent, const std::string& parentKey,
                                    std::map<std::string, std::vector<std::string>>& sources) const {
    std::vector<PciNodeSpec> nodes;
    // The map is sorted by name, and siblings share domain and bus, so this is the order of device
    // and function. The whole map is scanned for each function, which is fine for the number a
    // machine has.
    for (const auto& [name, fn] : functions_) {
      if (fn.parent != parent) continue;
      PciNodeSpec node = fn.node;
      const std::string key = FunctionKey(parentKey, node);
      // The line ends up as a comment above the function in the board file: BoardWriter looks it
      // up by the same key. It keeps the captured bus number, which the key does not contain.
      sources[key].push_back(name + " from pci/" + name);
      node.children = Children(name, key, sources);
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  fs::path directory_;
  // Filled by ReadManifest alone and empty until then, so a missing MANIFEST is reported without a
  // reason.
  std::map<std::string, std::string> missing_;  // file, the capture's reason
  // Holds functions of root bus 0 only, by sysfs name. Its order decides the order of siblings on
  // the board.
  std::map<std::string, CapturedFunction> functions_;
  std::map<std::string, std::vector<std::string>> skippedRoots_;
  std::vector<std::string> notes_;
  std::optional<std::vector<uint8_t>> integratedVbios_;  // the firmware file of the controller at 0:1.0
};

}  // namespace

CapturedBoard ImportCapture(const std::filesystem::path& directory) { return Importer(directory).Import(); }

}  // namespace bench
