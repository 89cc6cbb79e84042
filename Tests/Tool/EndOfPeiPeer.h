// A recovery boot of a built-in board with a peer's callback at the end of
// PEI, for the reports of what a peer can do and the module never does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "Bench/Board/Board.h"
#include "Bench/RecoveryClient.h"
#include "Ppi/EndOfPeiPhase.h"

namespace tests {

struct EndOfPeiPeer {
  EndOfPeiPeer(bench::BoardSpec spec, EFI_PEIM_NOTIFY_ENTRY_POINT peer)
      : descriptor{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &endOfPei, peer},
        board(std::move(spec)),
        machine(bench::BuildMachine(board)) {
    EXPECT_EQ((*machine->pei.Services())->NotifyPpi(machine->pei.Services(), &descriptor), 0u);
    report = bench::RunRecoveryBoot(*machine, "hello");
  }

  // The foundation keeps the descriptor and its GUID for as long as the machine lives.
  EFI_GUID endOfPei = EFI_END_OF_PEI_SIGNAL_PPI_GUID;
  EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
  bench::BoardSpec board;
  std::unique_ptr<bench::Machine> machine;
  bench::RecoveryBootReport report;
};

}  // namespace tests
