// The sandbox's read and write rules, its allow-lists and whole-file
// operations, over a private folder tree whose game folder is the current one.
#include "io/load_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "base/console.h"
#include "core/memory_manager.h"
#include "io_fixture.h"
#include "support/capture_console.h"

namespace {

using namespace iotest;

// Gives each test its own folder tree and a console that records its lines, so that warnings and
// refusals can be checked.
class LoadSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  // The global must stop pointing at the console member before the fixture is destroyed.
  void TearDown() override { g_pDebugConsole = saved; }
  // The resolved path with the tree's root written as "@".
  std::string Short(const std::string& path) const {
    // The tree's root differs between runs. Replacing it with "@" lets the tables hold fixed
    // expected paths.
    if (path.compare(0, tree.root.size(), tree.root) == 0) return "@" + path.substr(tree.root.size());
    return path;
  }

  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST(PathNormalise, FoldsSegmentsAndRefusesDrives) {
  // The rows show a purely textual rule, as none of these paths has to exist. Backslashes count as
  // separators, an absolute name ignores the base, a final slash is kept, and a drive letter or a
  // relative name without a base is refused.
  struct Case {
    const char* base;
    const char* name;
    bool ok;
    const char* out;
  } cases[] = {
      {"/a/b", "c.txt", true, "/a/b/c.txt"},
      {"/a/b", "../c.txt", true, "/a/c.txt"},
      {"/a/b", "../../../../c.txt", true, "/c.txt"},  // never above the root
      {"/a/b", "./x//y/./z", true, "/a/b/x/y/z"},
      {"/a/b", "x\\y\\..\\z", true, "/a/b/x/z"},
      {"/a/b", "/etc/passwd", true, "/etc/passwd"},
      {"/a/b", "dir/", true, "/a/b/dir/"},
      {"/a/b", "C:\\Windows\\x", false, ""},
      {"", "relative", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Path_Normalise(c.base, c.name, &out), c.ok) << c.name;
    // The output is compared only on success; a refused name makes no promise here about it.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

// A prefix matches whole folder names: "/a/bc" is not inside "/a/b", although the characters
// agree. A final slash on the prefix makes no difference, and an empty prefix matches nothing, so
// an empty root cannot let every path through.
TEST(PathPrefix, NeedsASeparatorAfterThePrefix) {
  EXPECT_TRUE(Path_HasPrefix("/a/b", "/a/b"));
  EXPECT_TRUE(Path_HasPrefix("/a/b/c", "/a/b/"));
  EXPECT_TRUE(Path_HasPrefix("/a/b/c", "/a/b"));
  EXPECT_FALSE(Path_HasPrefix("/a/bc", "/a/b"));
  EXPECT_FALSE(Path_HasPrefix("/a/bc", "/a/b/"));
  EXPECT_FALSE(Path_HasPrefix("/a", "/a/b"));
  EXPECT_FALSE(Path_HasPrefix("/a/b", ""));
}

TEST_F(LoadSaveTest, WriteRules) {
  const std::string elsewhere = tree.Elsewhere();
  // Relative names land in the save folder, even with the sandbox off. An absolute path into the
  // game folder is moved to the same name in the save folder, and listing the game folder as
  // writable does not change that but adds a warning. A directory entry has to match whole folder
  // names, while a file entry matches without regard to case, as OUT.txt does for out.txt.
  struct Case {
    bool sandboxOff;
    std::string allowDir, allowFile;  // write allow-list entries ("" for none)
    std::string name;
    int32_t result;
    std::string resolved;  // "@" stands for the tree's root
    const char* log;       // a debug-console line that must appear, or null
  } cases[] = {
      {false, "", "", "notes.txt", 0, "@/save/notes.txt", nullptr},
      {false, "", "", "sub/../notes.txt", 0, "@/save/notes.txt", nullptr},
      {false, "", "", "../../../etc/passwd", -1, "", "Error! not allowing file operation with filename '/etc/passwd'."},
      {false, "", "", tree.Game() + "version.txt", 0, "@/save/version.txt", nullptr},
      {false, "", "", tree.Save() + "x/y.txt", 0, "@/save/x/y.txt", nullptr},
      {false, "", "", elsewhere + "out.txt", -1, "", "Error! not allowing"},
      {false, elsewhere, "", elsewhere + "out.txt", 0, "@/elsewhere/out.txt", nullptr},
      {false, tree.root + "/else", "", elsewhere + "out.txt", -1, "", "Error! not allowing"},  // no bare prefix
      {false, "", elsewhere + "OUT.txt", elsewhere + "out.txt", 0, "@/elsewhere/out.txt", nullptr},
      {false, tree.Game(), "", tree.Game() + "v.txt", 0, "@/save/v.txt", "Warning! Save location - redirected to:"},
      {true, "", "", elsewhere + "out.txt", 0, "@/elsewhere/out.txt", nullptr},
      {true, "", "", "rel.txt", 0, "@/save/rel.txt", nullptr},
      {false, "", "", "", -1, "", nullptr},
      {false, "", "", "C:\\save.txt", -1, "", "Error! not allowing"},
  };
  for (const Case& c : cases) {
    // The allow-lists are shared by the whole process. Without clearing them, a grant from one row
    // would decide the next, and old console lines would satisfy or break the log checks.
    FileAllowList_Clear();
    console.lines.clear();
    LoadSave_SetSandboxOff(c.sandboxOff);
    // The last argument tells a directory entry, which covers what lies below it, from an entry
    // for a single file.
    if (!c.allowDir.empty()) FileAllowList_Add(FileAllowList_Write(), c.allowDir.c_str(), true);
    if (!c.allowFile.empty()) FileAllowList_Add(FileAllowList_Write(), c.allowFile.c_str(), false);
    char out[kLoadSavePathBytes];
    EXPECT_EQ(LoadSave_ResolveSavePath(out, sizeof out, c.name.c_str()), c.result) << c.name;
    EXPECT_EQ(Short(out), c.resolved) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(console.Has(c.log)) << c.name;
    } else {
      // Rows without an expected line also require silence, so an unexpected warning fails the
      // test.
      EXPECT_TRUE(console.lines.empty()) << c.name;
    }
  }
  char out[kLoadSavePathBytes];
  EXPECT_EQ(LoadSave_ResolveSavePath(out, sizeof out, nullptr), -1);
}

TEST_F(LoadSaveTest, ReadRules) {
  // Relative names resolve against the game folder. "../elsewhere/x.txt" leaves it and is refused,
  // unless its folder is on the read list or the sandbox is off.
  struct Case {
    bool sandboxOff;
    std::string allow;  // a read allow-list directory
    std::string name;
    std::string resolved;
  } cases[] = {
      {false, "", "data.txt", "@/game/data.txt"},
      {false, "", tree.Game() + "data.txt", "@/game/data.txt"},
      {false, "", "../elsewhere/x.txt", ""},
      {false, "", "/etc/passwd", ""},
      {false, tree.Elsewhere(), "../elsewhere/x.txt", "@/elsewhere/x.txt"},
      {true, "", "../elsewhere/x.txt", "@/elsewhere/x.txt"},
      {false, "", "C:\\x.txt", ""},
  };
  for (const Case& c : cases) {
    FileAllowList_Clear();
    LoadSave_SetSandboxOff(c.sandboxOff);
    if (!c.allow.empty()) FileAllowList_Add(FileAllowList_Read(), c.allow.c_str(), true);
    char out[kLoadSavePathBytes];
    // A refused read path still returns 0 and is marked by the empty text alone, unlike a refused
    // save path, which returns -1. Callers have to look at the text. Only the null name gives -1
    // here.
    EXPECT_EQ(LoadSave_ResolveBundlePath(out, sizeof out, c.name.c_str()), 0) << c.name;
    EXPECT_EQ(Short(out), c.resolved) << c.name;
  }
  char out[kLoadSavePathBytes];
  EXPECT_EQ(LoadSave_ResolveBundlePath(out, sizeof out, nullptr), -1);
  EXPECT_STREQ(out, "");
}

// Names built from escape spellings: with the sandbox on and no allow-list
// entry, a write path is empty or inside the save area, and a read path is
// empty or inside the bundle folder.
TEST_F(LoadSaveTest, NoSpellingLeavesTheRoots) {
  const char* pieces[] = {"..", ".", "/", "\\", "C:", "a", "save", "game", "..\\..", "//", "x/../..", " ", "~"};
  // A fixed seed gives the same 5000 names in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < n; ++j) {
      name += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      // A slash follows about half of the pieces. The others run into the next piece, which also
      // yields odd names such as "..a" or "C:save".
      if (rng() % 2 != 0) name += "/";
    }
    char out[kLoadSavePathBytes];
    // The return value is ignored because only the resulting path matters: it must be empty or
    // below the save folder.
    LoadSave_ResolveSavePath(out, sizeof out, name.c_str());
    EXPECT_TRUE(out[0] == '\0' || Path_HasPrefix(out, tree.Save())) << name << " -> " << out;
    LoadSave_ResolveBundlePath(out, sizeof out, name.c_str());
    EXPECT_TRUE(out[0] == '\0' || Path_HasPrefix(out, tree.Game())) << name << " -> " << out;
  }
}

TEST_F(LoadSaveTest, PathsThatDoNotFitAreRefusedNotCut) {
  // The name alone has 22 characters and cannot fit into 16 bytes. A shortened path would name a
  // different file, so both functions return -1 and leave an empty string.
  char small[16];
  EXPECT_EQ(LoadSave_ResolveSavePath(small, sizeof small, "a-rather-long-name.txt"), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(LoadSave_ResolveBundlePath(small, sizeof small, "a-rather-long-name.txt"), -1);
  EXPECT_STREQ(small, "");
  const std::string longName(3000, 'n');
  EXPECT_FALSE(LoadSave_WriteSaveFile(longName.c_str(), "x", 1));
}

// Follows one file name through both areas: it exists in the bundle first, then a write creates a
// second file in the save folder, and the shipped one keeps its content.
TEST_F(LoadSaveTest, WholeFileOperationsOverlayTheSaveArea) {
  SandboxTree::Write(tree.Game() + "cfg.txt", "shipped");
  EXPECT_TRUE(LoadSave_BundleFileExists("cfg.txt"));
  EXPECT_FALSE(LoadSave_SaveFileExists("cfg.txt"));
  EXPECT_TRUE(LoadSave_WriteSaveFile("cfg.txt", "mine", 4));
  EXPECT_TRUE(LoadSave_SaveFileExists("cfg.txt"));
  EXPECT_EQ(SandboxTree::Read(tree.Game() + "cfg.txt"), "shipped");  // the bundle is never written
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadSaveFile("cfg.txt", &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 4);
  // The string is built without a length, so it relies on the zero byte after the data. That byte
  // is not part of the reported size of 4.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), "mine");  // zero-terminated
  // The returned buffer belongs to the caller, who releases it with MEM_FREE.
  MEM_FREE(data);
  EXPECT_TRUE(LoadSave_WriteSaveFile("deep/er/file.bin", "", 0));  // parents made; empty file
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "deep/er/file.bin"), "");
  EXPECT_FALSE(LoadSave_WriteSaveFile("/etc/vdk_never.txt", "x", 1));
  EXPECT_TRUE(LoadSave_DeleteSaveFile("cfg.txt"));
  // The shipped cfg.txt is still there, but a delete looks only in the save area, so the second
  // one finds nothing.
  EXPECT_FALSE(LoadSave_DeleteSaveFile("cfg.txt"));
  EXPECT_FALSE(LoadSave_FileExists(tree.Save().c_str()));  // a folder is not a file
  EXPECT_EQ(LoadSave_ReadBundleFile("missing.txt", &size), nullptr);
}

TEST_F(LoadSaveTest, AWriteLeavesNoTemporaryFileBehind) {
  EXPECT_TRUE(LoadSave_WriteSaveFile("a.txt", "1234", 4));
  // The second text is shorter than the first. Writing over the old bytes in place would leave
  // "5634", so the new content has to replace the whole file.
  EXPECT_TRUE(LoadSave_WriteSaveFile("a.txt", "56", 2));
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "a.txt"), "56");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tree.Save())) {
    (void)entry;
    ++files;
  }
  // Counts every entry in the save folder. A leftover temporary file from either write would make
  // it more than one.
  EXPECT_EQ(files, 1);
  struct stat st;
  ASSERT_EQ(stat((tree.Save() + "a.txt").c_str(), &st), 0);
  // 0044 are the read bits for group and others. A temporary file created with owner-only access,
  // as mkstemp does, would keep that mode when renamed over the target.
  EXPECT_NE(st.st_mode & 0044, 0u) << "saves keep the ordinary mode under the umask";
}

// Links already inside the save area or the bundle lead nowhere: every
// operation walks the folders one name at a time and never follows a link.
TEST_F(LoadSaveTest, LinksInsideTheSandboxAreNeverFollowed) {
  SandboxTree::Write(tree.Elsewhere() + "secret.txt", "outside");
  // The links cover both kinds in both areas: a linked folder and a linked file, in the save
  // folder and in the bundle. Their targets exist, so a failure below comes from the link and not
  // from a missing file.
  ASSERT_EQ(symlink(tree.Elsewhere().c_str(), (tree.Save() + "link").c_str()), 0);
  ASSERT_EQ(symlink(tree.Elsewhere().c_str(), (tree.Game() + "link").c_str()), 0);
  ASSERT_EQ(symlink((tree.Elsewhere() + "secret.txt").c_str(), (tree.Save() + "file.txt").c_str()), 0);
  ASSERT_EQ(symlink((tree.Elsewhere() + "secret.txt").c_str(), (tree.Game() + "shipped.txt").c_str()), 0);
  int32_t size = 0;
  EXPECT_FALSE(LoadSave_WriteSaveFile("link/new.txt", "x", 1));
  // This name needs a new parent folder behind the link. The check for "deeper" further down makes
  // sure that creating parents did not go through it either.
  EXPECT_FALSE(LoadSave_WriteSaveFile("link/deeper/new.txt", "x", 1));
  EXPECT_FALSE(LoadSave_SaveFileExists("link/secret.txt"));
  EXPECT_FALSE(LoadSave_BundleFileExists("link/secret.txt"));
  EXPECT_FALSE(LoadSave_SaveFileExists("file.txt"));
  EXPECT_FALSE(LoadSave_BundleFileExists("shipped.txt"));
  EXPECT_EQ(LoadSave_ReadSaveFile("link/secret.txt", &size), nullptr);
  EXPECT_EQ(LoadSave_ReadBundleFile("link/secret.txt", &size), nullptr);
  EXPECT_EQ(LoadSave_ReadSaveFile("file.txt", &size), nullptr);
  EXPECT_EQ(LoadSave_ReadBundleFile("shipped.txt", &size), nullptr);
  EXPECT_FALSE(LoadSave_DeleteSaveFile("link/secret.txt"));
  // Writing over a link replaces the link; its target stays as it was.
  EXPECT_TRUE(LoadSave_WriteSaveFile("file.txt", "mine", 4));
  // Reading back "mine" would also succeed through a followed link, so the test checks that the
  // name is now a regular file and that the target still says "outside".
  EXPECT_FALSE(std::filesystem::is_symlink(tree.Save() + "file.txt"));
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "file.txt"), "mine");
  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "secret.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(tree.Elsewhere() + "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(tree.Elsewhere() + "deeper"));
  // Outside the sandbox's roots (allowed explicitly) the system's resolution stands.
  FileAllowList_Add(FileAllowList_Read(), tree.Elsewhere().c_str(), true);
  FileAllowList_Add(FileAllowList_Write(), tree.Elsewhere().c_str(), true);
  // An absolute name in an allowed folder outside the roots can be read through the save function,
  // once both lists contain that folder.
  uint8_t* data = LoadSave_ReadSaveFile((tree.Elsewhere() + "secret.txt").c_str(), &size);
  ASSERT_NE(data, nullptr);
  MEM_FREE(data);
}

// The longest name a folder holds (255 bytes) saves: the temporary name the
// write goes through does not grow with the target's.
TEST_F(LoadSaveTest, LongestLegalLeafNamesSave) {
  // With a limit of 255 bytes, a temporary name made by adding a suffix to the target's would fail
  // at 255 for any suffix, and at 250 for one longer than five characters.
  for (size_t length : {250u, 255u}) {
    const std::string name = "deep/" + std::string(length, 'n');
    EXPECT_TRUE(LoadSave_WriteSaveFile(name.c_str(), "long", 4)) << length;
    // The second write covers replacing a file that already exists under the long name.
    EXPECT_TRUE(LoadSave_WriteSaveFile(name.c_str(), "again", 5)) << length;
    EXPECT_EQ(SandboxTree::Read(tree.Save() + name), "again");
  }
  // Two names were written, so two entries are expected; a third would be a temporary file left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save() + "deep"),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(LoadSaveTest, AsyncBundleReadCallsBackWithTheData) {
  SandboxTree::Write(tree.Game() + "async.txt", "abc");
  // Lives on the test's stack and is shared with the callback. The lock guards the flag and the
  // data, since the callback may run on another thread.
  struct Result {
    std::mutex lock;
    std::condition_variable done;
    bool called = false;
    std::string data;
  } result;
  ASSERT_TRUE(LoadSave_ReadBundleFileAsync(
      "async.txt",
      [](uint8_t* data, int32_t size, void* user) {
        Result* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->data = data != nullptr ? std::string(reinterpret_cast<char*>(data), size) : "<null>";
        // The callback owns the buffer and frees it after copying the bytes out.
        MEM_FREE(data);
        r->called = true;
        // Notifying while the lock is still held keeps the waiting test from returning, and
        // destroying the condition variable, before this call is done.
        r->done.notify_one();
      },
      &result));
  std::unique_lock<std::mutex> wait(result.lock);
  // The callback may have finished before the wait begins. The test on called covers that case, as
  // well as spurious wake-ups, and the ten seconds keep a lost callback from hanging the run.
  ASSERT_TRUE(result.done.wait_for(wait, std::chrono::seconds(10), [&] { return result.called; }));
  EXPECT_EQ(result.data, "abc");
  // A null name is refused at once through the return value.
  EXPECT_FALSE(LoadSave_ReadBundleFileAsync(nullptr, [](uint8_t*, int32_t, void*) {}, nullptr));
}

}  // namespace
