// The trace as JSON Lines: each line is the event's JSON object in compact
// form, for every kind of event and for values outside the named ones, and a
// long trace is written whole, line for line.
#include "Bench/Trace/TraceJson.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Bench/Emulator/X86Emulator.h"

namespace bench {
namespace {

struct LineCase {
  const char* name;
  Event event;
};

Event Make(EventKind kind, Actor actor, uint64_t address, uint64_t value, uint64_t extra) {
  Event event;
  event.kind = kind;
  event.actor = actor;
  event.width = 4;
  event.service = PeiServiceId::LocatePpi;
  event.pci = {0x12, 0x1F, 7};
  event.reg = 0x19C;
  event.address = address;
  event.value = value;
  event.extra = extra;
  return event;
}

const LineCase kLineCases[] = {
    {"PciRead", Make(EventKind::PciConfigRead, Actor::Module, 0, 0xFFFFFFFF, 0)},
    {"PciWrite", Make(EventKind::PciConfigWrite, Actor::Emulator, 0, 0x1234, 0)},
    {"PciModify", Make(EventKind::PciConfigModify, Actor::Module, 0, 0x7, 0xF0)},
    {"MsrRead", Make(EventKind::MsrRead, Actor::Module, 0xC001001A, 0xFFFFFFFFFFFFFFFF, 0)},
    {"MsrWrite", Make(EventKind::MsrWrite, Actor::Module, 0xC0010010, 0x1E1E1E1E1E1E1E1E, 0)},
    {"MsrFaultRead", Make(EventKind::MsrFault, Actor::Module, 0xC0010010, 0, 0)},
    {"MsrFaultWrite", Make(EventKind::MsrFault, Actor::Emulator, 0x268, 0x1E1E1E1E1E1E1E1E, 1)},
    {"Cr0Read", Make(EventKind::Cr0Read, Actor::Module, 0, 0x60000011, 0)},
    {"Cr0Write", Make(EventKind::Cr0Write, Actor::Module, 0, 0x11, 0)},
    {"Wbinvd", Make(EventKind::Wbinvd, Actor::Module, 0, 0, 0)},
    {"Cpuid", Make(EventKind::Cpuid, Actor::Module, 0x80000001, 0x00800F11, 2)},
    {"Sidt", Make(EventKind::ReadIdtr, Actor::Module, 0, 0x1000800, 0)},
    {"IoRead", Make(EventKind::IoRead, Actor::Emulator, 0x3DA, 0x9, 0)},
    {"IoWrite", Make(EventKind::IoWrite, Actor::Emulator, 0x80, 0xA5, 0)},
    {"MemRead", Make(EventKind::MemRead, Actor::Module, 0xFED81682, 0x1, 0)},
    {"MemWrite", Make(EventKind::MemWrite, Actor::Module, 0xB8000, 0x0741, 0)},
    {"MemFill", Make(EventKind::MemFill, Actor::Module, 0xC0000, 0, 0x20000)},
    {"MemCopy", Make(EventKind::MemCopy, Actor::Module, 0xC0000, 0xFFF00000, 0x9C00)},
    {"Call", Make(EventKind::CallStart, Actor::Module, 0x1000, 0x100, 0)},
    {"CallEndHung", Make(EventKind::CallEnd, Actor::Module, 0x1000, 0, static_cast<uint64_t>(CallOutcome::Hung))},
    {"CallEndUnknownOutcome", Make(EventKind::CallEnd, Actor::Module, 0x1000, 0, 200)},
    {"PeiServiceNotFound", Make(EventKind::PeiService, Actor::Bench, 0, 0x8000000E, 0)},
    {"PeiServiceUnnamedStatus", Make(EventKind::PeiService, Actor::Module, 0, 0x1234, 0)},
    {"UnknownKindAndActor", Make(static_cast<EventKind>(200), static_cast<Actor>(9), 1, 2, 3)},
};

class JsonLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(JsonLine, IsTheEventsObjectInCompactForm) {
  EXPECT_EQ(EventToJsonLine(GetParam().event, 41), EventToJson(GetParam().event, 41).dump());
}

INSTANTIATE_TEST_SUITE_P(Trace, JsonLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The form readers of a trace rely on, written out: counts as numbers,
// values as "0x" and capital hex digits without leading zeros.
struct WrittenCase {
  const char* name;
  Event event;
  const char* line;
};

Event ConfigurationRead() {
  Event event = Make(EventKind::PciConfigRead, Actor::Emulator, 0, 0xFF, 0);
  event.pci = {1, 2, 3};
  event.reg = 0x3C;
  event.width = 1;
  return event;
}

const WrittenCase kWrittenCases[] = {
    {"ConfigurationRead", ConfigurationRead(),
     R"({"seq":7,"kind":"pci-read","actor":"emulator","bus":1,"device":2,"function":3,)"
     R"("reg":"0x3C","width":1,"value":"0xFF"})"},
    {"ZeroAndLargestValue", Make(EventKind::MsrWrite, Actor::Module, 0, 0xFFFFFFFFFFFFFFFF, 0),
     R"({"seq":7,"kind":"msr-write","actor":"module","msr":"0x0","value":"0xFFFFFFFFFFFFFFFF"})"},
    {"MsrFaultOfARead", Make(EventKind::MsrFault, Actor::Module, 0xC0010010, 0, 0),
     R"({"seq":7,"kind":"msr-fault","actor":"module","msr":"0xC0010010","access":"rdmsr","exception":"#GP"})"},
    {"MsrFaultOfAWrite", Make(EventKind::MsrFault, Actor::Emulator, 0x268, 0x1E1E1E1E1E1E1E1E, 1),
     R"({"seq":7,"kind":"msr-fault","actor":"emulator","msr":"0x268","access":"wrmsr",)"
     R"("value":"0x1E1E1E1E1E1E1E1E","exception":"#GP"})"},
    {"FillOfAMebibyte", Make(EventKind::MemFill, Actor::Module, 0xABCDEF01, 0x5A, 0x100000),
     R"({"seq":7,"kind":"mem-fill","actor":"module","address":"0xABCDEF01","length":1048576,"value":"0x5A"})"},
    {"PeiService", Make(EventKind::PeiService, Actor::Bench, 0, 0x8000000E, 0),
     R"({"seq":7,"kind":"pei-service","actor":"bench","service":"LocatePpi","status":"EFI_NOT_FOUND",)"
     R"("status-code":"0x8000000E"})"},
};

class WrittenLine : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenLine, ReadsAsDocumented) { EXPECT_EQ(EventToJsonLine(GetParam().event, 7), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(Trace, WrittenLine, ::testing::ValuesIn(kWrittenCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Far more lines than one block of output: every one arrives, in order.
TEST(JsonLines, ALongTraceIsWrittenLineForLine) {
  Trace trace;
  std::string expected;
  for (std::size_t i = 0; i < 5000; ++i) {
    const Event event = kLineCases[i % std::size(kLineCases)].event;
    trace.Record(event);
    expected += EventToJson(event, i).dump() + "\n";
  }
  std::ostringstream out;
  WriteJsonLines(trace, out);
  ASSERT_GT(expected.size(), std::size_t{64} << 10) << "the trace spans several blocks";
  EXPECT_EQ(out.str(), expected);
}

TEST(JsonLines, AnEmptyTraceWritesNothing) {
  std::ostringstream out;
  WriteJsonLines(Trace{}, out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace bench
