// A Machine that ends with faults nobody took (calls it refused for their PEI
// Services pointer, MSR accesses of the module that raised #GP, decoders that
// answered the same addresses) fails the running test, naming each.
#include <gtest/gtest.h>

#include <string>

#include "Bench/Pci/DecodeConflicts.h"
#include "Bench/Pei/ServicesFault.h"

namespace {

[[maybe_unused]] const bool kInstalled = [] {
  bench::SetUnhandledFaultHandler([](const std::string& description) {
    ADD_FAILURE() << "the machine ended with faults nobody took:\n" << description;
  });
  bench::SetUnhandledConflictHandler([](const std::string& description) {
    ADD_FAILURE() << "the machine ended with decoders that answer the same addresses on one bus "
                     "segment:\n"
                  << description;
  });
  return true;
}();

}  // namespace
