// Trace events as JSON, one object per event (JSON Lines). Fields:
//   seq      position in the trace (0-based)          every event
//   kind     pci-read, pci-write, pci-modify, msr-read, msr-write, cr0-read,
//            cr0-write, wbinvd, cpuid, sidt, io-read, io-write, mem-read,
//            mem-write, mem-fill, mem-copy, call, call-end, pei-service
//   actor    module (the module's own code), emulator (code on the x86
//            emulator: thunk, helper, option ROM), bench (the platform)
//   pci-*:      bus, device, function, reg, width, value; pci-modify: set, clear
//   msr-*:      msr, value
//   cr0-*:      value
//   cpuid:      leaf, subleaf, eax
//   sidt:       base
//   io-*:       port, width, value
//   mem-read/mem-write: address, width, value
//   mem-fill:   address, length, value
//   mem-copy:   destination, source, length
//   call:       address, argument
//   call-end:   address, eax, outcome (returned, hung, halted, fault)
//   pei-service: service (InstallPpi, ...), status (name), status-code
// Counts (bus, device, function, width, length, seq) are JSON numbers;
// addresses, registers and values are hex strings ("0x1E1E1E1E1E1E1E1E"), so
// 64-bit values survive readers that keep numbers as doubles.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "Bench/Trace/Trace.h"

namespace bench {

nlohmann::ordered_json EventToJson(const Event& event, std::size_t seq);
// The same object as one line of compact JSON (EventToJson(...).dump()),
// without a newline.
std::string EventToJsonLine(const Event& event, std::size_t seq);
// Every event as such a line, each ended by a newline.
void WriteJsonLines(const Trace& trace, std::ostream& out);

}  // namespace bench
