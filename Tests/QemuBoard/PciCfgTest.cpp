// The QEMU board's PCI configuration PPI refuses, before any port access,
// what the configuration mechanism cannot carry: a device above 31 or a
// function above 7 would otherwise be folded onto another function.
#include <gtest/gtest.h>

#include "QemuBoard/PciCfg.h"

namespace {

constexpr EFI_STATUS kInvalidParameter = 0x80000002;

struct Refused {
  const char* name;
  UINT64 address;  // Bus << 24 | Device << 16 | Function << 8 | Register
  EFI_PEI_PCI_CFG_PPI_WIDTH width;
};

class BoardPciCfgRefusal : public ::testing::TestWithParam<Refused> {};

// Each of these would reach ports 0xCF8/0xCFC if it got through, which a host
// process may not: the test dies rather than pass.
TEST_P(BoardPciCfgRefusal, ReadWriteAndModifyAreInvalidParameter) {
  const EFI_PEI_PCI_CFG2_PPI& ppi = qemu_board::PciCfg2Ppi();
  UINT32 value = 0x5A5A5A5A, clear = 0;
  EXPECT_EQ(ppi.Read(nullptr, &ppi, GetParam().width, GetParam().address, &value), kInvalidParameter);
  EXPECT_EQ(value, 0x5A5A5A5Au) << "the buffer was written";
  EXPECT_EQ(ppi.Write(nullptr, &ppi, GetParam().width, GetParam().address, &value), kInvalidParameter);
  EXPECT_EQ(ppi.Modify(nullptr, &ppi, GetParam().width, GetParam().address, &value, &clear), kInvalidParameter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardPciCfgRefusal,
    ::testing::Values(Refused{"Device32", 0x00200000, EfiPeiPciCfgWidthUint32},
                      Refused{"Device255OnBus1", 0x01FF0004, EfiPeiPciCfgWidthUint16},
                      Refused{"Function8", 0x00000800, EfiPeiPciCfgWidthUint32},
                      Refused{"Function255", 0x0001FF3C, EfiPeiPciCfgWidthUint8},
                      Refused{"MisalignedDword", 0x00000002, EfiPeiPciCfgWidthUint32},
                      Refused{"UnknownWidth", 0x00000000, static_cast<EFI_PEI_PCI_CFG_PPI_WIDTH>(4)}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
