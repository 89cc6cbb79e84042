// A device that fails an access ends the call at the instruction that made
// it: the detail names that instruction's CS:EIP, the instructions after it
// never run (not even the rest of their straight run of code), and the count
// holds the instructions up to it. The first access to memory not yet mapped
// for the emulator runs its instruction once, and only it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

#include "EmulatorFixture.h"

namespace emulator_test {
namespace {

namespace fn = guest::functions;
using ::testing::HasSubstr;

constexpr uint16_t kFailingPort = 0x1F0;
constexpr uint32_t kFailingAddress = 0xA0000;  // the VGA window
constexpr const char* kDeviceError = "device wedged";

// Fails every access it decodes, and counts them.
class FailingDevice : public bench::IoDevice, public bench::MmioDevice {
 public:
  bool IoRead(uint16_t port, unsigned, uint32_t&) override { return Fail(port == kFailingPort); }
  bool IoWrite(uint16_t port, unsigned, uint32_t) override { return Fail(port == kFailingPort); }
  bool MmioRead(uint32_t address, unsigned, uint64_t&) override { return Fail(Decodes(address)); }
  bool MmioWrite(uint32_t address, unsigned, uint64_t) override { return Fail(Decodes(address)); }
  int accesses = 0;

 private:
  static bool Decodes(uint32_t address) { return address >= kFailingAddress && address < 0xC0000; }
  bool Fail(bool decoded) {
    if (!decoded) return false;
    ++accesses;
    throw std::runtime_error(kDeviceError);
  }
};

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08" PRIX32, value);
  return text;
}

struct DeviceErrorCase {
  const char* name;
  uint32_t entry;
  uint32_t argument;
  uint32_t failing;  // the instruction that meets the device
  const char* reported;
  friend std::ostream& operator<<(std::ostream& out, const DeviceErrorCase& c) { return out << c.name; }
};

class DeviceError : public EmulatorTest, public ::testing::WithParamInterface<DeviceErrorCase> {
 protected:
  DeviceError() {
    io.Attach(&device);
    memory.Attach(&device);
  }
  FailingDevice device;
};

TEST_P(DeviceError, EndsTheCallAtTheInstructionThatMetIt) {
  const CallResult result = Call(GetParam().entry, GetParam().argument);
  EXPECT_EQ(result.outcome, CallOutcome::Fault);
  EXPECT_THAT(result.detail, HasSubstr(GetParam().reported));
  EXPECT_THAT(result.detail, HasSubstr(kDeviceError));
  EXPECT_THAT(result.detail, HasSubstr("CS:EIP 0008:" + Hex8(GetParam().failing)));
  // mov edx, [esp + 4] ; mov byte [Marks], 1 ; the access
  EXPECT_EQ(result.instructions, 3u);
  EXPECT_EQ(memory.PeekDram(fn::kMarks), 1u);
  EXPECT_EQ(memory.PeekDram(fn::kMarks + 1), 0u) << "an instruction after the failed access ran";
  EXPECT_EQ(device.accesses, 1);

  const CallResult next = Call(fn::kAddOne, 7);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, DeviceError,
    ::testing::Values(DeviceErrorCase{"PortWrite", fn::kPortWriteBetweenMarks, kFailingPort, fn::kPortWriteInsn,
                                      "OUT to port 0x01F0"},
                      DeviceErrorCase{"PortRead", fn::kPortReadBetweenMarks, kFailingPort, fn::kPortReadInsn,
                                      "IN from port 0x01F0"},
                      DeviceErrorCase{"MemoryWrite", fn::kMemoryWriteBetweenMarks, kFailingAddress,
                                      fn::kMemoryWriteInsn, "write of 4 bytes at 0x000A0000"},
                      DeviceErrorCase{"MemoryRead", fn::kMemoryReadBetweenMarks, kFailingAddress,
                                      fn::kMemoryReadInsn, "read of 4 bytes at 0x000A0000"}),
    ByName());

// Memory above the top of memory and far from everything mapped so far, so
// that the emulator maps it on the read; then the same memory again.
TEST_F(EmulatorTest, FirstAccessToUnmappedMemoryRunsOnlyItsInstructionAgain) {
  memory.SetTopOfMemory(0x04000000);
  for (const uint32_t runs : {1u, 2u}) {
    const CallResult result = Call(fn::kCountThenRead, 0x09000000);
    ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
    EXPECT_EQ(result.eax, 0xFFFFFFFFu);
    EXPECT_EQ(result.instructions, 4u);
    EXPECT_EQ(PeekDword(fn::kRuns), runs) << "an instruction before the access ran twice";
  }
}

}  // namespace
}  // namespace emulator_test
