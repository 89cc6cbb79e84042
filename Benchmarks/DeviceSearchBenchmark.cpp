// The display controller search on the bench: the reference hierarchies and a
// wide one (32 root ports, each with a switch, about 580 functions). Each run
// starts from the module's values at load, so every iteration repeats the same
// configuration traffic.
//
// Counters: config_accesses, configuration accesses per search; per_access,
// bench time per configuration access (shown in seconds with an SI prefix,
// e.g. 40n = 40 ns).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "Bench/Machine.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/Pci/PciEnumeration.h"
#include "Support/PciBuilders.h"

namespace {

using bench::PciBus;

void RootBusController(PciBus& root) {
  support::AddVga(root, 3, 0, {{0, support::MemBar32(16u << 20, true)}});
}

void BehindOneRootPort(PciBus& root) {
  auto& rootPort = support::AddBridge(root, 2, 1);
  support::AddVga(rootPort.SecondaryBus(), 0, 0,
                  {{0, support::MemBar32(256u << 20, true)}, {2, support::MemBar32(256u << 10)}});
}

void BehindRootPortAndSwitch(PciBus& root) {
  auto& rootPort = support::AddBridge(root, 3, 1);
  auto& switchPort = support::AddBridge(rootPort.SecondaryBus(), 0, 0);
  auto& gpu = support::AddVga(switchPort.SecondaryBus(), 0, 0,
                              {{0, support::MemBar64(256u << 20)},
                               {2, support::MemBar64(8u << 20)},
                               {4, support::IoBar(256)},
                               {5, support::MemBar32(256u << 10)}});
  gpu.SetExpansionRom(std::vector<uint8_t>(512, 0), 128u << 10);
}

void EmptyRootPortBeforeThePath(PciBus& root) {
  auto& empty = support::AddBridge(root, 2, 1);
  support::AddFunction(empty.SecondaryBus(), 0, 0,
                       support::Identity(0x8086, 0x1539, support::kClassNetwork));
  BehindRootPortAndSwitch(root);
}

// Root ports at 0:1.0-0:8.3; behind each a switch (upstream port, four
// downstream ports), behind each downstream port a three-function endpoint.
// The controller is the last function of the last root port.
void WideTree(PciBus& root) {
  support::AddFunction(root, 0, 0, support::Identity(0x1022, 0x1450, support::kClassHostBridge));
  constexpr unsigned kRootPortDevices = 8;
  constexpr unsigned kFunctionsPerDevice = 4;
  for (uint8_t d = 1; d <= kRootPortDevices; ++d) {
    for (uint8_t f = 0; f < kFunctionsPerDevice; ++f) {
      const bool last = d == kRootPortDevices && f == kFunctionsPerDevice - 1;
      auto& rootPort = support::AddBridge(root, d, f);
      auto& upstream = support::AddBridge(rootPort.SecondaryBus(), 0, 0);
      for (uint8_t port = 0; port < 4; ++port) {
        auto& downstream = support::AddBridge(upstream.SecondaryBus(), port, 0);
        PciBus& slot = downstream.SecondaryBus();
        support::AddFunction(slot, 0, 0, support::Identity(0x8086, 0x1539, support::kClassNetwork));
        support::AddFunction(slot, 0, 1, support::Identity(0x144D, 0xA808, 0x010802));
        if (last && port == 3) {
          support::AddVga(slot, 0, 2, {{0, support::MemBar32(64u << 20, true)}});
        } else {
          support::AddFunction(slot, 0, 2, support::Identity(0x1022, 0x43D5, 0x0C0330));
        }
      }
    }
  }
}

void ResetModuleState() {
  mNextBusNumber = 0;
  mMemNext = MEM_POOL_BASE;
  mPMemNext = PMEM_POOL_BASE;
  mIoNext = IO_POOL_BASE;
}

void FindVideoDeviceOn(benchmark::State& state, void (*build)(PciBus&)) {
  bench::Machine machine;
  build(machine.pci.Root());
  machine.trace.SetEnabled(false);
  mPciCfg = machine.pci.Ppi();
  const EFI_PEI_SERVICES** services = machine.pei.Services();

  const uint64_t before = machine.pci.ConfigAccessCount();
  for (auto _ : state) {
    ResetModuleState();
    VIDEO_DEVICE_INFO record{};
    const EFI_STATUS status = FindVideoDevice(services, 0, &record);
    benchmark::DoNotOptimize(record);
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the controller was not found");
      break;
    }
  }
  const double accesses = static_cast<double>(machine.pci.ConfigAccessCount() - before);
  state.counters["config_accesses"] =
      benchmark::Counter(accesses, benchmark::Counter::kAvgIterations);
  state.counters["per_access"] =
      benchmark::Counter(accesses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(accesses));
}

BENCHMARK_CAPTURE(FindVideoDeviceOn, RootBus, &RootBusController);
BENCHMARK_CAPTURE(FindVideoDeviceOn, BehindOneRootPort, &BehindOneRootPort);
BENCHMARK_CAPTURE(FindVideoDeviceOn, BehindRootPortAndSwitch, &BehindRootPortAndSwitch);
BENCHMARK_CAPTURE(FindVideoDeviceOn, EmptyRootPortBeforeThePath, &EmptyRootPortBeforeThePath);
BENCHMARK_CAPTURE(FindVideoDeviceOn, WideTree, &WideTree);

}  // namespace

BENCHMARK_MAIN();
