// What a platform does around the module in a recovery boot: dispatch it in
// the board's boot mode, then a recovery client locates
// PEI_RECOVERY_VIDEO_PPI, calls InitVideo, prints a message, and the PEI
// Foundation signals the end of PEI. The command-line bench, its tests and
// the whole-boot benchmark run this one sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Bench/DisplayPath.h"
#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"

namespace bench {

// A call into code on the emulator (thunk, helper, option ROM) that did not
// come back to its caller.
struct UnfinishedCall {
  uint32_t address = 0;
  CallOutcome outcome = CallOutcome::Hung;
  // The step of the boot it belongs to: "entry point", "InitVideo",
  // "PrintString" or "end of PEI".
  std::string step;
  // What was called, read from the thunk's control block as the call began,
  // e.g. "the VGA BIOS's initialisation (far call to C000:0003)" or
  // "teletype call 3 of 42 (INT 10h AH=0Eh, character 'c')".
  std::string request;
  // Where and how it ended, with CS:EIP, as the emulator saw it.
  std::string where;
};

struct RecoveryBootReport {
  EFI_STATUS entryPoint = EFI_SUCCESS;
  bool ppiInstalled = false;
  std::optional<EFI_STATUS> initVideo;    // absent when the PPI was not installed
  std::optional<EFI_STATUS> printString;  // absent when the PPI was not installed
  EFI_STATUS endOfPei = EFI_SUCCESS;
  // The display controller the module recorded, if any, and the screen as it
  // stood after the message was printed (the end of PEI scrubs it).
  std::optional<PciLocation> display;
  std::optional<TextScreen> screen;
  std::optional<TextScreen> screenAfterEndOfPei;
  const VgaController* controller = nullptr;
  // The path to the recorded controller as the module left it before the end
  // of PEI (its BARs, the bridges' numbers and windows).
  std::optional<DisplayPath> path;
  // Calls during the boot that hung, halted or faulted, in order. On a board
  // the processor would be stuck there; the bench hands the module EAX 0 and
  // goes on, so the module's steps may still report success.
  std::vector<UnfinishedCall> unfinishedCalls;
  // Whether the display shows the message: its text in the buffer, drawn
  // with the font in plane 2 in colours that differ, the display on (see
  // JudgeMessagePicture; absent with no screen or where it cannot be
  // judged), and when it does not, why; for an InitVideo that failed after
  // the search, what of the processor kept the ROM from being shadowed
  // (ShadowingReasons), if anything.
  std::optional<bool> messageOnScreen;
  std::vector<std::string> blankScreenReasons;

  // Calls during the boot (by the module or anything it ran) that carried
  // another PEI Services pointer than the foundation's, taken from the
  // machine (Machine::TakeServicesFaults), so they are reported here only.
  std::vector<ServicesFault> servicesFaults;
  // MSR accesses of the module's own code that raised #GP (an AMD-only MSR
  // on an Intel processor, ...), taken from the processor likewise. On a
  // board the module would have crashed at the first.
  std::vector<MsrFault> msrFaults;

  // Decoders that answered the same addresses on one bus segment, found
  // after the dispatch and after each call (Machine::CheckDecoders), in the
  // order found. They stay with the machine as well: a program that reports
  // them takes them there (Machine::TakeDecodeConflicts), else the machine
  // reports them when it ends and the test fails.
  std::vector<DecodeConflict> decodeConflicts;

  // InitVideo and PrintString both succeeded, every call into code on the
  // emulator came back, the message is not missing from the screen, every
  // call carried the right PEI Services pointer, no MSR access faulted and no
  // two decoders answered the same address.
  bool DisplayWorks() const;
};

RecoveryBootReport RunRecoveryBoot(Machine& machine, const std::string& message);

// The VGA controller a configuration cycle reaches at a location now.
const VgaController* VgaControllerAt(const Machine& machine, PciLocation location);

}  // namespace bench
