#include "QemuBoard/Dispatcher.h"

#include "PiFirmwareVolume.h"
#include "PiPei.h"
#include "QemuBoard/Depex.h"
#include "QemuBoard/Exceptions.h"
#include "QemuBoard/PeLoader.h"
#include "QemuBoard/PeiCore.h"
#include "QemuBoard/Report.h"

namespace qemu_board {

namespace {

constexpr UINTN kMaxPeims = 32;

struct PeimRecord {
  EFI_PEI_FILE_HANDLE File;
  BOOLEAN Dispatched;
  const char* Refusal;  // why it was not dispatched in the last pass
};

UINTN CollectPeims(PeimRecord* peims) {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  UINTN count = 0;
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if ((*services)->FfsFindNextVolume(services, instance, &volume) != EFI_SUCCESS) break;
    EFI_PEI_FILE_HANDLE file = nullptr;
    while (count < kMaxPeims && (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_PEIM, volume, &file) == EFI_SUCCESS) {
      peims[count++] = {file, FALSE, nullptr};
    }
  }
  return count;
}

// Loads and runs one PEIM whose dependencies hold; the refusal otherwise.
const char* TryDispatch(PeimRecord& peim) {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  VOID* depex = nullptr;
  UINT32 depexLength = 0;
  if (FindSectionData(EFI_SECTION_PEI_DEPEX, peim.File, &depex, &depexLength) == EFI_SUCCESS) {
    switch (EvaluateDepex(static_cast<const UINT8*>(depex), depexLength, IsPpiInstalled)) {
      case DepexResult::Satisfied: break;
      case DepexResult::Unsatisfied: return "dependencies-unmet";
      case DepexResult::Malformed: return "dependencies-malformed";
    }
  }
  VOID* pe32 = nullptr;
  UINT32 length = 0;
  if (FindSectionData(EFI_SECTION_PE32, peim.File, &pe32, &length) != EFI_SUCCESS) {
    return "no-pe32-section";
  }
  const auto* image = static_cast<const UINT8*>(pe32);
  PE32_IMAGE_FACTS facts;
  if (Pe32Inspect(image, length, &facts) != EFI_SUCCESS) {
    return "pe32-malformed";
  }
  if (!Pe32EntryPointInCode(image, length)) {
    return "entry-point-outside-code";
  }
  EFI_PHYSICAL_ADDRESS base = 0;
  const UINTN pages = (facts.SizeOfImage + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  if ((*services)->AllocatePages(services, EfiBootServicesCode, pages, &base) != EFI_SUCCESS) {
    return "out-of-memory";
  }
  const UINT32 runAddress = static_cast<UINT32>(base);
  const EFI_STATUS loaded = Pe32Load(image, length, reinterpret_cast<UINT8*>(static_cast<UINTN>(runAddress)), runAddress);
  if (loaded != EFI_SUCCESS) {
    return loaded == EFI_UNSUPPORTED ? "pe32-relocation-unsupported" : "pe32-malformed";
  }
  const UINT32 entryAddress = runAddress + facts.AddressOfEntryPoint;
  auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<UINTN>(entryAddress));
  const auto* name = static_cast<const EFI_GUID*>(peim.File);
  peim.Dispatched = TRUE;
  NoteLoadedImage(name, runAddress, facts.SizeOfImage);
  // Reported before the call: an entry point that never returns, or faults,
  // is still named.
  ReportLine("dispatching").Guid(*name).Hex(runAddress).Hex(entryAddress);
  NoteRunningEntryPoint(name);
  const EFI_STATUS status = entry(peim.File, services);
  NoteRunningEntryPoint(nullptr);
  ReportLine("dispatch").Guid(*name).Hex(runAddress).Status(status);
  RunDispatchNotifies();
  return nullptr;
}

}  // namespace

UINTN DispatchPeims() {
  PeimRecord peims[kMaxPeims];
  const UINTN count = CollectPeims(peims);
  UINTN dispatched = 0;
  for (BOOLEAN progress = TRUE; progress;) {
    progress = FALSE;
    for (UINTN i = 0; i < count; ++i) {
      if (peims[i].Dispatched) continue;
      peims[i].Refusal = TryDispatch(peims[i]);
      if (peims[i].Dispatched) {
        ++dispatched;
        progress = TRUE;
      }
    }
  }
  for (UINTN i = 0; i < count; ++i) {
    if (!peims[i].Dispatched) {
      ReportLine("dispatch-skipped").Guid(*static_cast<const EFI_GUID*>(peims[i].File)).Word(peims[i].Refusal);
    }
  }
  return dispatched;
}

}  // namespace qemu_board
