// Board files written by the bench: a BoardSpec as the TOML the README
// describes ("Bring up your board"), with comments saying where each part of
// it came from. Importers of real machines write what they made through it;
// LoadBoardFile reads the result back to the same board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"

namespace bench {

// What a board file says about its own origin, as comments.
struct BoardSources {
  std::vector<std::string> header;    // where the board comes from, one line each
  std::vector<std::string> defaults;  // each value the source could not give, and what was taken
  // Comment lines for one function, by its key (FunctionKey).
  std::map<std::string, std::vector<std::string>> functions;
};

// The key of a function below a parent key ("" for the root bus): the
// devices and functions of the path from the root bus, "01.3/00.0".
std::string FunctionKey(const std::string& parent, const PciNodeSpec& node);

// A file the board file names beside it (a ROM image, a firmware file's
// data): its name in the board's folder and its bytes.
struct BoardSideFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

struct BoardText {
  std::string toml;
  std::vector<BoardSideFile> sideFiles;
};

// The board as TOML. Images equal to the built-in sample VGA BIOS are named
// "builtin:sample-vgabios"; any other image becomes a side file named after
// the board file's stem. std::invalid_argument for a board no board file can
// describe.
BoardText BoardToToml(const BoardSpec& board, const BoardSources& sources, const std::string& stem);

// Writes the board file and its side files. Each is written to a temporary
// file in the same folder and renamed into place once all are complete; on
// any error none of them is left behind (temporary or half-written) and
// std::runtime_error names the path.
void WriteBoardFile(const std::filesystem::path& path, const BoardSpec& board, const BoardSources& sources);

}  // namespace bench
