// Boards captured from a running Linux machine by scripts/capture-board.sh
// (the directory's layout is described there and in the README, "A board
// from a running machine"): the same BoardSpec a board file gives, in the
// state the module meets in PEI.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"

namespace bench {

// A bad capture: names the file inside the capture directory and what is
// wrong with it.
class CaptureError : public std::runtime_error {
 public:
  CaptureError(std::string file, const std::string& message);
  const std::string& File() const { return file_; }

 private:
  std::string file_;
};

struct CapturedBoard {
  BoardSpec board;
  // Each default taken and each part of the machine left out, as sentences.
  std::vector<std::string> notes;
  // Where each function came from, by its key (FunctionKey): comments for
  // the board file.
  std::map<std::string, std::vector<std::string>> functionSources;
};

// The board a capture describes. Every function under root bus 0 (domain
// 0000) with its IDs, class, header type, BARs (kinds from the configuration
// space's BAR registers, sizes from the kernel's resource file), expansion
// ROM (the captured image; its BAR's size from the resource file) and the
// tree from the sysfs device paths; buses unnumbered, BARs 0, decoding off,
// windows closed (with the decoders the bridge's registers name). The
// processor from /proc/cpuinfo's family, TOP_MEM and SYSCFG from the MSRs
// where captured (else 2 GiB and the bench's default).
// Throws CaptureError.
CapturedBoard ImportCapture(const std::filesystem::path& directory);

}  // namespace bench
