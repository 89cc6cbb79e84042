// Configuration traffic of the module as comparable values, for asserting on
// the registers written and their order:
//
//   EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, {0, 3, 1}),
//               ElementsAre(support::W8({0, 3, 1}, 0x18, 0), ...));
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "Bench/Trace/Trace.h"

namespace support {

inline bench::PciLocation Loc(uint8_t bus, uint8_t device, uint8_t function) {
  return bench::PciLocation{bus, device, function};
}

// One configuration access. For a Modify, value is the set mask and clear the
// clear mask.
struct ConfigAccess {
  bench::EventKind kind = bench::EventKind::PciConfigWrite;
  bench::PciLocation at{};
  uint16_t reg = 0;
  uint8_t width = 0;
  uint64_t value = 0;
  uint64_t clear = 0;
  friend bool operator==(const ConfigAccess&, const ConfigAccess&) = default;
};

inline ConfigAccess W8(bench::PciLocation at, uint16_t reg, uint64_t value) {
  return {bench::EventKind::PciConfigWrite, at, reg, 1, value, 0};
}
inline ConfigAccess W16(bench::PciLocation at, uint16_t reg, uint64_t value) {
  return {bench::EventKind::PciConfigWrite, at, reg, 2, value, 0};
}
inline ConfigAccess W32(bench::PciLocation at, uint16_t reg, uint64_t value) {
  return {bench::EventKind::PciConfigWrite, at, reg, 4, value, 0};
}
inline ConfigAccess M16(bench::PciLocation at, uint16_t reg, uint64_t set, uint64_t clear) {
  return {bench::EventKind::PciConfigModify, at, reg, 2, set, clear};
}

inline ConfigAccess FromEvent(const bench::Event& e) {
  return {e.kind,  e.pci,   e.reg,
          e.width, e.value, e.kind == bench::EventKind::PciConfigModify ? e.extra : 0};
}

inline bool IsConfigEvent(const bench::Event& e) {
  return e.kind == bench::EventKind::PciConfigRead || e.kind == bench::EventKind::PciConfigWrite ||
         e.kind == bench::EventKind::PciConfigModify;
}

inline bool IsConfigChange(const bench::Event& e) {
  return e.kind == bench::EventKind::PciConfigWrite || e.kind == bench::EventKind::PciConfigModify;
}

// The module's writes and modifies, in order.
inline std::vector<ConfigAccess> ModuleConfigWrites(const bench::Trace& trace) {
  std::vector<ConfigAccess> out;
  for (const bench::Event& e : trace.Events()) {
    if (e.actor == bench::Actor::Module && IsConfigChange(e)) out.push_back(FromEvent(e));
  }
  return out;
}

// The module's writes and modifies at one location, in order.
inline std::vector<ConfigAccess> ModuleConfigWritesAt(const bench::Trace& trace,
                                                      bench::PciLocation at) {
  std::vector<ConfigAccess> out;
  for (const ConfigAccess& a : ModuleConfigWrites(trace)) {
    if (a.at == at) out.push_back(a);
  }
  return out;
}

// Every configuration access of the module (reads included), in order.
inline std::vector<ConfigAccess> ModuleConfigAccesses(const bench::Trace& trace) {
  std::vector<ConfigAccess> out;
  for (const bench::Event& e : trace.Events()) {
    if (e.actor == bench::Actor::Module && IsConfigEvent(e)) out.push_back(FromEvent(e));
  }
  return out;
}

// Number of module configuration accesses (any kind) at one location.
inline std::size_t ModuleConfigCountAt(const bench::Trace& trace, bench::PciLocation at) {
  std::size_t n = 0;
  for (const bench::Event& e : trace.Events()) {
    if (e.actor == bench::Actor::Module && IsConfigEvent(e) && e.pci == at) ++n;
  }
  return n;
}

// Index in the trace of the first module write/modify matching `access`, or
// -1. Used to assert that one write precedes another.
inline long IndexOfWrite(const bench::Trace& trace, const ConfigAccess& access) {
  const auto events = trace.Events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].actor == bench::Actor::Module && IsConfigChange(events[i]) &&
        FromEvent(events[i]) == access) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

inline void PrintTo(const ConfigAccess& a, std::ostream* os) {
  const char* kind = a.kind == bench::EventKind::PciConfigRead    ? "read"
                     : a.kind == bench::EventKind::PciConfigWrite ? "write"
                                                                  : "modify";
  *os << kind << unsigned{a.width} * 8 << " " << unsigned{a.at.bus} << ":" << unsigned{a.at.device}
      << "." << unsigned{a.at.function} << " reg 0x" << std::hex << a.reg << " value 0x" << a.value;
  if (a.kind == bench::EventKind::PciConfigModify) *os << " clear 0x" << a.clear;
  *os << std::dec;
}

}  // namespace support
