// rvbench --from-lspci and --write-board as a user runs them: what the run
// says about the path to the controller, what a bad dump makes it say, that
// the written board boots to the same trace, and that every real machine's
// dump of ../shared/lspci imports and boots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/LspciTexts.h"
#include "Tool/RvbenchProcess.h"

namespace rvbench::testing {
namespace {

using namespace support::lspci;

const std::string kEightGigRegion2 =
    Replace(Desktop(), "\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=2M]\n",
            "\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=8G]\n");

TEST(LspciRun, ReportShowsEachBarAndTheWindowsOfThePath) {
  ScratchDirectory scratch;
  WriteText(scratch / "machine.txt", kEightGigRegion2);
  const ToolRun text = RunRvbench({"--from-lspci", (scratch / "machine.txt").string(), "--color", "never"}, scratch);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const char* line : {"controller 01:00.0  command 0x0007 (I/O on, memory on, bus master on)",
                           "BAR0 mem64 prefetchable    256M  0xE0000000 from the prefetchable pool\n",
                           "BAR2 mem64 prefetchable      8G  parked at 0xFFFFFFFE00000000: 4 GiB or more",
                           "BAR4 io                     256  0xE000 from the I/O pool",
                           "ROM                        128K  0xF6100000 from the memory pool",
                           "bridge 00:01.3  buses 00/01/01  I/O 0xE000-0xEFFF  memory 0xF6000000-0xF61FFFFF  "
                           "prefetchable 0xE0000000-0xEFFFFFFF  VGA forwarded  command 0x0007"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }

  const ToolRun json = RunRvbench({"--from-lspci", (scratch / "machine.txt").string(), "--json"}, scratch);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json path = json.Json()["display-path"];
  EXPECT_EQ(path["controller"], "01:00.0");
  ASSERT_EQ(path["bars"].size(), 4u);
  EXPECT_EQ(path["bars"][0]["base"], "0xE0000000");
  EXPECT_EQ(path["bars"][0]["pool"], "prefetchable");
  EXPECT_TRUE(path["bars"][0]["not-forwarded-by"].is_null());
  EXPECT_TRUE(path["bars"][2]["not-forwarded-by"].is_null());
  EXPECT_EQ(path["bars"][1]["index"], 2);
  EXPECT_EQ(path["bars"][1]["value"], "0xFFFFFFFE00000000");
  EXPECT_TRUE(path["bars"][1]["parked"].is_string());
  EXPECT_FALSE(path["bars"][1].contains("pool"));
  ASSERT_EQ(path["bridges"].size(), 1u);
  EXPECT_EQ(path["bridges"][0]["location"], "00:01.3");
  EXPECT_EQ(path["bridges"][0]["memory"]["base"], "0xF6000000");
  EXPECT_EQ(path["bridges"][0]["memory"]["limit"], "0xF61FFFFF");
  EXPECT_EQ(path["bridges"][0]["vga-enable"], true);
}

TEST(LspciRun, BadDumpExitsTwoNamingFileLineAndFault) {
  ScratchDirectory scratch;
  const std::string file = (scratch / "machine.txt").string();
  WriteText(file, Replace(Desktop(), "[size=256K]", ""));
  const ToolRun run = RunRvbench({"--from-lspci", file, "--write-board", (scratch / "out.toml").string()}, scratch);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find(file + ":23: 05:00.0 Region 5: a region without a size"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(scratch / "out.toml"));
  EXPECT_EQ(RunRvbench({"--from-lspci", (scratch / "absent.txt").string()}, scratch).exitCode, 2);
  EXPECT_EQ(RunRvbench({"--builtin", "fam15h-apu", "--cpu", "amd-15h"}, scratch).exitCode, 2);
  WriteText(file, Desktop());
  const ToolRun top = RunRvbench({"--from-lspci", file, "--top-of-memory", "16M"}, scratch);
  EXPECT_EQ(top.exitCode, 2);
  EXPECT_NE(top.err.find("--top-of-memory"), std::string::npos) << top.err;
}

// The board file written from a dump boots to the same trace, byte for
// byte, and the same summary.
TEST(LspciRun, WrittenBoardBootsToTheSameTrace) {
  ScratchDirectory scratch;
  WriteText(scratch / "machine.txt", kEightGigRegion2);
  const ToolRun imported = RunRvbench({"--from-lspci", (scratch / "machine.txt").string(), "--write-board",
                                       (scratch / "machine.toml").string(), "--trace", (scratch / "a.jsonl").string(), "--json"},
                                      scratch);
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  const ToolRun board = RunRvbench({"--board", (scratch / "machine.toml").string(), "--trace", (scratch / "b.jsonl").string(), "--json"},
                                   scratch);
  ASSERT_EQ(board.exitCode, 0) << board.err;
  EXPECT_EQ(ReadText(scratch / "a.jsonl"), ReadText(scratch / "b.jsonl"));
  EXPECT_EQ(imported.Json(), board.Json());
  // Nothing but the board file is left beside it (no temporary file).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.Path())) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "b.jsonl", "machine.toml", "machine.txt", "stderr.txt", "stdout.txt"}));

  const ToolRun nowhere = RunRvbench({"--from-lspci", (scratch / "machine.txt").string(), "--write-board",
                                      (scratch / "no-such-folder" / "machine.toml").string()},
                                     scratch);
  EXPECT_EQ(nowhere.exitCode, 2);
  EXPECT_NE(nowhere.err.find("--write-board"), std::string::npos) << nowhere.err;
}

// Real machines' dumps (data for checking only, not part of the project).
fs::path CorpusFolder() { return SourcePath("../shared/lspci"); }

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(CorpusFolder(), error)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

TEST(LspciRun, EveryRealMachineImportsAndBoots) {
  const std::vector<fs::path> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << CorpusFolder() << " holds no lspci outputs (the corpus of real machines is not here)";
  ScratchDirectory scratch;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ToolRun run = RunRvbench({"--from-lspci", file.string(), "--json"}, scratch);
    ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "exit " << run.exitCode << ": " << run.err;
    const nlohmann::json summary = run.Json();
    EXPECT_EQ(summary["display-works"], run.exitCode == 0);
    if (run.exitCode == 1) {
      // The report says why: a failed step, a call that did not return or
      // the reasons the message is not on the screen.
      const bool failedStep = summary["init-video"]["status"] != "EFI_SUCCESS" || summary["print-string"]["status"] != "EFI_SUCCESS";
      EXPECT_TRUE(failedStep || !summary["unfinished-calls"].empty() || !summary["blank-screen-reasons"].empty()) << run.out;
    }
  }
}

}  // namespace
}  // namespace rvbench::testing
