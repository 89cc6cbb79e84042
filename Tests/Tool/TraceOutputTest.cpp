// rvbench --trace: JSON Lines as Bench/Trace/TraceJson.h documents them, one
// event a line, in order, each with exactly the fields of its kind; and the
// events a recovery boot must show: the PPI published, the end-of-PEI scrub.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "RvbenchProcess.h"

namespace {

using nlohmann::json;
using rvbench::testing::Describe;
using rvbench::testing::Lines;
using rvbench::testing::ReadText;
using rvbench::testing::ToolRun;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;

// The fields of each kind beyond seq, kind and actor.
const std::map<std::string, std::set<std::string>>& DocumentedFields() {
  static const std::map<std::string, std::set<std::string>> fields = {
      {"pci-read", {"bus", "device", "function", "reg", "width", "value"}},
      {"pci-write", {"bus", "device", "function", "reg", "width", "value"}},
      {"pci-modify", {"bus", "device", "function", "reg", "width", "set", "clear"}},
      {"msr-read", {"msr", "value"}},
      {"msr-write", {"msr", "value"}},
      {"cr0-read", {"value"}},
      {"cr0-write", {"value"}},
      {"wbinvd", {}},
      {"cpuid", {"leaf", "subleaf", "eax"}},
      {"sidt", {"base"}},
      {"io-read", {"port", "width", "value"}},
      {"io-write", {"port", "width", "value"}},
      {"mem-read", {"address", "width", "value"}},
      {"mem-write", {"address", "width", "value"}},
      {"mem-fill", {"address", "length", "value"}},
      {"mem-copy", {"destination", "source", "length"}},
      {"call", {"address", "argument"}},
      {"call-end", {"address", "eax", "outcome"}},
      {"pei-service", {"service", "status", "status-code"}},
  };
  return fields;
}

const std::set<std::string> kNumberFields = {"seq", "bus", "device", "function", "width", "length"};
const std::set<std::string> kNameFields = {"kind", "actor", "service", "status", "outcome"};

uint64_t Hex(const json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

// One default boot with its trace and its summary, shared by the suite.
class Trace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory;
    ASSERT_TRUE(scratch_->Valid());
    const std::string path = (*scratch_ / "trace.jsonl").string();
    run_ = new ToolRun(RunRvbench({"--json", "--trace", path}, *scratch_));
    ASSERT_EQ(run_->exitCode, 0) << Describe(*run_);
    text_ = new std::string(ReadText(path));
    events_ = new std::vector<json>;
    for (const std::string& line : Lines(*text_)) {
      events_->push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
    }
  }
  static void TearDownTestSuite() {
    delete events_;
    delete text_;
    delete run_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_FALSE(events_->empty()) << "no trace"; }

  // The events that pass a filter, in order.
  template <typename Filter>
  static std::vector<json> Where(Filter filter) {
    std::vector<json> out;
    std::copy_if(events_->begin(), events_->end(), std::back_inserter(out), filter);
    return out;
  }
  static std::size_t SeqOf(const json& event) { return event.at("seq").get<std::size_t>(); }

  static inline ScratchDirectory* scratch_ = nullptr;
  static inline ToolRun* run_ = nullptr;
  static inline std::string* text_ = nullptr;
  static inline std::vector<json>* events_ = nullptr;
};

TEST_F(Trace, IsOneJsonObjectALineNumberedFromZero) {
  EXPECT_EQ(text_->back(), '\n');
  for (std::size_t i = 0; i < events_->size(); ++i) {
    const json& event = (*events_)[i];
    ASSERT_TRUE(event.is_object()) << "line " << i + 1 << " is not a JSON object";
    ASSERT_TRUE(event.contains("seq") && event.contains("kind") && event.contains("actor")) << event.dump();
    EXPECT_EQ(SeqOf(event), i) << "line " << i + 1;
  }
}

TEST_F(Trace, EveryEventHasExactlyTheFieldsOfItsKind) {
  std::set<std::string> kindsSeen;
  for (const json& event : *events_) {
    const std::string kind = event.at("kind").get<std::string>();
    const auto documented = DocumentedFields().find(kind);
    ASSERT_NE(documented, DocumentedFields().end()) << "undocumented kind: " << event.dump();
    std::set<std::string> expected = documented->second;
    expected.insert({"seq", "kind", "actor"});
    std::set<std::string> present;
    for (const auto& [key, value] : event.items()) present.insert(key);
    EXPECT_EQ(present, expected) << event.dump();
    kindsSeen.insert(kind);
  }
  // A recovery boot of the default board has each kind the module causes.
  for (const char* kind : {"pci-read", "pci-write", "pci-modify", "msr-read", "msr-write", "cpuid", "mem-fill",
                           "mem-copy", "call", "call-end", "pei-service", "io-write"}) {
    EXPECT_TRUE(kindsSeen.contains(kind)) << kind;
  }
}

TEST_F(Trace, CountsAreNumbersAndAddressesRegistersAndValuesHexStrings) {
  const std::regex hex("0x[0-9A-F]+");
  const std::set<std::string> actors = {"module", "emulator", "bench"};
  const std::set<std::string> outcomes = {"returned", "hung", "halted", "fault"};
  for (const json& event : *events_) {
    for (const auto& [key, value] : event.items()) {
      if (kNumberFields.contains(key)) {
        EXPECT_TRUE(value.is_number_unsigned()) << key << " in " << event.dump();
      } else if (kNameFields.contains(key)) {
        EXPECT_TRUE(value.is_string()) << key << " in " << event.dump();
      } else {
        EXPECT_TRUE(value.is_string() && std::regex_match(value.get<std::string>(), hex))
            << key << " in " << event.dump();
      }
    }
    EXPECT_TRUE(actors.contains(event.at("actor").get<std::string>())) << event.dump();
    if (event.contains("outcome")) {
      EXPECT_TRUE(outcomes.contains(event["outcome"].get<std::string>())) << event.dump();
    }
    if (event.contains("status")) {
      EXPECT_EQ(event["status"].get<std::string>().rfind("EFI_", 0), 0u) << event.dump();
    }
  }
}

TEST_F(Trace, HoldsTheEventsTheSummaryCounts) {
  std::map<std::string, std::map<std::string, uint64_t>> counted;
  for (const json& event : *events_) ++counted[event.at("kind")][event.at("actor")];
  const json summary = run_->Json().at("accesses");
  std::map<std::string, std::map<std::string, uint64_t>> summarised;
  for (const auto& [kind, byActor] : summary.items()) {
    for (const auto& [actor, count] : byActor.items()) summarised[kind][actor] = count.get<uint64_t>();
  }
  EXPECT_EQ(counted, summarised);
}

TEST_F(Trace, TheModulePublishesItsPpiBeforeTheRecoveryClientLocatesIt) {
  const auto installs = Where([](const json& e) {
    return e["kind"] == "pei-service" && e["actor"] == "module" && e["service"] == "InstallPpi";
  });
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(installs[0]["status-code"], "0x0");
  const auto locates = Where([](const json& e) {
    return e["kind"] == "pei-service" && e["actor"] == "bench" && e["service"] == "LocatePpi";
  });
  ASSERT_FALSE(locates.empty());
  EXPECT_EQ(locates.front()["status"], "EFI_SUCCESS");
  EXPECT_LT(SeqOf(installs[0]), SeqOf(locates.front()));
}

TEST_F(Trace, AtTheEndOfPeiTheModuleZeroesTheFirstMebibyte) {
  // The end of PEI is the bench's last InstallPpi (the end-of-PEI signal).
  const auto signals = Where([](const json& e) {
    return e["kind"] == "pei-service" && e["actor"] == "bench" && e["service"] == "InstallPpi";
  });
  ASSERT_FALSE(signals.empty());
  const std::size_t endOfPei = SeqOf(signals.back());
  std::vector<std::pair<uint64_t, uint64_t>> zeroed;  // [start, end)
  for (const json& fill : Where([&](const json& e) {
         return e["kind"] == "mem-fill" && e["actor"] == "module" && SeqOf(e) > endOfPei;
       })) {
    EXPECT_EQ(fill["value"], "0x0") << fill.dump();
    zeroed.emplace_back(Hex(fill["address"]), Hex(fill["address"]) + fill["length"].get<uint64_t>());
  }
  ASSERT_FALSE(zeroed.empty()) << "no scrub after the end of PEI";
  std::sort(zeroed.begin(), zeroed.end());
  uint64_t covered = 0;
  for (const auto& [start, end] : zeroed) {
    EXPECT_LE(start, covered) << "a gap at " << covered;
    covered = std::max(covered, end);
  }
  EXPECT_EQ(covered, 0x100000u);
}

TEST_F(Trace, EveryCallEndsAndCallsNest) {
  std::vector<json> open;
  unsigned calls = 0;
  for (const json& event : *events_) {
    if (event["kind"] == "call") {
      open.push_back(event);
      ++calls;
    } else if (event["kind"] == "call-end") {
      ASSERT_FALSE(open.empty()) << "a call-end without its call: " << event.dump();
      EXPECT_EQ(event["address"], open.back()["address"]) << event.dump();
      EXPECT_EQ(event["actor"], open.back()["actor"]) << event.dump();
      // On the default board every real-mode call comes back.
      EXPECT_EQ(event["outcome"], "returned") << event.dump();
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " calls never ended";
  EXPECT_GT(calls, 0u);
}

TEST_F(Trace, ConfigurationWritesOfCodeOnTheEmulatorFollowTheirPortCycles) {
  // The module reaches configuration space through EFI_PEI_PCI_CFG2_PPI;
  // code on the emulator (the option ROM) through mechanism #1: a latch
  // written to 0xCF8 naming bus, device, function and register, then the
  // data port 0xCFC-0xCFF, and the configuration write it caused.
  EXPECT_FALSE(Where([](const json& e) { return e["kind"] == "pci-write" && e["actor"] == "module"; }).empty());
  const auto romWrites = Where([](const json& e) { return e["kind"] == "pci-write" && e["actor"] == "emulator"; });
  ASSERT_FALSE(romWrites.empty()) << "the default board's VGA BIOS programs its BARs";
  for (const json& write : romWrites) {
    const std::size_t seq = SeqOf(write);
    ASSERT_GE(seq, 2u);
    const json& data = (*events_)[seq - 1];
    const uint64_t reg = Hex(write["reg"]);
    EXPECT_EQ(data["kind"], "io-write") << data.dump();
    EXPECT_EQ(Hex(data["port"]), 0xCFC + (reg & 3)) << data.dump();
    EXPECT_EQ(data["value"], write["value"]) << data.dump();
    auto latch = std::find_if(events_->rbegin() + static_cast<std::ptrdiff_t>(events_->size() - seq),
                              events_->rend(),
                              [](const json& e) { return e["kind"] == "io-write" && e["port"] == "0xCF8"; });
    ASSERT_NE(latch, events_->rend()) << "no 0xCF8 latch before " << write.dump();
    const uint64_t expected = 0x80000000u | write["bus"].get<uint64_t>() << 16 |
                              write["device"].get<uint64_t>() << 11 | write["function"].get<uint64_t>() << 8 |
                              (reg & 0xFC);
    EXPECT_EQ(Hex((*latch)["value"]), expected) << write.dump();
  }
}

// Boots are compared by diffing their traces: a second run of the same board
// gives the same trace, byte for byte (the PEI Services pointer the module
// reads included).
TEST_F(Trace, IsTheSameFromRunToRun) {
  const std::string path = (*scratch_ / "again.jsonl").string();
  const ToolRun again = RunRvbench({"--json", "--trace", path}, *scratch_);
  ASSERT_EQ(again.exitCode, 0) << Describe(again);
  const std::string text = ReadText(path);
  if (text == *text_) return;
  const std::vector<std::string> first = Lines(*text_);
  const std::vector<std::string> second = Lines(text);
  std::size_t line = 0;
  while (line < first.size() && line < second.size() && first[line] == second[line]) ++line;
  ADD_FAILURE() << "the traces part at line " << line + 1 << ":\n  "
                << (line < first.size() ? first[line] : "(end)") << "\n  "
                << (line < second.size() ? second[line] : "(end)");
}

}  // namespace
