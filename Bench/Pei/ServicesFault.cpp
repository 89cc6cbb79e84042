#include "Bench/Pei/ServicesFault.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

namespace bench {
namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, value > 0xFFFFFFFFu ? "0x%016" PRIX64 : "0x%08" PRIX64, value);
  return text;
}

UnhandledFaultHandler& Handler() {
  static UnhandledFaultHandler handler;
  return handler;
}

}  // namespace

std::string Describe(const ServicesFault& fault) {
  return fault.service + " was called with PeiServices " + Hex(fault.received) +
         ", not the foundation's " + Hex(fault.expected);
}

std::string Describe(std::span<const ServicesFault> faults) {
  std::string text;
  for (const ServicesFault& fault : faults) text += Describe(fault) + "\n";
  return text;
}

std::ostream& operator<<(std::ostream& out, const ServicesFault& fault) {
  return out << Describe(fault);
}

UnhandledFaultHandler SetUnhandledFaultHandler(UnhandledFaultHandler handler) {
  return std::exchange(Handler(), std::move(handler));
}

void ReportUnhandledFaults(std::span<const ServicesFault> faults) {
  if (faults.empty()) return;
  ReportUnhandledFaults("PEI Services pointer faults", Describe(faults));
}

void ReportUnhandledFaults(std::string_view kind, const std::string& description) {
  if (description.empty()) return;
  if (Handler()) {
    Handler()(description);
    return;
  }
  std::fprintf(stderr, "bench: a machine ended with %.*s:\n%s", static_cast<int>(kind.size()), kind.data(),
               description.c_str());
  std::abort();
}

}  // namespace bench
