#include "QemuBoard/PpiDatabase.h"

#include "PiReader/Volume.h"

namespace qemu_board {

namespace {

using pi_reader::GuidsEqual;

BOOLEAN IsPpiDescriptor(CONST EFI_PEI_PPI_DESCRIPTOR* entry) {
  return (entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && entry->Guid != nullptr;
}

BOOLEAN IsNotifyDescriptor(CONST EFI_PEI_NOTIFY_DESCRIPTOR* entry) {
  return (entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && entry->Guid != nullptr && entry->Notify != nullptr;
}

BOOLEAN IsCallback(CONST EFI_PEI_NOTIFY_DESCRIPTOR* notify) {
  return (notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
}

BOOLEAN IsDispatch(CONST EFI_PEI_NOTIFY_DESCRIPTOR* notify) {
  return (notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) != 0;
}

// The number of entries of a list up to its TERMINATE_LIST entry:
// EFI_INVALID_PARAMETER for a bad entry before it, EFI_OUT_OF_RESOURCES when
// it does not end within `room` entries.
template <typename Descriptor, typename IsValid>
EFI_STATUS MeasureList(CONST Descriptor* list, UINTN room, IsValid isValid, UINTN* count) {
  for (UINTN i = 0; i < room; ++i) {
    if (!isValid(&list[i])) return EFI_INVALID_PARAMETER;
    if ((list[i].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      *count = i + 1;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Adds the entries of a list behind the `*used` slots taken, each with the
// next serial, and sets `*count`; adds nothing when the list is null, bad or
// does not fit.
template <typename Slot, UINTN kSlots, typename Descriptor, typename IsValid>
EFI_STATUS AddList(CONST Descriptor* list, Slot (&slots)[kSlots], UINTN* used, UINT32* nextSerial, IsValid isValid,
                   UINTN* count) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS measured = MeasureList(list, kSlots - *used, isValid, count);
  if (measured != EFI_SUCCESS) {
    return measured;
  }
  for (UINTN i = 0; i < *count; ++i) {
    slots[(*used)++] = {&list[i], (*nextSerial)++};
  }
  return EFI_SUCCESS;
}

}  // namespace

void PpiDatabase::Reset(CONST EFI_PEI_SERVICES** services) {
  *this = PpiDatabase{};
  services_ = services;
}

void PpiDatabase::Fire(CONST EFI_PEI_NOTIFY_DESCRIPTOR* notify, CONST EFI_PEI_PPI_DESCRIPTOR* ppi) {
  const EFI_STATUS status = notify->Notify(const_cast<EFI_PEI_SERVICES**>(services_),
                                           const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi->Ppi);
  if (EFI_ERROR(status)) {
    lastFailedNotify_ = status;
  }
}

// The callbacks registered before this PPI was added. The counts are read
// again on every step (a callback may add entries), the serials keep what a
// callback adds out: its own InstallPpi or NotifyPpi fires those pairs.
void PpiDatabase::RunCallbacksForPpi(UINTN slot) {
  const PpiSlot ppi = ppis_[slot];
  for (UINTN n = 0; n < notifyCount_; ++n) {
    const NotifySlot notify = notifies_[n];
    if (notify.Serial < ppi.Serial && IsCallback(notify.Descriptor) &&
        GuidsEqual(*notify.Descriptor->Guid, *ppi.Descriptor->Guid)) {
      Fire(notify.Descriptor, ppi.Descriptor);
    }
  }
}

void PpiDatabase::RunCallbacksForNotify(UINTN slot) {
  const NotifySlot notify = notifies_[slot];
  if (!IsCallback(notify.Descriptor)) return;
  for (UINTN p = 0; p < ppiCount_; ++p) {
    const PpiSlot ppi = ppis_[p];
    if (ppi.Serial < notify.Serial && GuidsEqual(*notify.Descriptor->Guid, *ppi.Descriptor->Guid)) {
      Fire(notify.Descriptor, ppi.Descriptor);
    }
  }
}

EFI_STATUS PpiDatabase::Install(CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  const UINTN first = ppiCount_;
  UINTN count = 0;
  const EFI_STATUS added = AddList(list, ppis_, &ppiCount_, &nextSerial_, IsPpiDescriptor, &count);
  if (added != EFI_SUCCESS) {
    return added;
  }
  for (UINTN i = first; i < first + count; ++i) {
    RunCallbacksForPpi(i);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PpiDatabase::Reinstall(CONST EFI_PEI_PPI_DESCRIPTOR* oldPpi, CONST EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  if (oldPpi == nullptr || newPpi == nullptr || !IsPpiDescriptor(newPpi)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < ppiCount_; ++i) {
    if (ppis_[i].Descriptor == oldPpi) {
      ppis_[i] = {newPpi, nextSerial_++};
      RunCallbacksForPpi(i);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::Locate(CONST EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                               VOID** ppi) const {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN seen = 0;
  for (UINTN i = 0; i < ppiCount_; ++i) {
    CONST EFI_PEI_PPI_DESCRIPTOR* found = ppis_[i].Descriptor;
    if (!GuidsEqual(*found->Guid, *guid) || seen++ != instance) {
      continue;
    }
    if (descriptor != nullptr) {
      *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(found);
    }
    if (ppi != nullptr) {
      *ppi = found->Ppi;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::Notify(CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  const UINTN first = notifyCount_;
  UINTN count = 0;
  const EFI_STATUS added = AddList(list, notifies_, &notifyCount_, &nextSerial_, IsNotifyDescriptor, &count);
  if (added != EFI_SUCCESS) {
    return added;
  }
  for (UINTN i = first; i < first + count; ++i) {
    RunCallbacksForNotify(i);
  }
  return EFI_SUCCESS;
}

void PpiDatabase::RunDispatchNotifies() {
  // Each round takes the pairs whose later member was added after the last
  // boundary and up to the round's start; what their notifies add waits for
  // the next round.
  while (dispatchedUpTo_ + 1 != nextSerial_) {
    const UINT32 after = dispatchedUpTo_;
    const UINT32 upTo = nextSerial_ - 1;
    for (UINTN n = 0; n < notifyCount_; ++n) {
      const NotifySlot notify = notifies_[n];
      if (!IsDispatch(notify.Descriptor) || notify.Serial > upTo) continue;
      for (UINTN p = 0; p < ppiCount_; ++p) {
        const PpiSlot ppi = ppis_[p];
        const UINT32 later = ppi.Serial > notify.Serial ? ppi.Serial : notify.Serial;
        if (later > after && later <= upTo && GuidsEqual(*notify.Descriptor->Guid, *ppi.Descriptor->Guid)) {
          Fire(notify.Descriptor, ppi.Descriptor);
        }
      }
    }
    dispatchedUpTo_ = upTo;
  }
}

}  // namespace qemu_board
