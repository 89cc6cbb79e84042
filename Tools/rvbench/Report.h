// What rvbench shows of a recovery boot: the human report and the JSON
// summary.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/RecoveryClient.h"

namespace rvbench {

struct ReportOptions {
  bool colour = false;
  std::string message;
};

void PrintReport(std::ostream& out, const bench::BoardSpec& board, const bench::Machine& machine,
                 const bench::RecoveryBootReport& report, const ReportOptions& options);

nlohmann::ordered_json Summary(const bench::BoardSpec& board, const bench::Machine& machine,
                               const bench::RecoveryBootReport& report);

// The outcome in one line, as the report's last line and the JSON's
// "verdict": "message on screen" exactly when the display works (exit code
// 0), else "no message: " and the first cause.
std::string Verdict(const bench::BoardSpec& board, const bench::RecoveryBootReport& report);

// Why the module passes over the board's integrated controller at 0:1.0
// (the platform byte), or "" where it does not.
std::string IntegratedControllerNote(const bench::BoardSpec& board);

// Shared by the bench's and QEMU's summaries, so both have one schema: a
// HOB's type by name, a debug console as its lines (without '\r'), the
// screen as its 25 rows.
std::string_view HobTypeName(uint16_t type);
std::vector<std::string> ConsoleLines(std::string_view console);
nlohmann::ordered_json ScreenRows(const bench::TextScreen& screen);

// Per event kind and actor, how many events the trace holds.
nlohmann::ordered_json AccessCounts(const bench::Trace& trace);

}  // namespace rvbench
