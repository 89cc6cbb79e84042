// The PCI hierarchy below root bus 0 and everything that reaches it.
//
// Configuration cycles are routed exactly as hardware does: bus 0 is the root
// segment; a cycle for bus N > 0 goes down through the bridge on the current
// segment whose secondary <= N <= subordinate (the first such bridge in
// device/function order; a bridge that decodes nothing for configuration is
// still a forwarder: forwarding depends only on the bus numbers), turned into
// a type 0 cycle where N equals the secondary bus. Nothing behind an
// unnumbered bridge answers. Where nothing answers, reads return all ones
// (master abort) and writes are dropped.
//
// The same model is reached three ways: EFI_PEI_PCI_CFG2_PPI (Ppi()), the
// configuration mechanism #1 ports 0xCF8/0xCFC (as an IoDevice), and direct
// calls for tests. Memory and I/O cycles are decoded as hardware does: a
// function on bus 0 claims its BARs and enabled expansion ROM when its
// decode enables are on; behind a bridge only when every bridge on the way
// has the matching decode enable and window. The legacy VGA ranges reach a
// VGA-class function on bus 0 when it decodes, and one behind bridges only
// when every bridge on the way has VGA Enable and the decode enable.
// Bridges with VGA Enable forward those ranges whatever their windows say;
// a window alone does not carry them to a VGA function's legacy decoder. The
// first claimant in device/function order (depth first) wins. A bridge that
// forwards a cycle nobody behind it claims leaves it unclaimed, so the
// physical memory and port models answer it as open bus.
//
// On a family 15h machine the northbridge's address map stands above all of
// this (SetAddressMap): a memory or I/O cycle that the map does not send to
// the hierarchy reaches no function (configuration cycles are the
// northbridge's own and always pass).
//
// Configuration mechanism #1: a dword write to 0xCF8 latches the address
// (bit 31 enable, bus 23:16, device 15:11, function 10:8, register 7:2); with
// the enable set, 0xCFC-0xCFF reach the register at the latch plus the port's
// byte offset. Other accesses to these ports are ordinary I/O. Only code on
// the emulator uses the ports, so their cycles are traced as Actor::Emulator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Pei/ServicesFault.h"
#include "Bench/Pci/PciFunction.h"
#include "Bench/Trace/Trace.h"
#include "Ppi/PciCfg2.h"

namespace bench {

class WriteGuard;             // Bench/Memory/WriteGuard.h
class NorthbridgeAddressMap;  // Bench/Pci/NorthbridgeAddressMap.h

class PciTree final : public MmioDevice, public IoDevice {
 public:
  explicit PciTree(Trace& trace);
  ~PciTree() override;

  PciBus& Root() { return root_; }

  // Routed configuration cycles, traced with the given actor. size is 1, 2
  // or 4 and the access stays within one dword (std::out_of_range otherwise).
  uint32_t ConfigRead(PciLocation at, uint8_t reg, unsigned size, Actor actor);
  void ConfigWrite(PciLocation at, uint8_t reg, unsigned size, uint32_t value, Actor actor);
  // The function a configuration cycle for this location would reach now.
  // Cycles take this one: the segment each bus reaches is kept while the
  // topology stays. After bus-number changes of one bridge
  // (PciFunction::BusNumberChangeTo) only the buses of its ranges before and
  // after that reach the bridge's own segment are routed again, from that
  // segment; after changes of several bridges, more changes than are
  // logged, or a change of the topology every bus is, in one walk.
  PciFunction* Resolve(PciLocation at) const;
  // The same by a fresh walk from bus 0, keeping nothing: the reference
  // Resolve is held to.
  PciFunction* WalkResolve(PciLocation at) const;

  // EFI_PEI_PCI_CFG2_PPI over this tree (accesses traced with Actor::Module).
  // Widths 8, 16 and 32 bits, naturally aligned, registers below 0x100 (the
  // extended register field 0); anything else, a NULL buffer or a NULL This
  // gives EFI_INVALID_PARAMETER without an access or a trace event. A read
  // that nobody answers gives EFI_SUCCESS and all ones; Modify is one
  // read-modify-write traced as one PciConfigModify event.
  // Once SetPeiServices has named the PEI Services pointer of the foundation
  // that publishes the PPI (a Machine does), a call carrying any other
  // PeiServices is refused the same way and recorded in ServicesFaults();
  // a tree on its own takes any pointer.
  const EFI_PEI_PCI_CFG2_PPI* Ppi() const;
  void SetPeiServices(const EFI_PEI_SERVICES** services) { peiServices_ = services; }
  std::span<const ServicesFault> ServicesFaults() const { return faults_; }
  std::vector<ServicesFault> TakeServicesFaults();  // and empties the list
  // The location a function has now (first match in walk order), if any.
  std::optional<PciLocation> LocationOf(const PciFunction& fn) const;

  // MmioDevice: BARs, expansion ROMs and the legacy VGA window.
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;
  std::size_t MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) override;
  std::size_t MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                           std::size_t& unclaimed) override;
  // Where a memory cycle at address goes below the northbridge address map
  // (which MmioRead and the rest consult first): the claiming function and
  // which of its decoders, and the end of the run of addresses from address
  // on (at most runEnd) that go there as well, or that nobody claims.
  struct MemoryRoute {
    enum class Decoder : uint8_t { None, Legacy, Bar, Rom };
    PciFunction* fn = nullptr;  // nullptr with Decoder::None: nobody claims it
    Decoder decoder = Decoder::None;
    unsigned bar = 0;   // Decoder::Bar
    uint64_t base = 0;  // of the BAR or the ROM
    uint64_t runEnd = 0;
    bool operator==(const MemoryRoute&) const = default;
  };
  // The route as the hierarchy gives it now. Cycles take this one: recent
  // runs are kept while PciFunction::DecodeGeneration() stays and every
  // VGA-class function consulted for them reports the legacy range it
  // reported then.
  MemoryRoute RouteMemory(uint32_t address, uint64_t runEnd);
  // The same by a fresh walk of the hierarchy, keeping nothing: the
  // reference RouteMemory is held to.
  MemoryRoute WalkMemory(uint32_t address, uint64_t runEnd) const;

  // The decoders an I/O cycle for port is offered to below the address map,
  // in the order the hierarchy offers it: legacy VGA decoders, which may
  // decline it, and at most one I/O BAR, which takes it and ends the list.
  // A hierarchy with more offers than an IoRoute holds gives complete false.
  struct IoOffer {
    PciFunction* fn = nullptr;
    bool legacy = false;  // else BAR bar at base
    unsigned bar = 0;
    uint64_t base = 0;
    bool operator==(const IoOffer&) const = default;
  };
  static constexpr unsigned kIoOffersMax = 6;
  struct IoRoute {
    std::array<IoOffer, kIoOffersMax> offers{};
    unsigned count = 0;
    bool complete = true;
    bool operator==(const IoRoute&) const = default;
  };
  // As the hierarchy gives it now, kept per port while
  // PciFunction::DecodeGeneration() stays; and by a fresh walk, the
  // reference RouteIo is held to.
  const IoRoute& RouteIo(uint16_t port);
  IoRoute WalkIo(uint16_t port) const;

  // IoDevice: 0xCF8/0xCFC, I/O BARs and the legacy VGA ports.
  bool IoRead(uint16_t port, unsigned size, uint32_t& value) override;
  bool IoWrite(uint16_t port, unsigned size, uint32_t value) override;

  // Configuration accesses performed so far by any route (PPI calls, the
  // 0xCFC data ports, ConfigRead/ConfigWrite), counted even while the trace
  // is disabled.
  uint64_t ConfigAccessCount() const { return configAccesses_; }

  // The write guard while it is enabled, else nullptr (WriteGuard::Enable
  // sets it). Configuration writes of the module (Actor::Module: the PPI's
  // Write and Modify) are checked before they take effect.
  void SetWriteGuard(WriteGuard* guard) { guard_ = guard; }

  // The northbridge address map memory and I/O cycles pass first; nullptr
  // (the default): all of them reach the hierarchy. Not owned.
  void SetAddressMap(const NorthbridgeAddressMap* map) { addressMap_ = map; }
  const NorthbridgeAddressMap* AddressMap() const { return addressMap_; }

 private:
  struct PpiBlock;
  bool AcceptServices(const char* service, const EFI_PEI_SERVICES** services) {
    if (!peiServices_ || services == *peiServices_) [[likely]] return true;
    RecordServicesFault(service, services);
    return false;
  }
  void RecordServicesFault(const char* service, const EFI_PEI_SERVICES** services);
  // Counts the access, and traces it while the trace is on.
  void RecordConfig(EventKind kind, Actor actor, PciLocation at, uint8_t reg, unsigned size,
                    uint32_t value, uint32_t extra = 0) {
    ++configAccesses_;
    if (trace_.Enabled()) TraceConfig(kind, actor, at, reg, size, value, extra);
  }
  void TraceConfig(EventKind kind, Actor actor, PciLocation at, uint8_t reg, unsigned size,
                   uint32_t value, uint32_t extra);
  // The location and register 0xCFC-0xCFF reach now, if the latch enables them.
  std::optional<std::pair<PciLocation, uint8_t>> ConfigDataTarget(uint16_t port,
                                                                  unsigned size) const;
  // The segment configuration cycles for a bus reach (nullptr: none).
  const PciBus* SegmentOf(uint8_t bus) const;

  // A walk's run, kept for the cycles that follow. Legacy: the VGA-class
  // functions whose LegacyMemoryRange the walk consulted and what it gave.
  struct LegacyConsulted {
    const PciFunction* fn;
    std::optional<PciFunction::Window> range;
  };
  static constexpr unsigned kLegacyConsultedMax = 4;
  struct KeptRun {
    uint32_t first = 0;
    uint64_t end = 0;  // exclusive; first == end: empty
    MemoryRoute route;
    std::array<LegacyConsulted, kLegacyConsultedMax> legacy{};
    unsigned legacyCount = 0;
  };
  static constexpr unsigned kKeptRuns = 4;
  const KeptRun* FindKeptRun(uint32_t address) const;

  struct KeptIo {
    uint16_t port = 0;
    uint64_t generation = ~uint64_t{0};
    IoRoute route;
  };
  static constexpr unsigned kKeptIoPorts = 64;  // by the port's low bits
  bool OfferIoRoute(const IoRoute& route, bool write, uint16_t port, unsigned size,
                    uint32_t& value);

  Trace& trace_;
  PciBus root_;
  std::array<KeptIo, kKeptIoPorts> keptIo_{};
  std::array<KeptRun, kKeptRuns> keptRuns_{};
  unsigned nextKeptRun_ = 0;
  uint64_t keptRunsGeneration_ = ~uint64_t{0};
  // A set of bus numbers.
  struct BusSet {
    std::array<uint64_t, 4> words{};
    static BusSet Range(uint8_t first, uint8_t last);  // first <= last
    bool Test(uint8_t bus) const { return (words[bus >> 6] >> (bus & 63) & 1) != 0; }
    void Set(uint8_t bus) { words[bus >> 6] |= uint64_t{1} << (bus & 63); }
    void Reset(uint8_t bus) { words[bus >> 6] &= ~(uint64_t{1} << (bus & 63)); }
    bool Any() const { return (words[0] | words[1] | words[2] | words[3]) != 0; }
    BusSet operator&(const BusSet& other) const;
    BusSet& operator-=(const BusSet& other);
    BusSet& operator|=(const BusSet& other);
  };
  // Brings segments_ up to the bus numbers and topology of now: after changes
  // of one bridge's bus numbers, only the buses they concern that reach the
  // bridge's segment are routed again, from there; after anything else, every
  // bus from bus 0.
  void UpdateSegments() const;
  static BusSet Concerned(const PciFunction::BusNumberChange& change);
  void RouteEveryBus() const;
  void RouteAgainBelow(const PciFunction& bridge, BusSet concerned) const;
  // The buses whose cycles pass through segment as routed now (empty for a
  // segment this tree does not route to), and changes to them.
  BusSet Through(const PciBus& segment) const;
  void SetThrough(const PciBus& segment, const BusSet& buses) const;
  // Takes targets off every segment below segment.
  void ForgetBelow(const PciBus& segment, const BusSet& targets) const;
  // Routes targets, which reach segment (numbered segmentBus), as SegmentOf
  // routes them, in one walk: their segments_ and the segments they pass.
  void RouteSegments(const PciBus& segment, uint8_t segmentBus, BusSet targets) const;
  // SegmentOf per bus, kept while PciFunction::TopologyGeneration() stays and
  // updated by each logged bus-number change since routedBusNumbers_.
  mutable std::array<const PciBus*, 256> segments_{};
  // Marks the PciBus::routedThrough sets of the current routing.
  mutable uint64_t routeEpoch_ = 0;
  static inline uint64_t nextRouteEpoch_ = 0;  // over all trees
  mutable uint64_t routedTopology_ = ~uint64_t{0};
  mutable uint64_t routedBusNumbers_ = ~uint64_t{0};
  uint32_t configAddress_ = 0;  // port 0xCF8
  uint64_t configAccesses_ = 0;
  std::unique_ptr<PpiBlock> ppi_;
  WriteGuard* guard_ = nullptr;
  const NorthbridgeAddressMap* addressMap_ = nullptr;
  std::optional<const EFI_PEI_SERVICES**> peiServices_;
  std::vector<ServicesFault> faults_;
};

}  // namespace bench
