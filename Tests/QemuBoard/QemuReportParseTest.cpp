// rvbench's reading of the board's line report: the board's records, and
// every other line kept as the VGA BIOS's console.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
