// One simulated machine: the components of the bench wired together the way a
// board wires them. The seam functions of the module reach the machine that is
// current (the most recently constructed one that is still alive).
//
// Constructing a Machine also returns the module's globals to their values at
// load, so every machine starts with a freshly loaded module image.
//
// The PEI services and the PCI configuration PPI refuse and record every call
// that carries another PEI Services pointer than pei.Services(). A Machine
// that ends with such faults untaken hands them to ReportUnhandledFaults
// (Bench/Pei/ServicesFault.h): the test that caused them fails, any other
// program stops. A test that makes such calls on purpose takes them with
// TakeServicesFaults() and checks them. The same holds for MSR accesses of
// the module's native code that raised #GP (cpu.MsrFaults(), taken with
// cpu.TakeMsrFaults()): on a board the module would have crashed there.
//
// Decoders that answer the same addresses on one bus segment
// (Bench/Pci/DecodeConflicts.h) are a fault too. CheckDecoders() looks at the
// hierarchy as it stands and records each conflict it has not recorded
// before, in the trace and in DecodeConflicts(); the recovery boot checks
// after every call into the module, and a Machine checks once more when it
// ends. A Machine that ends with conflicts untaken hands them to
// ReportUnhandledConflicts the same way: the test fails. A test that builds
// conflicts on purpose takes them with TakeDecodeConflicts() and checks them.
//
// Reset(config) returns a machine to the state of a new Machine(config) in
// place, for programs that run many boards one after another (the fuzzers):
// every component is made anew except the physical memory, which keeps its
// mappings and clears only the pages that were written, and the flash, which
// keeps the storage of its blocks and is erased. Which machine is
// current does not change. Services and MSR faults untaken are reported
// first, as at the end of a machine's life.
//
// A MachineConfig whose topOfMemory is below memory_map::kMinimumTopOfMemory,
// above memory_map::kFlashBase (the flash would be hidden behind DRAM) or not
// a multiple of 4 KiB is rejected with std::invalid_argument.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Emulator/X86Emulator.h"
#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/Flash.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Memory/WriteGuard.h"
#include "Bench/MemoryMap.h"
#include "Bench/Pci/DecodeConflicts.h"
#include "Bench/Pci/NorthbridgeAddressMap.h"
#include "Bench/Pci/PciTree.h"
#include "Bench/Pei/PeiFoundation.h"
#include "Bench/Seam/StagingArea.h"
#include "Bench/Trace/Trace.h"
#include "RecoveryVideoPei/RecoveryVideoPei.h"

namespace bench {

struct MachineConfig {
  CpuModel cpu = CpuModel::AmdFamily17h;
  uint64_t topOfMemory = 0x80000000ull;
  EFI_BOOT_MODE bootMode = BOOT_IN_RECOVERY_MODE;
  uint8_t platformIgpuByte = 0;  // the byte at 0xFED81682
  // SYSCFG as earlier firmware left it: MtrrFixDramEn set.
  uint64_t syscfg = Processor::kSyscfgMtrrFixDramEn;
  // MTRRdefType: MTRRs and fixed-range MTRRs enabled, default uncacheable.
  uint64_t mtrrDefType = 0xC00;
};

class Machine {
 public:
  explicit Machine(const MachineConfig& config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The most recently constructed machine still alive; machines may end in
  // any order. Current() without a machine ends the process with a message.
  static Machine& Current();
  static bool HasCurrent();

  // As a new Machine(config) would be: the board, the volumes, the trace,
  // the PPIs, the emulator and the module's globals of the run before are
  // gone. A config Machine(config) rejects is rejected here before anything
  // changes. References and pointers to the components themselves stay valid
  // (they are the same objects), not those to anything they held.
  void Reset(const MachineConfig& config = {});

  // Components, in construction order; each owns its state.
  Trace trace;
  Processor cpu;
  PhysicalMemory memory;
  IoPorts io;
  PciTree pci;
  Flash flash;
  PlatformRegisters platform;
  PeiFoundation pei;
  X86Emulator emulator;
  StagingArea staging;  // module objects lent to emulated code (HwPhysAddressOf)
  // Checks the module's writes (and its emulated code's) against the map of
  // what they may write; off until writeGuard.Enable().
  WriteGuard writeGuard;

  // The module, as the PEI Foundation dispatches it.
  EFI_STATUS DispatchModule();
  // PEI_RECOVERY_VIDEO_PPI once the module has installed it, else nullptr.
  const PEI_RECOVERY_VIDEO_PPI* RecoveryVideoPpi();

  // Routes DRAM, PCI memory and I/O and the legacy VGA ranges by a family 15h
  // northbridge's address map (a function of this machine's PCI tree, at
  // 0:18.1 on the boards that have one) from now on.
  void RouteByAddressMap(const NorthbridgeAddressMap& map);

  // Calls with a wrong PEI Services pointer: the PEI services' first, then
  // the PCI configuration PPI's, each in call order. Take empties both.
  std::vector<ServicesFault> ServicesFaults() const;
  std::vector<ServicesFault> TakeServicesFaults();

  // Records the conflicts of now that were not recorded before; returns those.
  std::vector<DecodeConflict> CheckDecoders();
  // Conflicts recorded and not yet taken, in the order they were recorded;
  // Take empties the list (a conflict taken is not recorded again).
  std::span<const DecodeConflict> DecodeConflicts() const { return conflicts_; }
  std::vector<DecodeConflict> TakeDecodeConflicts();

  // Firmware volumes placed in flash and announced to the PEI Foundation.
  void AddFirmwareVolume(uint32_t address, std::span<const uint8_t> image);

 private:
  static const MachineConfig& Checked(const MachineConfig& config);
  // What the constructor does once the components exist.
  void Wire(const MachineConfig& config);
  // Reset's work on a checked config. A component that cannot be made anew
  // (out of memory) ends the process: the machine would be half built.
  void Rebuild(const MachineConfig& config) noexcept;

  // Ends the machine's boot: checks the decoders and reports what nobody took.
  void ReportUnhandled();

  std::vector<DecodeConflict> conflicts_;  // recorded, not yet taken
  std::vector<DecodeConflict> seen_;       // every conflict recorded
  Machine* previous_;  // the machine that was current when this one was built
  static Machine* current_;
};

// The module's writable globals (section rvp_globals) back at their load
// image. The image is taken by the first call, which the bench makes while
// the program starts (before main, so before any module code can run); every
// Machine's constructor calls it again.
void ReloadModuleImage();

}  // namespace bench
