// scripts/capture-board.sh on a made-up sysfs tree under busybox's sh (the
// MSRs read at their numbers as offsets, the tree from the device links,
// what is missing recorded and only a required file making it fail), then on
// this machine's own /sys, whose every function lspci lists must be in the
// board rvbench --from-capture boots; and rvbench's exit codes for captures.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Bench/Board/CaptureImport.h"
#include "Capture/CaptureFixture.h"
#include "Firmware/Images.h"
#include "Tool/RvbenchProcess.h"

namespace {

namespace fs = std::filesystem;
using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::ReadText;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;

const fs::path kScript = rvbench::testing::SourcePath("scripts/capture-board.sh");

// The name goes into the shell command unquoted, so it must be one plain word. The shell's own
// lookup answers, and a missing program is an ordinary nonzero exit.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// exitCode is -1 when the shell was ended by a signal, and 127 when it could not be started (or
// itself exited so).
struct ScriptRun {
  int exitCode = -1;
  std::string err;
};

// The script run by `shell`, with the environment given, its standard error
// caught.
ScriptRun RunScript(const std::vector<std::string>& shell, const fs::path& out, const std::vector<std::string>& env,
                    const ScratchDirectory& scratch) {
  // A copy, because execvp takes pointers to writable characters and these strings have to outlive
  // the pointers. {"busybox", "sh"} becomes: busybox sh, the script, the output directory.
  std::vector<std::string> argv = shell;
  argv.push_back(kScript.string());
  argv.push_back(out.string());
  const fs::path errPath = scratch / "script-stderr.txt";
  // errPath is made before the fork because both sides use it: the child writes the file and the
  // parent reads it after the wait.
  const pid_t child = fork();
  if (child == 0) {
    // putenv keeps the pointer it is given instead of copying, so the strings must last until
    // execvp; env does. Setting them after the fork leaves the test process's own environment as
    // it was.
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    std::freopen(errPath.c_str(), "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    // execvp finds the end of the arguments by this null pointer.
    pointers.push_back(nullptr);
    execvp(pointers[0], pointers.data());
    // Reached when execvp fails. _exit ends the child at once: returning would run the rest of the
    // tests a second time, and exit would flush output buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  // The wait comes before the read of errPath, so that the script has finished writing when the
  // text is taken.
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(errPath)};
}

// Writes eight bytes, lowest first, into a file that must exist already: opening with in and out
// neither creates nor truncates it. The value 0x60000000 puts 0x60 at offset + 3 and zeros in the
// other seven.
void WriteBytesAt(const fs::path& path, uint64_t offset, uint64_t value) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  for (unsigned i = 0; i < 8; ++i) file.put(static_cast<char>(value >> (8 * i)));
}

// A sysfs tree of three functions: root port 00:03.1 with an endpoint 07:00.0
// behind it, and an endpoint 00:04.0 whose configuration space cannot be read
// (a folder in its place) when `unreadable` is set; a /proc/cpuinfo of two
// processors; an MSR device file with TOP_MEM and SYSCFG at their numbers.
class FakeMachine {
 public:
  explicit FakeMachine(const fs::path& root, bool unreadable = false) : root_(root) {
    const fs::path devices = root / "sys/devices/pci0000:00";
    const fs::path links = root / "sys/bus/pci/devices";
    // The link folder needs making here because creating a symlink does not create its parents;
    // Function makes each device's folder.
    fs::create_directories(links);
    // Header type 1 marks a bridge, and its secondary bus 0x07 has to agree with the bus in the
    // name of the endpoint below it, 0000:07:00.0.
    Function(devices / "0000:00:03.1", 0x1022, 0x1483, 0x060400, 1, 0x07);
    Function(devices / "0000:00:03.1/0000:07:00.0", 0x1B36, 0x0010, 0x010802, 0, 0);
    Function(devices / "0000:00:04.0", 0x8086, 0x10D3, 0x020000, 0, 0);
    // A folder cannot be read as a file even by root, whom permission bits would not stop, so the
    // case also holds where the tests run as root. The file goes first, since a folder cannot be
    // made over it.
    if (unreadable) {
      fs::remove(devices / "0000:00:04.0/config");
      fs::create_directory(devices / "0000:00:04.0/config");
    }
    fs::create_directory(devices / "0000:00:04.0/rom");  // a ROM switch that cannot be written
    // The targets are relative to the folder that holds the links: three steps up from
    // sys/bus/pci/devices is sys. The links are flat, and the bridge above 07:00.0 shows only in
    // its target.
    fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:03.1", links / "0000:00:03.1");
    fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:03.1/0000:07:00.0", links / "0000:07:00.0");
    fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:04.0", links / "0000:00:04.0");
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/cpuinfo") << "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 21\n\n"
                                         << "processor\t: 1\nvendor_id\t: AuthenticAMD\ncpu family\t: 21\n\n";
    // Sparse: only the two MSRs' pages hold data.
    std::ofstream(root / "msr").close();
    // The size takes in both registers: the higher one, at 0xC001001A, ends at 0xC0010022. The
    // file must exist before this call and before WriteBytesAt.
    fs::resize_file(root / "msr", 0xC0010100ull);
    WriteBytesAt(root / "msr", 0xC001001A, 0x0000000060000000ull);
    WriteBytesAt(root / "msr", 0xC0010010, 0x00000000000E0600ull);
  }

  // Each entry is a NAME=value string as putenv wants it, and points the script at a part of the
  // made-up tree in place of the machine's own.
  std::vector<std::string> Environment() const {
    return {"RVP_CAPTURE_SYSFS=" + (root_ / "sys").string(), "RVP_CAPTURE_PROC=" + (root_ / "proc").string(),
            "RVP_CAPTURE_MSR=" + (root_ / "msr").string()};
  }

 private:
  // Makes the folder with its config and resource files. Multi-byte fields go lowest byte first,
  // so class code 0x060400 is stored as 00 04 06 from byte 9; what is not set stays zero.
  static void Function(const fs::path& dir, uint16_t vendor, uint16_t device, uint32_t classCode, uint8_t header,
                       uint8_t secondary) {
    fs::create_directories(dir);
    std::vector<uint8_t> config(256, 0);
    config[0] = vendor & 0xFF, config[1] = vendor >> 8, config[2] = device & 0xFF, config[3] = device >> 8;
    config[9] = classCode & 0xFF, config[10] = (classCode >> 8) & 0xFF, config[11] = classCode >> 16;
    config[0x0E] = header;
    // The secondary bus number in a type 1 header. In a type 0 header this byte belongs to BAR 2,
    // so endpoints pass 0 and the BAR stays empty.
    config[0x19] = secondary;
    rvbench::testing::WriteBytes(dir / "config", config);
    std::string resource;
    // Each line is a region's start, end and flags; all zeros describe no region.
    for (int i = 0; i < 13; ++i) resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    rvbench::testing::WriteText(dir / "resource", resource);
  }
  // Only the path is kept. The tree is not removed by this class; it lies in the test's scratch
  // directory.
  fs::path root_;
};

// Compares whole lines, so a longer line that merely contains the wanted text does not count, as
// it would with a plain search.
bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::ranges::find(lines, line) != lines.end();
}

// Checks the script's files first and then what ImportCapture makes of them, so that a failure
// shows which of the two sides is wrong.
TEST(CaptureScript, CapturesTheTreeTheProcessorAndTheMsrsUnderBusyboxSh) {
  if (!OnPath("busybox")) GTEST_SKIP() << "busybox is not installed (Debian package busybox-static)";
  ScratchDirectory scratch;
  const FakeMachine machine(scratch / "machine");
  const fs::path out = scratch / "capture";
  const ScriptRun run = RunScript({"busybox", "sh"}, out, machine.Environment(), scratch);
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const std::string manifest = ReadText(out / "MANIFEST");
  EXPECT_EQ(Lines(manifest).front(), "format rvp-capture 1");
  for (const char* line : {"captured cpuinfo", "captured msr/c001001a", "captured msr/c0010010",
                           "captured pci/0000:00:03.1/config", "captured pci/0000:07:00.0/resource",
                           "captured pci/0000:07:00.0/path", "missing pci/0000:07:00.0/rom: the function has no expansion ROM"}) {
    EXPECT_TRUE(HasLine(manifest, line)) << line << "\n" << manifest;
  }
  // A ROM switch that cannot be written is recorded, on standard error too,
  // and the capture goes on.
  EXPECT_NE(manifest.find("missing pci/0000:00:04.0/rom: "), std::string::npos) << manifest;
  EXPECT_NE(run.err.find("pci/0000:00:04.0/rom missing"), std::string::npos) << run.err;
  // The recorded path starts at /sys although the tree lies in the scratch directory, so the
  // capture reads like one from a real machine.
  EXPECT_EQ(ReadText(out / "pci/0000:07:00.0/path"), "/sys/devices/pci0000:00/0000:00:03.1/0000:07:00.0\n");
  // Of the two processors only the first one's block is kept, up to and including its blank line.
  EXPECT_EQ(ReadText(out / "cpuinfo"), "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 21\n\n");
  // The length 8 is needed: without it the string would end at the first zero byte and be empty.
  // Byte 3 holds 0x60, which read lowest byte first is 0x60000000.
  EXPECT_EQ(ReadText(out / "msr/c001001a"), std::string("\0\0\0\x60\0\0\0\0", 8));
  EXPECT_EQ(ReadText(out / "msr/c0010010"), std::string("\0\x06\x0E\0\0\0\0\0", 8));

  const bench::CapturedBoard captured = bench::ImportCapture(out);
  // The text's family 21 is decimal, 0x15 in hexadecimal.
  EXPECT_EQ(captured.board.machine.cpu, bench::CpuModel::AmdFamily15h);
  EXPECT_EQ(captured.board.machine.topOfMemory, 0x60000000ull);
  EXPECT_EQ(captured.board.machine.syscfg, 0xE0600ull);
  // Two nodes and not three, because 07:00.0 hangs under the root port. The size is asserted since
  // the lines below index into the list.
  ASSERT_EQ(captured.board.rootBus.size(), 2u);
  EXPECT_EQ(captured.board.rootBus[0].device, 3);
  ASSERT_EQ(captured.board.rootBus[0].children.size(), 1u);
  EXPECT_EQ(captured.board.rootBus[0].children[0].identity.deviceId, 0x0010);
  EXPECT_EQ(captured.board.rootBus[1].identity.deviceId, 0x10D3);
}

TEST(CaptureScript, ARequiredFileThatCannotBeReadIsRecordedAndFailsTheCaptureButNotTheRest) {
  if (!OnPath("busybox")) GTEST_SKIP() << "busybox is not installed (Debian package busybox-static)";
  ScratchDirectory scratch;
  const FakeMachine machine(scratch / "machine", true);
  const fs::path out = scratch / "capture";
  const ScriptRun run = RunScript({"busybox", "sh"}, out, machine.Environment(), scratch);
  // Not an assertion that ends the test: what the script wrote in spite of the failure is checked
  // too.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("pci/0000:00:04.0/config missing"), std::string::npos) << run.err;
  // A function other than the failing one still has its files.
  EXPECT_TRUE(fs::is_regular_file(out / "pci/0000:07:00.0/config"));
  try {
    bench::ImportCapture(out);
    // Reached only if the import throws nothing. The exception names the file by its path within
    // the capture, as the manifest does, and passes on the reason recorded there.
    FAIL() << "imported";
  } catch (const bench::CaptureError& error) {
    EXPECT_EQ(error.File(), "pci/0000:00:04.0/config");
    EXPECT_NE(std::string(error.what()).find("the capture says: "), std::string::npos) << error.what();
  }
}

// Needs neither busybox nor a made-up tree. The exit code is 2, apart from the 1 of a capture with
// a required file missing, and the empty folder shows that nothing was written before the refusal.
TEST(CaptureScript, RefusesAnExistingDirectory) {
  ScratchDirectory scratch;
  fs::create_directory(scratch / "taken");
  const ScriptRun run = RunScript({"sh"}, scratch / "taken", {}, scratch);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("exists already"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(scratch / "taken"));
}

// ---- rvbench --from-capture ----

TEST(FromCapture, BootsACapturedBoardAndExitsTwoNamingTheFileOfABadOne) {
  ScratchDirectory scratch;
  capture::testing::CaptureFixture capture(scratch / "board");
  const auto image = firmware::SampleVgaBios();
  capture::testing::AddDesktop(capture, std::vector<uint8_t>(image.begin(), image.end()));
  // The fixture has to be on disk before rvbench is started on its directory.
  capture.Write();
  const ToolRun good = RunRvbench({"--from-capture", capture.Directory().string(), "--json", "--message", "from a capture"}, scratch);
  ASSERT_EQ(good.exitCode, 0) << Describe(good);
  EXPECT_EQ(good.Json()["screen"][0], "from a capture");
  EXPECT_EQ(good.Json()["display-controller"], "01:00.0");
  EXPECT_NE(good.err.find("--from-capture: msr/c001001a (TOP_MEM)"), std::string::npos) << good.err;

  // Replaces one file of the written capture. Forty bytes stop short of the 64-byte standard
  // configuration header, and the message must give both the file and the length found.
  capture.Bytes("pci/0000:28:00.0/config", std::vector<uint8_t>(40, 0));
  const ToolRun bad = RunRvbench({"--from-capture", capture.Directory().string()}, scratch);
  EXPECT_EQ(bad.exitCode, 2) << Describe(bad);
  EXPECT_NE(bad.err.find("pci/0000:28:00.0/config: truncated: 40 bytes"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty()) << bad.out;

  const ToolRun absent = RunRvbench({"--from-capture", (scratch / "nothing").string()}, scratch);
  EXPECT_EQ(absent.exitCode, 2);
  EXPECT_NE(absent.err.find("is not a capture directory"), std::string::npos) << absent.err;
  // The capture is still the truncated one, yet the expected complaint is about the options. Exit
  // code 2 is common to the three refusals, so the message is what tells them apart.
  const ToolRun both = RunRvbench({"--from-capture", capture.Directory().string(), "--builtin", "fam17h-gpu"}, scratch);
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_NE(both.err.find("--from-capture excludes --board and --builtin"), std::string::npos) << both.err;
}

// The captured ROMs, unlike the built-in sample, go beside the written board
// file; that board boots to the same trace, byte for byte, and the same
// summary. A desktop whose display controller's ROM is the sample padded to
// 64K, and an integrated controller whose kernel copy becomes the firmware
// file (its platform byte 0: the module finds nothing, the same both times).
TEST(FromCapture, WrittenBoardHoldsTheCapturedRomsBesideItAndBootsToTheSameTrace) {
  const auto sample = firmware::SampleVgaBios();
  std::vector<uint8_t> padded(sample.begin(), sample.end());
  // Zeros added at the end leave the sum of the bytes, and so a checksum over them, unchanged.
  padded.resize(64 << 10, 0x00);
  // What differs between the two boards. The exit code is 1 where the module finds no display, and
  // both runs of a case must give it. A lambda without captures converts to the function pointer.
  struct Case {
    const char* name;
    void (*add)(capture::testing::CaptureFixture&, const std::vector<uint8_t>&);
    int exitCode;
    const char* sideFile;
    const char* sourceComment;  // the controller's
  };
  const Case kCases[] = {
      {"desktop", capture::testing::AddDesktop, 0, "desktop.rom-01.1-00.0.bin", "\n  # 0000:28:00.0 from pci/0000:28:00.0\n"},
      {"apu",
       [](capture::testing::CaptureFixture& capture, const std::vector<uint8_t>& rom) {
         capture.cpuinfo = "vendor_id\t: AuthenticAMD\ncpu family\t: 21\n\n";
         capture::testing::FakeFunction& apu =
             capture.Add("0000:00:01.0", "/sys/devices/pci0000:00", 0x1002, 0x9830, 0x030000);
         // 256 << 20 is 0x10000000 bytes, so the BAR covers 0xD0000000 to 0xDFFFFFFF.
         apu.Bar(0, 0xD0000000, 256ull << 20, 0x8, capture::testing::kMem32PrefetchFlags);
         // The range is 128K long, twice the 64K image put in rom below.
         apu.resources[6] = {0xC0000, 0xDFFFF, 0x212};  // the kernel's shadow of the legacy area
         apu.rom = rom;
       },
       1, "apu.volume0-F1004391-BE0F-40F0-94A6-7C45154C9114.bin", "\n# 0000:00:01.0 from pci/0000:00:01.0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the listing and the traces hold nothing from the case
    // before.
    ScratchDirectory scratch;
    capture::testing::CaptureFixture capture(scratch / "capture");
    c.add(capture, padded);
    capture.Write();
    // The capture and the traces stay outside this folder, which lets the listing below be
    // compared exactly.
    const fs::path out = scratch / "boards";
    fs::create_directories(out);
    const fs::path board = out / (std::string(c.name) + ".toml");
    const ToolRun captured = RunRvbench({"--from-capture", capture.Directory().string(), "--write-board", board.string(),
                                         "--trace", (scratch / "a.jsonl").string(), "--json"},
                                        scratch);
    ASSERT_EQ(captured.exitCode, c.exitCode) << Describe(captured);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    std::vector<std::string> expected = {c.sideFile, board.filename().string()};
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::ranges::sort(names);
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ReadText(out / c.sideFile), std::string(padded.begin(), padded.end()));
    const std::string toml = ReadText(board);
    // The quotation marks on both sides mean the board names the side file without a folder, so
    // the two can be moved together.
    EXPECT_NE(toml.find(std::string("\"") + c.sideFile + "\""), std::string::npos) << toml;
    // The newline in front ties the comment to the start of a line, and with it the indentation:
    // two spaces for the controller behind a bridge, none for the one on the root bus.
    EXPECT_NE(toml.find(c.sourceComment), std::string::npos) << toml;
    EXPECT_NE(toml.find("# Captured from a running Linux machine by scripts/capture-board.sh: " +
                        capture.Directory().string()),
              std::string::npos)
        << toml;

    // This run is given the board file and not the capture, so whatever the first boot took from
    // the capture must have come through the written files.
    const ToolRun reread = RunRvbench({"--board", board.string(), "--trace", (scratch / "b.jsonl").string(), "--json"}, scratch);
    ASSERT_EQ(reread.exitCode, c.exitCode) << Describe(reread);
    const std::string trace = ReadText(scratch / "a.jsonl");
    // Two empty traces would be equal as well and prove nothing.
    EXPECT_GT(trace.size(), 1000u);
    EXPECT_EQ(trace, ReadText(scratch / "b.jsonl"));
    EXPECT_EQ(captured.Json(), reread.Json());
  }
}

// A write that cannot be completed leaves nothing: here the second of two
// side files (the ROMs of 28:00.0 and 00:08.0) has a folder in its place.
TEST(FromCapture, AWriteBoardThatCannotCompleteLeavesNothing) {
  ScratchDirectory scratch;
  capture::testing::CaptureFixture capture(scratch / "capture");
  const auto sample = firmware::SampleVgaBios();
  std::vector<uint8_t> rom(sample.begin(), sample.end());
  rom.resize(64 << 10, 0x00);
  capture::testing::AddDesktop(capture, rom);
  capture::testing::FakeFunction& nvme = capture.Function("0000:00:08.0");
  // Offset 0x30 is the ROM BAR of a type 0 header. Its base agrees with the resource line below,
  // whose range 0xFCD00000 to 0xFCD0FFFF is 64K, the size of the image.
  nvme.Put(0x30, 4, 0xFCD00000);
  nvme.resources[6] = {0xFCD00000, 0xFCD0FFFF, capture::testing::kRomFlags};
  nvme.rom = rom;
  capture.Write();
  const fs::path out = scratch / "boards";
  // The entry inside keeps the folder from being replaced or removed as an empty one could be. The
  // call also creates the output folder itself.
  fs::create_directories(out / "board.rom-08.0.bin" / "occupied");
  const ToolRun run =
      RunRvbench({"--from-capture", capture.Directory().string(), "--write-board", (out / "board.toml").string()}, scratch);
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(run.err.find("--write-board: cannot write " + (out / "board.rom-08.0.bin").string() + ": a directory"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  // The obstacle alone remains: neither board.toml nor the side file of the first ROM is left
  // behind.
  EXPECT_EQ(left, std::vector<std::string>{"board.rom-08.0.bin"});
}

// ---- this machine's own /sys ----

struct ListedFunction {
  std::string name;  // DDDD:BB:DD.F
  // Base class and subclass without the programming interface: 0x0300 here is 0x0300xx in a
  // board's class code.
  uint16_t classCode;
  uint16_t vendor, device;
};

// `lspci -D -n`: "0000:00:01.0 00ff: 1af4:1045 (rev 01)".
std::vector<ListedFunction> ListFunctions(const ScratchDirectory& scratch) {
  const fs::path listing = scratch / "lspci.txt";
  // A failed lspci gives an empty list, which the caller treats as a failure of the test.
  if (std::system(("lspci -D -n >" + listing.string() + " 2>/dev/null").c_str()) != 0) return {};
  std::vector<ListedFunction> functions;
  for (const std::string& line : Lines(ReadText(listing))) {
    char name[32] = {};
    unsigned classCode = 0, vendor = 0, device = 0;
    // The width 31 leaves room for the terminator in name. Lines that do not yield all four values
    // are passed over. The numbers are read as unsigned, which %x requires, and narrowed
    // afterwards.
    if (std::sscanf(line.c_str(), "%31s %x: %x:%x", name, &classCode, &vendor, &device) == 4) {
      functions.push_back({name, static_cast<uint16_t>(classCode), static_cast<uint16_t>(vendor),
                           static_cast<uint16_t>(device)});
    }
  }
  return functions;
}

// The board's node for a captured function: down the path's elements.
const bench::PciNodeSpec* NodeOf(const bench::BoardSpec& board, const std::string& path) {
  const std::vector<bench::PciNodeSpec>* nodes = &board.rootBus;
  const bench::PciNodeSpec* node = nullptr;
  // The path must contain "pci0000:00/", which the caller has checked; 11 is the length of that
  // text. With nothing after it the result is null.
  std::istringstream elements(path.substr(path.find("pci0000:00/") + 11));
  for (std::string element; std::getline(elements, element, '/');) {
    if (element.empty() || element == "\n") continue;
    // In "0000:07:00.0" the device is at positions 8 and 9 and the function at 11, so the newline
    // after the last element does no harm. The bus is not compared, since the level in the tree
    // stands for it.
    const unsigned device = std::stoul(element.substr(8, 2), nullptr, 16);
    const unsigned function = std::stoul(element.substr(11, 1), nullptr, 16);
    const auto found = std::ranges::find_if(*nodes, [&](const bench::PciNodeSpec& n) {
      return n.device == device && n.function == function;
    });
    if (found == nodes->end()) return nullptr;
    node = &*found;
    // The search goes on among this node's children. The result points into the board, which must
    // therefore outlive it.
    nodes = &node->children;
  }
  return node;
}

TEST(HostCapture, EveryFunctionLspciListsIsInTheBoardAndTheModuleFindsNoDisplay) {
  std::error_code error;
  // With the error code a missing folder gives false instead of an exception, and is_empty is
  // asked only when the folder exists.
  if (!fs::is_directory("/sys/bus/pci/devices", error) || fs::is_empty("/sys/bus/pci/devices", error)) {
    GTEST_SKIP() << "this machine's /sys lists no PCI function";
  }
  if (!OnPath("lspci")) GTEST_SKIP() << "lspci is not installed (Debian package pciutils)";
  ScratchDirectory scratch;
  const fs::path out = scratch / "host";
  // No settings are added, so the script reads this machine's own tree.
  const ScriptRun run = RunScript({"sh"}, out, {}, scratch);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<ListedFunction> listed = ListFunctions(scratch);
  ASSERT_FALSE(listed.empty()) << "lspci listed nothing";

  const bench::CapturedBoard captured = bench::ImportCapture(out);
  bool display = false;
  for (const ListedFunction& fn : listed) {
    const std::string path = ReadText(out / "pci" / fn.name / "path");
    ASSERT_FALSE(path.empty()) << fn.name << " was not captured";
    // A find result other than 0 means the path does not begin there, as for a function under
    // pci0000:80. Such a function may be absent from the board, but a note has to say so.
    if (path.find("/sys/devices/pci0000:00/") != 0) {
      EXPECT_TRUE(std::ranges::any_of(captured.notes, [&](const std::string& note) { return note.find("root bus") == 0; }))
          << fn.name << " is outside root bus 0 and no note says so";
      continue;
    }
    const bench::PciNodeSpec* node = NodeOf(captured.board, path);
    // Ends the test here, because the comparisons below read through the pointer.
    ASSERT_NE(node, nullptr) << fn.name << " (" << path << ") is not in the board";
    EXPECT_EQ(node->identity.vendorId, fn.vendor) << fn.name;
    EXPECT_EQ(node->identity.deviceId, fn.device) << fn.name;
    // The shift drops the programming interface, which lspci's number lacks: 0x030000 becomes
    // 0x0300.
    EXPECT_EQ(node->identity.classCode >> 8, fn.classCode) << fn.name;
    display = display || (fn.classCode >> 8) == 0x03;
  }

  const ToolRun boot = RunRvbench({"--from-capture", out.string(), "--json"}, scratch);
  // By now the comparisons with lspci are done, so on a machine with a display controller only the
  // checks of the boot's result are left out.
  if (display) GTEST_SKIP() << "this machine has a display controller: the module's result depends on its ROM";
  // Exit code 1 is a boot in which the module found no display; a capture that rvbench refuses
  // would give 2.
  EXPECT_EQ(boot.exitCode, 1) << Describe(boot);
  const auto json = boot.Json();
  EXPECT_EQ(json["init-video"]["code"], "0x8000000E");
  EXPECT_TRUE(json["display-controller"].is_null()) << json.dump();
}

}  // namespace
