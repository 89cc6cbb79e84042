// The real x86 CPU of the bench (Unicorn 2). Call() runs the 32-bit code found
// at a physical address in flat 32-bit protected mode, on the bench's PEI
// environment (GDT, IDT and stack above the first MiB), as a cdecl function
// with one argument and a return sentinel; the code may switch to real mode
// and back. Every memory access goes to PhysicalMemory and its routing (plain
// DRAM is mapped directly), every port access to IoPorts, CPUID to the
// Processor. In real mode INT n and exceptions are dispatched through IDTR's
// base and limit as the hardware does (beyond the limit: #GP, #DF, then a
// shutdown that ends the call as a fault). A run has an instruction budget: code that never returns ends with
// CallOutcome::Hung.
//
// A call returns when EIP reaches memory_map::kReturnSentinel; EBX, ESI, EDI,
// EBP, ESP, the segment registers, GDTR, IDTR and the direction flag must then
// be as they were at entry, or the call ends with CallOutcome::Fault (on the
// target such a return would wreck the module's caller). After any outcome
// the next call starts from the same clean entry state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Trace/Trace.h"

namespace bench {

enum class CallOutcome : uint8_t {
  Returned,  // reached the return sentinel
  Hung,      // instruction budget exhausted
  Halted,    // HLT
  Fault,     // exception or INT n in protected mode, code fetch from outside
             // DRAM, code Unicorn cannot translate, a return that broke what a
             // cdecl function preserves, emulator error
};

std::string_view ToString(CallOutcome outcome);

struct CallResult {
  CallOutcome outcome = CallOutcome::Returned;
  uint32_t eax = 0;
  uint64_t instructions = 0;  // executed by the code (not the sentinel's HLT)
  std::string detail;  // what went wrong, with CS:EIP
};

// A call that did not return, as the emulator saw it: where it ended and
// what its one argument pointed to as it began (the first bytes there, read
// from DRAM; zeros elsewhere), for whoever knows what the callee takes.
struct UnfinishedCallRecord {
  uint32_t address = 0;
  uint32_t argument = 0;
  CallOutcome outcome = CallOutcome::Hung;
  std::string detail;
  std::array<uint8_t, 64> argumentBytes{};
};

class X86Emulator {
 public:
  // The unfinished calls kept for a report: the first ones of a run.
  static constexpr std::size_t kUnfinishedCallsKept = 256;

  static constexpr uint64_t kDefaultInstructionBudget = 200'000'000;

  X86Emulator(PhysicalMemory& memory, IoPorts& io, Processor& cpu, Trace& trace);
  ~X86Emulator();
  X86Emulator(const X86Emulator&) = delete;
  X86Emulator& operator=(const X86Emulator&) = delete;

  CallResult Call(uint32_t address, uint32_t argument);
  void SetInstructionBudget(uint64_t budget) { budget_ = budget; }
  uint64_t InstructionBudget() const { return budget_; }
  const CallResult& LastResult() const { return last_; }
  uint64_t TotalInstructions() const { return total_; }
  // Calls that hung, halted or faulted, in order (the first
  // kUnfinishedCallsKept of them).
  const std::vector<UnfinishedCallRecord>& UnfinishedCalls() const { return unfinished_; }

 private:
  struct Engine;
  // The engine is opened by the first Call() and lives as long as this.
  PhysicalMemory& memory_;
  IoPorts& io_;
  Processor& cpu_;
  [[maybe_unused]] Trace& trace_;  // clang flags it otherwise
  std::unique_ptr<Engine> engine_;
  uint64_t budget_ = kDefaultInstructionBudget;
  uint64_t total_ = 0;
  CallResult last_;
  std::vector<UnfinishedCallRecord> unfinished_;
  bool running_ = false;  // a hook's device must not call back into Call()
};

}  // namespace bench
