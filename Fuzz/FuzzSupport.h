// What every harness checks after running the module on one machine built from
// its input. A violated property ends the process with a message (abort), so
// libFuzzer reports the input as a finding.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Bench/Memory/WriteGuard.h"
#include "Bench/Pci/PciFunction.h"
#include "Bench/Pci/PciTree.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace fuzz {

struct VolumeImage {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// The standard volume (thunk and helper, plus the integrated controller's
// image when given), built once per process and kind.
inline const VolumeImage& StandardVolume(const std::vector<uint8_t>* integratedVbios = nullptr) {
  static const auto build = [](const std::vector<uint8_t>* vbios) {
    const bench::FirmwareVolumeSpec spec = bench::StandardFirmwareVolume(vbios);
    return VolumeImage{spec.address, bench::BuildVolumeImage(spec)};
  };
  if (integratedVbios == nullptr) {
    static const VolumeImage plain = build(nullptr);
    return plain;
  }
  static const VolumeImage withVbios = build(integratedVbios);
  return withVbios;
}

// The machine an input runs on. One machine serves the whole process: it is
// reset to the input's config here (exactly a new Machine(config), without
// mapping its memory anew) and reset again when the input is done, so that
// everything the board allocated is freed while the input runs and
// libFuzzer's leak heuristic sees no allocation outlive it.
class InputMachine {
 public:
  explicit InputMachine(const bench::MachineConfig& config) : machine(Shared()) { machine.Reset(config); }
  ~InputMachine() { machine.Reset(); }
  InputMachine(const InputMachine&) = delete;
  InputMachine& operator=(const InputMachine&) = delete;

  bench::Machine& machine;

 private:
  static bench::Machine& Shared() {
    static bench::Machine shared;
    return shared;
  }
};

[[noreturn]] inline void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz: property violated: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

inline void Require(bool holds, const char* what) {
  if (!holds) Fail("%s", what);
}

// The codes the module's services answer with.
inline bool IsModuleStatus(EFI_STATUS status) {
  return status == EFI_SUCCESS || status == EFI_LOAD_ERROR || status == EFI_INVALID_PARAMETER ||
         status == EFI_NOT_READY || status == EFI_NOT_FOUND;
}

inline void RequireModuleStatus(EFI_STATUS status, const char* service) {
  if (!IsModuleStatus(status)) {
    Fail("%s returned 0x%llx, which is none of the module's status codes", service,
         static_cast<unsigned long long>(status));
  }
}

// InitVideo: success, no controller or no image, a failed shadowing stage,
// a failed run, or a controller whose decoding had to stay off (not ready:
// nothing ran for it). Success means the ROM ran; on the first call nothing
// else can have set RomExecuted (a later call whose search fails keeps the
// record of the earlier one).
inline void RequireInitVideoStatus(EFI_STATUS status, bool firstCall) {
  RequireModuleStatus(status, "InitVideo");
  if (status == EFI_NOT_READY) {
    Require(mDecodeLeftOff != 0, "InitVideo returned EFI_NOT_READY for a controller that decodes");
    Require(mVideoDevice.RomExecuted == 0, "InitVideo was not ready but left RomExecuted set");
  }
  if (status == EFI_SUCCESS) {
    Require(mVideoDevice.RomExecuted == 1, "InitVideo succeeded without RomExecuted");
  } else if (firstCall) {
    Require(mVideoDevice.RomExecuted == 0, "InitVideo failed but set RomExecuted");
  }
}

// PrintString: EFI_NOT_READY until the option ROM ran (and again once the
// teardown scrubbed the thunk away), EFI_SUCCESS otherwise.
inline void RequirePrintStringStatus(EFI_STATUS status) {
  RequireModuleStatus(status, "PrintString");
  Require(status == EFI_SUCCESS || status == EFI_NOT_READY, "PrintString returned an error");
  if (mVideoDevice.RomExecuted == 0) {
    Require(status == EFI_NOT_READY, "PrintString succeeded before the option ROM ran");
  }
}

// Bus numbers on the path to the recorded controller, as the hardware routes
// configuration cycles: from bus 0 down through the first bridge of each
// segment whose secondary..subordinate range holds the controller's bus.
// Along that path every bridge's secondary bus lies above the bus it sits
// on, every range nests strictly inside the one above it, and no other bridge
// on a segment of the path claims any bus of the path bridge's range (a
// bridge before it in routing order would capture its cycles; one after it
// would alias them). Bridges in `stale` carry bus numbers that earlier
// firmware left and that the search, by design, never visits when they come
// after the path; they are exempt when they follow the path bridge.
inline void RequireBusNumbering(bench::Machine& machine,
                                const std::set<const bench::PciFunction*>& stale) {
  const uint8_t target = mVideoDevice.Bus;
  bench::PciBus* segment = &machine.pci.Root();
  unsigned bus = 0;
  unsigned lowest = 1;      // the lowest bus a bridge on this segment may lead to
  unsigned highest = 0xFF;  // and the highest
  for (unsigned hops = 0; bus != target; ++hops) {
    if (hops > 256) Fail("the path to bus %u does not end", target);
    const bench::PciFunction* path = nullptr;
    for (const bench::PciFunction* bridge : segment->Bridges()) {
      if (bridge->SecondaryBusNumber() <= target && target <= bridge->SubordinateBusNumber()) {
        path = bridge;
        break;
      }
    }
    if (path == nullptr) Fail("no bridge on bus %u forwards to the controller's bus %u", bus, target);
    const unsigned secondary = path->SecondaryBusNumber();
    const unsigned subordinate = path->SubordinateBusNumber();
    if (secondary <= bus) {
      Fail("a bridge (class 0x%06x, header type 0x%02x) on bus %u has secondary bus %u, not above "
           "its own bus", path->Identity().classCode, path->Identity().headerType, bus, secondary);
    }
    if (secondary < lowest || subordinate > highest) {
      Fail("bridge range %u..%u on bus %u leaves the range %u..%u of the bridge above", secondary,
           subordinate, bus, lowest, highest);
    }
    if (path->PrimaryBus() != bus) {
      Fail("a bridge on bus %u has primary bus %u", bus, path->PrimaryBus());
    }
    bool afterPath = false;
    for (const bench::PciFunction* other : segment->Bridges()) {
      if (other == path) {
        afterPath = true;
        continue;
      }
      if (afterPath && stale.contains(other)) continue;
      const unsigned otherSecondary = other->SecondaryBusNumber();
      const unsigned otherSubordinate = other->SubordinateBusNumber();
      if (otherSecondary == 0 && otherSubordinate == 0) continue;  // unnumbered
      if (otherSecondary <= subordinate && secondary <= otherSubordinate) {
        Fail("on bus %u a second bridge claims buses %u..%u, overlapping the path's %u..%u", bus,
             otherSecondary, otherSubordinate, secondary, subordinate);
      }
    }
    lowest = secondary + 1;
    highest = subordinate;
    bus = secondary;
    segment = &const_cast<bench::PciFunction*>(path)->SecondaryBus();
  }
  // By its class: the module does not look at the header type, and a
  // VGA-class function with a bridge's header is recorded like any other.
  const bench::PciFunction* controller = segment->At(mVideoDevice.Device, mVideoDevice.Function);
  if (controller == nullptr || !controller->IsVgaClass()) {
    Fail("the recorded controller %u:%u.%u is no display function at the end of its path", target,
         mVideoDevice.Device, mVideoDevice.Function);
  }
  const uint32_t identity = controller->Peek(0x00, 4);
  if (identity != mVideoDevice.VendorDeviceId) {
    Fail("the recorded identity 0x%08x is not the controller's 0x%08x", mVideoDevice.VendorDeviceId,
         identity);
  }
}

// After InitVideo, the recorded controller decodes nothing the platform uses:
// no port below 0x1000 while its I/O decoding is on, no address below TOP_MEM
// while its memory decoding is on. A BAR that could not be placed is parked
// where it answers nothing of the platform, never at 0. Only where no code
// ran on the emulator: an option ROM may program its device as it likes.
// Boards may put TOP_MEM over the module's fixed pools (from 0xE8000000 up);
// there the bound is 0xE0000000, where board files let TOP_MEM go at most.
// A preset can leave the kind bits of a BAR register (bit 0, and the type
// and prefetchable bits 3:1 of a memory BAR) saying another kind than the
// device decodes, or give an absent BAR a value. The module goes by the
// registers, as it must; such a device is no judge of where it decodes.
inline bool BarRegistersSayTheirKinds(const bench::PciFunction& fn) {
  bool upperHalf = false;
  for (unsigned index = 0; index < fn.BarCount(); ++index) {
    const bench::BarSpec& bar = fn.Bar(index);
    const uint32_t value = fn.Peek(static_cast<uint8_t>(0x10 + 4 * index), 4);
    if (upperHalf) {
      upperHalf = false;
      continue;
    }
    switch (bar.kind) {
      case bench::BarKind::None:
        if (value != 0) return false;
        break;
      case bench::BarKind::Io:
        if ((value & 1) == 0) return false;
        break;
      case bench::BarKind::Memory32:
      case bench::BarKind::Memory64: {
        const uint32_t type = bar.memoryTypeBits.value_or(bar.kind == bench::BarKind::Memory64 ? 2 : 0);
        if ((value & 0xF) != (type << 1 | (bar.prefetchable ? 8u : 0u))) return false;
        upperHalf = bar.kind == bench::BarKind::Memory64;
        break;
      }
    }
  }
  return true;
}

inline void RequireControllerDecodesNothingOfThePlatform(bench::Machine& machine) {
  constexpr uint64_t kLowestFreePort = 0x1000;
  constexpr uint64_t kHighestBoardTopOfMemory = 0xE0000000;
  const bench::PciFunction* fn =
      machine.pci.Resolve({mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function});
  if (fn == nullptr || !BarRegistersSayTheirKinds(*fn)) return;
  const uint64_t topOfMemory = std::min<uint64_t>(machine.memory.TopOfMemory(), kHighestBoardTopOfMemory);
  for (unsigned index = 0; index < fn->BarCount(); ++index) {
    const bench::BarSpec& bar = fn->Bar(index);
    const uint64_t base = fn->BarAddress(index);
    if (bar.kind == bench::BarKind::Io && fn->IoDecode() && base < kLowestFreePort) {
      Fail("the controller's I/O BAR %u decodes ports from 0x%llx", index, static_cast<unsigned long long>(base));
    }
    const bool memory = bar.kind == bench::BarKind::Memory32 || bar.kind == bench::BarKind::Memory64;
    if (memory && fn->MemoryDecode() && base < topOfMemory) {
      Fail("the controller's memory BAR %u decodes from 0x%llx, below TOP_MEM", index,
           static_cast<unsigned long long>(base));
    }
  }
  // The module places and enables only the type 0 expansion ROM BAR, and
  // only of a controller whose image comes from it.
  const auto rom = fn->RomAddressIfEnabled();
  if (mVideoDevice.UseExpansionRom == 1 && fn->ExpansionRomRegister() == 0x30 && rom && fn->MemoryDecode() &&
      *rom < topOfMemory) {
    Fail("the controller's expansion ROM decodes from 0x%x, below TOP_MEM", *rom);
  }
}

// After the end of PEI with a recorded controller in recovery boot, the first
// MiB holds zeros wherever a write reaches DRAM (the scrub is an ordinary
// routed fill; DRAM that the legacy routing write-protects cannot receive it).
// Pages nobody can have written since the machine was reset hold zeros and
// are skipped (all of them once the emulator has run: it has the MiB mapped).
inline void RequireLowMemoryScrubbed(const bench::Machine& machine) {
  constexpr uint32_t kLowMemoryEnd = 0x100000;
  constexpr uint32_t kPage = 0x1000;
  const uint8_t* dram = machine.memory.PeekDramChunk(0);  // the chunk holding the first MiB
  if (dram == nullptr) return;                             // never made: all zero
  for (uint32_t page = 0; page < kLowMemoryEnd; page += kPage) {
    if (!machine.memory.WritesDram(page) || !machine.memory.DramPageMayBeWritten(page)) continue;
    for (uint32_t offset = 0; offset < kPage; offset += 8) {
      uint64_t word;
      __builtin_memcpy(&word, dram + page + offset, sizeof(word));
      if (word == 0) continue;
      for (uint32_t at = page + offset; at < page + offset + 8; ++at) {
        if (machine.memory.PeekDram(at) != 0) {
          Fail("the first MiB is not scrubbed: DRAM byte 0x%05x holds 0x%02x after the end of PEI",
               at, machine.memory.PeekDram(at));
        }
      }
    }
  }
}

// The write guard's verdict on what the module wrote: memory through the seam
// and configuration registers through the PPI. Writes of code on the
// emulator are not held against the module: the option ROM is the input.
inline void RequireNoStrayModuleWrites(const bench::Machine& machine, const char* stage) {
  for (const bench::WriteViolation& violation : machine.writeGuard.Violations()) {
    if (violation.space == bench::WriteViolation::Space::Config ||
        violation.actor == bench::Actor::Module) {
      Fail("%s: a write outside the write guard's map: %s", stage,
           bench::Describe(violation).c_str());
    }
  }
}

inline void RequireNoStrayModuleMemoryWrites(const bench::Machine& machine, const char* stage) {
  for (const bench::WriteViolation& violation : machine.writeGuard.Violations()) {
    if (violation.space == bench::WriteViolation::Space::Memory &&
        violation.actor == bench::Actor::Module) {
      Fail("%s: a memory write outside the write guard's map: %s", stage,
           bench::Describe(violation).c_str());
    }
  }
}

}  // namespace fuzz
