#include "Bench/RecoveryClient.h"

#include "Bench/BlankScreen.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace bench {

bool RecoveryBootReport::DisplayWorks() const {
  return initVideo == EFI_SUCCESS && printString == EFI_SUCCESS && unfinishedCalls.empty() &&
         messageOnScreen != false && servicesFaults.empty() && decodeConflicts.empty();
}

const VgaController* VgaControllerAt(const Machine& machine, PciLocation location) {
  return dynamic_cast<const VgaController*>(machine.pci.Resolve(location));
}

RecoveryBootReport RunRecoveryBoot(Machine& machine, const std::string& message) {
  RecoveryBootReport report;
  const std::size_t firstEvent = machine.trace.Size();
  // The board as it stands before the module runs has its say too: a
  // conflict found then is the board's, not the module's.
  machine.CheckDecoders();
  report.entryPoint = machine.DispatchModule();
  machine.CheckDecoders();
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  report.ppiInstalled = ppi != nullptr;
  if (ppi != nullptr) {
    report.initVideo = ppi->InitVideo(machine.pei.Services());
    machine.CheckDecoders();
    report.printString = ppi->PrintString(machine.pei.Services(), message.c_str());
    machine.CheckDecoders();
  }
  // The module's record of the controller is the bench's way to know which
  // screen to show; the path to it is still open before the end of PEI.
  if (mVideoDevice.VendorDeviceId != 0) {
    report.display = PciLocation{mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function};
    report.controller = VgaControllerAt(machine, *report.display);
    if (report.controller != nullptr) report.screen = report.controller->Screen();
  }
  // What the VGA BIOS left in the first MiB is gone after the end of PEI.
  if (report.screen && report.printString == EFI_SUCCESS) {
    report.messageOnScreen = MessageOnScreen(*report.screen, message);
    if (report.messageOnScreen == false) {
      report.blankScreenReasons = BlankScreenReasons(machine, report.controller, ReadVgaBiosTraces(machine));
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
  for (const Event& event : machine.trace.Events().subspan(firstEvent)) {
    const auto outcome = static_cast<CallOutcome>(event.extra);
    if (event.kind == EventKind::CallEnd && outcome != CallOutcome::Returned) {
      report.unfinishedCalls.push_back({static_cast<uint32_t>(event.address), outcome});
    }
  }
  report.servicesFaults = machine.TakeServicesFaults();
  const std::span<const DecodeConflict> conflicts = machine.DecodeConflicts();
  report.decodeConflicts.assign(conflicts.begin(), conflicts.end());
  return report;
}

}  // namespace bench
