// lspci -vvnn texts written for the tests in pciutils' format (none is
// taken from a real machine's dump): a family 17h desktop with a discrete
// card behind a root port, in pieces that tests change one at a time.
#pragma once

#include <stdexcept>
#include <string>

namespace support::lspci {

// A family 17h desktop: root complex, a root port with a discrete card
// (display and audio functions) behind it.
inline const std::string kHostBridge =
    "00:00.0 Host bridge [0600]: Advanced Micro Devices, Inc. [AMD] Example Root Complex [1022:1450]\n"
    "\tSubsystem: Example Vendor Example Board [1043:8747]\n"
    "\tControl: I/O- Mem- BusMaster- SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx-\n"
    "\n";
inline const std::string kRootPort =
    "00:01.3 PCI bridge [0604]: Advanced Micro Devices, Inc. [AMD] Example GPP Bridge [1022:1453] (prog-if 00 [Normal decode])\n"
    "\tControl: I/O+ Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx+\n"
    "\tLatency: 0, Cache Line Size: 64 bytes\n"
    "\tInterrupt: pin ? routed to IRQ 26\n"
    "\tBus: primary=00, secondary=05, subordinate=05, sec-latency=0\n"
    "\tI/O behind bridge: e000-efff [size=4K] [16-bit]\n"
    "\tMemory behind bridge: fcd00000-fcefffff [size=2M] [32-bit]\n"
    "\tPrefetchable memory behind bridge: e0000000-f01fffff [size=258M] [32-bit]\n"
    "\tCapabilities: <access denied>\n"
    "\tKernel driver in use: pcieport\n"
    "\n";
inline const std::string kDisplayHeader =
    "05:00.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. [AMD/ATI] Example [Radeon Example 480] [1002:67df] (rev e7) (prog-if 00 [VGA controller])\n";
inline const std::string kDisplayBody =
    "\tSubsystem: Example Vendor Example Card [1043:0517]\n"
    "\tControl: I/O+ Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx+\n"
    "\tInterrupt: pin A routed to IRQ 40\n"
    "\tRegion 0: Memory at e0000000 (64-bit, prefetchable) [size=256M]\n"
    "\tRegion 2: Memory at f0000000 (64-bit, prefetchable) [size=2M]\n"
    "\tRegion 4: I/O ports at e000 [size=256]\n"
    "\tRegion 5: Memory at fce00000 (32-bit, non-prefetchable) [size=256K]\n"
    "\tExpansion ROM at fce40000 [disabled] [size=128K]\n"
    "\tCapabilities: <access denied>\n"
    "\tKernel driver in use: amdgpu\n"
    "\n";
inline const std::string kAudio =
    "05:00.1 Audio device [0403]: Advanced Micro Devices, Inc. [AMD/ATI] Example HDMI Audio [1002:aaf0]\n"
    "\tControl: I/O- Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx+\n"
    "\tRegion 0: Memory at fce60000 (64-bit, non-prefetchable) [size=16K]\n"
    "\n";

inline std::string Desktop() { return kHostBridge + kRootPort + kDisplayHeader + kDisplayBody + kAudio; }

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture text lacks: " + from);
  return text.replace(at, from.size(), to);
}

}  // namespace support::lspci
