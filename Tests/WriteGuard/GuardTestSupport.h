// Machines for the write guard's tests: a built-in board, built, with the
// module dispatched and (for most tests) InitVideo run, so that BARs, bus
// numbers, pages and HOBs are where the module put them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Bench/Memory/WriteGuard.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace guard_test {

inline const bench::BoardSpec& Board(const std::string& name) {
  const bench::BoardSpec* board = bench::FindBuiltInBoard(name);
  if (board == nullptr) throw std::invalid_argument("no built-in board " + name);
  return *board;
}

// A parameter's name as GoogleTest accepts it.
inline std::string TestName(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return text;
}

struct ByName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return TestName(info.param.name);
  }
};

// The module dispatched on a board, InitVideo run when asked.
struct Booted {
  explicit Booted(const bench::BoardSpec& board, bool initVideo = true)
      : machine(bench::BuildMachine(board)) {
    entry = machine->DispatchModule();
    ppi = machine->RecoveryVideoPpi();
    if (initVideo && ppi != nullptr) initVideoStatus = ppi->InitVideo(machine->pei.Services());
  }
  bench::WriteGuard& Guard() { return machine->writeGuard; }
  bench::PciLocation Display() const {
    return {mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function};
  }

  std::unique_ptr<bench::Machine> machine;
  EFI_STATUS entry = EFI_SUCCESS;
  const PEI_RECOVERY_VIDEO_PPI* ppi = nullptr;
  EFI_STATUS initVideoStatus = EFI_NOT_READY;
};

}  // namespace guard_test

namespace bench {

inline void PrintTo(const WriteViolation& violation, std::ostream* out) { *out << Describe(violation); }

}  // namespace bench
