/*
 * Checks which file names containing '@' are turned into nested paths and which are left where
 * they are. Each test fills a fresh temporary folder, runs Runner_UnflattenFiles over it once,
 * then compares the returned count of moved files with what is on disk. The fixture swaps the
 * global debug console for a capturing one during the test, so refusals can be found in the log.
 */
#include "runner/unflatten.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/console.h"
#include "support/capture_console.h"

namespace fs = std::filesystem;

namespace {

class Unflatten : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vdk_unflatten_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    saved = g_pDebugConsole;
    g_pDebugConsole = &debug;
  }
  void TearDown() override {
    g_pDebugConsole = saved;
    fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  std::string Read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // symlink_status does not follow links, so a link counts as present even if its target is gone.
  bool Exists(const std::string& name) { return fs::exists(fs::symlink_status(dir + "/" + name)); }

  std::string dir;
  CaptureConsole debug;
  tagIConsole* saved = nullptr;
};

TEST_F(Unflatten, NamesBecomeFoldersAndOthersStay) {
  Write("A@B@C.txt", "nested");
  Write("X@Y", "one level");
  Write("plain.txt", "plain");
  Write(".hidden@file", "hidden");
  Write("ro@file", "read-only");
  chmod((dir + "/ro@file").c_str(), 0444);
  fs::create_directory(dir + "/dir@name");

  // Only the two regular, writable, visible files with an '@' count; the folder, the dot file and
  // the read-only file do not.
  EXPECT_EQ(Runner_UnflattenFiles(dir), 2);
  EXPECT_EQ(Read("A/B/C.txt"), "nested");
  EXPECT_EQ(Read("X/Y"), "one level");
  EXPECT_FALSE(Exists("A@B@C.txt"));
  EXPECT_TRUE(Exists("plain.txt"));
  EXPECT_TRUE(Exists(".hidden@file"));
  EXPECT_TRUE(Exists("ro@file"));
  EXPECT_TRUE(fs::is_directory(dir + "/dir@name"));
}

TEST_F(Unflatten, RefusedNamesAreLoggedAndLeftAlone) {
  // These cover an empty first, last and middle part, then "." and ".." as parts.
  for (const char* name : {"@lead", "trail@", "a@@b", "..@escape", "a@.@b", "a@..@b"}) Write(name, "x");
  EXPECT_EQ(Runner_UnflattenFiles(dir), 0);
  for (const char* name : {"@lead", "trail@", "a@@b", "..@escape", "a@.@b", "a@..@b"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_FALSE(Exists("escape"));
  // Followed literally, "..@escape" would land beside the test folder, so the parent is checked as
  // well.
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape"));
  EXPECT_TRUE(debug.Has("Not unflattening"));
}

TEST_F(Unflatten, ExistingTargetIsNeverReplaced) {
  fs::create_directory(dir + "/save");
  Write("save/slot1", "kept");
  Write("save@slot1", "incoming");
  EXPECT_EQ(Runner_UnflattenFiles(dir), 0);
  EXPECT_EQ(Read("save/slot1"), "kept");
  EXPECT_EQ(Read("save@slot1"), "incoming");
}

TEST_F(Unflatten, FolderOnTheWayMustBeARealFolder) {
  // A link named like the first part would lead the file elsewhere.
  char outside[] = "/tmp/vdk_unflatten_out_XXXXXX";
  ASSERT_NE(mkdtemp(outside), nullptr);
  // The link leads to a real, writable folder, so a move through it would succeed if links were
  // followed.
  fs::create_directory_symlink(outside, dir + "/link");
  Write("link@stolen.txt", "x");
  Write("file@inner.txt", "y");
  Write("file", "a plain file where a folder would go");
  EXPECT_EQ(Runner_UnflattenFiles(dir), 0);
  EXPECT_FALSE(fs::exists(fs::path(outside) / "stolen.txt"));
  EXPECT_TRUE(Exists("link@stolen.txt"));
  EXPECT_TRUE(Exists("file@inner.txt"));
  // This folder lies outside dir, and TearDown removes only the link to it.
  fs::remove_all(outside);
}

}  // namespace
