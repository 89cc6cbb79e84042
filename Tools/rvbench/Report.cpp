#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "Bench/Status.h"
#include "Bench/Vga/ScreenRender.h"
#include "PiHob.h"

namespace rvbench {
namespace {

std::string Hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Location(const bench::PciLocation& at) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", at.bus, at.device, at.function);
  return text;
}

std::string StatusText(EFI_STATUS status) {
  return bench::StatusName(status) + " (" + Hex(status, 8) + ")";
}

std::string_view HobTypeName(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF: return "handoff";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return "memory-allocation";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return "resource-descriptor";
    case EFI_HOB_TYPE_GUID_EXTENSION: return "guid-extension";
    case EFI_HOB_TYPE_FV: return "firmware-volume";
    case EFI_HOB_TYPE_END_OF_HOB_LIST: return "end-of-list";
    default: return "other";
  }
}

std::string_view CpuName(bench::CpuModel model) {
  switch (model) {
    case bench::CpuModel::AmdFamily15h: return "amd-15h";
    case bench::CpuModel::AmdFamily17h: return "amd-17h";
    case bench::CpuModel::AmdFamily19h: return "amd-19h";
    case bench::CpuModel::AmdFamily10h: return "amd-10h";
    case bench::CpuModel::IntelCore: return "intel";
  }
  return "unknown";
}

struct MemoryAllocation {
  uint64_t base;
  uint64_t length;
  uint32_t type;
};

MemoryAllocation ReadAllocation(const bench::Machine& machine, uint32_t hob) {
  auto& memory = const_cast<bench::PhysicalMemory&>(machine.memory);
  return {memory.Read(hob + 24, 8), memory.Read(hob + 32, 8),
          static_cast<uint32_t>(memory.Read(hob + 40, 4))};
}

// The same wrong call made many times (a loop over every device) is one
// line: the faults in the order of their first call, with how often each was
// made.
std::vector<std::pair<bench::ServicesFault, uint64_t>> GroupFaults(
    const std::vector<bench::ServicesFault>& faults) {
  std::vector<std::pair<bench::ServicesFault, uint64_t>> groups;
  for (const bench::ServicesFault& fault : faults) {
    const auto same = std::find_if(groups.begin(), groups.end(),
                                   [&fault](const auto& group) { return group.first == fault; });
    if (same != groups.end()) {
      ++same->second;
    } else {
      groups.emplace_back(fault, 1);
    }
  }
  return groups;
}

}  // namespace

nlohmann::ordered_json AccessCounts(const bench::Trace& trace) {
  // Counted by the values of kind and actor, then listed by their names, in
  // order of kind and then actor. Every actor past the three known ones is
  // named "unknown", so they share the last column.
  constexpr std::size_t kKinds = std::size_t{UINT8_MAX} + 1;
  constexpr std::size_t kActors = 4;
  static_assert(sizeof(bench::EventKind) == 1);
  const auto column = [](bench::Actor actor) { return std::min(static_cast<std::size_t>(actor), kActors - 1); };
  std::vector<uint64_t> counts(kKinds * kActors);
  for (const bench::Event& event : trace.Events()) {
    ++counts[static_cast<std::size_t>(event.kind) * kActors + column(event.actor)];
  }
  struct Row {
    std::string_view kind;
    std::string_view actor;
    uint64_t count;
  };
  std::vector<Row> rows;
  for (std::size_t index = 0; index < counts.size(); ++index) {
    if (counts[index] == 0) continue;
    rows.push_back({bench::ToString(static_cast<bench::EventKind>(index / kActors)),
                    bench::ToString(static_cast<bench::Actor>(index % kActors)), counts[index]});
  }
  std::ranges::sort(rows, {}, [](const Row& row) { return std::pair(row.kind, row.actor); });
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Row& row : rows) {
    // Kinds past the known ones share the name "unknown" and so one count.
    nlohmann::ordered_json& count = j[std::string(row.kind)][std::string(row.actor)];
    count = (count.is_null() ? 0 : count.get<uint64_t>()) + row.count;
  }
  return j;
}

nlohmann::ordered_json Summary(const bench::BoardSpec& board, const bench::Machine& machine,
                               const bench::RecoveryBootReport& report) {
  nlohmann::ordered_json j;
  j["board"] = board.name;
  j["cpu"] = std::string(CpuName(board.machine.cpu));
  j["boot-mode"] = Hex(board.machine.bootMode);
  auto step = [](EFI_STATUS status) {
    return nlohmann::ordered_json{{"status", bench::StatusName(status)}, {"code", Hex(status, 8)}};
  };
  j["entry-point"] = step(report.entryPoint);
  j["ppi-installed"] = report.ppiInstalled;
  j["init-video"] = report.initVideo ? step(*report.initVideo) : nlohmann::ordered_json();
  j["print-string"] = report.printString ? step(*report.printString) : nlohmann::ordered_json();
  j["end-of-pei"] = step(report.endOfPei);
  nlohmann::ordered_json unfinished = nlohmann::ordered_json::array();
  for (const bench::UnfinishedCall& call : report.unfinishedCalls) {
    unfinished.push_back({{"address", Hex(call.address)}, {"outcome", std::string(bench::ToString(call.outcome))}});
  }
  j["unfinished-calls"] = unfinished;
  nlohmann::ordered_json faults = nlohmann::ordered_json::array();
  for (const auto& [fault, calls] : GroupFaults(report.servicesFaults)) {
    faults.push_back({{"service", fault.service}, {"received", Hex(fault.received)},
                      {"expected", Hex(fault.expected)}, {"calls", calls}});
  }
  j["services-faults"] = faults;
  nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
  for (const bench::DecodeConflict& conflict : report.decodeConflicts) {
    conflicts.push_back({{"space", conflict.space == bench::DecodeSpace::Io ? "io" : "memory"},
                         {"first", Hex(conflict.OverlapFirst())},
                         {"last", Hex(conflict.OverlapLast())},
                         {"description", bench::Describe(conflict)}});
  }
  j["decode-conflicts"] = conflicts;
  j["display-works"] = report.DisplayWorks();
  j["message-on-screen"] = report.messageOnScreen ? nlohmann::ordered_json(*report.messageOnScreen) : nullptr;
  j["blank-screen-reasons"] = report.blankScreenReasons;
  if (report.display) j["display-controller"] = Location(*report.display);
  if (report.screen) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (unsigned row = 0; row < bench::TextScreen::kRows; ++row) rows.push_back(report.screen->RowText(row));
    j["screen"] = rows;
  }
  nlohmann::ordered_json post = nlohmann::ordered_json::array();
  for (uint32_t code : machine.io.PostCodes()) post.push_back(Hex(code, 4));
  j["post-codes"] = post;
  nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
  for (const bench::HobRecord& hob : machine.pei.Hobs()) {
    nlohmann::ordered_json h{{"address", Hex(hob.address)}, {"type", std::string(HobTypeName(hob.type))}, {"length", hob.length}};
    if (hob.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && hob.length >= 48) {
      const MemoryAllocation allocation = ReadAllocation(machine, hob.address);
      h["memory-base"] = Hex(allocation.base);
      h["memory-length"] = Hex(allocation.length);
      h["memory-type"] = allocation.type;
    }
    hobs.push_back(h);
  }
  j["hobs"] = hobs;
  j["vga-bios-console"] = machine.io.DebugConsole();
  j["accesses"] = AccessCounts(machine.trace);
  j["emulator-instructions"] = machine.emulator.TotalInstructions();
  return j;
}

void PrintReport(std::ostream& out, const bench::BoardSpec& board, const bench::Machine& machine,
                 const bench::RecoveryBootReport& report, const ReportOptions& options) {
  out << "Board " << board.name << " (" << CpuName(board.machine.cpu) << ", boot mode "
      << Hex(board.machine.bootMode) << ")";
  if (!board.description.empty()) out << ": " << board.description;
  out << "\n\n";
  out << "  entry point      " << StatusText(report.entryPoint) << "\n";
  if (!report.ppiInstalled) {
    out << "  PEI_RECOVERY_VIDEO_PPI was not installed (the module publishes it in recovery boot, 0x20, only)\n";
  } else {
    out << "  InitVideo        " << StatusText(*report.initVideo);
    if (report.display) out << "   display controller " << Location(*report.display);
    out << "\n  PrintString      " << StatusText(*report.printString) << "\n";
  }
  out << "  end of PEI       " << StatusText(report.endOfPei) << "\n";
  for (const bench::UnfinishedCall& call : report.unfinishedCalls) {
    out << "  call to " << Hex(call.address, 8) << " did not return: " << bench::ToString(call.outcome);
    if (call.outcome == bench::CallOutcome::Hung) out << " (instruction budget exhausted; see --budget)";
    out << "; on the board the processor would be stuck here\n";
  }
  for (const auto& [fault, calls] : GroupFaults(report.servicesFaults)) {
    out << "  wrong PEI Services pointer: " << bench::Describe(fault) << " (refused; " << calls
        << (calls == 1 ? " call" : " calls") << ")\n";
  }
  for (const bench::DecodeConflict& conflict : report.decodeConflicts) {
    out << "  decode conflict: " << bench::Describe(conflict)
        << "; on the board both would answer, here the first in walk order does\n";
  }
  out << "\n";

  if (report.screen) {
    out << "Screen after PrintString (the end of PEI scrubs it):\n";
    const auto palette = report.controller->TextPalette();
    out << bench::RenderAnsi(*report.screen, palette, options.colour) << "\n";
    if (report.messageOnScreen == false || !report.blankScreenReasons.empty()) {
      out << "The message is not on the screen:\n";
      for (const std::string& reason : report.blankScreenReasons) out << "  - " << reason << "\n";
      out << "\n";
    }
  } else {
    out << "No screen: the module recorded no display controller.\n\n";
  }

  out << "POST codes:       ";
  if (machine.io.PostCodes().empty()) out << "none";
  for (uint32_t code : machine.io.PostCodes()) out << Hex(code, 4) << " ";
  out << "\n";

  out << "HOBs:\n";
  for (const bench::HobRecord& hob : machine.pei.Hobs()) {
    out << "  " << Hex(hob.address, 8) << "  " << HobTypeName(hob.type) << ", " << hob.length << " bytes";
    if (hob.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && hob.length >= 48) {
      const MemoryAllocation allocation = ReadAllocation(machine, hob.address);
      out << ": base " << Hex(allocation.base, 8) << " length " << Hex(allocation.length)
          << " memory type " << allocation.type;
    }
    out << "\n";
  }

  const std::string& console = machine.io.DebugConsole();
  out << "VGA BIOS debug console (ports 0x402/0x500):" << (console.empty() ? " empty\n" : "\n");
  if (!console.empty()) {
    std::string line;
    for (char c : console) {
      if (c == '\n') {
        out << "  | " << line << "\n";
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    if (!line.empty()) out << "  | " << line << "\n";
  }

  out << "Hardware accesses (module / emulator / bench):\n";
  const nlohmann::ordered_json counts = AccessCounts(machine.trace);
  for (const auto& [kind, byActor] : counts.items()) {
    char row[96];
    std::snprintf(row, sizeof row, "  %-12s %8llu / %8llu / %8llu\n", kind.c_str(),
                  static_cast<unsigned long long>(byActor.value("module", 0ull)),
                  static_cast<unsigned long long>(byActor.value("emulator", 0ull)),
                  static_cast<unsigned long long>(byActor.value("bench", 0ull)));
    out << row;
  }
  out << "Emulator: " << machine.emulator.TotalInstructions() << " instructions\n";
}

}  // namespace rvbench
