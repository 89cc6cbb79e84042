// The README shows rvbench as a user runs it; these tests run what it shows,
// so the README stays true: every rvbench command line of its shell examples
// (started where a user is, at the top of the tree) and the report it shows
// under "Reading the report". The board file it shows inline is
// examples/bring-up.toml word for word (BoardRunsTest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::ReadText;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::SourcePath;
using rvbench::testing::ToolRun;
namespace fs = std::filesystem;

constexpr const char* kCommand = "build/default/Tools/rvbench/rvbench";

// The lines of the README's ```sh blocks that start rvbench.
std::vector<std::string> CommandLines() {
  std::vector<std::string> commands;
  bool inShell = false;
  for (const std::string& line : Lines(ReadText(SourcePath("README.md")))) {
    if (line.starts_with("```")) {
      inShell = !inShell && line == "```sh";
      continue;
    }
    if (inShell && line.starts_with(std::string(kCommand) + " ")) commands.push_back(line);
  }
  return commands;
}

// The words after the command, without a trailing comment.
std::vector<std::string> Arguments(const std::string& line) {
  std::istringstream in(line.substr(std::string(kCommand).size()));
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    if (word.starts_with("#")) break;
    words.push_back(word);
  }
  return words;
}

bool QemuCanRun() {
  const fs::path image = rvbench::testing::RvbenchPath().parent_path().parent_path().parent_path() /
                         "QemuBoard" / "QemuBoard.fd";
  return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0 && fs::exists(image);
}

// A scratch folder that looks like the top of the tree to the relative
// paths the README uses; what a command writes lands there.
class ReadmeCommand : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    std::error_code error;
    fs::create_directory_symlink(SourcePath("Tools"), scratch_ / "Tools", error);
    ASSERT_FALSE(error) << error.message();
  }
  ScratchDirectory scratch_;
};

TEST_P(ReadmeCommand, RunsAsShownWithTheMessageOnScreen) {
  const std::vector<std::string> arguments = Arguments(GetParam());
  for (const std::string& argument : arguments) {
    if (argument.starts_with("~/")) GTEST_SKIP() << "names the user's own file: " << argument;
  }
  const bool qemu = std::find(arguments.begin(), arguments.end(), "--qemu") != arguments.end();
  if (qemu && !QemuCanRun()) GTEST_SKIP() << "QEMU or the QEMU board's image is not here";
  std::vector<std::string> run = arguments;
  run.insert(run.end(), {"--color", "never"});
  const ToolRun result = RunRvbench(run, scratch_, scratch_.Path());
  EXPECT_EQ(result.exitCode, 0) << GetParam() << "\n" << Describe(result);
  if (std::find(arguments.begin(), arguments.end(), "--json") != arguments.end()) {
    EXPECT_EQ(result.Json().at("verdict"), "message on screen") << Describe(result);
    return;
  }
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_FALSE(lines.empty()) << Describe(result);
  EXPECT_EQ(lines.back(), "verdict: message on screen") << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCommand, ::testing::ValuesIn(CommandLines()), [](const auto& test) {
  return "Line" + std::to_string(test.index);
});

TEST(ReadmeCommands, AreThere) { EXPECT_GE(CommandLines().size(), 2u) << "no rvbench command lines found"; }

// "Reading the report" shows the report of the bring-up example: every line
// it shows is in the report, in order ("..." stands for lines left out).
TEST(ReadmeReport, IsTheReportOfTheBringUpExample) {
  const std::string readme = ReadText(SourcePath("README.md"));
  const std::size_t section = readme.find("### Reading the report");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```text\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  const std::vector<std::string> shown = Lines(readme.substr(start + 8, end - start - 8));

  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Valid());
  const ToolRun run = RunRvbench(
      {"--board", SourcePath("Tools/rvbench/examples/bring-up.toml").string(), "--color", "never"}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  const std::vector<std::string> report = Lines(run.out);
  std::size_t at = 0;
  for (const std::string& line : shown) {
    if (line == "...") continue;
    while (at < report.size() && report[at] != line) ++at;
    ASSERT_LT(at, report.size()) << "the README shows a line the report does not have (or not there): " << line
                                 << "\n" << run.out;
    ++at;
  }
  EXPECT_EQ(shown.back(), report.back()) << "the README's report ends as the report does";
}

}  // namespace
