// fuzz_lspci: the board importer on any text. An input either is refused
// with a BoardFileError (nothing else may escape), or becomes a board whose
// board file reads back to a board that writes the same file again, so
// --write-board never writes what --board cannot read. The module is not run:
// booting imported boards is what fuzz_board does for any tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/LspciImport.h"

namespace {

[[noreturn]] void Violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bench::ImportedBoard imported;
  try {
    imported = bench::ImportLspci(text, "input.txt", {});
  } catch (const bench::BoardFileError&) {
    return 0;
  } catch (const std::exception& error) {
    Violated("the importer threw something other than a BoardFileError", error.what());
  }
  bench::BoardText written;
  try {
    written = bench::BoardToToml(imported.board, imported.sources, "input");
  } catch (const std::exception& error) {
    Violated("an imported board has no board file", error.what());
  }
  if (!written.sideFiles.empty()) Violated("an import with the sample VGA BIOS needs side files", written.toml);
  bench::BoardSpec reread;
  try {
    reread = bench::ParseBoard(written.toml, "input.toml", ".");
  } catch (const std::exception& error) {
    Violated("the written board file does not read back", std::string(error.what()) + "\n" + written.toml);
  }
  if (bench::BoardToToml(reread, imported.sources, "input").toml != written.toml) {
    Violated("the board read back writes another board file", written.toml);
  }
  return 0;
}
