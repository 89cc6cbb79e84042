// Two test PEIMs for the QEMU board's dispatcher, linked from this one file
// with different entry points (Tests/QemuBoard/CMakeLists.txt):
//   - the installer installs the order PPI, from a descriptor in its own data
//     (so its image must be relocated to work);
//   - the waiter's file depends on that PPI (PUSH <order PPI> END); it
//     returns what LocatePpi says of the PPI, EFI_SUCCESS only once the
//     installer ran.
// A volume holds the waiter before the installer: only a second pass of the
// dispatcher runs the waiter.
#include "PiPei.h"

namespace {

// {5D2A1F4E-7B33-4C8A-9E61-3A0F2C4B8D17}
EFI_GUID gOrderPpiGuid = {0x5D2A1F4E, 0x7B33, 0x4C8A, {0x9E, 0x61, 0x3A, 0x0F, 0x2C, 0x4B, 0x8D, 0x17}};

EFI_PEI_PPI_DESCRIPTOR gOrderPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &gOrderPpiGuid, nullptr};

}  // namespace

extern "C" EFI_STATUS EFIAPI OrderInstallerEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  return (*services)->InstallPpi(services, &gOrderPpi);
}

extern "C" EFI_STATUS EFIAPI OrderWaiterEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  VOID* ppi = nullptr;
  return (*services)->LocatePpi(services, &gOrderPpiGuid, 0, nullptr, &ppi);
}
