// The segments the PCI tree keeps for configuration cycles are the segments a
// fresh walk from bus 0 gives: every bus is resolved before each change (so
// the tree keeps a segment for all 256 of them), then every bus is compared
// with the walk after it. The changes are the bus-number writes a device
// search and a teardown make, renumberings that move a bridge's range off
// buses, onto them and over another bridge's, changes of one bridge and of
// several between two cycles, presets of bus numbers, and more changes
// between two cycles than the tree's log holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Pci/PciTree.h"
#include "Support/PciBuilders.h"

namespace bench {
namespace {

using support::AddFunction;
using support::BridgeIdentity;
using support::EndpointIdentity;
using support::kClassPciBridge;
using support::SetBusNumbers;

constexpr uint8_t kPrimaryBus = 0x18;
constexpr uint8_t kSecondaryBus = 0x19;
constexpr uint8_t kSubordinateBus = 0x1A;

void CollectBridges(PciBus& bus, std::vector<PciFunction*>& out) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    if (!slot.fn->IsBridge()) continue;
    out.push_back(slot.fn.get());
    CollectBridges(slot.fn->SecondaryBus(), out);
  }
}

// The device/function numbers in use on any segment, and one in use nowhere.
void CollectSlots(const PciBus& bus, std::set<std::pair<uint8_t, uint8_t>>& out) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    out.insert({slot.device, slot.function});
    if (slot.fn->IsBridge()) CollectSlots(slot.fn->SecondaryBus(), out);
  }
}

std::set<std::pair<uint8_t, uint8_t>> Slots(PciTree& tree) {
  std::set<std::pair<uint8_t, uint8_t>> slots{{31, 7}};
  CollectSlots(tree.Root(), slots);
  return slots;
}

// One location per bus: afterwards the tree keeps a segment for every bus.
void ResolveEveryBus(const PciTree& tree) {
  for (unsigned bus = 0; bus < 256; ++bus) (void)tree.Resolve({static_cast<uint8_t>(bus), 0, 0});
}

void ExpectResolveMatchesTheWalk(const PciTree& tree, const std::set<std::pair<uint8_t, uint8_t>>& slots,
                                 const std::string& step) {
  for (unsigned bus = 0; bus < 256; ++bus) {
    for (const auto& [device, function] : slots) {
      const PciLocation at{static_cast<uint8_t>(bus), device, function};
      ASSERT_EQ(tree.Resolve(at), tree.WalkResolve(at))
          << step << ": " << bus << ":" << unsigned{device} << "." << unsigned{function};
    }
  }
}

// The walk that gives each bus a new number with the subordinate open, then
// either closes it or gives the numbers back, as a device search does;
// leaves holds which bridges keep their numbers. Returns the last bus used.
uint8_t NumberAsASearchDoes(PciBus& bus, uint8_t own, uint8_t next,
                            const std::function<bool(const PciFunction&)>& leaves) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    if (!slot.fn->IsBridge() || next == 0xFF) continue;
    const uint8_t secondary = ++next;
    SetBusNumbers(*slot.fn, own, secondary, 0xFF);
    next = NumberAsASearchDoes(slot.fn->SecondaryBus(), secondary, next, leaves);
    if (leaves(*slot.fn)) {
      slot.fn->ConfigWrite(kSubordinateBus, 1, next);
    } else {
      SetBusNumbers(*slot.fn, 0, 0, 0);
      next = static_cast<uint8_t>(secondary - 1);
    }
  }
  return next;
}

// Depth first from 1 (plus shift), each subordinate the last bus below.
uint8_t NumberDepthFirst(PciBus& bus, uint8_t next, uint8_t shift) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    if (!slot.fn->IsBridge()) continue;
    const uint8_t secondary = next++;
    slot.fn->ConfigWrite(kSecondaryBus, 1, secondary + shift);
    next = NumberDepthFirst(slot.fn->SecondaryBus(), next, shift);
    slot.fn->ConfigWrite(kSubordinateBus, 1, next - 1 + shift);
  }
  return next;
}

using Change = std::function<void(PciTree&, const std::vector<PciFunction*>&)>;

struct Step {
  std::string name;
  Change apply;
};

// Each step on a tree whose every bus was resolved just before it.
void RunSteps(PciTree& tree, const std::vector<Step>& steps) {
  std::vector<PciFunction*> bridges;
  CollectBridges(tree.Root(), bridges);
  const std::set<std::pair<uint8_t, uint8_t>> slots = Slots(tree);
  ExpectResolveMatchesTheWalk(tree, slots, "as built");
  for (const Step& step : steps) {
    ResolveEveryBus(tree);
    step.apply(tree, bridges);
    ExpectResolveMatchesTheWalk(tree, slots, step.name);
    if (testing::Test::HasFatalFailure()) return;
  }
}

const std::vector<Step>& BoardSteps() {
  static const std::vector<Step> steps = {
      {"searched, every bridge given back",
       [](PciTree& t, const auto&) { NumberAsASearchDoes(t.Root(), 0, 0, [](const PciFunction&) { return false; }); }},
      {"searched, every bridge kept",
       [](PciTree& t, const auto&) { NumberAsASearchDoes(t.Root(), 0, 0, [](const PciFunction&) { return true; }); }},
      {"renumbered depth first", [](PciTree& t, const auto&) { NumberDepthFirst(t.Root(), 1, 0); }},
      {"renumbered four up", [](PciTree& t, const auto&) { NumberDepthFirst(t.Root(), 1, 4); }},
      {"every subordinate opened",
       [](PciTree&, const auto& bridges) {
         for (PciFunction* b : bridges) b->ConfigWrite(kSubordinateBus, 1, 0xFF);
       }},
      {"bridges given back, deepest first",
       [](PciTree&, const auto& bridges) {
         for (auto b = bridges.rbegin(); b != bridges.rend(); ++b) SetBusNumbers(**b, 0, 0, 0);
       }},
      {"searched, the first half of the bridges kept",
       [](PciTree& t, const auto& bridges) {
         const std::set<const PciFunction*> kept(bridges.begin(), bridges.begin() + bridges.size() / 2);
         NumberAsASearchDoes(t.Root(), 0, 0, [&](const PciFunction& b) { return kept.contains(&b); });
       }},
      {"every bridge on bus 1",
       [](PciTree&, const auto& bridges) {
         for (PciFunction* b : bridges) SetBusNumbers(*b, 0, 1, 1);
       }},
  };
  return steps;
}

std::vector<std::string> BoardNames() {
  std::vector<std::string> names;
  for (const BoardSpec& board : BuiltInBoards()) names.push_back(board.name);
  return names;
}

class KeptConfigRoute : public testing::TestWithParam<std::string> {};

TEST_P(KeptConfigRoute, MatchesAFreshWalkAfterEveryChange) {
  const auto machine = BuildMachine(*FindBuiltInBoard(GetParam()));
  RunSteps(machine->pci, BoardSteps());
}

INSTANTIATE_TEST_SUITE_P(BuiltInBoards, KeptConfigRoute, testing::ValuesIn(BoardNames()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Root bus: bridge A at 0:1.0 with an endpoint behind it, bridge B at 0:2.0
// with bridge C at its 0.0 and an endpoint behind C, an endpoint at 0:3.0.
class KeptConfigRouteFixture : public testing::Test {
 protected:
  KeptConfigRouteFixture()
      : a(AddFunction(tree.Root(), 1, 0, BridgeIdentity(kClassPciBridge, 0xAAAA))),
        b(AddFunction(tree.Root(), 2, 0, BridgeIdentity(kClassPciBridge, 0xBBBB))),
        c(AddFunction(b.SecondaryBus(), 0, 0, BridgeIdentity(kClassPciBridge, 0xCCCC))) {
    AddFunction(tree.Root(), 3, 0, EndpointIdentity(0x3030));
    AddFunction(a.SecondaryBus(), 0, 0, EndpointIdentity(0xA0A0));
    AddFunction(c.SecondaryBus(), 0, 0, EndpointIdentity(0xC0C0));
    SetBusNumbers(a, 0, 1, 1);
    SetBusNumbers(b, 0, 2, 3);
    SetBusNumbers(c, 2, 3, 3);
  }

  Trace trace;
  PciTree tree{trace};
  PciFunction& a;
  PciFunction& b;
  PciFunction& c;
};

TEST_F(KeptConfigRouteFixture, EachKindOfChangeReachesTheKeptSegments) {
  ASSERT_EQ(tree.Resolve({1, 0, 0}), a.SecondaryBus().At(0, 0));
  ASSERT_EQ(tree.Resolve({3, 0, 0}), c.SecondaryBus().At(0, 0));
  const std::vector<Step> steps = {
      // Bus 1 loses its bridge (the range before), bus 5 gains one (after).
      {"A moved from bus 1 to bus 5", [this](PciTree&, const auto&) { SetBusNumbers(a, 0, 5, 5); }},
      {"B's range widened over bus 5 behind A",
       [this](PciTree&, const auto&) { b.ConfigWrite(kSubordinateBus, 1, 6); }},
      {"A's range opened over B's buses",
       [this](PciTree&, const auto&) {
         a.ConfigWrite(kSecondaryBus, 1, 2);
         a.ConfigWrite(kSubordinateBus, 1, 0xFF);
       }},
      {"A given back", [this](PciTree&, const auto&) { SetBusNumbers(a, 0, 0, 0); }},
      {"B narrowed to its own bus", [this](PciTree&, const auto&) { b.ConfigWrite(kSubordinateBus, 1, 2); }},
      // Bus 3 no longer passes B, whatever C behind it forwards.
      {"C's range widened behind B", [this](PciTree&, const auto&) { c.ConfigWrite(kSubordinateBus, 1, 4); }},
      {"C's numbers below B's bus", [this](PciTree&, const auto&) { SetBusNumbers(c, 2, 1, 2); }},
      {"B and C numbered through the tree",
       [this](PciTree& t, const auto&) {
         t.ConfigWrite({0, 2, 0}, kSubordinateBus, 1, 4, Actor::Module);
         t.ConfigWrite({2, 0, 0}, kSecondaryBus, 2, 0x0403, Actor::Module);
       }},
      // Presets bypass the write semantics and the log.
      // Two bridges on different segments.
      {"A and C renumbered between two cycles",
       [this](PciTree&, const auto&) {
         SetBusNumbers(a, 0, 13, 13);
         c.ConfigWrite(kSubordinateBus, 1, 3);
       }},
      {"A's numbers preset", [this](PciTree&, const auto&) { a.Preset(kSecondaryBus, 2, 0x0707); }},
      {"A moved, then its range changed more times than the log holds",
       [this](PciTree&, const auto&) {
         SetBusNumbers(a, 0, 11, 11);
         for (unsigned i = 0; i < 2 * PciFunction::kBusNumberChangesKept; ++i) {
           a.ConfigWrite(kSubordinateBus, 1, i % 2 == 0 ? 12 : 11);
         }
       }},
      {"A moved, then more changes elsewhere than the log holds",
       [this](PciTree&, const auto&) {
         SetBusNumbers(a, 0, 9, 9);
         for (unsigned i = 0; i < 2 * PciFunction::kBusNumberChangesKept; ++i) {
           b.ConfigWrite(kSubordinateBus, 1, i % 2 == 0 ? 5 : 4);
         }
       }},
  };
  RunSteps(tree, steps);
}

// A chain of bridges numbered as the search numbers it, past the last bus
// number, and taken apart deepest first.
TEST(KeptConfigRouteChain, MatchesAFreshWalkOnAChainPastTheLastBus) {
  Trace trace;
  PciTree tree{trace};
  PciBus* bus = &tree.Root();
  for (unsigned level = 0; level < 260; ++level) {
    AddFunction(*bus, 1, 0, EndpointIdentity(0x1000));
    bus = &AddFunction(*bus, 0, 0, BridgeIdentity(kClassPciBridge, 0x2000)).SecondaryBus();
  }
  const std::vector<Step> steps = {
      {"searched, kept", [](PciTree& t, const auto&) {
         NumberAsASearchDoes(t.Root(), 0, 0, [](const PciFunction&) { return true; });
       }},
      {"every third bridge given back, deepest first",
       [](PciTree&, const auto& bridges) {
         for (std::size_t i = bridges.size(); i-- > 0;) {
           if (i % 3 == 0) SetBusNumbers(*bridges[i], 0, 0, 0);
         }
       }},
      {"searched, given back", [](PciTree& t, const auto&) {
         NumberAsASearchDoes(t.Root(), 0, 0, [](const PciFunction&) { return false; });
       }},
  };
  RunSteps(tree, steps);
}

}  // namespace
}  // namespace bench
