// Directory creation and deletion, name splitting, and the temporary and cache
// folders.
#include "io/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/runner_state.h"
#include "io/load_save.h"
#include "io_fixture.h"

namespace {

using iotest::SandboxTree;

TEST(Directory, CreateMakesEveryMissingLevel) {
  SandboxTree tree;
  // None of the three levels exists yet, and the name ends in a separator, which must not count as
  // a further, empty level.
  const std::string deep = tree.Elsewhere() + "one/two/three/";
  EXPECT_TRUE(Directory_Create(deep.c_str()));
  EXPECT_TRUE(LoadSave_DirectoryExists((tree.Elsewhere() + "one/two/three").c_str()));
  EXPECT_TRUE(Directory_Create(deep.c_str()));  // already there
  EXPECT_FALSE(Directory_Create(""));
  EXPECT_FALSE(Directory_Create(nullptr));
  SandboxTree::Write(tree.Elsewhere() + "file", "x");
  // A plain file stands where a parent folder is needed, so no folder can be made below it.
  EXPECT_FALSE(Directory_Create((tree.Elsewhere() + "file/sub").c_str()));
}

TEST(Directory, DeleteTreeNeverFollowsLinks) {
  SandboxTree tree;
  const std::string victim = tree.Elsewhere() + "keep/precious.txt";
  SandboxTree::Write(victim, "keep me");
  const std::string doomed = tree.Save() + "doomed/";
  SandboxTree::Write(doomed + "a/b/file.txt", "x");
  SandboxTree::Write(doomed + "readonly.txt", "x");
  // On POSIX systems, removing a file needs write permission on its folder, not on the file, so a
  // read-only file must not stop the deletion.
  chmod((doomed + "readonly.txt").c_str(), 0444);
  // The link sits one level down, so the check for links has to hold at each level of the walk and
  // not just at the top. Following it would delete precious.txt outside the tree.
  ASSERT_EQ(symlink((tree.Elsewhere() + "keep").c_str(), (doomed + "a/link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (doomed + "link_to_file").c_str()), 0);
  EXPECT_TRUE(Directory_DeleteTree(doomed.c_str()));
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_EQ(SandboxTree::Read(victim), "keep me");

  // A link named as the tree itself is not entered either.
  const std::string link = tree.Save() + "link";
  // The link is passed without a trailing separator, since with one the system would resolve it to
  // the folder behind it.
  ASSERT_EQ(symlink((tree.Elsewhere() + "keep").c_str(), link.c_str()), 0);
  EXPECT_FALSE(Directory_DeleteTree(link.c_str()));
  EXPECT_EQ(SandboxTree::Read(victim), "keep me");
  EXPECT_FALSE(Directory_DeleteTree(nullptr));
}

TEST(Directory, NameSplitting) {
  struct Case {
    const char* name;
    const char* extension;
    const char* file;
  } cases[] = {
      {"a/b/c.txt", ".txt", "c.txt"},
      {"archive.tar.gz", ".gz", "archive.tar.gz"},
      {"noext", "", "noext"},
      {"dir\\sub\\file.png", ".png", "file.png"},
      {"ends/", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File_GetExtension(c.name), c.extension) << c.name;
    EXPECT_EQ(File_GetName(c.name), c.file) << c.name;
  }
  // The drive is empty even for a name written with a drive letter.
  EXPECT_EQ(File_GetDrive("C:\\x"), "");
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders are remembered once made, so they must be forgotten before a test changes the
    // environment or the project name they are derived from.
    Directory_ResetFolders();
    FileAllowList_Clear();
    savedName = GameHeader_Values().projectName;
    GameHeader_Values().projectName = "vdk_folder_test";
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vdk_tmp_root.XXXXXX";
    tmpRoot = mkdtemp(pattern);
    Set("TMPDIR", tmpRoot.c_str(), &savedTmp);
  }
  void TearDown() override {
    TempDirectory_Delete();
    Directory_ResetFolders();
    FileAllowList_Clear();
    GameHeader_Values().projectName = savedName;
    Restore("TMPDIR", savedTmp);
    Restore("XDG_CACHE_HOME", savedCache);
    Restore("HOME", savedHome);
    std::error_code ignored;
    std::filesystem::remove_all(tmpRoot, ignored);
  }
  static void Set(const char* name, const char* value, std::optional<std::string>* saved) {
    const char* old = std::getenv(name);
    // The old value is copied before the variable is changed, because setenv may invalidate the
    // pointer that getenv returned.
    if (old != nullptr) *saved = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  static void Restore(const char* name, const std::optional<std::string>& saved) {
    if (saved) {
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::string tmpRoot, savedName;
  std::optional<std::string> savedTmp, savedCache, savedHome;
};

TEST_F(FolderTest, TemporaryFolderIsPrivateAndNeverReused) {
  // Another user's folder (here: one already there) under this second's name is skipped.
  const long long now = static_cast<long long>(std::time(nullptr));
  // Three seconds are taken in advance in case the clock moves on before the folder is made. If
  // now is 1000, the names ending in 1000, 1001 and 1002 exist, so the suffix found must be at
  // least 1003.
  for (long long t = now; t < now + 3; ++t) {
    mkdir((tmpRoot + "/vdk_folder_test." + std::to_string(t)).c_str(), 0777);
  }
  TempDirectory_Create();
  ASSERT_NE(TempDirectory_Get(), nullptr);
  const std::string folder = TempDirectory_Get();
  // The folder name ends in a separator, and stoll stops there after reading the digits.
  const long long counter = std::stoll(folder.substr(folder.rfind('.') + 1));
  EXPECT_GE(counter, now + 3);
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(FileAllowList_Contains(FileAllowList_Read(), (folder + "x").c_str()));
  EXPECT_TRUE(FileAllowList_Contains(FileAllowList_Write(), (folder + "x").c_str()));
  EXPECT_EQ(Folder_State().tempFolder.value_or(""), folder);
  TempDirectory_Delete();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(FolderTest, CacheFolderUnderXdgCacheHome) {
  Set("XDG_CACHE_HOME", tmpRoot.c_str(), &savedCache);
  const char* cache = CacheDirectory_Get();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(std::string(cache), tmpRoot + "/vdk_folder_test/");
  EXPECT_TRUE(LoadSave_DirectoryExists(cache));
  // Comparing two const char* values compares addresses, so this shows that the second call
  // returns the same stored text.
  EXPECT_EQ(CacheDirectory_Get(), cache);  // made once
  EXPECT_TRUE(FileAllowList_Contains(FileAllowList_Write(), (std::string(cache) + "f").c_str()));
}

TEST_F(FolderTest, SharedCacheFolderMustBeOursAndPrivate) {
  Set("XDG_CACHE_HOME", nullptr, &savedCache);
  // With neither variable set, the cache folder goes into the temporary root, where other users
  // could also create names. Its name therefore carries the effective user id.
  Set("HOME", nullptr, &savedHome);
  // Planted beforehand with an open mode: refused.
  const std::string planted = tmpRoot + "/vdk_folder_test-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so chmod is needed to make the folder really
  // open to everyone.
  chmod(planted.c_str(), 0777);
  EXPECT_EQ(CacheDirectory_Get(), nullptr);
  // A link planted in its place: refused as well.
  rmdir(planted.c_str());
  // The link leads to a folder that is ours and has mode 0700, as mkdtemp makes it. Its target
  // would pass the owner and mode checks, so the refusal has to come from looking at the link
  // itself.
  ASSERT_EQ(symlink(tmpRoot.c_str(), planted.c_str()), 0);
  EXPECT_EQ(CacheDirectory_Get(), nullptr);
  unlink(planted.c_str());
  // The earlier refusals were not remembered: once the name is free, the same call makes the
  // folder.
  const char* cache = CacheDirectory_Get();
  ASSERT_NE(cache, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(cache, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FolderTest, NoGameNameNoCacheButATemporaryFolder) {
  // The cache folder is named after the project alone, so an empty name leaves nothing to build it
  // from. The temporary folder uses a fixed name instead.
  GameHeader_Values().projectName = "";
  EXPECT_EQ(CacheDirectory_Get(), nullptr);
  TempDirectory_Create();
  ASSERT_NE(TempDirectory_Get(), nullptr);
  EXPECT_NE(std::string(TempDirectory_Get()).find("/Vandrel."), std::string::npos);
}

}  // namespace
