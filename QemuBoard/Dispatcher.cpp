#include "QemuBoard/Dispatcher.h"

#include "PiFirmwareVolume.h"
#include "PiPei.h"
#include "PiReader/Depex.h"
#include "PiReader/Dispatch.h"
#include "PiReader/PeLoader.h"
#include "PiReader/Volume.h"
#include "QemuBoard/Exceptions.h"
#include "QemuBoard/PeiCore.h"
#include "QemuBoard/Report.h"

namespace qemu_board {

namespace {

constexpr UINTN kMaxPeims = 32;

// The one refusal a later pass can change: a PEIM installs the PPI.
constexpr const char kDependenciesUnmet[] = "dependencies-unmet";

struct PeimRecord {
  EFI_PEI_FILE_HANDLE File;
  const char* Refusal;  // why it was not dispatched in the last pass
};

// What the volumes hold that no service hands out: the region that ended
// the walk of the flash map's volumes, a volume of a file system the board
// does not read, and each file the walk passes over or stops at. One line
// each, before any PEIM runs:
//   "rvp volume-rejected <address> <why>"
//   "rvp file-rejected <file> <volume> <offset> <why>"
void ReportRejections() {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE handle = nullptr;
    if ((*services)->FfsFindNextVolume(services, instance, &handle) != EFI_SUCCESS) break;
    const UINT32 volume = static_cast<UINT32>(reinterpret_cast<UINTN>(handle));
    pi_reader::FILE_WALK walk;
    StartAnnouncedFileWalk(volume, &walk);
    pi_reader::FILE_INFO file;
    for (;;) {
      const pi_reader::FileCheck check = pi_reader::NextFile(&walk, &file);
      if (check == pi_reader::FileCheck::UnknownFileSystem) {
        ReportLine("volume-rejected").Hex(volume).Word(pi_reader::FileCheckName(check));
      } else if (pi_reader::IsRejection(check)) {
        ReportLine("file-rejected").Guid(file.Name).Hex(volume).Hex(static_cast<UINT32>(file.Offset))
            .Word(pi_reader::FileCheckName(check));
      }
      if (pi_reader::EndsWalk(check)) break;
    }
  }
  UINT32 address = 0;
  pi_reader::VolumeCheck check;
  if (FindVolumeWalkStop(&address, &check) && check != pi_reader::VolumeCheck::NoSignature) {
    // A region without a signature is where the volumes end, not a fault.
    ReportLine("volume-rejected").Hex(address).Word(pi_reader::VolumeCheckName(check));
  }
}

UINTN CollectPeims(PeimRecord* peims) {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  UINTN count = 0;
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if ((*services)->FfsFindNextVolume(services, instance, &volume) != EFI_SUCCESS) break;
    EFI_PEI_FILE_HANDLE file = nullptr;
    while (count < kMaxPeims && (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_PEIM, volume, &file) == EFI_SUCCESS) {
      peims[count++] = {file, nullptr};
    }
  }
  return count;
}

// Loads and runs one PEIM whose dependencies hold; the refusal otherwise.
const char* Dispatch(PeimRecord& peim) {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  VOID* depex = nullptr;
  UINT32 depexLength = 0;
  if (FindSectionData(EFI_SECTION_PEI_DEPEX, peim.File, &depex, &depexLength) == EFI_SUCCESS) {
    switch (pi_reader::EvaluateDepex(static_cast<const UINT8*>(depex), depexLength, IsPpiInstalled)) {
      case pi_reader::DepexResult::Satisfied: break;
      case pi_reader::DepexResult::Unsatisfied: return kDependenciesUnmet;
      case pi_reader::DepexResult::Malformed: return "dependencies-malformed";
    }
  }
  VOID* pe32 = nullptr;
  UINT32 length = 0;
  if (FindSectionData(EFI_SECTION_PE32, peim.File, &pe32, &length) != EFI_SUCCESS) {
    return "no-pe32-section";
  }
  const auto* image = static_cast<const UINT8*>(pe32);
  pi_reader::PE32_IMAGE_FACTS facts;
  pi_reader::Pe32Refusal refusal = pi_reader::Pe32Refusal::None;
  if (pi_reader::Pe32Inspect(image, length, &facts, &refusal) != EFI_SUCCESS) {
    return pi_reader::Pe32RefusalName(refusal);
  }
  // Pages come on 4 KiB boundaries: a larger SectionAlignment is refused
  // before any are taken (the loader refuses it too).
  if (facts.SectionAlignment > EFI_PAGE_SIZE) {
    return pi_reader::Pe32RefusalName(pi_reader::Pe32Refusal::AlignmentUnsupported);
  }
  if (!pi_reader::Pe32EntryPointInCode(image, length)) {
    return "entry-point-outside-code";
  }
  EFI_PHYSICAL_ADDRESS base = 0;
  const UINTN pages = (facts.SizeOfImage + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  if ((*services)->AllocatePages(services, EfiBootServicesCode, pages, &base) != EFI_SUCCESS) {
    return "out-of-memory";
  }
  const UINT32 runAddress = static_cast<UINT32>(base);
  if (pi_reader::Pe32Load(image, length, reinterpret_cast<UINT8*>(static_cast<UINTN>(runAddress)), runAddress,
                          &refusal) != EFI_SUCCESS) {
    return pi_reader::Pe32RefusalName(refusal);
  }
  const UINT32 entryAddress = runAddress + facts.AddressOfEntryPoint;
  auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<UINTN>(entryAddress));
  const auto* name = static_cast<const EFI_GUID*>(peim.File);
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

// A PEIM refused for any reason but its dependencies is set aside: its
// image, its sections and memory do not change between passes, and a retry
// of a refusal found after AllocatePages would take its pages again.
BOOLEAN TryDispatch(VOID* context, UINTN index) {
  PeimRecord& peim = static_cast<PeimRecord*>(context)[index];
  if (peim.Refusal != nullptr && peim.Refusal != kDependenciesUnmet) {
    return FALSE;
  }
  peim.Refusal = Dispatch(peim);
  return peim.Refusal == nullptr;
}

}  // namespace

UINTN DispatchPeims() {
  ReportRejections();
  PeimRecord peims[kMaxPeims];
  BOOLEAN dispatched[kMaxPeims] = {};
  const UINTN count = CollectPeims(peims);
  const UINTN total = pi_reader::DispatchInPasses(count, dispatched, TryDispatch, peims);
  for (UINTN i = 0; i < count; ++i) {
    if (!dispatched[i]) {
      ReportLine("dispatch-skipped").Guid(*static_cast<const EFI_GUID*>(peims[i].File)).Word(peims[i].Refusal);
    }
  }
  return total;
}

}  // namespace qemu_board
