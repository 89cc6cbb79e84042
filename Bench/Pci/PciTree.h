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
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Pci/PciFunction.h"
#include "Bench/Trace/Trace.h"
#include "Ppi/PciCfg2.h"

namespace bench {

class PciTree final : public MmioDevice, public IoDevice {
 public:
  explicit PciTree(Trace& trace);
  ~PciTree() override;

  PciBus& Root() { return root_; }

  // Routed configuration cycles, traced with the given actor.
  uint32_t ConfigRead(PciLocation at, uint8_t reg, unsigned size, Actor actor);
  void ConfigWrite(PciLocation at, uint8_t reg, unsigned size, uint32_t value, Actor actor);
  // The function a configuration cycle for this location would reach now.
  PciFunction* Resolve(PciLocation at) const;

  // EFI_PEI_PCI_CFG2_PPI over this tree (accesses traced with Actor::Module).
  const EFI_PEI_PCI_CFG2_PPI* Ppi() const;
  // The location a function has now (first match in walk order), if any.
  std::optional<PciLocation> LocationOf(const PciFunction& fn) const;

  // MmioDevice: BARs, expansion ROMs and the legacy VGA window.
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;
  // IoDevice: 0xCF8/0xCFC, I/O BARs and the legacy VGA ports.
  bool IoRead(uint16_t port, unsigned size, uint32_t& value) override;
  bool IoWrite(uint16_t port, unsigned size, uint32_t value) override;

  uint64_t ConfigAccessCount() const { return configAccesses_; }

 private:
  struct PpiBlock;
  Trace& trace_;
  PciBus root_;
  uint32_t configAddress_ = 0;  // port 0xCF8
  uint64_t configAccesses_ = 0;
  std::unique_ptr<PpiBlock> ppi_;
};

}  // namespace bench
