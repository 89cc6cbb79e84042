// The report's last line says the outcome ("verdict: message on screen", or
// "verdict: no message: " and the first cause), the JSON's "verdict" says the
// same, and both agree with the exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;
using rvbench::testing::WriteBytes;
using rvbench::testing::WriteText;

// Runs rvbench twice for each boot in a table, first for the text report and then for the JSON
// summary, and compares exit code and verdict. The fixture writes the input files into a scratch
// folder, and Arguments turns a case's "@" names into paths there. The text run is held against
// the expected verdict; the JSON run is then held against the text run, so the text run has to
// come first.
struct VerdictCase {
  std::string name;
  std::vector<std::string> arguments;  // "@x" stands for the scratch file x
  int exitCode;
  std::string verdict;  // the whole verdict, or its start where it ends with "..."
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class VerdictRun : public ::testing::TestWithParam<VerdictCase> {
 protected:
  // Both files are written for every case, whether or not its arguments name them.
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    WriteBytes(scratch_ / "blank.rom", std::vector<uint8_t>(0x8000, 0x00));
    WriteText(scratch_ / "s3.toml", "boot-mode = \"s3-resume\"\n");
  }
  std::vector<std::string> Arguments(const std::string& output, const std::string& value) const {
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments) {
      // "@s3.toml" becomes the scratch folder's path followed by "s3.toml"; other arguments pass
      // unchanged, absolute paths included.
      arguments.push_back(argument.starts_with("@") ? (scratch_ / argument.substr(1)).string() : argument);
    }
    arguments.push_back(output);
    // An empty value means the output option stands alone, as with --json; pushed anyway, it would
    // reach rvbench as an extra empty argument.
    if (!value.empty()) arguments.push_back(value);
    return arguments;
  }
  void ExpectVerdict(const std::string& verdict) const {
    const std::string& expected = GetParam().verdict;
    // An expected text ending in "CS:EIP 8000:..." is compared up to and including the colon,
    // which leaves the offset open.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(verdict.starts_with(expected.substr(0, expected.size() - 3))) << verdict;
    } else {
      EXPECT_EQ(verdict, expected);
    }
  }
  ScratchDirectory scratch_;
};

TEST_P(VerdictRun, EndsTheReportAndAgreesWithTheExitCode) {
  const ToolRun text = RunRvbench(Arguments("--color", "never"), scratch_);
  EXPECT_EQ(text.exitCode, GetParam().exitCode) << Describe(text);
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_FALSE(lines.empty()) << Describe(text);
  // Fatal, because substr(9) below drops the nine characters of "verdict: " and would throw on a
  // shorter line.
  ASSERT_TRUE(lines.back().starts_with("verdict: ")) << Describe(text);
  ExpectVerdict(lines.back().substr(9));

  const ToolRun json = RunRvbench(Arguments("--json", ""), scratch_);
  EXPECT_EQ(json.exitCode, GetParam().exitCode) << Describe(json);
  // Compared with the whole text verdict, so even a case that gives only the start of its verdict
  // needs both outputs to match to the end.
  EXPECT_EQ(json.Json().at("verdict"), lines.back().substr(9));
}

// The last argument names each test after its case, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Boots, VerdictRun,
    ::testing::Values(
        VerdictCase{"DefaultBoard", {}, 0, "message on screen"},
        VerdictCase{"NoDisplayController",
                    {"--builtin", "no-display"},
                    1,
                    "no message: InitVideo returned EFI_NOT_FOUND (0x8000000E): no display controller found"},
        VerdictCase{"NotInRecovery",
                    {"--board", "@s3.toml"},
                    1,
                    "no message: PEI_RECOVERY_VIDEO_PPI was not installed (entry point EFI_SUCCESS (0x00000000), "
                    "boot mode 0x11)"},
        // The controller is found; its expansion ROM has no signature.
        VerdictCase{"RomWithoutSignature", {"--vbios", "@blank.rom"}, 1, "no message: InitVideo returned EFI_NOT_FOUND (0x8000000E)"},
        VerdictCase{"SpentBudget",
                    {"--budget", "1000"},
                    1,
                    "no message: the option ROM call helper (far call to 8000:0000) in InitVideo did not return: "
                    "hung (instruction budget of 1000 exhausted at CS:EIP 8000:..."},
        VerdictCase{"MessageNotOnTheScreen",
                    {"--vbios", "/usr/share/seabios/vgabios-bochs-display.bin"},
                    1,
                    "no message: the message is not on the screen: The VGA BIOS did not hook INT 10h..."}),
    [](const auto& test) { return test.param.name; });

}  // namespace
