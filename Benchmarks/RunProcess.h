// Starting a built program as its own process for a whole-process benchmark,
// its output to /dev/null, and what the process cost as the kernel counts it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace benchmarks {

// What one process cost: CPU time in user space and in the kernel, its peak
// resident memory and its page faults (minor: no disk read).
struct ProcessUsage {
  int exitCode = -1;  // -1: it did not start or did not exit
  double userSeconds = 0;
  double systemSeconds = 0;
  long peakResidentKiB = 0;
  long minorFaults = 0;
};

// The program with these arguments, and what it cost.
inline ProcessUsage RunProcessMeasured(const std::filesystem::path& binary, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {binary.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProcessUsage usage;
  if (spawned != 0) return usage;
  int status = 0;
  rusage counted{};
  if (wait4(child, &status, 0, &counted) != child) return usage;
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  usage.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  usage.userSeconds = seconds(counted.ru_utime);
  usage.systemSeconds = seconds(counted.ru_stime);
  usage.peakResidentKiB = counted.ru_maxrss;
  usage.minorFaults = counted.ru_minflt;
  return usage;
}

// The program with these arguments; its exit code, or -1.
inline int RunProcess(const std::filesystem::path& binary, const std::vector<std::string>& arguments) {
  return RunProcessMeasured(binary, arguments).exitCode;
}

}  // namespace benchmarks
