// What the module left on the path to the display controller, read from the
// configuration registers themselves (not from the module's globals) before
// the end of PEI closes the path again: each BAR of the controller, placed
// from a pool or parked, and each bridge's bus numbers and windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Pci/PciFunction.h"
#include "Bench/Trace/Trace.h"

namespace bench {

class Machine;

struct BarOutcome {
  unsigned index = 0;
  BarSpec spec;
  uint64_t value = 0;  // the register (both halves of a 64-bit BAR), flag bits cleared
  // "memory", "prefetchable" or "I/O": the pool a BAR of its kind comes from.
  std::string pool;
  bool parked = false;
  std::string parkedWhy;  // when parked
  // A placed BAR that the windows of a bridge on the path do not cover
  // whole: the first such bridge from the root port down. Cycles to the
  // part outside never reach the controller.
  std::optional<PciLocation> notForwardedBy;
};

struct RomOutcome {
  uint32_t size = 0;   // the ROM BAR's decode size; 0: no ROM BAR
  uint32_t value = 0;  // register 0x30, enable bit cleared
  bool used = true;    // false at 0:1.0, whose VGA BIOS is a firmware file
  bool placed = false;
};

struct BridgeOutcome {
  PciLocation at;
  uint8_t primary = 0;
  uint8_t secondary = 0;
  uint8_t subordinate = 0;
  std::optional<PciFunction::Window> io;
  std::optional<PciFunction::Window> memory;
  std::optional<PciFunction::Window> prefetchable;
  bool vgaEnable = false;
  uint16_t command = 0;
};

struct DisplayPath {
  PciLocation controller;
  uint16_t command = 0;
  std::vector<BarOutcome> bars;  // the BARs the controller has
  RomOutcome rom;
  std::vector<BridgeOutcome> bridges;  // root port first
};

// nullopt when no function answers at the location.
std::optional<DisplayPath> ReadDisplayPath(const Machine& machine, PciLocation controller);

}  // namespace bench
