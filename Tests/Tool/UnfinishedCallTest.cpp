// Where code run on the emulator hung, halted or faulted: the report and the
// JSON name the step of the boot, the request the module made of the thunk
// (the helper, the VGA BIOS's initialisation, which teletype call) and the
// CS:EIP where it ended. Each case is a small option ROM written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "RvbenchProcess.h"

namespace {

using nlohmann::json;
using rvbench::testing::Describe;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;
using rvbench::testing::WriteBytes;

// A 2 KiB legacy option ROM: the signature, its size in 512-byte blocks and
// the initialisation code at offset 3; `more` places bytes further in.
std::vector<uint8_t> OptionRom(const std::vector<uint8_t>& code, std::size_t at = 0, std::vector<uint8_t> more = {}) {
  std::vector<uint8_t> rom(2048, 0);
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = 4;
  std::copy(code.begin(), code.end(), rom.begin() + 3);
  std::copy(more.begin(), more.end(), rom.begin() + static_cast<std::ptrdiff_t>(at));
  return rom;
}

struct Call {
  std::string outcome, step, request, where;
};

struct UnfinishedCase {
  std::string name;
  std::vector<uint8_t> rom;
  std::vector<Call> calls;
};

void PrintTo(const UnfinishedCase& c, std::ostream* out) { *out << c.name; }

const std::vector<UnfinishedCase>& Cases() {
  static const std::vector<UnfinishedCase> cases = {
      {"HaltInTheInitialisation",
       OptionRom({0xF4}),  // hlt
       {{"halted", "InitVideo", "the VGA BIOS's initialisation (far call to C000:0003)",
         "HLT before CS:EIP C000:00000004 (real mode, linear 0x000C0004)"}}},
      {"JumpIntoTheVgaWindow",
       OptionRom({0xEA, 0x00, 0x00, 0x00, 0xA0}),  // jmp far A000:0000
       {{"fault", "InitVideo", "the VGA BIOS's initialisation (far call to C000:0003)",
         "code fetch from 0x000A0000, which is not DRAM, at CS:EIP A000:00000000 (real mode, linear 0x000A0000)"}}},
      // Hooks INT 10h to C000:0020, which loops: the helper's call after the
      // initialisation and each teletype call hang there.
      {"TeletypeHandlerThatLoops",
       OptionRom({0x31, 0xC0,                                // xor ax, ax
                  0x8E, 0xD8,                                // mov ds, ax
                  0xC7, 0x06, 0x40, 0x00, 0x20, 0x00,        // mov word [0x40], 0x0020
                  0xC7, 0x06, 0x42, 0x00, 0x00, 0xC0,        // mov word [0x42], 0xC000
                  0xCB},                                     // retf
                 0x20, {0xEB, 0xFE}),                        // jmp $
       {{"hung", "InitVideo", "the option ROM call helper (far call to 8000:0000)",
         "instruction budget of 10000 exhausted at CS:EIP C000:00000020 (real mode, linear 0x000C0020)"},
        {"hung", "PrintString", "teletype call 1 of 2 (INT 10h AH=0Eh, character 'A')",
         "instruction budget of 10000 exhausted at CS:EIP C000:00000020 (real mode, linear 0x000C0020)"},
        {"hung", "PrintString", "teletype call 2 of 2 (INT 10h AH=0Eh, character 'B')",
         "instruction budget of 10000 exhausted at CS:EIP C000:00000020 (real mode, linear 0x000C0020)"}}},
  };
  return cases;
}

class UnfinishedCallRun : public ::testing::TestWithParam<UnfinishedCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    WriteBytes(scratch_ / "test.rom", GetParam().rom);
  }
  ScratchDirectory scratch_;
};

TEST_P(UnfinishedCallRun, NamesTheStepTheRequestAndWhereItEnded) {
  ToolRun run = RunRvbench({"--vbios", (scratch_ / "test.rom").string(), "--budget", "10000", "--message", "AB",
                            "--json"},
                           scratch_);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  const json summary = run.Json();
  const json& calls = summary.at("unfinished-calls");
  ASSERT_EQ(calls.size(), GetParam().calls.size()) << calls.dump(2);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& expected = GetParam().calls[i];
    EXPECT_EQ(calls[i].at("address"), "0x00070000");
    EXPECT_EQ(calls[i].at("outcome"), expected.outcome);
    EXPECT_EQ(calls[i].at("step"), expected.step);
    EXPECT_EQ(calls[i].at("request"), expected.request);
    EXPECT_EQ(calls[i].at("where"), expected.where);
  }
  const Call& first = GetParam().calls.front();
  const std::string line =
      first.request + " in " + first.step + " did not return: " + first.outcome + " (" + first.where + ")";
  EXPECT_EQ(summary.at("verdict"), "no message: " + line);

  run = RunRvbench({"--vbios", (scratch_ / "test.rom").string(), "--budget", "10000", "--message", "AB", "--color",
                    "never"},
                   scratch_);
  EXPECT_EQ(run.exitCode, 1) << Describe(run);
  for (const Call& call : GetParam().calls) {
    const std::string shown = "  " + call.request + " in " + call.step + " did not return: " + call.outcome + " (" +
                              call.where + ")";
    EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << Describe(run);
  }
}

INSTANTIATE_TEST_SUITE_P(Roms, UnfinishedCallRun, ::testing::ValuesIn(Cases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
