// The whole recovery boot of the default board, in milliseconds: in process
// (BuildMachine + RunRecoveryBoot, the sequence rvbench runs) and as the
// rvbench process a user starts, both printing a 2 KiB message, and the
// process with no arguments at all (with the CPU time, page faults and peak
// memory of each process as counters); and in
// process on the family 15h board with and without its address map.
//
// The process benchmarks run the rvbench of the same build tree
// (<build>/Tools/rvbench/rvbench next to <build>/Benchmarks/), or the one the
// environment variable RVBENCH names; build it first:
//   cmake --build <build> --target rvbench RecoveryBootBenchmark
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/RecoveryClient.h"
#include "RunProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMessageBytes = 2048;

// 2 KiB of printable text in lines of 64 characters: the screen scrolls
// as a long recovery log would make it.
std::string TwoKilobyteMessage() {
  std::string message;
  while (message.size() < kMessageBytes) {
    std::string line;
    for (unsigned i = 0; i < 62; ++i) line += static_cast<char>('A' + (message.size() / 64 + i) % 26);
    message += line + "\r\n";
  }
  message.resize(kMessageBytes);
  return message;
}

const bench::BoardSpec& DefaultBoard() { return bench::BuiltInBoards().front(); }

void BM_BuildDefaultMachine(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<bench::Machine> machine = bench::BuildMachine(DefaultBoard());
    benchmark::DoNotOptimize(machine.get());
  }
}
BENCHMARK(BM_BuildDefaultMachine)->Unit(benchmark::kMillisecond);

// The whole boot as rvbench runs it, without the process around it.
void BM_RecoveryBootInProcess(benchmark::State& state) {
  const std::string message = state.range(0) == 0 ? std::string("RecoveryVideoPei: recovery console ready\r\n")
                                                  : TwoKilobyteMessage();
  uint64_t instructions = 0;
  for (auto _ : state) {
    std::unique_ptr<bench::Machine> machine = bench::BuildMachine(DefaultBoard());
    const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, message);
    if (!report.DisplayWorks()) {
      state.SkipWithError("the default board's display does not work");
      break;
    }
    instructions = machine->emulator.TotalInstructions();
    benchmark::DoNotOptimize(report.screen);
  }
  state.counters["message-bytes"] = static_cast<double>(message.size());
  state.counters["emulator-instructions"] = static_cast<double>(instructions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RecoveryBootInProcess)->ArgName("two-kib-message")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The family 15h board with the discrete controller, printing 2 KiB: every
// memory and I/O cycle of the boot passes its northbridge address map
// (address-map 1), or the map is taken out of the routing right after the
// machine is built (address-map 0), which shows what the map costs.
void BM_RecoveryBootFamily15h(benchmark::State& state) {
  const bench::BoardSpec* board = bench::FindBuiltInBoard("fam15h-dgpu");
  const std::string message = TwoKilobyteMessage();
  for (auto _ : state) {
    std::unique_ptr<bench::Machine> machine = bench::BuildMachine(*board);
    if (state.range(0) == 0) {
      machine->pci.SetAddressMap(nullptr);
      machine->memory.SetDramRouting(nullptr);
    }
    const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, message);
    if (!report.DisplayWorks()) {
      state.SkipWithError("the family 15h board's display does not work");
      break;
    }
    benchmark::DoNotOptimize(report.screen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RecoveryBootFamily15h)->ArgName("address-map")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

fs::path RvbenchBinary() {
  if (const char* path = std::getenv("RVBENCH"); path != nullptr && *path != '\0') return path;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path().parent_path() / "Tools" / "rvbench" / "rvbench";
}

// Wall time per process, and as counters per process what the kernel
// counted: CPU time (user and kernel), page faults, and the highest peak
// resident memory of any run.
void RunRvbenchBenchmark(benchmark::State& state, const std::vector<std::string>& arguments) {
  const fs::path binary = RvbenchBinary();
  if (binary.empty() || access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError(("rvbench is not built at " + binary.string() + " (or set RVBENCH)").c_str());
    return;
  }
  double userMs = 0, systemMs = 0, faults = 0;
  long peakKiB = 0;
  for (auto _ : state) {
    const benchmarks::ProcessUsage usage = benchmarks::RunProcessMeasured(binary, arguments);
    if (usage.exitCode != 0) {
      state.SkipWithError("rvbench did not exit with 0");
      break;
    }
    userMs += usage.userSeconds * 1e3;
    systemMs += usage.systemSeconds * 1e3;
    faults += static_cast<double>(usage.minorFaults);
    peakKiB = std::max(peakKiB, usage.peakResidentKiB);
  }
  state.counters["user-ms"] = benchmark::Counter(userMs, benchmark::Counter::kAvgIterations);
  state.counters["sys-ms"] = benchmark::Counter(systemMs, benchmark::Counter::kAvgIterations);
  state.counters["page-faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
  state.counters["peak-RSS-KiB"] = static_cast<double>(peakKiB);
}

// The tool as a user first starts it: no arguments, the default board, the
// default message, the report.
void BM_RvbenchProcessDefaultBoot(benchmark::State& state) { RunRvbenchBenchmark(state, {}); }
BENCHMARK(BM_RvbenchProcessDefaultBoot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool's whole process: start, build the default board, boot it, print
// the report of a 2 KiB message.
void BM_RvbenchProcess(benchmark::State& state) {
  RunRvbenchBenchmark(state, {"--message", TwoKilobyteMessage(), "--color", "never"});
}
BENCHMARK(BM_RvbenchProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the process costs without a boot: start, parse options, print help.
void BM_RvbenchProcessStartOnly(benchmark::State& state) { RunRvbenchBenchmark(state, {"--help"}); }
BENCHMARK(BM_RvbenchProcessStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
