// Board files: what a TOML board description turns into, field by field, and
// how a mistake in one is reported (file, line, field).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Bench/Board/QemuDisplays.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Firmware/Images.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "Tool/BrokenBoardFiles.h"

namespace {

namespace fs = std::filesystem;
using bench::BarKind;
using bench::BoardFileError;
using bench::BoardSpec;
using bench::CpuModel;
using bench::FirmwareVolumeSpec;
using bench::PciNodeSpec;

// Climbs from this source file to the root of the tree: the first parent_path() gives
// Tests/Boards, the second Tests, the third the folder that holds Tests and Tools. The count of
// three is tied to where this file lies, so moving it one level deeper or higher needs one call
// more or fewer. __FILE__ is the path given to the compiler; if that is relative, the result
// resolves against the working folder of the test run.
fs::path ExamplesFolder() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "Tools" / "rvbench" / "examples";
}

// Copies the image into a vector, the type that file contents have in a description, so that it
// can be compared with what the path "builtin:sample-vgabios" yields.
std::vector<uint8_t> SampleVgaBios() {
  const auto image = firmware::SampleVgaBios();
  return {image.begin(), image.end()};
}

// A folder for the files a board names, removed with them.
class BoardFolder {
 public:
  // mkdtemp overwrites the six X's in place with a unique ending, so it needs a writable,
  // null-terminated buffer, which a non-const string's data() is. When it fails path_ stays empty,
  // because a constructor cannot use ASSERT to stop the test.
  BoardFolder() {
    std::string pattern = (fs::temp_directory_path() / "rvp-boards-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload of remove_all reports failure without a throw, which would end the
  // program if it left a destructor. The check for an empty path skips the removal when no folder
  // was made.
  ~BoardFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Each object owns its folder on disk: a copy would hold the same path, and whichever of the two
  // died first would delete the files under the other.
  BoardFolder(const BoardFolder&) = delete;
  BoardFolder& operator=(const BoardFolder&) = delete;

  // Empty when the folder could not be made. The tests assert on it before they write, because
  // joining an empty path with a name gives a relative path, and the files would land in the
  // working folder.
  const fs::path& Path() const { return path_; }
  // The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
  // closed before the path is returned and a caller can read it back at once. A second write under
  // the same name replaces the contents. Folders inside the name are not created here and must
  // exist already.
  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(path_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path_ / name;
  }
  // Like Write, closes the file before it returns the path, which LoadBoardFile can then take
  // directly.
  fs::path WriteText(const std::string& name, std::string_view text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// The name "board.toml" does double duty: it is the file that errors are reported against and the
// board's name when the text gives none. Relative paths in the text are resolved against base, so
// with the default a rom of "." means the temporary folder itself, which is what the
// RomIsADirectory case relies on.
BoardSpec Parse(std::string_view text, const fs::path& base = fs::temp_directory_path()) {
  return bench::ParseBoard(text, "board.toml", base);
}

// --- Comparing descriptions, naming the first field that differs ---------

void ExpectSameNodes(const std::vector<PciNodeSpec>& actual, const std::vector<PciNodeSpec>& expected,
                     const std::string& path);

// Compares two nodes and then, through ExpectSameNodes, everything below them, so the two
// functions call each other down the tree. The path is put in the trace at each level, so a
// failure deep in the tree shows the whole way to it. The EXPECT checks carry on after a mismatch,
// so one run lists all the plain fields that differ.
void ExpectSameNode(const PciNodeSpec& actual, const PciNodeSpec& expected, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(actual.device, expected.device);
  EXPECT_EQ(actual.function, expected.function);
  EXPECT_EQ(actual.identity.vendorId, expected.identity.vendorId);
  EXPECT_EQ(actual.identity.deviceId, expected.identity.deviceId);
  EXPECT_EQ(actual.identity.classCode, expected.identity.classCode);
  EXPECT_EQ(actual.identity.revision, expected.identity.revision);
  EXPECT_EQ(actual.identity.headerType, expected.identity.headerType);
  EXPECT_EQ(actual.identity.subsystemVendorId, expected.identity.subsystemVendorId);
  EXPECT_EQ(actual.identity.subsystemId, expected.identity.subsystemId);
  // The slot number is the BAR number, not the order of appearance in the file. Slots without a
  // BAR are compared too, so a BAR that ends up in the wrong slot shows twice: once where it is
  // missing and once where it should not be.
  for (unsigned i = 0; i < actual.bars.size(); ++i) {
    SCOPED_TRACE("BAR " + std::to_string(i));
    EXPECT_EQ(actual.bars[i].kind, expected.bars[i].kind);
    EXPECT_EQ(actual.bars[i].prefetchable, expected.bars[i].prefetchable);
    EXPECT_EQ(actual.bars[i].size, expected.bars[i].size);
    EXPECT_EQ(actual.bars[i].memoryTypeBits, expected.bars[i].memoryTypeBits);
    EXPECT_EQ(actual.bars[i].io16, expected.bars[i].io16);
  }
  EXPECT_EQ(actual.expansionRom, expected.expansionRom);
  EXPECT_EQ(actual.expansionRomDecodeSize, expected.expansionRomDecodeSize);
  // The loop below indexes both lists by the same number, so different lengths have to stop it.
  // ASSERT returns from this function only: the children of this node are then not compared, while
  // its siblings still are.
  ASSERT_EQ(actual.presets.size(), expected.presets.size());
  for (std::size_t i = 0; i < actual.presets.size(); ++i) {
    SCOPED_TRACE("preset " + std::to_string(i));
    EXPECT_EQ(actual.presets[i].reg, expected.presets[i].reg);
    EXPECT_EQ(actual.presets[i].size, expected.presets[i].size);
    EXPECT_EQ(actual.presets[i].value, expected.presets[i].value);
  }
  // The path grows in the form that error messages use for fields: "pci" becomes "pci[0]" for the
  // first node, then "pci[0].children", then "pci[0].children[0]".
  ExpectSameNodes(actual.children, expected.children, path + ".children");
}

void ExpectSameNodes(const std::vector<PciNodeSpec>& actual, const std::vector<PciNodeSpec>& expected,
                     const std::string& path) {
  // Guards the indexing below. The path goes into the message because the trace set by
  // ExpectSameNode names only the parent at this point.
  ASSERT_EQ(actual.size(), expected.size()) << path;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ExpectSameNode(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
  }
}

// Volumes and the files in them are matched by position, so their order in the board file is part
// of what is checked.
void ExpectSameVolumes(const std::vector<FirmwareVolumeSpec>& actual,
                       const std::vector<FirmwareVolumeSpec>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t v = 0; v < actual.size(); ++v) {
    SCOPED_TRACE("volume " + std::to_string(v));
    EXPECT_EQ(actual[v].address, expected[v].address);
    EXPECT_EQ(actual[v].size, expected[v].size);
    // On different file counts this leaves the whole function, so the volumes after this one are
    // not compared either.
    ASSERT_EQ(actual[v].files.size(), expected[v].files.size());
    for (std::size_t f = 0; f < actual[v].files.size(); ++f) {
      SCOPED_TRACE("file " + std::to_string(f));
      // Compared as text so that a mismatch prints two readable GUIDs. Both sides go through the
      // same formatter, so upper or lower case in the board file makes no difference.
      EXPECT_EQ(bench::GuidToString(actual[v].files[f].name), bench::GuidToString(expected[v].files[f].name));
      EXPECT_EQ(actual[v].files[f].fileType, expected[v].files[f].fileType);
      EXPECT_EQ(actual[v].files[f].sectionType, expected[v].files[f].sectionType);
      EXPECT_EQ(actual[v].files[f].data, expected[v].files[f].data);
    }
  }
}

// Everything but the name and the description.
void ExpectSameBoard(const BoardSpec& actual, const BoardSpec& expected) {
  // The comparison knows only the fields listed here and in the helpers it calls. A new field in
  // the description needs a line of its own, otherwise the every-field test and the example tests
  // pass whatever the parser does with it.
  EXPECT_EQ(actual.machine.cpu, expected.machine.cpu);
  EXPECT_EQ(actual.machine.topOfMemory, expected.machine.topOfMemory);
  EXPECT_EQ(actual.machine.bootMode, expected.machine.bootMode);
  EXPECT_EQ(actual.machine.platformIgpuByte, expected.machine.platformIgpuByte);
  EXPECT_EQ(actual.machine.syscfg, expected.machine.syscfg);
  EXPECT_EQ(actual.machine.mtrrDefType, expected.machine.mtrrDefType);
  ExpectSameNodes(actual.rootBus, expected.rootBus, "pci");
  ExpectSameVolumes(actual.volumes, expected.volumes);
  EXPECT_EQ(actual.imageAtFlashBase, expected.imageAtFlashBase);
}

// Fills in only what the tests vary from node to node; revision, subsystem, BARs, ROM, presets and
// children keep their defaults. The header type is the raw register value, with the multi-function
// flag in bit 7: 0x81 is a bridge (type 1) with the flag set.
PciNodeSpec Node(uint8_t device, uint8_t function, uint16_t vendor, uint16_t deviceId, uint32_t classCode,
                 uint8_t headerType) {
  PciNodeSpec node;
  node.device = device;
  node.function = function;
  node.identity.vendorId = vendor;
  node.identity.deviceId = deviceId;
  node.identity.classCode = classCode;
  node.identity.headerType = headerType;
  return node;
}

// --- A board file with every field -----------------------------------------

constexpr std::string_view kEveryField = R"(name = "everything"
description = "every field once"
cpu = "amd-15h"
top-of-memory = "1G"
boot-mode = "flash-update"
platform-igpu-byte = 1
syscfg = 0x40000
mtrr-def-type = 0xC06
flash-base-image = "base.bin"

[[pci]]
location = "00:02.4"
vendor = 0x1022
device = 0x1426
class = 0x060400
revision = 0x11
multi-function = true
bars = [ { index = 0, kind = "mem64", size = "1M" } ]
presets = [
  { reg = 0x19, value = 5 },
  { reg = 0x04, size = 2, value = 7 },
  { reg = 0x40, size = 4, value = 0xDEADBEEF },
]

  [[pci.children]]
  location = "0.0"
  vendor = 0x1002
  device = 0x6798
  class = 0x030000
  subsystem-vendor = 0x1043
  subsystem = 0x0444
  rom = "gpu.rom"
  rom-decode-size = "64K"
  bars = [
    { index = 0, kind = "mem64", prefetchable = true, size = "256M" },
    { index = 2, kind = "mem32", size = 0x40000 },
    { index = 4, kind = "io", size = 256 },
    { index = 5, kind = "io16", size = 64 },
  ]

[[pci]]
location = "1f.7"
vendor = 0x8086
device = 0x1234
class = 0x0C0500
header-type = 0

[[volume]]
address = 0xFFC00000
size = "256K"

  [[volume.file]]
  guid = "F1004391-BE0F-40F0-94A6-7C45154C9114"
  type = "raw"
  section = "pe32"
  path = "gpu.rom"

  [[volume.file]]
  guid = "9a1e0c57-9fa9-437b-84e6-8254fef3ace3"
  type = 0xF0
  section = 0x17
  path = "builtin:sample-vgabios"

[[volume]]
standard = true
)";

// The expected board is built by hand from a default BoardSpec, so a field that the text does not
// set must also come out at its default. The text mixes the ways to write a value (integers, hex,
// size strings, names) to show that they end up as the same kind of number.
TEST(BoardFile, EveryFieldReachesTheDescription) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::vector<uint8_t> rom = {0x55, 0xAA, 0x04, 0xCB, 0x11, 0x22};
  const std::vector<uint8_t> flashImage(0x3000, 0x5A);
  // Both files must be there before the parse, because ParseBoard reads the contents into the
  // description and does not keep just the names.
  folder.Write("gpu.rom", rom);
  folder.Write("base.bin", flashImage);

  const BoardSpec board = bench::ParseBoard(kEveryField, "everything.toml", folder.Path());

  BoardSpec expected;
  expected.machine.cpu = CpuModel::AmdFamily15h;
  expected.machine.topOfMemory = 1ull << 30;
  expected.machine.bootMode = BOOT_ON_FLASH_UPDATE;
  expected.machine.platformIgpuByte = 1;
  expected.machine.syscfg = 0x40000;
  expected.machine.mtrrDefType = 0xC06;
  expected.imageAtFlashBase = flashImage;

  // The text gives this device no header-type. Class 0x060400 makes it type 1 and multi-function =
  // true adds 0x80, hence 0x81. The location "00:02.4" becomes device 2, function 4, and the bus
  // part is dropped. No function 0 is listed for device 2, which the parser accepts.
  PciNodeSpec bridge = Node(0x02, 4, 0x1022, 0x1426, 0x060400, 0x81);
  bridge.identity.revision = 0x11;
  // The size "1M" arrives as 1u << 20 bytes. The empty braces leave that member at its zero state,
  // as the board file has no field for it.
  bridge.bars[0] = {BarKind::Memory64, false, 1u << 20, {}};
  // Each entry is register, size in bytes, value. The first preset has no size in the text and
  // gets 1.
  bridge.presets = {{0x19, 1, 5}, {0x04, 2, 7}, {0x40, 4, 0xDEADBEEF}};
  PciNodeSpec gpu = Node(0, 0, 0x1002, 0x6798, 0x030000, 0x00);
  gpu.identity.subsystemVendorId = 0x1043;
  gpu.identity.subsystemId = 0x0444;
  // A 64-bit BAR takes two registers, here 0 and 1, so the next free number is 2 and slot 1 stays
  // unset.
  gpu.bars[0] = {BarKind::Memory64, true, 256u << 20, {}};
  gpu.bars[2] = {BarKind::Memory32, false, 0x40000, {}};
  gpu.bars[4] = {BarKind::Io, false, 256, {}};
  // "io16" is not a BAR kind of its own in the description: it becomes BarKind::Io with the last
  // member set, and that member is the only thing that tells it from the "io" BAR in slot 4 apart
  // from the size.
  gpu.bars[5] = {BarKind::Io, false, 64, {}, true};
  gpu.expansionRom = rom;
  // The decode size comes from rom-decode-size and is independent of the image length: 64K here
  // for a ROM file of six bytes, which is kept at six bytes and not padded.
  gpu.expansionRomDecodeSize = 64u << 10;
  // The braces copy gpu, so it has to be complete by now. The same holds for bridge on the next
  // line: a change made to either afterwards would not reach expected.
  bridge.children = {gpu};
  expected.rootBus = {bridge, Node(0x1F, 7, 0x8086, 0x1234, 0x0C0500, 0x00)};

  FirmwareVolumeSpec own;
  own.address = 0xFFC00000;
  own.size = 256u << 10;
  // The names "raw" and "pe32" become 0x01 and 0x10. The data is the same gpu.rom that serves as
  // the expansion ROM, so one file may be named in several places.
  own.files.push_back({*bench::GuidFromString("F1004391-BE0F-40F0-94A6-7C45154C9114"), 0x01, 0x10, rom});
  // The text has this GUID in lower case and gives type and section as numbers, which pass through
  // unchanged.
  own.files.push_back({*bench::GuidFromString("9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3"), 0xF0, 0x17, SampleVgaBios()});
  // The second [[volume]] says only standard = true and must equal the bench's own standard
  // volume, after the volume described in full because the order of the file is kept.
  expected.volumes = {own, bench::StandardFirmwareVolume()};

  EXPECT_EQ(board.name, "everything");
  EXPECT_EQ(board.description, "every field once");
  ExpectSameBoard(board, expected);
}

// Without any [[volume]] the parser supplies the standard one. A file that does describe a volume
// gets only what it lists, as the tests below show by expecting exactly one volume. With no name
// given, the board is called after the file.
TEST(BoardFile, AnEmptyFileIsTheDefaultMachineWithTheStandardVolume) {
  const BoardSpec board = Parse("");
  BoardSpec expected;
  expected.volumes = {bench::StandardFirmwareVolume()};
  EXPECT_EQ(board.name, "board.toml");
  EXPECT_EQ(board.description, "");
  ExpectSameBoard(board, expected);
}

// --- Names and numbers ------------------------------------------------------

struct CpuCase {
  std::string_view text;
  CpuModel model;
};

class CpuNames : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuNames, NameTheModelledProcessor) {
  // The quotes are added here because each case is a plain name. The boot mode and number cases
  // bring their own quotes, since there the difference between a quoted and a bare value is part
  // of the test.
  EXPECT_EQ(Parse("cpu = \"" + std::string(GetParam().text) + "\"\n").machine.cpu, GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Processors, CpuNames,
                         ::testing::Values(CpuCase{"amd-15h", CpuModel::AmdFamily15h},
                                           CpuCase{"amd-17h", CpuModel::AmdFamily17h},
                                           CpuCase{"amd-19h", CpuModel::AmdFamily19h},
                                           CpuCase{"amd-10h", CpuModel::AmdFamily10h},
                                           CpuCase{"intel", CpuModel::IntelCore}));

struct BootModeCase {
  std::string_view value;  // as written after "boot-mode = "
  EFI_BOOT_MODE mode;

  // Lets gtest print the case as its text in failure messages; without it gtest would dump the
  // struct's bytes.
  friend std::ostream& operator<<(std::ostream& out, const BootModeCase& c) { return out << c.value; }
};

class BootModes : public ::testing::TestWithParam<BootModeCase> {};

TEST_P(BootModes, TakeANameOrANumber) {
  EXPECT_EQ(Parse("boot-mode = " + std::string(GetParam().value) + "\n").machine.bootMode, GetParam().mode);
}

// The last three cases give the same modes as numbers: bare hex, bare decimal (17 is 0x11, the S3
// resume mode) and hex inside a string. A string is therefore not always a mode name; it may also
// hold a number.
INSTANTIATE_TEST_SUITE_P(NamesAndNumbers, BootModes,
                         ::testing::Values(BootModeCase{"\"recovery\"", BOOT_IN_RECOVERY_MODE},
                                           BootModeCase{"\"full-configuration\"", BOOT_WITH_FULL_CONFIGURATION},
                                           BootModeCase{"\"s3-resume\"", BOOT_ON_S3_RESUME},
                                           BootModeCase{"\"flash-update\"", BOOT_ON_FLASH_UPDATE},
                                           BootModeCase{"0x20", BOOT_IN_RECOVERY_MODE},
                                           BootModeCase{"17", BOOT_ON_S3_RESUME},
                                           BootModeCase{"\"0x12\"", BOOT_ON_FLASH_UPDATE}));

struct NumberCase {
  std::string_view value;  // as written after "syscfg = "
  uint64_t number;

  friend std::ostream& operator<<(std::ostream& out, const NumberCase& c) { return out << c.value; }
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, AreIntegersOrStringsWithABaseOrASizeSuffix) {
  // syscfg carries the number because it takes the full 64 bits, so no narrower range check gets
  // in the way of the form being tested.
  EXPECT_EQ(Parse("syscfg = " + std::string(GetParam().value) + "\n").machine.syscfg, GetParam().number);
}

// Suffixes count in powers of 1024: "64K" is 64 << 10 = 65536, and the small k means the same. The
// largest value has to be a string, because a TOML integer is a signed 64-bit number and ends at
// 0x7FFFFFFFFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Forms, Numbers,
                         ::testing::Values(NumberCase{"4096", 4096}, NumberCase{"0x1000", 0x1000},
                                           NumberCase{"\"4096\"", 4096}, NumberCase{"\"0x1000\"", 0x1000},
                                           NumberCase{"\"64K\"", 64u << 10}, NumberCase{"\"64k\"", 64u << 10},
                                           NumberCase{"\"128M\"", 128u << 20}, NumberCase{"\"1G\"", 1u << 30},
                                           NumberCase{"\"0xFFFFFFFFFFFFFFFF\"", ~0ull}));

struct LocationCase {
  std::string_view text;
  uint8_t device;
  uint8_t function;

  friend std::ostream& operator<<(std::ostream& out, const LocationCase& c) { return out << c.text; }
};

class Locations : public ::testing::TestWithParam<LocationCase> {};

TEST_P(Locations, AreHexDeviceDotFunctionWithAnIgnoredBus) {
  // Vendor, device and class are filled with small valid numbers so that the location is the only
  // thing that can decide the outcome. Cases with a function other than 0 stand without a function
  // 0, which is accepted.
  const BoardSpec board = Parse("[[pci]]\nlocation = \"" + std::string(GetParam().text) +
                                "\"\nvendor = 1\ndevice = 2\nclass = 3\n");
  ASSERT_EQ(board.rootBus.size(), 1u);
  EXPECT_EQ(board.rootBus[0].device, GetParam().device);
  EXPECT_EQ(board.rootBus[0].function, GetParam().function);
}

// Both parts are hex whether or not they contain letters: "05:10.2" is device 0x10, that is 16,
// and not 10. Its bus 05 leaves no mark on the result.
INSTANTIATE_TEST_SUITE_P(Forms, Locations,
                         ::testing::Values(LocationCase{"1.3", 1, 3}, LocationCase{"01.3", 1, 3},
                                           LocationCase{"00:01.3", 1, 3}, LocationCase{"1f.7", 0x1F, 7},
                                           LocationCase{"1F.0", 0x1F, 0}, LocationCase{"05:10.2", 0x10, 2}));

struct FileKindCase {
  std::string_view type;     // after "type = "
  std::string_view section;  // after "section = "
  uint8_t fileType;
  uint8_t sectionType;
};

class FirmwareFileKinds : public ::testing::TestWithParam<FileKindCase> {};

TEST_P(FirmwareFileKinds, TakeANameOrANumber) {
  // The address leaves room for the default size: 0xFFF00000 + 0x40000 ends at 0xFFF40000, below
  // 4G, so the volume lies in flash and the parse gets as far as the file's type and section.
  const BoardSpec board = Parse("[[volume]]\naddress = 0xFFF00000\n[[volume.file]]\n"
                                "guid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\npath = \"builtin:sample-vgabios\"\n"
                                "type = " + std::string(GetParam().type) +
                                "\nsection = " + std::string(GetParam().section) + "\n");
  // Exactly one: a described volume takes the place of the standard one and is not added to it.
  // The assertion also guards the indexing below.
  ASSERT_EQ(board.volumes.size(), 1u);
  ASSERT_EQ(board.volumes[0].files.size(), 1u);
  EXPECT_EQ(board.volumes[0].files[0].fileType, GetParam().fileType);
  EXPECT_EQ(board.volumes[0].files[0].sectionType, GetParam().sectionType);
}

// Type and section are looked up separately, so each case can pair any two names. The last case
// uses bare numbers, one decimal and one hex, for values that need no name.
INSTANTIATE_TEST_SUITE_P(NamesAndNumbers, FirmwareFileKinds,
                         ::testing::Values(FileKindCase{"\"raw\"", "\"raw\"", 0x01, 0x19},
                                           FileKindCase{"\"freeform\"", "\"pe32\"", 0x02, 0x10},
                                           FileKindCase{"\"peim\"", "\"freeform-guid\"", 0x06, 0x18},
                                           FileKindCase{"7", "0x15", 0x07, 0x15}));

TEST(BoardFile, AFileWithoutTypeOrSectionIsAFreeformFileWithARawSection) {
  const BoardSpec board = Parse("[[volume]]\naddress = 0xFFF00000\n[[volume.file]]\n"
                                "guid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\npath = \"builtin:sample-vgabios\"\n");
  // at(0) throws if there is no volume, which gtest reports as a failure; plain indexing into an
  // empty vector would be undefined. The lines below can index directly once this one has passed.
  ASSERT_EQ(board.volumes.at(0).files.size(), 1u);
  EXPECT_EQ(board.volumes[0].files[0].fileType, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(board.volumes[0].files[0].sectionType, EFI_SECTION_RAW);
  // No size is given either, and the default is 0x40000, or 256K.
  EXPECT_EQ(board.volumes[0].size, 0x40000u);
}

// What counts is class and subclass 0x0604; the last byte, the programming interface, may differ.
// Class 0x060000 is also a bridge by its base class, but a host bridge and not a PCI-to-PCI one,
// so it gets type 0. Its multi-function = true then gives 0x80, which shows that the flag is added
// to the derived type and does not replace it.
TEST(BoardFile, ABridgeClassWithoutHeaderTypeIsABridgeAndAnythingElseAnEndpoint) {
  const BoardSpec board = Parse("[[pci]]\nlocation = \"01.0\"\nvendor = 1\ndevice = 2\nclass = 0x060400\n"
                                "[[pci]]\nlocation = \"02.0\"\nvendor = 1\ndevice = 2\nclass = 0x060401\n"
                                "[[pci]]\nlocation = \"03.0\"\nvendor = 1\ndevice = 2\nclass = 0x060000\n"
                                "multi-function = true\n");
  ASSERT_EQ(board.rootBus.size(), 3u);
  EXPECT_EQ(board.rootBus[0].identity.headerType, 0x01);
  EXPECT_EQ(board.rootBus[1].identity.headerType, 0x01);  // subtractive decode is a bridge too
  EXPECT_EQ(board.rootBus[2].identity.headerType, 0x80);
}

// --- Files named by a board file --------------------------------------------

TEST(BoardFileOnDisk, PathsInsideAreRelativeToTheFilesOwnFolder) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // Write opens files but makes no folders, so "roms" must exist before the ROM is written into
  // it.
  fs::create_directories(folder.Path() / "roms");
  const std::vector<uint8_t> rom = {0x55, 0xAA, 0x01, 0x00, 0xCB};
  folder.Write("roms/gpu.rom", rom);
  const fs::path file = folder.WriteText(
      "board.toml", "[[pci]]\nlocation = \"01.0\"\nvendor = 0x1002\ndevice = 0x6798\nclass = 0x030000\n"
                    "rom = \"roms/gpu.rom\"\n");

  const BoardSpec board = bench::LoadBoardFile(file);  // the working folder is elsewhere
  ASSERT_EQ(board.rootBus.size(), 1u);
  EXPECT_EQ(board.rootBus[0].expansionRom, rom);
  // Without a name in the file, the board takes the path just as it was passed in, folders
  // included, and not only the last part.
  EXPECT_EQ(board.name, file.string());
}

TEST(BoardFileOnDisk, WhatCannotBeReadIsReportedAgainstTheFileItself) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // A missing file and a folder fail in different ways: on Linux a folder can often be opened for
  // reading and gives an error only when read. Both must come out as the same kind of error.
  for (const fs::path& path : {folder.Path() / "absent.toml", folder.Path()}) {
    SCOPED_TRACE(path.string());
    try {
      bench::LoadBoardFile(path);
      ADD_FAILURE() << "read without complaint";
    } catch (const BoardFileError& error) {
      EXPECT_EQ(error.File(), path.string());
      EXPECT_EQ(error.Line(), 0u);
      EXPECT_EQ(error.Field(), "(file)");
    }
  }
}

// Binary files (ROM images, file contents) come back whole and in order
// whatever their size against the blocks they are read in: empty, one byte,
// either side of a 64 KiB block, several blocks and a piece.
class BinaryFileSizes : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The term i * 7 alone repeats every 256 bytes, so every 64 KiB block would look alike and a
  // swapped or repeated block would go unnoticed. The term i / 251 breaks that: byte 0 is 0, while
  // byte 65536 is (458752 + 261) mod 256 = 5.
  static std::vector<uint8_t> Pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
  }
};

TEST_P(BinaryFileSizes, ReadBackByteForByte) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::vector<uint8_t> bytes = Pattern(GetParam());
  EXPECT_EQ(bench::ReadBinaryFile(folder.Write("image.bin", bytes)), bytes);
  // Built from a pair of iterators, the string keeps the zero bytes in the pattern; built from a C
  // string it would end at the first one, which is byte 0.
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(bench::ReadToEnd(stream), bytes);
}

TEST_P(BinaryFileSizes, AStreamIsReadFromWhereItStands) {
  // Three bytes more than the case's size, so that after the skip exactly that many remain. For
  // size 0 the stream holds only the three skipped bytes, and reading from its end must give an
  // empty vector and not an error.
  const std::vector<uint8_t> bytes = Pattern(GetParam() + 3);
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  stream.ignore(3);
  EXPECT_EQ(bench::ReadToEnd(stream), std::vector<uint8_t>(bytes.begin() + 3, bytes.end()));
}

INSTANTIATE_TEST_SUITE_P(Reader, BinaryFileSizes,
                         ::testing::Values(0, 1, 0xFFFF, 0x10000, 0x10001, 0x30000 + 17));

TEST(BinaryFileOnDisk, AFolderOrAMissingFileIsAnError) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  EXPECT_THROW(bench::ReadBinaryFile(folder.Path()), std::runtime_error);
  EXPECT_THROW(bench::ReadBinaryFile(folder.Path() / "absent.rom"), std::runtime_error);
  try {
    // Reads the folder a second time only to look at the message. If nothing were thrown, the
    // EXPECT_THROW above would already have failed the test.
    bench::ReadBinaryFile(folder.Path());
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("is a directory"));
  }
}

// Reads stop one byte past the maximum: a file of exactly the maximum is
// read, one byte more is refused, and an endless device ends the same way.
TEST(BinaryFileOnDisk, IsReadUpToItsMaximumAndNoFurther) {
  BoardFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // A maximum of 0 accepts an empty file and refuses a single byte, so 0 is a real limit and does
  // not mean "no limit". The two large values put the limit on a 64 KiB block boundary and one
  // byte past it.
  for (const std::size_t maximum : {std::size_t{0}, std::size_t{1}, std::size_t{0x10000}, std::size_t{0x10001}}) {
    SCOPED_TRACE(maximum);
    const std::vector<uint8_t> bytes(maximum, 0x5A);
    EXPECT_EQ(bench::ReadBinaryFile(folder.Write("exact.bin", bytes), maximum), bytes);
    std::vector<uint8_t> more = bytes;
    more.push_back(0xA5);
    EXPECT_THROW(bench::ReadBinaryFile(folder.Write("more.bin", more), maximum), std::runtime_error);
    std::istringstream stream(std::string(more.begin(), more.end()));
    // The stream reader throws std::length_error, which is a logic_error and not a runtime_error.
    // ReadBinaryFile must fail with a runtime_error, so the two checks cannot share one type.
    EXPECT_THROW(bench::ReadToEnd(stream, maximum), std::length_error);
  }
  // Comes after the loop so that the finite files are checked on any machine; only the endless
  // device is skipped.
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero on this machine";
  try {
    // The maximum 1u << 20 is the 1048576 that the message below must quote in decimal. Without a
    // limit this call would not return.
    bench::ReadBinaryFile("/dev/zero", 1u << 20);
    ADD_FAILURE() << "/dev/zero read to its end";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("larger than 1048576 bytes"));
  }
}

// A built-in board made on its own is the one the list holds under its name;
// the default's name is the one the README and scripts use.
TEST(BuiltInBoardMadeAlone, IsTheBoardTheListHolds) {
  // With an empty list the loop would pass without checking anything, and front() further down
  // would be undefined.
  ASSERT_FALSE(bench::BuiltInBoards().empty());
  for (const BoardSpec& listed : bench::BuiltInBoards()) {
    SCOPED_TRACE(listed.name);
    const std::optional<BoardSpec> made = bench::MakeBuiltInBoard(listed.name);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->name, listed.name);
    EXPECT_EQ(made->description, listed.description);
    ExpectSameBoard(*made, listed);
  }
  EXPECT_EQ(bench::DefaultBuiltInBoardName(), "fam17h-dgpu");
  EXPECT_EQ(bench::BuiltInBoards().front().name, "fam17h-dgpu");
  // Names must match in full: "fam17h" is the beginning of a listed name and still finds nothing.
  EXPECT_FALSE(bench::MakeBuiltInBoard("fam17h").has_value());
  EXPECT_FALSE(bench::MakeBuiltInBoard("").has_value());
}

// --- The example board files -------------------------------------------------

// The examples shipped with rvbench describe built-in boards exactly, so the
// README's claim holds: a board file can say everything a built-in board does.
struct ExampleCase {
  // Becomes part of the test's name, where gtest allows only letters, digits and underscores; the
  // hyphens in the board names rule those out.
  std::string_view label;
  std::string_view file;
  std::string_view builtIn;
  std::string_view needs;  // a file the example names, "" if none
};

class ExampleBoardFiles : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleBoardFiles, DescribeTheirBuiltInBoard) {
  // The example names an image that a system package installs. Without it the load would fail for
  // a reason that has nothing to do with the example, so the case is skipped. An empty string
  // means there is nothing to wait for.
  if (!GetParam().needs.empty() && !fs::exists(GetParam().needs)) {
    GTEST_SKIP() << GetParam().needs << " is not installed";
  }
  const BoardSpec board = bench::LoadBoardFile(ExamplesFolder() / GetParam().file);
  const BoardSpec* builtIn = bench::FindBuiltInBoard(std::string(GetParam().builtIn));
  ASSERT_NE(builtIn, nullptr);
  // Name and description are left out of the comparison, so an example may word its own.
  ExpectSameBoard(board, *builtIn);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleBoardFiles,
    ::testing::Values(
        ExampleCase{"Fam17hDiscrete", "fam17h-dgpu.toml", "fam17h-dgpu", "/usr/share/seabios/vgabios-ati.bin"},
        ExampleCase{"Fam15hApu", "fam15h-apu.toml", "fam15h-apu", ""},
        ExampleCase{"Fam15hDiscrete", "fam15h-dgpu.toml", "fam15h-dgpu", "/usr/share/seabios/vgabios-ati.bin"},
        ExampleCase{"IntelDiscrete", "intel-dgpu.toml", "intel-dgpu", "/usr/share/seabios/vgabios-stdvga.bin"},
        ExampleCase{"NoDisplay", "no-display.toml", "no-display", ""}),
    [](const auto& test) { return std::string(test.param.label); });

// The Cirrus example is the bench's description of QEMU's cirrus-vga, with
// the image Debian's seabios package builds for it.
TEST(ExampleBoardFiles, QemuCirrusIsTheQemuDeviceBoard) {
  const fs::path image = "/usr/share/seabios/vgabios-cirrus.bin";
  // Unlike the cases above, a missing image fails this test and does not skip it.
  ASSERT_TRUE(fs::exists(image)) << "the seabios package is part of the bench";
  const BoardSpec board = bench::LoadBoardFile(ExamplesFolder() / "qemu-cirrus.toml");
  const bench::QemuDisplay* cirrus = bench::FindQemuDisplay("cirrus-vga");
  // The pointer is dereferenced below, so a null has to end the test here.
  ASSERT_NE(cirrus, nullptr);
  // The image is read separately here, so the example's own rom path has to lead to the same
  // bytes.
  ExpectSameBoard(board, bench::QemuDisplayBoard(*cirrus, bench::ReadBinaryFile(image)));
}

// Catches an example that no case above lists, since it walks the folder itself. A plain TEST may
// share the name ExampleBoardFiles with the parameterized suite because gtest registers that one
// with the prefix "Examples/".
TEST(ExampleBoardFiles, EveryExampleParses) {
  unsigned examples = 0;
  for (const auto& entry : fs::directory_iterator(ExamplesFolder())) {
    if (entry.path().extension() != ".toml") continue;
    // Counted before the check for the images, so the final expectation holds on a machine without
    // them and fails only when the folder has no board files.
    ++examples;
    SCOPED_TRACE(entry.path().string());
    if (!fs::exists("/usr/share/seabios/vgabios-ati.bin")) continue;  // most examples name Debian's images
    EXPECT_NO_THROW(bench::LoadBoardFile(entry.path()));
  }
  EXPECT_GT(examples, 0u) << "no examples in " << ExamplesFolder();
}

// --- Mistakes ---------------------------------------------------------------

void ExpectRejected(std::string_view text, unsigned line, std::string_view field, std::string_view complaint) {
  try {
    const BoardSpec board = Parse(text);
    // Reached only if the parse succeeds; the board's name shows what was accepted. An exception
    // of another type is not caught below and fails the test as well.
    ADD_FAILURE() << "accepted; board " << board.name;
  } catch (const BoardFileError& error) {
    EXPECT_EQ(error.File(), "board.toml");
    EXPECT_EQ(error.Line(), line) << error.what();
    EXPECT_EQ(error.Field(), field) << error.what();
    // The complaint is only a piece of the message, so a case can pin the telling words without
    // repeating the whole sentence.
    EXPECT_NE(std::string(error.what()).find(complaint), std::string::npos) << error.what();
    // Rebuilds the start of the message from the expected parts, for example "board.toml:2: cpu:
    // ", so that the text a user sees agrees with what Line() and Field() return.
    const std::string prefix = "board.toml:" + std::to_string(line) + ": " + std::string(field) + ": ";
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test and not a search.
    EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
  }
}

// The mistakes rvbench's own tests also make (Tests/Tool/BrokenBoardFiles.h).
class SharedBrokenBoardFiles : public ::testing::TestWithParam<rvbench::testing::BrokenBoardFile> {};

TEST_P(SharedBrokenBoardFiles, NameTheLineAndTheField) {
  ExpectRejected(GetParam().text, GetParam().line, GetParam().field, GetParam().complaint);
}

// The case's name becomes the test's name, so the shared table must keep its names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tool, SharedBrokenBoardFiles, ::testing::ValuesIn(rvbench::testing::kBrokenBoardFiles),
                         [](const auto& test) { return std::string(test.param.name); });

// One wrong board file and the report it must give. The text is a complete file in itself.
struct Mistake {
  std::string_view name;
  std::string_view text;
  // Counted from 1 in text. A wrong value is reported at its own line; a missing field has none,
  // so the line where its table starts is used.
  unsigned line;
  // The path to the field, with array entries counted from 0 in file order, such as
  // "pci[0].bars[1].index".
  std::string_view field;
  std::string_view complaint;

  friend std::ostream& operator<<(std::ostream& out, const Mistake& mistake) { return out << mistake.name; }
};

class BrokenBoardFiles : public ::testing::TestWithParam<Mistake> {};

TEST_P(BrokenBoardFiles, NameTheLineAndTheField) {
  ExpectRejected(GetParam().text, GetParam().line, GetParam().field, GetParam().complaint);
}

// A device function on the root bus, to which a case adds its lines.
#define GPU "[[pci]]\nlocation = \"01.0\"\nvendor = 0x1002\ndevice = 0x6798\nclass = 0x030000\n"
#define BRIDGE "[[pci]]\nlocation = \"01.1\"\nvendor = 0x1022\ndevice = 0x1453\nclass = 0x060400\n"

constexpr Mistake kMistakes[] = {
    // Top level.
    {"UnknownTopLevelField", "name = \"x\"\nvideo = true\n", 2, "video", "unknown field"},
    {"UnknownCpu", "\ncpu = \"amd-16h\"\n", 2, "cpu", "unknown processor 'amd-16h'"},
    {"CpuNotAString", "cpu = 17\n", 1, "cpu", "expected a string"},
    {"UnknownBootMode", "boot-mode = \"warm\"\n", 1, "boot-mode", "unknown boot mode 'warm'"},
    {"BootModeOutOfRange", "boot-mode = 0x100000000\n", 1, "boot-mode", "out of range"},
    {"TopOfMemoryBelowPeiMemory", "top-of-memory = \"16M\"\n", 1, "top-of-memory", "between 32M"},
    {"TopOfMemoryInTheBarPools", "top-of-memory = 0xF0000000\n", 1, "top-of-memory", "between 32M"},
    {"TopOfMemoryNotPageAligned", "top-of-memory = 0x40000800\n", 1, "top-of-memory", "multiple of 4K"},
    {"PlatformByteTooLarge", "platform-igpu-byte = 256\n", 1, "platform-igpu-byte", "out of range"},
    {"NegativeNumber", "syscfg = -1\n", 1, "syscfg", "out of range"},
    {"NotANumber", "syscfg = \"lots\"\n", 1, "syscfg", "is not a number or size"},
    {"NumberWithTrailingText", "syscfg = \"12Q\"\n", 1, "syscfg", "is not a number or size"},
    {"SizeSuffixOverflow", "syscfg = \"0xFFFFFFFFFFFG\"\n", 1, "syscfg", "out of range"},
    {"PciNotAnArray", "pci = 1\n", 1, "pci", "expected an array"},
    {"PciEntryNotATable", "pci = [ 1 ]\n", 1, "pci[0]", "expected a table"},
    // PCI functions.
    {"LocationMissing", "\n[[pci]]\nvendor = 1\ndevice = 2\nclass = 3\n", 2, "pci[0].location", "is required"},
    {"LocationWithoutFunction", GPU "\n[[pci]]\nlocation = \"02\"\nvendor = 1\ndevice = 2\nclass = 3\n", 8,
     "pci[1].location", "'02' is not a device.function"},
    {"LocationFunctionEight", GPU "\n[[pci]]\nlocation = \"2.8\"\nvendor = 1\ndevice = 2\nclass = 3\n", 8,
     "pci[1].location", "'2.8'"},
    {"LocationDeviceThirtyTwo", "[[pci]]\nlocation = \"20.0\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'20.0'"},
    {"LocationWithADash", "[[pci]]\nlocation = \"01-3\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'01-3'"},
    {"LocationWithTrailingText", "[[pci]]\nlocation = \"1.3.0\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'1.3.0'"},
    // Exactly [BB:]DD.F in hex, as documented: nothing around it, no prefix.
    {"LocationWithALeadingSpace", "[[pci]]\nlocation = \" 01.1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "' 01.1' is not a device.function"},
    {"LocationWithATrailingSpace", "[[pci]]\nlocation = \"01.1 \"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'01.1 ' is not a device.function"},
    {"LocationWithAHexPrefix", "[[pci]]\nlocation = \"0x01.1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'0x01.1' is not a device.function"},
    {"LocationWithABusThatIsNoNumber", "[[pci]]\nlocation = \"zz:01.1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'zz:01.1' is not a device.function"},
    {"LocationWithThreeDeviceDigits", "[[pci]]\nlocation = \"001.1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'001.1' is not a device.function"},
    {"LocationWithADomain", "[[pci]]\nlocation = \"0000:00:01.1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'0000:00:01.1' is not a device.function"},
    {"LocationWithASignedFunction", "[[pci]]\nlocation = \"01.+1\"\nvendor = 1\ndevice = 2\nclass = 3\n", 2,
     "pci[0].location", "'01.+1' is not a device.function"},
    // A device whose function 0 is single-function answers at no other.
    {"FunctionBesideASingleFunctionDevice",
     GPU "\n[[pci]]\nlocation = \"01.3\"\nvendor = 0x1002\ndevice = 0xAAA0\nclass = 0x040300\n", 8,
     "pci[1].location", "function 3 of a device whose function 0 (pci[0]) is not multi-function = true"},
    {"FunctionBesideASingleFunctionDeviceBehindABridge",
     BRIDGE "[[pci.children]]\nlocation = \"00.1\"\nvendor = 1\ndevice = 2\nclass = 3\n"
            "[[pci.children]]\nlocation = \"00.0\"\nvendor = 1\ndevice = 2\nclass = 3\n",
     7, "pci[0].children[0].location", "function 1 of a device whose function 0 (pci[0].children[1])"},
    {"VendorMissing", "[[pci]]\nlocation = \"01.0\"\ndevice = 2\nclass = 3\n", 1, "pci[0].vendor", "is required"},
    {"VendorTooLarge", "[[pci]]\nlocation = \"01.0\"\nvendor = 0x10000\ndevice = 2\nclass = 3\n", 3,
     "pci[0].vendor", "out of range"},
    {"VendorNotANumber", "[[pci]]\nlocation = \"01.0\"\nvendor = true\ndevice = 2\nclass = 3\n", 3,
     "pci[0].vendor", "expected an integer"},
    {"ClassTooLarge", "[[pci]]\nlocation = \"01.0\"\nvendor = 1\ndevice = 2\nclass = 0x1000000\n", 5,
     "pci[0].class", "out of range"},
    {"HeaderTypeTwo", GPU "header-type = 2\n", 6, "pci[0].header-type", "0 or 1"},
    {"MultiFunctionNotABoolean", GPU "multi-function = 1\n", 6, "pci[0].multi-function", "expected true or false"},
    // BARs.
    {"BarIndexBeyondTheHeader", GPU "bars = [ { index = 6, kind = \"mem32\", size = 4096 } ]\n", 6,
     "pci[0].bars[0].index", "out of range"},
    {"BarIndexBeyondABridgesTwo", BRIDGE "bars = [ { index = 2, kind = \"mem32\", size = 4096 } ]\n", 6,
     "pci[0].bars[0].index", "out of range"},
    {"BarKindUnknown", GPU "bars = [ { index = 0, kind = \"mem16\", size = 4096 } ]\n", 6, "pci[0].bars[0].kind",
     "unknown BAR kind 'mem16'"},
    {"BarKindMissing", GPU "bars = [\n  { index = 0, size = 4096 },\n]\n", 7, "pci[0].bars[0].kind", "is required"},
    {"BarSizeMissing", GPU "bars = [ { index = 0, kind = \"mem32\" } ]\n", 6, "pci[0].bars[0].size", "is required"},
    {"BarUnknownField", GPU "bars = [ { index = 0, kind = \"mem32\", size = 4096, cache = true } ]\n", 6,
     "pci[0].bars[0].cache", "unknown field"},
    {"MemoryBarBelowSixteen", GPU "bars = [ { index = 0, kind = \"mem32\", size = 8 } ]\n", 6,
     "pci[0].bars[0].size", "at least 16"},
    {"IoBarBelowFour", GPU "bars = [ { index = 0, kind = \"io\", size = 2 } ]\n", 6, "pci[0].bars[0].size",
     "at least 4"},
    {"IoBarAbove256", GPU "bars = [ { index = 0, kind = \"io\", size = 512 } ]\n", 6, "pci[0].bars[0].size",
     "cannot exceed 256"},
    {"SixteenBitIoBarAbove256", GPU "bars = [ { index = 0, kind = \"io16\", size = 512 } ]\n", 6,
     "pci[0].bars[0].size", "cannot exceed 256"},
    {"Memory32BarAbove2G", GPU "bars = [ { index = 0, kind = \"mem32\", size = \"4G\" } ]\n", 6,
     "pci[0].bars[0].size", "cannot exceed 2G"},
    {"PrefetchableIoBar", GPU "bars = [\n  { index = 4, kind = \"io\", size = 256, prefetchable = true },\n]\n", 7,
     "pci[0].bars[0].prefetchable", "only a memory BAR is prefetchable"},
    {"PrefetchableSixteenBitIoBar", GPU "bars = [ { index = 0, kind = \"io16\", prefetchable = true, size = 16 } ]\n",
     6, "pci[0].bars[0].prefetchable", "only a memory BAR is prefetchable"},
    {"BarGivenTwice",
     GPU "bars = [\n  { index = 1, kind = \"mem32\", size = 4096 },\n  { index = 1, kind = \"io\", size = 16 },\n]\n",
     8, "pci[0].bars[1].index", "BAR 1 given twice"},
    {"Memory64BarInTheLastRegister", GPU "bars = [ { index = 5, kind = \"mem64\", size = 4096 } ]\n", 6,
     "pci[0].bars[0].index", "needs the next register"},
    {"BarInTheUpperHalfOfA64BitBar",
     GPU "bars = [\n  { index = 0, kind = \"mem64\", size = 4096 },\n  { index = 1, kind = \"io\", size = 16 },\n]\n",
     8, "pci[0].bars[1].index", "upper half of a 64-bit BAR"},
    {"Memory64BarOverABarGivenBefore",
     GPU "bars = [\n  { index = 1, kind = \"io\", size = 16 },\n  { index = 0, kind = \"mem64\", size = 4096 },\n]\n",
     8, "pci[0].bars[1].index", "which holds BAR 1"},
    // Expansion ROM.
    {"RomEmpty", GPU "rom = \"/dev/null\"\n", 6, "pci[0].rom", "the ROM image is empty"},
    {"RomNotAString", GPU "rom = 1\n", 6, "pci[0].rom", "expected a string"},
    {"RomIsADirectory", GPU "rom = \".\"\n", 6, "pci[0].rom", "it is a directory"},
    {"RomFromAnEndlessDevice", GPU "rom = \"/dev/zero\"\n", 6, "pci[0].rom", "larger than 16777216 bytes"},
    {"RomDecodeSizeNotAPowerOfTwo", GPU "rom = \"builtin:sample-vgabios\"\nrom-decode-size = 3000\n", 7,
     "pci[0].rom-decode-size", "a power of two from 2K to 16M"},
    {"RomDecodeSizeBelow2K", GPU "rom = \"builtin:sample-vgabios\"\nrom-decode-size = 1024\n", 7,
     "pci[0].rom-decode-size", "a power of two from 2K to 16M"},
    {"RomDecodeSizeAbove16M", GPU "rom = \"builtin:sample-vgabios\"\nrom-decode-size = \"32M\"\n", 7,
     "pci[0].rom-decode-size", "out of range"},
    {"RomDecodeSizeWithoutARom", GPU "rom-decode-size = \"64K\"\n", 6, "pci[0].rom-decode-size",
     "given without a rom"},
    // Register presets.
    {"PresetRegisterMissing", GPU "presets = [ { value = 1 } ]\n", 6, "pci[0].presets[0].reg", "is required"},
    {"PresetSizeThree", GPU "presets = [ { reg = 0x40, size = 3, value = 1 } ]\n", 6, "pci[0].presets[0].size",
     "1, 2 or 4"},
    {"PresetMisaligned", GPU "presets = [ { reg = 0x41, size = 2, value = 1 } ]\n", 6, "pci[0].presets[0].reg",
     "not aligned"},
    {"PresetValueWiderThanItsSize", GPU "presets = [ { reg = 0x40, size = 1, value = 0x100 } ]\n", 6,
     "pci[0].presets[0].value", "out of range"},
    {"PresetUnknownField", GPU "presets = [ { reg = 0x40, value = 1, mask = 3 } ]\n", 6, "pci[0].presets[0].mask",
     "unknown field"},
    // The tree.
    {"ChildrenOnAHeaderType0Bridge", "[[pci]]\nlocation = \"01.1\"\nvendor = 1\ndevice = 2\nclass = 0x060400\n"
                                     "header-type = 0\nchildren = []\n",
     7, "pci[0].children", "only a PCI-to-PCI bridge"},
    {"DuplicateLocationBehindABridge",
     BRIDGE "[[pci.children]]\nlocation = \"00.0\"\nvendor = 1\ndevice = 2\nclass = 3\n"
            "[[pci.children]]\nlocation = \"0.0\"\nvendor = 1\ndevice = 2\nclass = 3\n",
     12, "pci[0].children[1].location", "the same device.function as pci[0].children[0]"},
    {"UnknownFieldBehindABridge", BRIDGE "[[pci.children]]\nlocation = \"00.0\"\nvendor = 1\ndevice = 2\nclass = 3\n"
                                         "slot = 4\n",
     11, "pci[0].children[0].slot", "unknown field"},
    // Flash.
    {"VolumeWithoutAddress", "[[volume]]\nsize = \"64K\"\n", 1, "volume[0].address", "is required"},
    {"VolumeOutsideFlash", "[[volume]]\naddress = 0xFE000000\n", 2, "volume[0].address", "must lie in flash"},
    {"VolumeRunningPastFourGigabytes", "[[volume]]\naddress = 0xFFFF0000\nsize = \"128K\"\n", 2, "volume[0].address",
     "must lie in flash"},
    {"VolumeSizeNotAMultipleOf4K", "[[volume]]\naddress = 0xFFF00000\nsize = 0x1800\n", 3, "volume[0].size",
     "a multiple of 4K"},
    {"VolumesOverlap", "[[volume]]\nstandard = true\n\n[[volume]]\naddress = 0xFFE40000\nsize = \"64K\"\n", 5,
     "volume[1].address", "overlaps volume[0]"},
    {"FlashBaseImageOverAVolume", "flash-base-image = \"builtin:sample-vgabios\"\n[[volume]]\naddress = 0xFF000000\n",
     1, "flash-base-image", "overlaps volume[0]"},
    // Files that do not fit their volume: the line of its size.
    {"VolumeTooSmallForItsFiles",
     "[[volume]]\naddress = 0xFF800000\nsize = \"4K\"\n[[volume.file]]\n"
     "guid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\npath = \"builtin:sample-vgabios\"\n"
     "[[volume.file]]\nguid = \"F1004391-BE0F-40F0-94A6-7C45154C9115\"\npath = \"builtin:sample-vgabios\"\n"
     "[[volume.file]]\nguid = \"F1004391-BE0F-40F0-94A6-7C45154C9116\"\npath = \"builtin:sample-vgabios\"\n",
     3, "volume[0].size", "do not fit in a volume of 0x1000"},
    // An endless device as a file: refused after 16M (a volume holds no more).
    {"VolumeFileFromAnEndlessDevice",
     "\n[[volume]]\naddress = 0xFF800000\n[[volume.file]]\n"
     "guid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\npath = \"/dev/zero\"\n",
     6, "volume[0].file[0].path", "larger than 16777216 bytes"},
    {"VolumeUnknownField", "[[volume]]\nstandard = true\nerase = 0\n", 3, "volume[0].erase", "unknown field"},
    {"FileWithoutGuid", "[[volume]]\nstandard = true\n[[volume.file]]\npath = \"builtin:sample-vgabios\"\n", 3,
     "volume[0].file[0].guid", "is required"},
    {"FileWithoutPath",
     "[[volume]]\nstandard = true\n[[volume.file]]\nguid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\n", 3,
     "volume[0].file[0].path", "is required"},
    {"GuidWithASignInside",
     "[[volume]]\nstandard = true\n[[volume.file]]\nguid = \"9A1E0C57--FA9-437B-84E6-8254FEF3ACE3\"\n"
     "path = \"builtin:sample-vgabios\"\n",
     4, "volume[0].file[0].guid", "is not a GUID"},
    {"GuidWithBraces",
     "[[volume]]\nstandard = true\n[[volume.file]]\nguid = \"{F1004391-BE0F-40F0-94A6-7C45154C9114}\"\n"
     "path = \"builtin:sample-vgabios\"\n",
     4, "volume[0].file[0].guid", "is not a GUID"},
    {"UnknownFileType",
     "[[volume]]\nstandard = true\n[[volume.file]]\nguid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\n"
     "path = \"builtin:sample-vgabios\"\ntype = \"driver\"\n",
     6, "volume[0].file[0].type", "unknown value 'driver' (raw, freeform, peim, or a number)"},
    {"SectionTypeTooLarge",
     "[[volume]]\nstandard = true\n[[volume.file]]\nguid = \"F1004391-BE0F-40F0-94A6-7C45154C9114\"\n"
     "path = \"builtin:sample-vgabios\"\nsection = 0x100\n",
     6, "volume[0].file[0].section", "out of range"},
};

#undef GPU
#undef BRIDGE

// Each row becomes a test named after its first member. gtest stops the program on a repeated or
// invalid name, so a new row needs a name of its own made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Parser, BrokenBoardFiles, ::testing::ValuesIn(kMistakes),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
