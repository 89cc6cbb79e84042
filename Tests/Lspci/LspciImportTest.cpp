// Boards from lspci -vvnn text: what a dump turns into (the tree, BARs, ROMs,
// the state the module meets in PEI, the defaults taken), how a bad dump is
// reported, and that a written board file boots as the import does. Every
// text here is written for these tests in pciutils' format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/LspciImport.h"
#include "Bench/DisplayPath.h"
#include "Bench/Machine.h"
#include "Bench/RecoveryClient.h"
#include "Bench/Trace/TraceJson.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "Support/LspciTexts.h"
#include "Support/SampleRoms.h"
#include "Support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using bench::BarKind;
using bench::BoardFileError;
using bench::CpuModel;
using bench::ImportedBoard;
using bench::LspciImportOptions;
using bench::PciNodeSpec;

using namespace support::lspci;

// Every text is imported under the name machine.txt, so error.File() in the bad-dump test and the
// "from machine.txt" line in the written board both refer to this argument. With default options
// the importer has to choose processor, memory size and video BIOS itself.
ImportedBoard Import(const std::string& text, const LspciImportOptions& options = {}) {
  return bench::ImportLspci(text, "machine.txt", options);
}

// Returns only the TOML text; side files that BoardToToml hands back are dropped here, so tests
// about other ROM images call it directly.
std::string Toml(const ImportedBoard& imported) { return bench::BoardToToml(imported.board, imported.sources, "machine").toml; }

// The board file without its comments (which name the dump's lines).
std::string Content(const ImportedBoard& imported) {
  // Works line by line: a line goes when its first character other than a space is '#'. Empty
  // lines stay, and so does a comment that follows a value on the same line, so such a trailing
  // comment would still count in a comparison. The npos test has to come first because it guards
  // line[first].
  std::istringstream in(Toml(imported));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '#') out += line + "\n";
  }
  return out;
}

// Looks on one bus only; the nodes carry device and function, and the bus follows from the depth
// in the tree. A missing function throws, which fails the calling test at once instead of handing
// back a dummy. The reference points into the vector passed in, so the imported board must outlive
// it.
const PciNodeSpec& Child(const std::vector<PciNodeSpec>& nodes, uint8_t device, uint8_t function) {
  for (const PciNodeSpec& node : nodes) {
    if (node.device == device && node.function == function) return node;
  }
  throw std::logic_error("no such function on the board");
}

// The display is 05:00.0 in the dump, behind the port 00:01.3, hence device 1 function 3 on the
// root bus and then device 0 function 0. The same path is spelled "01.3/00.0" as the key into
// sources.functions.
const PciNodeSpec& Display(const ImportedBoard& imported) {
  return Child(Child(imported.board.rootBus, 1, 3).children, 0, 0);
}

// An empty result means that no preset names this register, which differs from a preset of 0; the
// tests rely on that for closed windows and absent bus numbers. The register must match exactly,
// and with duplicates the last preset counts, as when they are applied in order.
std::optional<uint32_t> PresetOf(const PciNodeSpec& node, uint8_t reg) {
  std::optional<uint32_t> value;
  for (const auto& preset : node.presets) {
    if (preset.reg == reg) value = preset.value;
  }
  return value;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(LspciImport, DesktopBecomesTheTreeTheModuleMeetsInPei) {
  const ImportedBoard imported = Import(Desktop());
  const bench::BoardSpec& board = imported.board;
  // None of these three values is printed by lspci. The processor is derived from the host
  // bridge's IDs [1022:1450]; the other two are fixed defaults, which the end of this test looks
  // up in sources.defaults.
  EXPECT_EQ(board.machine.cpu, CpuModel::AmdFamily17h);
  EXPECT_EQ(board.machine.topOfMemory, 0x80000000u);
  EXPECT_EQ(board.machine.platformIgpuByte, 0);
  ASSERT_EQ(board.rootBus.size(), 2u);

  const PciNodeSpec& port = Child(board.rootBus, 1, 3);
  EXPECT_EQ(port.identity.vendorId, 0x1022);
  EXPECT_EQ(port.identity.deviceId, 0x1453);
  EXPECT_EQ(port.identity.classCode, 0x060400u);
  // Bridge layout (type 1) with the multi-function bit 0x80 clear, because the dump shows no other
  // function of device 1. The hex dump test gets 0x81 for the same port, since there the register
  // itself is known.
  EXPECT_EQ(port.identity.headerType, 0x01);
  // Windows closed; the I/O decoder is 16-bit and the prefetchable one
  // 32-bit, as the window lines' suffixes say; no bus numbers.
  EXPECT_EQ(PresetOf(port, 0x1C), 0xF0u);
  // A window is closed when its base lies above its limit. Base 0xF0 and limit 0x00 give I/O
  // 0xF000 to 0x0FFF; in the same way 0xFFF0 and 0x0000 give memory 0xFFF00000 to 0x000FFFFF. The
  // low nibble of the I/O and prefetchable registers is the decoder width, 0 being the narrow one.
  EXPECT_EQ(PresetOf(port, 0x1D), 0x00u);
  EXPECT_EQ(PresetOf(port, 0x20), 0xFFF0u);
  EXPECT_EQ(PresetOf(port, 0x22), 0x0000u);
  EXPECT_EQ(PresetOf(port, 0x24), 0xFFF0u);
  EXPECT_EQ(PresetOf(port, 0x26), 0x0000u);
  // The dump says secondary=05, but by default that number is dropped, as it is what the running
  // system assigned. The options test covers the case where it is kept.
  EXPECT_FALSE(PresetOf(port, 0x19).has_value());
  ASSERT_EQ(port.children.size(), 2u);

  const PciNodeSpec& display = Display(imported);
  EXPECT_EQ(display.identity.vendorId, 0x1002);
  EXPECT_EQ(display.identity.deviceId, 0x67DF);
  EXPECT_EQ(display.identity.classCode, 0x030000u);
  EXPECT_EQ(display.identity.revision, 0xE7);
  EXPECT_EQ(display.identity.headerType, 0x80);  // function 1 follows
  EXPECT_EQ(display.identity.subsystemVendorId, 0x1043);
  EXPECT_EQ(display.identity.subsystemId, 0x0517);
  struct Expected {
    unsigned index;
    BarKind kind;
    bool prefetchable;
    uint64_t size;
  };
  // Kind, prefetchable flag and size all come from the Region lines: 256u << 20 is the 256M of
  // Region 0, and 256u << 10 the 256K of Region 5. The addresses are not expected on the board.
  for (const Expected& bar : {Expected{0, BarKind::Memory64, true, 256u << 20}, Expected{2, BarKind::Memory64, true, 2u << 20},
                              Expected{4, BarKind::Io, false, 256}, Expected{5, BarKind::Memory32, false, 256u << 10}}) {
    SCOPED_TRACE(bar.index);
    EXPECT_EQ(display.bars[bar.index].kind, bar.kind);
    EXPECT_EQ(display.bars[bar.index].prefetchable, bar.prefetchable);
    EXPECT_EQ(display.bars[bar.index].size, bar.size);
  }
  // BARs 0 and 2 are 64-bit and take two registers each, so 1 and 3 hold their upper halves and
  // must not appear as BARs of their own.
  EXPECT_EQ(display.bars[1].kind, BarKind::None);
  EXPECT_EQ(display.bars[3].kind, BarKind::None);
  // The dump shows that there is a ROM but not its contents, so the sample image stands in. The
  // decode size is a separate value, taken from the line's [size=128K] and not from the length of
  // the image.
  EXPECT_EQ(display.expansionRom, support::SampleVgaBiosBytes());
  EXPECT_EQ(display.expansionRomDecodeSize, 128u << 10);
  const PciNodeSpec& audio = Child(port.children, 0, 1);
  // The multi-function bit is set in both functions of the device, not only in function 0.
  EXPECT_EQ(audio.identity.headerType, 0x80);
  EXPECT_TRUE(audio.expansionRom.empty());

  // The comments name each function's line and every default taken.
  EXPECT_TRUE(Mentions(imported.sources.functions.at("01.3/00.0"), "05:00.0 from line 16"));
  EXPECT_TRUE(Mentions(imported.sources.defaults, "cpu = amd-17h: the root complex 00:00.0 [1022:1450]"));
  EXPECT_TRUE(Mentions(imported.sources.defaults, "top-of-memory = 2G"));
  EXPECT_TRUE(Mentions(imported.sources.defaults, "platform-igpu-byte = 0"));
  EXPECT_TRUE(Mentions(imported.sources.defaults, "built-in sample VGA BIOS"));
}

TEST(LspciImport, OptionsReplaceTheDefaultsAndKeepBusNumbers) {
  // Each option differs from what the import would choose by itself, so a value that was ignored
  // shows up: the root complex in this dump would give family 17h, and the memory default is 2G.
  LspciImportOptions options;
  options.cpu = CpuModel::AmdFamily15h;
  options.topOfMemory = 0x60000000;
  options.keepBusNumbers = true;
  // A plain fill pattern without a ROM signature: the import takes the image byte for byte, as the
  // comparison with expansionRom below shows.
  options.vbios = std::vector<uint8_t>(4096, 0x5A);
  const ImportedBoard imported = Import(Desktop(), options);
  EXPECT_EQ(imported.board.machine.cpu, CpuModel::AmdFamily15h);
  EXPECT_EQ(imported.board.machine.topOfMemory, 0x60000000u);
  const PciNodeSpec& port = Child(imported.board.rootBus, 1, 3);
  // Primary, secondary and subordinate bus at 0x18 to 0x1A, as the dump's Bus line has them. These
  // presets exist only with keepBusNumbers.
  EXPECT_EQ(PresetOf(port, 0x18), 0x00u);
  EXPECT_EQ(PresetOf(port, 0x19), 0x05u);
  EXPECT_EQ(PresetOf(port, 0x1A), 0x05u);
  EXPECT_EQ(Display(imported).expansionRom, *options.vbios);
  // A value that was given is no default, so no comment may claim that it was assumed.
  EXPECT_FALSE(Mentions(imported.sources.defaults, "cpu ="));
  EXPECT_FALSE(Mentions(imported.sources.defaults, "top-of-memory"));
}

// Forms of the same dump that lspci prints on other runs or versions: each
// gives the same board file.
TEST(LspciImport, OtherFormsOfTheSameDumpGiveTheSameBoard) {
  // Compared without comments, because some forms add lines and so shift the line numbers that the
  // comments name.
  const std::string reference = Content(Import(Desktop()));
  struct Case {
    const char* name;
    std::string text;
  };
  std::string domains = Desktop();
  // All four headers get the prefix, since a dump in which only some carry a domain is refused as
  // mixed output. The space after each location keeps the pattern on the header itself.
  for (const char* header : {"00:00.0 ", "00:01.3 ", "05:00.0 ", "05:00.1 "}) domains = Replace(domains, header, std::string("0000:") + header);
  // What each form must not do: the spliced error leaves an unindented "Data" line, which must not
  // end the block; the empty line must not either, or the regions after it would be lost. The
  // SR-IOV regions belong to virtual functions, so they must not overwrite BAR 0 or land on BAR 3,
  // the upper half of BAR 2. In the last form the I/O addresses have eight digits but the suffix
  // is still [16-bit], and the suffix decides the decoder width.
  const Case cases[] = {
      {"-D domains", domains},
      {"error line spliced into a block",
       Replace(Desktop(), "\tKernel driver in use: amdgpu\n",
               "\tCapabilities: [d0] Vital Product pcilib: sysfs_read_vpd: read failed: No such device\nData\n\t\tNot readable\n"
               "\tKernel driver in use: amdgpu\n")},
      {"empty line inside a block", Replace(Desktop(), "\tInterrupt: pin A routed to IRQ 40\n", "\tInterrupt: pin A routed to IRQ 40\n\n")},
      {"capabilities printed", Replace(Desktop(), "\tCapabilities: <access denied>\n\tKernel driver in use: amdgpu\n",
                                       "\tCapabilities: [48] Vendor Specific Information: Len=08 <?>\n"
                                       "\tCapabilities: [50] Power Management version 3\n"
                                       "\t\tFlags: PMEClk- DSI- D1+ D2+ AuxCurrent=0mA PME(D0-,D1+,D2+,D3hot+,D3cold+)\n"
                                       "\tKernel driver in use: amdgpu\n")},
      {"regions of an SR-IOV capability",
       Replace(Desktop(), "\tCapabilities: <access denied>\n\tKernel driver in use: amdgpu\n",
               "\tCapabilities: [160 v1] Single Root I/O Virtualization (SR-IOV)\n"
               "\t\tIOVCap:\tMigration-, Interrupt Message Number: 000\n"
               "\t\tRegion 0: Memory at 00000000fb000000 (64-bit, prefetchable)\n"
               "\t\tRegion 3: Memory at 00000000fb100000 (64-bit, prefetchable)\n"
               "\tKernel driver in use: amdgpu\n")},
      {"windows with leading zeros (older pciutils)",
       Replace(Replace(Desktop(), "\tMemory behind bridge: fcd00000-fcefffff [size=2M] [32-bit]\n",
                       "\tMemory behind bridge: fcd00000-fcefffff\n"),
               "\tI/O behind bridge: e000-efff [size=4K] [16-bit]\n", "\tI/O behind bridge: 0000e000-0000efff [16-bit]\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Content(Import(c.text)), reference);
  }
}

// A 16-byte hex dump row of configuration space, as -xxx prints it.
std::string HexRow(unsigned offset, const std::array<uint8_t, 16>& bytes) {
  // Holds the longest piece, a two-digit offset with colon or a space with two digits, plus the
  // terminator. In the callers' rows, bytes left out of the braces become zero, as std::array
  // fills them, so a row always has 16.
  char text[8];
  std::snprintf(text, sizeof text, "%02x:", offset);
  std::string row = text;
  for (uint8_t byte : bytes) {
    std::snprintf(text, sizeof text, " %02x", byte);
    row += text;
  }
  return row + "\n";
}

TEST(LspciImport, HexDumpGivesRomBarHeaderTypeAndDecoderWidths) {
  // The display's ROM is the kernel's shadow copy; register 0x30 decides.
  const std::string virtualRom = Replace(Desktop(), "\tExpansion ROM at fce40000 [disabled] [size=128K]\n",
                                         "\tExpansion ROM at 000c0000 [virtual] [disabled] [size=128K]\n");
  const auto displayRows = [](uint8_t romLow) {
    // Row 0x00 repeats the IDs 1002:67df in little-endian order. In row 0x30 the first four bytes
    // are the ROM register: romLow 1 gives 0xFCE40001, an address with the enable bit set, while
    // romLow 0 gives 0x00E40000, which is still not zero.
    return HexRow(0x00, {0x02, 0x10, 0xdf, 0x67, 0x07, 0x04, 0x10, 0x00, 0xe7, 0x00, 0x00, 0x03, 0x10, 0x00, 0x80, 0x00}) +
           HexRow(0x30, {romLow, 0x00, 0xe4, static_cast<uint8_t>(romLow == 0 ? 0x00 : 0xfc), 0x48, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x01, 0, 0});
  };
  const auto withRows = [&](uint8_t romLow) {
    // The rows go before the empty line that ends the display's block, so that they count as this
    // function's registers.
    return Replace(virtualRom, "\tKernel driver in use: amdgpu\n\n", "\tKernel driver in use: amdgpu\n" + displayRows(romLow) + "\n");
  };
  // The inner Replace clears the remaining 0xE4, so the whole register reads zero. That means no
  // ROM BAR, and the board gets no image even though the text has an Expansion ROM line.
  EXPECT_TRUE(Display(Import(Replace(withRows(0x00), "00 e4 00", "00 00 00"))).expansionRom.empty());
  EXPECT_EQ(Display(Import(withRows(0x01))).expansionRom, support::SampleVgaBiosBytes());
  // Without the dump a discrete card is taken to have the ROM BAR, and the
  // comment says it was assumed; both places of "[virtual]" read alike.
  for (const std::string& text :
       {virtualRom, Replace(virtualRom, "Expansion ROM at 000c0000 [virtual]", "[virtual] Expansion ROM at 000c0000")}) {
    const ImportedBoard imported = Import(text);
    EXPECT_EQ(Display(imported).expansionRomDecodeSize, 128u << 10);
    EXPECT_TRUE(Mentions(imported.sources.functions.at("01.3/00.0"), "assumed: a discrete card has a ROM BAR"));
  }

  // The bridge's I/O base low nibble (1: 32-bit decoder) wins over the
  // window line's suffix; the prefetchable one (1: 64-bit) too.
  const std::string bridgeRows =
      HexRow(0x00, {0x22, 0x10, 0x53, 0x14, 0x07, 0x04, 0x10, 0x00, 0x00, 0x00, 0x04, 0x06, 0x10, 0x00, 0x81, 0x00}) +
      HexRow(0x10, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x05, 0x00, 0xe1, 0xe1, 0x00, 0x00}) +
      HexRow(0x20, {0xd0, 0xfc, 0xe0, 0xfc, 0x01, 0xe0, 0x11, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0});
  const ImportedBoard imported =
      Import(Replace(Desktop(), "\tKernel driver in use: pcieport\n", "\tKernel driver in use: pcieport\n" + bridgeRows));
  const PciNodeSpec& port = Child(imported.board.rootBus, 1, 3);
  // Only the width nibble is taken from the dump; the window stays closed. The dumped I/O base
  // 0xE1 becomes 0xF0 with nibble 1, that is 0xF1, and the prefetchable base 0xE001 becomes
  // 0xFFF1. The limits carry the same nibble: 0x01 and 0x0001.
  EXPECT_EQ(PresetOf(port, 0x1C), 0xF1u);
  EXPECT_EQ(PresetOf(port, 0x1D), 0x01u);
  EXPECT_EQ(PresetOf(port, 0x24), 0xFFF1u);
  EXPECT_EQ(PresetOf(port, 0x26), 0x0001u);
  EXPECT_EQ(port.identity.headerType, 0x81);  // multi-function, from register 0x0E
  // -xxxx rows past 0xff are read and left alone.
  const std::string extended = Replace(Desktop(), "\tKernel driver in use: pcieport\n",
                                       "\tKernel driver in use: pcieport\n" + bridgeRows +
                                           "100: 01 00 01 15 00 00 00 00 00 00 00 00 00 00 00 00\n");
  EXPECT_EQ(Content(Import(extended)), Content(imported));
}

TEST(LspciImport, HeaderCutShortTakesItsIdsFromTheDumpOrSaysTheyAreUnknown) {
  // The line breaks off inside the last bracket, "[10...", so the IDs are gone while the class
  // [0300] earlier in the line is whole. The other brackets, [AMD/ATI] and the list of card names,
  // must not be mistaken for IDs.
  const std::string cut = Replace(Desktop(), kDisplayHeader,
                                  "05:00.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. [AMD/ATI] Example "
                                  "[Radeon R7 M260/M265 / M340/M360 / M440/M445] [10...\n");
  const ImportedBoard unknown = Import(cut);
  EXPECT_EQ(Display(unknown).identity.vendorId, 0x0000);
  EXPECT_EQ(Display(unknown).identity.deviceId, 0x0000);
  EXPECT_EQ(Display(unknown).identity.classCode, 0x030000u);
  EXPECT_TRUE(Mentions(unknown.sources.functions.at("01.3/00.0"), "vendor and device unknown"));
  // The first four bytes of row 0x00 are the vendor and device in little-endian order: 02 10 00 69
  // reads as 1002:6900.
  const ImportedBoard fromDump =
      Import(Replace(cut, "\tKernel driver in use: amdgpu\n",
                     "\tKernel driver in use: amdgpu\n" +
                         HexRow(0x00, {0x02, 0x10, 0x00, 0x69, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0x80, 0})));
  EXPECT_EQ(Display(fromDump).identity.vendorId, 0x1002);
  EXPECT_EQ(Display(fromDump).identity.deviceId, 0x6900);
}

TEST(LspciImport, RegionsOfEveryForm) {
  // Where a region sits does not matter, only its kind and size: Region 0 lies above 4 GiB and
  // Region 2 has no address at all, yet both become BARs. Region 3 is marked [virtual] and is
  // skipped, so neither its odd type nor its missing size is an error.
  const ImportedBoard imported = Import(Replace(
      Desktop(), "\tRegion 0: Memory at e0000000 (64-bit, prefetchable) [size=256M]\n\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=2M]\n",
      "\tRegion 0: Memory at 7c00000000 (64-bit, prefetchable) [size=32G]\n"
      "\tRegion 2: Memory at <unassigned> (64-bit, prefetchable) [disabled] [size=8G]\n"
      "\tRegion 3: [virtual] Memory at 000003f0 (type 3, non-prefetchable)\n"));
  const PciNodeSpec& display = Display(imported);
  EXPECT_EQ(display.bars[0].kind, BarKind::Memory64);
  EXPECT_EQ(display.bars[0].size, 32ull << 30);
  EXPECT_EQ(display.bars[2].kind, BarKind::Memory64);
  EXPECT_EQ(display.bars[2].size, 8ull << 30);
  EXPECT_EQ(display.bars[3].kind, BarKind::None);  // virtual: no BAR (and the upper half of BAR 2)

  // An IDE controller in compatibility mode on both channels shows its fixed
  // ports without a size: no BARs there; in native mode that is an error.
  const std::string ide =
      "00:14.1 IDE interface [0101]: Example Vendor Example IDE Controller [1022:780c] (prog-if 8a [ISA Compatibility mode controller])\n"
      "\tRegion 0: I/O ports at 01f0 [size=8]\n"
      "\tRegion 1: I/O ports at 03f4\n"
      "\tRegion 2: I/O ports at 0170 [size=8]\n"
      "\tRegion 3: I/O ports at 0374\n"
      "\tRegion 4: I/O ports at f100 [size=16]\n"
      "\n";
  // Regions 1 and 3 have no size, which elsewhere is an error. They pass here because of the
  // programming interface: in 0x8a bits 0 and 2 are clear, so both channels are in compatibility
  // mode. Regions 0, 2 and 4 carry sizes and are read as usual.
  const ImportedBoard withIde = Import(kHostBridge + ide);
  const PciNodeSpec& controller = Child(withIde.board.rootBus, 0x14, 1);
  EXPECT_EQ(controller.bars[0].size, 8u);
  EXPECT_EQ(controller.bars[1].kind, BarKind::None);
  EXPECT_EQ(controller.bars[3].kind, BarKind::None);
  EXPECT_EQ(controller.bars[4].size, 16u);
  // 0x8f sets bits 0 and 2, native mode on both channels, and the missing sizes are refused. The
  // words in the bracket still say compatibility mode, so it is the number that decides.
  EXPECT_THROW(Import(kHostBridge + Replace(ide, "(prog-if 8a", "(prog-if 8f")), BoardFileError);
}

TEST(LspciImport, ProcessorFromTheRootComplex) {
  struct Case {
    const char* ids;
    CpuModel cpu;
  };
  // The vendor alone does not settle the family: [1002:5a14] counts as family 15h next to the 1022
  // parts. An ID of neither family, such as [8086:3e30], does not fail the import but falls back
  // to 17h.
  for (const Case& c : {Case{"[1022:9600]", CpuModel::AmdFamily15h}, Case{"[1002:5a14]", CpuModel::AmdFamily15h},
                        Case{"[1022:1410]", CpuModel::AmdFamily15h}, Case{"[1022:1422]", CpuModel::AmdFamily15h},
                        Case{"[1022:15d0]", CpuModel::AmdFamily17h}, Case{"[1022:1480]", CpuModel::AmdFamily17h},
                        Case{"[8086:3e30]", CpuModel::AmdFamily17h}}) {
    SCOPED_TRACE(c.ids);
    const ImportedBoard imported = Import(Replace(Desktop(), "[1022:1450]", c.ids));
    EXPECT_EQ(imported.board.machine.cpu, c.cpu);
  }
  // The fallback has to be visible in the board file, with the ID that caused it, so that a reader
  // can tell it from a real match.
  EXPECT_TRUE(Mentions(Import(Replace(Desktop(), "[1022:1450]", "[8086:3e30]")).sources.defaults,
                       "[8086:3e30] names no AMD family 15h or 17h part"));
}

TEST(LspciImport, IntegratedControllerAtZeroOneZeroTakesTheFirmwareFile) {
  const std::string apu =
      "00:00.0 Host bridge [0600]: Advanced Micro Devices, Inc. [AMD] Example Root Complex [1022:1410]\n"
      "\tControl: I/O- Mem- BusMaster- SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx-\n"
      "\n"
      "00:01.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. [AMD/ATI] Example APU [1002:990c] (prog-if 00 [VGA controller])\n"
      "\tRegion 0: Memory at e0000000 (32-bit, prefetchable) [size=256M]\n"
      "\tRegion 1: I/O ports at f000 [size=256]\n"
      "\tRegion 2: Memory at fea00000 (32-bit, non-prefetchable) [size=256K]\n"
      "\tExpansion ROM at 000c0000 [virtual] [disabled] [size=128K]\n"
      "\n";
  // The same "[virtual]" ROM line on the card behind the port leads to an assumed ROM BAR. For a
  // controller at 00:01.0 it does not: the image goes into a firmware volume, and the platform
  // byte becomes 1 instead of 0.
  const ImportedBoard imported = Import(apu);
  EXPECT_EQ(imported.board.machine.cpu, CpuModel::AmdFamily15h);
  EXPECT_NE(imported.board.machine.platformIgpuByte, 0);
  const PciNodeSpec& igpu = Child(imported.board.rootBus, 1, 0);
  EXPECT_TRUE(igpu.expansionRom.empty());
  const EFI_GUID integratedFile = INTEGRATED_VBIOS_FILE_GUID;
  ASSERT_EQ(imported.board.volumes.size(), 1u);
  const auto& files = imported.board.volumes[0].files;
  // EFI_GUID is a plain C structure without operator==, so the names are compared as bytes; its
  // fields leave no padding that could differ.
  const auto file = std::ranges::find_if(files, [&](const bench::FirmwareFileSpec& f) {
    return std::memcmp(&f.name, &integratedFile, sizeof integratedFile) == 0;
  });
  ASSERT_NE(file, files.end());
  EXPECT_EQ(file->data, support::SampleVgaBiosBytes());
  EXPECT_TRUE(Mentions(imported.sources.defaults, "platform-igpu-byte = 1"));

  bench::RecoveryBootReport report;
  // Booting shows that the module really finds the image in the volume: the display works although
  // no ROM BAR was used, and the path has no bridges because the controller sits on the root bus.
  auto machine = bench::BuildMachine(imported.board);
  report = bench::RunRecoveryBoot(*machine, "hello\r\n");
  EXPECT_TRUE(report.DisplayWorks());
  ASSERT_TRUE(report.path.has_value());
  EXPECT_FALSE(report.path->rom.used);
  EXPECT_TRUE(report.path->bridges.empty());
}

// Bad dumps: the file, the line and what is wrong.
TEST(LspciImport, BadInputNamesTheLineAndTheFault) {
  // The line counts from 1; 0 stands for a fault of the whole file, as with the empty one. The
  // last field is only a part of the message, so the wording around it may change.
  struct Case {
    const char* name;
    std::string text;
    unsigned line;
    const char* says;
  };
  const std::string twoPorts =
      kHostBridge +
      "00:01.1 PCI bridge [0604]: Example Vendor Example Port [1022:1453]\n"
      "\tBus: primary=00, secondary=01, subordinate=03, sec-latency=0\n"
      "\n"
      "00:01.2 PCI bridge [0604]: Example Vendor Example Port [1022:1453]\n"
      "\tBus: primary=00, secondary=02, subordinate=02, sec-latency=0\n"
      "\n";
  // The switch on bus 01 leads to bus 02, outside the port's range 01-01, in both cases built from
  // this text. The case with the wrong primary therefore holds two faults and expects the primary
  // to be the one reported.
  const std::string nested =
      kHostBridge +
      "00:01.1 PCI bridge [0604]: Example Vendor Example Port [1022:1453]\n"
      "\tBus: primary=00, secondary=01, subordinate=01, sec-latency=0\n"
      "\n"
      "01:00.0 PCI bridge [0604]: Example Vendor Example Switch [1022:1470]\n"
      "\tBus: primary=01, secondary=02, subordinate=02, sec-latency=0\n"
      "\n";
  // The line numbers follow the layout of Desktop(): the port's Bus line is 9, the display starts
  // at 16, its Region 5 is 23, its ROM 24 and the audio function 28. Adding a line to that text
  // shifts them. Numbers in headers and Bus lines are hexadecimal: subordinate=100 is bus 256, and
  // device 20 is 32, one past 1f.
  const Case cases[] = {
      {"empty file", "", 0, "no device header"},
      {"not lspci at all", "name = \"board\"\n", 1, "not lspci -vvnn output"},
      {"attributes before any header", "\tRegion 0: Memory at e0000000 (64-bit, prefetchable) [size=256M]\n", 1, "before the first device header"},
      {"cut in the middle of a line", Desktop().substr(0, Desktop().size() - 20), 30, "truncated: the last line ends without a line break"},
      {"cut after a header", kHostBridge + kDisplayHeader, 5, "truncated: the last device's block is empty"},
      {"lspci without -nn", Replace(Desktop(), "Host bridge [0600]:", "Host bridge:"), 1, "-nn"},
      {"region without a size", Replace(Desktop(), "[size=256K]", ""), 23, "a region without a size"},
      {"region size no power of two", Replace(Desktop(), "[size=256K]", "[size=384K]"), 23, "not a power of two"},
      {"region of unknown kind", Replace(Desktop(), "(32-bit, non-prefetchable)", "(48-bit, non-prefetchable)"), 23, "unknown memory width"},
      {"64-bit region in the last register", Replace(Desktop(), "Region 5: Memory at fce00000 (32-bit", "Region 5: Memory at fce00000 (64-bit"), 23, "needs the next register"},
      {"region in the upper half of a 64-bit one", Replace(Desktop(), "Region 4: I/O ports at e000 [size=256]", "Region 3: I/O ports at e000 [size=256]"), 22, "upper half"},
      {"ROM without a size", Replace(Desktop(), " [size=128K]", ""), 24, "expansion ROM without a size"},
      {"duplicate location", Desktop() + kAudio, 32, "the same location as line 28"},
      {"bus no bridge leads to", Replace(Desktop(), "secondary=05, subordinate=05", "secondary=04, subordinate=04"), 16, "no bridge leads to it"},
      {"secondary bus claimed twice", Replace(Replace(twoPorts, "subordinate=03", "subordinate=01"), "secondary=02, subordinate=02", "secondary=01, subordinate=01"), 9, "claimed by 00:01.1 (line 6) as well"},
      {"sibling ranges overlap", twoPorts, 9, "overlap those of 00:01.1"},
      {"subordinate below a child's range", Replace(nested, "secondary=02, subordinate=02", "secondary=02, subordinate=03"), 9, "reach outside 01-01"},
      {"primary is not the bus the bridge is on", Replace(nested, "primary=01, secondary=02", "primary=00, secondary=02"), 9, "sits on bus 01"},
      {"more than 256 buses in a header", Replace(Desktop(), "05:00.1 ", "105:00.1 "), 28, "more than 256 buses"},
      {"more than 256 buses in a bridge", Replace(Desktop(), "subordinate=05", "subordinate=100"), 9, "more than 256 buses"},
      {"domains mixed", Replace(Desktop(), "05:00.0 ", "0000:05:00.0 "), 16, "mixed output"},
      {"device out of range", Replace(Desktop(), "05:00.1 ", "05:20.1 "), 28, "00-1f.0-7"},
      {"bridge with a third BAR", Replace(Desktop(), "\tLatency: 0, Cache Line Size: 64 bytes\n", "\tRegion 2: Memory at fe000000 (32-bit, non-prefetchable) [size=16K]\n"), 7, "a bridge has BARs 0-1 only"},
      {"bridge with a 64-bit BAR 1", Replace(Desktop(), "\tLatency: 0, Cache Line Size: 64 bytes\n", "\tRegion 1: Memory at fe000000 (64-bit, non-prefetchable) [size=16K]\n"), 7, "needs the next register"},
      {"hex dump row cut short", Replace(Desktop(), "\tKernel driver in use: amdgpu\n", "\tKernel driver in use: amdgpu\n00: 02 10 df\n"), 27, "a hex dump row without its 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only BoardFileError is caught; any other exception leaves the loop and fails the test. An
    // import that succeeds is recorded as a failure and the loop goes on, so one run shows every
    // case that is wrong.
    try {
      Import(c.text);
      ADD_FAILURE() << "imported";
    } catch (const BoardFileError& error) {
      EXPECT_EQ(error.File(), "machine.txt");
      EXPECT_EQ(error.Line(), c.line) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// The boot must come before the trace is written, as the boot fills machine.trace. The report is
// copied out only when the caller asks for it.
std::string TraceOf(bench::Machine& machine, bench::RecoveryBootReport* report = nullptr) {
  const bench::RecoveryBootReport run = bench::RunRecoveryBoot(machine, "RecoveryVideoPei\r\n");
  if (report != nullptr) *report = run;
  std::ostringstream out;
  bench::WriteJsonLines(machine.trace, out);
  return out.str();
}

std::string TraceOf(const bench::BoardSpec& board, bench::RecoveryBootReport* report = nullptr) {
  // The temporary machine lives until the call returns, which is long enough because the trace
  // comes back as a string and the report as a copy.
  return TraceOf(*bench::BuildMachine(board), report);
}

std::string ConfigEvents(const std::string& trace) {
  std::istringstream in(trace);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Matches the beginning of the kind, so every event whose kind starts with "pci-" is kept. It
    // depends on the exact spelling of the JSON, with no space after the colon.
    if (line.find("\"kind\":\"pci-") != std::string::npos) out += line + "\n";
  }
  return out;
}

const std::string kEightGigRegion2 = "\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=8G]\n";
// With 8G in place of 2M the BAR cannot fit below 4 GiB, which makes the module park it. The
// display still works through the other BARs.
std::string WithEightGigBar() {
  return Replace(Desktop(), "\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=2M]\n", kEightGigRegion2);
}

// The written board file reads back to a board that boots the same, event
// for event.
TEST(LspciBoardFile, WrittenBoardBootsAsTheImportDoes) {
  // The second board adds a BAR that is parked, so the round trip also covers a size beyond 32
  // bits.
  for (const std::string& text : {Desktop(), WithEightGigBar()}) {
    const ImportedBoard imported = Import(text);
    const bench::BoardText written = bench::BoardToToml(imported.board, imported.sources, "machine");
    EXPECT_TRUE(written.sideFiles.empty());  // the sample VGA BIOS is named, not copied
    const bench::BoardSpec reread = bench::ParseBoard(written.toml, "machine.toml", ".");
    // Every configuration cycle the same (a second machine in one process
    // keeps its PEI Services table elsewhere, so the rest of the trace differs
    // there; rvbench's own test compares whole traces of two processes).
    bench::RecoveryBootReport direct, fromFile;
    const std::string trace = ConfigEvents(TraceOf(imported.board, &direct));
    EXPECT_EQ(ConfigEvents(TraceOf(reread, &fromFile)), trace);
    // Guards the comparison above: if the filter matched nothing, two empty strings would be equal
    // and prove nothing.
    EXPECT_GT(trace.size(), 1000u);
    ASSERT_TRUE(direct.screen && fromFile.screen);
    EXPECT_EQ(direct.screen->Text(), fromFile.screen->Text());
    EXPECT_EQ(direct.DisplayWorks(), fromFile.DisplayWorks());
    // Equality alone would also hold if both boots failed, so one of them must be seen to work.
    EXPECT_TRUE(direct.DisplayWorks());
  }
}

TEST(LspciBoardFile, CommentsNameTheSourceOfEachFunctionAndEachDefault) {
  const ImportedBoard imported = Import(Desktop());
  const std::string toml = Toml(imported);
  // The card's comment is expected with two leading spaces, as it is nested below the port.
  // Locations and line numbers are those of the dump, not the path on the board.
  for (const char* text : {"# Board made by rvbench --from-lspci from machine.txt.", "# 00:01.3 from line 5",
                           "  # 05:00.0 from line 16", "#   top-of-memory = 2G", "#   cpu = amd-17h: the root complex"}) {
    EXPECT_NE(toml.find(text), std::string::npos) << text;
  }
}

TEST(LspciBoardFile, OtherImagesAreWrittenBesideTheBoardFileAndNothingIsLeftOnError) {
  LspciImportOptions options;
  // An image other than the built-in sample cannot be named in the TOML, so it is written as a
  // file of its own.
  options.vbios = std::vector<uint8_t>(2048, 0xA5);
  const ImportedBoard imported = Import(Desktop(), options);
  support::ScratchDirectory scratch;
  bench::WriteBoardFile(scratch / "board.toml", imported.board, imported.sources);
  // Loading by path, not from the text, lets the side file be found next to the board file.
  const bench::BoardSpec reread = bench::LoadBoardFile(scratch / "board.toml");
  EXPECT_EQ(Child(Child(reread.rootBus, 1, 3).children, 0, 0).expansionRom, *options.vbios);

  // A side file that cannot take its place: neither it nor the board file
  // nor any temporary file is left.
  support::ScratchDirectory failing;
  // The name "board" has to match the board.toml written below, so that the directory made here
  // takes the very name the side file needs.
  const std::vector<bench::BoardSideFile> sides = bench::BoardToToml(imported.board, imported.sources, "board").sideFiles;
  ASSERT_EQ(sides.size(), 1u);
  // A directory with something in it cannot be replaced by a file, so putting the side file in
  // place fails after the writing has begun.
  fs::create_directories(failing / sides[0].name / "occupied");
  EXPECT_THROW(bench::WriteBoardFile(failing / "board.toml", imported.board, imported.sources), std::runtime_error);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(failing.Path())) left.push_back(entry.path().filename().string());
  // The listing does not descend, so only the blocking directory itself appears; board.toml or a
  // leftover temporary file would add an entry.
  EXPECT_EQ(left, std::vector<std::string>{sides[0].name});
}

// What the report shows of the path is read from the registers the module
// left before the end of PEI.
TEST(LspciDisplayPath, BarsPlacedOrParkedAndTheWindowsOfThePath) {
  bench::RecoveryBootReport report;
  // Called for the report only; the returned trace is not used.
  TraceOf(Import(WithEightGigBar()).board, &report);
  ASSERT_TRUE(report.path.has_value());
  const bench::DisplayPath& path = *report.path;
  // Bus 1 and not the dump's 05: the import dropped the bus numbers, and the module gave out its
  // own.
  EXPECT_EQ(path.controller, (bench::PciLocation{1, 0, 0}));
  EXPECT_EQ(path.command & 0x7, 0x7);
  struct Expected {
    unsigned index;
    uint64_t value;
    bool parked;
    const char* pool;
  };
  // The parked value is 2^64 minus 8G, the highest address aligned to the BAR's size:
  // 0xFFFFFFFE00000000 + 0x200000000 is exactly 2^64.
  const Expected expected[] = {
      {0, 0xE0000000, false, "prefetchable"},  // a 256M BAR decodes from the aligned address below 0xE8000000
      {2, 0xFFFFFFFE00000000, true, "prefetchable"},
      {4, 0xE000, false, "I/O"},
      {5, 0xF6000000, false, "memory"},
  };
  ASSERT_EQ(path.bars.size(), std::size(expected));
  for (std::size_t i = 0; i < path.bars.size(); ++i) {
    SCOPED_TRACE(expected[i].index);
    EXPECT_EQ(path.bars[i].index, expected[i].index);
    EXPECT_EQ(path.bars[i].value, expected[i].value);
    EXPECT_EQ(path.bars[i].parked, expected[i].parked);
    EXPECT_EQ(path.bars[i].pool, expected[i].pool);
  }
  // Positions in path.bars are not register numbers: element 1 is BAR 2, the parked one. It is
  // therefore left out of the forwarding checks that follow.
  EXPECT_NE(path.bars[1].parkedWhy.find("4 GiB or more"), std::string::npos);
  // The 256M BAR decodes 0xE0000000-0xEFFFFFFF, below the pool's base; the
  // module opens the prefetchable window from there, so every BAR lies
  // inside the windows.
  EXPECT_FALSE(path.bars[0].notForwardedBy.has_value());
  EXPECT_FALSE(path.bars[2].notForwardedBy.has_value());
  EXPECT_FALSE(path.bars[3].notForwardedBy.has_value());
  EXPECT_TRUE(path.rom.placed);
  // The ROM shares the memory window with BAR 5 at 0xF6000000. Memory windows come in steps of 1
  // MiB, so covering both takes 0xF6000000 to 0xF61FFFFF.
  EXPECT_EQ(path.rom.value, 0xF6100000u);
  ASSERT_EQ(path.bridges.size(), 1u);
  const bench::BridgeOutcome& port = path.bridges[0];
  EXPECT_EQ(port.at, (bench::PciLocation{0, 1, 3}));
  EXPECT_EQ(port.primary, 0);
  EXPECT_EQ(port.secondary, 1);
  EXPECT_EQ(port.subordinate, 1);
  EXPECT_EQ(port.io, (bench::PciFunction::Window{0xE000, 0xEFFF}));
  EXPECT_EQ(port.memory, (bench::PciFunction::Window{0xF6000000, 0xF61FFFFF}));
  EXPECT_EQ(port.prefetchable, (bench::PciFunction::Window{0xE0000000, 0xEFFFFFFF}));
  EXPECT_TRUE(port.vgaEnable);
  EXPECT_EQ(port.command & 0x7, 0x7);
}

// A BAR that a bridge's window covers only in part is named with that
// bridge: cycles to the rest never reach the controller.
TEST(LspciDisplayPath, ABarAWindowCoversInPartNamesTheBridge) {
  // The machine is built but not booted: the registers are set by hand to an arrangement in which
  // the window and the BAR overlap only partly.
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(Import(Desktop()).board);
  const bench::PciLocation port{0, 1, 3};
  const bench::PciLocation controller{1, 0, 0};
  const auto write = [&](bench::PciLocation at, uint8_t reg, unsigned size, uint32_t value) {
    machine->pci.ConfigWrite(at, reg, size, value, bench::Actor::Bench);
  };
  // Comes before the writes to the controller, because bus 1 exists only once the port has it as
  // its secondary number.
  write(port, 0x18, 4, 0x00010100);  // primary 0, secondary 1, subordinate 1
  write(port, 0x24, 2, 0xE801);      // prefetchable base 0xE8000000 (64-bit decoder)
  write(port, 0x26, 2, 0xEFF1);      // prefetchable limit 0xEFFFFFFF
  write(port, 0x04, 2, 0x0007);
  // The low nibble 0xC means 64-bit (bits 2-1 are 10) and prefetchable (bit 3). The window opens
  // at 0xE8000000, so it forwards the upper 128M of this BAR and not the lower 128M from
  // 0xE0000000.
  write(controller, 0x10, 4, 0xE000000C);  // 256M 64-bit prefetchable BAR: 0xE0000000-0xEFFFFFFF
  write(controller, 0x14, 4, 0);
  write(controller, 0x18, 4, 0xF000000C);  // the other BARs apart from it
  write(controller, 0x1C, 4, 0);
  write(controller, 0x20, 4, 0xE001);      // I/O BAR
  write(controller, 0x24, 4, 0xF6000000);  // 256K memory BAR
  write(controller, 0x04, 2, 0x0007);
  const std::optional<bench::DisplayPath> path = bench::ReadDisplayPath(*machine, controller);
  ASSERT_TRUE(path.has_value());
  ASSERT_FALSE(path->bars.empty());
  EXPECT_EQ(path->bars[0].index, 0u);
  // An empty optional is unequal to any location, so this also fails when the partial cover goes
  // unnoticed.
  EXPECT_EQ(path->bars[0].notForwardedBy, port);
}

}  // namespace
