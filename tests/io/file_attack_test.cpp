// The file layer fed places that are not plain files: every read entry point
// must come back at once with its failure value, never wait on the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "io/file_builtins.h"
#include "io/ini_file.h"
#include "io/load_save.h"
#include "io/zip.h"
#include "io_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::Num;
using testvalues::Str;

class FileAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    File_RegisterBuiltins();
    FileSystem_RegisterBuiltins();
    Ini_RegisterBuiltins();
    Zip_RegisterBuiltins();
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    g_pDebugConsole = saved;
    Ini_Reset();
    File_Finalise();
    Function_FreeTable();
    File_RegisterBuiltins();  // drops open text files
    Function_FreeTable();
  }
  // A named pipe in the save area nobody writes to: opening it for reading
  // without care waits for a writer that never comes.
  void MakePipe(const std::string& name) { ASSERT_EQ(mkfifo((tree.Save() + name).c_str(), 0600), 0); }

  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(FileAttackTest, APipeInTheSaveAreaIsRefusedByEveryReader) {
  MakePipe("pipe");
  int32_t size = 7;
  EXPECT_EQ(LoadSave_ReadSaveFile("pipe", &size), nullptr);
  EXPECT_EQ(LoadSave_ReadWholeFile((tree.Save() + "pipe").c_str(), &size), nullptr);
  EXPECT_EQ(LoadSave_fopenUTF8((tree.Save() + "pipe").c_str(), "rb"), nullptr);

  EXPECT_EQ(Call("file_text_open_read", {Str("pipe")}).real, -1);
  EXPECT_EQ(Call("file_bin_open", {Str("pipe"), Num(0)}).real, -1);
  EXPECT_EQ(Call("file_copy", {Str("pipe"), Str("copy.txt")}).real, -1);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "copy.txt"), "<missing>");
  EXPECT_EQ(Call("zip_unzip", {Str("pipe"), Str("out")}).real, 0);

  Call("ini_open", {Str("pipe")});
  RValue value = Call("ini_read_string", {Str("s"), Str("k"), Str("fallback")});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&value), "fallback");
  RValue_FreeIfCounted(&value);
}

TEST_F(FileAttackTest, WritingOverAPipeReplacesItWithAFile) {
  // Writers never open the name itself: the pipe is swapped for a whole file.
  MakePipe("pipe");
  const double h = Call("file_text_open_write", {Str("pipe")}).real;
  ASSERT_GE(h, 1);
  Call("file_text_write_string", {Num(h), Str("saved")});
  EXPECT_EQ(Call("file_text_close", {Num(h)}).real, 1);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "pipe"), "saved");
}

// A name ending in a separator names a folder: no writer may make a file of
// its last name, and no reader may take the file of that name for it.
TEST_F(FileAttackTest, ANameEndingInASeparatorIsNeverAFile) {
  SandboxTree::Write(tree.Save() + "a.txt", "mine");
  const std::string made = tree.Save() + "made";
  EXPECT_EQ(Call("file_exists", {Str("a.txt/")}).real, 0);
  EXPECT_EQ(Call("file_text_open_read", {Str("a.txt/")}).real, -1);
  EXPECT_EQ(Call("file_bin_open", {Str("a.txt/"), Num(0)}).real, -1);
  EXPECT_EQ(Call("file_delete", {Str("a.txt/")}).real, 0);
  int32_t size = 0;
  EXPECT_EQ(LoadSave_ReadSaveFile("a.txt/", &size), nullptr);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "a.txt"), "mine");

  double h = Call("file_text_open_write", {Str("made/")}).real;
  ASSERT_GE(h, 1);
  Call("file_text_write_string", {Num(h), Str("x")});
  EXPECT_EQ(Call("file_text_close", {Num(h)}).real, 0);
  h = Call("file_bin_open", {Str("made/"), Num(1)}).real;
  ASSERT_GE(h, 1);
  Call("file_bin_write_byte", {Num(h), Num(65)});
  EXPECT_EQ(Call("file_bin_close", {Num(h)}).real, 0);
  EXPECT_EQ(Call("file_copy", {Str("a.txt"), Str("made/")}).real, -1);
  EXPECT_EQ(Call("file_rename", {Str("a.txt"), Str("made/")}).real, 0);
  Call("ini_open", {Str("made/")});
  Call("ini_write_string", {Str("s"), Str("k"), Str("v")});
  Call("ini_close", {});
  EXPECT_FALSE(LoadSave_WriteSaveFile("made/", "x", 1));
  EXPECT_EQ(SandboxTree::Read(made), "<missing>");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "a.txt"), "mine");
}

// Modes an archive records for its entries: the owner keeps reading and
// replacing every file, and no other user gains the right to change one.
TEST_F(FileAttackTest, UnpackedModesNeverOpenFilesToOthersNorCloseThemToTheOwner) {
  const std::pair<mode_t, mode_t> cases[] = {
      {0777, 0755}, {0666, 0644}, {0200, 0600}, {0007, 0605}, {0444, 0644}, {0750, 0750},
  };
  int error = 0;
  zip_t* z = zip_open((tree.Save() + "m.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [recorded, expected] : cases) {
    const std::string name = std::to_string(recorded);
    zip_source_t* source = zip_source_buffer(z, "x", 1, 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0100000 | recorded) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_EQ(Call("zip_unzip", {Str("m.zip"), Str("out")}).real, 6);
  for (const auto& [recorded, expected] : cases) {
    struct stat st {};
    ASSERT_EQ(stat((tree.Save() + "out/" + std::to_string(recorded)).c_str(), &st), 0) << recorded;
    EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << recorded;
  }
}

// A whole-file write makes its temporary file beside the target. A target
// that names the save area itself, or an allowed folder itself, has its folder
// outside what the write rules grant: such a write fails without making
// anything there, not even for a moment.
TEST_F(FileAttackTest, AWriteAimedAtARootMakesNothingOutsideIt) {
  SandboxTree::Write(tree.Save() + "a.txt", std::string(10000, 'a'));
  std::filesystem::create_directories(tree.Elsewhere() + "granted");
  FileAllowList_Add(FileAllowList_Write(), (tree.Elsewhere() + "granted").c_str(), true);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& folder : {tree.root, tree.Elsewhere()}) {
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  const std::string area = tree.root + "/save";
  for (const std::string& target : {area, std::string("."), std::string("sub/.."), tree.Elsewhere() + "granted"}) {
    EXPECT_EQ(Call("file_copy", {Str("a.txt"), Str(target.c_str())}).real, -1) << target;
    EXPECT_FALSE(LoadSave_WriteSaveFile(target.c_str(), "x", 1)) << target;
  }
  alignas(inotify_event) char events[4096];
  const ssize_t n = read(watch, events, sizeof events);
  std::string made;
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    made += std::string(e->len > 0 ? e->name : "") + " ";
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  EXPECT_EQ(made, "");
  close(watch);

  // The same names one level down are ordinary targets.
  EXPECT_EQ(Call("file_copy", {Str("a.txt"), Str((tree.Elsewhere() + "granted/b.txt").c_str())}).real, 0);
  EXPECT_EQ(Call("file_copy", {Str("a.txt"), Str("sub/b.txt")}).real, 0);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "sub/b.txt"), std::string(10000, 'a'));
}

}  // namespace
