// The bench's x86 CPU on Unicorn 2.
//
// Address space as Unicorn sees it:
//   0x00000-0x9FFFF      DRAM, mapped straight onto the first DRAM chunk;
//   0xA0000-0xBFFFF      MMIO callbacks into PhysicalMemory (the VGA window);
//   0xC0000-0xFFFFF      by 4 KiB page, the DRAM chunk where the page reads
//                        and writes DRAM, MMIO callbacks elsewhere (checked
//                        before every call; runs of pages alike share one
//                        region, since every region makes Unicorn's own
//                        bookkeeping slower);
//   the PEI environment MiB, mapped straight onto its DRAM chunk;
//   everything else      MMIO callbacks, mapped 16 MiB at a time when first
//                        touched (Unicorn unmaps a region page by page, so a
//                        few huge regions would make every later change
//                        slow); a MiB of DRAM from which code is fetched is
//                        mapped straight onto its chunk from then on (Unicorn
//                        cannot execute from MMIO) until the top of memory
//                        changes.
// Every callback goes through PhysicalMemory's routing with Actor::Emulator.
//
// The host writes DRAM behind Unicorn's back, so translated code of every page
// written by the host is dropped before each call. A page the host writes
// call after call (the thunk's control block shares its page with the thunk's
// code) is compared with a copy taken when the previous call ended, and only
// code translated from bytes that changed is dropped: translating the thunk
// again on every call would cost far more than running it.
//
// A call ends on the HLT at the return sentinel rather than on an exit of
// Unicorn's (`until` or the exits set through uc_ctl): Unicorn drops, on every
// run, the code translated just before each exit, so the standing exit is
// kept where no code can run, and the screen below holds other exits only
// while it needs them.
//
// Unicorn 2.0.1 ends the whole process ("tcg fatal error") when it translates
// one of a few encodings the processor rejects with #UD: CALL FAR and JMP FAR
// with a register operand (FF /3, FF /5), and LOCK with BT, BTS, BTR or BTC on
// a register, with CMP on memory or with CMPS. Its translator reads an operand
// that these encodings never compute. No hook of Unicorn's runs before a
// translation, but DRAM is mapped without execute permission, so that
// Unicorn asks the fetch hook about every byte it fetches while translating
// (translated code runs without asking). The hook refuses the byte that
// completes such an instruction, which ends the run before the translation
// does. Bytes are not instructions (FF E8 is also an immediate -1 followed by
// a CALL), so every address where such an instruction could start becomes an
// exit, where Unicorn ends a translation before the instruction that starts
// there, and the run goes on: code that gets to one of them ends the call as
// a fault; a translation that fetches the refused byte again does not start
// an instruction there, so the byte is let through and the exits go (else
// they go when the run ends, with the code translated up to them).
//
// Unicorn delivers every interrupt and exception to one hook and never looks
// at the IDT or the IVT. The hook dispatches in real mode through IDTR's base
// and limit, as the processor would: code that leaves protected mode without
// loading the real-mode IDTR (base 0, limit 0x3FF) finds its vectors where
// the processor would, and a vector beyond the limit raises #GP, then #DF,
// then shuts down (the call ends as a fault). In protected mode the hook ends
// the call. An invalid opcode stops Unicorn instead of reaching the hook; in
// real mode the run goes on through vector 6.
//
// RDMSR and WRMSR: Unicorn has no hook for them and answers from registers
// of its own (an MSR it does not know reads 0, a write to one is dropped,
// nothing faults). With the 2.0.1 archive the link sends its two helpers
// through wrappers (below) while a call runs: the Processor answers, traced
// as the emulator's access, and where it raises #GP the wrapper raises the
// exception at the instruction, which then goes the way of every exception
// (through the IVT in real mode, ending the call in protected mode). A write
// the Processor takes also reaches Unicorn's own registers, so that those
// it acts on (EFER, ...) keep working. With the shared library, Unicorn's
// registers answer as before.
//
// What Unicorn cannot show: it checks no segment limit and keeps no
// attributes cached from protected mode, so real-mode code runs here as
// though its segments had 64 KiB limits, whatever descriptors were loaded
// before PE was cleared (code that forgets the 16-bit descriptors, or that
// relies on 4 GiB limits kept into real mode, behaves differently on a
// board). Nor does it page: every linear address is the physical one,
// whatever CR0.PG and the page tables say. Only a board or a full system
// emulator shows those rules.
#include "Bench/Emulator/X86Emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Bench/Memory/WriteGuard.h"
#include "Bench/MemoryMap.h"

// Unicorn 2.0.1 takes every store into RAM, whether its page holds
// translated code or not, through its path for code that may have been
// overwritten, and that path builds and frees a collection of page locks
// around each store. Its page locks do nothing, and the collection serves
// only to be freed again; building it costs more than the rest of the store
// (BM_LoopOf1000 in Benchmarks/EmulatorBenchmark.cpp) and most of what a
// real-mode call cost (a round trip through the thunk makes about thirty
// stores). The two functions are replaced here, in the program, so that the
// library's calls to them (all through its procedure linkage table, or
// relocations against them in its archive, whose copy has them weak) reach
// these: the invalidation of translated code around every store stays the
// library's own, unchanged. The library's later releases do without the
// collection too.
#if UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1
extern "C" {
struct page_collection;
__attribute__((visibility("default"))) page_collection* page_collection_lock_x86_64(void*, uint64_t,
                                                                                    uint64_t) {
  return nullptr;
}
__attribute__((visibility("default"))) void page_collection_unlock_x86_64(page_collection*) {}
}
#endif

// A write to CR0 that changes PE, PG or WP makes Unicorn flush its whole TLB
// and the cache of jumps between translated blocks (two memsets of tens of
// KiB, then every page and block looked up again): most of what a round trip
// through the thunk cost, which switches PE twice. With paging off the TLB
// maps every linear address onto the same physical one with every access
// allowed, in real and in protected mode alike, and a block found through
// the jump cache is checked against the mode it was translated for, so a
// write that changes PE alone, with paging off, leaves nothing stale. The
// link sends the library's CR0 write and its TLB flush through these
// wrappers (only with the archive of 2.0.1, where both have these names);
// they skip the flush of such a write and of nothing else: a write that
// changes PG or WP or is made with paging on, and every other flush
// (mappings, CR3, CR4, A20), reach the library as before.
#if defined(RVP_UNICORN_WRAPS_CR0_FLUSH)
namespace {
constexpr uint64_t kCr0PeBit = 1u << 0;
constexpr uint64_t kCr0WpBit = 1u << 16;
constexpr uint64_t kCr0PgBit = 1u << 31;
// The engine whose code is running on this thread (its CR0 is read before a
// write), and whether the flush under way belongs to a write of PE alone.
thread_local uc_engine* tRunningEngine = nullptr;
thread_local bool tPeOnlyCr0Write = false;
}  // namespace

extern "C" {
void __real_helper_write_crN_x86_64(void* env, int reg, uint64_t value);
void __real_tlb_flush_x86_64(void* cpu);

void __wrap_helper_write_crN_x86_64(void* env, int reg, uint64_t value) {
  uint64_t before = 0;
  const bool peOnly = reg == 0 && tRunningEngine != nullptr &&
                      uc_reg_read(tRunningEngine, UC_X86_REG_CR0, &before) == UC_ERR_OK &&
                      (before & kCr0PgBit) == 0 && ((before ^ value) & (kCr0PgBit | kCr0WpBit)) == 0 &&
                      ((before ^ value) & kCr0PeBit) != 0;
  tPeOnlyCr0Write = peOnly;
  __real_helper_write_crN_x86_64(env, reg, value);
  tPeOnlyCr0Write = false;
}

void __wrap_tlb_flush_x86_64(void* cpu) {
  if (tPeOnlyCr0Write) return;
  __real_tlb_flush_x86_64(cpu);
}
}
#endif

#if defined(RVP_UNICORN_WRAPS_MSR)
namespace {
constexpr int kGeneralProtection = 13;
// The running engine's answer to RDMSR or WRMSR of its code: false where the
// processor raises #GP. Set only while a call runs.
using MsrAccessHandler = bool (*)(void* engine, bool write);
thread_local MsrAccessHandler tMsrAccess = nullptr;
thread_local void* tMsrEngine = nullptr;
}  // namespace

extern "C" {
void __real_helper_rdmsr_x86_64(void* env);
void __real_helper_wrmsr_x86_64(void* env);
[[noreturn]] void raise_exception_err_ra_x86_64(void* env, int exception, int errorCode, uintptr_t retaddr);

// Called from translated code; raise_exception_err_ra leaves through the
// library's longjmp back to its loop, restoring EIP to the instruction from
// the return address into that code. No object with a destructor is alive
// here when it does.
__attribute__((noinline)) void __wrap_helper_rdmsr_x86_64(void* env) {
  if (tMsrAccess == nullptr) {
    __real_helper_rdmsr_x86_64(env);
    return;
  }
  if (!tMsrAccess(tMsrEngine, false)) {
    raise_exception_err_ra_x86_64(env, kGeneralProtection, 0, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
}

__attribute__((noinline)) void __wrap_helper_wrmsr_x86_64(void* env) {
  if (tMsrAccess != nullptr && !tMsrAccess(tMsrEngine, true)) {
    raise_exception_err_ra_x86_64(env, kGeneralProtection, 0, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  __real_helper_wrmsr_x86_64(env);
}
}
#endif

namespace bench {

std::string_view ToString(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Returned: return "returned";
    case CallOutcome::Hung: return "hung";
    case CallOutcome::Halted: return "halted";
    case CallOutcome::Fault: return "fault";
  }
  return "unknown";
}

namespace {

namespace mm = memory_map;

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kMiB = 0x100000;
constexpr uint64_t kAddressSpaceEnd = 0x100000000ull;
constexpr uint32_t kGranuleShift = 24;  // MMIO above 1 MiB is mapped 16 MiB at a time
constexpr std::size_t kGranules = kAddressSpaceEnd >> kGranuleShift;
constexpr uint32_t kLegacyPages =
    (PhysicalMemory::kLowMemoryEnd - PhysicalMemory::kLegacyRegionBase) / kPageSize;

// The environment MiB, mapped whole.
constexpr uint32_t kEnvironmentMib = mm::kPeiEnvironmentBase & ~(kMiB - 1);
static_assert(mm::kPeiEnvironmentEnd <= kEnvironmentMib + kMiB, "the PEI environment must fit one MiB");
static_assert(kEnvironmentMib >= PhysicalMemory::kLowMemoryEnd, "the PEI environment must lie above 1 MiB");

// Selectors of the bench's GDT. The descriptors carry their Accessed bit
// already, as a firmware GDT does: loading a selector then writes nothing, so
// the GDT is never written while code runs (the write guard holds it to that).
constexpr uint16_t kCodeSelector = 0x08;
constexpr uint16_t kDataSelector = 0x10;
constexpr std::array<uint64_t, 5> kGdt = {
    0,
    0x00CF9B000000FFFFull,  // 0x08 code, flat 32-bit
    0x00CF93000000FFFFull,  // 0x10 data, flat 32-bit
    0x00009B000000FFFFull,  // 0x18 code, 16-bit, base 0, 64 KiB
    0x000093000000FFFFull,  // 0x20 data, 16-bit, base 0, 64 KiB
};
constexpr uint16_t kGdtLimit = sizeof(kGdt) - 1;

// Trap stubs: HLT, then a jump back to it. A call that reaches one ends as a
// fault of its vector.
constexpr unsigned kVectorCount = 256;
constexpr uint32_t kTrapStubSize = 8;
constexpr std::array<uint8_t, kTrapStubSize> kTrapStub = {0xF4, 0xEB, 0xFD, 0x90, 0x90, 0x90, 0x90, 0x90};
static_assert(kVectorCount * 8 == mm::kIdtLimit + 1u);
static_assert(mm::kTrapStubBase + kVectorCount * kTrapStubSize <= mm::kReturnSentinel);
constexpr uint8_t kHlt = 0xF4;
constexpr uint8_t kLock = 0xF0;
// The translator gives up (#GP) on an instruction longer than this.
constexpr uint32_t kMaxInstructionLength = 15;
// The standing exit (and Unicorn's `until`): flash, which is MMIO here and
// never runs code. A call ends on the HLT at the sentinel instead.
constexpr uint32_t kNeverReached = 0xFFFFFFFF;
static_assert(kNeverReached >= mm::kFlashBase);

// Pages the host wrote before one call are copied when the call ends, so that
// the next call can drop only the code of bytes that changed; a call preceded
// by more host-written pages than this (a bulk fill) copies none.
constexpr std::size_t kMaxSnapshotPages = 8;
// Changed bytes closer than this are dropped as one range.
constexpr uint32_t kInvalidationGap = 32;
// Bytes of a host-written page compared at once before word by word.
constexpr uint32_t kCompareRun = 256;
static_assert(kPageSize % kCompareRun == 0 && kCompareRun % 8 == 0);

constexpr uint32_t kCr0Pe = 1u << 0;
constexpr uint32_t kFlagTf = 1u << 8;
constexpr uint32_t kFlagIf = 1u << 9;
constexpr uint32_t kFlagDf = 1u << 10;
constexpr uint32_t kFlagAc = 1u << 18;
constexpr uint32_t kEntryEflags = 0x00000002;  // interrupts off, direction up

// The stack at entry: the return sentinel, then the argument.
constexpr uint32_t kEntryEsp = mm::kStackTop - 8;
constexpr uint32_t kReturnedEsp = kEntryEsp + 4;

// What EBX, ESI, EDI and EBP hold at entry; a cdecl function gives them back.
struct SavedRegister {
  int id;
  const char* name;
  uint32_t seed;
};
constexpr std::array<SavedRegister, 4> kCalleeSaved = {{
    {UC_X86_REG_EBX, "EBX", 0xB0B1B2B3},
    {UC_X86_REG_ESI, "ESI", 0x51525354},
    {UC_X86_REG_EDI, "EDI", 0xD1D2D3D4},
    {UC_X86_REG_EBP, "EBP", 0xE1E2E3E4},
}};
struct SegmentRegister {
  int id;
  const char* name;
  uint16_t selector;
};
constexpr std::array<SegmentRegister, 6> kSegments = {{
    {UC_X86_REG_CS, "CS", kCodeSelector},
    {UC_X86_REG_DS, "DS", kDataSelector},
    {UC_X86_REG_ES, "ES", kDataSelector},
    {UC_X86_REG_SS, "SS", kDataSelector},
    {UC_X86_REG_FS, "FS", kDataSelector},
    {UC_X86_REG_GS, "GS", kDataSelector},
}};

constexpr uint8_t kVectorDivideError = 0;
constexpr uint8_t kVectorInvalidOpcode = 6;
constexpr uint8_t kVectorDoubleFault = 8;
constexpr uint8_t kVectorInvalidTss = 10;
constexpr uint8_t kVectorGeneralProtection = 13;

// The prefixes of 16- and 32-bit code: operand size, address size, segment,
// LOCK and REP (byte is -1 where there is no byte).
bool IsPrefix(int byte) {
  switch (byte) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3: return true;
    default: return false;
  }
}

const char* ExceptionName(uint32_t vector) {
  static constexpr std::array<const char*, 32> kNames = {
      "#DE",      "#DB",      "NMI",      "#BP",      "#OF",
      "#BR",      "#UD",      "#NM",      "#DF",      "coprocessor overrun",
      "#TS",      "#NP",      "#SS",      "#GP",      "#PF",
      "reserved", "#MF",      "#AC",      "#MC",      "#XM",
      "#VE",      "#CP",      "reserved", "reserved", "reserved",
      "reserved", "reserved", "reserved", "#HV",      "#VC",
      "#SX",      "reserved"};
  return vector < kNames.size() ? kNames[vector] : "interrupt";
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  std::array<char, 512> buffer{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  return buffer.data();
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(Format("x86 emulator: %s: %s", what, uc_strerror(err)));
}

}  // namespace

// ---------------------------------------------------------------------------

struct X86Emulator::Engine {
  Engine(PhysicalMemory& memory, IoPorts& io, Processor& cpu);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  CallResult Run(uint32_t address, uint32_t argument, uint64_t budget);

 private:
  // A region of MMIO callbacks; Unicorn passes offsets from its base.
  struct MmioRegion {
    Engine* engine;
    uint32_t base;
    uint64_t size;
  };
  struct Stop {
    CallOutcome outcome;
    std::string detail;
  };

  // Address space.
  void MapDirect(uint32_t base, uint32_t size, uint8_t* host);
  void UnmapDirect(uint32_t base, uint32_t size);
  void MapMmio(uint32_t base, uint64_t size);
  void UnmapMmioAt(uint32_t base);
  bool MapGranuleOf(uint32_t address);
  void UnmapMibsForFetch();
  void MapLegacyRegion(const std::array<bool, kLegacyPages>& direct);
  void SyncAddressSpace();
  void DropHostWrittenCode(uint32_t page);
  void SnapshotHostWrittenPages();
  bool IsDirect(uint32_t address) const;
  bool CanMapForFetch(uint32_t address) const;
  void MapMibForFetch(uint32_t address);
  bool Recover(uc_err err);
  void RestoreEnvironment();
  void Invalidate(uint64_t begin, uint64_t end);

  // Code Unicorn cannot translate (see above).
  struct Untranslatable {
    uint32_t last;  // the byte that completes it
    const char* what;
  };
  int CodeByte(uint64_t address) const;
  std::optional<Untranslatable> Screen(uint32_t start) const;
  bool ScreenFetch(uint32_t address, int size);
  bool IsHeld(uint32_t start) const { return std::ranges::binary_search(held_, start); }
  void Hold(const std::vector<uint32_t>& starts);
  void ReleaseHeld();
  void SetExits();
  bool HaltedBefore(uint32_t linear) const;
  std::string DescribeUntranslatable(uint32_t start, const Untranslatable& found) const;

  // Processor state.
  void EnterCall(uint32_t argument);
  uint32_t Reg32(int id) const;
  uint16_t Reg16(int id) const;
  void SetReg32(int id, uint32_t value);
  void SetReg16(int id, uint16_t value);
  bool RealMode() const { return (Reg32(UC_X86_REG_CR0) & kCr0Pe) == 0; }
  uint32_t SegmentBase(uint16_t selector) const;
  uint32_t LinearPc() const;
  std::string Where() const;
  // Where() for the instruction at `linear` in the current CS: after a stop
  // from the code hook, Unicorn 2.0.1 holds the linear address in EIP.
  std::string WhereInstruction(uint32_t linear) const;
  std::optional<std::string> DispatchRealMode(uint32_t vector, uint16_t returnIp, bool fault = false);
  bool IsSoftwareInterrupt(uint32_t vector, uint32_t returnLinear) const;
  uint32_t SoftwareInterruptLength(uint32_t vector, uint32_t returnLinear) const;
  std::string CheckCalleeSaved() const;
  void Finish(CallOutcome outcome, std::string detail);

  // Hooks (Unicorn calls these from C: nothing may throw through them).
  static void OnCode(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void OnInterrupt(uc_engine* uc, uint32_t vector, void* user);
  static uint32_t OnIn(uc_engine* uc, uint32_t port, int size, void* user);
  static void OnOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user);
  static int OnCpuid(uc_engine* uc, void* user);
  static bool OnMsr(void* user, bool write);
  static bool OnBadAccess(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                          void* user);
  static bool OnFetch(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static uint64_t OnMmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnMmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  // The write guard's hook: present only while the guard is enabled, so that
  // an unguarded run pays nothing for it.
  static void OnGuardedWrite(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                             void* user);
  void SyncWriteGuard();
  void HandleInterrupt(uint32_t vector);
  void Abort(const std::string& what);

  PhysicalMemory& memory_;
  IoPorts& io_;
  Processor& cpu_;
  uc_engine* uc_ = nullptr;
  uc_context* entryState_ = nullptr;
  uint8_t* environment_ = nullptr;  // host address of kEnvironmentMib
  uint8_t* lowChunk_ = nullptr;     // host address of DRAM 0

  // MMIO regions, mapped whole and unmapped whole. Above 1 MiB their bounds
  // are MiB multiples, except for the part above the top of memory of a MiB
  // mapped for code, which is a region of its own.
  std::vector<std::unique_ptr<MmioRegion>> mmio_;
  std::array<bool, kLegacyPages> legacyDirect_{};
  struct DirectRun {
    uint32_t base;
    uint32_t size;
  };
  std::vector<DirectRun> legacyDirectRuns_;  // as mapped
  std::array<bool, kGranules> granuleMapped_{};
  // Per MiB above 1 MiB: where the DRAM mapped straight for code fetches
  // ends (0: not mapped straight).
  std::vector<uint32_t> directMibEnd_ = std::vector<uint32_t>(kAddressSpaceEnd / kMiB, 0);
  // The DRAM layout those mappings follow (PhysicalMemory::DramLayoutGeneration).
  uint64_t directDramLayout_ = 0;

  // Canonical bytes of the environment, by offset into its MiB.
  struct EnvironmentPiece {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<EnvironmentPiece> environmentImage_;

  // The current call.
  uint64_t budget_ = 0;
  uint64_t executed_ = 0;
  bool hung_ = false;
  std::optional<Stop> stop_;
  // The access Unicorn could not make (unmapped, or a fetch from MMIO).
  struct BadAccess {
    uc_mem_type type;
    uint32_t address;
  };
  std::optional<BadAccess> badAccess_;
  uc_hook guardHook_ = 0;  // OnGuardedWrite, while the write guard is enabled
  // The linear address of the instruction running, as the code hook saw it.
  // Where an access stops the run, Unicorn leaves EIP holding that linear
  // address rather than the offset into CS (they differ in real mode).
  uint32_t instruction_ = 0;

  // The screen of translated code: the addresses held back as exits (sorted;
  // besides the standing exit), those the fetch hook found for the
  // translation it stopped, and the byte after the last byte fetched alone,
  // with its value.
  std::vector<uint32_t> held_;
  std::vector<uint32_t> screened_;
  uint64_t nextFetch_ = kAddressSpaceEnd;
  int lastFetched_ = -1;

  // Copies of host-written pages taken when a call ended (see above).
  struct PageSnapshot {
    uint64_t call = 0;  // the call after which it was taken
    std::array<uint8_t, kPageSize> bytes{};
  };
  std::vector<std::pair<uint32_t, std::unique_ptr<PageSnapshot>>> snapshots_;
  std::vector<uint32_t> hostWritten_;  // direct pages written before this call
  uint64_t calls_ = 0;
};

X86Emulator::Engine::Engine(PhysicalMemory& memory, IoPorts& io, Processor& cpu)
    : memory_(memory), io_(io), cpu_(cpu) {
  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open");
  try {
    lowChunk_ = memory_.DramChunk(0);
    environment_ = memory_.DramChunk(kEnvironmentMib);

    MapDirect(0, PhysicalMemory::kVgaWindowBase, lowChunk_);
    MapMmio(PhysicalMemory::kVgaWindowBase,
            PhysicalMemory::kLegacyRegionBase - PhysicalMemory::kVgaWindowBase);
    MapLegacyRegion(legacyDirect_);
    MapDirect(kEnvironmentMib, kMiB, environment_);
    directDramLayout_ = memory_.DramLayoutGeneration();

    // GDT, IDT (never the PEI Services pointer below it), trap stubs and the
    // return sentinel.
    std::vector<uint8_t> gdt(sizeof(kGdt));
    std::memcpy(gdt.data(), kGdt.data(), sizeof(kGdt));
    std::vector<uint8_t> idt(kVectorCount * 8);
    std::vector<uint8_t> stubs(kVectorCount * kTrapStubSize);
    for (uint32_t vector = 0; vector < kVectorCount; ++vector) {
      const uint32_t stub = mm::kTrapStubBase + vector * kTrapStubSize;
      // 32-bit interrupt gate, present, DPL 0.
      const uint64_t gate = (stub & 0xFFFFull) | (uint64_t{kCodeSelector} << 16) | (0x8Eull << 40) |
                            (uint64_t{stub >> 16} << 48);
      std::memcpy(idt.data() + vector * 8, &gate, 8);
      std::memcpy(stubs.data() + vector * kTrapStubSize, kTrapStub.data(), kTrapStubSize);
    }
    environmentImage_.push_back({mm::kGdtBase - kEnvironmentMib, std::move(gdt)});
    environmentImage_.push_back({mm::kIdtBase - kEnvironmentMib, std::move(idt)});
    environmentImage_.push_back({mm::kTrapStubBase - kEnvironmentMib, std::move(stubs)});
    environmentImage_.push_back({mm::kReturnSentinel - kEnvironmentMib, {kHlt}});
    for (const EnvironmentPiece& piece : environmentImage_) {
      std::memcpy(environment_ + piece.offset, piece.bytes.data(), piece.bytes.size());
    }

    // The state every call starts from: flat 32-bit protected mode.
    uc_x86_mmr gdtr{0, mm::kGdtBase, kGdtLimit, 0};
    uc_x86_mmr idtr{0, mm::kIdtBase, mm::kIdtLimit, 0};
    Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
    Check(uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr), "IDTR");
    SetReg32(UC_X86_REG_CR0, 0x00000033);
    SetReg32(UC_X86_REG_CR4, 0);
    for (const SegmentRegister& segment : kSegments) SetReg16(segment.id, segment.selector);
    SetReg32(UC_X86_REG_EFLAGS, kEntryEflags);
    Check(uc_context_alloc(uc_, &entryState_), "uc_context_alloc");
    Check(uc_context_save(uc_, entryState_), "uc_context_save");

    uc_hook hook = 0;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this, 1, 0), "code hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0),
          "interrupt hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0, UC_X86_INS_IN),
          "IN hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0, UC_X86_INS_OUT),
          "OUT hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnCpuid), this, 1, 0,
                      UC_X86_INS_CPUID),
          "CPUID hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&OnBadAccess), this, 1, 0),
          "bad access hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(&OnFetch), this, 1, 0),
          "fetch hook");
    Check(uc_ctl_exits_enable(uc_), "exits");
    SetExits();
  } catch (...) {
    if (entryState_ != nullptr) uc_context_free(entryState_);
    uc_close(uc_);
    throw;
  }
}

X86Emulator::Engine::~Engine() {
  uc_context_free(entryState_);
  uc_close(uc_);
}

// ---------------------------------------------------------------------------
// Address space.

// Not executable: Unicorn then passes every byte it translates through the
// fetch hook (see above).
void X86Emulator::Engine::MapDirect(uint32_t base, uint32_t size, uint8_t* host) {
  Check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_WRITE, host), "uc_mem_map_ptr");
}

void X86Emulator::Engine::UnmapDirect(uint32_t base, uint32_t size) {
  // A later mapping may reuse the same internal RAM address: drop the code
  // translated from this one first.
  Invalidate(base, uint64_t{base} + size);
  Check(uc_mem_unmap(uc_, base, size), "uc_mem_unmap");
}

void X86Emulator::Engine::MapMmio(uint32_t base, uint64_t size) {
  auto region = std::make_unique<MmioRegion>(MmioRegion{this, base, size});
  Check(uc_mmio_map(uc_, base, size, &OnMmioRead, region.get(), &OnMmioWrite, region.get()), "uc_mmio_map");
  mmio_.push_back(std::move(region));
}

// Regions are always unmapped whole: Unicorn 2.0.1 splits an MMIO region
// without adjusting the offsets it passes for the pieces.
void X86Emulator::Engine::UnmapMmioAt(uint32_t address) {
  const auto found = std::find_if(mmio_.begin(), mmio_.end(), [address](const auto& region) {
    return address >= region->base && address - region->base < region->size;
  });
  if (found == mmio_.end()) throw std::logic_error("x86 emulator: no MMIO region to unmap");
  Check(uc_mem_unmap(uc_, (*found)->base, (*found)->size), "uc_mem_unmap");
  mmio_.erase(found);
}

// Maps the 16 MiB above 1 MiB that hold address (less the environment's
// MiB) as MMIO, unless it is mapped already.
bool X86Emulator::Engine::MapGranuleOf(uint32_t address) {
  const uint32_t granule = address >> kGranuleShift;
  if (address < PhysicalMemory::kLowMemoryEnd || granuleMapped_[granule]) return false;
  uint64_t begin = std::max<uint64_t>(uint64_t{granule} << kGranuleShift, PhysicalMemory::kLowMemoryEnd);
  const uint64_t end = (uint64_t{granule} + 1) << kGranuleShift;
  if (begin <= kEnvironmentMib && kEnvironmentMib < end) {
    if (begin < kEnvironmentMib) MapMmio(static_cast<uint32_t>(begin), kEnvironmentMib - begin);
    begin = kEnvironmentMib + kMiB;
  }
  if (begin < end) MapMmio(static_cast<uint32_t>(begin), end - begin);
  granuleMapped_[granule] = true;
  return true;
}

// The top of memory moved: every MiB mapped straight for code goes back to
// MMIO (it may have lost DRAM; one that gained some is mapped again on the
// next fetch).
void X86Emulator::Engine::UnmapMibsForFetch() {
  for (uint32_t mib = PhysicalMemory::kLowMemoryEnd / kMiB; mib < directMibEnd_.size(); ++mib) {
    const uint32_t end = directMibEnd_[mib];
    if (end == 0) continue;
    const uint32_t base = mib * kMiB;
    UnmapDirect(base, end - base);
    if (end - base < kMiB) UnmapMmioAt(end);
    MapMmio(base, kMiB);
    directMibEnd_[mib] = 0;
  }
  directDramLayout_ = memory_.DramLayoutGeneration();
}

// Maps 0xC0000-0xFFFFF afresh: each run of pages that read and write DRAM
// straight onto DRAM, each other run as MMIO.
void X86Emulator::Engine::MapLegacyRegion(const std::array<bool, kLegacyPages>& direct) {
  for (const DirectRun& run : legacyDirectRuns_) UnmapDirect(run.base, run.size);
  legacyDirectRuns_.clear();
  std::erase_if(mmio_, [this](const auto& region) {
    if (region->base < PhysicalMemory::kLegacyRegionBase || region->base >= PhysicalMemory::kLowMemoryEnd) {
      return false;
    }
    Check(uc_mem_unmap(uc_, region->base, region->size), "uc_mem_unmap");
    return true;
  });
  for (uint32_t first = 0; first < kLegacyPages;) {
    uint32_t end = first + 1;
    while (end < kLegacyPages && direct[end] == direct[first]) ++end;
    const uint32_t base = PhysicalMemory::kLegacyRegionBase + first * kPageSize;
    const uint32_t size = (end - first) * kPageSize;
    if (direct[first]) {
      MapDirect(base, size, lowChunk_ + base);
      legacyDirectRuns_.push_back({base, size});
    } else {
      MapMmio(base, size);
    }
    first = end;
  }
  legacyDirect_ = direct;
}

bool X86Emulator::Engine::IsDirect(uint32_t address) const {
  if (address < PhysicalMemory::kVgaWindowBase) return true;
  if (address < PhysicalMemory::kLegacyRegionBase) return false;
  if (address < PhysicalMemory::kLowMemoryEnd) {
    return legacyDirect_[(address - PhysicalMemory::kLegacyRegionBase) / kPageSize];
  }
  if ((address & ~(kMiB - 1)) == kEnvironmentMib) return true;
  return address < directMibEnd_[address / kMiB];
}

bool X86Emulator::Engine::CanMapForFetch(uint32_t address) const {
  return address >= PhysicalMemory::kLowMemoryEnd && !IsDirect(address) && memory_.ReadsDram(address) &&
         memory_.WritesDram(address);
}

// Code runs from DRAM above 1 MiB: map its MiB (the part below the top of
// memory) straight, carving it out of the MMIO region around it.
void X86Emulator::Engine::MapMibForFetch(uint32_t address) {
  const uint32_t mib = address & ~(kMiB - 1);
  const uint32_t topEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{mib} + kMiB, memory_.TopOfMemory()));
  // Where the DRAM the northbridge routes ends inside the MiB.
  uint32_t end = mib;
  while (end < topEnd && memory_.ReadsDram(end) && memory_.WritesDram(end)) end += kPageSize;
  const auto found = std::find_if(mmio_.begin(), mmio_.end(), [mib](const auto& region) {
    return mib >= region->base && mib - region->base < region->size;
  });
  if (found == mmio_.end()) throw std::logic_error("x86 emulator: DRAM outside every MMIO region");
  const uint32_t regionBase = (*found)->base;
  const uint64_t regionEnd = (*found)->base + (*found)->size;
  UnmapMmioAt(mib);
  if (regionBase < mib) MapMmio(regionBase, mib - regionBase);
  MapDirect(mib, end - mib, memory_.DramChunk(mib));
  if (end < mib + kMiB) MapMmio(end, mib + kMiB - end);
  if (mib + kMiB < regionEnd) MapMmio(mib + kMiB, regionEnd - (mib + kMiB));
  directMibEnd_[mib / kMiB] = end;
}

// Before a call: the legacy pages follow the routing, DRAM mapped for code
// follows the top of memory, and code translated from pages the host wrote
// since the last call is dropped.
void X86Emulator::Engine::SyncAddressSpace() {
  if (memory_.DramLayoutGeneration() != directDramLayout_) UnmapMibsForFetch();
  std::array<bool, kLegacyPages> direct{};
  for (uint32_t page = 0; page < kLegacyPages; ++page) {
    const uint32_t address = PhysicalMemory::kLegacyRegionBase + page * kPageSize;
    direct[page] = memory_.ReadsDram(address) && memory_.WritesDram(address);
  }
  if (direct != legacyDirect_) MapLegacyRegion(direct);
  hostWritten_.clear();
  for (const uint32_t page : memory_.TakeHostWrittenPages()) {
    if (!IsDirect(page)) continue;  // nothing runs from MMIO
    DropHostWrittenCode(page);
    hostWritten_.push_back(page);
  }
}

// Drops the code translated from the bytes of page that changed since the
// previous call ended, or from the whole page when no copy of it was taken
// then. Between the end of a call and the next one only the host writes
// memory, and Unicorn keeps its code in step with the guest's own writes.
void X86Emulator::Engine::DropHostWrittenCode(uint32_t page) {
  const auto found = std::find_if(snapshots_.begin(), snapshots_.end(),
                                  [page](const auto& snapshot) { return snapshot.first == page; });
  if (found == snapshots_.end() || found->second->call + 1 != calls_) {
    Invalidate(page, uint64_t{page} + kPageSize);
    return;
  }
  const uint8_t* now =
      page < PhysicalMemory::kLowMemoryEnd ? lowChunk_ + page : memory_.DramChunk(page) + (page & (kMiB - 1));
  const uint8_t* before = found->second->bytes.data();
  // Most calls find the page as the last one left it but for a few fields:
  // runs of kCompareRun bytes that are the same are passed in one compare,
  // then whole 8-byte words.
  auto differs = [&](uint32_t at) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, now + at, sizeof(a));
    std::memcpy(&b, before + at, sizeof(b));
    return a != b;
  };
  uint32_t word = 0;
  while (word < kPageSize) {
    if (word % kCompareRun == 0 && std::memcmp(now + word, before + word, kCompareRun) == 0) {
      word += kCompareRun;
      continue;
    }
    if (!differs(word)) {
      word += 8;
      continue;
    }
    const uint32_t first = word;
    uint32_t last = word;  // the last word that differs in this range
    for (word += 8; word < kPageSize && word - last <= kInvalidationGap; word += 8) {
      if (differs(word)) last = word;
    }
    uint32_t begin = first;
    while (now[begin] == before[begin]) ++begin;
    uint32_t end = last + 8;
    while (now[end - 1] == before[end - 1]) --end;
    Invalidate(uint64_t{page} + begin, uint64_t{page} + end);
  }
}

// At the end of a call: pages the host wrote while it ran (a device) are
// dropped whole, and the pages written before it are copied for the next.
void X86Emulator::Engine::SnapshotHostWrittenPages() {
  for (const uint32_t page : memory_.TakeHostWrittenPages()) {
    if (!IsDirect(page)) continue;
    Invalidate(page, uint64_t{page} + kPageSize);
    std::erase_if(hostWritten_, [page](uint32_t written) { return written == page; });
  }
  if (hostWritten_.size() > kMaxSnapshotPages) return;
  for (const uint32_t page : hostWritten_) {
    auto found = std::find_if(snapshots_.begin(), snapshots_.end(),
                              [page](const auto& snapshot) { return snapshot.first == page; });
    if (found == snapshots_.end()) {
      // Keep only the pages of the last few calls.
      if (snapshots_.size() >= 2 * kMaxSnapshotPages) {
        std::erase_if(snapshots_,
                      [this](const auto& snapshot) { return snapshot.second->call + 1 < calls_; });
      }
      snapshots_.emplace_back(page, std::make_unique<PageSnapshot>());
      found = std::prev(snapshots_.end());
    }
    const uint8_t* now = page < PhysicalMemory::kLowMemoryEnd ? lowChunk_ + page
                                                              : memory_.DramChunk(page) + (page & (kMiB - 1));
    std::memcpy(found->second->bytes.data(), now, kPageSize);
    found->second->call = calls_;
  }
}

// Code may have overwritten the GDT, the IDT, the stubs or the sentinel; put
// them back for the next call. The PEI Services pointer below the IDT belongs
// to the PEI Foundation and is left alone.
void X86Emulator::Engine::RestoreEnvironment() {
  for (const EnvironmentPiece& piece : environmentImage_) {
    uint8_t* here = environment_ + piece.offset;
    if (std::memcmp(here, piece.bytes.data(), piece.bytes.size()) == 0) continue;
    std::memcpy(here, piece.bytes.data(), piece.bytes.size());
    const uint64_t begin = uint64_t{kEnvironmentMib} + piece.offset;
    Invalidate(begin, begin + piece.bytes.size());
  }
}

void X86Emulator::Engine::Invalidate(uint64_t begin, uint64_t end) {
  Check(uc_ctl_remove_cache(uc_, begin, end), "uc_ctl_remove_cache");
}

// ---------------------------------------------------------------------------
// Code Unicorn cannot translate.

// The byte code would run at address, or -1 where code cannot run (nothing
// runs from MMIO).
int X86Emulator::Engine::CodeByte(uint64_t address) const {
  if (address >= kAddressSpaceEnd || !IsDirect(static_cast<uint32_t>(address))) return -1;
  return memory_.PeekDram(static_cast<uint32_t>(address));
}

// Whether the instruction that would start at start is one Unicorn cannot
// translate, and which byte completes it for the translator.
std::optional<X86Emulator::Engine::Untranslatable> X86Emulator::Engine::Screen(uint32_t start) const {
  bool lock = false;
  uint64_t at = start;
  int opcode = CodeByte(at);
  while (IsPrefix(opcode) && at - start < kMaxInstructionLength) {
    lock |= opcode == kLock;
    opcode = CodeByte(++at);
  }
  const auto found = [start](uint64_t last, const char* what) -> std::optional<Untranslatable> {
    if (last - start >= kMaxInstructionLength) return std::nullopt;  // #GP first
    return Untranslatable{static_cast<uint32_t>(last), what};
  };
  if (opcode == 0xA6 || opcode == 0xA7) return lock ? found(at, "LOCK CMPS") : std::nullopt;
  const bool twoBytes = opcode == 0x0F;
  const int second = twoBytes ? CodeByte(at + 1) : -1;
  const uint64_t modrmAt = at + (twoBytes ? 2 : 1);
  const int modrm = CodeByte(modrmAt);
  if (opcode < 0 || modrm < 0) return std::nullopt;
  const bool registerOperand = (modrm & 0xC0) == 0xC0;
  const int reg = (modrm >> 3) & 7;
  if (opcode == 0xFF && registerOperand && (reg == 3 || reg == 5)) {
    return found(modrmAt, reg == 3 ? "CALL FAR with a register operand" : "JMP FAR with a register operand");
  }
  if (!lock) return std::nullopt;
  if (twoBytes) {
    const bool bitTest = second == 0xA3 || second == 0xAB || second == 0xB3 || second == 0xBB ||
                         (second == 0xBA && reg >= 4);
    if (bitTest && registerOperand) return found(modrmAt, "LOCK BT, BTS, BTR or BTC with a register operand");
    return std::nullopt;
  }
  const bool compare = opcode == 0x38 || opcode == 0x39 || (opcode >= 0x80 && opcode <= 0x83 && reg == 7);
  if (compare && !registerOperand) return found(modrmAt, "LOCK CMP with a memory operand");
  return std::nullopt;
}

// The fetch hook's part for DRAM. The translator fetches the bytes of an
// instruction in order, prefixes, opcode and ModRM one at a time; the byte
// that completes one of the screened instructions always follows a byte
// fetched alone.
bool X86Emulator::Engine::ScreenFetch(uint32_t address, int size) {
  const int before = address == nextFetch_ ? lastFetched_ : -1;
  nextFetch_ = kAddressSpaceEnd;
  if (size != 1) return true;
  const int byte = CodeByte(address);
  nextFetch_ = uint64_t{address} + 1;
  lastFetched_ = byte;
  if (before < 0) return true;
  // Opcodes the ModRM byte follows, or the CMPS the prefixes precede.
  const bool mayComplete = byte == 0xA6 || byte == 0xA7 || before == 0xFF || before == 0x38 ||
                           before == 0x39 || (before >= 0x80 && before <= 0x83) || before == 0xA3 ||
                           before == 0xAB || before == 0xB3 || before == 0xBB || before == 0xBA;
  if (!mayComplete) return true;
  std::vector<uint32_t> starts;
  for (uint32_t back = 1; back < kMaxInstructionLength && back <= address; ++back) {
    const auto found = Screen(address - back);
    if (found && found->last == address) starts.push_back(address - back);
  }
  if (std::ranges::all_of(starts, [this](uint32_t start) { return IsHeld(start); })) {
    // The translator got here past every exit before it: it is not decoding
    // an instruction that starts at one of them. Nothing was translated up
    // to an exit, so the exits go and the code around them stays.
    if (held_.size() == starts.size()) {
      uint64_t standing = kNeverReached;
      if (uc_ctl_set_exits(uc_, &standing, size_t{1}) == UC_ERR_OK) held_.clear();
    }
    return true;
  }
  screened_ = std::move(starts);
  return false;
}

void X86Emulator::Engine::Hold(const std::vector<uint32_t>& starts) {
  for (const uint32_t start : starts) {
    if (!IsHeld(start)) held_.insert(std::ranges::upper_bound(held_, start), start);
  }
  SetExits();
}

// Code translated while an address was held may end at it (a translation
// that starts there is empty): it goes with the exit. Exits are not kept from
// one run to the next: Unicorn drops the code just before every exit each
// time a run starts.
void X86Emulator::Engine::ReleaseHeld() {
  if (held_.empty()) return;
  for (const uint32_t start : held_) Invalidate(start - (start > 0 ? 1 : 0), uint64_t{start} + 1);
  held_.clear();
  SetExits();
}

void X86Emulator::Engine::SetExits() {
  std::vector<uint64_t> exits(held_.begin(), held_.end());
  exits.push_back(kNeverReached);
  Check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "exits");
}

// Whether the run ended on the code's own HLT, which leaves EIP after it,
// rather than on an exit at linear.
bool X86Emulator::Engine::HaltedBefore(uint32_t linear) const {
  if (instruction_ >= linear || linear - instruction_ > kMaxInstructionLength) return false;
  for (uint32_t at = instruction_; at + 1 < linear; ++at) {
    if (!IsPrefix(CodeByte(at))) return false;
  }
  return CodeByte(linear - 1) == kHlt;
}

std::string X86Emulator::Engine::DescribeUntranslatable(uint32_t start, const Untranslatable& found) const {
  std::string bytes;
  for (uint32_t at = start; at <= found.last; ++at) {
    bytes += Format("%s%02X", bytes.empty() ? "" : " ", CodeByte(at));
  }
  return Format("%s (%s), which the processor rejects with #UD and the emulator cannot translate, at ",
                found.what, bytes.c_str()) +
         Where();
}

// ---------------------------------------------------------------------------
// Processor state.

uint32_t X86Emulator::Engine::Reg32(int id) const {
  uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

uint16_t X86Emulator::Engine::Reg16(int id) const {
  uint16_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void X86Emulator::Engine::SetReg32(int id, uint32_t value) {
  Check(uc_reg_write(uc_, id, &value), "register write");
}

void X86Emulator::Engine::SetReg16(int id, uint16_t value) {
  Check(uc_reg_write(uc_, id, &value), "register write");
}

// The base of a segment as the selector names it now (real mode: selector
// times 16; protected mode: the descriptor in the GDT or LDT).
uint32_t X86Emulator::Engine::SegmentBase(uint16_t selector) const {
  if (RealMode()) return uint32_t{selector} << 4;
  uc_x86_mmr table{};
  uc_reg_read(uc_, (selector & 4) != 0 ? UC_X86_REG_LDTR : UC_X86_REG_GDTR, &table);
  if ((selector | 7u) > table.limit) return 0;
  uint64_t descriptor = 0;
  if (uc_mem_read(uc_, table.base + (selector & ~7u), &descriptor, sizeof(descriptor)) != UC_ERR_OK) return 0;
  return static_cast<uint32_t>(((descriptor >> 16) & 0xFFFFFF) | ((descriptor >> 32) & 0xFF000000));
}

uint32_t X86Emulator::Engine::LinearPc() const {
  return SegmentBase(Reg16(UC_X86_REG_CS)) + Reg32(UC_X86_REG_EIP);
}

std::string X86Emulator::Engine::Where() const {
  const bool real = RealMode();
  return Format("CS:EIP %04X:%08" PRIX32 " (%s, linear 0x%08" PRIX32 ")", Reg16(UC_X86_REG_CS),
                Reg32(UC_X86_REG_EIP), real ? "real mode" : "protected mode", LinearPc());
}

std::string X86Emulator::Engine::WhereInstruction(uint32_t linear) const {
  const uint16_t cs = Reg16(UC_X86_REG_CS);
  return Format("CS:EIP %04X:%08" PRIX32 " (%s, linear 0x%08" PRIX32 ")", cs, linear - SegmentBase(cs),
                RealMode() ? "real mode" : "protected mode", linear);
}

void X86Emulator::Engine::EnterCall(uint32_t argument) {
  Check(uc_context_restore(uc_, entryState_), "uc_context_restore");
  SyncAddressSpace();
  RestoreEnvironment();
  const std::array<uint32_t, 2> frame = {mm::kReturnSentinel, argument};
  std::memcpy(environment_ + (kEntryEsp - kEnvironmentMib), frame.data(), sizeof(frame));
  // After the address space work: dropping code translates addresses with
  // the processor's current paging state, which must be off.
  SetReg32(UC_X86_REG_CR0, cpu_.Cr0() | kCr0Pe);
  for (const int id : {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX}) SetReg32(id, 0);
  for (const SavedRegister& saved : kCalleeSaved) SetReg32(saved.id, saved.seed);
  SetReg32(UC_X86_REG_ESP, kEntryEsp);
  SetReg32(UC_X86_REG_EFLAGS, kEntryEflags);
}

// An interrupt or exception in real mode, as the processor delivers it:
// the vector's 4-byte entry must lie within IDTR's limit, at IDTR's base
// (base 0, limit 0x3FF once real-mode code has loaded the real-mode IDTR).
// Beyond the limit the delivery raises #GP instead; #GP while delivering a
// contributory exception (#DE, #TS, #NP, #SS, #GP) is a double fault (#DF),
// and a #DF beyond the limit shuts the processor down, which ends the call.
// For a software interrupt (INT n, INT3, INTO, INT1) that cannot be
// delivered the #GP points at the instruction itself.
//
// Delivery: FLAGS, CS and IP onto SS:SP, IF, TF and AC cleared, CS:IP from
// the entry. returnIp is the instruction after INT n, or, for a fault, the
// faulting instruction; fault tells an exception the caller knows of (the
// hook tells INT n by the bytes before returnIp). Returns what stopped the
// delivery, if anything.
std::optional<std::string> X86Emulator::Engine::DispatchRealMode(uint32_t vector, uint16_t returnIp,
                                                                 bool fault) {
  uc_x86_mmr idtr{};
  Check(uc_reg_read(uc_, UC_X86_REG_IDTR, &idtr), "IDTR");
  const auto within = [&idtr](uint32_t v) { return v * 4 + 3 <= idtr.limit; };
  const auto contributory = [](uint32_t v) {
    return v == kVectorDivideError || (v >= kVectorInvalidTss && v <= kVectorGeneralProtection);
  };
  uint32_t delivered = vector & 0xFF;
  if (!within(delivered)) {
    const uint16_t cs = Reg16(UC_X86_REG_CS);
    const uint32_t length = fault ? 0 : SoftwareInterruptLength(delivered, (uint32_t{cs} << 4) + returnIp);
    returnIp = static_cast<uint16_t>(returnIp - length);
    std::string path = Format("vector 0x%02" PRIX32 " (%s) lies beyond the real-mode IDTR limit 0x%04" PRIX32
                              " (base 0x%08" PRIX64 "): #GP",
                              delivered, length != 0 ? "INT" : ExceptionName(delivered), idtr.limit,
                              idtr.base);
    uint32_t next = kVectorGeneralProtection;
    if (contributory(delivered)) {
      next = kVectorDoubleFault;
      path += " while delivering it: #DF";
    }
    while (!within(next)) {
      if (next == kVectorDoubleFault) return path + "; vector 0x08 beyond it too: shutdown at " + Where();
      path += "; vector 0x0D beyond it too: #DF";
      next = kVectorDoubleFault;
    }
    delivered = next;
  }
  const uint32_t flags = Reg32(UC_X86_REG_EFLAGS);
  const uint32_t stackBase = uint32_t{Reg16(UC_X86_REG_SS)} << 4;
  const uint32_t esp = Reg32(UC_X86_REG_ESP);
  auto sp = static_cast<uint16_t>(esp);
  for (const uint16_t word : {static_cast<uint16_t>(flags), Reg16(UC_X86_REG_CS), returnIp}) {
    sp = static_cast<uint16_t>(sp - 2);
    Check(uc_mem_write(uc_, stackBase + sp, &word, sizeof(word)), "real-mode interrupt frame");
  }
  std::array<uint16_t, 2> target{};  // offset, segment
  Check(uc_mem_read(uc_, idtr.base + delivered * 4, target.data(), sizeof(target)), "interrupt vector");
  SetReg32(UC_X86_REG_ESP, (esp & 0xFFFF0000u) | sp);
  SetReg32(UC_X86_REG_EFLAGS, flags & ~(kFlagIf | kFlagTf | kFlagAc));
  SetReg16(UC_X86_REG_CS, target[1]);
  SetReg32(UC_X86_REG_EIP, target[0]);
  return std::nullopt;
}

// Unicorn reports INT n, INT3, INTO and INT1 with EIP after the instruction
// and faults with EIP at the faulting instruction.
bool X86Emulator::Engine::IsSoftwareInterrupt(uint32_t vector, uint32_t returnLinear) const {
  return SoftwareInterruptLength(vector, returnLinear) != 0;
}

// The length of the software interrupt instruction that ends just before
// returnLinear and raised vector, or 0 when vector is an exception.
uint32_t X86Emulator::Engine::SoftwareInterruptLength(uint32_t vector, uint32_t returnLinear) const {
  std::array<uint8_t, 2> before{};
  if (uc_mem_read(uc_, returnLinear - 2, before.data(), before.size()) != UC_ERR_OK) {
    return vector >= 32 ? 2 : 0;
  }
  if (before[0] == 0xCD && before[1] == vector) return 2;
  if ((vector == 3 && before[1] == 0xCC) || (vector == 4 && before[1] == 0xCE) ||
      (vector == 1 && before[1] == 0xF1)) {
    return 1;
  }
  return vector >= 32 ? 2 : 0;
}

// The caller relies on what a cdecl function preserves.
std::string X86Emulator::Engine::CheckCalleeSaved() const {
  std::string broken;
  auto note = [&broken](const std::string& what) { broken += (broken.empty() ? "" : ", ") + what; };
  for (const SavedRegister& saved : kCalleeSaved) {
    const uint32_t now = Reg32(saved.id);
    if (now != saved.seed)
      note(Format("%s 0x%08" PRIX32 " (was 0x%08" PRIX32 ")", saved.name, now, saved.seed));
  }
  if (const uint32_t esp = Reg32(UC_X86_REG_ESP); esp != kReturnedEsp) {
    note(Format("ESP 0x%08" PRIX32 " (expected 0x%08" PRIX32 ")", esp, kReturnedEsp));
  }
  for (const SegmentRegister& segment : kSegments) {
    const uint16_t now = Reg16(segment.id);
    if (now != segment.selector) note(Format("%s %04X (was %04X)", segment.name, now, segment.selector));
  }
  uc_x86_mmr gdtr{}, idtr{};
  uc_reg_read(uc_, UC_X86_REG_GDTR, &gdtr);
  uc_reg_read(uc_, UC_X86_REG_IDTR, &idtr);
  if (gdtr.base != mm::kGdtBase || gdtr.limit != kGdtLimit) {
    note(Format("GDTR %08" PRIX64 ":%04" PRIX32, gdtr.base, gdtr.limit));
  }
  if (idtr.base != mm::kIdtBase || idtr.limit != mm::kIdtLimit) {
    note(Format("IDTR %08" PRIX64 ":%04" PRIX32, idtr.base, idtr.limit));
  }
  if ((Reg32(UC_X86_REG_EFLAGS) & kFlagDf) != 0) note("direction flag set");
  return broken;
}

// Ends the run from inside a hook.
void X86Emulator::Engine::Finish(CallOutcome outcome, std::string detail) {
  if (!stop_) stop_ = Stop{outcome, std::move(detail)};
  // Where a port's hook ends the run, Unicorn stops at the code hook of the
  // next instruction, which never runs: the budget ends here so that the code
  // hook counts it no more than the processor would (the stop outranks the
  // budget in Run).
  budget_ = std::min(budget_, executed_);
  uc_emu_stop(uc_);
}

void X86Emulator::Engine::Abort(const std::string& what) {
  Finish(CallOutcome::Fault, what + " at " + Where());
}

// ---------------------------------------------------------------------------
// Hooks.

// Before every instruction: the budget, and the instruction the other hooks
// name. Unicorn 2.0.1 writes EIP back before an instruction only for a code
// hook (and before a load or store only for a memory hook of its kind):
// without one, MMIO, port and unmapped-access hooks find EIP at the start of
// the translated block, a stop asked for by a port hook waits for the end of
// the block, and an instruction restarted after an unmapped access could not
// be told from the ones before it in its block. A count kept per block would
// have to give up those locations.
void X86Emulator::Engine::OnCode(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  engine.instruction_ = static_cast<uint32_t>(address);
  if (address == mm::kReturnSentinel) return;  // the bench's HLT, not the code's
  if (++engine.executed_ > engine.budget_) {
    engine.hung_ = true;
    uc_emu_stop(uc);
  }
}

void X86Emulator::Engine::OnInterrupt(uc_engine*, uint32_t vector, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  try {
    engine.HandleInterrupt(vector);
  } catch (const std::exception& error) {
    engine.Abort(Format("interrupt 0x%02" PRIX32 ": %s", vector, error.what()));
  }
}

void X86Emulator::Engine::HandleInterrupt(uint32_t vector) {
  if (RealMode()) {
    if (auto stopped = DispatchRealMode(vector, static_cast<uint16_t>(Reg32(UC_X86_REG_EIP)))) {
      Finish(CallOutcome::Fault, std::move(*stopped));
    }
    return;
  }
  const uint16_t cs = Reg16(UC_X86_REG_CS);
  const uint32_t eip = Reg32(UC_X86_REG_EIP);
  if (IsSoftwareInterrupt(vector, SegmentBase(cs) + eip)) {
    Finish(CallOutcome::Fault, Format("software interrupt 0x%02" PRIX32 " in protected mode, returning to "
                                      "CS:EIP %04X:%08" PRIX32,
                                      vector, cs, eip));
  } else {
    Finish(CallOutcome::Fault,
           Format("exception %s (vector 0x%02" PRIX32 ") in protected mode at CS:EIP %04X:%08" PRIX32,
                  ExceptionName(vector), vector, cs, eip));
  }
}

uint32_t X86Emulator::Engine::OnIn(uc_engine*, uint32_t port, int size, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  try {
    return engine.io_.Read(static_cast<uint16_t>(port), static_cast<unsigned>(size), Actor::Emulator);
  } catch (const std::exception& error) {
    engine.Abort(Format("IN from port 0x%04" PRIX32 ": %s", port, error.what()));
    return 0xFFFFFFFF;
  }
}

void X86Emulator::Engine::OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  try {
    engine.io_.Write(static_cast<uint16_t>(port), static_cast<unsigned>(size), value, Actor::Emulator);
  } catch (const std::exception& error) {
    engine.Abort(Format("OUT to port 0x%04" PRIX32 ": %s", port, error.what()));
  }
}

int X86Emulator::Engine::OnCpuid(uc_engine*, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  try {
    const CpuidResult result =
        engine.cpu_.Cpuid(engine.Reg32(UC_X86_REG_EAX), engine.Reg32(UC_X86_REG_ECX), Actor::Emulator);
    engine.SetReg32(UC_X86_REG_EAX, result.eax);
    engine.SetReg32(UC_X86_REG_EBX, result.ebx);
    engine.SetReg32(UC_X86_REG_ECX, result.ecx);
    engine.SetReg32(UC_X86_REG_EDX, result.edx);
  } catch (const std::exception& error) {
    engine.Abort(Format("CPUID: %s", error.what()));
  }
  return 1;  // answered: Unicorn's own CPUID is skipped
}

// RDMSR (ECX in, EDX:EAX out) and WRMSR (ECX, EDX:EAX in) of the running
// code, answered by the Processor: false where it raises #GP.
bool X86Emulator::Engine::OnMsr(void* user, bool write) {
  auto& engine = *static_cast<Engine*>(user);
  try {
    const uint32_t index = engine.Reg32(UC_X86_REG_ECX);
    if (write) {
      const uint64_t value = uint64_t{engine.Reg32(UC_X86_REG_EDX)} << 32 | engine.Reg32(UC_X86_REG_EAX);
      return engine.cpu_.TryWriteMsr(index, value, Actor::Emulator);
    }
    const std::optional<uint64_t> value = engine.cpu_.TryReadMsr(index, Actor::Emulator);
    if (!value) return false;
    engine.SetReg32(UC_X86_REG_EAX, static_cast<uint32_t>(*value));
    engine.SetReg32(UC_X86_REG_EDX, static_cast<uint32_t>(*value >> 32));
  } catch (const std::exception& error) {
    engine.Abort(Format("%s: %s", write ? "WRMSR" : "RDMSR", error.what()));
  }
  return true;
}

bool X86Emulator::Engine::OnBadAccess(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t,
                                      void* user) {
  static_cast<Engine*>(user)->badAccess_ = BadAccess{type, static_cast<uint32_t>(address)};
  return false;
}

// Every byte Unicorn fetches to translate: from DRAM it is screened, from
// MMIO it cannot be run.
bool X86Emulator::Engine::OnFetch(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                  void* user) {
  auto& engine = *static_cast<Engine*>(user);
  const auto at = static_cast<uint32_t>(address);
  if (address < kAddressSpaceEnd && engine.IsDirect(at)) return engine.ScreenFetch(at, size);
  engine.badAccess_ = BadAccess{type, at};
  return false;
}

uint64_t X86Emulator::Engine::OnMmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  const auto& region = *static_cast<const MmioRegion*>(user);
  const auto address = static_cast<uint32_t>(region.base + offset);
  try {
    return region.engine->memory_.Read(address, size, Actor::Emulator);
  } catch (const std::exception& error) {
    region.engine->Abort(Format("read of %u bytes at 0x%08" PRIX32 ": %s", size, address, error.what()));
    return ~uint64_t{0};
  }
}

void X86Emulator::Engine::OnMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                      void* user) {
  const auto& region = *static_cast<const MmioRegion*>(user);
  const auto address = static_cast<uint32_t>(region.base + offset);
  try {
    region.engine->memory_.Write(address, size, value, Actor::Emulator);
  } catch (const std::exception& error) {
    region.engine->Abort(Format("write of %u bytes at 0x%08" PRIX32 ": %s", size, address, error.what()));
  }
}

// Every memory write of the code, DRAM mapped straight and MMIO alike, before
// it takes effect.
void X86Emulator::Engine::OnGuardedWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                                         void* user) {
  auto& engine = *static_cast<Engine*>(user);
  WriteGuard* guard = engine.memory_.Guard();
  if (guard == nullptr) return;
  // Unicorn reports a store before it finds the memory unmapped; the store
  // is made (and reported) when the instruction runs again.
  const auto mapped = [&engine](uint64_t at) {
    return at < PhysicalMemory::kLowMemoryEnd || (at & ~uint64_t{kMiB - 1}) == kEnvironmentMib ||
           engine.granuleMapped_[(at >> kGranuleShift) % kGranules];
  };
  if (!mapped(address) || !mapped(address + std::max(size, 1) - 1)) return;
  std::array<uint8_t, sizeof(value)> bytes{};
  std::memcpy(bytes.data(), &value, bytes.size());
  const auto length = static_cast<uint64_t>(std::max(size, 0));
  try {
    guard->CheckStore(Actor::Emulator, static_cast<uint32_t>(address), length,
                      std::span(bytes.data(), std::min<std::size_t>(length, bytes.size())), [&engine] {
                        const uint16_t cs = engine.Reg16(UC_X86_REG_CS);
                        return EmulatorLocation{cs, engine.instruction_ - engine.SegmentBase(cs),
                                                engine.RealMode()};
                      });
  } catch (const std::exception& error) {
    engine.Abort(Format("write guard: %s", error.what()));
  }
}

void X86Emulator::Engine::SyncWriteGuard() {
  const bool wanted = memory_.Guard() != nullptr;
  if (wanted && guardHook_ == 0) {
    Check(uc_hook_add(uc_, &guardHook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnGuardedWrite), this, 1,
                      0),
          "write guard hook");
  } else if (!wanted && guardHook_ != 0) {
    Check(uc_hook_del(uc_, guardHook_), "write guard hook");
    guardHook_ = 0;
  }
}

// ---------------------------------------------------------------------------
// One call.

// Unicorn stopped on an access it could not make: map what it needs and let
// the run go on at the same instruction (Unicorn leaves EIP there).
bool X86Emulator::Engine::Recover(uc_err err) {
  if (!badAccess_) return false;
  const uint32_t address = badAccess_->address;
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
      if (!MapGranuleOf(address)) return false;
      // The stopped instruction runs again and is counted again.
      if (executed_ > 0) --executed_;
      return true;
    case UC_ERR_FETCH_UNMAPPED:  // DRAM there is mapped for code on the next try
      return MapGranuleOf(address);
    case UC_ERR_FETCH_PROT:
      if (!CanMapForFetch(address)) return false;
      MapMibForFetch(address);
      return true;
    default: return false;
  }
}

CallResult X86Emulator::Engine::Run(uint32_t address, uint32_t argument, uint64_t budget) {
  budget_ = budget;
  executed_ = 0;
  hung_ = false;
  stop_.reset();
  ++calls_;
  EnterCall(argument);
  SyncWriteGuard();

  CallResult result;
#if defined(RVP_UNICORN_WRAPS_CR0_FLUSH)
  struct Running {
    explicit Running(uc_engine* uc) { tRunningEngine = uc; }
    ~Running() { tRunningEngine = nullptr; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(uc_);
#endif
#if defined(RVP_UNICORN_WRAPS_MSR)
  struct AnsweringMsrs {
    explicit AnsweringMsrs(Engine* engine) {
      tMsrAccess = &Engine::OnMsr;
      tMsrEngine = engine;
    }
    ~AnsweringMsrs() {
      tMsrAccess = nullptr;
      tMsrEngine = nullptr;
    }
    AnsweringMsrs(const AnsweringMsrs&) = delete;
    AnsweringMsrs& operator=(const AnsweringMsrs&) = delete;
  } answeringMsrs(this);
#endif
  uint64_t begin = address;  // an offset into CS, which is flat here
  for (;;) {
    badAccess_.reset();
    screened_.clear();
    nextFetch_ = kAddressSpaceEnd;
    instruction_ = kNeverReached;  // nothing ran yet
    const uc_err err = uc_emu_start(uc_, begin, kNeverReached, 0, 0);
    if (stop_) {
      result.outcome = stop_->outcome;
      result.detail = std::move(stop_->detail);
      break;
    }
    if (hung_) {
      result.outcome = CallOutcome::Hung;
      result.detail = Format("instruction budget of %" PRIu64 " exhausted at ", budget_) + WhereInstruction(instruction_);
      break;
    }
    if (err == UC_ERR_FETCH_PROT && !screened_.empty()) {
      // A translation stopped on a byte that may complete code Unicorn
      // cannot translate: where that code would start is held back, and the
      // run goes on (nothing of the stopped translation ran).
      ReleaseHeld();
      Hold(screened_);
      begin = Reg32(UC_X86_REG_EIP);
      continue;
    }
    if (err == UC_ERR_OK && !held_.empty()) {
      const uint32_t linear = LinearPc();
      if (IsHeld(linear) && !HaltedBefore(linear)) {
        // The code got to an address held back.
        if (const auto found = Screen(linear)) {
          result.outcome = CallOutcome::Fault;
          result.detail = DescribeUntranslatable(linear, *found);
          break;
        }
        // Its bytes changed since it was held back.
        ReleaseHeld();
        begin = Reg32(UC_X86_REG_EIP);
        continue;
      }
    }
    ReleaseHeld();  // made sure of, or left for a later translation to find again
    if (err == UC_ERR_OK) {
      // The sentinel, a trap stub's HLT, or the code's own HLT.
      const uint32_t linear = LinearPc();
      if (linear == mm::kReturnSentinel + 1) {
        result.detail = CheckCalleeSaved();
        if (!result.detail.empty()) {
          result.outcome = CallOutcome::Fault;
          result.detail = "returned with state a cdecl function preserves changed: " + result.detail;
        }
      } else if (!RealMode() && linear > mm::kTrapStubBase &&
                 linear <= mm::kTrapStubBase + kVectorCount * kTrapStubSize) {
        const uint32_t vector = (linear - 1 - mm::kTrapStubBase) / kTrapStubSize;
        result.outcome = CallOutcome::Fault;
        result.detail =
            Format("reached the trap stub of vector 0x%02" PRIX32 " (%s), ", vector, ExceptionName(vector)) +
            Where();
      } else {
        result.outcome = CallOutcome::Halted;
        result.detail = "HLT before " + Where();
      }
      break;
    }
    if (err == UC_ERR_INSN_INVALID && RealMode()) {
      const auto ip = static_cast<uint16_t>(Reg32(UC_X86_REG_EIP));
      if (auto stopped = DispatchRealMode(kVectorInvalidOpcode, ip, true)) {
        result.outcome = CallOutcome::Fault;
        result.detail = std::move(*stopped);
        break;
      }
      begin = Reg32(UC_X86_REG_EIP);
      continue;
    }
    if (Recover(err)) {
      // An instruction stopped by a data access runs again from its offset
      // into CS (EIP holds its linear address here, see instruction_).
      const bool dataAccess = err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED;
      begin = dataAccess ? instruction_ - SegmentBase(Reg16(UC_X86_REG_CS)) : Reg32(UC_X86_REG_EIP);
      continue;
    }
    result.outcome = CallOutcome::Fault;
    if (err == UC_ERR_INSN_INVALID) {
      result.detail = "exception #UD (vector 0x06) in protected mode at " + Where();
    } else if (badAccess_ && badAccess_->type == UC_MEM_FETCH_PROT) {
      result.detail =
          Format("code fetch from 0x%08" PRIX32 ", which is not DRAM, at ", badAccess_->address) + Where();
    } else {
      result.detail = std::string(uc_strerror(err)) + " at " + Where();
    }
    break;
  }
  ReleaseHeld();
  result.eax = Reg32(UC_X86_REG_EAX);
  result.instructions = std::min(executed_, budget_);
  SnapshotHostWrittenPages();
  return result;
}

// ---------------------------------------------------------------------------

X86Emulator::X86Emulator(PhysicalMemory& memory, IoPorts& io, Processor& cpu, Trace& trace)
    : memory_(memory),
      io_(io),
      cpu_(cpu),
      trace_(trace) {}

X86Emulator::~X86Emulator() = default;

CallResult X86Emulator::Call(uint32_t address, uint32_t argument) {
  if (running_) {
    last_ = CallResult{.outcome = CallOutcome::Fault,
                       .detail = Format("call of 0x%08" PRIX32 " while the emulator is running", address)};
    return last_;
  }
  running_ = true;
  UnfinishedCallRecord record;
  record.address = address;
  record.argument = argument;
  for (std::size_t i = 0; i < record.argumentBytes.size(); ++i) {
    record.argumentBytes[i] = memory_.PeekDram(static_cast<uint32_t>(argument + i));
  }
  try {
    // Made on the first call: most machines never run real-mode code, and
    // an engine costs milliseconds to open.
    if (!engine_) engine_ = std::make_unique<Engine>(memory_, io_, cpu_);
    last_ = engine_->Run(address, argument, budget_);
  } catch (const std::exception& error) {
    last_ = CallResult{.outcome = CallOutcome::Fault, .detail = error.what()};
  }
  running_ = false;
  total_ += last_.instructions;
  if (last_.outcome != CallOutcome::Returned && unfinished_.size() < kUnfinishedCallsKept) {
    record.outcome = last_.outcome;
    record.detail = last_.detail;
    unfinished_.push_back(std::move(record));
  }
  return last_;
}

}  // namespace bench
