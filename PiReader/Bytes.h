// What the PI reader's walks share: little-endian fields read from bytes at
// any alignment, and offsets rounded up to a boundary.
#pragma once

#include "PiBase.h"

namespace pi_reader {

inline UINT16 Load16(const UINT8* at) { return static_cast<UINT16>(at[0] | (at[1] << 8)); }
inline UINT32 Load24(const UINT8* at) {
  return at[0] | (static_cast<UINT32>(at[1]) << 8) | (static_cast<UINT32>(at[2]) << 16);
}
inline UINT32 Load32(const UINT8* at) { return Load24(at) | (static_cast<UINT32>(at[3]) << 24); }
inline UINT64 Load64(const UINT8* at) { return Load32(at) | (static_cast<UINT64>(Load32(at + 4)) << 32); }

// `alignment` is a power of two.
inline UINT64 AlignUp(UINT64 value, UINT32 alignment) {
  return (value + alignment - 1) & ~static_cast<UINT64>(alignment - 1);
}

}  // namespace pi_reader
