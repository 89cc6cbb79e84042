#include "Bench/Board/BoardToml.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <toml++/toml.h>
#include <utility>

#include "Bench/Board/RealMachine.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Firmware/Images.h"

namespace bench {

BoardFileError::BoardFileError(std::string file, unsigned line, std::string field,
                               const std::string& message)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + field + ": " + message),
      file_(std::move(file)),
      line_(line),
      field_(std::move(field)) {}

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path, std::size_t maximum) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("cannot read " + path.string() + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  try {
    return ReadToEnd(in, maximum);
  } catch (const std::length_error& error) {
    throw std::runtime_error("cannot read " + path.string() + ": " + error.what());
  }
}

std::vector<uint8_t> ReadToEnd(std::istream& in, std::size_t maximum) {
  constexpr std::size_t kBlock = 64u << 10;
  std::vector<uint8_t> bytes;
  // The first read fills the stream's buffer: a stream that cannot be read
  // (a folder) fails there, with the stream's own message. Then the buffer
  // reads on to the end of the stream for one request, so a short block is
  // the last one.
  if (std::istream::traits_type::eq_int_type(in.rdbuf()->sgetc(), std::istream::traits_type::eof())) {
    return bytes;
  }
  // One byte past the maximum is asked for, so an endless device (/dev/zero)
  // is found out after that many bytes instead of when memory runs out.
  for (;;) {
    const std::size_t before = bytes.size();
    const std::size_t left = maximum - before;  // what may still come, past the one byte over
    const std::size_t block = left >= kBlock ? kBlock : left + 1;
    bytes.resize(before + block);
    const std::streamsize got =
        in.rdbuf()->sgetn(reinterpret_cast<char*>(bytes.data() + before), static_cast<std::streamsize>(block));
    bytes.resize(before + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    if (bytes.size() > maximum) {
      throw std::length_error("larger than " + std::to_string(maximum) + " bytes, the most it may hold");
    }
    if (got < static_cast<std::streamsize>(block)) return bytes;
  }
}

std::optional<ScaledNumber> ParseScaledNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': unit = 1ull << 10; digits.pop_back(); break;
    case 'M': case 'm': unit = 1ull << 20; digits.pop_back(); break;
    case 'G': case 'g': unit = 1ull << 30; digits.pop_back(); break;
    default: break;
  }
  std::size_t used = 0;
  uint64_t count = 0;
  try {
    count = std::stoull(digits, &used, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != digits.size()) return std::nullopt;
  return ScaledNumber{count, unit};
}

std::string SizeName(uint64_t size) {
  static constexpr std::pair<uint64_t, char> kUnits[] = {{1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'}};
  for (const auto& [unit, suffix] : kUnits) {
    if (size >= unit && size % unit == 0) return std::to_string(size / unit) + suffix;
  }
  return std::to_string(size);
}

namespace {

constexpr uint32_t kMaximumRomDecode = 16u << 20;
// A board file is text of a few hundred lines; this leaves room for many
// thousands of functions.
constexpr std::size_t kMaximumBoardFile = 4u << 20;

// Reads one board file; every accessor reports the field's path and line.
class Reader {
 public:
  Reader(std::string fileName, std::filesystem::path base)
      : fileName_(std::move(fileName)), base_(std::move(base)) {}

  [[noreturn]] void Fail(const toml::node* node, const std::string& field,
                         const std::string& message) const {
    const unsigned line = node != nullptr ? node->source().begin.line : 0;
    throw BoardFileError(fileName_, line, field, message);
  }

  [[noreturn]] void Fail(const toml::table& parent, const std::string& field,
                         const std::string& message) const {
    Fail(static_cast<const toml::node*>(&parent), field, message);
  }

  std::optional<uint64_t> Unsigned(const toml::table& table, const std::string& path,
                                   std::string_view key, uint64_t max) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const std::string field = Join(path, key);
    if (const auto* integer = node->as_integer()) {
      const int64_t value = integer->get();
      if (value < 0 || static_cast<uint64_t>(value) > max) {
        Fail(node, field, "value " + std::to_string(value) + " is out of range 0.." + Hex(max));
      }
      return static_cast<uint64_t>(value);
    }
    if (const auto* text = node->as_string()) {
      return ParseSize(node, field, text->get(), max);
    }
    Fail(node, field, "expected an integer");
  }

  uint64_t RequiredUnsigned(const toml::table& table, const std::string& path,
                            std::string_view key, uint64_t max) const {
    auto value = Unsigned(table, path, key, max);
    if (!value) Fail(table, Join(path, key), "is required");
    return *value;
  }

  std::optional<std::string> String(const toml::table& table, const std::string& path,
                                    std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* text = node->as_string()) return text->get();
    Fail(node, Join(path, key), "expected a string");
  }

  std::optional<bool> Boolean(const toml::table& table, const std::string& path,
                              std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* flag = node->as_boolean()) return flag->get();
    Fail(node, Join(path, key), "expected true or false");
  }

  const toml::array* Array(const toml::table& table, const std::string& path,
                           std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return nullptr;
    if (const auto* array = node->as_array()) return array;
    Fail(node, Join(path, key), "expected an array");
  }

  const toml::table& TableAt(const toml::array& array, std::size_t index,
                             const std::string& field) const {
    const toml::table* table = array.get(index)->as_table();
    if (table == nullptr) Fail(array.get(index), field, "expected a table");
    return *table;
  }

  std::vector<uint8_t> File(const toml::table& table, const std::string& path,
                            std::string_view key) const {
    const toml::node* node = table.get(key);
    const std::string field = Join(path, key);
    const auto name = String(table, path, key);
    if (!name) Fail(table, field, "is required");
    if (*name == "builtin:sample-vgabios") {
      const auto image = firmware::SampleVgaBios();
      return {image.begin(), image.end()};
    }
    std::filesystem::path file(*name);
    if (file.is_relative()) file = base_ / file;
    try {
      return ReadBinaryFile(file, kMaximumImageFile);
    } catch (const std::runtime_error& error) {
      Fail(node, field, error.what());
    }
  }

  void RejectUnknownKeys(const toml::table& table, const std::string& path,
                         std::initializer_list<std::string_view> known) const {
    for (const auto& [key, node] : table) {
      bool found = false;
      for (std::string_view name : known) found = found || key.str() == name;
      if (!found) Fail(&node, Join(path, key.str()), "unknown field");
    }
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  static std::string Hex(uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex << value;
    return out.str();
  }

 private:
  uint64_t ParseSize(const toml::node* node, const std::string& field, const std::string& text,
                     uint64_t max) const {
    if (text.empty()) Fail(node, field, "empty value");
    const std::optional<ScaledNumber> number = ParseScaledNumber(text);
    if (!number) Fail(node, field, "'" + text + "' is not a number or size (like 0x1000, 64K, 128M)");
    if (number->count > max / number->unit) Fail(node, field, "'" + text + "' is out of range 0.." + Hex(max));
    return number->count * number->unit;
  }

  std::string fileName_;
  std::filesystem::path base_;
};

CpuModel ParseCpu(const Reader& reader, const toml::table& root) {
  const auto name = reader.String(root, "", "cpu");
  if (!name) return CpuModel::AmdFamily17h;
  if (const std::optional<CpuModel> model = CpuModelFromName(*name)) return *model;
  reader.Fail(root.get("cpu"), "cpu",
              "unknown processor '" + *name + "' (amd-15h, amd-17h, amd-19h, amd-10h, intel)");
}

EFI_BOOT_MODE ParseBootMode(const Reader& reader, const toml::table& root) {
  const toml::node* node = root.get("boot-mode");
  if (node == nullptr) return BOOT_IN_RECOVERY_MODE;
  if (const auto* text = node->as_string()) {
    if (text->get() == "recovery") return BOOT_IN_RECOVERY_MODE;
    if (text->get() == "full-configuration") return BOOT_WITH_FULL_CONFIGURATION;
    if (text->get() == "s3-resume") return BOOT_ON_S3_RESUME;
    if (text->get() == "flash-update") return BOOT_ON_FLASH_UPDATE;
    // A number may be written as a string, as everywhere else in the file.
    if (!text->get().empty() && std::isdigit(static_cast<unsigned char>(text->get().front()))) {
      return static_cast<EFI_BOOT_MODE>(*reader.Unsigned(root, "", "boot-mode", 0xFFFFFFFF));
    }
    reader.Fail(node, "boot-mode",
                "unknown boot mode '" + text->get() +
                    "' (recovery, full-configuration, s3-resume, flash-update, or a number)");
  }
  return static_cast<EFI_BOOT_MODE>(*reader.Unsigned(root, "", "boot-mode", 0xFFFFFFFF));
}

// "DD.F" on a bus, or "BB:DD.F" (the bus part is ignored: buses are numbered
// at run time).
void ParseLocation(const Reader& reader, const toml::table& table, const std::string& path,
                   PciNodeSpec& node) {
  const auto text = reader.String(table, path, "location");
  if (!text) reader.Fail(table, path + ".location", "is required (like \"01.3\")");
  // One or two hex digits each for bus and device, one for the function;
  // nothing else (no spaces, no 0x).
  static const std::regex kForm("(?:[0-9A-Fa-f]{1,2}:)?([0-9A-Fa-f]{1,2})\\.([0-7])");
  std::smatch parts;
  const bool matched = std::regex_match(*text, parts, kForm);
  const unsigned device = matched ? static_cast<unsigned>(std::stoul(parts[1].str(), nullptr, 16)) : 0;
  const unsigned function = matched ? static_cast<unsigned>(std::stoul(parts[2].str(), nullptr, 16)) : 0;
  if (!matched || device > 31) {
    reader.Fail(table.get("location"), path + ".location",
                "'" + *text + "' is not a device.function within 00-1F.0-7 (hex, like \"01.3\" or \"00:01.3\")");
  }
  node.device = static_cast<uint8_t>(device);
  node.function = static_cast<uint8_t>(function);
}

BarSpec ParseBar(const Reader& reader, const toml::table& table, const std::string& path) {
  reader.RejectUnknownKeys(table, path, {"index", "kind", "prefetchable", "type-bits", "size"});
  BarSpec bar;
  const auto kind = reader.String(table, path, "kind");
  if (!kind) reader.Fail(table, path + ".kind", "is required (mem32, mem64, io, io16)");
  if (*kind == "mem32") {
    bar.kind = BarKind::Memory32;
  } else if (*kind == "mem64") {
    bar.kind = BarKind::Memory64;
  } else if (*kind == "io") {
    bar.kind = BarKind::Io;
  } else if (*kind == "io16") {
    bar.kind = BarKind::Io;
    bar.io16 = true;
  } else {
    reader.Fail(table.get("kind"), path + ".kind",
                "unknown BAR kind '" + *kind + "' (mem32, mem64, io, io16)");
  }
  bar.prefetchable = reader.Boolean(table, path, "prefetchable").value_or(false);
  // A memory BAR of a reserved type (1: below 1 MiB, 3), which the module
  // leaves alone.
  if (const auto typeBits = reader.Unsigned(table, path, "type-bits", 3)) {
    if (bar.kind != BarKind::Memory32 || (*typeBits != 1 && *typeBits != 3)) {
      reader.Fail(table.get("type-bits"), path + ".type-bits", "1 or 3, on a mem32 BAR");
    }
    bar.memoryTypeBits = static_cast<uint8_t>(*typeBits);
  }
  if (bar.prefetchable && bar.kind == BarKind::Io) {
    reader.Fail(table.get("prefetchable"), path + ".prefetchable", "only a memory BAR is prefetchable");
  }
  bar.size = reader.RequiredUnsigned(table, path, "size", 1ull << 40);
  const uint64_t minimum = bar.kind == BarKind::Io ? 4 : 16;
  if (bar.size < minimum || (bar.size & (bar.size - 1)) != 0) {
    reader.Fail(table.get("size"), path + ".size",
                "a BAR size is a power of two of at least " + std::to_string(minimum));
  }
  if (bar.kind == BarKind::Memory32 && bar.size > (1ull << 31)) {
    reader.Fail(table.get("size"), path + ".size", "a 32-bit BAR cannot exceed 2G");
  }
  if (bar.kind == BarKind::Io && bar.size > kMaximumIoBarSize) {
    reader.Fail(table.get("size"), path + ".size", "an I/O BAR cannot exceed 256 bytes");
  }
  return bar;
}

PciNodeSpec ParsePciNode(const Reader& reader, const toml::table& table, const std::string& path,
                         unsigned depth) {
  reader.RejectUnknownKeys(table, path,
                           {"location", "vendor", "device", "class", "revision", "header-type",
                            "multi-function", "subsystem-vendor", "subsystem", "bars", "rom",
                            "rom-decode-size", "presets", "children"});
  PciNodeSpec node;
  ParseLocation(reader, table, path, node);
  node.identity.vendorId = static_cast<uint16_t>(reader.RequiredUnsigned(table, path, "vendor", 0xFFFF));
  node.identity.deviceId = static_cast<uint16_t>(reader.RequiredUnsigned(table, path, "device", 0xFFFF));
  node.identity.classCode = static_cast<uint32_t>(reader.RequiredUnsigned(table, path, "class", 0xFFFFFF));
  node.identity.revision = static_cast<uint8_t>(reader.Unsigned(table, path, "revision", 0xFF).value_or(0));
  const bool bridgeClass = (node.identity.classCode >> 8) == 0x0604;
  uint8_t headerType = static_cast<uint8_t>(
      reader.Unsigned(table, path, "header-type", 0x7F).value_or(bridgeClass ? 1 : 0));
  if (headerType > 1) reader.Fail(table.get("header-type"), path + ".header-type", "0 or 1");
  if (reader.Boolean(table, path, "multi-function").value_or(false)) headerType |= 0x80;
  node.identity.headerType = headerType;
  node.identity.subsystemVendorId =
      static_cast<uint16_t>(reader.Unsigned(table, path, "subsystem-vendor", 0xFFFF).value_or(0));
  node.identity.subsystemId =
      static_cast<uint16_t>(reader.Unsigned(table, path, "subsystem", 0xFFFF).value_or(0));
  const unsigned barSlots = (headerType & 0x7F) == 1 ? 2 : 6;

  if (const toml::array* bars = reader.Array(table, path, "bars")) {
    for (std::size_t i = 0; i < bars->size(); ++i) {
      const std::string barPath = path + ".bars[" + std::to_string(i) + "]";
      const toml::table& barTable = reader.TableAt(*bars, i, barPath);
      const auto index = reader.RequiredUnsigned(barTable, barPath, "index", barSlots - 1);
      if (node.bars[index].kind != BarKind::None) {
        reader.Fail(barTable.get("index"), barPath + ".index", "BAR " + std::to_string(index) + " given twice");
      }
      BarSpec bar = ParseBar(reader, barTable, barPath);
      if (bar.kind == BarKind::Memory64 && index + 1 >= barSlots) {
        reader.Fail(barTable.get("index"), barPath + ".index", "a 64-bit BAR needs the next register too");
      }
      if (bar.kind == BarKind::Memory64 && node.bars[index + 1].kind != BarKind::None) {
        reader.Fail(barTable.get("index"), barPath + ".index",
                    "a 64-bit BAR needs the next register, which holds BAR " + std::to_string(index + 1));
      }
      if (index > 0 && node.bars[index - 1].kind == BarKind::Memory64) {
        reader.Fail(barTable.get("index"), barPath + ".index", "this register is the upper half of a 64-bit BAR");
      }
      node.bars[index] = bar;
    }
  }
  if (table.get("rom") != nullptr) {
    node.expansionRom = reader.File(table, path, "rom");
    if (node.expansionRom.empty()) reader.Fail(table.get("rom"), path + ".rom", "the ROM image is empty");
    if (node.expansionRom.size() > kMaximumRomDecode) {
      reader.Fail(table.get("rom"), path + ".rom", "the ROM image is larger than 16M");
    }
    node.expansionRomDecodeSize =
        static_cast<uint32_t>(reader.Unsigned(table, path, "rom-decode-size", kMaximumRomDecode).value_or(0));
    const uint32_t decode = node.expansionRomDecodeSize;
    if (decode != 0 && (decode < PciFunction::kMinimumRomDecode || (decode & (decode - 1)) != 0)) {
      reader.Fail(table.get("rom-decode-size"), path + ".rom-decode-size", "a power of two from 2K to 16M");
    }
    if (decode != 0 && decode < node.expansionRom.size()) {
      reader.Fail(table.get("rom-decode-size"), path + ".rom-decode-size",
                  "smaller than the ROM image (" + std::to_string(node.expansionRom.size()) + " bytes)");
    }
  } else if (table.get("rom-decode-size") != nullptr) {
    reader.Fail(table.get("rom-decode-size"), path + ".rom-decode-size", "given without a rom");
  }
  if (const toml::array* presets = reader.Array(table, path, "presets")) {
    for (std::size_t i = 0; i < presets->size(); ++i) {
      const std::string presetPath = path + ".presets[" + std::to_string(i) + "]";
      const toml::table& presetTable = reader.TableAt(*presets, i, presetPath);
      reader.RejectUnknownKeys(presetTable, presetPath, {"reg", "size", "value"});
      RegisterPreset preset;
      preset.reg = static_cast<uint8_t>(reader.RequiredUnsigned(presetTable, presetPath, "reg", 0xFF));
      preset.size = static_cast<unsigned>(reader.Unsigned(presetTable, presetPath, "size", 4).value_or(1));
      if (preset.size != 1 && preset.size != 2 && preset.size != 4) {
        reader.Fail(presetTable.get("size"), presetPath + ".size", "1, 2 or 4");
      }
      if (preset.reg % preset.size != 0) {
        reader.Fail(presetTable.get("reg"), presetPath + ".reg", "not aligned to its size");
      }
      preset.value = static_cast<uint32_t>(reader.RequiredUnsigned(
          presetTable, presetPath, "value", preset.size == 4 ? 0xFFFFFFFFull : (1ull << (8 * preset.size)) - 1));
      node.presets.push_back(preset);
    }
  }
  if (const toml::array* children = reader.Array(table, path, "children")) {
    if ((headerType & 0x7F) != 1) {
      reader.Fail(table.get("children"), path + ".children", "only a PCI-to-PCI bridge has functions behind it");
    }
    if (depth >= 64) reader.Fail(table.get("children"), path + ".children", "nested too deep (64 levels)");
    for (std::size_t i = 0; i < children->size(); ++i) {
      const std::string childPath = path + ".children[" + std::to_string(i) + "]";
      node.children.push_back(ParsePciNode(reader, reader.TableAt(*children, i, childPath), childPath, depth + 1));
    }
  }
  return node;
}

void CheckUniqueLocations(const Reader& reader, const toml::array& array, const std::string& path,
                          const std::vector<PciNodeSpec>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (nodes[i].device == nodes[j].device && nodes[i].function == nodes[j].function) {
        reader.Fail(array.get(i)->as_table()->get("location"), path + "[" + std::to_string(i) + "].location",
                    "the same device.function as " + path + "[" + std::to_string(j) + "]");
      }
    }
  }
}

// A device that answers at function 0 without the multi-function bit in its
// header type answers at no other function: the functions behind it are
// never probed, and no real device is built so.
void CheckMultiFunction(const Reader& reader, const toml::array& array, const std::string& path,
                        const std::vector<PciNodeSpec>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].function == 0) continue;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (nodes[j].device != nodes[i].device || nodes[j].function != 0 ||
          (nodes[j].identity.headerType & 0x80) != 0) {
        continue;
      }
      reader.Fail(array.get(i)->as_table()->get("location"), path + "[" + std::to_string(i) + "].location",
                  "function " + std::to_string(nodes[i].function) + " of a device whose function 0 (" + path + "[" +
                      std::to_string(j) + "]) is not multi-function = true");
    }
  }
}

void CheckTree(const Reader& reader, const toml::array& array, const std::string& path,
               const std::vector<PciNodeSpec>& nodes) {
  CheckUniqueLocations(reader, array, path, nodes);
  CheckMultiFunction(reader, array, path, nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const toml::table* table = array.get(i)->as_table();
    if (const toml::array* children = table->get_as<toml::array>("children")) {
      CheckTree(reader, *children, path + "[" + std::to_string(i) + "].children", nodes[i].children);
    }
  }
}

EFI_GUID ParseGuid(const Reader& reader, const toml::table& table, const std::string& path) {
  const auto text = reader.String(table, path, "guid");
  if (!text) reader.Fail(table, path + ".guid", "is required");
  const std::optional<EFI_GUID> guid = GuidFromString(*text);
  if (!guid) {
    reader.Fail(table.get("guid"), path + ".guid", "'" + *text + "' is not a GUID like 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3");
  }
  return *guid;
}

uint8_t ParseNamedByte(const Reader& reader, const toml::table& table, const std::string& path,
                       std::string_view key, std::initializer_list<std::pair<std::string_view, uint8_t>> names,
                       uint8_t fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  if (const auto* text = node->as_string()) {
    for (const auto& [name, value] : names) {
      if (text->get() == name) return value;
    }
    std::string known;
    for (const auto& [name, value] : names) known += (known.empty() ? "" : ", ") + std::string(name);
    reader.Fail(node, Reader::Join(path, key), "unknown value '" + text->get() + "' (" + known + ", or a number)");
  }
  return static_cast<uint8_t>(*reader.Unsigned(table, path, key, 0xFF));
}

FirmwareVolumeSpec ParseVolume(const Reader& reader, const toml::table& table, const std::string& path) {
  reader.RejectUnknownKeys(table, path, {"address", "size", "standard", "file"});
  FirmwareVolumeSpec volume;
  const bool standard = reader.Boolean(table, path, "standard").value_or(false);
  if (standard) volume = StandardFirmwareVolume();
  if (auto address = reader.Unsigned(table, path, "address", 0xFFFFFFFF)) {
    volume.address = static_cast<uint32_t>(*address);
  } else if (!standard) {
    reader.Fail(table, path + ".address", "is required");
  }
  if (auto size = reader.Unsigned(table, path, "size", memory_map::kFlashSize)) {
    volume.size = static_cast<uint32_t>(*size);
  }
  if (volume.size == 0 || volume.size % 0x1000 != 0) {
    reader.Fail(table.get("size"), path + ".size", "a multiple of 4K");
  }
  if (volume.address < memory_map::kFlashBase ||
      uint64_t{volume.address} + volume.size > (1ull << 32)) {
    reader.Fail(table.get("address"), path + ".address",
                "the volume must lie in flash, 0xFF000000-0xFFFFFFFF");
  }
  if (const toml::array* files = reader.Array(table, path, "file")) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      const std::string filePath = path + ".file[" + std::to_string(i) + "]";
      const toml::table& fileTable = reader.TableAt(*files, i, filePath);
      reader.RejectUnknownKeys(fileTable, filePath, {"guid", "type", "section", "path"});
      FirmwareFileSpec file;
      file.name = ParseGuid(reader, fileTable, filePath);
      file.fileType = ParseNamedByte(reader, fileTable, filePath, "type",
                                     {{"raw", 0x01}, {"freeform", 0x02}, {"peim", 0x06}}, 0x02);
      file.sectionType = ParseNamedByte(reader, fileTable, filePath, "section",
                                        {{"raw", 0x19}, {"pe32", 0x10}, {"freeform-guid", 0x18}}, 0x19);
      file.data = reader.File(fileTable, filePath, "path");
      volume.files.push_back(std::move(file));
    }
  }
  try {
    BuildVolumeImage(volume);
  } catch (const std::exception& error) {
    reader.Fail(table.get("size") != nullptr ? table.get("size") : static_cast<const toml::node*>(&table),
                path + ".size", error.what());
  }
  return volume;
}

// Everything placed in flash is programmed in turn: anything overlapping would
// silently overwrite what came before, so overlaps are refused.
void CheckFlashLayout(const Reader& reader, const toml::table& root, const BoardSpec& board) {
  const toml::array* volumes = root.get_as<toml::array>("volume");
  const auto overlaps = [](uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
    return a < b + bSize && b < a + aSize;
  };
  for (std::size_t i = 0; i < board.volumes.size(); ++i) {
    const FirmwareVolumeSpec& volume = board.volumes[i];
    const toml::table* table = volumes != nullptr ? volumes->get(i)->as_table() : nullptr;
    const toml::node* node = table == nullptr ? nullptr
                             : table->get("address") != nullptr ? table->get("address")
                                                                : static_cast<const toml::node*>(table);
    const std::string path = "volume[" + std::to_string(i) + "]";
    for (std::size_t j = 0; j < i; ++j) {
      if (overlaps(volume.address, volume.size, board.volumes[j].address, board.volumes[j].size)) {
        reader.Fail(node, path + ".address",
                    "overlaps volume[" + std::to_string(j) + "] (" + Reader::Hex(board.volumes[j].address) +
                        ", " + Reader::Hex(board.volumes[j].size) + " bytes)");
      }
    }
    if (!board.imageAtFlashBase.empty() &&
        overlaps(volume.address, volume.size, memory_map::kFlashBase, board.imageAtFlashBase.size())) {
      reader.Fail(root.get("flash-base-image"), "flash-base-image",
                  "overlaps " + path + " at " + Reader::Hex(volume.address));
    }
  }
}

}  // namespace

BoardSpec ParseBoard(std::string_view text, const std::string& fileName,
                     const std::filesystem::path& baseDirectory) {
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& error) {
    throw BoardFileError(fileName, error.source().begin.line, "(syntax)",
                         std::string(error.description()));
  }
  const Reader reader(fileName, baseDirectory);
  reader.RejectUnknownKeys(root, "",
                           {"name", "description", "cpu", "top-of-memory", "boot-mode",
                            "platform-igpu-byte", "syscfg", "mtrr-def-type", "pci", "volume",
                            "flash-base-image"});
  BoardSpec board;
  board.name = reader.String(root, "", "name").value_or(fileName);
  board.description = reader.String(root, "", "description").value_or("");
  board.machine.cpu = ParseCpu(reader, root);
  if (auto top = reader.Unsigned(root, "", "top-of-memory", 0xFFFFFFFF)) {
    if (!IsBootableTopOfMemory(*top)) {
      reader.Fail(root.get("top-of-memory"), "top-of-memory",
                  "must lie between 32M and 0xE0000000 (the BAR pools start there)");
    }
    if (*top % 0x1000 != 0) reader.Fail(root.get("top-of-memory"), "top-of-memory", "a multiple of 4K");
    board.machine.topOfMemory = *top;
  }
  board.machine.bootMode = ParseBootMode(reader, root);
  board.machine.platformIgpuByte =
      static_cast<uint8_t>(reader.Unsigned(root, "", "platform-igpu-byte", 0xFF).value_or(0));
  if (auto syscfg = reader.Unsigned(root, "", "syscfg", ~0ull)) board.machine.syscfg = *syscfg;
  if (auto defType = reader.Unsigned(root, "", "mtrr-def-type", ~0ull)) board.machine.mtrrDefType = *defType;

  if (const toml::array* pci = reader.Array(root, "", "pci")) {
    for (std::size_t i = 0; i < pci->size(); ++i) {
      const std::string path = "pci[" + std::to_string(i) + "]";
      board.rootBus.push_back(ParsePciNode(reader, reader.TableAt(*pci, i, path), path, 0));
    }
    CheckTree(reader, *pci, "pci", board.rootBus);
    for (std::size_t i = 0; i < board.rootBus.size(); ++i) {
      try {
        CheckNorthbridgeMap(board.machine, board.rootBus[i]);
      } catch (const std::invalid_argument& error) {
        const toml::table& table = *pci->get(i)->as_table();
        const bool presets = table.get("presets") != nullptr;
        reader.Fail(presets ? table.get("presets") : static_cast<const toml::node*>(&table),
                    "pci[" + std::to_string(i) + "]" + (presets ? ".presets" : ""), error.what());
      }
    }
  }
  if (const toml::array* volumes = reader.Array(root, "", "volume")) {
    for (std::size_t i = 0; i < volumes->size(); ++i) {
      const std::string path = "volume[" + std::to_string(i) + "]";
      board.volumes.push_back(ParseVolume(reader, reader.TableAt(*volumes, i, path), path));
    }
  } else {
    board.volumes.push_back(StandardFirmwareVolume());
  }
  if (root.get("flash-base-image") != nullptr) {
    board.imageAtFlashBase = reader.File(root, "", "flash-base-image");
    if (board.imageAtFlashBase.size() > 0x100000) {
      reader.Fail(root.get("flash-base-image"), "flash-base-image", "larger than 1M");
    }
  }
  CheckFlashLayout(reader, root, board);
  return board;
}

BoardSpec LoadBoardFile(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw BoardFileError(path.string(), 0, "(file)", "is a directory, not a board file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardFileError(path.string(), 0, "(file)", "cannot be read");
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadToEnd(in, kMaximumBoardFile);
  } catch (const std::length_error& error) {
    throw BoardFileError(path.string(), 0, "(file)", std::string("cannot be read: ") + error.what());
  }
  const std::string text(bytes.begin(), bytes.end());
  return ParseBoard(text, path.string(), path.parent_path());
}

}  // namespace bench
