// fuzz_capture: the importer of captured boards on any capture directory.
// The input is a list of files, unpacked into a fresh directory; a capture
// either is refused with a CaptureError (nothing else may escape), or becomes
// a board that builds a machine and whose board file, written with its side
// files, reads back to a board that writes the same file again. The module is
// not run: booting imported boards is what fuzz_board does for any tree.
//
// The input, record by record until it ends or a name length is 0:
//   u8 name length, the name (a path inside the capture: letters, digits and
//   "._:-" in components joined by '/', no "." or ".." component),
//   u16 (little-endian) data length, the data (cut short where the input ends).
// A record whose name is not such a path, or whose file cannot be made (its
// folder is a file), is passed over.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/CaptureImport.h"
#include "FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMaxRecords = 64;

// The input's own folder, in memory where the machine has /dev/shm (the
// board writer syncs every file it writes); removed when the input is done,
// or before a violated property ends the process.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                             : fs::temp_directory_path();
    std::string pattern = (base / "fuzz_capture.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "fuzz_capture: cannot make %s\n", pattern.c_str());
      std::abort();
    }
    path_ = pattern;
    current_ = this;
  }
  ~ScratchFolder() {
    Remove();
    current_ = nullptr;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& Path() const { return path_; }
  static void RemoveCurrent() {
    if (current_ != nullptr) current_->Remove();
  }

 private:
  void Remove() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path path_;
  static inline ScratchFolder* current_ = nullptr;
};

[[noreturn]] void Violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
  ScratchFolder::RemoveCurrent();
  std::abort();
}

bool IsCapturePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (size_t at = 0; at <= name.size(); ++at) {
    if (at < name.size() && name[at] != '/') {
      const char c = name[at];
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == ':' || c == '-';
      if (!allowed) return false;
      continue;
    }
    const std::string_view component = name.substr(start, at - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = at + 1;
  }
  return true;
}

// Unpacks the input's records into `directory`.
void Unpack(const uint8_t* data, size_t size, const fs::path& directory) {
  size_t at = 0;
  for (unsigned record = 0; record < kMaxRecords && at < size; ++record) {
    const size_t nameLength = data[at++];
    if (nameLength == 0 || at + nameLength + 2 > size) return;
    const std::string_view name(reinterpret_cast<const char*>(data + at), nameLength);
    at += nameLength;
    size_t length = data[at] | (size_t{data[at + 1]} << 8);
    at += 2;
    if (length > size - at) length = size - at;
    const uint8_t* bytes = data + at;
    at += length;
    if (!IsCapturePath(name)) continue;
    const fs::path path = directory / name;
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ScratchFolder scratch;
  const fs::path capture = scratch.Path() / "capture", out = scratch.Path() / "out";
  fs::create_directories(capture);
  fs::create_directories(out);
  Unpack(data, size, capture);

  bench::CapturedBoard captured;
  try {
    captured = bench::ImportCapture(capture);
  } catch (const bench::CaptureError&) {
    return 0;
  } catch (const std::exception& error) {
    Violated("the importer threw something other than a CaptureError", error.what());
  }
  {
    const fuzz::InputMachine run(captured.board.machine);
    try {
      bench::AddBoard(run.machine, captured.board);
    } catch (const std::exception& error) {
      Violated("a captured board builds no machine", error.what());
    }
  }
  bench::BoardSources sources;
  sources.header.push_back("Captured from a running Linux machine by scripts/capture-board.sh: " + capture.string());
  sources.defaults = captured.notes;
  sources.functions = captured.functionSources;
  const fs::path file = out / "board.toml";
  try {
    bench::WriteBoardFile(file, captured.board, sources);
  } catch (const std::exception& error) {
    Violated("a captured board has no board file", error.what());
  }
  bench::BoardSpec reread;
  try {
    reread = bench::LoadBoardFile(file);
  } catch (const std::exception& error) {
    Violated("the written board file does not read back", error.what());
  }
  const std::string written = bench::BoardToToml(captured.board, sources, "board").toml;
  if (bench::BoardToToml(reread, sources, "board").toml != written) {
    Violated("the board read back writes another board file", written);
  }
  return 0;
}
