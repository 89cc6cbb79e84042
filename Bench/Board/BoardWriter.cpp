/*
 * Turns a board description into TOML text plus the binary files that text refers to, and puts the
 * set on disk. One Writer walks the board once: top-level keys first, then the PCI tree depth
 * first, then the firmware volumes, all into one stream, while image bytes met on the way are
 * collected as side files. A board the format cannot express raises std::invalid_argument during
 * that walk, before the disk is touched. WriteBoardFile then stages each file under a temporary
 * name and renames them in order, side files before the board file that names them.
 */
#include "Bench/Board/BoardWriter.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Bench/Board/BoardToml.h"
#include "Bench/HexText.h"
#include "Firmware/Images.h"

namespace bench {
namespace {

// Sizes as the board file's readers write them: "256M", "8G", 16 (a size
// with a unit is a string, a number of bytes is not).
std::string SizeText(uint64_t size) {
  // The last character decides the quoting: a name ending in a digit, such as 16, is a plain TOML
  // integer, while 256M ends in a letter and must be a string.
  const std::string name = SizeName(size);
  return name.back() >= '0' && name.back() <= '9' ? name : "\"" + name + "\"";
}

// The length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  // The cast matters where plain char is signed: a byte such as 0xC3 would otherwise compare as a
  // negative number and pass for ASCII below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They reach
  // the final else together with stray continuation bytes (0x80 to 0xBF) and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test has to come first: it stops the evaluation before byte(at + 1) reads past the
  // end of a text that is cut off within a sequence.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Text a board file can hold: what a source gave that is not UTF-8 (a
// processor's name in a capture, a file name) becomes U+FFFD, byte by byte.
std::string Utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the length the lead announced, so a good character after a bad
      // lead survives: 0xC3 followed by "A" gives U+FFFD and then "A".
      ++at;
    } else {
      out += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

// Builds a TOML basic string. Utf8 runs first, so the escaping sees well-formed text and can pass
// bytes from 0x80 up through unchanged.
std::string Quoted(std::string_view raw) {
  const std::string text = Utf8(raw);
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Comment lines stay comments whatever they hold: a control character (a
// line break among them) becomes a space.
void Comment(std::ostream& out, std::string_view indent, const std::string& text) {
  std::string line;
  for (char c : Utf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the one control character TOML allows in a comment. A raw line break would end the
    // comment and leave the rest of the text to be parsed as TOML.
    line += (byte < 0x20 && c != '\t') || byte == 0x7F ? ' ' : c;
  }
  out << indent << "# " << line << "\n";
}

// The names carry their TOML quotes, so callers must not quote them again. An empty result means
// the type has no spelling, which Volume turns into an exception.
std::string_view SectionName(uint8_t type) {
  switch (type) {
    case 0x19: return "\"raw\"";
    case 0x10: return "\"pe32\"";
    case 0x18: return "\"freeform-guid\"";
    default: return {};
  }
}

// memcmp is a sound comparison here because EFI_GUID (4 + 2 + 2 + 8 bytes) has no padding.
bool SameFile(const FirmwareFileSpec& a, const FirmwareFileSpec& b) {
  return std::memcmp(&a.name, &b.name, sizeof(EFI_GUID)) == 0 && a.fileType == b.fileType &&
         a.sectionType == b.sectionType && a.data == b.data;
}

// Good for one call of Write: the stream is not reset and the side files are moved out at the end.
// The sources are held by reference and must outlive the object.
class Writer {
 public:
  Writer(const BoardSources& sources, std::string stem) : sources_(sources), stem_(std::move(stem)) {}

  BoardText Write(const BoardSpec& board) {
    for (const std::string& line : sources_.header) Comment(out_, "", line);
    if (!sources_.defaults.empty()) {
      Comment(out_, "", "Defaults taken (what the source could not give):");
      for (const std::string& line : sources_.defaults) Comment(out_, "", "  " + line);
    }
    if (!sources_.header.empty() || !sources_.defaults.empty()) out_ << "\n";
    // Top-level keys have to be written before the first table header, since in TOML a key after
    // [[pci]] belongs to that table.
    out_ << "name = " << Quoted(board.name) << "\n";
    out_ << "description = " << Quoted(board.description) << "\n";
    const MachineConfig& machine = board.machine;
    const std::string_view cpu = CpuModelName(machine.cpu);
    // The name is looked up again as a reader would do it, so a model without a readable name is
    // refused here instead of producing a file that cannot be loaded.
    if (!CpuModelFromName(cpu)) throw std::invalid_argument("a processor no board file names");
    out_ << "cpu = \"" << cpu << "\"\n";
    out_ << "top-of-memory = \"" << Hex(machine.topOfMemory) << "\"\n";
    out_ << "boot-mode = \"" << Hex(machine.bootMode) << "\"\n";
    out_ << "platform-igpu-byte = " << Hex(machine.platformIgpuByte, 2) << "\n";
    out_ << "syscfg = \"" << Hex(machine.syscfg) << "\"\n";
    out_ << "mtrr-def-type = \"" << Hex(machine.mtrrDefType) << "\"\n";
    if (!board.imageAtFlashBase.empty()) {
      out_ << "flash-base-image = " << Quoted(Data(board.imageAtFlashBase, "flash-base")) << "\n";
    }
    // This too must precede the [[pci]] tables. With volumes present the key is defined by the
    // [[volume]] tables instead, and TOML does not allow both forms.
    if (board.volumes.empty()) out_ << "volume = []\n";
    for (const PciNodeSpec& node : board.rootBus) Node(node, "pci", "", "");
    for (std::size_t i = 0; i < board.volumes.size(); ++i) Volume(board.volumes[i], i);
    return {out_.str(), std::move(sideFiles_)};
  }

 private:
  // The reference a board file makes to an image: the built-in sample by
  // name, anything else as a side file.
  std::string Data(const std::vector<uint8_t>& bytes, const std::string& what) {
    const auto sample = firmware::SampleVgaBios();
    // The sizes are compared first because this form of std::equal assumes that the second range
    // is at least as long as the first.
    if (bytes.size() == sample.size() && std::equal(bytes.begin(), bytes.end(), sample.begin())) {
      return "builtin:sample-vgabios";
    }
    std::string name = stem_ + "." + what + ".bin";
    // A slash would turn the name into a path below the board's folder. With stem "box", the ROM
    // of 01.3/00.0 arrives as "rom-01.3-00.0" and becomes "box.rom-01.3-00.0.bin".
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    sideFiles_.push_back({name, bytes});
    return name;
  }

  // Writes one function and then its children. TOML attaches [[pci.children]] to the latest
  // [[pci]] above it, so the walk must be depth first, and a node's own keys must all be out
  // before the recursion starts.
  void Node(const PciNodeSpec& node, const std::string& table, const std::string& indent, const std::string& parentKey) {
    const std::string key = FunctionKey(parentKey, node);
    out_ << "\n";
    // Sources are found by the key FunctionKey builds from the path, so whoever fills the map has
    // to use the same function.
    if (const auto found = sources_.functions.find(key); found != sources_.functions.end()) {
      for (const std::string& line : found->second) Comment(out_, indent, line);
    }
    const PciIdentity& id = node.identity;
    // Bit 7 is the multi-function flag and the low seven bits are the layout: 0x81 is a
    // multi-function bridge.
    const bool bridge = (id.headerType & 0x7F) == 1;
    char location[8];
    std::snprintf(location, sizeof location, "%02X.%X", node.device, node.function);
    out_ << indent << "[[" << table << "]]\n";
    out_ << indent << "location = \"" << location << "\"\n";
    out_ << indent << "vendor = " << Hex(id.vendorId, 4) << "\n";
    out_ << indent << "device = " << Hex(id.deviceId, 4) << "\n";
    out_ << indent << "class = " << Hex(id.classCode, 6) << "\n";
    if (id.revision != 0) out_ << indent << "revision = " << Hex(id.revision, 2) << "\n";
    // Text for this function is already in the stream by now, but the exception leaves Write, so
    // no partial text is returned.
    if ((id.headerType & 0x7F) > 1) throw std::invalid_argument("a header type no board file describes");
    out_ << indent << "header-type = " << (bridge ? 1 : 0) << "\n";
    if ((id.headerType & 0x80) != 0) out_ << indent << "multi-function = true\n";
    // Both IDs are written as soon as one is nonzero. A bridge gets neither, as its header has no
    // such fields at these offsets.
    if (!bridge && (id.subsystemVendorId != 0 || id.subsystemId != 0)) {
      out_ << indent << "subsystem-vendor = " << Hex(id.subsystemVendorId, 4) << "\n";
      out_ << indent << "subsystem = " << Hex(id.subsystemId, 4) << "\n";
    }
    Bars(node, indent, bridge);
    if (!node.expansionRom.empty()) {
      out_ << indent << "rom = " << Quoted(Data(node.expansionRom, "rom-" + Location(key))) << "\n";
      if (node.expansionRomDecodeSize != 0) out_ << indent << "rom-decode-size = " << SizeText(node.expansionRomDecodeSize) << "\n";
    }
    if (!node.presets.empty()) {
      out_ << indent << "presets = [\n";
      for (const RegisterPreset& preset : node.presets) {
        // Two hex digits for each byte of the register: a preset of size 2 with value 7 is written
        // as 0x0007.
        out_ << indent << "  { reg = " << Hex(preset.reg, 2) << ", size = " << preset.size << ", value = "
             << Hex(preset.value, static_cast<int>(preset.size * 2)) << " },\n";
      }
      out_ << indent << "]\n";
    }
    for (const PciNodeSpec& child : node.children) Node(child, table + ".children", indent + "  ", key);
  }

  static std::string Location(std::string key) {
    for (char& c : key) {
      if (c == '/') c = '-';
    }
    return key;
  }

  void Bars(const PciNodeSpec& node, const std::string& indent, bool bridge) {
    bool any = false;
    // A bridge header has room for two BARs, an endpoint's for six; entries of node.bars beyond
    // that are not looked at.
    for (unsigned index = 0; index < (bridge ? 2u : 6u); ++index) {
      const BarSpec& bar = node.bars[index];
      if (bar.kind == BarKind::None) continue;
      // The list is opened at the first BAR found, so a function without BARs gets no "bars" key.
      // Gaps are fine because each entry states its index.
      if (!any) out_ << indent << "bars = [\n";
      any = true;
      const char* kind = bar.kind == BarKind::Io ? (bar.io16 ? "io16" : "io") : bar.kind == BarKind::Memory64 ? "mem64" : "mem32";
      out_ << indent << "  { index = " << index << ", kind = \"" << kind << "\"";
      if (bar.prefetchable) out_ << ", prefetchable = true";
      // unsigned{} makes the stream print a number; a uint8_t would come out as a character.
      if (bar.memoryTypeBits) out_ << ", type-bits = " << unsigned{*bar.memoryTypeBits};
      out_ << ", size = " << SizeText(bar.size) << " },\n";
    }
    if (any) out_ << indent << "]\n";
  }

  void Volume(const FirmwareVolumeSpec& volume, std::size_t index) {
    const FirmwareVolumeSpec standard = StandardFirmwareVolume();
    // A volume counts as standard when address and size agree and its first files equal the
    // standard ones in the same order. Files after those do not spoil the match; they are listed
    // after "standard = true".
    bool isStandard = volume.address == standard.address && volume.size == standard.size &&
                      volume.files.size() >= standard.files.size();
    for (std::size_t i = 0; isStandard && i < standard.files.size(); ++i) {
      isStandard = SameFile(volume.files[i], standard.files[i]);
    }
    out_ << "\n[[volume]]\n";
    if (isStandard) {
      out_ << "standard = true\n";
    } else {
      out_ << "address = \"" << Hex(volume.address, 8) << "\"\n";
      out_ << "size = \"" << Hex(volume.size) << "\"\n";
    }
    // Skips the files that "standard = true" already stands for; a volume that is not standard
    // lists its files from the first.
    for (std::size_t i = isStandard ? standard.files.size() : 0; i < volume.files.size(); ++i) {
      const FirmwareFileSpec& file = volume.files[i];
      const std::string_view section = SectionName(file.sectionType);
      if (section.empty()) throw std::invalid_argument("a firmware file section type no board file names");
      char guid[40];
      const EFI_GUID& g = file.name;
      // Data1 to Data3 are printed as numbers and Data4 byte by byte, the usual registry form of
      // 36 characters.
      std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                    g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
      out_ << "[[volume.file]]\n";
      out_ << "guid = \"" << guid << "\"\n";
      out_ << "type = " << Hex(file.fileType, 2) << "\n";
      out_ << "section = " << section << "\n";
      // The volume's index is part of the name, so the same GUID in two volumes leads to two
      // different side files.
      out_ << "path = " << Quoted(Data(file.data, "volume" + std::to_string(index) + "-" + guid)) << "\n";
    }
  }

  const BoardSources& sources_;
  std::string stem_;
  std::ostringstream out_;
  std::vector<BoardSideFile> sideFiles_;
};

// A file written beside its final name and renamed into place later; removed
// unless it was.
class PendingFile {
 public:
  PendingFile(std::filesystem::path target, const std::vector<uint8_t>& bytes) : target_(std::move(target)) {
    // The temporary file sits in the target's own folder because a rename works only within one
    // file system.
    std::string pattern = (target_.parent_path() / ("." + target_.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the six X characters in the buffer itself, which is why it needs writable
    // storage and why the path is taken from pattern afterwards.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot write " + target_.string() + ": " + std::strerror(errno));
    temporary_ = pattern;
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write may accept fewer bytes than offered, so the loop goes on from where the last call
      // stopped.
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot write " + target_.string() + ": " + std::strerror(error));
      }
      written += static_cast<std::size_t>(n);
    }
    // The data is flushed before any rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      throw std::runtime_error("cannot write " + target_.string() + ": " + std::strerror(errno));
    }
    // mkstemp makes the file private; a board file is read by whoever reads
    // the folder.
    std::error_code ignored;
    // Mode 0644. A failure is ignored: the file then keeps the owner-only mode it was created
    // with.
    std::filesystem::permissions(temporary_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 ignored);
  }
  ~PendingFile() {
    // An empty path means that Commit has succeeded. Errors are swallowed because a destructor
    // must not throw.
    if (!temporary_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
    }
  }
  // A copy would remove the same temporary file a second time, or take it from under an object
  // still waiting to commit.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The rename replaces an existing target in one step. The path is cleared only after success, so
  // a failed rename still leaves the temporary file to the destructor.
  void Commit() {
    std::error_code error;
    std::filesystem::rename(temporary_, target_, error);
    if (error) throw std::runtime_error("cannot write " + target_.string() + ": " + error.message());
    temporary_.clear();
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
};

}  // namespace

// Uses device and function numbers, not bus numbers, so a key does not depend on how buses were
// numbered: parent "01.3" with device 0, function 2 gives "01.3/00.2".
std::string FunctionKey(const std::string& parent, const PciNodeSpec& node) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X.%X", node.device, node.function);
  return parent.empty() ? std::string(text) : parent + "/" + text;
}

BoardText BoardToToml(const BoardSpec& board, const BoardSources& sources, const std::string& stem) {
  return Writer(sources, stem).Write(board);
}

void WriteBoardFile(const std::filesystem::path& path, const BoardSpec& board, const BoardSources& sources) {
  // A bare file name has an empty parent path, which would not do as a folder to join names to.
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) throw std::runtime_error("cannot write " + path.string() + ": a directory");
  // Runs before anything is staged, so a board that cannot be described leaves the folder
  // untouched.
  const BoardText text = BoardToToml(board, sources, path.stem().string());
  // A folder in the place of a side file would refuse its rename only after
  // the side files before it were in place.
  for (const BoardSideFile& side : text.sideFiles) {
    if (std::filesystem::is_directory(folder / side.name, ignored)) {
      throw std::runtime_error("cannot write " + (folder / side.name).string() + ": a directory");
    }
  }
  // All files are staged before the first rename, so a full disk shows up while the old files are
  // still in place. The pointers are needed because PendingFile can be neither copied nor moved.
  std::vector<std::unique_ptr<PendingFile>> pending;
  for (const BoardSideFile& side : text.sideFiles) {
    pending.push_back(std::make_unique<PendingFile>(folder / side.name, side.bytes));
  }
  pending.push_back(std::make_unique<PendingFile>(folder / path.filename(),
                                                  std::vector<uint8_t>(text.toml.begin(), text.toml.end())));
  // The board file comes last: a board file never names a side file that is
  // not there yet.
  for (auto& file : pending) file->Commit();
}

}  // namespace bench
