// What rvbench shows of a recovery boot: the human report and the JSON
// summary.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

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

// Per event kind and actor, how many events the trace holds.
nlohmann::ordered_json AccessCounts(const bench::Trace& trace);

}  // namespace rvbench
