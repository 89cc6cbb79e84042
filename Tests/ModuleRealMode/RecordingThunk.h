// A stand-in for the real-mode thunk: 32-bit code with the thunk's control
// block at its start that never leaves protected mode. It records every call
// of its init entry and its call entry in DRAM above the first MiB (out of
// reach of the module's zeroing), so tests can see exactly what the module
// asked for and in which order.
//
// Log at kLogBase:
//   +0  init calls                +4  argument of the last init call
//   +8  call-entry calls
//   +0x100 + 128 * n  record of call n: the 64 bytes of the control block
//                     as the call found them, then up to 4 parameter bytes
//                     read through ParamBuffer (ParamSize of them).
// On return from a call it changes the block's Regs: EAX ^= 0x5A5A0000 and
// EBX = the number of calls so far; its init leaves ESI = 0x1234ABCD.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace recording_thunk {

inline constexpr uint32_t kLogBase = 0x00300000;
inline constexpr uint32_t kRecordBase = kLogBase + 0x100;
inline constexpr uint32_t kRecordSize = 128;
inline constexpr uint32_t kInitMarkerEsi = 0x1234ABCD;
inline constexpr uint32_t kEaxFlip = 0x5A5A0000;
inline constexpr uint16_t kInitEntryOffset = 0x95;

// nasm -f bin, org 0x70000 (the code is position-independent apart from the
// log address):
//   block:      jmp short call_entry ; dw init_entry - block ; zeros to 64
//   call_entry: push esi/edi/ecx ; cld ; esi = [esp+16]
//               n = [LOG+8]++ ; edi = LOG + 0x100 + n * 128
//               rep movsd (16 dwords of the block)
//               ecx = min([block+56], 4) ; esi = [block+52] ; rep movsb
//               xor dword [block+8], 0x5A5A0000 ; [block+20] = [LOG+8]
//               pop ecx/edi/esi ; eax = 0xDEAD ; ret
//   init_entry: eax = [esp+4] ; [LOG+4] = eax ; inc dword [LOG]
//               mov dword [eax+32], 0x1234ABCD ; eax = 0xBEEF ; ret
inline std::vector<uint8_t> Image() {
  static constexpr uint8_t code[] = {
      0x56, 0x57, 0x51, 0xfc, 0x8b, 0x74, 0x24, 0x10, 0xa1, 0x08, 0x00, 0x30, 0x00, 0xff, 0x05,
      0x08, 0x00, 0x30, 0x00, 0xc1, 0xe0, 0x07, 0x8d, 0xb8, 0x00, 0x01, 0x30, 0x00, 0xb9, 0x10,
      0x00, 0x00, 0x00, 0xf3, 0xa5, 0x8b, 0x74, 0x24, 0x10, 0x8b, 0x4e, 0x38, 0x83, 0xf9, 0x04,
      0x76, 0x05, 0xb9, 0x04, 0x00, 0x00, 0x00, 0x8b, 0x76, 0x34, 0xf3, 0xa4, 0x8b, 0x74, 0x24,
      0x10, 0x81, 0x76, 0x08, 0x00, 0x00, 0x5a, 0x5a, 0xa1, 0x08, 0x00, 0x30, 0x00, 0x89, 0x46,
      0x14, 0x59, 0x5f, 0x5e, 0xb8, 0xad, 0xde, 0x00, 0x00, 0xc3,
      // init_entry at 0x95
      0x8b, 0x44, 0x24, 0x04, 0xa3, 0x04, 0x00, 0x30, 0x00, 0xff, 0x05, 0x00, 0x00, 0x30, 0x00,
      0xc7, 0x40, 0x20, 0xcd, 0xab, 0x34, 0x12, 0xb8, 0xef, 0xbe, 0x00, 0x00, 0xc3};
  std::vector<uint8_t> image(64 + sizeof(code), 0);
  image[0] = 0xEB;  // jmp short +0x3E: past the control block
  image[1] = 0x3E;
  image[2] = static_cast<uint8_t>(kInitEntryOffset);
  image[3] = 0x00;
  std::copy(std::begin(code), std::end(code), image.begin() + 64);
  return image;
}

// A helper image: its entry jumps over the 8-byte header to a RETF; the
// recording thunk never runs it, the bytes only show where they landed.
inline std::vector<uint8_t> HelperImage() {
  return {0xEB, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xCB, 0x90, 0x90, 0x90};
}

inline uint32_t Dword(bench::Machine& machine, uint32_t address) {
  uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) value |= uint32_t{machine.memory.PeekDram(address + i)} << (8 * i);
  return value;
}

inline uint32_t InitCalls(bench::Machine& machine) { return Dword(machine, kLogBase); }
inline uint32_t InitArgument(bench::Machine& machine) { return Dword(machine, kLogBase + 4); }
inline uint32_t Calls(bench::Machine& machine) { return Dword(machine, kLogBase + 8); }

// The control block and parameter bytes as call n found them.
struct CallRecord {
  REAL_MODE_THUNK block;
  std::array<uint8_t, 4> params;
};

inline CallRecord Record(bench::Machine& machine, uint32_t n) {
  std::array<uint8_t, 68> bytes{};
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = machine.memory.PeekDram(kRecordBase + n * kRecordSize + i);
  }
  CallRecord record{};
  std::memcpy(&record.block, bytes.data(), sizeof(record.block));
  std::memcpy(record.params.data(), bytes.data() + 64, record.params.size());
  return record;
}

inline bench::FfsFile File(const EFI_GUID& name, std::vector<uint8_t> data,
                           uint8_t sectionType = EFI_SECTION_RAW) {
  bench::FfsFile file;
  file.name = name;
  file.sections.push_back({sectionType, std::move(data)});
  return file;
}

}  // namespace recording_thunk
