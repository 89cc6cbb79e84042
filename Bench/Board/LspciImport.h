// Boards from real machines: the text `lspci -vvnn` prints (also -vvv, with
// -D domains and with the -xxx/-xxxx hex dump), made into the board the
// module meets in PEI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardWriter.h"

namespace bench {

// What lspci cannot know. Each value left unset is a default the board's
// comments name.
struct LspciImportOptions {
  // The processor; unset: the family the root complex's IDs name, else
  // family 17h.
  std::optional<CpuModel> cpu;
  // TOP_MEM; unset: 2 GiB.
  std::optional<uint64_t> topOfMemory;
  // The VGA BIOS for every display controller with a ROM BAR and for the
  // integrated controller's firmware file; unset: the built-in sample.
  std::optional<std::vector<uint8_t>> vbios;
  // Keep the bus numbers of the dump in the bridges (for platforms whose
  // earlier firmware numbers buses); otherwise every bridge starts at 0.
  bool keepBusNumbers = false;
};

struct ImportedBoard {
  BoardSpec board;
  BoardSources sources;
};

// fileName names the input in errors and comments. A text that is not
// lspci's, or that describes no machine, throws BoardFileError naming the
// line and what is wrong.
ImportedBoard ImportLspci(std::string_view text, const std::string& fileName, const LspciImportOptions& options);
ImportedBoard ImportLspciFile(const std::filesystem::path& path, const LspciImportOptions& options);

// "2G", "1536M", "0x80000000": TOP_MEM as --top-of-memory takes it, checked
// against what the bench can boot; std::invalid_argument saying why not.
uint64_t ParseTopOfMemory(const std::string& text);

}  // namespace bench
