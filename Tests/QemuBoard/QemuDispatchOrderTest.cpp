// The QEMU board's dispatcher with two test PEIMs of our own
// (Peims/DispatchOrderPeim.cpp) in a volume behind the shipping one: the
// waiter, first in the volume, depends on a PPI that the installer behind it
// installs, so only the dispatcher's second pass runs it, after the
// installer; without the installer the waiter is never run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tool/RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;

const std::string kModule = "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB";
const std::string kWaiter = "A7E3C9B1-4D2F-4E8A-B6C5-1F0E9D8C7B6A";
const std::string kInstaller = "B8F4DAC2-5E30-4F9B-87D6-2A1FAE9D8C7B";

// The files of the report's dispatch records in their order, each with its
// status code, or "skipped: <why>".
std::vector<std::pair<std::string, std::string>> Dispatches(const ToolRun& run) {
  std::vector<std::pair<std::string, std::string>> dispatches;
  const auto json = run.Json();
  for (const auto& d : json["dispatch"]) {
    dispatches.emplace_back(d["file"], d["status"].is_null() ? "skipped: " + d["skipped"].get<std::string>()
                                                             : d["status"]["code"].get<std::string>());
  }
  return dispatches;
}

TEST(QemuDispatchOrder, APeimWhoseDependencyALaterPeimInstallsRunsInTheSecondPass) {
  const ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-image", RVP_TEST_IMAGE_WAITERFIRST}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  // The waiter's status is what LocatePpi found of the installer's PPI.
  EXPECT_EQ(Dispatches(run), (std::vector<std::pair<std::string, std::string>>{
                                 {kModule, "0x00000000"}, {kInstaller, "0x00000000"}, {kWaiter, "0x00000000"}}))
      << Describe(run);
  EXPECT_EQ(run.Json()["display-works"], true);
}

TEST(QemuDispatchOrder, APeimWhoseDependencyNothingInstallsIsNeverRun) {
  const ScratchDirectory scratch;
  const ToolRun run = RunRvbench({"--qemu", "--json", "--qemu-image", RVP_TEST_IMAGE_WAITERALONE}, scratch);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(Dispatches(run), (std::vector<std::pair<std::string, std::string>>{
                                 {kModule, "0x00000000"}, {kWaiter, "skipped: dependencies-unmet"}}))
      << Describe(run);
}

}  // namespace
