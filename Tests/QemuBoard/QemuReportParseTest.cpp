// rvbench's reading of the board's line report: the board's records, and
// every other line kept as the VGA BIOS's console.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "Support/ScratchDirectory.h"
#include "Tools/rvbench/Qemu.h"

namespace {

using rvbench::ParseQemuReport;
using rvbench::QemuBootReport;

TEST(QemuReportParse, ReadsStepsDisplayPathScreenChecksAndHobs) {
  const std::string output =
      "rvp begin qemu-q35 0x1\n"
      "rvp boot-mode 0x00000020\n"
      "rvp dispatch 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB 0x00FF9000 0x00000000\n"
      "rvp ppi installed\n"
      "Start SeaVGABIOS (version 1.16.2)\n"
      "rvp step init-video 0x00000000\n"
      "rvp display 0x02 0x00 0x0 0x11111234\n"
      "rvp path-bridge 0x00 0x01 0x3 0x01 0x02\n"
      "rvp path-bridge 0x01 0x00 0x0 0x02 0x02\n"
      "rvp step print-string 0x80000006\n"
      "rvp screen 0x00  two  spaces\\x5Cback\\x0Dslash\n"
      "rvp screen 0x01\n"
      "rvp step end-of-pei 0x00000000\n"
      "rvp check memory 0x00000000 0x0009FFFF 0x00000000 0xFFFFFFFF\n"
      "rvp check memory 0x000C0000 0x000FFFFF 0x00000003 0x000C0010\n"
      "rvp check bridge 0x00 0x01 0x3 cleared 0x0000 0x0000 0x000000 0x0000 0x00000000 0x00010001 0x00000000 0x00000000\n"
      "rvp check device 0x02 0x00 0x0 not-cleared 0x0003 0x00000008\n"
      "rvp hob 0x00400038 0x0002 0x0030 0x00FEF000 0x0000A000 0x00000003\n"
      "rvp end\n";
  QemuBootReport report;
  ParseQemuReport(output, report);
  EXPECT_EQ(report.bootMode, 0x20u);
  ASSERT_EQ(report.dispatches.size(), 1u);
  EXPECT_EQ(report.dispatches[0].file, "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB");
  EXPECT_EQ(report.EntryPoint(), 0x00000000u);
  EXPECT_TRUE(report.ppiInstalled);
  EXPECT_EQ(report.initVideo, 0x00000000u);
  EXPECT_EQ(report.printString, 0x80000006u);
  EXPECT_EQ(report.endOfPei, 0x00000000u);
  EXPECT_FALSE(report.DisplayWorks());  // PrintString failed
  EXPECT_EQ(report.display, "02:00.0");
  EXPECT_EQ(report.displayId, 0x11111234u);
  EXPECT_EQ(report.pathBridges, (std::vector<std::string>{"00:01.3", "01:00.0"}));
  ASSERT_TRUE(report.screen.has_value());
  EXPECT_EQ(report.screen->RowText(0), " two  spaces\\back.slash");
  EXPECT_EQ(report.screen->RowText(1), "");
  ASSERT_EQ(report.memory.size(), 2u);
  EXPECT_FALSE(report.memory[0].firstNonzero.has_value());
  EXPECT_EQ(report.memory[1].nonzero, 3u);
  EXPECT_EQ(report.memory[1].firstNonzero, 0x000C0010u);
  ASSERT_EQ(report.checks.size(), 2u);
  EXPECT_EQ(report.checks[0].location, "00:01.3");
  EXPECT_TRUE(report.checks[0].cleared);
  EXPECT_EQ(report.checks[1].what, "device");
  EXPECT_FALSE(report.checks[1].cleared);
  ASSERT_EQ(report.hobs.size(), 1u);
  EXPECT_EQ(report.hobs[0].memoryLength, 0xA000u);
  EXPECT_EQ(report.hobs[0].memoryType, 3u);
  EXPECT_TRUE(report.finished);
  EXPECT_EQ(report.vgaBiosConsole, (std::vector<std::string>{"Start SeaVGABIOS (version 1.16.2)"}));
}

TEST(QemuReportParse, ReadsWhatTheBoardRejected) {
  QemuBootReport report;
  ParseQemuReport("rvp begin qemu-q35 0x1\n"
                  "rvp file-rejected 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB 0xFFFE0000 0x00000048 file-data-checksum\n"
                  "rvp volume-rejected 0xFFFD0000 volume-checksum\n"
                  "rvp dispatch-none\n"
                  "rvp end\n",
                  report);
  ASSERT_EQ(report.rejections.size(), 2u);
  EXPECT_EQ(report.rejections[0].kind, "file");
  EXPECT_EQ(report.rejections[0].file, "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB");
  EXPECT_EQ(report.rejections[0].volume, 0xFFFE0000u);
  EXPECT_EQ(report.rejections[0].offset, 0x48u);
  EXPECT_EQ(report.rejections[0].reason, "file-data-checksum");
  EXPECT_EQ(report.rejections[1].kind, "volume");
  EXPECT_EQ(report.rejections[1].volume, 0xFFFD0000u);
  EXPECT_FALSE(report.rejections[1].offset.has_value());
  EXPECT_EQ(report.rejections[1].reason, "volume-checksum");
  EXPECT_FALSE(report.EntryPoint().has_value());
  EXPECT_TRUE(report.finished);
  EXPECT_TRUE(report.vgaBiosConsole.empty());
}

TEST(QemuReportParse, AReportCutShortIsNotFinishedAndNoWorkingDisplay) {
  QemuBootReport report;
  ParseQemuReport("rvp begin qemu-q35 0x1\nrvp ppi installed\nrvp step init-video 0x00000000\n"
                  "rvp step print-string 0x00000000\n",
                  report);
  EXPECT_FALSE(report.finished);
  EXPECT_FALSE(report.DisplayWorks());
}

TEST(QemuReportParse, ALineThatOnlyLooksLikeTheBoardsIsTheConsoles) {
  QemuBootReport report;
  ParseQemuReport("rvp step init-video zero\nrvp display 0x01\nrvp screen 0x\n", report);
  EXPECT_FALSE(report.initVideo.has_value());
  EXPECT_FALSE(report.display.has_value());
  EXPECT_EQ(report.vgaBiosConsole.size(), 2u) << "the two lines with unreadable numbers";
}

TEST(QemuReportParse, AnEntryPointCalledAndNeverReturnedHasNoStatus) {
  QemuBootReport report;
  ParseQemuReport("rvp dispatching 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB 0x00FF8000 0x00FFBC40\n", report);
  ASSERT_EQ(report.dispatches.size(), 1u);
  EXPECT_TRUE(report.EntryPointCalled());
  EXPECT_EQ(report.dispatches[0].entryPoint, 0x00FFBC40u);
  EXPECT_FALSE(report.EntryPoint().has_value());
  ParseQemuReport("rvp dispatch 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB 0x00FF8000 0x80000003\n", report);
  ASSERT_EQ(report.dispatches.size(), 1u) << "the return belongs to the call";
  EXPECT_EQ(report.EntryPoint(), 0x80000003u);

  QemuBootReport skipped;
  ParseQemuReport("rvp dispatch-skipped 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB entry-point-outside-code\n", skipped);
  EXPECT_FALSE(skipped.EntryPointCalled());
  EXPECT_EQ(skipped.dispatches.at(0).skipped, "entry-point-outside-code");
}

TEST(QemuReportParse, ReadsAnExceptionWithAndWithoutItsErrorCode) {
  QemuBootReport report;
  ParseQemuReport("rvp exception 0x0D 0x00000010 0x0008 0x00FFBC42 0x00010046 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB "
                  "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB\n",
                  report);
  ASSERT_TRUE(report.exception.has_value());
  EXPECT_EQ(report.exception->vector, 13u);
  EXPECT_EQ(report.exception->errorCode, 0x10u);
  EXPECT_EQ(report.exception->cs, 8u);
  EXPECT_EQ(report.exception->eip, 0x00FFBC42u);
  EXPECT_EQ(report.exception->eflags, 0x00010046u);
  EXPECT_EQ(report.exception->image, "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB");
  EXPECT_FALSE(report.exception->esp.has_value());

  // A double fault's line carries the ESP saved in the TSS behind <running>.
  QemuBootReport doubleFault;
  ParseQemuReport("rvp exception 0x08 0x00000000 0x0008 0x00FF44DB 0x00000086 platform - 0x40001000\n", doubleFault);
  ASSERT_TRUE(doubleFault.exception.has_value());
  EXPECT_EQ(doubleFault.exception->vector, 8u);
  EXPECT_EQ(doubleFault.exception->esp, 0x40001000u);

  QemuBootReport noCode;
  ParseQemuReport("rvp exception 0x06 - 0x0008 0xFFFF1234 0x00000002 platform -\n", noCode);
  ASSERT_TRUE(noCode.exception.has_value());
  EXPECT_FALSE(noCode.exception->errorCode.has_value());
  EXPECT_EQ(noCode.exception->image, "platform");
  EXPECT_EQ(noCode.exception->running, "-");
}

TEST(QemuReportParse, TheConsoleIsItsOwnChannelAndKeepsAnUnfinishedLine) {
  QemuBootReport report;
  ParseQemuReport("rvp step init-video 0x00000000\n", report);
  ParseQemuConsole("Start\r\nX", report);
  EXPECT_EQ(report.initVideo, 0x00000000u);
  EXPECT_EQ(report.vgaBiosConsole, (std::vector<std::string>{"Start", "X"}));
}

TEST(QemuReportParse, QemusErrorComesBeforeItsWarnings) {
  QemuBootReport report;
  rvbench::ParseQemuErrors("qemu-system-x86_64: warning: TCG doesn't support requested feature: CPUID.07H:EBX.rdseed\n"
                           "qemu-system-x86_64: warning: another\n"
                           "qemu: could not load PC BIOS 'board.fd'\n",
                           report);
  EXPECT_EQ(report.qemuError, "could not load PC BIOS 'board.fd'");
  ASSERT_EQ(report.qemuMessages.size(), 3u);
  EXPECT_EQ(report.qemuMessages[0], "qemu: could not load PC BIOS 'board.fd'");
  EXPECT_EQ(report.qemuMessages[2], "qemu-system-x86_64: warning: another");

  QemuBootReport warningsOnly;
  rvbench::ParseQemuErrors("qemu-system-x86_64: warning: one\n", warningsOnly);
  EXPECT_FALSE(warningsOnly.qemuError.has_value());
}

TEST(QemuReportParse, QemusRefusalIsWhatTheTextSaysNotAStepThatDidNotReturn) {
  QemuBootReport report;
  report.qemuExit = 1;
  report.stop = rvbench::QemuStopOf(1, false);
  report.command = {"qemu-system-x86_64", "-bios", "board.fd"};
  rvbench::ParseQemuErrors("qemu-system-x86_64: warning: one\nqemu: could not load PC BIOS 'board.fd'\n", report);
  std::ostringstream text;
  rvbench::PrintQemuReport(text, rvbench::QemuOptions{}, report, false);
  EXPECT_NE(text.str().find("QEMU did not run the board: could not load PC BIOS 'board.fd'"), std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("did not return"), std::string::npos) << text.str();
  const auto json = rvbench::QemuSummary(rvbench::QemuOptions{}, report);
  EXPECT_EQ(json["qemu"]["error"], "could not load PC BIOS 'board.fd'");
  EXPECT_EQ(json["qemu"]["stop"], "qemu-failed");
  EXPECT_EQ(json["qemu"]["exit-code"], 1);
}

TEST(QemuReportParse, TheExitStatusSaysHowTheBoardStopped) {
  struct Case {
    int status;
    bool timedOut;
    const char* stop;
  };
  for (const Case& c : {Case{33, false, "finished"}, Case{35, false, "exception"}, Case{37, false, "reset-requested"},
                        Case{0, false, "processor-reset"}, Case{1, false, "qemu-failed"}, Case{-1, true, "timed-out"},
                        Case{3, false, "other"}, Case{-1, false, "other"}}) {
    EXPECT_STREQ(rvbench::QemuStopName(rvbench::QemuStopOf(c.status, c.timedOut)), c.stop) << c.status;
  }
}

TEST(QemuReportParse, AFinishedReportIsAWorkingDisplayOnlyWithTheBoardsOwnExitStatus) {
  const std::string output =
      "rvp dispatch 6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB 0x00FF8000 0x00000000\n"
      "rvp ppi installed\nrvp step init-video 0x00000000\nrvp step print-string 0x00000000\nrvp end\n";
  for (const auto& [status, works] : {std::pair{33, true}, std::pair{1, false}, std::pair{0, false}}) {
    QemuBootReport report;
    ParseQemuReport(output, report);
    report.stop = rvbench::QemuStopOf(status, false);
    EXPECT_EQ(report.DisplayWorks(), works) << status;
  }
}

TEST(QemuImage, QemuTakesOnlyAReadableWholeNumberOf64KiB) {
  support::ScratchDirectory scratch;
  const auto write = [&](const char* name, std::size_t size) {
    std::ofstream(scratch / name, std::ios::binary) << std::string(size, '\xFF');
    return scratch / name;
  };
  EXPECT_EQ(rvbench::QemuImageRefusal(write("two.fd", 2 * 65536)), std::nullopt);
  EXPECT_EQ(rvbench::QemuImageRefusal(write("empty.fd", 0)), "is empty");
  EXPECT_NE(rvbench::QemuImageRefusal(write("odd.fd", 100000)).value_or("").find("100000 bytes, not a whole number of 64 KiB"),
            std::string::npos);
  EXPECT_NE(rvbench::QemuImageRefusal(write("page.fd", 65536 + 4096)), std::nullopt);
  EXPECT_EQ(rvbench::QemuImageRefusal(scratch.Path()), "is not a file");
  EXPECT_EQ(rvbench::QemuImageRefusal(scratch / "absent.fd"), "is not a file");
}

}  // namespace
