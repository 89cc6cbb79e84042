// The QEMU board's PEI Foundation: the least a PEIM of this project needs.
//   - The PEI Services table: InstallPpi, ReInstallPpi, LocatePpi,
//     NotifyPpi, GetBootMode, SetBootMode, GetHobList, CreateHob,
//     FfsFindNextVolume, FfsFindNextFile, FfsFindSectionData, AllocatePages,
//     AllocatePool, CopyMem, SetMem, CpuIo (CpuIo.h) and PciCfg.
//     RegisterForShadow answers EFI_ALREADY_STARTED (every PEIM runs from
//     memory); ResetSystem and ResetSystem2 report "rvp reset-system <type>"
//     and stop QEMU; every other slot holds a function that returns
//     EFI_UNSUPPORTED. No slot is null.
//   - Its pointer in the four bytes below the IDT, the IA-32 convention; the
//     IDT's first 32 gates hold the board's exception handlers (Exceptions.h).
//   - PPIs and notifies with PI semantics (PpiDatabase.h): each notify fires
//     once per matching PPI, a callback at once, a dispatch notify at the
//     dispatcher's next boundary.
//   - The HOB list (PHIT first, end-of-list last) in PEI memory; pages handed
//     out downward from the top of PEI memory, each allocation described by
//     a memory allocation HOB; pool as memory pool HOBs.
//   - Installed before any PEIM: EFI_PEI_PCI_CFG2_PPI and the permanent
//     memory PPI (the board's PEI memory is DRAM from the start).
//   - Volumes: those the flash map lists, walked from its base; files and
//     sections inside them, read in place from flash by the PI reader
//     (PiReader/), every volume and file checked as it describes.
#pragma once

#include "PiFirmwareVolume.h"
#include "PiHob.h"
#include "PiPei.h"
#include "PiReader/Volume.h"

namespace qemu_board {

// PEI memory: DRAM above the platform's RAM (Platform.ld) and below 16 MiB.
inline constexpr UINT32 kHobListBase = 0x00400000u;
inline constexpr UINT32 kPeiMemoryEnd = 0x01000000u;

// Loads the IDT with the exception handlers (Exceptions.h): the platform's
// first step, so that a fault anywhere after it is reported. The dword below
// it receives the services pointer in PeiCoreInitialize.
void LoadInterruptTable();

void PeiCoreInitialize(EFI_BOOT_MODE bootMode);

// The PEI Services pointer PEIMs receive, also kept below the IDT.
CONST EFI_PEI_SERVICES** PeiServicesPointer();

// Runs the callback notifies registered for a PPI as it is installed; the
// status of the last callback that failed, else EFI_SUCCESS.
EFI_STATUS LastNotifyStatus();

// A dispatch boundary: the dispatch notifies of what was installed or
// registered since the last one fire (the dispatcher, after an entry point
// returns; the board, after it installs the end-of-PEI PPI).
void RunDispatchNotifies();

// For the dispatcher: whether a PPI with this GUID is installed.
BOOLEAN IsPpiInstalled(CONST EFI_GUID* guid);

// FfsFindSectionData with the length of the section's data as well (the
// section's size less its 4- or 8-byte header); the dispatcher hands it to
// the dependency evaluator and the PE32 loader so they read only the section.
// The handle must be a file the walk of an announced volume hands out
// (EFI_INVALID_PARAMETER otherwise); its sections are read within the size
// the walk measured.
EFI_STATUS FindSectionData(EFI_SECTION_TYPE sectionType, EFI_PEI_FILE_HANDLE fileHandle, VOID** sectionData,
                           UINT32* length);

// Starts the walk of the files of a volume FfsFindNextVolume hands out (its
// header checked), over the bytes from its address to the end of the flash
// map's volume area; walk->Volume is what the check found.
void StartAnnouncedFileWalk(UINT32 volume, pi_reader::FILE_WALK* walk);

// Where the walk of the flash map's volumes stopped short of the area's end
// and why (a region holding no valid volume); FALSE when it reached the end.
BOOLEAN FindVolumeWalkStop(UINT32* address, pi_reader::VolumeCheck* check);

}  // namespace qemu_board
