#include "QemuBoard/Exceptions.h"

#include "QemuBoard/Report.h"

extern "C" const UINT32 ExceptionStubTable[qemu_board::kExceptionVectors];
extern "C" void DoubleFaultTaskEntry();

namespace qemu_board {

// What the entry stubs push, lowest address first, and what the processor
// pushed before them.
struct ExceptionFrame {
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
};

namespace {

constexpr UINTN kMaxImages = 32;
constexpr UINT32 kPlatformCodeBase = 0xFFFF0000u;  // Platform.ld: the top 64 KiB of flash
constexpr UINT64 kInterruptGate32 = 0x8E00;         // present, ring 0, 32-bit interrupt gate
constexpr UINT64 kTaskGate = 0x8500;                // present, ring 0, task gate
constexpr UINT64 kAvailableTss32 = 0x89;            // present, ring 0, 32-bit TSS, not busy
constexpr UINT32 kDoubleFaultVector = 8;

// A 32-bit task-state segment. At a task switch the processor saves the
// running task's registers in the TSS that TR selects and loads the new
// task's from its own; the new TSS's Link receives the old one's selector.
struct TASK_STATE_SEGMENT {
  UINT16 Link, Reserved0;
  UINT32 Esp0;
  UINT16 Ss0, Reserved1;
  UINT32 Esp1;
  UINT16 Ss1, Reserved2;
  UINT32 Esp2;
  UINT16 Ss2, Reserved3;
  UINT32 Cr3, Eip, Eflags, Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi;
  UINT16 Es, Reserved4, Cs, Reserved5, Ss, Reserved6, Ds, Reserved7, Fs, Reserved8, Gs, Reserved9;
  UINT16 Ldt, Reserved10, Trap, IoMapBase;
};
static_assert(sizeof(TASK_STATE_SEGMENT) == 104, "a 32-bit TSS is 104 bytes");
static_assert(offsetof(TASK_STATE_SEGMENT, Cr3) == 28, "CR3 at 28");
static_assert(offsetof(TASK_STATE_SEGMENT, Eip) == 32, "EIP at 32");
static_assert(offsetof(TASK_STATE_SEGMENT, Eflags) == 36, "EFLAGS at 36");
static_assert(offsetof(TASK_STATE_SEGMENT, Esp) == 56, "ESP at 56");
static_assert(offsetof(TASK_STATE_SEGMENT, Es) == 72, "ES at 72");
static_assert(offsetof(TASK_STATE_SEGMENT, Cs) == 76, "CS at 76");
static_assert(offsetof(TASK_STATE_SEGMENT, Ss) == 80, "SS at 80");
static_assert(offsetof(TASK_STATE_SEGMENT, Ds) == 84, "DS at 84");
static_assert(offsetof(TASK_STATE_SEGMENT, Ldt) == 96, "LDT at 96");
static_assert(offsetof(TASK_STATE_SEGMENT, IoMapBase) == 102, "I/O map base at 102");

// The GDT in RAM: the flash GDT's descriptors (ResetVector.nasm: null, flat
// code 0x08, flat data 0x10), then the TSS of the task the board and the
// PEIMs run in and that of the double-fault task.
constexpr UINTN kFlashDescriptors = 3;
constexpr UINT16 kPlatformDataSelector = 0x10;
constexpr UINT16 kRunningTaskSelector = 0x18;
constexpr UINT16 kDoubleFaultTaskSelector = 0x20;
constexpr UINTN kGdtEntries = 5;
constexpr UINT32 kDoubleFaultStackBytes = 4096;
constexpr UINT32 kEflagsReserved = 0x2;  // bit 1 is always set; IF clear
constexpr UINT32 kCr4Pse = 1u << 4;
constexpr UINT32 kPdePresentWritableLarge = 0x83;  // P, R/W, PS: a 4 MiB page
constexpr UINTN kDirectoryEntries = 1024;

struct __attribute__((packed)) DescriptorTableRegister {
  UINT16 Limit;
  UINT32 Base;
};

alignas(8) UINT64 gGdt[kGdtEntries];
TASK_STATE_SEGMENT gRunningTask;
TASK_STATE_SEGMENT gDoubleFaultTask;
alignas(16) UINT8 gDoubleFaultStack[kDoubleFaultStackBytes];
// What the double-fault task runs on when paging is on at the fault (the
// processor then loads CR3 from the task's TSS): every 4 MiB of the address
// space mapped to itself, so the task's code, data and stack are where they
// are with paging off.
alignas(4096) UINT32 gIdentityDirectory[kDirectoryEntries];

struct LoadedImage {
  const EFI_GUID* File;
  UINT32 Base;
  UINT32 Size;
};

LoadedImage gImages[kMaxImages];
UINTN gImageCount;
const EFI_GUID* gRunning;
BOOLEAN gReporting;

UINT64 InterruptGate(UINT32 handler) {
  return (handler & 0xFFFFu) | (static_cast<UINT64>(kPlatformCodeSelector) << 16) | (kInterruptGate32 << 32) |
         (static_cast<UINT64>(handler & 0xFFFF0000u) << 32);
}

UINT64 TaskGate(UINT16 tssSelector) { return (static_cast<UINT64>(tssSelector) << 16) | (kTaskGate << 32); }

UINT64 TssDescriptor(const TASK_STATE_SEGMENT* tss) {
  const UINT32 base = static_cast<UINT32>(reinterpret_cast<UINTN>(tss));
  constexpr UINT64 limit = sizeof(TASK_STATE_SEGMENT) - 1;
  return limit | (static_cast<UINT64>(base & 0x00FFFFFFu) << 16) | (kAvailableTss32 << 40) |
         (static_cast<UINT64>(base >> 24) << 56);
}

UINT32 Address(const void* p) { return static_cast<UINT32>(reinterpret_cast<UINTN>(p)); }

// The double-fault task starts at its entry on a stack of its own, flat
// segments, interrupts off, with the identity page directory.
void PrepareDoubleFaultTask() {
  for (UINTN i = 0; i < kDirectoryEntries; ++i) {
    gIdentityDirectory[i] = static_cast<UINT32>(i << 22) | kPdePresentWritableLarge;
  }
  gDoubleFaultTask.Cr3 = Address(gIdentityDirectory);
  gDoubleFaultTask.Eip = Address(reinterpret_cast<const void*>(&DoubleFaultTaskEntry));
  gDoubleFaultTask.Eflags = kEflagsReserved;
  gDoubleFaultTask.Esp = Address(gDoubleFaultStack + kDoubleFaultStackBytes);
  gDoubleFaultTask.Cs = kPlatformCodeSelector;
  gDoubleFaultTask.Ss = gDoubleFaultTask.Ds = gDoubleFaultTask.Es = kPlatformDataSelector;
  gDoubleFaultTask.Fs = gDoubleFaultTask.Gs = kPlatformDataSelector;
  gDoubleFaultTask.IoMapBase = sizeof(TASK_STATE_SEGMENT);  // no I/O permission map
  gRunningTask.IoMapBase = sizeof(TASK_STATE_SEGMENT);
}

// Copies the flash GDT into RAM with the two TSS descriptors behind it,
// loads it and makes the running task's TSS current. The segment registers
// keep their selectors: the descriptors they select are the same.
void LoadTaskRegister() {
  DescriptorTableRegister flash;
  __asm__ volatile("sgdt %0" : "=m"(flash));
  const auto* descriptors = reinterpret_cast<const UINT64*>(static_cast<UINTN>(flash.Base));
  for (UINTN i = 0; i < kFlashDescriptors; ++i) gGdt[i] = descriptors[i];
  gGdt[kRunningTaskSelector / 8] = TssDescriptor(&gRunningTask);
  gGdt[kDoubleFaultTaskSelector / 8] = TssDescriptor(&gDoubleFaultTask);
  const DescriptorTableRegister gdtr = {sizeof(gGdt) - 1, Address(gGdt)};
  __asm__ volatile("lgdt %0" ::"m"(gdtr));
  __asm__ volatile("ltr %0" ::"r"(kRunningTaskSelector));
  // The identity directory uses 4 MiB pages: with paging off CR4.PSE
  // changes nothing else.
  UINT32 cr4;
  __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
  __asm__ volatile("mov %0, %%cr4" ::"r"(cr4 | kCr4Pse));
}

void ReportImageHolding(ReportLine& line, UINT32 eip) {
  for (UINTN i = 0; i < gImageCount; ++i) {
    if (eip >= gImages[i].Base && eip - gImages[i].Base < gImages[i].Size) {
      line.Guid(*gImages[i].File);
      return;
    }
  }
  line.Word(eip >= kPlatformCodeBase ? "platform" : "unknown");
}

}  // namespace

BOOLEAN ExceptionHasErrorCode(UINT32 vector) {
  switch (vector) {
    case 8: case 10: case 11: case 12: case 13: case 14: case 17: case 21: case 29: case 30: return TRUE;
    default: return FALSE;
  }
}

void FillExceptionGates(UINT64* idt) {
  PrepareDoubleFaultTask();
  LoadTaskRegister();
  // A double fault often comes of a stack that cannot take the frame: an
  // interrupt gate would push onto it again and the processor would shut
  // down. The task gate switches to a stack of the handler's own.
  for (UINTN vector = 0; vector < kExceptionVectors; ++vector) {
    idt[vector] = vector == kDoubleFaultVector ? TaskGate(kDoubleFaultTaskSelector)
                                               : InterruptGate(ExceptionStubTable[vector]);
  }
}

void NoteLoadedImage(const EFI_GUID* file, UINT32 base, UINT32 size) {
  if (gImageCount < kMaxImages) gImages[gImageCount++] = {file, base, size};
}

void NoteRunningEntryPoint(const EFI_GUID* file) { gRunning = file; }

}  // namespace qemu_board

namespace qemu_board {
namespace {

// `esp`: the faulting task's ESP where the processor saved it (a double
// fault), written behind the other fields; nullptr for none.
[[noreturn]] void ReportException(const ExceptionFrame* frame, const UINT32* esp) {
  // An exception while reporting one: stop without another line.
  if (gReporting) PowerOff(kExitException);
  gReporting = TRUE;
  {
    ReportLine line("exception");
    line.Hex(frame->Vector, 2);
    if (ExceptionHasErrorCode(frame->Vector)) {
      line.Hex(frame->ErrorCode);
    } else {
      line.Word("-");
    }
    line.Hex(frame->Cs & 0xFFFFu, 4).Hex(frame->Eip).Hex(frame->Eflags);
    ReportImageHolding(line, frame->Eip);
    if (gRunning != nullptr) {
      line.Guid(*gRunning);
    } else {
      line.Word("-");
    }
    if (esp != nullptr) line.Hex(*esp);
  }
  PowerOff(kExitException);
}

}  // namespace
}  // namespace qemu_board

extern "C" [[noreturn]] void ExceptionReport(const qemu_board::ExceptionFrame* frame) {
  qemu_board::ReportException(frame, nullptr);
}

// The double-fault task: the processor saved the faulting context in the
// running task's TSS (the one TR selected; nothing but the board loads TR).
extern "C" [[noreturn]] void DoubleFaultReport(UINT32 errorCode) {
  using namespace qemu_board;
  const TASK_STATE_SEGMENT& saved = gRunningTask;
  const ExceptionFrame frame = {kDoubleFaultVector, errorCode, saved.Eip, saved.Cs, saved.Eflags};
  ReportException(&frame, &saved.Esp);
}
