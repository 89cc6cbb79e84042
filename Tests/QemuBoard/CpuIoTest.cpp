// The QEMU board's CPU I/O PPI refuses, before touching a port or memory,
// what its spaces cannot carry: an undefined width, a 64-bit port access, a
// range past 0xFFFF or past 4 GiB, a null buffer.
#include <gtest/gtest.h>

#include <string>

#include "QemuBoard/CpuIo.h"

namespace {

constexpr EFI_STATUS kSuccess = 0x00000000;
constexpr EFI_STATUS kInvalidParameter = 0x80000002;

struct Refused {
  const char* name;
  bool io;  // Io, else Mem
  INT32 width;
  UINT64 address;
  UINTN count;
  bool nullBuffer;
};

class BoardCpuIoRefusal : public ::testing::TestWithParam<Refused> {};

// Each of these would reach a port or an address a host process may not
// touch if it got through: the test dies rather than pass.
TEST_P(BoardCpuIoRefusal, ReadAndWriteAreInvalidParameter) {
  const EFI_PEI_CPU_IO_PPI& ppi = qemu_board::CpuIoPpi();
  const EFI_PEI_CPU_IO_PPI_ACCESS& access = GetParam().io ? ppi.Io : ppi.Mem;
  UINT8 buffer[64] = {};
  VOID* target = GetParam().nullBuffer ? nullptr : buffer;
  const auto width = static_cast<EFI_PEI_CPU_IO_PPI_WIDTH>(GetParam().width);
  EXPECT_EQ(access.Read(nullptr, &ppi, width, GetParam().address, GetParam().count, target), kInvalidParameter);
  EXPECT_EQ(access.Write(nullptr, &ppi, width, GetParam().address, GetParam().count, target), kInvalidParameter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardCpuIoRefusal,
    ::testing::Values(Refused{"WidthTwelve", true, 12, 0x80, 1, false},
                      Refused{"NegativeWidth", false, -1, 0x1000, 1, false},
                      Refused{"SixtyFourBitPort", true, 3, 0x80, 1, false},
                      Refused{"FifoSixtyFourBitPort", true, 7, 0x80, 1, false},
                      Refused{"PortRangePastTheSpace", true, 1, 0xFFFF, 1, false},
                      Refused{"PortCountPastTheSpace", true, 0, 0xFFF0, 17, false},
                      Refused{"MemoryPastFourGiB", false, 2, 0xFFFFFFFEull, 1, false},
                      Refused{"MemoryCountWraps", false, 3, 0x1000, ~static_cast<UINTN>(0), false},
                      Refused{"NullBuffer", true, 0, 0x80, 1, true}),
    [](const auto& test) { return std::string(test.param.name); });

// A count of 0 moves nothing and succeeds.
TEST(BoardCpuIo, ACountOfZeroMovesNothing) {
  const EFI_PEI_CPU_IO_PPI& ppi = qemu_board::CpuIoPpi();
  UINT8 buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(ppi.Mem.Read(nullptr, &ppi, EfiPeiCpuIoWidthUint32, 0x1000, 0, buffer), kSuccess);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(ppi.Io.Write(nullptr, &ppi, EfiPeiCpuIoWidthUint8, 0x80, 0, buffer), kSuccess);
}

// The single-value reads of what the space cannot reach answer all ones.
TEST(BoardCpuIo, SingleReadsOutsideTheSpaceAreAllOnes) {
  const EFI_PEI_CPU_IO_PPI& ppi = qemu_board::CpuIoPpi();
  EXPECT_EQ(ppi.IoRead16(nullptr, &ppi, 0xFFFF), 0xFFFFu);
  EXPECT_EQ(ppi.IoRead64(nullptr, &ppi, 0x80), ~0ull);
  EXPECT_EQ(ppi.MemRead32(nullptr, &ppi, 0x100000000ull), 0xFFFFFFFFu);
}

}  // namespace
