#include "Bench/Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

// Bounds of the module's writable globals, provided by the linker for the
// section rvp_globals. Weak: a program that links no module global has no
// such section, and both are then null.
extern "C" {
extern uint8_t __start_rvp_globals[] __attribute__((weak));
extern uint8_t __stop_rvp_globals[] __attribute__((weak));
}

namespace bench {

Machine* Machine::current_ = nullptr;

namespace {
constexpr std::string_view kMsrFaultKind = "MSR accesses that raised #GP";
}  // namespace

const MachineConfig& Machine::Checked(const MachineConfig& config) {
  if (config.topOfMemory < memory_map::kMinimumTopOfMemory) {
    throw std::invalid_argument("top of memory lies below the bench's PEI memory");
  }
  if (config.topOfMemory > memory_map::kFlashBase) {
    throw std::invalid_argument("top of memory would hide the flash");
  }
  if (config.topOfMemory % 0x1000 != 0) {
    throw std::invalid_argument("top of memory must be a multiple of 4 KiB");
  }
  return config;
}

Machine::Machine(const MachineConfig& config)
    : cpu(trace, Checked(config).cpu),
      memory(trace),
      io(trace),
      pci(trace),
      flash(memory_map::kFlashBase, memory_map::kFlashSize),
      platform(),
      pei(memory, cpu, pci.Ppi(), trace),
      emulator(memory, io, cpu, trace),
      staging(memory),
      writeGuard(memory, pci, pei, cpu, platform),
      previous_(current_) {
  Wire(config);
  current_ = this;
}

void Machine::Wire(const MachineConfig& config) {
  memory.SetLegacyRouting(&cpu);
  memory.Attach(&pci);
  memory.Attach(&flash);
  memory.Attach(&platform);
  io.Attach(&pci);
  pci.SetPeiServices(pei.Services());

  cpu.PokeMsr(Processor::kMsrTopMem, config.topOfMemory);
  cpu.PokeMsr(Processor::kMsrSyscfg, config.syscfg);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, config.mtrrDefType);
  memory.SetTopOfMemory(config.topOfMemory);
  platform.Set(memory_map::kPlatformIgpuByte, config.platformIgpuByte);
  pei.SetBootMode(config.bootMode);

  ReloadModuleImage();
}

void Machine::Reset(const MachineConfig& config) {
  const MachineConfig& checked = Checked(config);
  // A reset ends this machine's boot as its destructor would: faults nobody
  // took are reported, not dropped with the components that recorded them.
  ReportUnhandled();
  TakeServicesFaults();
  conflicts_.clear();
  seen_.clear();
  Rebuild(checked);
}

void Machine::Rebuild(const MachineConfig& config) noexcept {
  // Down in the reverse order of construction, as the destructor would take
  // them, then up again with the constructor's arguments; memory stays, and
  // so does the flash's storage, erased.
  std::destroy_at(&writeGuard);
  std::destroy_at(&staging);
  std::destroy_at(&emulator);
  std::destroy_at(&pei);
  std::destroy_at(&platform);
  std::destroy_at(&pci);
  std::destroy_at(&io);
  std::destroy_at(&cpu);
  std::destroy_at(&trace);
  memory.Reset();
  std::construct_at(&trace);
  std::construct_at(&cpu, trace, config.cpu);
  std::construct_at(&io, trace);
  std::construct_at(&pci, trace);
  flash.Erase();  // as made anew, keeping the storage of its blocks
  std::construct_at(&platform);
  std::construct_at(&pei, memory, cpu, pci.Ppi(), trace);
  std::construct_at(&emulator, memory, io, cpu, trace);
  std::construct_at(&staging, memory);
  std::construct_at(&writeGuard, memory, pci, pei, cpu, platform);
  Wire(config);
}

void Machine::ReportUnhandled() {
  ReportUnhandledFaults(ServicesFaults());
  ReportUnhandledFaults(kMsrFaultKind, Describe(cpu.MsrFaults()));
  CheckDecoders();
  ReportUnhandledConflicts(conflicts_);
}

Machine::~Machine() {
  ReportUnhandled();
  if (current_ == this) {
    current_ = previous_;
    return;
  }
  // Ended out of order: unlink this machine from the chain.
  for (Machine* later = current_; later != nullptr; later = later->previous_) {
    if (later->previous_ == this) {
      later->previous_ = previous_;
      return;
    }
  }
}

Machine& Machine::Current() {
  if (current_ == nullptr) {
    std::fprintf(stderr, "bench: the module touched hardware with no Machine alive\n");
    std::abort();
  }
  return *current_;
}

bool Machine::HasCurrent() { return current_ != nullptr; }

std::vector<ServicesFault> Machine::ServicesFaults() const {
  std::vector<ServicesFault> faults(pei.ServicesFaults().begin(), pei.ServicesFaults().end());
  faults.insert(faults.end(), pci.ServicesFaults().begin(), pci.ServicesFaults().end());
  return faults;
}

std::vector<ServicesFault> Machine::TakeServicesFaults() {
  std::vector<ServicesFault> faults = pei.TakeServicesFaults();
  for (ServicesFault& fault : pci.TakeServicesFaults()) faults.push_back(std::move(fault));
  return faults;
}

std::vector<DecodeConflict> Machine::CheckDecoders() {
  std::vector<DecodeConflict> found;
  for (const DecodeConflict& conflict : FindDecodeConflicts(pci.Root())) {
    if (std::ranges::find(seen_, conflict) != seen_.end()) continue;
    seen_.push_back(conflict);
    conflicts_.push_back(conflict);
    trace.Record(DecodeConflictEvent(conflict));
    found.push_back(conflict);
  }
  return found;
}

std::vector<DecodeConflict> Machine::TakeDecodeConflicts() { return std::exchange(conflicts_, {}); }

EFI_STATUS Machine::DispatchModule() { return pei.Dispatch(RecoveryVideoPeiEntryPoint); }

const PEI_RECOVERY_VIDEO_PPI* Machine::RecoveryVideoPpi() {
  void* ppi = nullptr;
  if (EFI_ERROR(pei.LocatePpi(gPeiRecoveryVideoPpiGuid, 0, &ppi))) return nullptr;
  return static_cast<const PEI_RECOVERY_VIDEO_PPI*>(ppi);
}

void Machine::RouteByAddressMap(const NorthbridgeAddressMap& map) {
  pci.SetAddressMap(&map);
  memory.SetDramRouting(&map);
}

void Machine::AddFirmwareVolume(uint32_t address, std::span<const uint8_t> image) {
  flash.Program(address, image);
  pei.AddFirmwareVolume(address);
}

void ReloadModuleImage() {
  uint8_t* const begin = __start_rvp_globals;
  uint8_t* const end = __stop_rvp_globals;
  if (begin == nullptr || end == nullptr || end <= begin) return;
  // Taken once, before any module code has run: the bytes as loaded.
  static const std::vector<uint8_t> loadImage(begin, end);
  std::memcpy(begin, loadImage.data(), loadImage.size());
}

namespace {
// Takes the load image while the program starts, before main and so before
// any module code can run, whatever a program does before its first Machine.
[[maybe_unused]] const bool kLoadImageTaken = (ReloadModuleImage(), true);
}  // namespace

}  // namespace bench
