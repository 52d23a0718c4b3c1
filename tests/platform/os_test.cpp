#include "platform/os/os.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/shell/shell.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int64_t FixedClock() { return 123456789; }

TEST(OsClock, FakeClockAnswersUntilCleared) {
  os::SetFakeClock(&FixedClock);
  EXPECT_EQ(os::NowMicros(), 123456789);
  os::SetFakeClock(nullptr);
  int64_t a = os::NowMicros();
  int64_t b = os::NowMicros();
  EXPECT_NE(a, 123456789);
  EXPECT_LE(a, b);
}

TEST(OsClock, SleepWaitsAtLeastTheAskedTime) {
  int64_t start = os::NowMicros();
  os::SleepMicros(3000);
  EXPECT_GE(os::NowMicros() - start, 3000);
  start = os::NowMicros();
  os::SleepMicros(-5);  // returns at once
  EXPECT_LT(os::NowMicros() - start, 1000000);
}

TEST(OsThreads, MainThreadMarkerIsPerThread) {
  os::MarkMainThread();
  EXPECT_TRUE(os::IsMainThread());
  bool other = true;
  std::thread([&] { other = os::IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(OsProcess, ProgramPathNamesThisTestBinary) {
  std::string path = os::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("test_platform"), std::string::npos);
  EXPECT_EQ(os::ProgramFolder().back(), '/');
}

TEST(OsProcess, EnvironmentLookupTellsUnsetFromEmpty) {
  setenv("ENGINE_OS_TEST_EMPTY", "", 1);
  unsetenv("ENGINE_OS_TEST_UNSET");
  EXPECT_EQ(os::GetEnv("ENGINE_OS_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(os::GetEnv("ENGINE_OS_TEST_UNSET"), std::nullopt);
}

// Prefaulting maps in the whole pages of a range (and nothing outside it)
// without touching what they hold.
TEST(OsMemory, PrefaultMapsTheWholePagesInsideTheRangeAndKeepsTheirBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = 16;
  auto* block = static_cast<uint8_t*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  block[3 * page + 5] = 0x5A;  // one page already in, with a byte to keep
  // From the middle of page 2 to the middle of page 12: pages 3 to 11 are whole.
  os::PrefaultForWrite(block + 2 * page + page / 2, 10 * page);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(block, pages * page, resident.data()), 0);
  for (size_t i = 0; i < pages; ++i) {
    EXPECT_EQ((resident[i] & 1) != 0, i >= 3 && i <= 11) << "page " << i;
  }
  EXPECT_EQ(block[3 * page + 5], 0x5A);
  EXPECT_EQ(block[7 * page], 0);
  munmap(block, pages * page);
}

// An empty or relative entry of PATH names whatever folder the game is in:
// an opener lying there is never started.
TEST(ShellOpener, IsSoughtOnlyInAbsoluteFoldersOfThePath) {
  char pattern[] = "/tmp/shell_path.XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string marker = folder + "/ran";
  for (const std::string& dir : {folder, folder + "/bin"}) {
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\ntouch '" << marker << "'\n";
    chmod((dir + "/xdg-open").c_str(), 0700);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  ASSERT_EQ(chdir(folder.c_str()), 0);
  for (const char* path : {":/nonexistent", "/nonexistent::", ".", "bin"}) {
    setenv("PATH", path, 1);
    EXPECT_FALSE(shell::OpenUrl("https://morvath.example/")) << path;
  }
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(folder);
}

// A system that cannot make the thread which would wait for the child refuses
// the launch as a reported failure: nothing escapes the layer and no child is
// left that nobody reaps. The next launch works again.
TEST(ShellOpener, NoThreadToWaitForTheChildFailsTheLaunch) {
  char pattern[] = "/tmp/shell_reaper.XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string marker = folder + "/ran";
  const std::string program = folder + "/opener";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << marker << "'\n";
  chmod(program.c_str(), 0700);
  static std::string logged;
  logged.clear();
  shell::SetLogSink([](const char* line) { logged += line; });

  shell::SetReaperStartFailsForTest(true);
  bool started = true;
  EXPECT_NO_THROW(started = shell::SpawnDetached(program, {}));
  shell::SetReaperStartFailsForTest(false);
  EXPECT_FALSE(started);
  EXPECT_NE(logged.find("cannot start " + program), std::string::npos) << logged;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));

  EXPECT_TRUE(shell::SpawnDetached(program, {}));
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  shell::SetLogSink(nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
