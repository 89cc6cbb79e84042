// A call of a PEI service or of the PCI configuration PPI that carried
// another PEI Services pointer than the one the foundation hands to PEIMs
// (null, a copy of the cell, a stale or made-up pointer). The bench refuses
// such a call and records it; a Machine that ends with a fault nobody took
// reports it (Bench/Machine.h), so the test or run that caused it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace bench {

struct ServicesFault {
  std::string service;    // "GetBootMode", "PciCfg.Read", ...
  uint64_t received = 0;  // the PeiServices argument of the call
  uint64_t expected = 0;  // the foundation's PEI Services pointer
  friend bool operator==(const ServicesFault&, const ServicesFault&) = default;
};

// "GetBootMode was called with PeiServices 0x00000000, not the foundation's
// 0x00007F3A1000"
std::string Describe(const ServicesFault& fault);
std::string Describe(std::span<const ServicesFault> faults);  // one a line
std::ostream& operator<<(std::ostream& out, const ServicesFault& fault);  // Describe

// Where the faults of a Machine that ends without anyone taking them go
// (these, and the processor's MsrFaults). The default prints them to stderr
// and aborts the process; the test programs install a handler that fails the
// running test instead.
using UnhandledFaultHandler = std::function<void(const std::string& description)>;
// Installs a handler (an empty one restores the default) and returns the
// one it replaces.
UnhandledFaultHandler SetUnhandledFaultHandler(UnhandledFaultHandler handler);
void ReportUnhandledFaults(std::span<const ServicesFault> faults);
// Faults of another kind ("MSR accesses that raised #GP"), already described
// one a line; nothing when the description is empty.
void ReportUnhandledFaults(std::string_view kind, const std::string& description);

}  // namespace bench
