/*
 * Gives a PEI module that runs inside the bench process a working PEI Services table over
 * simulated memory. Each foundation claims a slot and fills its table with functions instantiated
 * for that slot. Such a function finds its foundation through the slot, checks the PeiServices
 * argument, answers with a planted failure if one is due, and otherwise runs member code and
 * records the outcome in the trace. HOBs grow up from the bottom of one DRAM region while pages
 * are taken down from its top, and the PHIT is rewritten whenever either edge moves. Dispatch()
 * runs a module's entry point and then the dispatch-type notifies.
 */
#include "Bench/Pei/PeiFoundation.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/MemoryMap.h"
#include "PiReader/Volume.h"
#include "Ppi/EndOfPeiPhase.h"

namespace bench {
namespace {

// Major version in the upper 16 bits, minor in the lower: 1 and 70 give 0x10046. It goes into the
// table header's Revision.
constexpr uint32_t kPiRevision = (1u << 16) | 70u;

// HOB lengths count the generic header too, so the next HOB starts exactly this far after the
// PHIT's first byte.
constexpr uint32_t kPhitLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr uint32_t kEndHobLength = sizeof(EFI_HOB_GENERIC_HEADER);

// First address past the 32-bit space. It bounds both how far a volume can be read and where the
// services table may lie, since the module holds 32-bit pointers to it.
constexpr uint64_t kAddressSpaceEnd = 1ull << 32;

// The foundations alive, by the slot whose service functions their tables
// hold. Slots are claimed in turn, from the one after the last claimed, so
// a foundation that starts where another ended (a machine reset) gets other
// functions, and a function kept from the ended one's table finds no owner.
std::mutex gSlotsMutex;
// nullptr marks a free slot. Read and written under gSlotsMutex, because foundations may start and
// end on different threads.
std::array<PeiFoundation*, PeiFoundation::kMaxFoundations> gSlots{};
// Starting at the last index makes the first search wrap around, so the first foundation gets slot
// 0.
std::size_t gLastSlot = PeiFoundation::kMaxFoundations - 1;

// Tries every slot once, beginning after the last one claimed. If slot 0 was claimed last and has
// been released since, the next foundation still gets slot 1, and slot 0 comes up again only after
// the others were tried.
std::size_t ClaimSlot(PeiFoundation* pei) {
  const std::lock_guard lock(gSlotsMutex);
  for (std::size_t step = 1; step <= gSlots.size(); ++step) {
    const std::size_t slot = (gLastSlot + step) % gSlots.size();
    if (gSlots[slot] == nullptr) {
      gSlots[slot] = pei;
      gLastSlot = slot;
      return slot;
    }
  }
  // Reached only when a full round found no free slot. The constructor catches this, gives its
  // mapping back and rethrows.
  throw std::runtime_error("PEI Foundation: more than " +
                           std::to_string(PeiFoundation::kMaxFoundations) + " alive at once");
}

// gLastSlot stays as it is, so the slot just freed is the last one the next claim looks at, unless
// others were claimed in between.
void ReleaseSlot(std::size_t slot) {
  const std::lock_guard lock(gSlotsMutex);
  gSlots[slot] = nullptr;
}

// The lock covers the lookup, not the use of the result: the foundation must stay alive until the
// service that asked for it has returned.
PeiFoundation* SlotOwner(std::size_t slot) {
  const std::lock_guard lock(gSlotsMutex);
  return gSlots[slot];
}

uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 20 becomes 24, and 24
// stays 24.
constexpr uint64_t AlignUp8(uint64_t value) { return (value + 7) & ~uint64_t{7}; }

bool IsAllowedMemoryType(EFI_MEMORY_TYPE type) {
  // Compared as unsigned, so types from 0x80000000 up count as large values and not as negative
  // ones. Below the OEM ranges, the defined types pass except EfiConventionalMemory, which stands
  // for free memory and so can't describe an allocation.
  const auto value = static_cast<uint32_t>(type);
  if (value >= 0x70000000u) return true;  // OEM and OS loader ranges
  return value < static_cast<uint32_t>(EfiMaxMemoryType) && value != EfiConventionalMemory;
}

// Copies the object as it lies in host memory, padding included, so T must already have the layout
// that the module expects to find in DRAM.
template <typename T>
std::array<uint8_t, sizeof(T)> BytesOf(const T& value) {
  std::array<uint8_t, sizeof(T)> bytes{};
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A volume's bytes for the PI reader, read through the memory's routing (so
// flash answers where it is mapped), from the volume's address up to 4 GiB.
class VolumeBytes {
 public:
  VolumeBytes(PhysicalMemory& memory, uint32_t base) : memory_(memory), base_(base) {}
  // Bytes() hands out a pointer to this object as the reader's context, so the object must stay
  // where it is and outlive every reader that uses the result.
  VolumeBytes(const VolumeBytes&) = delete;
  VolumeBytes& operator=(const VolumeBytes&) = delete;

  // The length runs to 4 GiB because the volume's own size isn't known before its header is read.
  // A base of 0xFFF00000 gives 0x100000 readable bytes.
  pi_reader::PI_BYTES Bytes() { return {this, kAddressSpaceEnd - base_, &Read}; }

 private:
  static void Read(void* context, UINT64 offset, void* buffer, UINTN length) {
    auto* self = static_cast<VolumeBytes*>(context);
    // The sum is formed in 64 bits. As long as the reader keeps its offsets below the length given
    // by Bytes(), it stays under 4 GiB and the cast loses nothing.
    self->memory_.ReadBytes(static_cast<uint32_t>(self->base_ + offset),
                            std::span(static_cast<uint8_t*>(buffer), length));
  }

  PhysicalMemory& memory_;
  uint32_t base_;
};

// The volume is checked anew on each call, so the answer follows what the memory holds at that
// moment.
std::optional<pi_reader::VOLUME_INFO> ReadVolume(VolumeBytes& bytes) {
  pi_reader::VOLUME_INFO volume{};
  if (pi_reader::CheckVolume(bytes.Bytes(), &volume) != pi_reader::VolumeCheck::Valid) return std::nullopt;
  return volume;
}

}  // namespace

// The block that the PEI Services pointer leads into: the pointer cell the
// PEIMs receive the address of, and the table. The services are templates
// over the foundation's slot, one set of functions per slot.
struct PeiFoundation::ServicesBlock {
  // The address of this cell, not its content, identifies the foundation: Services() returns it,
  // and AcceptServices() compares the module's argument with it.
  const EFI_PEI_SERVICES* cell = nullptr;
  EFI_PEI_SERVICES table{};

  // The foundation whose table holds the instantiation for Slot: the
  // service knows its foundation by the function that was called, so a
  // wrong PeiServices argument is never followed, only compared. nullptr
  // when the pointer is not the foundation's; the call is then recorded as
  // a fault and refused. A function kept from the table of a foundation
  // that has ended finds none: the call is refused and reported at once,
  // since no machine is left to report it.
  template <std::size_t Slot>
  static PeiFoundation* Accepting(PeiServiceId service, CONST EFI_PEI_SERVICES** services) {
    PeiFoundation* pei = SlotOwner(Slot);
    if (pei == nullptr) {
      // The expected pointer is given as 0, since the foundation that had one is gone.
      const ServicesFault stale{std::string(ToString(service)), AddressOf(services), 0};
      ReportUnhandledFaults(std::span(&stale, 1));
      return nullptr;
    }
    // AcceptServices() has already stored the fault and recorded the refused call, so the services
    // return on nullptr without recording anything themselves.
    return pei->AcceptServices(service, services) ? pei : nullptr;
  }

  // A service added to the table must be added here too. An entry that isn't set keeps the null
  // from the table's initialization, or the value the constructor gave it, as with PciCfg.
  template <std::size_t Slot>
  static void Fill(EFI_PEI_SERVICES& table) {
    table.InstallPpi = &InstallPpi<Slot>;
    table.LocatePpi = &LocatePpi<Slot>;
    table.NotifyPpi = &NotifyPpi<Slot>;
    table.GetBootMode = &GetBootMode<Slot>;
    table.GetHobList = &GetHobList<Slot>;
    table.CreateHob = &CreateHob<Slot>;
    table.FfsFindNextVolume = &FfsFindNextVolume<Slot>;
    table.FfsFindNextFile = &FfsFindNextFile<Slot>;
    table.AllocatePages = &AllocatePages<Slot>;
  }

  static void FillSlot(std::size_t slot, EFI_PEI_SERVICES& table) {
    // Turns the run-time slot number into a template argument: the array holds Fill<0>, Fill<1>
    // and so on up to kMaxFoundations - 1, so indexing it by slot picks the matching set of
    // functions.
    static constexpr auto kFillers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(EFI_PEI_SERVICES&), sizeof...(I)>{&Fill<I>...};
    }(std::make_index_sequence<kMaxFoundations>{});
    kFillers[slot](table);
  }

  // InstallPpiList() writes its own trace event, before it calls any notify. This wrapper
  // therefore records only the planted failure; recording the normal path here would log the call
  // twice.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES** services,
                                      CONST EFI_PEI_PPI_DESCRIPTOR* list) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::InstallPpi, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    // Taken after the pointer check, so a call with a wrong PeiServices argument doesn't use up a
    // planted failure. The other services keep the same order.
    if (auto failure = pei->TakeFailure(PeiServiceId::InstallPpi)) {
      pei->Record(PeiServiceId::InstallPpi, Actor::Module, *failure);
      return *failure;
    }
    return pei->InstallPpiList(list, Actor::Module);
  }

  // The trace gets the interface address as the result and the requested instance as the extra
  // value. The address stays 0 when the call fails or the caller passes no place for the
  // interface.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid,
                                     UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                     VOID** ppi) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::LocatePpi, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status;
    uint64_t found = 0;
    if (auto failure = pei->TakeFailure(PeiServiceId::LocatePpi)) {
      status = *failure;
    } else {
      status = pei->FindPpi(guid, instance, descriptor, ppi);
      if (status == EFI_SUCCESS && ppi != nullptr) found = reinterpret_cast<uintptr_t>(*ppi);
    }
    pei->Record(PeiServiceId::LocatePpi, Actor::Module, status, found, instance);
    return status;
  }

  // As with InstallPpi, NotifyPpiList() records the normal path itself, so that its event comes
  // before those of the callbacks it fires.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES** services,
                                     CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::NotifyPpi, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    if (auto failure = pei->TakeFailure(PeiServiceId::NotifyPpi)) {
      pei->Record(PeiServiceId::NotifyPpi, Actor::Module, *failure);
      return *failure;
    }
    return pei->NotifyPpiList(list, Actor::Module);
  }

  template <std::size_t Slot>
  static EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::GetBootMode, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = EFI_SUCCESS;
    // A planted failure is looked up before the argument check, so it is used up and returned even
    // when mode is null. The output is left untouched on any failure.
    if (auto failure = pei->TakeFailure(PeiServiceId::GetBootMode)) {
      status = *failure;
    } else if (mode == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      *mode = pei->bootMode_;
    }
    pei->Record(PeiServiceId::GetBootMode, Actor::Module, status);
    return status;
  }

  // Hands out the fixed start of the list, the PHIT. The address doesn't change as HOBs are added,
  // so a module may keep it.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES** services, VOID** hobList) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::GetHobList, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = EFI_SUCCESS;
    if (auto failure = pei->TakeFailure(PeiServiceId::GetHobList)) {
      status = *failure;
    } else if (hobList == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      *hobList = reinterpret_cast<VOID*>(static_cast<UINTN>(memory_map::kHobListBase));
    }
    pei->Record(PeiServiceId::GetHobList, Actor::Module, status,
                status == EFI_SUCCESS ? memory_map::kHobListBase : 0);
    return status;
  }

  template <std::size_t Slot>
  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES** services, UINT16 type, UINT16 length,
                                     VOID** hob) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::CreateHob, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status;
    uint64_t address = 0;
    if (auto failure = pei->TakeFailure(PeiServiceId::CreateHob)) {
      status = *failure;
    } else {
      status = pei->CreateHob(type, length, hob);
      // Reading *hob needs no null check here: the member refuses a null hob, so success implies a
      // valid pointer. The volume, file and page services rely on the same rule.
      if (status == EFI_SUCCESS) address = reinterpret_cast<uintptr_t>(*hob);
    }
    pei->Record(PeiServiceId::CreateHob, Actor::Module, status, address, type);
    return status;
  }

  // The extra value in the trace is the instance asked for, which tells apart the calls of a
  // module that loops over the volumes until EFI_NOT_FOUND.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES** services, UINTN instance,
                                             EFI_PEI_FV_HANDLE* volume) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::FfsFindNextVolume, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status;
    uint64_t address = 0;
    if (auto failure = pei->TakeFailure(PeiServiceId::FfsFindNextVolume)) {
      status = *failure;
    } else {
      status = pei->FindNextVolume(instance, volume);
      if (status == EFI_SUCCESS) address = reinterpret_cast<uintptr_t>(*volume);
    }
    pei->Record(PeiServiceId::FfsFindNextVolume, Actor::Module, status, address, instance);
    return status;
  }

  // The file handle is both input and output: the search goes on after the file it names. The
  // trace shows the file found and, as the extra value, the volume searched.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES** services,
                                           EFI_FV_FILETYPE searchType,
                                           CONST EFI_PEI_FV_HANDLE volume,
                                           EFI_PEI_FILE_HANDLE* file) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::FfsFindNextFile, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    const uint64_t volumeAddress = reinterpret_cast<uintptr_t>(volume);
    EFI_STATUS status;
    uint64_t address = 0;
    if (auto failure = pei->TakeFailure(PeiServiceId::FfsFindNextFile)) {
      status = *failure;
    } else {
      status = pei->FindNextFile(searchType, volumeAddress, file);
      if (status == EFI_SUCCESS) address = reinterpret_cast<uintptr_t>(*file);
    }
    pei->Record(PeiServiceId::FfsFindNextFile, Actor::Module, status, address, volumeAddress);
    return status;
  }

  // The trace gets the base of the pages and the number asked for. The HOB that describes them
  // causes no CreateHob event, because the member function that makes it doesn't record.
  template <std::size_t Slot>
  static EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES** services, EFI_MEMORY_TYPE type,
                                         UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    PeiFoundation* pei = Accepting<Slot>(PeiServiceId::AllocatePages, services);
    if (pei == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status;
    uint64_t base = 0;
    if (auto failure = pei->TakeFailure(PeiServiceId::AllocatePages)) {
      status = *failure;
    } else {
      status = pei->AllocatePages(type, pages, memory);
      if (status == EFI_SUCCESS) base = *memory;
    }
    pei->Record(PeiServiceId::AllocatePages, Actor::Module, status, base, pages);
    return status;
  }
};

namespace {

// Mappings below 4 GiB for the services table, kept for the next foundation
// when one ends: programs that make machine after machine (the fuzzers)
// would otherwise map, fault in and unmap a page for each.
// Never destroyed: a foundation may end during the program's exit.
constexpr std::size_t kKeptServicesMappings = 8;
// One pool for the whole process. The lock guards both fields, as foundations may be made and
// ended on several threads.
struct ServicesMappings {
  std::mutex lock;
  // Oldest first: returned mappings go to the back, and reuse takes from the front.
  std::vector<void*> kept;
  unsigned nextFixed = 0;  // the next of the fixed addresses to try (below)
};
// The first call makes the pool, and the language guarantees that this happens once even when
// threads race for it.
ServicesMappings& KeptServicesMappings() {
  static ServicesMappings* const mappings = new ServicesMappings;
  return *mappings;
}

// New mappings go to fixed addresses, the same in every run of a program:
// the module reads the PEI Services pointer, and a trace that shows it is
// then the same from run to run (traces are compared with diff). Where the
// next one is taken, the one after it is tried; with none left, the kernel
// picks an address below 2 GiB.
constexpr uintptr_t kFixedServicesBase = 0x70000000;
// Distance between two fixed addresses, and so the largest block one can hold. With 1024 of them
// the range ends at 0x74000000, below the 2 GiB limit asserted below.
constexpr uintptr_t kFixedServicesStep = 0x10000;
constexpr unsigned kFixedServicesSlots = 1024;
// Returns MAP_FAILED when no fixed address is left, the size exceeds the step or the platform
// lacks the flag. The caller then falls back to an address of the kernel's choice.
void* MapAtNextFixedAddress(std::size_t size) {
#ifdef MAP_FIXED_NOREPLACE
  static_assert(kFixedServicesBase + uint64_t{kFixedServicesStep} * kFixedServicesSlots <= 0x80000000ull);
  ServicesMappings& pool = KeptServicesMappings();
  const std::lock_guard<std::mutex> hold(pool.lock);
  if (size > kFixedServicesStep) return MAP_FAILED;
  while (pool.nextFixed < kFixedServicesSlots) {
    void* const wanted =
        reinterpret_cast<void*>(kFixedServicesBase + uintptr_t{pool.nextFixed} * kFixedServicesStep);
    // Advanced before the attempt, so an address that is taken isn't tried again, by this call or
    // a later one. The counter never goes back: mappings are reused through the pool instead.
    ++pool.nextFixed;
    void* mapping = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                         -1, 0);
    if (mapping == wanted) return mapping;
    // A kernel without MAP_FIXED_NOREPLACE treats it as a hint.
    if (mapping != MAP_FAILED) munmap(mapping, size);
  }
#else
  (void)size;
#endif
  return MAP_FAILED;
}

// The oldest kept mapping is taken, and only while another is kept too: the
// table of the foundation that ended last is never where the next one's is,
// so a pointer kept from it stays a wrong pointer.
void* TakeServicesMapping(std::size_t size) {
  {
    ServicesMappings& pool = KeptServicesMappings();
    const std::lock_guard<std::mutex> hold(pool.lock);
    // A kept mapping is handed out without looking at size, which holds because every caller
    // passes sizeof(ServicesBlock). Its old content doesn't matter, as the constructor builds a
    // new block in it.
    if (pool.kept.size() >= 2) {
      void* mapping = pool.kept.front();
      pool.kept.erase(pool.kept.begin());
      return mapping;
    }
  }
  void* mapping = MapAtNextFixedAddress(size);
  if (mapping == MAP_FAILED) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  }
  if (mapping == MAP_FAILED) {
    throw std::runtime_error("PEI Foundation: no memory below 4 GiB for the services table");
  }
  // Checked whatever way the mapping was made: without MAP_32BIT the kernel may pick any address,
  // and one above 4 GiB wouldn't fit the 32-bit pointer cell below the IDT.
  if (reinterpret_cast<uintptr_t>(mapping) + size > kAddressSpaceEnd) {
    munmap(mapping, size);
    throw std::runtime_error("PEI Foundation: the services table landed above 4 GiB");
  }
  return mapping;
}

// The mapping stays readable and writable while it is kept. It is unmapped only when the pool is
// full, and outside the lock.
void ReturnServicesMapping(void* mapping, std::size_t size) {
  {
    ServicesMappings& pool = KeptServicesMappings();
    const std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.kept.size() < kKeptServicesMappings) {
      pool.kept.push_back(mapping);
      return;
    }
  }
  munmap(mapping, size);
}

}  // namespace

// Maps the block, writes the pointer cell and an empty HOB list into DRAM, and claims the slot
// last. If a step throws, the mapping goes back to the pool and no slot stays claimed.
PeiFoundation::PeiFoundation(PhysicalMemory& memory, Processor& cpu,
                             const EFI_PEI_PCI_CFG2_PPI* pciCfg, Trace& trace)
    : memory_(memory),
      cpu_(cpu),
      trace_(trace),
      endOfPeiGuid_(EFI_END_OF_PEI_SIGNAL_PPI_GUID),
      endOfPeiDescriptor_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                          &endOfPeiGuid_, nullptr} {
  void* mapping = TakeServicesMapping(sizeof(ServicesBlock));
  // Built at the very start of the mapping, which lets the destructor return block_ itself as the
  // mapping's address.
  block_ = new (mapping) ServicesBlock;
  try {
    // The cell leads to the table beside it, so a module goes from the address of the cell to the
    // table in one step, as with a real PeiServices pointer.
    block_->cell = &block_->table;
    EFI_PEI_SERVICES& table = block_->table;
    table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    table.Hdr.Revision = kPiRevision;
    table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
    table.PciCfg = const_cast<EFI_PEI_PCI_CFG2_PPI*>(pciCfg);

    // IA-32: the PEI Services pointer lives in the four bytes below the IDT.
    cpu_.SetIdtr(memory_map::kIdtBase, memory_map::kIdtLimit);
    // The cast keeps the whole address, since TakeServicesMapping() refuses anything that ends
    // above 4 GiB.
    const auto cell = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block_->cell));
    memory_.PokeDram(memory_map::kPeiServicesPointerCell, BytesOf(cell));

    // The HOB list: PHIT and the end of the list.
    hobEnd_ = memory_map::kHobListBase + kPhitLength;
    // Both edges must be set before WritePhit(), which copies them into the table. The memory
    // between the end HOB and freeTop_ is what HOBs and pages share.
    freeTop_ = memory_map::kPeiMemoryEnd;
    WriteHobHeader(memory_map::kHobListBase, EFI_HOB_TYPE_HANDOFF, kPhitLength);
    WritePhit();
    WriteHobHeader(hobEnd_, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobLength);

    // Last: once its slot is claimed, calls through the table reach this
    // foundation, and the destructor must run to give the slot back.
    slot_ = ClaimSlot(this);
  } catch (...) {
    // The destructor doesn't run for an object whose constructor throws, so the block has to be
    // taken down here.
    block_->~ServicesBlock();
    ReturnServicesMapping(mapping, sizeof(ServicesBlock));
    throw;
  }
  // Needs the slot number, so it comes after the claim. It only stores function pointers and can't
  // throw, which would otherwise leave the slot claimed.
  ServicesBlock::FillSlot(slot_, block_->table);
}

PeiFoundation::~PeiFoundation() {
  // First, so that a function kept from this table finds no owner from here on, before the block
  // goes away and its mapping becomes free for another foundation.
  ReleaseSlot(slot_);
  block_->~ServicesBlock();
  ReturnServicesMapping(block_, sizeof(ServicesBlock));
}

const EFI_PEI_SERVICES** PeiFoundation::Services() const { return &block_->cell; }

// Compares addresses and never reads through the argument, so a wild pointer can be passed. The
// fault keeps the service's name, the pointer given and the pointer expected.
bool PeiFoundation::AcceptServices(PeiServiceId service, const EFI_PEI_SERVICES** services) {
  if (services == Services()) return true;
  faults_.push_back({std::string(ToString(service)), AddressOf(services), AddressOf(Services())});
  Record(service, Actor::Module, EFI_INVALID_PARAMETER);
  return false;
}

// Empties the list as it returns it, so each fault is handed out once.
std::vector<ServicesFault> PeiFoundation::TakeServicesFaults() { return std::exchange(faults_, {}); }

// The boot mode is held twice, here for GetBootMode and in the PHIT for modules that read the HOB
// list; both must change together.
void PeiFoundation::SetBootMode(EFI_BOOT_MODE mode) {
  bootMode_ = mode;
  WritePhit();
}

// The order of the calls gives the instance numbers: the first volume added is instance 0. Nothing
// is checked here; a bad volume shows up as EFI_VOLUME_CORRUPTED when it is looked for.
void PeiFoundation::AddFirmwareVolume(uint32_t address) { volumes_.push_back(address); }

// Makes the module's next count calls of the service return status. A new plan replaces the old
// one, and a count of 0 cancels it. The values refused here are trace labels with no entry in the
// table.
void PeiFoundation::FailService(PeiServiceId service, EFI_STATUS status, unsigned count) {
  if (service == PeiServiceId::None || service == PeiServiceId::NotifyCallback ||
      service == PeiServiceId::Dispatch) {
    throw std::invalid_argument("PEI Foundation: " + std::string(ToString(service)) +
                                " is not a service that can fail");
  }
  if (count == 0) {
    failures_.erase(service);
  } else {
    failures_[service] = {status, count};
  }
}

// With a count of 2, the first call leaves 1, the second returns the status and erases the entry,
// and the third gets nullopt and runs normally. An entry never holds 0, so the decrement can't
// wrap. Bench-side calls don't come through here and so never use up a failure.
std::optional<EFI_STATUS> PeiFoundation::TakeFailure(PeiServiceId service) {
  const auto it = failures_.find(service);
  if (it == failures_.end()) return std::nullopt;
  // Copied first, because erasing the entry invalidates the iterator.
  const EFI_STATUS status = it->second.first;
  if (--it->second.second == 0) failures_.erase(it);
  return status;
}

void PeiFoundation::Record(PeiServiceId service, Actor actor, EFI_STATUS status, uint64_t address,
                           uint64_t extra) {
  Event event;
  event.kind = EventKind::PeiService;
  event.actor = actor;
  event.service = service;
  event.address = address;
  event.value = status;
  event.extra = extra;
  trace_.Record(event);
}

// Bench-side calls.

EFI_STATUS PeiFoundation::Dispatch(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE fileHandle) {
  const EFI_STATUS status = entry(fileHandle, Services());
  // Recorded after the entry point returns, so in the trace the module's own service calls stand
  // before their Dispatch event.
  Record(PeiServiceId::Dispatch, Actor::Bench, status, reinterpret_cast<uintptr_t>(entry));
  // Runs whatever status the module returned: PPIs it installed before failing still reach the
  // waiting notifies.
  ProcessDispatchNotifies();
  return status;
}

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  return InstallPpiList(list, Actor::Bench);
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID& guid, unsigned instance, void** ppi,
                                    EFI_PEI_PPI_DESCRIPTOR** descriptor) {
  const EFI_STATUS status = FindPpi(&guid, instance, descriptor, ppi);
  // *ppi is read only on success, because a failed search leaves the caller's variable as it was.
  const uint64_t found = (status == EFI_SUCCESS && ppi != nullptr) ? reinterpret_cast<uintptr_t>(*ppi) : 0;
  Record(PeiServiceId::LocatePpi, Actor::Bench, status, found, instance);
  return status;
}

// The descriptor is a member because the database keeps pointers to descriptors; a local one would
// be gone when this returns.
EFI_STATUS PeiFoundation::SignalEndOfPei() { return InstallPpiList(&endOfPeiDescriptor_, Actor::Bench); }

// PPI database.

EFI_STATUS PeiFoundation::InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR* list, Actor actor) {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> entries;
  if (list == nullptr) status = EFI_INVALID_PARAMETER;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list; status == EFI_SUCCESS; ++d) {
    // Tested before the descriptor is read, which also ends the walk through a list that lacks its
    // terminating flag.
    if (ppis_.size() + entries.size() >= kMaxPpis) {
      status = EFI_OUT_OF_RESOURCES;
    } else if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      entries.push_back(d);
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    }
  }
  if (status != EFI_SUCCESS) {
    Record(PeiServiceId::InstallPpi, actor, status);
    return status;
  }
  const std::size_t first = ppis_.size();
  // A notify registered by a callback below lies past this count. NotifyPpiList() runs it over the
  // PPIs already present, these included, so calling it here as well would fire it twice.
  const std::size_t notifyCount = notifies_.size();
  ppis_.insert(ppis_.end(), entries.begin(), entries.end());
  Record(PeiServiceId::InstallPpi, actor, status, reinterpret_cast<uintptr_t>(list), entries.size());
  // Callbacks registered from here on fire by themselves for these PPIs.
  for (std::size_t p = first; p < first + entries.size(); ++p) {
    for (std::size_t n = 0; n < notifyCount; ++n) {
      const EFI_PEI_NOTIFY_DESCRIPTOR* notify = notifies_[n];
      if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 &&
          GuidEquals(*notify->Guid, *ppis_[p]->Guid)) {
        CallNotify(notify, ppis_[p], actor);
      }
    }
  }
  return EFI_SUCCESS;
}

// Checks the list as a whole before adding any of it, as InstallPpiList() does, and keeps the
// caller's pointers. Callback entries fire at once for the PPIs already installed; dispatch
// entries wait for ProcessDispatchNotifies().
EFI_STATUS PeiFoundation::NotifyPpiList(const EFI_PEI_NOTIFY_DESCRIPTOR* list, Actor actor) {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> entries;
  if (list == nullptr) status = EFI_INVALID_PARAMETER;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list; status == EFI_SUCCESS; ++d) {
    if (notifies_.size() + entries.size() >= kMaxNotifies) {
      status = EFI_OUT_OF_RESOURCES;
    } else if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr ||
               d->Notify == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      entries.push_back(d);
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    }
  }
  if (status != EFI_SUCCESS) {
    Record(PeiServiceId::NotifyPpi, actor, status);
    return status;
  }
  // Taken before any callback runs. With three PPIs present and a callback that installs a fourth,
  // InstallPpiList() fires the notify for the fourth, and the loop here stops after the third.
  const std::size_t ppiCount = ppis_.size();
  notifies_.insert(notifies_.end(), entries.begin(), entries.end());
  Record(PeiServiceId::NotifyPpi, actor, status, reinterpret_cast<uintptr_t>(list), entries.size());
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* notify : entries) {
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) continue;
    for (std::size_t p = 0; p < ppiCount; ++p) {
      if (GuidEquals(*notify->Guid, *ppis_[p]->Guid)) CallNotify(notify, ppis_[p], actor);
    }
  }
  return EFI_SUCCESS;
}

// The event is written after the callback returns, so whatever the callback does through the
// services appears before it in the trace. The callback's status is recorded but changes nothing
// else.
void PeiFoundation::CallNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* notify,
                               const EFI_PEI_PPI_DESCRIPTOR* ppi, Actor actor) {
  const EFI_STATUS status = notify->Notify(const_cast<EFI_PEI_SERVICES**>(Services()),
                                           const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi->Ppi);
  Record(PeiServiceId::NotifyCallback, actor, status, reinterpret_cast<uintptr_t>(notify));
}

// Calls each dispatch-type notify once for each matching PPI. Two marks remember how far the last
// round came, which works because both lists only grow at the end.
void PeiFoundation::ProcessDispatchNotifies() {
  // Snapshots: notifies and PPIs that the calls below add wait for the next
  // Dispatch().
  const std::size_t ppiCount = ppis_.size();
  const std::size_t notifyCount = notifies_.size();
  for (std::size_t n = 0; n < notifyCount; ++n) {
    const EFI_PEI_NOTIFY_DESCRIPTOR* notify = notifies_[n];
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) continue;
    // Say the last round covered 2 notifies and 5 PPIs, and there are now 3 and 7. Notifies 0 and
    // 1 look only at PPIs 5 and 6, while notify 2 is new and looks at all seven.
    const std::size_t from = n >= dispatchedNotifies_ ? 0 : dispatchedPpis_;
    for (std::size_t p = from; p < ppiCount; ++p) {
      if (GuidEquals(*notify->Guid, *ppis_[p]->Guid)) CallNotify(notify, ppis_[p], Actor::Bench);
    }
  }
  dispatchedPpis_ = ppiCount;
  dispatchedNotifies_ = notifyCount;
}

// Instances count the PPIs with this GUID in the order of installation. If entries 2 and 5 match,
// instance 1 is entry 5. Either output may be null when the caller doesn't want it.
EFI_STATUS PeiFoundation::FindPpi(const EFI_GUID* guid, uint64_t instance,
                                  EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) const {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR* installed : ppis_) {
    if (!GuidEquals(*installed->Guid, *guid)) continue;
    // The count goes up on each match, whether or not it is the one wanted.
    if (seen++ != instance) continue;
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(installed);
    if (ppi != nullptr) *ppi = installed->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// HOB list and pages.

uint32_t PeiFoundation::HobListAddress() const { return memory_map::kHobListBase; }

void PeiFoundation::WriteHobHeader(uint32_t address, uint16_t type, uint16_t length) {
  const EFI_HOB_GENERIC_HEADER header{type, length, 0};
  memory_.PokeDram(address, BytesOf(header));
}

// Builds the whole table from the members each time, so it must be called after any change to
// bootMode_, hobEnd_ or freeTop_. Free memory starts after the end HOB, not at it.
void PeiFoundation::WritePhit() {
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, static_cast<UINT16>(kPhitLength), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = bootMode_;
  phit.EfiMemoryTop = memory_map::kPeiMemoryEnd;
  phit.EfiMemoryBottom = memory_map::kHobListBase;
  phit.EfiFreeMemoryTop = freeTop_;
  phit.EfiFreeMemoryBottom = hobEnd_ + kEndHobLength;
  phit.EfiEndOfHobList = hobEnd_;
  memory_.PokeDram(memory_map::kHobListBase, BytesOf(phit));
}

// The new HOB takes the place of the end HOB, which moves up behind it. With a length of 20, 24
// bytes are zeroed at the old hobEnd_, and the end HOB is written 24 bytes further on.
EFI_STATUS PeiFoundation::CreateHob(uint16_t type, uint16_t length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  const uint32_t rounded = static_cast<uint32_t>(AlignUp8(length));
  // The rounded length must fit the header's 16-bit field: 0xFFF8 is the largest that does, while
  // 0xFFF9 would round to 0x10000.
  if (rounded > 0xFFFF) return EFI_INVALID_PARAMETER;
  // Room for the moved end HOB is counted as well. The sum is made in 64 bits so that it can't
  // wrap.
  if (uint64_t{hobEnd_} + rounded + kEndHobLength > freeTop_) return EFI_OUT_OF_RESOURCES;
  const uint32_t address = hobEnd_;
  memory_.PokeDram(address, std::vector<uint8_t>(rounded, 0));
  // The header holds the rounded length, not the one asked for, so that a walk adding lengths
  // lands on the next HOB.
  WriteHobHeader(address, type, static_cast<uint16_t>(rounded));
  hobEnd_ = address + rounded;
  WriteHobHeader(hobEnd_, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobLength);
  WritePhit();
  *hob = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  return EFI_SUCCESS;
}

// Takes pages from the top of the free memory and describes them in a new HOB at the bottom. The
// base keeps the alignment of freeTop_, since whole pages are subtracted.
EFI_STATUS PeiFoundation::AllocatePages(EFI_MEMORY_TYPE type, uint64_t pages,
                                        EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0 || !IsAllowedMemoryType(type)) return EFI_INVALID_PARAMETER;
  // The pages and the memory allocation HOB that describes them must both
  // fit, or nothing is taken.
  constexpr uint32_t kAllocationHobLength = sizeof(EFI_HOB_MEMORY_ALLOCATION);
  const uint64_t freeBottom = uint64_t{hobEnd_} + kAllocationHobLength + kEndHobLength;
  // The first test keeps the subtraction from wrapping. Dividing the room, rather than multiplying
  // pages, keeps a huge count from overflowing: 0x2800 free bytes allow 2 pages of 0x1000.
  if (freeBottom > freeTop_ || pages > (freeTop_ - freeBottom) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const uint64_t base = freeTop_ - pages * EFI_PAGE_SIZE;
  void* hob = nullptr;
  // Made while freeTop_ still has its old value; the check above has left room for this HOB below
  // the new base.
  if (CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, kAllocationHobLength, &hob) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_MEMORY_ALLOCATION_HEADER descriptor{};  // Name and Reserved zero
  descriptor.MemoryBaseAddress = base;
  descriptor.MemoryLength = pages * EFI_PAGE_SIZE;
  descriptor.MemoryType = type;
  // Only the part after the generic header is written, as CreateHob() has filled in the header.
  memory_.PokeDram(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob)) +
                       offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor),
                   BytesOf(descriptor));
  freeTop_ = static_cast<uint32_t>(base);
  allocations_.push_back({base, pages, type});
  // Needed again: the PHIT that CreateHob() wrote still shows the old top.
  WritePhit();
  *memory = base;
  return EFI_SUCCESS;
}

// Reads the list back from DRAM instead of from the foundation's own records, so it shows changes
// a module made to the headers.
std::vector<HobRecord> PeiFoundation::Hobs() const {
  std::vector<HobRecord> hobs;
  uint32_t address = memory_map::kHobListBase;
  // Inclusive, because the end HOB itself lies at hobEnd_.
  while (address <= hobEnd_) {
    // Type and length are little-endian: the bytes 0x18 0x00 give a length of 24.
    const uint16_t type =
        static_cast<uint16_t>(memory_.PeekDram(address) | (memory_.PeekDram(address + 1) << 8));
    const uint16_t length =
        static_cast<uint16_t>(memory_.PeekDram(address + 2) | (memory_.PeekDram(address + 3) << 8));
    hobs.push_back({address, type, length});
    // A zero length would keep the walk in place forever, and one that isn't a multiple of 8
    // breaks the list's alignment. The offending HOB is already in the result, as its last entry.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length == 0 || length % 8 != 0) break;
    address += length;
  }
  return hobs;
}

// Firmware volumes.

EFI_STATUS PeiFoundation::FindNextVolume(uint64_t instance, EFI_PEI_FV_HANDLE* volume) {
  if (volume == nullptr) return EFI_INVALID_PARAMETER;
  if (instance >= volumes_.size()) return EFI_NOT_FOUND;
  const uint32_t address = volumes_[instance];
  VolumeBytes bytes(memory_, address);
  if (!ReadVolume(bytes)) return EFI_VOLUME_CORRUPTED;
  *volume = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(address));
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::FindNextFile(uint8_t searchType, uint64_t volumeAddress,
                                       EFI_PEI_FILE_HANDLE* file) {
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  // Only addresses that were added count as volume handles, so an arbitrary value from the module
  // is refused before any memory is read through it.
  if (std::find(volumes_.begin(), volumes_.end(), volumeAddress) == volumes_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeBytes bytes(memory_, static_cast<uint32_t>(volumeAddress));
  const std::optional<pi_reader::VOLUME_INFO> volume = ReadVolume(bytes);
  if (!volume) return EFI_VOLUME_CORRUPTED;
  // A null handle starts at the first file, so the caller must clear *file before its first
  // search.
  const uint64_t current = reinterpret_cast<uintptr_t>(*file);
  if (volume->System == pi_reader::FileSystem::Unknown) {
    // No files can be listed in a file system that isn't known, so a handle that isn't null can't
    // have come from this volume.
    return current == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  pi_reader::FILE_WALK walk;
  pi_reader::StartFileWalk(&walk, bytes.Bytes(), *volume);
  pi_reader::FILE_INFO entry;
  bool pastCurrent = current == 0;
  while (!pi_reader::EndsWalk(pi_reader::NextFile(&walk, &entry))) {
    const uint64_t address = volumeAddress + entry.Offset;
    // Example: with files at offsets 0x48, 0x100 and 0x200 and a handle naming the second, the
    // first two are passed over and the search tests the third. This comes before the validity
    // check, so a file that has since become invalid still marks the place.
    if (!pastCurrent) {
      pastCurrent = address == current;
      continue;
    }
    if (entry.Check != pi_reader::FileCheck::Valid) continue;
    if (pi_reader::MatchesSearchType(searchType, entry.Type)) {
      *file = reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<uintptr_t>(address));
      return EFI_SUCCESS;
    }
  }
  // If the walk ends without meeting the given handle, the handle names no file of this volume,
  // which is an error and not the end of the search.
  return pastCurrent ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

}  // namespace bench
