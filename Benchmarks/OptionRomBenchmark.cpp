// InitVideo end to end per option ROM image, on a new machine and on one
// machine reset before every run, and one INT 10h teletype character through
// PrintString, the thunk and the video BIOS. Machine construction, reset and
// dispatch are outside the timed region.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Firmware/Images.h"

namespace {

constexpr uint32_t kClassVga = 0x030000;

std::vector<uint8_t> RomImage(const std::string& path) {
  if (path.empty()) {
    const auto image = firmware::SampleVgaBios();
    return std::vector<uint8_t>(image.begin(), image.end());
  }
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bench::PciNodeSpec* FindDisplay(std::vector<bench::PciNodeSpec>& bus) {
  for (bench::PciNodeSpec& node : bus) {
    if (node.identity.classCode == kClassVga && !node.expansionRom.empty()) return &node;
    if (bench::PciNodeSpec* found = FindDisplay(node.children)) return found;
  }
  return nullptr;
}

// The family 17h discrete board with the given image in the controller's ROM;
// nullopt when the image is not installed.
std::optional<bench::BoardSpec> Board(const std::string& path, uint16_t vendorId, uint16_t deviceId) {
  if (!path.empty() && !std::filesystem::exists(path)) return std::nullopt;
  bench::BoardSpec board = *bench::FindBuiltInBoard("fam17h-dgpu");
  bench::PciNodeSpec* display = FindDisplay(board.rootBus);
  display->identity.vendorId = vendorId;
  display->identity.deviceId = deviceId;
  display->expansionRom = RomImage(path);
  display->expansionRomDecodeSize = 128u << 10;
  return board;
}

// InitVideo alone (the machine is made and the module dispatched outside the
// timing) on a machine made for each run, or on one machine reset to the
// board before every run, as the fuzzers use it.
enum class EachRun : uint8_t { NewMachine, ResetMachine };

void InitVideoRuns(benchmark::State& state, EachRun eachRun, const std::string& path, uint16_t vendorId,
                   uint16_t deviceId) {
  const auto board = Board(path, vendorId, deviceId);
  if (!board) {
    state.SkipWithError((path + " is not installed").c_str());
    return;
  }
  std::unique_ptr<bench::Machine> machine;
  uint64_t instructions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (eachRun == EachRun::ResetMachine && machine) {
      bench::ResetToBoard(*machine, *board);
    } else {
      machine = bench::BuildMachine(*board);
    }
    machine->DispatchModule();
    const PEI_RECOVERY_VIDEO_PPI* ppi = machine->RecoveryVideoPpi();
    const uint64_t before = machine->emulator.TotalInstructions();
    state.ResumeTiming();

    const EFI_STATUS status = ppi->InitVideo(machine->pei.Services());

    state.PauseTiming();
    if (status != EFI_SUCCESS) {
      state.SkipWithError("InitVideo failed");
      break;
    }
    instructions += machine->emulator.TotalInstructions() - before;
    if (eachRun == EachRun::NewMachine) machine.reset();
    state.ResumeTiming();
  }
  state.counters["emulated_instructions"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
}

void InitVideo(benchmark::State& state, const std::string& path, uint16_t vendorId, uint16_t deviceId) {
  InitVideoRuns(state, EachRun::NewMachine, path, vendorId, deviceId);
}

void InitVideoAfterReset(benchmark::State& state, const std::string& path, uint16_t vendorId,
                         uint16_t deviceId) {
  InitVideoRuns(state, EachRun::ResetMachine, path, vendorId, deviceId);
}

void Teletype(benchmark::State& state, const std::string& path, uint16_t vendorId, uint16_t deviceId) {
  const auto board = Board(path, vendorId, deviceId);
  if (!board) {
    state.SkipWithError((path + " is not installed").c_str());
    return;
  }
  auto machine = bench::BuildMachine(*board);
  machine->DispatchModule();
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine->RecoveryVideoPpi();
  if (ppi->InitVideo(machine->pei.Services()) != EFI_SUCCESS) {
    state.SkipWithError("InitVideo failed");
    return;
  }
  // The trace would grow with every character; the path is what is measured.
  machine->trace.SetEnabled(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ppi->PrintString(machine->pei.Services(), "x"));
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string kSeabiosAti = "/usr/share/seabios/vgabios-ati.bin";
const std::string kSeabiosStdVga = "/usr/share/seabios/vgabios-stdvga.bin";
const std::string kVgabios = "/usr/share/vgabios/vgabios.bin";

BENCHMARK_CAPTURE(InitVideo, SampleVgaBios, std::string(), 0x1002, 0x5159)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InitVideo, SeabiosAti, kSeabiosAti, 0x1002, 0x5159)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InitVideo, SeabiosStdVga, kSeabiosStdVga, 0x1234, 0x1111)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InitVideo, Vgabios, kVgabios, 0x1234, 0x1111)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(InitVideoAfterReset, SampleVgaBios, std::string(), 0x1002, 0x5159)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InitVideoAfterReset, SeabiosAti, kSeabiosAti, 0x1002, 0x5159)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Teletype, SampleVgaBios, std::string(), 0x1002, 0x5159)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Teletype, SeabiosAti, kSeabiosAti, 0x1002, 0x5159)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
