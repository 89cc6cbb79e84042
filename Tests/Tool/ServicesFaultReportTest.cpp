// How rvbench shows calls that carried a wrong PEI Services pointer. The
// module does not make such calls, so no board file can produce them; a
// careless peer in the boot does, and the report is rendered in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Report.h"
#include "Tool/EndOfPeiPeer.h"

namespace {

// At the end of PEI: the same wrong call three times, then another.
EFI_STATUS EFIAPI CarelessPeer(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  EFI_BOOT_MODE mode = 0;
  for (int i = 0; i < 3; ++i) (*services)->GetBootMode(nullptr, &mode);
  void* hobs = nullptr;
  return (*services)->GetHobList(nullptr, &hobs);
}

class ServicesFaultReport : public testing::Test, protected tests::EndOfPeiPeer {
 protected:
  ServicesFaultReport() : EndOfPeiPeer(bench::BuiltInBoards().front(), &CarelessPeer) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(machine->pei.Services())));
    cell = text;
  }

  std::string cell;
};

TEST_F(ServicesFaultReport, NamesEachWrongCallOnceWithItsCountUnderTheSteps) {
  std::ostringstream out;
  rvbench::PrintReport(out, board, *machine, report, {false, "hello"});
  const std::string text = out.str();
  const std::string first = "  wrong PEI Services pointer: GetBootMode was called with PeiServices "
                            "0x00000000, not the foundation's " + cell + " (refused; 3 calls)\n";
  const std::string second = "  wrong PEI Services pointer: GetHobList was called with PeiServices "
                             "0x00000000, not the foundation's " + cell + " (refused; 1 call)\n";
  const std::size_t steps = text.find("  end of PEI ");
  ASSERT_NE(steps, std::string::npos) << text;
  const std::size_t at = text.find(first);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GT(at, steps);
  EXPECT_EQ(text.find(second), at + first.size()) << text;
}

TEST_F(ServicesFaultReport, AreInTheSummaryAndTheDisplayDoesNotCountAsWorking) {
  const nlohmann::ordered_json summary = rvbench::Summary(board, *machine, report);
  EXPECT_EQ(summary["display-works"], false);
  EXPECT_EQ(summary["init-video"]["code"], "0x00000000");
  const nlohmann::ordered_json& faults = summary["services-faults"];
  ASSERT_EQ(faults.size(), 2u) << faults.dump();
  EXPECT_EQ(faults[0]["service"], "GetBootMode");
  EXPECT_EQ(faults[0]["received"], "0x0");
  EXPECT_EQ(faults[0]["calls"], 3);
  EXPECT_EQ(faults[1]["service"], "GetHobList");
  EXPECT_EQ(faults[1]["calls"], 1);
}

}  // namespace
