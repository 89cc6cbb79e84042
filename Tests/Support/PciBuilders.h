// Building PCI hierarchies for module tests: identities of the functions the
// module looks for, BAR shorthands, and one-line adders for bridges, display
// controllers and other functions on a bench bus.
//
//   auto& rootPort = support::AddBridge(machine.pci.Root(), 3, 1);
//   auto& gpu = support::AddVga(rootPort.SecondaryBus(), 0, 0,
//                               {{0, support::MemBar32(256 << 20, true)}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "Bench/Pci/PciFunction.h"

namespace support {

// Class codes: base class << 16 | sub-class << 8 | programming interface.
inline constexpr uint32_t kClassVga = 0x030000;
inline constexpr uint32_t kClassPreClassVga = 0x000100;  // built before class codes
inline constexpr uint32_t kClass3dController = 0x030200;
inline constexpr uint32_t kClassOtherDisplay = 0x038000;
inline constexpr uint32_t kClassPciBridge = 0x060400;
inline constexpr uint32_t kClassSubtractiveBridge = 0x060401;
inline constexpr uint32_t kClassHostBridge = 0x060000;
inline constexpr uint32_t kClassCardBusBridge = 0x060700;
inline constexpr uint32_t kClassNetwork = 0x020000;
inline constexpr uint32_t kClassOtherSystemPeripheral = 0x088000;

inline constexpr uint16_t kVendorAmd = 0x1002;
inline constexpr uint16_t kVendorAmdCpu = 0x1022;
inline constexpr uint16_t kVendorNvidia = 0x10DE;

inline constexpr uint8_t kHeaderEndpoint = 0x00;
inline constexpr uint8_t kHeaderBridge = 0x01;
inline constexpr uint8_t kHeaderCardBus = 0x02;

inline bench::PciIdentity Identity(uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
                                   uint8_t headerType = kHeaderEndpoint) {
  bench::PciIdentity id;
  id.vendorId = vendorId;
  id.deviceId = deviceId;
  id.classCode = classCode;
  id.headerType = headerType;
  return id;
}

// A function of a class the module passes over.
inline bench::PciIdentity EndpointIdentity(uint16_t deviceId) {
  return Identity(kVendorAmdCpu, deviceId, kClassOtherSystemPeripheral);
}

inline bench::PciIdentity BridgeIdentity(uint32_t classCode = kClassPciBridge,
                                         uint16_t deviceId = 0x1453) {
  return Identity(kVendorAmdCpu, deviceId, classCode, kHeaderBridge);
}

inline bench::PciIdentity DisplayIdentity(uint16_t vendorId = kVendorAmd,
                                          uint16_t deviceId = 0x67DF,
                                          uint32_t classCode = kClassVga) {
  return Identity(vendorId, deviceId, classCode, kHeaderEndpoint);
}

inline bench::BarSpec MemBar32(uint64_t size, bool prefetchable = false) {
  bench::BarSpec bar;
  bar.kind = bench::BarKind::Memory32;
  bar.prefetchable = prefetchable;
  bar.size = size;
  return bar;
}

inline bench::BarSpec MemBar64(uint64_t size, bool prefetchable = true) {
  bench::BarSpec bar = MemBar32(size, prefetchable);
  bar.kind = bench::BarKind::Memory64;
  return bar;
}

inline bench::BarSpec IoBar(uint64_t size) {
  bench::BarSpec bar;
  bar.kind = bench::BarKind::Io;
  bar.size = size;
  return bar;
}

// An I/O BAR whose upper 16 address bits are hardwired to 0.
inline bench::BarSpec IoBar16(uint64_t size) {
  bench::BarSpec bar = IoBar(size);
  bar.io16 = true;
  return bar;
}

// A memory BAR whose type field (bits 2:1) reads as a reserved type.
inline bench::BarSpec ReservedTypeBar(uint64_t size, uint8_t typeBits) {
  bench::BarSpec bar = MemBar32(size);
  bar.memoryTypeBits = typeBits;
  return bar;
}

struct BarAt {
  unsigned index;
  bench::BarSpec spec;
};

inline bench::PciFunction& AddFunction(bench::PciBus& bus, uint8_t device, uint8_t function,
                                       const bench::PciIdentity& identity) {
  return bus.Add(device, function, std::make_unique<bench::PciFunction>(identity));
}

// A bridge's primary, secondary and subordinate bus numbers (0x18-0x1A).
inline void SetBusNumbers(bench::PciFunction& bridge, uint8_t primary, uint8_t secondary,
                          uint8_t subordinate) {
  bridge.ConfigWrite(0x18, 1, primary);
  bridge.ConfigWrite(0x19, 1, secondary);
  bridge.ConfigWrite(0x1A, 1, subordinate);
}

// A PCI-to-PCI bridge; its bus is SecondaryBus() of the returned function.
inline bench::PciFunction& AddBridge(bench::PciBus& bus, uint8_t device, uint8_t function,
                                     const bench::PciIdentity& identity = BridgeIdentity()) {
  return AddFunction(bus, device, function, identity);
}

// A display controller with the given BARs (no expansion ROM unless one is
// set on the result).
inline bench::PciFunction& AddVga(bench::PciBus& bus, uint8_t device, uint8_t function,
                                  std::initializer_list<BarAt> bars = {},
                                  const bench::PciIdentity& identity = DisplayIdentity()) {
  bench::PciFunction& fn = AddFunction(bus, device, function, identity);
  for (const BarAt& bar : bars) fn.SetBar(bar.index, bar.spec);
  return fn;
}

// A chain of `count` bridges, each at device 0 function 0 of the bus behind
// the previous one, the first on `bus` at (device, function). Returns the
// bus behind the last.
inline bench::PciBus& AddBridgeChain(bench::PciBus& bus, uint8_t device, uint8_t function,
                                     unsigned count) {
  bench::PciBus* current = &bus;
  for (unsigned i = 0; i < count; ++i) {
    bench::PciFunction& bridge =
        i == 0 ? AddBridge(*current, device, function) : AddBridge(*current, 0, 0);
    current = &bridge.SecondaryBus();
  }
  return *current;
}

}  // namespace support
