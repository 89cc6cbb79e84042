// A stand-in for the real-mode thunk: 32-bit code placed at 0x70000 with the
// REAL_MODE_THUNK control block at its start, so that PrintString's calls can
// be counted and inspected without a video BIOS.
//
// Call entry (at the block's first byte, as the contract wants): for call n
// (from 0) it copies the 64 bytes of the block as they stand on entry to
// kLogBase + 64 * n, then overwrites every dword i of Regs with
// kRegsMark + n * 0x100 + i and scribbles the far-call fields (ParamSize
// 0x77, Mode 1, Vector 0x55), counts the call at kCallCount and returns
// 0xDEAD.
//
// Source (nasm, bits 32, org 0x70000):
//     jmp short entry
//     times 64-($-$$) db 0
//   entry:
//     push esi / push edi / mov esi, [esp+12] / mov eax, [0x71000]
//     mov edi, eax / shl edi, 6 / add edi, 0x74000 / mov ecx, 16
//     push esi / cld / rep movsd / pop esi / xor ecx, ecx
//   .loop:
//     mov edx, eax / shl edx, 8 / add edx, ecx / add edx, 0x5A000000
//     mov [esi+8+ecx*4], edx / inc ecx / cmp ecx, 11 / jne .loop
//     mov dword [esi+56], 0x77 / mov byte [esi+60], 1 / mov byte [esi+61], 0x55
//     inc dword [0x71000] / pop edi / pop esi / mov eax, 0xDEAD / ret
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Bench/Machine.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace support {

class TestThunk {
 public:
  static constexpr uint32_t kBase = 0x70000;
  static constexpr uint32_t kCallCount = 0x71000;
  static constexpr uint32_t kLogBase = 0x74000;
  static constexpr uint32_t kLogSlot = 64;
  static constexpr uint32_t kRegsMark = 0x5A000000;
  static constexpr uint32_t kScribbledParamSize = 0x77;
  static constexpr uint8_t kScribbledMode = 1;
  static constexpr uint8_t kScribbledVector = 0x55;

  static constexpr std::array<uint8_t, 86> kCode = {
      0x56, 0x57, 0x8b, 0x74, 0x24, 0x0c, 0xa1, 0x00, 0x10, 0x07, 0x00, 0x89, 0xc7, 0xc1, 0xe7,
      0x06, 0x81, 0xc7, 0x00, 0x40, 0x07, 0x00, 0xb9, 0x10, 0x00, 0x00, 0x00, 0x56, 0xfc, 0xf3,
      0xa5, 0x5e, 0x31, 0xc9, 0x89, 0xc2, 0xc1, 0xe2, 0x08, 0x01, 0xca, 0x81, 0xc2, 0x00, 0x00,
      0x00, 0x5a, 0x89, 0x54, 0x8e, 0x08, 0x41, 0x83, 0xf9, 0x0b, 0x75, 0xe9, 0xc7, 0x46, 0x38,
      0x77, 0x00, 0x00, 0x00, 0xc6, 0x46, 0x3c, 0x01, 0xc6, 0x46, 0x3d, 0x55, 0xff, 0x05, 0x00,
      0x10, 0x07, 0x00, 0x5f, 0x5e, 0xb8, 0xad, 0xde, 0x00, 0x00, 0xc3};

  // Writes the image (block zeroed) and a zero call count into DRAM.
  static void Install(bench::Machine& machine) {
    std::vector<uint8_t> image(64 + kCode.size(), 0);
    image[0] = 0xEB;  // jmp short entry
    image[1] = 0x3E;
    std::memcpy(image.data() + 64, kCode.data(), kCode.size());
    machine.memory.PokeDram(kBase, image);
    const uint8_t zero[4] = {};
    machine.memory.PokeDram(kCallCount, zero);
  }

  // Leaves the request fields of the block as a far call would: mode 1, a
  // parameter size, and a vector other than 0x10.
  static void LeaveFarCallRequest(bench::Machine& machine) {
    REAL_MODE_THUNK block{};
    ReadBlock(machine, kBase, block);
    block.ParamSize = 1;
    block.Mode = THUNK_MODE_FAR_CALL;
    block.Vector = 0x99;
    block.TargetSegment = 0x8000;
    block.TargetOffset = 0;
    block.ParamBuffer = 0x12345678;
    WriteBlock(machine, kBase, block);
  }

  static uint32_t Calls(const bench::Machine& machine) { return Dword(machine, kCallCount); }

  // The block as call n found it on entry.
  static REAL_MODE_THUNK BlockAtCall(const bench::Machine& machine, uint32_t n) {
    REAL_MODE_THUNK block{};
    ReadBlock(machine, kLogBase + n * kLogSlot, block);
    return block;
  }

  // The registers the thunk hands back from call n.
  static THUNK_REGS RegsReturnedBy(uint32_t n) {
    THUNK_REGS regs{};
    uint32_t* dwords = reinterpret_cast<uint32_t*>(&regs);
    for (uint32_t i = 0; i < sizeof(THUNK_REGS) / 4; ++i) dwords[i] = kRegsMark + n * 0x100 + i;
    return regs;
  }

 private:
  static uint32_t Dword(const bench::Machine& machine, uint32_t address) {
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t{machine.memory.PeekDram(address + i)} << (8 * i);
    return v;
  }
  static void ReadBlock(const bench::Machine& machine, uint32_t address, REAL_MODE_THUNK& block) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&block);
    for (uint32_t i = 0; i < sizeof(block); ++i) bytes[i] = machine.memory.PeekDram(address + i);
  }
  static void WriteBlock(bench::Machine& machine, uint32_t address, const REAL_MODE_THUNK& block) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&block);
    machine.memory.PokeDram(address, std::span<const uint8_t>(bytes, sizeof(block)));
  }
};

}  // namespace support
