// The dispatcher's passes with real dependency expressions: a PEIM whose
// dependency a PEIM later in the volume installs runs in the second pass, a
// chain installed back to front takes a pass a link, and a PEIM whose
// dependency never holds is never run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PiReader/Depex.h"
#include "PiReader/Dispatch.h"

namespace {

// Opcodes written out as the dependency expression numbers them.
constexpr uint8_t kPush = 0x02, kAnd = 0x03, kNot = 0x05, kTrue = 0x06, kEnd = 0x08;

EFI_GUID Ppi(uint8_t n) { return {0x99990000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}}; }

std::vector<uint8_t> Push(uint8_t n) {
  std::vector<uint8_t> code(1 + sizeof(EFI_GUID));
  code[0] = kPush;
  const EFI_GUID guid = Ppi(n);
  std::memcpy(code.data() + 1, &guid, sizeof guid);
  return code;
}
std::vector<uint8_t> Needs(std::initializer_list<uint8_t> ppis) {
  std::vector<uint8_t> code;
  bool first = true;
  for (uint8_t n : ppis) {
    const std::vector<uint8_t> push = Push(n);
    code.insert(code.end(), push.begin(), push.end());
    if (!first) code.push_back(kAnd);
    first = false;
  }
  if (first) code.push_back(kTrue);
  code.push_back(kEnd);
  return code;
}

std::vector<uint8_t> Not(uint8_t n) {
  const std::vector<uint8_t> push = Push(n);
  std::vector<uint8_t> code(push.size() + 2);
  std::copy(push.begin(), push.end(), code.begin());
  code[push.size()] = kNot;
  code[push.size() + 1] = kEnd;
  return code;
}

struct Peim {
  std::vector<uint8_t> depex;  // empty: no dependency section
  std::vector<uint8_t> installs;
};

// The board's question "is this PPI installed?" answered from the test's
// database; one dispatch at a time, so one global.
std::set<uint8_t>* gInstalled = nullptr;
BOOLEAN IsInstalled(CONST EFI_GUID* guid) {
  for (uint8_t n : *gInstalled) {
    const EFI_GUID ppi = Ppi(n);
    if (std::memcmp(&ppi, guid, sizeof ppi) == 0) return TRUE;
  }
  return FALSE;
}

struct Boot {
  std::vector<Peim> peims;
  std::set<uint8_t> installed;
  std::vector<size_t> order;  // indexes in the order their entry points ran
  size_t tries = 0;
};

BOOLEAN Try(VOID* context, UINTN index) {
  Boot& run = *static_cast<Boot*>(context);
  ++run.tries;
  const Peim& peim = run.peims[index];
  if (!peim.depex.empty()) {
    gInstalled = &run.installed;
    const pi_reader::DepexResult result =
        pi_reader::EvaluateDepex(peim.depex.data(), static_cast<UINT32>(peim.depex.size()), IsInstalled);
    if (result != pi_reader::DepexResult::Satisfied) return FALSE;
  }
  run.order.push_back(index);
  run.installed.insert(peim.installs.begin(), peim.installs.end());
  return TRUE;
}

struct DispatchCase {
  const char* name;
  std::vector<Peim> peims;
  std::vector<size_t> order;
  size_t tries;  // entry-point attempts over all passes
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, RunsEachPeimOnceItsDependencyHolds) {
  Boot run{GetParam().peims, {}, {}, 0};
  std::vector<BOOLEAN> dispatched(run.peims.size(), FALSE);
  const UINTN total = pi_reader::DispatchInPasses(run.peims.size(), dispatched.data(), Try, &run);
  EXPECT_EQ(run.order, GetParam().order);
  EXPECT_EQ(total, GetParam().order.size());
  EXPECT_EQ(run.tries, GetParam().tries);
  for (size_t i = 0; i < run.peims.size(); ++i) {
    const bool ran = std::find(run.order.begin(), run.order.end(), i) != run.order.end();
    EXPECT_EQ(dispatched[i] != FALSE, ran) << "PEIM " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTable,
    ::testing::Values(
        DispatchCase{"AllIndependent", {{{}, {1}}, {Needs({}), {2}}}, {0, 1}, 2},
        DispatchCase{"DependencyInstalledEarlier", {{{}, {1}}, {Needs({1}), {}}}, {0, 1}, 2},
        // The case the second pass exists for: pass 1 runs B and refuses A,
        // pass 2 runs A, pass 3 finds nothing left.
        DispatchCase{"DependencyInstalledLaterInTheVolume", {{Needs({1}), {}}, {{}, {1}}}, {1, 0}, 3},
        // A needs 2 (from B), B needs 1 (from C): one link a pass.
        DispatchCase{"ChainBackToFront", {{Needs({2}), {}}, {Needs({1}), {2}}, {{}, {1}}}, {2, 1, 0}, 6},
        // Within a pass a PEIM sees what the ones before it installed.
        DispatchCase{"ChainFrontToBackInOnePass", {{{}, {1}}, {Needs({1}), {2}}, {Needs({2}), {}}}, {0, 1, 2}, 3},
        DispatchCase{"NeverSatisfied", {{Needs({7}), {}}, {{}, {1}}}, {1}, 3},
        DispatchCase{"NeedsTwoFromTwoLaterPeims", {{Needs({1, 2}), {}}, {{}, {1}}, {{}, {2}}}, {1, 2, 0}, 4},
        // NOT of a PPI a later PEIM installs holds in the first pass.
        DispatchCase{"NotOfALaterPpiHoldsBeforeItIsInstalled", {{Not(1), {}}, {{}, {1}}}, {0, 1}, 2},
        DispatchCase{"Nothing", {}, {}, 0}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
