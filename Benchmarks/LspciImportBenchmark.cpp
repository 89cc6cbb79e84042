// A board from a real machine's lspci -vvnn, in microseconds: the import of
// the largest dump of ../shared/lspci alone, and import plus the whole
// recovery boot (BuildMachine + RunRecoveryBoot, as rvbench --from-lspci
// runs it). Without that folder both report that they were skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Bench/Board/LspciImport.h"
#include "Bench/RecoveryClient.h"

namespace {

namespace fs = std::filesystem;

// The largest dump of the corpus, with its name.
std::optional<std::pair<std::string, std::string>> LargestDump() {
  const fs::path folder = fs::path(RVP_SOURCE_DIR) / ".." / "shared" / "lspci";
  std::error_code error;
  fs::path largest;
  uintmax_t size = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".txt" && entry.file_size() > size) {
      size = entry.file_size();
      largest = entry.path();
    }
  }
  if (largest.empty()) return std::nullopt;
  std::ifstream in(largest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return std::pair(largest.filename().string(), text.str());
}

const std::optional<std::pair<std::string, std::string>>& Dump() {
  static const auto dump = LargestDump();
  return dump;
}

void BM_ImportLargestDump(benchmark::State& state) {
  if (!Dump()) return state.SkipWithError("../shared/lspci holds no lspci outputs");
  state.SetLabel(Dump()->first);
  for (auto _ : state) {
    bench::ImportedBoard imported = bench::ImportLspci(Dump()->second, Dump()->first, {});
    benchmark::DoNotOptimize(imported.board.rootBus.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Dump()->second.size()));
}
BENCHMARK(BM_ImportLargestDump)->Unit(benchmark::kMicrosecond);

void BM_ImportAndBootLargestDump(benchmark::State& state) {
  if (!Dump()) return state.SkipWithError("../shared/lspci holds no lspci outputs");
  state.SetLabel(Dump()->first);
  for (auto _ : state) {
    const bench::ImportedBoard imported = bench::ImportLspci(Dump()->second, Dump()->first, {});
    std::unique_ptr<bench::Machine> machine = bench::BuildMachine(imported.board);
    const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "RecoveryVideoPei: recovery console ready\r\n");
    benchmark::DoNotOptimize(report.initVideo);
  }
}
BENCHMARK(BM_ImportAndBootLargestDump)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
