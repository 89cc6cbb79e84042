#include "Bench/RecoveryClient.h"

#include "Bench/BlankScreen.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace bench {

bool RecoveryBootReport::DisplayWorks() const {
  return initVideo == EFI_SUCCESS && printString == EFI_SUCCESS && unfinishedCalls.empty() &&
         messageOnScreen != false && servicesFaults.empty() && msrFaults.empty();
}

const VgaController* VgaControllerAt(const Machine& machine, PciLocation location) {
  return dynamic_cast<const VgaController*>(machine.pci.Resolve(location));
}

RecoveryBootReport RunRecoveryBoot(Machine& machine, const std::string& message) {
  RecoveryBootReport report;
  const std::size_t firstEvent = machine.trace.Size();
  report.entryPoint = machine.DispatchModule();
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  report.ppiInstalled = ppi != nullptr;
  if (ppi != nullptr) {
    report.initVideo = ppi->InitVideo(machine.pei.Services());
    report.printString = ppi->PrintString(machine.pei.Services(), message.c_str());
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
  }
  report.endOfPei = machine.pei.SignalEndOfPei();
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
  report.msrFaults = machine.cpu.TakeMsrFaults();
  return report;
}

}  // namespace bench
