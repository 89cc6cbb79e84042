#include "Bench/HexText.h"

#include <cinttypes>
#include <cstdio>

namespace bench {

std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
  return text;
}

}  // namespace bench
