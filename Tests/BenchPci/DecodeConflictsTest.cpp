// Decoders that answer the same addresses on one bus segment: which overlaps
// are a fault (two BARs, a BAR and a ROM, a window and a BAR beside it) and
// which are not (a window and what lies behind it, a decoder that is off, one
// parked beyond the processor's reach); and the machine that records them.
#include "Bench/Pci/DecodeConflicts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Bench/Machine.h"
#include "Bench/Trace/TraceJson.h"
#include "Support/PciBuilders.h"

namespace bench {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint16_t kIoAndMemory = 0x0003;

std::vector<std::string> Described(const PciBus& root) {
  std::vector<std::string> lines;
  for (const DecodeConflict& conflict : FindDecodeConflicts(root)) lines.push_back(Describe(conflict));
  return lines;
}

// A bridge at 0:2.0 numbered 0/1/1 forwarding memory 0xF0000000-0xF0FFFFFF,
// decoding.
PciFunction& ForwardingBridge(PciBus& root) {
  PciFunction& bridge = support::AddBridge(root, 2, 0);
  support::SetBusNumbers(bridge, 0, 1, 1);
  bridge.ConfigWrite(0x20, 2, 0xF000);
  bridge.ConfigWrite(0x22, 2, 0xF0F0);
  bridge.ConfigWrite(0x04, 2, kIoAndMemory);
  return bridge;
}

struct ConflictCase {
  const char* name;
  std::function<void(PciBus& root)> build;
  std::vector<std::string> expected;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class DecodeConflictCases : public testing::TestWithParam<ConflictCase> {};

TEST_P(DecodeConflictCases, AreFoundAsHardwareWouldSeeThem) {
  PciBus root;
  GetParam().build(root);
  EXPECT_EQ(Described(root), GetParam().expected);
}

const ConflictCase kConflictCases[] = {
    {"TwoEndpointsOverOneAddress",
     [](PciBus& root) {
       for (uint8_t device : {3, 4}) {
         PciFunction& fn = support::AddVga(root, device, 0, {{0, support::MemBar32(1u << 20)}});
         fn.ConfigWrite(0x10, 4, 0xF6000000);
         fn.ConfigWrite(0x04, 2, kIoAndMemory);
       }
     },
     {"memory 0xF6000000-0xF60FFFFF decoded by 00:03.0 BAR0 (0xF6000000-0xF60FFFFF) and "
      "00:04.0 BAR0 (0xF6000000-0xF60FFFFF)"}},
    {"TheSameWithOneMemoryDecodeOff",
     [](PciBus& root) {
       for (uint8_t device : {3, 4}) {
         PciFunction& fn = support::AddVga(root, device, 0, {{0, support::MemBar32(1u << 20)}});
         fn.ConfigWrite(0x10, 4, 0xF6000000);
         fn.ConfigWrite(0x04, 2, device == 3 ? kIoAndMemory : 0x0001);
       }
     },
     {}},
    // A 128 MiB BAR written 0xF6000000 decodes from 0xF0000000, over an
    // 8 MiB BAR of the same controller there.
    {"TwoBarsOfOneController",
     [](PciBus& root) {
       PciFunction& fn = support::AddVga(
           root, 3, 0, {{0, support::MemBar32(128u << 20)}, {1, support::MemBar32(8u << 20, true)}});
       fn.ConfigWrite(0x10, 4, 0xF6000000);
       fn.ConfigWrite(0x14, 4, 0xF0000000);
       fn.ConfigWrite(0x04, 2, kIoAndMemory);
     },
     {"memory 0xF0000000-0xF07FFFFF decoded by 00:03.0 BAR0 (0xF0000000-0xF7FFFFFF) and "
      "00:03.0 BAR1 (0xF0000000-0xF07FFFFF)"}},
    {"AnEnabledRomOverABarOfItsController",
     [](PciBus& root) {
       PciFunction& fn = support::AddVga(root, 3, 0, {{0, support::MemBar32(1u << 20)}});
       fn.SetExpansionRom(std::vector<uint8_t>(0x8000, 0x55), 0x10000);
       fn.ConfigWrite(0x10, 4, 0xF6000000);
       fn.ConfigWrite(0x30, 4, 0xF6080001);
       fn.ConfigWrite(0x04, 2, kIoAndMemory);
     },
     {"memory 0xF6080000-0xF608FFFF decoded by 00:03.0 BAR0 (0xF6000000-0xF60FFFFF) and "
      "00:03.0 expansion ROM (0xF6080000-0xF608FFFF)"}},
    {"TheSameRomDisabled",
     [](PciBus& root) {
       PciFunction& fn = support::AddVga(root, 3, 0, {{0, support::MemBar32(1u << 20)}});
       fn.SetExpansionRom(std::vector<uint8_t>(0x8000, 0x55), 0x10000);
       fn.ConfigWrite(0x10, 4, 0xF6000000);
       fn.ConfigWrite(0x30, 4, 0xF6080000);
       fn.ConfigWrite(0x04, 2, kIoAndMemory);
     },
     {}},
    {"AWindowAndTheBarBehindIt",
     [](PciBus& root) {
       PciFunction& bridge = ForwardingBridge(root);
       PciFunction& gpu = support::AddVga(bridge.SecondaryBus(), 0, 0, {{0, support::MemBar32(1u << 20)}});
       gpu.ConfigWrite(0x10, 4, 0xF0000000);
       gpu.ConfigWrite(0x04, 2, kIoAndMemory);
     },
     {}},
    {"AWindowAndABarBesideIt",
     [](PciBus& root) {
       ForwardingBridge(root);
       PciFunction& fn = support::AddVga(root, 5, 0, {{0, support::MemBar32(1u << 20)}});
       fn.ConfigWrite(0x10, 4, 0xF0800000);
       fn.ConfigWrite(0x04, 2, kIoAndMemory);
     },
     {"memory 0xF0800000-0xF08FFFFF decoded by 00:02.0 memory window (0xF0000000-0xF0FFFFFF) "
      "and 00:05.0 BAR0 (0xF0800000-0xF08FFFFF)"}},
    // One forwarder: a bridge's two memory windows may overlap.
    {"TheTwoMemoryWindowsOfOneBridge",
     [](PciBus& root) {
       PciFunction& bridge = ForwardingBridge(root);
       bridge.ConfigWrite(0x24, 2, 0xF000);
       bridge.ConfigWrite(0x26, 2, 0xF7F0);
     },
     {}},
    {"TwoBarsBehindABridge",
     [](PciBus& root) {
       PciFunction& bridge = ForwardingBridge(root);
       for (uint8_t device : {0, 1}) {
         PciFunction& fn =
             support::AddVga(bridge.SecondaryBus(), device, 0, {{0, support::MemBar32(1u << 20)}});
         fn.ConfigWrite(0x10, 4, 0xF0000000);
         fn.ConfigWrite(0x04, 2, kIoAndMemory);
       }
     },
     {"memory 0xF0000000-0xF00FFFFF decoded by 01:00.0 BAR0 (0xF0000000-0xF00FFFFF) and "
      "01:01.0 BAR0 (0xF0000000-0xF00FFFFF)"}},
    {"TwoIoBarsOverOnePort",
     [](PciBus& root) {
       PciFunction& a = support::AddVga(root, 3, 0, {{0, support::IoBar16(256)}});
       PciFunction& b = support::AddVga(root, 4, 0, {{0, support::IoBar(16)}});
       a.ConfigWrite(0x10, 4, 0xFF00);
       b.ConfigWrite(0x10, 4, 0xFFF0);
       a.ConfigWrite(0x04, 2, 0x0001);
       b.ConfigWrite(0x04, 2, 0x0001);
     },
     {"ports 0xFFF0-0xFFFF decoded by 00:03.0 BAR0 (0xFF00-0xFFFF) and 00:04.0 BAR0 "
      "(0xFFF0-0xFFFF)"}},
    // Two 32-bit I/O BARs parked at their masks, above every port.
    {"IoBarsParkedAboveThePortSpace",
     [](PciBus& root) {
       PciFunction& fn = support::AddVga(root, 3, 0, {{0, support::IoBar(256)}, {1, support::IoBar(256)}});
       fn.ConfigWrite(0x10, 4, 0xFFFFFF00);
       fn.ConfigWrite(0x14, 4, 0xFFFFFF00);
       fn.ConfigWrite(0x04, 2, 0x0001);
     },
     {}},
    // An I/O window on the root bus over an I/O BAR there.
    {"AnIoWindowAndAnIoBarBesideIt",
     [](PciBus& root) {
       PciFunction& bridge = ForwardingBridge(root);
       bridge.ConfigWrite(0x1C, 1, 0xE0);
       bridge.ConfigWrite(0x1D, 1, 0xF0);
       PciFunction& fn = support::AddVga(root, 1, 0, {{0, support::IoBar16(256)}});
       fn.ConfigWrite(0x10, 4, 0xFF00);
       fn.ConfigWrite(0x04, 2, 0x0001);
     },
     {"ports 0xFF00-0xFFFF decoded by 00:02.0 I/O window (0xE000-0xFFFF) and 00:01.0 BAR0 "
      "(0xFF00-0xFFFF)"}},
};

INSTANTIATE_TEST_SUITE_P(Segments, DecodeConflictCases, testing::ValuesIn(kConflictCases),
                         [](const testing::TestParamInfo<ConflictCase>& p) { return std::string(p.param.name); });

// Two controllers on the root bus over one MiB.
void BuildConflict(Machine& machine) {
  for (uint8_t device : {3, 4}) {
    PciFunction& fn = support::AddVga(machine.pci.Root(), device, 0, {{0, support::MemBar32(1u << 20)}});
    fn.ConfigWrite(0x10, 4, 0xF6000000);
    fn.ConfigWrite(0x04, 2, kIoAndMemory);
  }
}

TEST(MachineDecodeConflicts, AreRecordedOnceInTheTraceAndUntilTaken) {
  Machine machine;
  BuildConflict(machine);

  const std::vector<DecodeConflict> found = machine.CheckDecoders();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(machine.CheckDecoders().empty()) << "a conflict is recorded once";
  const std::vector<Event> events = machine.trace.Of(EventKind::DecodeConflict);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, Actor::Bench);
  const nlohmann::ordered_json json = EventToJson(events[0], 0);
  EXPECT_EQ(json["kind"], "decode-conflict");
  EXPECT_EQ(json["space"], "memory");
  EXPECT_EQ(json["first"], "0xF6000000");
  EXPECT_EQ(json["last"], "0xF60FFFFF");
  EXPECT_EQ(json["description"], Describe(found[0]));

  EXPECT_EQ(machine.DecodeConflicts().size(), 1u);
  EXPECT_EQ(machine.TakeDecodeConflicts(), found);
  EXPECT_THAT(machine.DecodeConflicts(), IsEmpty());
}

TEST(MachineDecodeConflicts, UntakenAtTheEndAreReported) {
  std::vector<std::string> reported;
  const UnhandledConflictHandler previous =
      SetUnhandledConflictHandler([&reported](const std::string& description) { reported.push_back(description); });
  {
    // Found only by the machine's own check as it ends.
    Machine machine;
    BuildConflict(machine);
  }
  {
    Machine taken;
    BuildConflict(taken);
    taken.CheckDecoders();
    taken.TakeDecodeConflicts();
  }
  SetUnhandledConflictHandler(previous);
  EXPECT_THAT(reported, ElementsAre("memory 0xF6000000-0xF60FFFFF decoded by 00:03.0 BAR0 "
                                    "(0xF6000000-0xF60FFFFF) and 00:04.0 BAR0 (0xF6000000-0xF60FFFFF)\n"));
}

}  // namespace
}  // namespace bench
