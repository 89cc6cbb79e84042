// Runs the built rvbench as a user does, as its own process, and hands back
// its exit code and what it printed; plus a scratch folder for the files it
// reads and writes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Support/ScratchDirectory.h"

namespace rvbench::testing {

namespace fs = std::filesystem;

// Both come from the build (Tests/Tool/CMakeLists.txt).
inline fs::path RvbenchPath() { return RVBENCH_PATH; }
inline fs::path SourcePath(const std::string& relative) { return fs::path(RVP_SOURCE_DIR) / relative; }

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using ScratchDirectory = support::ScratchDirectory;

struct ToolRun {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;

  nlohmann::json Json() const { return nlohmann::json::parse(out); }
};

// rvbench with these arguments, exactly as given (no shell in between), its
// standard output and error caught in files of the scratch folder; started
// in `workingDirectory` where one is given.
inline ToolRun RunRvbench(const std::vector<std::string>& arguments, const ScratchDirectory& scratch,
                          const fs::path& workingDirectory = {}) {
  ToolRun run;
  const fs::path outPath = scratch / "stdout.txt";
  const fs::path errPath = scratch / "stderr.txt";
  std::vector<std::string> argv = {RvbenchPath().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  if (child < 0) return run;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

// For gtest output: what rvbench said, when an expectation on a run fails.
inline std::string Describe(const ToolRun& run) {
  return "exit code " + std::to_string(run.exitCode) + "\nstderr:\n" + run.err + "\nstdout (first 2000 bytes):\n" +
         run.out.substr(0, 2000);
}

// The lines of a text, each without its '\n'; a last line without '\n' counts.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace rvbench::testing
