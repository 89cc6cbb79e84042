#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "Bench/Board/BoardToml.h"
#include "Bench/HexText.h"
#include "Bench/Status.h"
#include "Bench/Vga/ScreenRender.h"
#include "PiHob.h"

namespace rvbench {
namespace {

using bench::Hex;

std::string StatusText(EFI_STATUS status) {
  return bench::StatusName(status) + " (" + Hex(status, 8) + ")";
}

}  // namespace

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

namespace {

std::string_view CpuName(bench::CpuModel model) { return bench::CpuModelName(model); }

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

std::string BarKindName(const bench::BarSpec& bar) {
  switch (bar.kind) {
    case bench::BarKind::Io: return bar.io16 ? "io16" : "io";
    case bench::BarKind::Memory32: return bar.prefetchable ? "mem32 prefetchable" : "mem32";
    case bench::BarKind::Memory64: return bar.prefetchable ? "mem64 prefetchable" : "mem64";
    case bench::BarKind::None: break;
  }
  return "none";
}

std::string WindowText(const std::optional<bench::PciFunction::Window>& window) {
  if (!window) return "closed";
  return Hex(window->base) + "-" + Hex(window->limit);
}

std::string CommandText(uint16_t command) {
  std::string text = Hex(command, 4) + " (I/O " + ((command & 1) != 0 ? "on" : "off") + ", memory " +
                     ((command & 2) != 0 ? "on" : "off") + ", bus master " + ((command & 4) != 0 ? "on" : "off") + ")";
  return text;
}

std::string BarVerdict(const bench::BarOutcome& bar) {
  if (bar.parked) return "parked at " + Hex(bar.value) + ": " + bar.parkedWhy;
  std::string text = Hex(bar.value) + " from the " + bar.pool + " pool";
  if (bar.notForwardedBy) text += "; the windows of " + bench::ToString(*bar.notForwardedBy) + " do not cover all of it";
  return text;
}

std::string RomVerdict(const bench::RomOutcome& rom) {
  if (!rom.used) return "not used: the VGA BIOS of the controller at 0:1.0 is the platform's firmware file";
  if (rom.size == 0) return "no ROM BAR";
  if (!rom.placed) return "not placed (0): no room left in the memory pool";
  return Hex(rom.value) + " from the memory pool (enabled only while it is read)";
}

std::string BusesText(const bench::BridgeOutcome& bridge) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X/%02X/%02X", bridge.primary, bridge.secondary, bridge.subordinate);
  return text;
}

nlohmann::ordered_json WindowJson(const std::optional<bench::PciFunction::Window>& window) {
  if (!window) return nullptr;
  return {{"base", Hex(window->base)}, {"limit", Hex(window->limit)}};
}

nlohmann::ordered_json PathJson(const bench::DisplayPath& path) {
  nlohmann::ordered_json j;
  j["controller"] = bench::ToString(path.controller);
  j["command"] = Hex(path.command, 4);
  nlohmann::ordered_json bars = nlohmann::ordered_json::array();
  for (const bench::BarOutcome& bar : path.bars) {
    nlohmann::ordered_json b{{"index", bar.index}, {"kind", BarKindName(bar.spec)}, {"size", bar.spec.size},
                             {"value", Hex(bar.value)}};
    if (bar.parked) {
      b["parked"] = bar.parkedWhy;
    } else {
      b["base"] = Hex(bar.value);
      b["pool"] = bar.pool;
      b["not-forwarded-by"] = bar.notForwardedBy ? nlohmann::ordered_json(bench::ToString(*bar.notForwardedBy)) : nullptr;
    }
    bars.push_back(b);
  }
  j["bars"] = bars;
  j["rom"] = {{"size", path.rom.size}, {"value", Hex(path.rom.value)}, {"verdict", RomVerdict(path.rom)}};
  nlohmann::ordered_json bridges = nlohmann::ordered_json::array();
  for (const bench::BridgeOutcome& bridge : path.bridges) {
    bridges.push_back({{"location", bench::ToString(bridge.at)}, {"primary", bridge.primary}, {"secondary", bridge.secondary},
                       {"subordinate", bridge.subordinate}, {"io", WindowJson(bridge.io)}, {"memory", WindowJson(bridge.memory)},
                       {"prefetchable", WindowJson(bridge.prefetchable)}, {"vga-enable", bridge.vgaEnable},
                       {"command", Hex(bridge.command, 4)}});
  }
  j["bridges"] = bridges;
  return j;
}

void PrintPath(std::ostream& out, const bench::DisplayPath& path) {
  out << "Display path before the end of PEI (configuration registers as the module left them):\n";
  out << "  controller " << bench::ToString(path.controller) << "  command " << CommandText(path.command) << "\n";
  for (const bench::BarOutcome& bar : path.bars) {
    char head[64];
    std::snprintf(head, sizeof head, "    BAR%u %-19s %6s  ", bar.index, BarKindName(bar.spec).c_str(), bench::SizeName(bar.spec.size).c_str());
    out << head << BarVerdict(bar) << "\n";
  }
  char head[64];
  std::snprintf(head, sizeof head, "    ROM  %-19s %6s  ", "", path.rom.size != 0 ? bench::SizeName(path.rom.size).c_str() : "-");
  out << head << RomVerdict(path.rom) << "\n";
  if (path.bridges.empty()) out << "  no bridge on the path (the controller is on the root bus)\n";
  for (const bench::BridgeOutcome& bridge : path.bridges) {
    out << "  bridge " << bench::ToString(bridge.at) << "  buses " << BusesText(bridge) << "  I/O " << WindowText(bridge.io)
        << "  memory " << WindowText(bridge.memory) << "  prefetchable " << WindowText(bridge.prefetchable) << "  VGA "
        << (bridge.vgaEnable ? "forwarded" : "not forwarded") << "  command " << Hex(bridge.command, 4) << "\n";
  }
  out << "\n";
}

std::string DescribeUnfinished(const bench::UnfinishedCall& call) {
  std::string text = call.request.empty() ? "call to " + Hex(call.address, 8) : call.request;
  text += " in " + call.step + " did not return: " + std::string(bench::ToString(call.outcome));
  if (!call.where.empty()) text += " (" + call.where + ")";
  return text;
}

// The integrated controller at 0:1.0 that the platform byte switches off,
// where the board has one.
const bench::PciNodeSpec* GatedIntegratedController(const bench::BoardSpec& board) {
  if (board.machine.platformIgpuByte != 0) return nullptr;
  for (const bench::PciNodeSpec& node : board.rootBus) {
    if (node.device == 1 && node.function == 0 && bench::IsDisplayClassCode(node.identity.classCode)) return &node;
  }
  return nullptr;
}

}  // namespace

std::string IntegratedControllerNote(const bench::BoardSpec& board) {
  if (GatedIntegratedController(board) == nullptr) return "";
  return "the integrated controller at 00:01.0 is switched off by the platform byte at 0xFED81682 (0), "
         "so the module passes over it; platform-igpu-byte = 1 in the board file switches it on";
}

std::string Verdict(const bench::BoardSpec& board, const bench::RecoveryBootReport& report) {
  if (report.DisplayWorks()) return "message on screen";
  std::string cause;
  if (!report.ppiInstalled) {
    cause = "PEI_RECOVERY_VIDEO_PPI was not installed (entry point " + StatusText(report.entryPoint) +
            ", boot mode " + Hex(board.machine.bootMode, 2) + ")";
  } else if (!report.msrFaults.empty()) {
    cause = "processor fault: " + bench::Describe(report.msrFaults.front());
  } else if (report.initVideo != EFI_SUCCESS) {
    cause = "InitVideo returned " + StatusText(*report.initVideo);
    if (!report.display) {
      const std::string note = IntegratedControllerNote(board);
      cause += note.empty() ? ": no display controller found" : ": no display controller found; " + note;
    } else if (!report.blankScreenReasons.empty()) {
      cause += ": " + report.blankScreenReasons.front();
    }
  } else if (!report.unfinishedCalls.empty()) {
    cause = DescribeUnfinished(report.unfinishedCalls.front());
  } else if (report.printString != EFI_SUCCESS) {
    cause = "PrintString returned " + StatusText(*report.printString);
  } else if (report.messageOnScreen == false) {
    cause = report.blankScreenReasons.empty() ? std::string("the message is not on the screen")
                                              : "the message is not on the screen: " + report.blankScreenReasons.front();
  } else if (!report.servicesFaults.empty()) {
    cause = "wrong PEI Services pointer: " + bench::Describe(report.servicesFaults.front());
  } else if (!report.decodeConflicts.empty()) {
    cause = "decode conflict: " + bench::Describe(report.decodeConflicts.front());
  } else {
    cause = "the display does not work";
  }
  return "no message: " + cause;
}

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

std::vector<std::string> ConsoleLines(std::string_view console) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : console) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

nlohmann::ordered_json ScreenRows(const bench::TextScreen& screen) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (unsigned row = 0; row < bench::TextScreen::kRows; ++row) rows.push_back(screen.RowText(row));
  return rows;
}

nlohmann::ordered_json Summary(const bench::BoardSpec& board, const bench::Machine& machine,
                               const bench::RecoveryBootReport& report) {
  nlohmann::ordered_json j;
  j["board"] = board.name;
  j["cpu"] = std::string(CpuName(board.machine.cpu));
  j["boot-mode"] = Hex(board.machine.bootMode, 2);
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
    unfinished.push_back({{"address", Hex(call.address, 8)},
                          {"outcome", std::string(bench::ToString(call.outcome))},
                          {"step", call.step},
                          {"request", call.request},
                          {"where", call.where}});
  }
  j["unfinished-calls"] = unfinished;
  nlohmann::ordered_json faults = nlohmann::ordered_json::array();
  for (const auto& [fault, calls] : GroupFaults(report.servicesFaults)) {
    faults.push_back({{"service", fault.service}, {"received", Hex(fault.received)},
                      {"expected", Hex(fault.expected)}, {"calls", calls}});
  }
  j["services-faults"] = faults;
  nlohmann::ordered_json msrFaults = nlohmann::ordered_json::array();
  for (const bench::MsrFault& fault : report.msrFaults) {
    nlohmann::ordered_json f{{"access", fault.access == bench::MsrAccess::Read ? "rdmsr" : "wrmsr"},
                             {"msr", Hex(fault.index)}};
    if (fault.access == bench::MsrAccess::Write) f["value"] = Hex(fault.value);
    f["reason"] = fault.reason;
    msrFaults.push_back(std::move(f));
  }
  j["msr-faults"] = msrFaults;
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
  j["display-controller"] = report.display ? nlohmann::ordered_json(bench::ToString(*report.display)) : nullptr;
  j["display-path"] = report.path ? PathJson(*report.path) : nlohmann::ordered_json();
  j["screen"] = report.screen ? ScreenRows(*report.screen) : nullptr;
  nlohmann::ordered_json post = nlohmann::ordered_json::array();
  for (uint32_t code : machine.io.PostCodes()) post.push_back(Hex(code, 4));
  j["post-codes"] = post;
  nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
  for (const bench::HobRecord& hob : machine.pei.Hobs()) {
    nlohmann::ordered_json h{{"address", Hex(hob.address, 8)}, {"type", std::string(HobTypeName(hob.type))}, {"length", hob.length}};
    if (hob.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && hob.length >= 48) {
      const MemoryAllocation allocation = ReadAllocation(machine, hob.address);
      h["memory-base"] = Hex(allocation.base, 8);
      h["memory-length"] = Hex(allocation.length, 8);
      h["memory-type"] = allocation.type;
    }
    hobs.push_back(h);
  }
  j["hobs"] = hobs;
  j["vga-bios-console"] = ConsoleLines(machine.io.DebugConsole());
  j["accesses"] = AccessCounts(machine.trace);
  j["emulator-instructions"] = machine.emulator.TotalInstructions();
  j["verdict"] = Verdict(board, report);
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
    if (report.display) out << "   display controller " << bench::ToString(*report.display);
    out << "\n  PrintString      " << StatusText(*report.printString) << "\n";
  }
  out << "  end of PEI       " << StatusText(report.endOfPei) << "\n";
  for (const bench::UnfinishedCall& call : report.unfinishedCalls) {
    out << "  " << DescribeUnfinished(call);
    if (call.outcome == bench::CallOutcome::Hung) out << "; see --budget";
    out << "; on the board the processor would be stuck here\n";
  }
  for (const auto& [fault, calls] : GroupFaults(report.servicesFaults)) {
    out << "  wrong PEI Services pointer: " << bench::Describe(fault) << " (refused; " << calls
        << (calls == 1 ? " call" : " calls") << ")\n";
  }
  for (const bench::MsrFault& fault : report.msrFaults) {
    out << "  processor fault: " << bench::Describe(fault)
        << "; on the board the module would crash here\n";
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
    out << "No screen: the module recorded no display controller.\n";
    if (const std::string note = IntegratedControllerNote(board); !note.empty()) out << "Note: " << note << ".\n";
    out << "\n";
  }

  if (report.path) PrintPath(out, *report.path);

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

  const std::vector<std::string> console = ConsoleLines(machine.io.DebugConsole());
  out << "VGA BIOS debug console (ports 0x402/0x500):" << (console.empty() ? " empty\n" : "\n");
  for (const std::string& line : console) out << "  | " << line << "\n";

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
  out << "verdict: " << Verdict(board, report) << "\n";
}

}  // namespace rvbench
