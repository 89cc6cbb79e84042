#include "Bench/RecoveryClient.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "Bench/BlankScreen.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace bench {
namespace {

// The trace's length after each step of the boot, for the step a call
// belongs to.
struct StepEnds {
  std::size_t entryPoint = 0;
  std::size_t initVideo = 0;
  std::size_t printString = 0;
};

std::string StepOf(const StepEnds& ends, std::size_t event) {
  if (event < ends.entryPoint) return "entry point";
  if (event < ends.initVideo) return "InitVideo";
  if (event < ends.printString) return "PrintString";
  return "end of PEI";
}

// INT 10h AH = 0Eh, which PrintString asks for one character a call.
constexpr uint8_t kTeletypeOutput = 0x0E;

uint16_t Word(const UnfinishedCallRecord& record, std::size_t offset) {
  return static_cast<uint16_t>(record.argumentBytes[offset] | (record.argumentBytes[offset + 1] << 8));
}

std::string Printf(const char* format, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// What the module asked of the thunk, from the control block its argument
// points to. `teletype` numbers an interrupt request among those of
// PrintString ("call 3 of 42"), empty elsewhere.
std::string DescribeRequest(const UnfinishedCallRecord& record, const std::string& teletype) {
  if (record.address != record.argument) {
    if (record.address == record.argument + Word(record, offsetof(REAL_MODE_THUNK, InitEntryOffset))) {
      return "the real-mode thunk's init entry";
    }
    return Printf("a call of 0x%08" PRIX32, record.address);
  }
  const uint8_t mode = record.argumentBytes[offsetof(REAL_MODE_THUNK, Mode)];
  if (mode == THUNK_MODE_FAR_CALL) {
    const uint16_t segment = Word(record, offsetof(REAL_MODE_THUNK, TargetSegment));
    const uint16_t offset = Word(record, offsetof(REAL_MODE_THUNK, TargetOffset));
    const std::string target = Printf("far call to %04X:%04X", segment, offset);
    if (segment == LEGACY_VIDEO_ROM_SEGMENT && offset == LEGACY_VIDEO_ROM_INIT_OFFSET) {
      return "the VGA BIOS's initialisation (" + target + ")";
    }
    if (segment == OPROM_CALL_HELPER_SEGMENT && offset == 0) return "the option ROM call helper (" + target + ")";
    return target;
  }
  const uint8_t vector = record.argumentBytes[offsetof(REAL_MODE_THUNK, Vector)];
  const uint16_t ax = Word(record, offsetof(REAL_MODE_THUNK, Regs) + offsetof(THUNK_REGS, EAX));
  const uint8_t al = static_cast<uint8_t>(ax);
  if (vector == VIDEO_BIOS_INTERRUPT && (ax >> 8) == kTeletypeOutput) {
    const std::string character =
        al >= 0x20 && al < 0x7F ? Printf("'%c'", al) : Printf("0x%02X", al);
    return (teletype.empty() ? "a teletype call" : "teletype call " + teletype) +
           " (INT 10h AH=0Eh, character " + character + ")";
  }
  return Printf("INT %02Xh with AX=%04X", vector, ax);
}

// The unfinished calls of the events from `first` on, with what the
// emulator recorded of each.
std::vector<UnfinishedCall> UnfinishedCalls(const Machine& machine, std::size_t first, const StepEnds& ends) {
  const std::span<const Event> events = machine.trace.Events();
  const std::vector<UnfinishedCallRecord>& records = machine.emulator.UnfinishedCalls();
  const auto unfinished = [](const Event& event) {
    return event.kind == EventKind::CallEnd && static_cast<CallOutcome>(event.extra) != CallOutcome::Returned;
  };
  std::size_t record = 0;
  for (std::size_t i = 0; i < first; ++i) record += unfinished(events[i]) ? 1 : 0;
  std::size_t teletypeCalls = 0;
  for (std::size_t i = ends.initVideo; i < ends.printString; ++i) {
    teletypeCalls += events[i].kind == EventKind::CallStart ? 1 : 0;
  }
  std::vector<UnfinishedCall> calls;
  std::size_t teletypeCall = 0;
  for (std::size_t i = first; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.kind == EventKind::CallStart && i >= ends.initVideo && i < ends.printString) ++teletypeCall;
    if (!unfinished(event)) continue;
    UnfinishedCall call{static_cast<uint32_t>(event.address), static_cast<CallOutcome>(event.extra), StepOf(ends, i),
                        {}, {}};
    if (record < records.size()) {
      const bool printing = i >= ends.initVideo && i < ends.printString;
      call.request = DescribeRequest(
          records[record], printing ? std::to_string(teletypeCall) + " of " + std::to_string(teletypeCalls) : "");
      call.where = records[record].detail;
    }
    ++record;
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

bool RecoveryBootReport::DisplayWorks() const {
  return initVideo == EFI_SUCCESS && printString == EFI_SUCCESS && unfinishedCalls.empty() &&
         messageOnScreen != false && servicesFaults.empty() && msrFaults.empty() && decodeConflicts.empty();
}

const VgaController* VgaControllerAt(const Machine& machine, PciLocation location) {
  return dynamic_cast<const VgaController*>(machine.pci.Resolve(location));
}

RecoveryBootReport RunRecoveryBoot(Machine& machine, const std::string& message) {
  RecoveryBootReport report;
  const std::size_t firstEvent = machine.trace.Size();
  StepEnds ends;
  // The board as it stands before the module runs has its say too: a
  // conflict found then is the board's, not the module's.
  machine.CheckDecoders();
  report.entryPoint = machine.DispatchModule();
  machine.CheckDecoders();
  ends.entryPoint = ends.initVideo = ends.printString = machine.trace.Size();
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  report.ppiInstalled = ppi != nullptr;
  if (ppi != nullptr) {
    report.initVideo = ppi->InitVideo(machine.pei.Services());
    machine.CheckDecoders();
    ends.initVideo = ends.printString = machine.trace.Size();
    report.printString = ppi->PrintString(machine.pei.Services(), message.c_str());
    machine.CheckDecoders();
    ends.printString = machine.trace.Size();
  }
  // The module's record of the controller is the bench's way to know which
  // screen to show; the path to it is still open before the end of PEI.
  if (mVideoDevice.VendorDeviceId != 0) {
    report.display = PciLocation{mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function};
    report.controller = VgaControllerAt(machine, *report.display);
    if (report.controller != nullptr) report.screen = report.controller->Screen();
    report.path = ReadDisplayPath(machine, *report.display);
  }
  // A controller found and its ROM not shadowed: the processor may say why.
  if (report.display && report.initVideo && EFI_ERROR(*report.initVideo)) {
    report.blankScreenReasons = ShadowingReasons(machine, *report.initVideo);
  }
  // What the VGA BIOS left in the first MiB is gone after the end of PEI.
  if (report.screen && report.printString == EFI_SUCCESS) {
    const MessagePicture picture = JudgeMessagePicture(*report.controller, *report.screen, message);
    report.messageOnScreen = picture.shown;
    if (report.messageOnScreen == false) {
      report.blankScreenReasons = BlankScreenReasons(machine, report.controller, ReadVgaBiosTraces(machine), picture);
    }
  } else if (report.controller != nullptr &&
             (!report.controller->MemoryDecode() || !report.controller->IoDecode())) {
    // InitVideo refused a controller it had to cut off: the screen stays
    // blank, and the report says why.
    report.blankScreenReasons = BlankScreenReasons(machine, report.controller, ReadVgaBiosTraces(machine));
  }
  report.endOfPei = machine.pei.SignalEndOfPei();
  machine.CheckDecoders();
  if (report.controller != nullptr) report.screenAfterEndOfPei = report.controller->Screen();
  // The outcome of every call is in the trace (the bench records the
  // CallEnd events whether or not anyone reads them).
  report.unfinishedCalls = UnfinishedCalls(machine, firstEvent, ends);
  report.servicesFaults = machine.TakeServicesFaults();
  report.msrFaults = machine.cpu.TakeMsrFaults();
  const std::span<const DecodeConflict> conflicts = machine.DecodeConflicts();
  report.decodeConflicts.assign(conflicts.begin(), conflicts.end());
  return report;
}

}  // namespace bench
