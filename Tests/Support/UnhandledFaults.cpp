// A Machine that ends with calls it refused for their PEI Services pointer,
// or with decoders that answered the same addresses (and nobody took them),
// fails the running test, naming each call or conflict.
#include <gtest/gtest.h>

#include <string>

#include "Bench/Pci/DecodeConflicts.h"
#include "Bench/Pei/ServicesFault.h"

namespace {

[[maybe_unused]] const bool kInstalled = [] {
  bench::SetUnhandledFaultHandler([](const std::string& description) {
    ADD_FAILURE() << "the machine ended with calls that carried a wrong PEI Services pointer:\n"
                  << description;
  });
  bench::SetUnhandledConflictHandler([](const std::string& description) {
    ADD_FAILURE() << "the machine ended with decoders that answer the same addresses on one bus "
                     "segment:\n"
                  << description;
  });
  return true;
}();

}  // namespace
