// The importer of captured boards: what a small crafted capture becomes (the
// tree, IDs, BAR kinds and sizes, the ROM, the processor and TOP_MEM), the
// state the module meets (nothing of the running machine's numbering,
// addresses or decoding), a boot of it, and bad captures named by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/CaptureImport.h"
#include "Bench/RecoveryClient.h"
#include "Capture/CaptureFixture.h"
#include "Support/SampleRoms.h"
#include "Support/ScratchDirectory.h"

namespace {

using bench::BarKind;
using bench::CpuModel;
using capture::testing::AddDesktop;
using capture::testing::CaptureFixture;
using capture::testing::FakeFunction;

// Each test gets a fresh scratch directory and an empty fixture for the subdirectory "desktop".
// The fixture only collects functions in memory until Write() puts them on disk, so a test first
// adds and alters functions, then imports what Write() returns. A test that needs a second capture
// makes its own CaptureFixture on another subdirectory, so that the files of two captures do not
// mix.
class CaptureImport : public ::testing::Test {
 protected:
  // Must stay declared before capture_: members are initialised in declaration order, and capture_
  // takes its path from this one.
  support::ScratchDirectory scratch_;
  CaptureFixture capture_{scratch_ / "desktop"};
};

// Checks that parentage is read from the path and not from the bus number. 0000:28:00.0 has the
// path .../0000:00:01.1/0000:28:00.0, so it belongs under the port at 01.1 although no bus between
// 0 and 0x28 exists in the capture.
TEST_F(CaptureImport, TheTreeFollowsTheSysfsPathsWhateverTheBusNumbers) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  const bench::CapturedBoard captured = bench::ImportCapture(capture_.Write());
  const auto& root = captured.board.rootBus;
  // An assertion that stops the test, since the lines below index the three nodes. They are
  // expected in device order, 00.0, 01.1 and 08.0, which is also the order in which AddDesktop
  // adds them.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].device, 0x00);
  EXPECT_EQ(root[1].device, 0x01);
  EXPECT_EQ(root[1].function, 1);
  EXPECT_EQ(root[2].device, 0x08);
  EXPECT_TRUE(root[0].children.empty());
  EXPECT_TRUE(root[2].children.empty());
  // Bus 0x28 behind the root port: its two functions, at 00.0 and 00.1.
  ASSERT_EQ(root[1].children.size(), 2u);
  EXPECT_EQ(root[1].children[0].identity.deviceId, 0x6798);
  EXPECT_EQ(root[1].children[1].identity.deviceId, 0xAAA0);
  EXPECT_EQ(root[1].children[1].function, 1);
}

// The capture splits a BAR over two files: its type bits are in config space, its extent in the
// resource file. This test checks that both are joined in the right node, and that plain identity
// fields come over unchanged.
TEST_F(CaptureImport, IdentitiesBarsAndTheRomComeFromConfigSpaceAndTheResourceFile) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  const bench::BoardSpec board = bench::ImportCapture(capture_.Write()).board;
  const bench::PciNodeSpec& port = board.rootBus[1];
  EXPECT_EQ(port.identity.vendorId, 0x1022);
  EXPECT_EQ(port.identity.classCode, 0x060400u);
  EXPECT_EQ(port.identity.headerType, 0x01);
  // Bit 7 of the header type marks a multi-function device and the low bits give the layout. The
  // import keeps the whole byte: 0x80 for the host bridge, 0x01 for the port.
  EXPECT_EQ(board.rootBus[0].identity.headerType, 0x80);  // multi-function
  const bench::PciNodeSpec& gpu = port.children[0];
  EXPECT_EQ(gpu.identity.vendorId, 0x1002);
  EXPECT_EQ(gpu.identity.classCode, 0x030000u);
  EXPECT_EQ(gpu.identity.revision, 0xC1);
  EXPECT_EQ(gpu.identity.headerType, 0x80);
  EXPECT_EQ(gpu.identity.subsystemVendorId, 0x1458);
  EXPECT_EQ(gpu.identity.subsystemId, 0x2553);

  struct Expected {
    unsigned index;
    BarKind kind;
    bool prefetchable;
    uint64_t size;
  };
  // Sizes are end - start + 1 from the resource line, as the register holds only an address. BAR 5
  // runs from 0xFCE00000 to 0xFCE3FFFF, which gives 0x40000, or 256 KiB. The type bits 0xC of BAR
  // 0 mean 64-bit and prefetchable, so the register at 0x14 holds its upper address half and index
  // 1 must not appear as a BAR of its own.
  const Expected kBars[] = {{0, BarKind::Memory64, true, 256ull << 20},
                            {1, BarKind::None, false, 0},  // the upper half of BAR 0
                            {2, BarKind::None, false, 0},
                            {3, BarKind::None, false, 0},
                            {4, BarKind::Io, false, 0x100},
                            {5, BarKind::Memory32, false, 256 << 10}};
  for (const Expected& bar : kBars) {
    EXPECT_EQ(gpu.bars[bar.index].kind, bar.kind) << "BAR " << bar.index;
    EXPECT_EQ(gpu.bars[bar.index].prefetchable, bar.prefetchable) << "BAR " << bar.index;
    EXPECT_EQ(gpu.bars[bar.index].size, bar.size) << "BAR " << bar.index;
  }
  EXPECT_EQ(gpu.expansionRom, support::SampleVgaBiosBytes());
  // The decode size comes from resource entry 6, 0xFCE40000 to 0xFCE5FFFF, or 0x20000 bytes. It is
  // kept apart from the image, whose length is that of the captured file.
  EXPECT_EQ(gpu.expansionRomDecodeSize, 128u << 10);
  const bench::PciNodeSpec& nvme = board.rootBus[2];
  EXPECT_EQ(nvme.bars[2].kind, BarKind::Memory64);
  // 8 GiB is 0x200000000, whose low 32 bits are 0, so this fails if the size passes through a
  // 32-bit value anywhere on the way.
  EXPECT_EQ(nvme.bars[2].size, 8ull << 30);
  EXPECT_TRUE(nvme.expansionRom.empty());
}

// The captured config space is that of a running machine: command 0x0007, secondary bus 0x28, open
// windows and assigned BARs. The test builds a machine from the import and reads the registers
// back, expecting the assigned values gone and the bits that describe the hardware kept.
TEST_F(CaptureImport, TheMachineStartsAsTheModuleMeetsItInPei) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  const bench::BoardSpec board = bench::ImportCapture(capture_.Write()).board;
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const bench::PciFunction* port = machine->pci.Root().At(0x01, 1);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->ConfigRead(0x04, 2), 0u) << "command: decoding off";
  // The mask keeps the primary, secondary and subordinate bus numbers at 0x18 to 0x1A and drops
  // the byte at 0x1B, which is the secondary latency timer.
  EXPECT_EQ(port->ConfigRead(0x18, 4) & 0xFFFFFF, 0u) << "bus numbers 0";
  // Each window closed (base above limit), with the decoders the running
  // bridge's read-only nibbles name: 0x1C = 0xF0, 16-bit I/O; 0x24 = 0, 32-bit
  // prefetchable memory.
  EXPECT_EQ(port->ConfigRead(0x1C, 2), 0x00F0u) << "I/O window closed, 16-bit";
  // The low word is the base and the high word the limit, each holding address bits 31:20 in its
  // upper 12 bits. 0x0000FFF0 thus reads as base 0xFFF00000 and limit 0x000FFFFF, a window that
  // decodes nothing. The capture had 0xFCFFFC00, an open window from 0xFC000000 to 0xFCFFFFFF.
  EXPECT_EQ(port->ConfigRead(0x20, 4), 0x0000FFF0u) << "memory window closed";
  EXPECT_EQ(port->ConfigRead(0x24, 4), 0x0000FFF0u) << "prefetchable window closed, 32-bit";
  // The display controller is reached through the port's bus object, not by bus number, because
  // the bus numbers are still 0 at this point.
  bench::PciFunction* gpu = machine->pci.Root().At(0x01, 1)->SecondaryBus().At(0x00, 0);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->ConfigRead(0x04, 2), 0u) << "command: decoding off";
  // The capture held 0xE000000C here. The address goes, while the low four bits stay because they
  // tell whoever sizes the BAR that it is 64-bit and prefetchable.
  EXPECT_EQ(gpu->ConfigRead(0x10, 4), 0x0000000Cu) << "BAR 0: no address, its type bits";
  EXPECT_EQ(gpu->ConfigRead(0x14, 4), 0u);
  EXPECT_EQ(gpu->ConfigRead(0x30, 4), 0u) << "expansion ROM BAR: no address, disabled";
  for (const bench::PciNodeSpec& node : board.rootBus[1].children) EXPECT_TRUE(node.presets.empty());

  // A bridge with 32-bit I/O and 64-bit prefetchable decoders keeps them.
  CaptureFixture wide(scratch_ / "wide");
  AddDesktop(wide, support::SampleVgaBiosBytes());
  // 0xF1F1 has base and limit equal, which is an open 4 KiB window, and 1 in both low nibbles,
  // which means 32-bit I/O. Closing it has to change the limit's address bits alone: base byte
  // 0xF1 stays and limit byte 0xF1 becomes 0x01, so the register reads 0x01F1.
  wide.Function("0000:00:01.1").Put(0x1C, 2, 0xF1F1);
  // The same for prefetchable memory: a low nibble of 1 in each word means 64-bit decoding. The
  // limit 0xFFF1 becomes 0x0001 and the base stays 0xFFF1.
  wide.Function("0000:00:01.1").Put(0x24, 4, 0xFFF1FFF1);
  const std::unique_ptr<bench::Machine> wideMachine = bench::BuildMachine(bench::ImportCapture(wide.Write()).board);
  const bench::PciFunction* widePort = wideMachine->pci.Root().At(0x01, 1);
  ASSERT_NE(widePort, nullptr);
  EXPECT_EQ(widePort->ConfigRead(0x1C, 2), 0x01F1u) << "I/O window closed, 32-bit";
  EXPECT_EQ(widePort->ConfigRead(0x24, 4), 0x0001FFF1u) << "prefetchable window closed, 64-bit";
}

// Takes an imported board through a whole recovery boot, so it covers what the register checks
// cannot: that the tree, the BARs and the ROM image together are enough for the module to bring up
// the display and put text on it.
TEST_F(CaptureImport, ItBootsAndTheModuleShowsTheMessage) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  const bench::BoardSpec board = bench::ImportCapture(capture_.Write()).board;
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "captured board\r\n");
  ASSERT_EQ(report.initVideo, EFI_SUCCESS);
  ASSERT_TRUE(report.display.has_value());
  // The controller was on bus 0x28 in the capture. The imported bridge starts without bus numbers,
  // so the number here is one given during this boot.
  EXPECT_EQ(report.display->bus, 1);
  EXPECT_EQ(report.display->device, 0);
  EXPECT_TRUE(report.DisplayWorks());
  ASSERT_TRUE(report.screen.has_value());
  EXPECT_EQ(report.screen->RowText(0), "captured board");
}

// Three captures in one test: a table of processors, one with both MSRs, and one where TOP_MEM is
// reported missing. The families are decimal as in cpuinfo, so 21 is 15h, 23 is 17h and 25 is 19h.
TEST_F(CaptureImport, TheProcessorComesFromTheFamilyAndTopMemFromTheMsr) {
  struct Case {
    const char* vendor;
    unsigned family;
    CpuModel model;
  };
  const Case kCases[] = {{"AuthenticAMD", 21, CpuModel::AmdFamily15h}, {"AuthenticAMD", 23, CpuModel::AmdFamily17h},
                         {"AuthenticAMD", 25, CpuModel::AmdFamily19h}, {"AuthenticAMD", 16, CpuModel::AmdFamily10h},
                         {"AuthenticAMD", 26, CpuModel::AmdFamily19h}, {"GenuineIntel", 6, CpuModel::IntelCore}};
  // Numbers the subdirectories cpu0, cpu1 and so on, so that each case is written to a directory
  // of its own.
  unsigned n = 0;
  for (const Case& c : kCases) {
    CaptureFixture capture(scratch_ / ("cpu" + std::to_string(n++)));
    AddDesktop(capture, support::SampleVgaBiosBytes());
    // Replaces the whole default text, so these captures have no "model name" line and the import
    // has to do without one.
    capture.cpuinfo = std::string("processor\t: 0\nvendor_id\t: ") + c.vendor + "\ncpu family\t: " +
                      std::to_string(c.family) + "\n\n";
    const bench::CapturedBoard captured = bench::ImportCapture(capture.Write());
    EXPECT_EQ(captured.board.machine.cpu, c.model) << c.vendor << " family " << c.family;
    const bool noted = std::ranges::any_of(captured.notes, [](const std::string& note) {
      return note.find("is not one the bench models") != std::string::npos;
    });
    // Checked in both directions: family 26 is mapped to the 19h model and must be noted as a
    // substitute, while the families with a model of their own must not produce that note.
    EXPECT_EQ(noted, c.family == 26) << "family " << c.family;
  }

  // TOP_MEM's address bits 47:23; the low bits are not part of it.
  CaptureFixture withMsr(scratch_ / "msr");
  AddDesktop(withMsr, support::SampleVgaBiosBytes());
  // 0x1234 lies wholly below bit 23, so the import has to drop it and give 0xC0000000. Msr()
  // stores the value as eight little-endian bytes, the form in which the import reads it back.
  withMsr.Msr("c001001a", 0xC0000000ull | 0x1234);
  withMsr.Msr("c0010010", 0x000E0600ull);
  const bench::CapturedBoard fromMsr = bench::ImportCapture(withMsr.Write());
  EXPECT_EQ(fromMsr.board.machine.topOfMemory, 0xC0000000ull);
  EXPECT_EQ(fromMsr.board.machine.syscfg, 0x000E0600ull);
  // With both registers captured nothing was defaulted, so no note may mention an MSR file.
  for (const std::string& note : fromMsr.notes) EXPECT_EQ(note.find("msr/"), std::string::npos) << note;

  // Without the MSR: the 2 GiB default, and the notes say so and why.
  capture_.missingLines.push_back("missing msr/c001001a: /dev/cpu/0/msr cannot be read (no msr driver, or not root)");
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  const bench::CapturedBoard withoutMsr = bench::ImportCapture(capture_.Write());
  EXPECT_EQ(withoutMsr.board.machine.topOfMemory, 0x80000000ull);
  ASSERT_FALSE(withoutMsr.notes.empty());
  EXPECT_NE(withoutMsr.notes[0].find("msr/c001001a (TOP_MEM): /dev/cpu/0/msr cannot be read"), std::string::npos)
      << withoutMsr.notes[0];
  EXPECT_NE(withoutMsr.notes[0].find("2G"), std::string::npos) << withoutMsr.notes[0];
}

TEST_F(CaptureImport, ARomBarWhoseImageWasNotCapturedDecodesABlankImage) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  // With rom empty, Write() puts no image file in the directory, while resource entry 6 still
  // describes a 128 KiB ROM BAR. The manifest line added next supplies the reason that the note
  // must carry.
  capture_.Function("0000:28:00.0").rom.reset();
  capture_.missingLines.push_back("missing pci/0000:28:00.0/rom: /sys/x/rom cannot be read");
  const bench::CapturedBoard captured = bench::ImportCapture(capture_.Write());
  const bench::PciNodeSpec& gpu = captured.board.rootBus[1].children[0];
  // The size is asserted first because all_of is true for an empty range, so the check for 0xFF
  // bytes alone would pass without any image.
  ASSERT_EQ(gpu.expansionRom.size(), 128u << 10);
  EXPECT_TRUE(std::ranges::all_of(gpu.expansionRom, [](uint8_t byte) { return byte == 0xFF; }));
  EXPECT_TRUE(std::ranges::any_of(captured.notes, [](const std::string& note) {
    return note.find("pci/0000:28:00.0/rom: /sys/x/rom cannot be read") != std::string::npos;
  }));
  // The module finds no image there: POST code 0xCCCC and EFI_NOT_FOUND.
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(captured.board);
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "x");
  // This is EFI_NOT_FOUND, code 14, in its 32-bit form, with the error flag in bit 31.
  EXPECT_EQ(report.initVideo, 0x8000000Eu);
}

// An integrated controller has an image in the kernel's view but no ROM BAR: register 0x30 stays 0
// and resource entry 6 points at the legacy area. The image must therefore become a file in a
// firmware volume and leave the node's expansionRom empty. The second half boots the board to show
// that the file is usable.
TEST_F(CaptureImport, AnIntegratedControllerWithoutARomBarGetsTheKernelsCopyAsItsFirmwareFile) {
  capture_.cpuinfo = "vendor_id\t: AuthenticAMD\ncpu family\t: 21\n\n";
  FakeFunction& apu = capture_.Add("0000:00:01.0", "/sys/devices/pci0000:00", 0x1002, 0x9830, 0x030000);
  // Type bits 0x8 mean 32-bit and prefetchable, so Bar() writes one register only and leaves the
  // one at 0x14 as 0.
  apu.Bar(0, 0xD0000000, 256ull << 20, 0x8, capture::testing::kMem32PrefetchFlags);
  apu.resources[6] = {0xC0000, 0xDFFFF, 0x212};  // the kernel's shadow of the legacy area
  apu.rom = support::SampleVgaBiosBytes();
  const bench::CapturedBoard captured = bench::ImportCapture(capture_.Write());
  ASSERT_EQ(captured.board.rootBus.size(), 1u);
  EXPECT_TRUE(captured.board.rootBus[0].expansionRom.empty()) << "no ROM BAR";
  ASSERT_EQ(captured.board.volumes.size(), 1u);
  const EFI_GUID integratedFile = {0xF1004391, 0xBE0F, 0x40F0, {0x94, 0xA6, 0x7C, 0x45, 0x15, 0x4C, 0x91, 0x14}};
  const auto& files = captured.board.volumes[0].files;
  const auto file = std::ranges::find_if(files, [&](const bench::FirmwareFileSpec& f) {
    return std::memcmp(&f.name, &integratedFile, sizeof(EFI_GUID)) == 0;
  });
  // Stops the test if the file is absent, since the next line dereferences the iterator.
  ASSERT_NE(file, files.end());
  EXPECT_EQ(file->data, support::SampleVgaBiosBytes());
  EXPECT_TRUE(std::ranges::any_of(captured.notes, [](const std::string& note) {
    return note.find("platform-igpu-byte is 0") != std::string::npos;
  }));
  // With the platform byte on, the module takes it and runs the image from the file.
  bench::BoardSpec board = captured.board;
  // The import leaves this byte at 0 and says so in a note, as checked above. A copy of the board
  // is changed because the imported one is const.
  board.machine.platformIgpuByte = 1;
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "integrated\r\n");
  EXPECT_EQ(report.initVideo, EFI_SUCCESS);
  EXPECT_TRUE(report.DisplayWorks());
}

TEST_F(CaptureImport, FunctionsBelowOtherRootBusesAreLeftOutAndNoted) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  // Both functions name pci0000:40 as their root in the path. They must leave the three nodes of
  // root bus 0 alone and be gathered into one note that gives their count and the first name.
  capture_.Add("0000:40:00.0", "/sys/devices/pci0000:40", 0x1022, 0x1480, 0x060000);
  capture_.Add("0000:40:01.1", "/sys/devices/pci0000:40", 0x1022, 0x1483, 0x060400, true, 0x41);
  const bench::CapturedBoard captured = bench::ImportCapture(capture_.Write());
  EXPECT_EQ(captured.board.rootBus.size(), 3u);
  EXPECT_TRUE(std::ranges::any_of(captured.notes, [](const std::string& note) {
    return note.find("root bus pci0000:40 (2 functions, 0000:40:00.0 first)") != std::string::npos;
  }));
}

// What a capture says goes into the board file's strings and comments as it
// is, but for bytes a board file cannot hold: a control character (escaped in
// a string, a space in a comment) and what is not UTF-8 (U+FFFD).
TEST_F(CaptureImport, TheBoardFileHoldsWhatTheCaptureSaysWhateverItsBytes) {
  AddDesktop(capture_, support::SampleVgaBiosBytes());
  // Three kinds of byte in one name. 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte
  // sequence that 0x28, a plain "(", does not continue, so each of the two becomes U+FFFD and the
  // "(" stays. 0x01 is a control character but valid UTF-8, and 0xC3 0xA9 is a proper character
  // that must come through unchanged.
  capture_.cpuinfo = "vendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel name\t: AMD \xFF\xC3\x28 Ryzen\x01 \xC3\xA9\n\n";
  // 0xED 0xA0 0x80 would encode a surrogate, which UTF-8 forbids; the expected text has one U+FFFD
  // for each of the three bytes. The control character 0x07 turns into a space beside the one
  // already there, hence the two spaces in the expected comment.
  capture_.missingLines.push_back("missing msr/c001001a: cannot\x07 be read \xED\xA0\x80.");
  const bench::CapturedBoard captured = bench::ImportCapture(capture_.Write());
  bench::BoardSources sources;
  sources.defaults = captured.notes;
  bench::WriteBoardFile(scratch_ / "board.toml", captured.board, sources);
  const bench::BoardSpec reread = bench::LoadBoardFile(scratch_ / "board.toml");
  EXPECT_EQ(reread.description,
            "captured from a running Linux machine (AMD \xEF\xBF\xBD\xEF\xBF\xBD( Ryzen\x01 \xC3\xA9)");
  // Loading the board gives back its values but not the comments, so the notes have to be looked
  // for in the raw text.
  std::ifstream in(scratch_ / "board.toml", std::ios::binary);
  const std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(toml.find("#   msr/c001001a (TOP_MEM): cannot  be read \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.; "), std::string::npos)
      << toml;
}

// ---- bad captures: the file inside the capture and what is wrong ----

struct BadCapture {
  // Also used as the last part of the test's name, so it must be unique and made of letters and
  // digits, as GoogleTest requires.
  const char* name;
  // Runs after a good capture has been written. It is a plain function pointer, so the lambdas
  // given for it cannot capture anything.
  void (*spoil)(CaptureFixture&);
  // Path relative to the capture directory, with forward slashes; it must equal the error's File()
  // exactly.
  const char* file;
  // A part of the error text; the rest of what() is free to change.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// BadCapture. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadCapture& bad, std::ostream* out) { *out << bad.name; }

class BadCaptureImport : public ::testing::TestWithParam<BadCapture> {};

// Writes the good desktop capture, lets the case spoil it and expects the import to throw. Because
// the starting point is one that imports, the error can be put down to the case's own change. An
// exception of another type is not caught here and fails the test.
TEST_P(BadCaptureImport, NamesTheFileAndWhatIsWrong) {
  support::ScratchDirectory scratch;
  CaptureFixture capture(scratch / "bad");
  AddDesktop(capture, support::SampleVgaBiosBytes());
  capture.Write();
  GetParam().spoil(capture);
  try {
    bench::ImportCapture(capture.Directory());
    FAIL() << "imported";
  } catch (const bench::CaptureError& error) {
    EXPECT_EQ(error.File(), GetParam().file) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

// For faults easier to state in the fixture than in a file's text: it changes the functions in
// memory and writes the capture again. Files edited by hand before the call would be overwritten,
// so a case uses either this or direct edits.
void Rewrite(CaptureFixture& capture, void (*change)(CaptureFixture&)) {
  change(capture);
  capture.Write();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCaptureImport,
    ::testing::Values(
        BadCapture{"NoManifest", [](CaptureFixture& c) { std::filesystem::remove(c.Directory() / "MANIFEST"); },
                   "MANIFEST", "missing"},
        BadCapture{"OtherFormat", [](CaptureFixture& c) { c.Text("MANIFEST", "format rvp-capture 9\n"); }, "MANIFEST",
                   "the first line is not \"format rvp-capture 1\""},
        BadCapture{"NoCpuinfo",
                   [](CaptureFixture& c) {
                     std::filesystem::remove(c.Directory() / "cpuinfo");
                     // The new manifest carries the reason for the missing file, which the error
                     // must quote in brackets. The cases that only delete a file have no such line
                     // and expect a bare "missing".
                     c.Text("MANIFEST", "format rvp-capture 1\nmissing cpuinfo: /proc/cpuinfo cannot be read\n");
                   },
                   "cpuinfo", "missing (the capture says: /proc/cpuinfo cannot be read)"},
        BadCapture{"CpuinfoWithoutFamily", [](CaptureFixture& c) { c.Text("cpuinfo", "vendor_id\t: AuthenticAMD\n"); },
                   "cpuinfo", "has no \"cpu family\" line"},
        BadCapture{"TruncatedConfig",
                   [](CaptureFixture& c) { c.Bytes("pci/0000:00:01.1/config", std::vector<uint8_t>(32, 0)); },
                   "pci/0000:00:01.1/config", "truncated: 32 bytes"},
        BadCapture{"ConfigNotAFile",
                   [](CaptureFixture& c) {
                     // The file has to go first, as a directory cannot be created under a name
                     // that a file holds.
                     std::filesystem::remove(c.Directory() / "pci/0000:00:08.0/config");
                     std::filesystem::create_directory(c.Directory() / "pci/0000:00:08.0/config");
                   },
                   "pci/0000:00:08.0/config", "is not a file"},
        BadCapture{"MissingResource",
                   [](CaptureFixture& c) { std::filesystem::remove(c.Directory() / "pci/0000:28:00.1/resource"); },
                   "pci/0000:28:00.1/resource", "missing"},
        BadCapture{"ShortResource",
                   [](CaptureFixture& c) { c.Text("pci/0000:28:00.1/resource", "0x0 0x0 0x0\n0x0 0x0 0x0\n"); },
                   "pci/0000:28:00.1/resource", "holds 2 lines"},
        BadCapture{"GarbledResource",
                   [](CaptureFixture& c) { c.Text("pci/0000:28:00.1/resource", "0x1 zz 0x0\n"); },
                   "pci/0000:28:00.1/resource", "line 1: not three hexadecimal numbers"},
        BadCapture{"BarSizeNoPowerOfTwo",
                   [](CaptureFixture& c) {
                     Rewrite(c, [](CaptureFixture& f) {
                       f.Function("0000:28:00.0").resources[5] = {0xFCE00000, 0xFCE2FFFF, capture::testing::kMem32Flags};
                     });
                   },
                   "pci/0000:28:00.0/resource", "line 6: BAR 5 (0x30000 bytes): BAR size must be a power of two"},
        // The board file holds no I/O BAR above 256 ports, and the written
        // board would not read back.
        BadCapture{"IoBarOver256Ports",
                   [](CaptureFixture& c) {
                     Rewrite(c, [](CaptureFixture& f) {
                       // 0xF000 to 0xF1FF is 0x200 ports. That is a power of two, so the size rule
                       // of the case above is met and only the limit for I/O can reject it.
                       f.Function("0000:28:00.0").resources[4] = {0xF000, 0xF1FF, capture::testing::kIoFlags};
                     });
                   },
                   "pci/0000:28:00.0/resource", "line 5: BAR 4 decodes 0x200 I/O ports: an I/O BAR decodes at most 256"},
        BadCapture{"IoInConfigMemoryInResource",
                   [](CaptureFixture& c) {
                     // Register 0x20 is BAR 4 in an endpoint's header. The capture held 0xF001;
                     // clearing bit 0 makes it a memory BAR while the resource line still has the
                     // I/O flags.
                     Rewrite(c, [](CaptureFixture& f) { f.Function("0000:28:00.0").Put(0x20, 4, 0xF000); });
                   },
                   "pci/0000:28:00.0/resource", "BAR 4 is memory in config but I/O in the kernel's resource"},
        BadCapture{"ParentNotCaptured",
                   [](CaptureFixture& c) { std::filesystem::remove_all(c.Directory() / "pci/0000:00:01.1"); },
                   "pci/0000:28:00.0/path", "names the parent bridge 0000:00:01.1, which the capture does not hold"},
        BadCapture{"ParentNotABridge",
                   [](CaptureFixture& c) {
                     // Only the header type changes, so the port is still captured and still named
                     // in the children's paths, but as an endpoint it can have nothing below it.
                     Rewrite(c, [](CaptureFixture& f) { f.Function("0000:00:01.1").Put(0x0E, 1, 0); });
                   },
                   "pci/0000:28:00.0/path", "which is not a PCI-to-PCI bridge"},
        BadCapture{"BusOtherThanTheBridgesSecondary",
                   [](CaptureFixture& c) {
                     // Register 0x19 is the bridge's secondary bus. The children keep bus 0x28 in
                     // their names, which now contradicts it.
                     Rewrite(c, [](CaptureFixture& f) { f.Function("0000:00:01.1").Put(0x19, 1, 0x27); });
                   },
                   "pci/0000:28:00.0/path", "is on bus 0x28, but its bridge 0000:00:01.1 leads to bus 0x27"},
        // Beside 0000:28:00.0 it would take the same slot of the bridge's bus.
        BadCapture{"BelowABridgeOfAnotherDomain",
                   [](CaptureFixture& c) {
                     Rewrite(c, [](CaptureFixture& f) {
                       // The bus in the name, 0x28, agrees with the bridge's secondary bus, so the
                       // domain 0001 is the only thing that does not fit.
                       f.Add("0001:28:00.0", "/sys/devices/pci0000:00/0000:00:01.1", 0x1002, 0x6798, 0x030000);
                     });
                   },
                   "pci/0001:28:00.0/path", "puts 0001:28:00.0 below 0000:00:01.1, a bridge of another domain"},
        BadCapture{"PathOfAnotherFunction",
                   [](CaptureFixture& c) {
                     // The path is well formed and names a captured function, but that function is
                     // 28:00.0 and the directory is that of 28:00.1.
                     c.Text("pci/0000:28:00.1/path", "/sys/devices/pci0000:00/0000:00:01.1/0000:28:00.0\n");
                   },
                   "pci/0000:28:00.1/path", "ends in '0000:28:00.0', not in the function's own name"},
        BadCapture{"PathOutsideSysfs", [](CaptureFixture& c) { c.Text("pci/0000:00:08.0/path", "/tmp/x/0000:00:08.0\n"); },
                   "pci/0000:00:08.0/path", "is not a sysfs device path"},
        BadCapture{"NotAFunctionName",
                   [](CaptureFixture& c) { std::filesystem::create_directory(c.Directory() / "pci/0000:00:20.0"); },
                   "pci/0000:00:20.0", "is not named as a PCI function"},
        // A blank image of that size would be made for the one not captured;
        // the captured one's decode size would be cut to 32 bits.
        BadCapture{"RomBarAbove16MiBNotCaptured",
                   [](CaptureFixture& c) {
                     Rewrite(c, [](CaptureFixture& f) {
                       f.Function("0000:28:00.0").rom.reset();
                       f.Function("0000:28:00.0").resources[6] = {0x100000000ull, 0x1FFFFFFFFull, capture::testing::kRomFlags};
                     });
                   },
                   "pci/0000:28:00.0/resource", "line 7: the expansion ROM decodes 0x100000000 bytes, more than 16 MiB"},
        BadCapture{"RomBarAbove16MiB",
                   [](CaptureFixture& c) {
                     Rewrite(c, [](CaptureFixture& f) {
                       // The extent is 0x100000800 bytes, whose low 32 bits are 0x800. Cut to 32
                       // bits it would pass for a 2 KiB ROM, so the limit has to be checked on the
                       // full value.
                       f.Function("0000:28:00.0").resources[6] = {0xFC000000, 0x1FC0007FFull, capture::testing::kRomFlags};
                     });
                   },
                   "pci/0000:28:00.0/resource", "line 7: the expansion ROM decodes 0x100000800 bytes, more than 16 MiB"},
        BadCapture{"ShortMsr", [](CaptureFixture& c) { c.Bytes("msr/c001001a", {0, 0, 0, 0x80}); }, "msr/c001001a",
                   "holds 4 bytes, an MSR has 8"},
        BadCapture{"TopMemAboveThePools",
                   [](CaptureFixture& c) { c.Bytes("msr/c001001a", {0, 0, 0, 0xF0, 0, 0, 0, 0}); }, "msr/c001001a",
                   "outside what the bench models"},
        BadCapture{"FunctionThatDidNotAnswer",
                   [](CaptureFixture& c) {
                     // A config read that no device answers returns all ones, so a vendor ID of
                     // 0xFFFF means there is no function to import.
                     Rewrite(c, [](CaptureFixture& f) { f.Function("0000:00:08.0").Put(0x00, 2, 0xFFFF); });
                   },
                   "pci/0000:00:08.0/config", "vendor ID 0xFFFF"}),
    [](const ::testing::TestParamInfo<BadCapture>& param) { return std::string(param.param.name); });

}  // namespace
