// What a platform does around the module in a recovery boot: dispatch it in
// the board's boot mode, then a recovery client locates
// PEI_RECOVERY_VIDEO_PPI, calls InitVideo, prints a message, and the PEI
// Foundation signals the end of PEI. The command-line bench, its tests and
// the whole-boot benchmark run this one sequence.
#pragma once

#include <optional>
#include <string>

#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"

namespace bench {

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

  // InitVideo and PrintString both succeeded.
  bool DisplayWorks() const;
};

RecoveryBootReport RunRecoveryBoot(Machine& machine, const std::string& message);

// The VGA controller a configuration cycle reaches at a location now.
const VgaController* VgaControllerAt(const Machine& machine, PciLocation location);

}  // namespace bench
