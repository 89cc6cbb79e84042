// The ordered record of every hardware event on the bench. Tests query it; the
// command-line bench prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Who caused an event: the module's own code through the seam or a PPI, code
// running on the x86 emulator (thunk, helper, option ROM), or the bench itself
// (setup and the recovery client).
enum class Actor : uint8_t { Module, Emulator, Bench };

enum class EventKind : uint8_t {
  PciConfigRead,    // pci, reg, width, value
  PciConfigWrite,   // pci, reg, width, value
  PciConfigModify,  // pci, reg, width, value = set mask, extra = clear mask
  MsrRead,          // address = MSR index, value
  MsrWrite,         // address = MSR index, value
  // An rdmsr or wrmsr that raised #GP and did nothing else: address = MSR
  // index, extra = MsrAccess (0 read, 1 write), value = the value written.
  MsrFault,
  Cr0Read,          // value
  Cr0Write,         // value
  Wbinvd,
  Cpuid,            // address = leaf, extra = sub-leaf, value = EAX
  ReadIdtr,         // value = IDT base
  IoRead,           // address = port, width, value
  IoWrite,          // address = port, width, value
  // Module accesses only. A buffer read or written in one call is one event
  // with width 0, extra = its length and value = its first (up to 8) bytes.
  MemRead,          // address, width, value
  MemWrite,         // address, width, value
  MemFill,          // address, value = fill byte, extra = length
  MemCopy,          // address = destination, value = source, extra = length
  CallStart,        // address = target, value = argument
  CallEnd,          // address = target, value = EAX returned, extra = CallOutcome
  PeiService,       // service, value = status returned
  // Two decoders on one bus segment answer the same addresses (the bench's
  // check, Bench/Pci/DecodeConflicts.h): pci and reg bits 7:0 the first
  // decoder, extra (bus << 16 | device << 8 | function) and reg bits 15:8 the
  // second; address and value their ranges (first in bits 31:0, last in
  // 63:32); width 0 memory, 1 I/O.
  DecodeConflict,
};

enum class PeiServiceId : uint8_t {
  None,
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  GetHobList,
  CreateHob,
  FfsFindNextVolume,
  FfsFindNextFile,
  AllocatePages,
  NotifyCallback,  // the foundation calling a registered notify
  Dispatch,        // the foundation calling a PEIM's entry point
};

struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

struct Event {
  EventKind kind{};
  Actor actor = Actor::Module;
  uint8_t width = 0;  // bytes: 1, 2, 4 or 8
  PeiServiceId service = PeiServiceId::None;
  PciLocation pci{};
  uint16_t reg = 0;
  uint64_t address = 0;
  uint64_t value = 0;
  uint64_t extra = 0;
};

std::string_view ToString(EventKind kind);
std::string_view ToString(Actor actor);
std::string_view ToString(PeiServiceId service);
std::string ToString(PciLocation location);  // "BB:DD.F", in hex

class Trace {
 public:
  // Room for the events of a whole boot, option ROM included, is taken at
  // once: its pages are only touched as events arrive, and the record is not
  // copied over and over while it grows. A longer record grows as usual.
  static constexpr std::size_t kInitialCapacity = std::size_t{1} << 15;
  Trace() { events_.reserve(kInitialCapacity); }

  void Record(const Event& event) {
    if (enabled_) events_.push_back(event);
  }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }
  void Clear() { events_.clear(); }

  std::span<const Event> Events() const { return events_; }
  std::size_t Size() const { return events_.size(); }

  // Events of one kind, in order.
  std::vector<Event> Of(EventKind kind) const;
  // Events of one kind by one actor, in order.
  std::vector<Event> Of(EventKind kind, Actor actor) const;
  std::size_t Count(EventKind kind) const;
  // Configuration accesses (read, write, modify) at one location, in order.
  std::vector<Event> ConfigAccessesAt(PciLocation location) const;

 private:
  bool enabled_ = true;
  std::vector<Event> events_;
};

}  // namespace bench
