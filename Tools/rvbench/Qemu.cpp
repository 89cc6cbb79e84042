#include "Tools/rvbench/Qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Bench/BlankScreen.h"
#include "Tools/rvbench/Report.h"
#include "Bench/Status.h"
#include "Bench/Vga/ScreenRender.h"

namespace rvbench {

namespace fs = std::filesystem;

namespace {

struct FamilySetup {
  const char* cpu;
  const char* rootPort;  // device.function on bus 0
};

FamilySetup SetupFor(const std::string& family) {
  if (family == "17h") return {"EPYC", "01.3"};
  if (family == "15h") return {"Opteron_G5", "02.4"};
  throw QemuInputError("--qemu-cpu: '" + family + "' is not 17h or 15h");
}

const std::array<const char*, 6> kDisplays = {"VGA", "ati-vga", "cirrus-vga", "vmware-svga", "qxl-vga", "virtio-vga"};

EFI_BOOT_MODE ParseBootMode(const std::string& text) {
  static const std::map<std::string, EFI_BOOT_MODE> kNames = {
      {"recovery", BOOT_IN_RECOVERY_MODE},
      {"full-configuration", BOOT_WITH_FULL_CONFIGURATION},
      {"s3-resume", BOOT_ON_S3_RESUME},
      {"flash-update", BOOT_ON_FLASH_UPDATE}};
  if (auto found = kNames.find(text); found != kNames.end()) return found->second;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos &&
      digits.size() <= (hex ? 8u : 10u)) {
    const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
    if (value <= 0xFFFFFFFFull) return static_cast<EFI_BOOT_MODE>(value);
  }
  throw QemuInputError("--qemu-boot-mode: '" + text +
                       "' is not recovery, full-configuration, s3-resume, flash-update or a 32-bit number");
}

std::string Hex(uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

uint32_t ParseHex(const std::string& field) {
  if (field.size() < 3 || field.compare(0, 2, "0x") != 0) throw std::runtime_error("not a number: " + field);
  return static_cast<uint32_t>(std::stoul(field.substr(2), nullptr, 16));
}

// "rvp font": the cursor cell when the cursor is off.
constexpr uint32_t kNoCursorCell = 0xFFFF;

std::string Location(const std::vector<std::string>& f, size_t at) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02X:%02X.%X", ParseHex(f[at]), ParseHex(f[at + 1]), ParseHex(f[at + 2]));
  return text;
}

// "\x0D" back to its byte.
std::string Unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      bytes.push_back(static_cast<char>(std::stoul(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

void ParseLine(const std::string& line, QemuBootReport& report) {
  const std::vector<std::string> f = Fields(line);
  if (f.size() < 2) return;
  const std::string& record = f[1];
  if (record == "boot-mode" && f.size() >= 3) {
    report.bootMode = ParseHex(f[2]);
  } else if (record == "dispatching" && f.size() >= 5) {
    report.dispatches.push_back({f[2], ParseHex(f[3]), ParseHex(f[4]), std::nullopt, ""});
  } else if (record == "dispatch" && f.size() >= 5) {
    // The return of the entry point "dispatching" named.
    const uint32_t base = ParseHex(f[3]);
    const EFI_STATUS status = ParseHex(f[4]);
    auto called = std::find_if(report.dispatches.begin(), report.dispatches.end(), [&](const QemuDispatch& d) {
      return d.file == f[2] && d.entryPoint && !d.status;
    });
    if (called != report.dispatches.end()) {
      called->status = status;
    } else {
      report.dispatches.push_back({f[2], base, std::nullopt, status, ""});
    }
  } else if (record == "dispatch-skipped" && f.size() >= 4) {
    report.dispatches.push_back({f[2], std::nullopt, std::nullopt, std::nullopt, f[3]});
  } else if (record == "exception" && f.size() >= 9) {
    QemuException exception{ParseHex(f[2]), std::nullopt, ParseHex(f[4]), ParseHex(f[5]), ParseHex(f[6]),
                            f[7],           f[8],         std::nullopt};
    if (f[3] != "-") exception.errorCode = ParseHex(f[3]);
    if (f.size() >= 10) exception.esp = ParseHex(f[9]);
    report.exception = exception;
  } else if (record == "services" && f.size() >= 4) {
    QemuServicesTable table{ParseHex(f[2]), ParseHex(f[3]), {}};
    for (size_t i = 4; i < f.size(); ++i) table.slots.push_back(ParseHex(f[i]));
    report.services = table;
  } else if (record == "reset-system" && f.size() >= 3) {
    report.resetType = ParseHex(f[2]);
  } else if (record == "volume-rejected" && f.size() >= 4) {
    report.rejections.push_back({"volume", ParseHex(f[2]), "", std::nullopt, f[3]});
  } else if (record == "file-rejected" && f.size() >= 6) {
    report.rejections.push_back({"file", ParseHex(f[3]), f[2], ParseHex(f[4]), f[5]});
  } else if (record == "ppi" && f.size() >= 3) {
    report.ppiInstalled = f[2] == "installed";
  } else if (record == "step" && f.size() >= 4) {
    const EFI_STATUS status = ParseHex(f[3]);
    if (f[2] == "init-video") report.initVideo = status;
    if (f[2] == "print-string") report.printString = status;
    if (f[2] == "end-of-pei") report.endOfPei = status;
  } else if (record == "display" && f.size() >= 6) {
    report.display = Location(f, 2);
    report.displayId = ParseHex(f[5]);
  } else if (record == "path-bridge" && f.size() >= 5) {
    report.pathBridges.push_back(Location(f, 2));
  } else if (record == "screen" && f.size() >= 3) {
    // The row's text starts one space after the row number and may hold
    // spaces of its own.
    const unsigned row = ParseHex(f[2]);
    const size_t start = line.find(f[2], line.find("screen")) + f[2].size() + 1;
    const std::string text = start <= line.size() ? Unescape(line.substr(start)) : std::string();
    if (!report.screen) report.screen.emplace();
    for (unsigned column = 0; column < bench::TextScreen::kColumns && column < text.size() && row < bench::TextScreen::kRows;
         ++column) {
      report.screen->cells[row * bench::TextScreen::kColumns + column].character = static_cast<uint8_t>(text[column]);
    }
  } else if (record == "font" && f.size() >= 4) {
    if (!report.font) report.font.emplace();
    report.font->height = ParseHex(f[2]);
    const uint32_t cursor = ParseHex(f[3]);
    report.font->cursorCell = cursor != kNoCursorCell ? std::optional<unsigned>(cursor) : std::nullopt;
  } else if (record == "glyph" && f.size() >= 3 + QemuTextFont::kGlyphBytes) {
    if (!report.font) report.font.emplace();
    std::array<uint8_t, QemuTextFont::kGlyphBytes> rows{};
    for (size_t row = 0; row < rows.size(); ++row) rows[row] = static_cast<uint8_t>(ParseHex(f[3 + row]));
    report.font->glyphs[static_cast<uint8_t>(ParseHex(f[2]))] = rows;
  } else if (record == "check" && f.size() >= 3 && f[2] == "memory" && f.size() >= 7) {
    QemuMemoryCheck check{ParseHex(f[3]), ParseHex(f[4]), ParseHex(f[5]), std::nullopt};
    if (check.nonzero != 0) check.firstNonzero = ParseHex(f[6]);
    report.memory.push_back(check);
  } else if (record == "check" && f.size() >= 7 && (f[2] == "bridge" || f[2] == "device")) {
    QemuCheck check{f[2], Location(f, 3), f[6] == "cleared", {}};
    for (size_t i = 7; i < f.size(); ++i) check.registers.push_back(ParseHex(f[i]));
    report.checks.push_back(check);
  } else if (record == "hob" && f.size() >= 5) {
    QemuHob hob{ParseHex(f[2]), static_cast<uint16_t>(ParseHex(f[3])), static_cast<uint16_t>(ParseHex(f[4])), {}, {}, {}};
    if (f.size() >= 8) {
      hob.memoryBase = ParseHex(f[5]);
      hob.memoryLength = ParseHex(f[6]);
      hob.memoryType = ParseHex(f[7]);
    }
    report.hobs.push_back(hob);
  } else if (record == "end") {
    report.finished = true;
  }
}

// ---- the QEMU process ----

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const fs::path& errors) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const int errFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(nullFd, STDIN_FILENO);
      dup2(pipeFds[1], STDOUT_FILENO);
      if (errFd >= 0) dup2(errFd, STDERR_FILENO);
      execvp(pointers[0], pointers.data());
      std::fprintf(stderr, "cannot run %s: %s\n", pointers[0], std::strerror(errno));
      _exit(127);
    }
    close(pipeFds[1]);
    if (errFd >= 0) close(errFd);
    if (nullFd >= 0) close(nullFd);
    out_ = pipeFds[0];
    if (pid_ < 0) {
      close(out_);
      throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `milliseconds` for output; appends it. False at end of output.
  bool Read(std::string& into, int milliseconds) {
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, milliseconds) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof(buffer));
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    return true;
  }
  void Kill() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }
  int Wait() {
    int status = 0;
    if (!reaped_) {
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int exit_ = -1;
};

// QEMU's human monitor on a unix socket: one command, then its prompt.
class Monitor {
 public:
  explicit Monitor(const fs::path& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot reach QEMU's monitor at " + socketPath.string());
    }
    AwaitPrompt();
  }
  ~Monitor() {
    if (fd_ >= 0) close(fd_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  std::string Command(const std::string& command) {
    const std::string line = command + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("QEMU's monitor closed");
    }
    return AwaitPrompt();
  }

 private:
  std::string AwaitPrompt() {
    std::string text;
    while (text.find("(qemu) ") == std::string::npos) {
      pollfd fd{fd_, POLLIN, 0};
      if (poll(&fd, 1, 5000) <= 0) throw std::runtime_error("QEMU's monitor does not answer");
      char buffer[1024];
      const ssize_t got = read(fd_, buffer, sizeof(buffer));
      if (got <= 0) throw std::runtime_error("QEMU's monitor closed");
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
  int fd_ = -1;
};

// QEMU's screendump as a PNG for --screenshot.
void WriteScreenshot(const bench::RgbImage& picture, const fs::path& png) {
  try {
    bench::WritePng(picture, png);
  } catch (const bench::RenderError&) {
    throw QemuInputError("--screenshot: cannot write " + png.string());
  }
}

// While the board holds the screen: QEMU's screendump into the report (and
// to --screenshot), then the board let go. A screendump QEMU does not give
// is recorded, and the verdict says so; a --screenshot that cannot be
// written is bad input.
void TakeScreendump(const fs::path& scratch, const QemuOptions& options, QemuBootReport& report) {
  try {
    Monitor monitor(scratch / "monitor.sock");
    monitor.Command("screendump " + (scratch / "screen.ppm").string());
    try {
      report.picture = ReadPpm(scratch / "screen.ppm");
    } catch (const std::runtime_error& error) {
      report.screendumpError = error.what();
    }
    if (report.picture && !options.screenshot.empty()) {
      WriteScreenshot(*report.picture, options.screenshot);
      report.screenshotTaken = true;
    }
    monitor.Command("o/b 0x71 0x5a");  // the board waits on CMOS byte 0x3F
  } catch (const QemuInputError&) {
    throw;
  } catch (const std::runtime_error& error) {
    report.screendumpError = error.what();
  }
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "rvbench-qemu-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string StatusText(EFI_STATUS status) { return bench::StatusName(status) + " (" + Hex(status) + ")"; }

// QEMU splits option values at commas; a comma in a path is written twice.
std::string OptionValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped.push_back(c);
    if (c == ',') escaped.push_back(',');
  }
  return escaped;
}

// The processor's mnemonic for an exception vector.
std::string ExceptionName(uint32_t vector) {
  static const std::array<const char*, 32> kNames = {
      "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "coprocessor segment overrun", "#TS",
      "#NP", "#SS", "#GP", "#PF", "reserved", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP", "reserved", "reserved",
      "reserved", "reserved", "reserved", "reserved", "#HV", "#VC", "#SX", "reserved"};
  return vector < kNames.size() ? kNames[vector] : "vector " + Hex(vector, 2);
}

void PrintException(std::ostream& out, const QemuException& e, int exitStatus) {
  out << "\nThe processor raised " << ExceptionName(e.vector) << " (vector " << Hex(e.vector, 2) << ")";
  if (e.errorCode) out << " with error code " << Hex(*e.errorCode);
  out << " at CS:EIP " << Hex(e.cs, 4).substr(2) << ":" << Hex(e.eip) << " (EFLAGS " << Hex(e.eflags);
  if (e.esp) out << ", ESP " << Hex(*e.esp);
  out << ")";
  if (e.image == "platform") {
    out << " in the board's own code";
  } else if (e.image == "unknown") {
    out << " outside every loaded PEIM and the board";
  } else {
    out << " in PEIM " << e.image;
  }
  if (e.running != "-") out << ", while the entry point of " << e.running << " ran";
  out << "; the board stopped QEMU (exit status " << exitStatus << ")\n";
}

bool IsOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

QemuStop QemuStopOf(int exitStatus, bool timedOut) {
  if (timedOut) return QemuStop::TimedOut;
  switch (exitStatus) {
    case kQemuExitFinished: return QemuStop::Finished;
    case kQemuExitException: return QemuStop::Exception;
    case kQemuExitResetRequested: return QemuStop::ResetRequested;
    case 0: return QemuStop::ProcessorReset;
    case 1: return QemuStop::QemuFailed;
    default: return QemuStop::Other;
  }
}

const char* QemuStopName(QemuStop stop) {
  switch (stop) {
    case QemuStop::Finished: return "finished";
    case QemuStop::Exception: return "exception";
    case QemuStop::ResetRequested: return "reset-requested";
    case QemuStop::ProcessorReset: return "processor-reset";
    case QemuStop::QemuFailed: return "qemu-failed";
    case QemuStop::TimedOut: return "timed-out";
    case QemuStop::Other: break;
  }
  return "other";
}

void ParseQemuConsole(const std::string& console, QemuBootReport& report) {
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) report.vgaBiosConsole.push_back(line);
  }
}

void ParseQemuErrors(const std::string& errors, QemuBootReport& report) {
  std::vector<std::string> errorLines, rest;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // "qemu: could not load PC BIOS 'x'", "qemu-system-x86_64: -device
    // y: ..."; its warnings read "qemu-system-x86_64: warning: ...".
    const size_t colon = line.find(": ");
    const bool fromQemu = colon != std::string::npos && line.compare(0, 4, "qemu") == 0 &&
                          line.find(' ') == colon + 1;
    const bool warning = fromQemu && line.compare(colon + 2, 8, "warning:") == 0;
    (fromQemu && !warning ? errorLines : rest).push_back(line);
  }
  if (!errorLines.empty()) report.qemuError = errorLines.front().substr(errorLines.front().find(": ") + 2);
  report.qemuMessages = errorLines;
  report.qemuMessages.insert(report.qemuMessages.end(), rest.begin(), rest.end());
}

std::optional<std::string> QemuImageRefusal(const fs::path& image) {
  constexpr std::uintmax_t kBlock = 64 * 1024;
  std::error_code error;
  if (!fs::is_regular_file(image, error)) return "is not a file";
  const std::uintmax_t size = fs::file_size(image, error);
  if (error || !std::ifstream(image, std::ios::binary)) return "cannot be read";
  if (size == 0) return "is empty";
  if (size % kBlock != 0) {
    return "is " + std::to_string(size) + " bytes, not a whole number of 64 KiB (QEMU takes no other -bios)";
  }
  return std::nullopt;
}

bool QemuBootReport::EntryPointCalled() const {
  return std::any_of(dispatches.begin(), dispatches.end(),
                     [](const QemuDispatch& d) { return d.entryPoint.has_value() || d.status.has_value(); });
}

std::optional<EFI_STATUS> QemuBootReport::EntryPoint() const {
  for (const QemuDispatch& dispatch : dispatches) {
    if (dispatch.status) return dispatch.status;
  }
  return std::nullopt;
}

bool QemuBootReport::DisplayWorks() const {
  return finished && stop == QemuStop::Finished && initVideo == EFI_SUCCESS && printString == EFI_SUCCESS &&
         messageOnScreen != false;
}

void JudgeQemuScreen(const std::string& message, QemuBootReport& report) {
  if (!report.screen) return;
  report.messageOnScreen = bench::MessageOnScreen(*report.screen, message);
  if (report.messageOnScreen != true) return;
  if (!report.picture || !report.font) {
    report.messageOnScreen = false;
    if (!report.font) {
      report.pictureFault = "The board did not report the guest's font: the picture cannot be judged.";
    } else if (!report.screendumpError.empty()) {
      report.pictureFault = "QEMU's screendump could not be taken (" + report.screendumpError +
                            "): the picture cannot be judged.";
    } else {
      report.pictureFault = "The board did not hold the screen for QEMU's screendump: the picture cannot be judged.";
    }
    return;
  }
  const QemuPictureVerdict verdict = JudgeQemuPicture(*report.picture, *report.screen, *report.font, message);
  report.messageOnScreen = verdict.shown;
  report.pictureFault = verdict.fault;
}

void ParseQemuReport(const std::string& output, QemuBootReport& report) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("rvp ", 0) == 0) {
      try {
        ParseLine(line, report);
      } catch (const std::exception&) {
        report.vgaBiosConsole.push_back(line);  // not one of the board's lines after all
      }
    } else if (!line.empty()) {
      report.vgaBiosConsole.push_back(line);
    }
  }
}

std::vector<std::string> QemuCommandLine(const QemuOptions& options, const fs::path& scratch) {
  const FamilySetup setup = SetupFor(options.family);
  const bool noDisplay = options.display == "none";
  if (!noDisplay && std::find(kDisplays.begin(), kDisplays.end(), options.display) == kDisplays.end()) {
    throw QemuInputError("--qemu-display: '" + options.display +
                         "' is not VGA, ati-vga, cirrus-vga, vmware-svga, qxl-vga, virtio-vga or none");
  }
  if (noDisplay && !options.vbios.empty()) throw QemuInputError("--vbios: the board has no display controller");
  const EFI_BOOT_MODE bootMode = ParseBootMode(options.bootMode);
  {
    std::ofstream(scratch / "boot-mode") << Hex(bootMode);
    std::ofstream(scratch / "message", std::ios::binary) << options.message;
  }
  std::vector<std::string> argv = {options.qemu, "-machine", "q35", "-accel", "tcg", "-cpu", setup.cpu, "-m", "128M",
                                   "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot",
                                   "-bios", OptionValue(options.image.string()),
                                   // The board's report on a port of its own; the VGA
                                   // BIOS's console (0x402) to a file, read apart.
                                   "-chardev", "stdio,id=rvp-report",
                                   "-device", "isa-debugcon,iobase=0x404,chardev=rvp-report",
                                   "-chardev", "file,id=rvp-console,path=" + OptionValue((scratch / "console.txt").string()),
                                   "-device", "isa-debugcon,iobase=0x402,chardev=rvp-console",
                                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                   "-fw_cfg", "name=opt/rvp/boot-mode,file=" + OptionValue((scratch / "boot-mode").string()),
                                   "-fw_cfg", "name=opt/rvp/message,file=" + OptionValue((scratch / "message").string()),
                                   "-device", std::string("pcie-root-port,id=rvp-root-port,bus=pcie.0,chassis=1,addr=") + setup.rootPort};
  if (!noDisplay) {
    std::string parent = "rvp-root-port";
    if (options.bridge) {
      argv.insert(argv.end(), {"-device", "pci-bridge,id=rvp-bridge,bus=rvp-root-port,chassis_nr=2"});
      parent = "rvp-bridge";
    }
    std::string device = options.display + ",bus=" + parent;
    if (!options.vbios.empty()) device += ",romfile=" + OptionValue(fs::absolute(options.vbios).string());
    argv.insert(argv.end(), {"-device", device});
  }
  // The board holds the screen after PrintString for QEMU's screendump,
  // which judges whether the message shows.
  if (!noDisplay) {
    std::ofstream(scratch / "hold") << "1";
    argv.insert(argv.end(), {"-fw_cfg", "name=opt/rvp/hold-screen,file=" + OptionValue((scratch / "hold").string()),
                             "-monitor", "unix:" + OptionValue((scratch / "monitor.sock").string()) + ",server=on,wait=off"});
  }
  return argv;
}

QemuBootReport RunQemuBoot(const QemuOptions& options) {
  if (options.image.empty() || !fs::exists(options.image)) {
    throw QemuInputError("--qemu: the board image " + (options.image.empty() ? std::string("(none)") : options.image.string()) +
                         " is missing (build the qemu_board target, or give --qemu-image)");
  }
  if (const auto refusal = QemuImageRefusal(options.image)) {
    throw QemuInputError("--qemu-image: " + options.image.string() + " " + *refusal);
  }
  if (!options.vbios.empty()) {
    std::error_code error;
    if (!fs::is_regular_file(options.vbios, error)) throw QemuInputError("--vbios: cannot read " + options.vbios);
    if (fs::file_size(options.vbios, error) == 0) throw QemuInputError("--vbios: " + options.vbios + " is empty");
  }
  if (!IsOnPath(options.qemu)) {
    throw QemuInputError("--qemu: " + options.qemu + " is not installed (Debian package qemu-system-x86)");
  }
  ScratchFolder scratch;
  QemuBootReport report;
  report.command = QemuCommandLine(options, scratch.Path());
  std::string output;
  {
    ChildProcess qemu(report.command, scratch.Path() / "stderr.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    bool held = false;
    for (bool open = true; open;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        report.timedOut = true;
        qemu.Kill();
        break;
      }
      open = qemu.Read(output, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (!held && output.find("\nrvp hold\n") != std::string::npos) {
        held = true;
        TakeScreendump(scratch.Path(), options, report);
      }
    }
    report.qemuExit = qemu.Wait();
    if (report.timedOut) report.qemuExit = -1;
  }
  report.stop = QemuStopOf(report.qemuExit, report.timedOut);
  const auto readAll = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  report.qemuErrors = readAll(scratch.Path() / "stderr.txt");
  ParseQemuErrors(report.qemuErrors, report);
  ParseQemuReport(output, report);
  ParseQemuConsole(readAll(scratch.Path() / "console.txt"), report);
  JudgeQemuScreen(options.message, report);
  return report;
}

void PrintQemuReport(std::ostream& out, const QemuOptions& options, const QemuBootReport& report, bool colour) {
  const FamilySetup setup = SetupFor(options.family);
  out << "QEMU q35 board (family " << options.family << ": -cpu " << setup.cpu << ", ";
  if (options.display == "none") {
    out << "no display controller";
  } else {
    out << options.display << (options.bridge ? " behind a PCI-to-PCI bridge" : "") << " behind root port 00:"
        << setup.rootPort;
  }
  out << ", boot mode " << (report.bootMode ? Hex(*report.bootMode, 2) : "unknown") << ")\n\n";

  // In a run that stopped, the first step without a status is the one that
  // never returned; those after it were never reached.
  bool stopSeen = report.finished;
  const auto step = [&](const char* name, const std::optional<EFI_STATUS>& status, const std::string& extra = "") {
    char label[32];
    std::snprintf(label, sizeof(label), "  %-16s ", name);
    std::string text = "not reached";
    if (status) {
      text = StatusText(*status);
    } else if (!stopSeen) {
      text = "did not return (the board stopped here)";
      stopSeen = true;
    }
    out << label << text << extra << "\n";
  };
  if (report.stop == QemuStop::QemuFailed && !report.bootMode) {
    // QEMU refused before the board ran: there are no steps to show.
    out << "QEMU did not run the board: "
        << (report.qemuError ? *report.qemuError : "exit status 1 and no message") << "\n";
    out << "QEMU:";
    for (const std::string& arg : report.command) out << " " << arg;
    out << "\n";
    if (!report.qemuMessages.empty()) out << "QEMU's messages (its error first):\n";
    for (const std::string& line : report.qemuMessages) out << "  " << line << "\n";
    out << "verdict: " << QemuVerdict(options, report) << "\n";
    return;
  }
  if (report.EntryPointCalled()) {
    step("entry point", report.EntryPoint());
  } else {
    // With no entry point called, what the board refused says why.
    const bool refusals = !report.rejections.empty() ||
                          std::any_of(report.dispatches.begin(), report.dispatches.end(),
                                      [](const QemuDispatch& d) { return !d.skipped.empty(); });
    out << "  entry point      not called (no PEIM was dispatched)"
        << (refusals ? "; what the board refused is below" : "") << "\n";
    stopSeen = true;
  }
  if (report.ppiInstalled) {
    std::string where;
    if (report.display) {
      char id[16];
      std::snprintf(id, sizeof(id), "%04X:%04X", *report.displayId & 0xFFFF, *report.displayId >> 16);
      where = "   display controller " + *report.display + " (" + id + ")";
    }
    step("InitVideo", report.initVideo, where);
    step("PrintString", report.printString);
  } else if (report.EntryPoint()) {
    out << "  PEI_RECOVERY_VIDEO_PPI was not installed (the module publishes it in recovery boot, 0x20, only)\n";
  }
  step("end of PEI", report.endOfPei);
  for (const QemuRejection& r : report.rejections) {
    if (r.kind == "volume") {
      out << "  volume " << Hex(r.volume) << " rejected: " << r.reason << "\n";
    } else {
      out << "  file " << r.file << " (volume " << Hex(r.volume) << ", offset " << Hex(*r.offset)
          << ") rejected: " << r.reason << "\n";
    }
  }
  for (const QemuDispatch& dispatch : report.dispatches) {
    if (!dispatch.skipped.empty()) out << "  PEIM " << dispatch.file << " not dispatched: " << dispatch.skipped << "\n";
  }
  if (report.exception) {
    PrintException(out, *report.exception, report.qemuExit);
  } else if (report.resetType) {
    out << "\nA PEIM called ResetSystem (reset type " << *report.resetType << "): the board stopped QEMU (exit status "
        << report.qemuExit << ")\n";
  } else if (report.stop == QemuStop::ProcessorReset && !report.finished) {
    out << "\nQEMU shut down on a processor reset (exit status 0): a triple fault, or a reset the board did not report\n";
  } else if (report.timedOut) {
    out << "\nQEMU did not finish within " << options.timeoutSeconds
        << " s (the board stopped reporting; --qemu-timeout): on the board the processor would be stuck here\n";
  } else if (!report.finished) {
    out << "\nThe board did not finish its report (QEMU exit code " << report.qemuExit << ")\n";
  }
  if (report.screen) {
    out << "\nScreen after PrintString (the end of PEI scrubs it):\n";
    std::array<uint32_t, 16> palette{};
    palette[7] = 0xAAAAAA;
    out << bench::RenderAnsi(*report.screen, palette, colour) << "\n";
    if (report.messageOnScreen == false) {
      out << "The message is not on the screen" << (report.pictureFault.empty() ? "." : ":\n  - " + report.pictureFault)
          << "\n";
    }
  } else if (report.ppiInstalled && report.finished) {
    out << "\nNo screen: the module found no display controller.\n";
  }
  if (!report.memory.empty() || !report.checks.empty()) {
    out << "After the end of PEI:\n";
    for (const QemuMemoryCheck& m : report.memory) {
      out << "  memory " << Hex(m.first, 5) << "-" << Hex(m.last, 5) << "  "
          << (m.nonzero == 0 ? std::string("zero") : std::to_string(m.nonzero) + " bytes not zero, the first at " + Hex(*m.firstNonzero))
          << "\n";
    }
    for (const QemuCheck& check : report.checks) {
      out << "  " << (check.what == "bridge" ? "bridge     " : "controller ") << check.location << "  "
          << (check.cleared ? "cleared" : "NOT cleared") << "\n";
    }
  }
  out << "HOBs:\n";
  for (const QemuHob& hob : report.hobs) {
    out << "  " << Hex(hob.address) << "  " << HobTypeName(hob.type) << ", " << hob.length << " bytes";
    if (hob.memoryBase) {
      out << ": base " << Hex(*hob.memoryBase) << " length " << Hex(*hob.memoryLength) << " memory type " << *hob.memoryType;
    }
    out << "\n";
  }
  out << "VGA BIOS debug console (port 0x402):\n";
  for (const std::string& line : report.vgaBiosConsole) out << "  | " << line << "\n";
  out << "QEMU:";
  for (const std::string& arg : report.command) out << " " << arg;
  out << "\n";
  if (!report.finished && !report.qemuMessages.empty()) {
    out << (report.qemuError ? "QEMU's messages (its error first):\n" : "QEMU's messages:\n");
    for (const std::string& line : report.qemuMessages) out << "  " << line << "\n";
  }
  out << "verdict: " << QemuVerdict(options, report) << "\n";
}

std::string QemuVerdict(const QemuOptions& options, const QemuBootReport& report) {
  if (report.DisplayWorks()) return "message on screen";
  std::string cause;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", options.timeoutSeconds);
  if (report.stop == QemuStop::QemuFailed && !report.bootMode) {
    cause = "QEMU did not run the board" + (report.qemuError ? ": " + *report.qemuError : std::string());
  } else if (report.exception) {
    cause = "the processor raised " + ExceptionName(report.exception->vector) + " at " +
            Hex(report.exception->cs, 4) + ":" + Hex(report.exception->eip);
  } else if (report.resetType) {
    cause = "a PEIM called ResetSystem";
  } else if (report.timedOut) {
    cause = std::string("QEMU did not finish within ") + seconds + " s";
  } else if (!report.EntryPointCalled()) {
    cause = "no PEIM was dispatched";
  } else if (!report.finished) {
    cause = "the board did not finish its report (QEMU exit code " + std::to_string(report.qemuExit) + ")";
  } else if (!report.ppiInstalled) {
    cause = "PEI_RECOVERY_VIDEO_PPI was not installed";
  } else if (report.initVideo != EFI_SUCCESS) {
    cause = report.initVideo ? "InitVideo returned " + StatusText(*report.initVideo) : "InitVideo did not return";
    if (!report.display) cause += ": no display controller found";
  } else if (report.printString != EFI_SUCCESS) {
    cause = report.printString ? "PrintString returned " + StatusText(*report.printString) : "PrintString did not return";
  } else if (!report.pictureFault.empty()) {
    cause = "the message is not on the screen: " + report.pictureFault;
  } else {
    cause = "the message is not on the screen";
  }
  return "no message: " + cause;
}

nlohmann::ordered_json QemuSummary(const QemuOptions& options, const QemuBootReport& report) {
  const auto status = [](const std::optional<EFI_STATUS>& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return {{"status", bench::StatusName(*value)}, {"code", Hex(*value)}};
  };
  nlohmann::ordered_json json;
  json["board"] = "qemu-q35";
  json["cpu"] = "amd-" + options.family;
  json["qemu-cpu"] = SetupFor(options.family).cpu;
  json["qemu-display"] = options.display;
  json["boot-mode"] = report.bootMode ? nlohmann::ordered_json(Hex(*report.bootMode, 2)) : nullptr;
  json["entry-point"] = status(report.EntryPoint());
  json["init-video"] = status(report.initVideo);
  json["print-string"] = status(report.printString);
  json["end-of-pei"] = status(report.endOfPei);
  json["ppi-installed"] = report.ppiInstalled;
  json["display-works"] = report.DisplayWorks();
  json["message-on-screen"] = report.messageOnScreen ? nlohmann::ordered_json(*report.messageOnScreen) : nullptr;
  json["blank-screen-reasons"] =
      report.pictureFault.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({report.pictureFault});
  json["display-controller"] = report.display ? nlohmann::ordered_json(*report.display) : nullptr;
  json["display-path"] = report.pathBridges;
  json["screen"] = report.screen ? ScreenRows(*report.screen) : nullptr;
  nlohmann::ordered_json memory = nlohmann::ordered_json::array();
  for (const QemuMemoryCheck& m : report.memory) {
    memory.push_back({{"first", Hex(m.first)}, {"last", Hex(m.last)}, {"nonzero-bytes", m.nonzero},
                      {"first-nonzero", m.firstNonzero ? nlohmann::ordered_json(Hex(*m.firstNonzero)) : nullptr}});
  }
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const QemuCheck& c : report.checks) {
    nlohmann::ordered_json registers = nlohmann::ordered_json::array();
    for (uint32_t value : c.registers) registers.push_back(Hex(value));
    checks.push_back({{"kind", c.what}, {"location", c.location}, {"cleared", c.cleared}, {"registers", registers}});
  }
  json["after-end-of-pei"] = {{"memory", memory}, {"path", checks}};
  nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
  for (const QemuHob& hob : report.hobs) {
    nlohmann::ordered_json entry = {
        {"address", Hex(hob.address)}, {"type", std::string(HobTypeName(hob.type))}, {"length", hob.length}};
    if (hob.memoryBase) {
      entry["memory-base"] = Hex(*hob.memoryBase);
      entry["memory-length"] = Hex(*hob.memoryLength);
      entry["memory-type"] = *hob.memoryType;
    }
    hobs.push_back(entry);
  }
  json["hobs"] = hobs;
  nlohmann::ordered_json dispatches = nlohmann::ordered_json::array();
  for (const QemuDispatch& d : report.dispatches) {
    dispatches.push_back({{"file", d.file},
                          {"image-base", d.imageBase ? nlohmann::ordered_json(Hex(*d.imageBase)) : nullptr},
                          {"entry-point", d.entryPoint ? nlohmann::ordered_json(Hex(*d.entryPoint)) : nullptr},
                          {"status", status(d.status)},
                          {"skipped", d.skipped.empty() ? nullptr : nlohmann::ordered_json(d.skipped)}});
  }
  json["dispatch"] = dispatches;
  nlohmann::ordered_json rejections = nlohmann::ordered_json::array();
  for (const QemuRejection& r : report.rejections) {
    rejections.push_back({{"kind", r.kind},
                          {"volume", Hex(r.volume)},
                          {"file", r.file.empty() ? nullptr : nlohmann::ordered_json(r.file)},
                          {"offset", r.offset ? nlohmann::ordered_json(Hex(*r.offset)) : nullptr},
                          {"reason", r.reason}});
  }
  json["rejected"] = rejections;
  json["vga-bios-console"] = report.vgaBiosConsole;
  nlohmann::ordered_json exception = nullptr;
  if (report.exception) {
    const QemuException& e = *report.exception;
    exception = {{"vector", Hex(e.vector, 2)},
                 {"name", ExceptionName(e.vector)},
                 {"error-code", e.errorCode ? nlohmann::ordered_json(Hex(*e.errorCode)) : nullptr},
                 {"cs", Hex(e.cs, 4)},
                 {"eip", Hex(e.eip)},
                 {"eflags", Hex(e.eflags)},
                 {"image", e.image},
                 {"running", e.running == "-" ? nullptr : nlohmann::ordered_json(e.running)},
                 {"esp", e.esp ? nlohmann::ordered_json(Hex(*e.esp)) : nullptr}};
  }
  json["exception"] = exception;
  nlohmann::ordered_json services = nullptr;
  if (report.services) {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (uint32_t slot : report.services->slots) slots.push_back(Hex(slot));
    services = {{"address", Hex(report.services->address)},
                {"header-size", report.services->headerSize},
                {"slots", slots}};
  }
  json["services-table"] = services;
  json["reset-type"] = report.resetType ? nlohmann::ordered_json(*report.resetType) : nullptr;
  // exit-code is QEMU's own exit status (33 when the board finished, -1
  // when it was killed); stop says what it means.
  json["qemu"] = {{"command", report.command},
                  {"exit-code", report.qemuExit},
                  {"stop", QemuStopName(report.stop)},
                  {"error", report.qemuError ? nlohmann::ordered_json(*report.qemuError) : nullptr},
                  {"messages", report.qemuMessages},
                  {"timed-out", report.timedOut},
                  {"finished", report.finished},
                  {"screenshot", report.screenshotTaken}};
  json["verdict"] = QemuVerdict(options, report);
  return json;
}

}  // namespace rvbench
