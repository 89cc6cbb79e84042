// The report's table of hardware accesses: per event kind and actor how many
// events the trace holds, in order of kind name and then actor name, whatever
// order the events came in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bench/Trace/Trace.h"
#include "Report.h"

namespace {

using bench::Actor;
using bench::Event;
using bench::EventKind;

struct CountsCase {
  const char* name;
  std::vector<Event> events;
  const char* expected;  // the counts as compact JSON
};

Event Of(EventKind kind, Actor actor) { return Event{.kind = kind, .actor = actor}; }

const CountsCase kCountsCases[] = {
    {"EmptyTrace", {}, "{}"},
    {"SortedByKindNameThenActorName",
     {Of(EventKind::PciConfigRead, Actor::Bench), Of(EventKind::IoWrite, Actor::Module),
      Of(EventKind::CallStart, Actor::Module), Of(EventKind::IoWrite, Actor::Emulator),
      Of(EventKind::CallStart, Actor::Module), Of(EventKind::IoWrite, Actor::Module)},
     R"({"call":{"module":2},"io-write":{"emulator":1,"module":2},"pci-read":{"bench":1}})"},
    {"KindsOutsideTheListShareTheirName",
     {Of(static_cast<EventKind>(200), Actor::Module), Of(EventKind::Wbinvd, Actor::Module),
      Of(static_cast<EventKind>(201), Actor::Module), Of(static_cast<EventKind>(201), Actor::Bench)},
     R"({"unknown":{"bench":1,"module":2},"wbinvd":{"module":1}})"},
    {"ActorsOutsideTheListShareTheirName",
     {Of(EventKind::MsrRead, static_cast<Actor>(3)), Of(EventKind::MsrRead, static_cast<Actor>(250)),
      Of(EventKind::MsrRead, Actor::Emulator)},
     R"({"msr-read":{"emulator":1,"unknown":2}})"},
};

class AccessCounts : public ::testing::TestWithParam<CountsCase> {};

TEST_P(AccessCounts, CountEachKindByEachActorInNameOrder) {
  bench::Trace trace;
  for (const Event& event : GetParam().events) trace.Record(event);
  EXPECT_EQ(rvbench::AccessCounts(trace).dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Report, AccessCounts, ::testing::ValuesIn(kCountsCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
