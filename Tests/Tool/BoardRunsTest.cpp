// rvbench on whole boards: each built-in board ends as its description says
// (exit code, display controller, the module's steps, the memory it keeps),
// the --json summary has its documented fields, --list-boards and --help say
// what they should, and the example board files and the README's board boot.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Firmware/Images.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RvbenchProcess.h"
#include "SummarySchema.h"

namespace {

using nlohmann::json;
using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::ReadText;
using rvbench::testing::ToolRun;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::SourcePath;
using rvbench::testing::WriteText;
namespace fs = std::filesystem;

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kEfiBootServicesCode = 3;

std::string TestName(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

uint64_t Hex(const json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

// The legacy image the module will shadow for a board's display controller:
// the expansion ROM of a discrete one, the firmware file of the integrated
// one. Its size is the header's (byte 2, in 512-byte units).
std::optional<uint32_t> ShadowedImageSize(const bench::BoardSpec& board, bool integrated) {
  std::vector<uint8_t> image;
  if (integrated) {
    const EFI_GUID file = INTEGRATED_VBIOS_FILE_GUID;
    for (const auto& volume : board.volumes) {
      for (const auto& spec : volume.files) {
        if (std::memcmp(&spec.name, &file, sizeof file) == 0) image = spec.data;
      }
    }
  } else {
    std::vector<const std::vector<bench::PciNodeSpec>*> buses = {&board.rootBus};
    while (!buses.empty() && image.empty()) {
      const auto* bus = buses.back();
      buses.pop_back();
      for (const auto& node : *bus) {
        if ((node.identity.classCode >> 8) == 0x0300 && !node.expansionRom.empty()) image = node.expansionRom;
        buses.push_back(&node.children);
      }
    }
  }
  if (image.size() < 3) return std::nullopt;
  return uint32_t{image[2]} * 512;
}

struct BoardOutcome {
  std::string board;
  int exitCode;
  std::optional<std::string> displayController;
  std::string initVideo;
  std::string printString;
  // Whether the module keeps a copy of the ROM in pages of its own with a
  // memory allocation HOB: it does for AMD (vendor 0x1002) controllers only.
  bool keepsRomCopy;
  bool integrated;  // the VBIOS comes from the integrated controller's firmware file
  // Whether the option ROM runs: not on an Intel processor, which cannot
  // shadow it (it has no RdDram/WrDram bits).
  bool romRuns;
};

void PrintTo(const BoardOutcome& outcome, std::ostream* out) { *out << outcome.board; }

const BoardOutcome kOutcomes[] = {
    {"fam17h-dgpu", 0, "03:00.0", "EFI_SUCCESS", "EFI_SUCCESS", true, false, true},
    // The APU's controller is an AMD one (1002:130F) too: its image, taken
    // from the firmware file, is kept like an expansion ROM's.
    {"fam15h-apu", 0, "00:01.0", "EFI_SUCCESS", "EFI_SUCCESS", true, true, true},
    {"fam15h-dgpu", 0, "01:00.0", "EFI_SUCCESS", "EFI_SUCCESS", true, false, true},
    {"intel-dgpu", 1, "01:00.0", "EFI_LOAD_ERROR", "EFI_NOT_READY", false, false, false},
    {"no-display", 1, std::nullopt, "EFI_NOT_FOUND", "EFI_NOT_READY", false, false, false},
};

class BuiltInBoardRun : public ::testing::TestWithParam<BoardOutcome> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    run_ = RunRvbench({"--builtin", GetParam().board, "--json"}, scratch_);
    ASSERT_EQ(run_.exitCode, GetParam().exitCode) << Describe(run_);
    summary_ = run_.Json();
  }

  std::vector<json> MemoryAllocations() const {
    std::vector<json> out;
    for (const json& hob : summary_.at("hobs")) {
      if (hob.at("type") == "memory-allocation") out.push_back(hob);
    }
    return out;
  }

  ScratchDirectory scratch_;
  ToolRun run_;
  json summary_;
};

TEST_P(BuiltInBoardRun, EndsInTheStateOfItsDescription) {
  const bench::BoardSpec* board = bench::FindBuiltInBoard(GetParam().board);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(summary_.at("board"), GetParam().board);
  EXPECT_EQ(summary_.at("boot-mode"), "0x20");
  EXPECT_EQ(summary_.at("entry-point").at("status"), "EFI_SUCCESS");
  EXPECT_EQ(summary_.at("ppi-installed"), true);
  EXPECT_EQ(summary_.at("init-video").at("status"), GetParam().initVideo);
  EXPECT_EQ(summary_.at("print-string").at("status"), GetParam().printString);
  EXPECT_EQ(summary_.at("end-of-pei").at("status"), "EFI_SUCCESS");
  EXPECT_EQ(summary_.at("display-works"), GetParam().exitCode == 0);
  EXPECT_EQ(summary_.at("post-codes"), json::array());
  EXPECT_EQ(summary_.at("unfinished-calls"), json::array());
  EXPECT_EQ(summary_.at("msr-faults"), json::array()) << "the module raised #GP";
  if (GetParam().displayController) {
    EXPECT_EQ(summary_.at("display-controller"), *GetParam().displayController);
    EXPECT_EQ(summary_.at("screen").at(0),
              GetParam().romRuns ? "RecoveryVideoPei: recovery console ready" : "");
    if (GetParam().romRuns) {
      EXPECT_GT(summary_.at("emulator-instructions").get<uint64_t>(), 0u);
    } else {
      EXPECT_EQ(summary_.at("emulator-instructions"), 0);
    }
  } else {
    EXPECT_TRUE(summary_.at("display-controller").is_null());
    EXPECT_TRUE(summary_.at("screen").is_null());
    EXPECT_EQ(summary_.at("emulator-instructions"), 0);
  }
}

TEST_P(BuiltInBoardRun, AnAmdControllersRomIsKeptInPagesWithAMemoryAllocationHob) {
  const std::vector<json> allocations = MemoryAllocations();
  if (!GetParam().keepsRomCopy) {
    EXPECT_TRUE(allocations.empty()) << summary_.at("hobs").dump();
    return;
  }
  // Two HOBs describe the pages alike: the foundation's from AllocatePages
  // (as on the QEMU board), then the module's own.
  ASSERT_EQ(allocations.size(), 2u) << summary_.at("hobs").dump();
  const std::optional<uint32_t> romSize =
      ShadowedImageSize(*bench::FindBuiltInBoard(GetParam().board), GetParam().integrated);
  ASSERT_TRUE(romSize.has_value());
  for (const json& hob : allocations) {
    SCOPED_TRACE(hob.dump());
    EXPECT_EQ(hob.at("length"), 48);
    EXPECT_EQ(hob.at("memory-type"), kEfiBootServicesCode);
    EXPECT_EQ(hob.at("memory-base"), allocations[0].at("memory-base"));
    const uint64_t length = Hex(hob.at("memory-length"));
    EXPECT_EQ(Hex(hob.at("memory-base")) % kPageSize, 0u);
    EXPECT_EQ(length % kPageSize, 0u);
    EXPECT_GE(length, *romSize) << "the pages hold the whole image";
    EXPECT_LE(length, *romSize + kPageSize) << "at most one page beyond the image";
  }
}

TEST_P(BuiltInBoardRun, TheHobListRunsFromTheHandoffToItsEnd) {
  const json& hobs = summary_.at("hobs");
  ASSERT_GE(hobs.size(), 2u);
  EXPECT_EQ(hobs.front().at("type"), "handoff");
  EXPECT_EQ(hobs.back().at("type"), "end-of-list");
  uint64_t next = Hex(hobs.front().at("address"));
  for (const json& hob : hobs) {
    EXPECT_EQ(Hex(hob.at("address")), next) << hob.dump();
    next += hob.at("length").get<uint64_t>();
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, BuiltInBoardRun, ::testing::ValuesIn(kOutcomes),
                         [](const auto& test) { return TestName(test.param.board); });

TEST(BuiltInBoardOutcomes, CoverEveryBuiltInBoard) {
  std::vector<std::string> expected, covered;
  for (const bench::BoardSpec& board : bench::BuiltInBoards()) expected.push_back(board.name);
  for (const BoardOutcome& outcome : kOutcomes) covered.push_back(outcome.board);
  EXPECT_EQ(covered, expected);
}

// --- The summary's shape ----------------------------------------------------------

TEST(JsonSummary, HasEveryDocumentedFieldWithItsType) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--json"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const json summary = run.Json();
  const std::regex hex("0x[0-9A-F]+");
  const auto isHex = [&](const json& value) {
    return value.is_string() && std::regex_match(value.get<std::string>(), hex);
  };

  EXPECT_EQ(summary.at("board"), bench::BuiltInBoards().front().name);
  EXPECT_EQ(summary.at("cpu"), "amd-17h");
  EXPECT_TRUE(isHex(summary.at("boot-mode")));
  for (const char* step : {"entry-point", "init-video", "print-string", "end-of-pei"}) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(summary.at(step).at("status").is_string());
    EXPECT_TRUE(isHex(summary.at(step).at("code")));
    EXPECT_EQ(summary.at(step).at("code").get<std::string>().size(), 10u) << "eight hex digits";
  }
  EXPECT_TRUE(summary.at("unfinished-calls").is_array());
  EXPECT_EQ(summary.at("services-faults"), json::array()) << "a clean run makes no wrong call";
  EXPECT_EQ(summary.at("decode-conflicts"), json::array()) << "no two decoders answer one address";
  EXPECT_TRUE(summary.at("ppi-installed").is_boolean());
  EXPECT_TRUE(summary.at("display-works").is_boolean());
  EXPECT_TRUE(std::regex_match(summary.at("display-controller").get<std::string>(),
                               std::regex("[0-9A-F]{2}:[0-9A-F]{2}\\.[0-7]")));
  ASSERT_TRUE(summary.at("screen").is_array());
  EXPECT_EQ(summary.at("screen").size(), 25u);
  EXPECT_TRUE(summary.at("post-codes").is_array());
  for (const json& hob : summary.at("hobs")) {
    EXPECT_TRUE(isHex(hob.at("address"))) << hob.dump();
    EXPECT_TRUE(hob.at("type").is_string()) << hob.dump();
    EXPECT_TRUE(hob.at("length").is_number_unsigned()) << hob.dump();
    if (hob.at("type") == "memory-allocation") {
      EXPECT_TRUE(isHex(hob.at("memory-base")) && isHex(hob.at("memory-length"))) << hob.dump();
      EXPECT_TRUE(hob.at("memory-type").is_number_unsigned()) << hob.dump();
    }
  }
  ASSERT_TRUE(summary.at("vga-bios-console").is_array());
  for (const json& line : summary.at("vga-bios-console")) EXPECT_TRUE(line.is_string()) << line.dump();
  for (const auto& [kind, byActor] : summary.at("accesses").items()) {
    for (const auto& [actor, count] : byActor.items()) {
      EXPECT_TRUE(count.is_number_unsigned()) << kind << "/" << actor;
    }
  }
  EXPECT_TRUE(summary.at("emulator-instructions").is_number_unsigned());
  rvbench::testing::ExpectSharedSummaryForm(summary);
}

// The form both producers share, on boards that end every way the bench
// can: a working display, no controller, a HOB for the kept ROM, a call that
// did not return.
TEST(JsonSummary, HasTheFormTheQemuSummaryShares) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--builtin", "fam15h-apu"}, {"--builtin", "no-display"},
                                             {"--builtin", "fam17h-dgpu", "--budget", "1000"}}) {
    std::vector<std::string> run = arguments;
    run.push_back("--json");
    const ToolRun result = RunRvbench(run, scratch);
    SCOPED_TRACE(arguments[1]);
    ASSERT_NE(result.exitCode, 2) << Describe(result);
    const json summary = result.Json();
    rvbench::testing::ExpectSharedSummaryForm(summary);
    EXPECT_EQ(summary.at("display-works") == true, result.exitCode == 0);
  }
}

TEST(TextReport, ShowsTheStepsScreenPostCodesHobsConsoleAndAccesses) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--builtin", "fam15h-apu", "--color", "never"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  for (const char* expected :
       {"Board fam15h-apu (amd-15h, boot mode 0x20)", "  entry point      EFI_SUCCESS (0x00000000)\n",
        "  InitVideo        EFI_SUCCESS (0x00000000)   display controller 00:01.0\n",
        "  PrintString      EFI_SUCCESS (0x00000000)\n", "  end of PEI       EFI_SUCCESS (0x00000000)\n",
        "|RecoveryVideoPei: recovery console ready", "POST codes:       none\n", "HOBs:\n",
        "memory-allocation, 48 bytes: base ", "  | sample-vgabios: init 0008\n",
        "Hardware accesses (module / emulator / bench):\n", "Emulator: "}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << Describe(run);
  }
  EXPECT_EQ(run.out.find("\x1B["), std::string::npos) << "colour escapes with --color never";
}

TEST(TextReport, ColourAlwaysUsesEscapes) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--color", "always"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.out.find("\x1B["), std::string::npos);
}

// A VGA BIOS that does not come back within the instruction budget would
// leave a board's processor stuck in it. The bench hands the module EAX 0 and
// the module's steps report success, but the display does not work.
TEST(UnfinishedCall, IsNoWorkingDisplayAndTheReportSaysWhichCall) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--budget", "1000", "--json"}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const json summary = run.Json();
  EXPECT_EQ(summary.at("display-works"), false);
  ASSERT_FALSE(summary.at("unfinished-calls").empty());
  for (const json& call : summary.at("unfinished-calls")) EXPECT_EQ(call.at("outcome"), "hung") << call.dump();

  const ToolRun report = RunRvbench({"--budget", "1000", "--color", "never"}, scratch);
  EXPECT_EQ(report.exitCode, 1) << Describe(report);
  EXPECT_NE(report.out.find("  the option ROM call helper (far call to 8000:0000) in InitVideo did not return: hung "
                            "(instruction budget of 1000 exhausted at CS:EIP 8000:"),
            std::string::npos)
      << Describe(report);
  EXPECT_NE(report.out.find("; see --budget; on the board the processor would be stuck here\n"), std::string::npos)
      << Describe(report);
}

// Two functions on the root bus that earlier firmware left decoding the same
// MiB: the module's display works, but on the board both would answer, so
// the run is no success and the report names both.
TEST(DecodeConflictRun, IsReportedAndTheExitCodeIsOne) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  std::string board = ReadText(SourcePath("Tools/rvbench/examples/bring-up.toml"));
  for (const char* location : {"05.0", "06.0"}) {
    board += std::string("\n[[pci]]\nlocation = \"") + location +
             "\"\nvendor = 0x1022\ndevice = 0x1457\nclass = 0x040300\n"
             "bars = [ { index = 0, kind = \"mem32\", size = \"1M\" } ]\n"
             "presets = [ { reg = 0x10, size = 4, value = 0xF5000000 }, { reg = 0x04, size = 2, value = 0x0002 } ]\n";
  }
  WriteText(scratch / "board.toml", board);

  const ToolRun run = RunRvbench({"--board", (scratch / "board.toml").string(), "--json"}, scratch);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const json summary = run.Json();
  EXPECT_EQ(summary.at("init-video").at("status"), "EFI_SUCCESS");
  EXPECT_EQ(summary.at("display-works"), false);
  ASSERT_EQ(summary.at("decode-conflicts").size(), 1u) << summary.at("decode-conflicts").dump();
  const json& conflict = summary.at("decode-conflicts").at(0);
  EXPECT_EQ(conflict.at("space"), "memory");
  EXPECT_EQ(conflict.at("first"), "0xF5000000");
  EXPECT_EQ(conflict.at("last"), "0xF50FFFFF");

  const ToolRun text = RunRvbench({"--board", (scratch / "board.toml").string(), "--color", "never"}, scratch);
  EXPECT_EQ(text.exitCode, 1) << Describe(text);
  EXPECT_NE(text.out.find("  decode conflict: memory 0xF5000000-0xF50FFFFF decoded by 00:05.0 BAR0 "
                          "(0xF5000000-0xF50FFFFF) and 00:06.0 BAR0 (0xF5000000-0xF50FFFFF)"),
            std::string::npos)
      << Describe(text);
}

// --- --list-boards and --help ----------------------------------------------------

TEST(ListBoards, NamesEveryBuiltInBoardWithItsDescription) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--list-boards"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const std::vector<std::string> lines = Lines(run.out);
  const auto& boards = bench::BuiltInBoards();
  ASSERT_EQ(lines.size(), boards.size()) << run.out;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const std::regex line(boards[i].name + " +(.*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    EXPECT_EQ(match[1].str(), boards[i].description);
  }
}

TEST(Help, ExplainsTheExitCodes) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--help"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  std::string text = run.out;
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("Exit codes: +0 the module ran and the display works")))
      << run.out;
  EXPECT_TRUE(std::regex_search(text, std::regex(", +1 the module reported an error, +code it ran on the "
                                                 "emulator +did +not return +or +the +message +is +not +on +the +screen")))
      << run.out;
  EXPECT_TRUE(std::regex_search(text, std::regex(", +2 bad input"))) << run.out;
  for (const char* option : {"--board", "--builtin", "--list-boards", "--vbios", "--message", "--trace",
                             "--screen-text", "--screenshot", "--json", "--color", "--budget"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

// --- Board files shipped for users ------------------------------------------------

class ExampleBoardFile : public ::testing::TestWithParam<std::string> {};

// The Debian images a board file names, where one of them is not installed.
std::optional<std::string> AbsentImage(const fs::path& file) {
  const std::string text = ReadText(file);
  for (std::size_t at = text.find("\"/usr/share/"); at != std::string::npos; at = text.find("\"/usr/share/", at + 1)) {
    const std::string path = text.substr(at + 1, text.find('"', at + 1) - at - 1);
    if (!fs::exists(path)) return path;
  }
  return std::nullopt;
}

bool IsBuiltInBoardsFile(const std::string& name) {
  for (const bench::BoardSpec& board : bench::BuiltInBoards()) {
    if (board.name + ".toml" == name) return true;
  }
  return false;
}

// Examples that are not a built-in board's file boot with the message on
// the screen (the built-in boards' files end as their boards do, below).
TEST_P(ExampleBoardFile, Boots) {
  const fs::path file = SourcePath("Tools/rvbench/examples") / GetParam();
  if (const auto absent = AbsentImage(file)) GTEST_SKIP() << "the example names " << *absent << ", not installed";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench({"--board", file.string(), "--json"}, scratch);
  if (IsBuiltInBoardsFile(GetParam())) {
    ASSERT_NE(run.exitCode, 2) << Describe(run);
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(run.Json().at("display-works"), true);
}

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SourcePath("Tools/rvbench/examples"))) {
    if (entry.path().extension() == ".toml") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleBoardFile, ::testing::ValuesIn(ExampleFiles()),
                         [](const auto& test) { return TestName(test.param.substr(0, test.param.find('.'))); });

// Every built-in board is also a board file, examples/NAME.toml, that boots
// the same: the same summary and the same trace, event for event.
class BuiltInBoardFile : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltInBoardFile, BootsTheSameAsTheBuiltInBoard) {
  const fs::path file = SourcePath("Tools/rvbench/examples") / (GetParam() + ".toml");
  ASSERT_TRUE(fs::exists(file)) << file << " is missing";
  if (const auto absent = AbsentImage(file)) GTEST_SKIP() << "the example names " << *absent << ", not installed";
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun fromFile =
      RunRvbench({"--board", file.string(), "--json", "--trace", (scratch / "file.jsonl").string()}, scratch);
  const ToolRun builtIn =
      RunRvbench({"--builtin", GetParam(), "--json", "--trace", (scratch / "builtin.jsonl").string()}, scratch);
  ASSERT_NE(fromFile.exitCode, 2) << Describe(fromFile);
  EXPECT_EQ(fromFile.exitCode, builtIn.exitCode) << Describe(fromFile) << Describe(builtIn);
  EXPECT_EQ(fromFile.err, builtIn.err);
  EXPECT_EQ(fromFile.Json(), builtIn.Json());
  const std::string fileTrace = ReadText(scratch / "file.jsonl");
  EXPECT_FALSE(fileTrace.empty());
  EXPECT_TRUE(fileTrace == ReadText(scratch / "builtin.jsonl")) << "the traces differ";
}

std::vector<std::string> BuiltInBoardNames() {
  std::vector<std::string> names;
  for (const bench::BoardSpec& board : bench::BuiltInBoards()) names.push_back(board.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Boards, BuiltInBoardFile, ::testing::ValuesIn(BuiltInBoardNames()),
                         [](const auto& test) { return TestName(test.param); });

// The board in the README's "Bring up your board" is examples/bring-up.toml,
// word for word, so what the README shows is what boots.
TEST(ReadmeBoard, IsTheBringUpExampleWordForWord) {
  const std::string readme = ReadText(SourcePath("README.md"));
  const std::size_t section = readme.find("## Bring up your board");
  ASSERT_NE(section, std::string::npos);
  const std::string fence = "```toml\n";
  const std::size_t start = readme.find(fence, section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```\n", start + fence.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(start + fence.size(), end - start - fence.size()),
            ReadText(SourcePath("Tools/rvbench/examples/bring-up.toml")));
}

}  // namespace
