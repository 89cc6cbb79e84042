// Numbers as the bench's reports, errors and board files write them.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// "0x" and the value in upper-case hexadecimal, at least `digits` digits
// (0x1A with 0 digits, 0x001A with 4).
std::string Hex(uint64_t value, int digits = 0);

}  // namespace bench
