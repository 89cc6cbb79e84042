// fuzz_option_rom: the option ROM stage on arbitrary option ROM images. The
// input is the display controller's expansion ROM (its header's size byte,
// signature and code are all the input's) plus a few control bytes from its
// end: processor model, where the controller sits (on bus 0 or behind the
// family 17h root port), its vendor. The standard firmware volume supplies
// the real thunk and helper, so the image's code really runs on the emulator,
// with an instruction budget low enough that runaway code ends as hung.
// Then PrintString and the end of PEI.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"
#include "Fuzz/FuzzSupport.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

// Per call. The sample VGA BIOS needs about 20,000 for its initialization;
// code run from the legacy region is emulated one instruction at a time, so
// the budget also bounds the wall time of a run (six calls at most).
constexpr uint64_t kInstructionBudget = 40000;
// 0xFF blocks of 512 bytes: the largest image a size byte can describe.
constexpr size_t kMaxRomBytes = 0xFF * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider in(input, size);
  const uint8_t control = in.ConsumeIntegral<uint8_t>();
  const uint8_t decodeShift = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> rom = in.ConsumeRemainingBytes<uint8_t>();
  if (rom.size() > kMaxRomBytes) rom.resize(kMaxRomBytes);

  // A family the module prepares nothing for is AMD's 19h: on an Intel
  // processor the module cannot shadow the image and runs nothing.
  static constexpr bench::CpuModel kModels[] = {bench::CpuModel::AmdFamily17h,
                                                bench::CpuModel::AmdFamily15h,
                                                bench::CpuModel::AmdFamily19h,
                                                bench::CpuModel::AmdFamily17h};
  bench::MachineConfig config;
  config.cpu = kModels[control & 3];
  const fuzz::InputMachine run(config);
  bench::Machine& machine = run.machine;
  machine.trace.SetEnabled(false);
  machine.emulator.SetInstructionBudget(kInstructionBudget);

  bench::PciIdentity identity;
  identity.vendorId = (control & 4) ? 0x10DE : 0x1002;
  identity.deviceId = 0x6798;
  identity.classCode = 0x030000;
  auto display = std::make_unique<bench::VgaController>(identity);
  display->SetBar(0, {bench::BarKind::Memory32, true, 0x10000000, std::nullopt});
  display->SetBar(2, {bench::BarKind::Memory32, false, 0x40000, std::nullopt});
  display->SetBar(4, {bench::BarKind::Io, false, 0x100, std::nullopt});
  if (!rom.empty()) {
    // The ROM BAR decodes the image rounded up, or a larger window.
    const uint32_t decode = (decodeShift & 0x80) ? uint32_t{1} << (17 + (decodeShift & 3)) : 0;
    display->SetExpansionRom(rom, decode);
  }
  if (control & 8) {
    // Behind the root port that InitVideo prepares on family 17h.
    bench::PciIdentity port;
    port.vendorId = 0x1022;
    port.deviceId = 0x1453;
    port.classCode = 0x060400;
    port.headerType = 0x01;
    bench::PciFunction& bridge =
        machine.pci.Root().Add(1, 3, std::make_unique<bench::PciFunction>(port));
    bridge.SecondaryBus().Add(0, 0, std::move(display));
  } else {
    machine.pci.Root().Add(3, 0, std::move(display));
  }
  const fuzz::VolumeImage& volume = fuzz::StandardVolume();
  machine.AddFirmwareVolume(volume.address, volume.bytes);

  machine.writeGuard.Enable();
  fuzz::Require(machine.DispatchModule() == EFI_SUCCESS, "the entry point failed");
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  fuzz::Require(ppi != nullptr, "no PPI in recovery boot");
  const EFI_PEI_SERVICES** services = machine.pei.Services();

  const EFI_STATUS status = ppi->InitVideo(services);
  fuzz::RequireInitVideoStatus(status, true);
  fuzz::Require(mVideoDevice.VendorDeviceId != 0, "the display controller was not recorded");
  fuzz::RequireBusNumbering(machine, {});
  fuzz::RequirePrintStringStatus(ppi->PrintString(services, "Hi"));

  (void)machine.pei.SignalEndOfPei();
  fuzz::RequireLowMemoryScrubbed(machine);
  fuzz::Require(ppi->PrintString(services, "x") == EFI_NOT_READY,
                "PrintString ran after the teardown scrubbed the thunk");
  fuzz::RequireNoStrayModuleWrites(machine, "the whole run");
  return 0;
}
