// The EnableShadowRam of this test program (see ShadowRamDouble.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "PiBase.h"

namespace shadow_double {

extern std::vector<uint32_t> requests;        // every Address, in order
extern std::map<uint32_t, EFI_STATUS> failures;  // Address -> status returned
extern bool switchesDram;                      // false: success, nothing switched

void Reset();

}  // namespace shadow_double
