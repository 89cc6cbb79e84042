// The fvbuild command-line tool, run as a user runs it: the volume it writes
// is the builder's, and bad input ends with a message and a failing status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"

namespace {

namespace fs = std::filesystem;

// The tool lives in the same build tree: <build>/Tools/fvbuild/fvbuild next
// to <build>/Tests/<this test>.
fs::path ToolPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path().parent_path() / "Tools" / "fvbuild" / "fvbuild";
}

struct ToolRun {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

ToolRun RunTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = "'" + ToolPath().string() + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<uint8_t> ReadBinary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBinary(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class FvbuildTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(ToolPath().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "fvbuild is not built at " << ToolPath();
    }
    std::string pattern = (fs::temp_directory_path() / "fvbuild-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    WriteBinary(dir_ / "thunk.bin", thunk_);
    WriteBinary(dir_ / "helper.bin", helper_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  std::string In(const char* name) const { return "'" + (dir_ / name).string() + "'"; }

  fs::path dir_;
  const std::vector<uint8_t> thunk_ = std::vector<uint8_t>(0x321, 0x5A);
  const std::vector<uint8_t> helper_ = {1, 2, 3, 4, 5, 6, 7};
};

TEST_F(FvbuildTool, WritesTheVolumeTheBuilderBuilds) {
  const std::string thunk = (dir_ / "thunk.bin").string();
  const std::string helper = (dir_ / "helper.bin").string();
  const ToolRun run = RunTool("--output " + In("fv.bin") + " --size 0x8000 --erase-polarity 0 --file '9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:freeform:" +
                          thunk + "' --file '532CED8F-1BA8-46CB-A437-C6C2E9058A5A:peim:" + helper + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  std::vector<bench::FfsFile> files(2);
  files[0].name = *bench::GuidFromString("9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3");
  files[0].type = EFI_FV_FILETYPE_FREEFORM;
  files[0].sections.push_back({EFI_SECTION_RAW, thunk_});
  files[1].name = *bench::GuidFromString("532CED8F-1BA8-46CB-A437-C6C2E9058A5A");
  files[1].type = EFI_FV_FILETYPE_PEIM;
  files[1].sections.push_back({EFI_SECTION_RAW, helper_});
  bench::FirmwareVolumeOptions options;
  options.size = 0x8000;
  options.erasePolarity = false;
  EXPECT_EQ(ReadBinary(dir_ / "fv.bin"), bench::BuildFirmwareVolume(files, options));
}

TEST_F(FvbuildTool, DefaultsToA256KiBVolumeWithErasePolarityOne) {
  const ToolRun run = RunTool("--output " + In("fv.bin") + " --file '9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:raw:" +
                          (dir_ / "helper.bin").string() + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<uint8_t> image = ReadBinary(dir_ / "fv.bin");
  ASSERT_EQ(image.size(), 0x40000u);
  EXPECT_EQ(image[44 + 1] & 0x08, 0x08) << "EFI_FVB2_ERASE_POLARITY";
  EXPECT_EQ(image.back(), 0xFF);
  EXPECT_EQ(image[0x48 + 18], EFI_FV_FILETYPE_RAW);
}

TEST_F(FvbuildTool, HelpShowsAnExample) {
  const ToolRun run = RunTool("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("--file"), std::string::npos);
  EXPECT_NE(run.output.find("Example"), std::string::npos);
  EXPECT_NE(run.output.find("fvbuild --output fv.bin"), std::string::npos);
}

struct BadInput {
  const char* name;
  std::string arguments;  // after --output; @ stands for the scratch folder
  const char* message;
};

class FvbuildRejects : public FvbuildTool, public ::testing::WithParamInterface<BadInput> {};

TEST_P(FvbuildRejects, WithAMessageAndAFailingStatus) {
  std::string arguments = GetParam().arguments;
  for (std::size_t at = arguments.find('@'); at != std::string::npos; at = arguments.find('@')) {
    arguments.replace(at, 1, dir_.string());
  }
  const ToolRun run = RunTool("--output " + In("fv.bin") + " " + arguments);
  EXPECT_NE(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(dir_ / "fv.bin")) << "nothing is written on bad input";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FvbuildRejects,
    ::testing::Values(
        BadInput{"BadGuid", "--file 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE:raw:@/thunk.bin", "is not a GUID"},
        BadInput{"UnknownType", "--file 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:driver:@/thunk.bin",
                 "unknown type 'driver'"},
        BadInput{"NoPath", "--file 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:raw", "expected GUID:TYPE:PATH"},
        BadInput{"MissingFile", "--file 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:raw:@/absent.bin", "cannot read"},
        BadInput{"SizeNotANumber", "--size 256K", "is not a 32-bit number"},
        BadInput{"SizeTooLarge", "--size 0x100000000", "is not a 32-bit number"},
        BadInput{"SizeNotBlocks", "--size 0x1800", "not a multiple of the block size"},
        BadInput{"FileDoesNotFit", "--size 0x1000 --file 9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3:raw:@/thunk.bin --file "
                                   "532CED8F-1BA8-46CB-A437-C6C2E9058A5A:raw:@/thunk.bin --file "
                                   "532CED8F-1BA8-46CB-A437-C6C2E9058A5A:raw:@/thunk.bin --file "
                                   "532CED8F-1BA8-46CB-A437-C6C2E9058A5A:raw:@/thunk.bin --file "
                                   "532CED8F-1BA8-46CB-A437-C6C2E9058A5A:raw:@/thunk.bin --file "
                                   "532CED8F-1BA8-46CB-A437-C6C2E9058A5A:raw:@/thunk.bin",
                 "do not fit"},
        BadInput{"ErasePolarityTwo", "--erase-polarity 2", "--erase-polarity"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FvbuildTool, OutputIsRequired) {
  const ToolRun run = RunTool("--size 0x1000");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("--output"), std::string::npos) << run.output;
}

}  // namespace
