// Where the bench keeps its own things in the simulated machine's physical
// address space. All of it lies above the first MiB (the module zeroes
// 0x00000-0x9FFFF before each thunk load and 0x00000-0xFFFFF at the end of
// PEI) and below the smallest TOP_MEM a board may have.
#pragma once

#include <cstdint>

namespace bench::memory_map {

// PEI environment of the 32-bit code that the emulator runs: GDT, IDT (the PEI
// Services pointer sits in the four bytes below it), trap stubs, a return
// sentinel, and a stack.
inline constexpr uint32_t kPeiEnvironmentBase = 0x01000000;
inline constexpr uint32_t kGdtBase = 0x01000000;          // 256 bytes
inline constexpr uint32_t kIdtBase = 0x01001000;          // 256 gates, 2 KiB
inline constexpr uint16_t kIdtLimit = 0x07FF;
inline constexpr uint32_t kPeiServicesPointerCell = kIdtBase - 4;
inline constexpr uint32_t kTrapStubBase = 0x01002000;     // one stub per vector
inline constexpr uint32_t kReturnSentinel = 0x01003000;   // return address of a call
inline constexpr uint32_t kStackBottom = 0x01004000;
inline constexpr uint32_t kStackTop = 0x01010000;         // grows down
// Where module objects are staged for code run on the emulator (seam
// HwPhysAddressOf).
inline constexpr uint32_t kStagingBase = 0x01010000;
inline constexpr uint32_t kStagingSize = 0x00010000;
inline constexpr uint32_t kPeiEnvironmentEnd = 0x01020000;

// PEI memory of the bench's PEI Foundation: the HOB list grows up from its
// base, AllocatePages hands out pages downward from its end.
inline constexpr uint32_t kHobListBase = 0x01100000;
inline constexpr uint32_t kPeiMemoryEnd = 0x02000000;

inline constexpr uint64_t kMinimumTopOfMemory = kPeiMemoryEnd;

// Flash at the top of 4 GiB.
inline constexpr uint32_t kFlashBase = 0xFF000000;
inline constexpr uint32_t kFlashSize = 0x01000000;

// FCH platform registers.
inline constexpr uint32_t kPlatformIgpuByte = 0xFED81682;

}  // namespace bench::memory_map
