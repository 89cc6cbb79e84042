// The QEMU board's PPI database: installed PPIs, registered notifies and when
// each notify fires. Freestanding and free of the board's hardware, so the
// host tests run it as the board does.
//
//   - InstallPpi and NotifyPpi take a list up to TERMINATE_LIST and add
//     nothing of a list with a bad descriptor; a full database adds nothing
//     either (EFI_OUT_OF_RESOURCES).
//   - Every PPI and notify gets a serial number when it is added (a
//     reinstalled PPI a new one). A notify and a PPI with the same GUID fire
//     once, when the later of the two is added: a callback notify at once,
//     inside InstallPpi, ReInstallPpi or NotifyPpi; a dispatch notify at the
//     next dispatch boundary (RunDispatchNotifies, which the dispatcher calls
//     after each entry point returns). A callback that installs a PPI or
//     registers a notify adds a pair that fires once, by the same rule.
#pragma once

#include "PiPei.h"

namespace qemu_board {

class PpiDatabase {
 public:
  static constexpr UINTN kMaxPpis = 64;
  static constexpr UINTN kMaxNotifies = 64;

  // Empties the database; callbacks receive `services`.
  void Reset(CONST EFI_PEI_SERVICES** services);

  EFI_STATUS Install(CONST EFI_PEI_PPI_DESCRIPTOR* list);
  // EFI_NOT_FOUND when `oldPpi` is not installed; the new descriptor takes
  // its place and its callbacks fire.
  EFI_STATUS Reinstall(CONST EFI_PEI_PPI_DESCRIPTOR* oldPpi, CONST EFI_PEI_PPI_DESCRIPTOR* newPpi);
  EFI_STATUS Locate(CONST EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) const;
  EFI_STATUS Notify(CONST EFI_PEI_NOTIFY_DESCRIPTOR* list);

  // Fires the dispatch notifies of the pairs added since the last boundary,
  // and of those their notifies add, until none is left.
  void RunDispatchNotifies();

  // The status of the last notify that failed, else EFI_SUCCESS.
  EFI_STATUS LastFailedNotify() const { return lastFailedNotify_; }

 private:
  struct PpiSlot {
    CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor;
    UINT32 Serial;
  };
  struct NotifySlot {
    CONST EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor;
    UINT32 Serial;
  };

  void Fire(CONST EFI_PEI_NOTIFY_DESCRIPTOR* notify, CONST EFI_PEI_PPI_DESCRIPTOR* ppi);
  void RunCallbacksForPpi(UINTN slot);
  void RunCallbacksForNotify(UINTN slot);

  CONST EFI_PEI_SERVICES** services_ = nullptr;
  PpiSlot ppis_[kMaxPpis] = {};
  UINTN ppiCount_ = 0;
  NotifySlot notifies_[kMaxNotifies] = {};
  UINTN notifyCount_ = 0;
  UINT32 nextSerial_ = 1;
  UINT32 dispatchedUpTo_ = 0;  // serials up to this one have had their dispatch notifies
  EFI_STATUS lastFailedNotify_ = EFI_SUCCESS;
};

}  // namespace qemu_board
