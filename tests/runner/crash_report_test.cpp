/*
 * Checks where crash reports are placed and what a fault leaves on disk. The first test only
 * prepares paths; the second faults in a child process and lets the parent read the file, since
 * the handlers end the process they run in.
 */
#include "runner/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/compiled_module.h"
#include "runner/command_line.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CrashReport, TrailingSeparatorNamesTheSameFolder) {
  Runner_ResetSettings();
  Runner_Settings().minidumpDir = "/tmp/vdk_dumps/";
  CrashReport_Prepare();
  const std::string with = CrashReport_Path();
  Runner_Settings().minidumpDir = "/tmp/vdk_dumps";
  CrashReport_Prepare();
  const std::string without = CrashReport_Path();
  EXPECT_EQ(fs::path(with).parent_path(), fs::path("/tmp/vdk_dumps"));
  EXPECT_EQ(fs::path(without).parent_path(), fs::path("/tmp/vdk_dumps"));
  EXPECT_EQ(fs::path(with).extension(), ".dmp");
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(fs::path(with).stem().string().size(), 36u);  // a UUID
  EXPECT_NE(with, without);                                // a new UUID each time
  Runner_ResetSettings();
}

// The child installs the handlers, runs a script frame and faults; the parent
// reads the report.
TEST(CrashReportDeathTest, FaultInAChildWritesAPrivateReport) {
  char pattern[] = "/tmp/vdk_crash_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // mkdtemp has filled in the pattern, but this subfolder is not made here; the reporting code has
  // to create it.
  const std::string folder = std::string(pattern) + "/dumps";
  Runner_ResetSettings();
  Runner_Settings().minidumpDir = folder;

  // A plain exit with status 1 is required, so a child killed by the signal itself fails the test.
  EXPECT_EXIT(
      {
        CrashReport_Install();
        CallStackEntry frame{};
        CallStack_Push(&frame, "vdk_Script_crashing_script");
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");

  ASSERT_TRUE(fs::is_directory(folder));
  int reports = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    ++reports;
    struct stat st{};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    // Owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = ReadAll(entry.path());
    // SIGSEGV is 11, hex b.
    EXPECT_NE(text.find("Exception happened code=0000000b"), std::string::npos) << text;
    EXPECT_NE(text.find("vdk_Script_crashing_script"), std::string::npos) << text;
  }
  EXPECT_EQ(reports, 1);
  fs::remove_all(pattern);
  Runner_ResetSettings();
}

}  // namespace
