// Text and binary file handles and the file-system built-ins over the sandbox.
#include "io/file_builtins.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/console.h"
#include "core/ref_kind.h"
#include "io_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::I32;
using testvalues::Num;
using testvalues::RaisedDuring;
using testvalues::Str;

// Calls the text, binary and file-system built-ins by their script names and checks three things:
// the value returned, the errors raised or logged, and the files left on disk. Each test gets its
// own sandbox tree, with a bundle folder that ships with the game, a save area that takes the
// writes, and a folder outside both that must stay untouched. The function table, the debug
// console pointer and the file handles are process-wide, so SetUp installs them and TearDown puts
// them back. Tests open handles from a clean table and may leave some open when they end.
class FileBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    File_RegisterBuiltins();
    FileSystem_RegisterBuiltins();
    // The old console is kept because the capturing one is a fixture member; the global would
    // dangle after the test if TearDown did not put the old one back.
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    g_pDebugConsole = saved;
    File_Finalise();
    File_RegisterBuiltins();  // drops open text files
    Function_FreeTable();
  }
  // Takes over the value: the text is copied out before the reference is released, so a result may
  // be passed here once and not used afterwards.
  static std::string Text(RValue v) {
    std::string s = RValue_GetStringOrEmpty(&v);
    RValue_FreeIfCounted(&v);
    return s;
  }
  // Reads the number without checking the kind and releases nothing, so it suits numeric results
  // and not strings.
  static double N(RValue v) { return v.real; }

  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(FileBuiltinsTest, TextReading) {
  // Mixes CRLF and bare LF endings, so the reads below show that each line keeps the ending it has
  // in the file.
  SandboxTree::Write(tree.Game() + "lines.txt", "1.2.3\r\nab\ncd\r\n3 4\n");
  const double h = N(Call("file_text_open_read", {Str("lines.txt")}));
  ASSERT_GE(h, 1);
  EXPECT_EQ(Text(Call("file_text_readln", {Num(h)})), "1.2.3\r\n");
  EXPECT_EQ(Text(Call("file_text_read_string", {Num(h)})), "ab");
  EXPECT_EQ(N(Call("file_text_eoln", {Num(h)})), 1);
  EXPECT_EQ(Text(Call("file_text_read_string", {Num(h)})), "");  // stays at the line end
  // The string read consumed "ab" but stopped before the line end, so the rest of this line is
  // just its newline.
  EXPECT_EQ(Text(Call("file_text_readln", {Num(h)})), "\n");
  EXPECT_EQ(Text(Call("file_text_readln", {Num(h)})), "cd\r\n");
  // Reading a number stops right after it and the next read skips the blank, so "3 4" gives 3,
  // then 4, and leaves the newline for readln.
  EXPECT_EQ(N(Call("file_text_read_real", {Num(h)})), 3);
  EXPECT_EQ(N(Call("file_text_read_real", {Num(h)})), 4);
  EXPECT_EQ(Text(Call("file_text_readln", {Num(h)})), "\n");
  EXPECT_EQ(N(Call("file_text_eof", {Num(h)})), 1);
  EXPECT_EQ(Text(Call("file_text_readln", {Num(h)})), "");
  EXPECT_EQ(N(Call("file_text_close", {Num(h)})), 0);  // a read file writes nothing

  EXPECT_EQ(N(Call("file_text_open_read", {Str("missing.txt")})), -1);
  EXPECT_TRUE(console.Has("ERROR!!! :: Failed to open file: missing.txt"));
  // A handle over a string reads like one over a file and is closed the same way.
  const double s = N(Call("file_text_open_from_string", {Str("x y")}));
  EXPECT_EQ(Text(Call("file_text_read_string", {Num(s)})), "x y");
  EXPECT_EQ(N(Call("file_text_close", {Num(s)})), 0);
}

TEST_F(FileBuiltinsTest, TextWritingGoesToTheSaveAreaAtTheClose) {
  const double h = N(Call("file_text_open_write", {Str("out/v.txt")}));
  Call("file_text_write_string", {Num(h), Str("a")});
  Call("file_text_writeln", {Num(h)});
  Call("file_text_write_real", {Num(h), Num(0.5)});
  // Each number is followed by one space, which is why the file checked below ends in a blank
  // after 1e+20.
  Call("file_text_write_real", {Num(h), Num(1e20)});
  // Read answers "<missing>" for a file that is not there: the text is held in memory until the
  // close, whose result of 1 reports the write.
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/v.txt"), "<missing>");
  EXPECT_EQ(N(Call("file_text_close", {Num(h)})), 1);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/v.txt"), "a\r\n0.5 1e+20 ");

  SandboxTree::Write(tree.Game() + "log.txt", "shipped\n");
  // Appending starts from the bundle's text but saves to the save area, so the result there is the
  // whole file and the shipped one keeps its contents.
  const double a = N(Call("file_text_open_append", {Str("log.txt")}));
  Call("file_text_write_string", {Num(a), Str("more")});
  EXPECT_EQ(N(Call("file_text_close", {Num(a)})), 1);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "log.txt"), "shipped\nmore");
  EXPECT_EQ(SandboxTree::Read(tree.Game() + "log.txt"), "shipped\n");

  // A refused path does not show at the open; the script learns of it from the 0 that the close
  // returns.
  const double refused = N(Call("file_text_open_write", {Str("/etc/vdk_never.txt")}));
  EXPECT_GE(refused, 1);  // still a handle
  Call("file_text_write_string", {Num(refused), Str("x")});
  EXPECT_EQ(N(Call("file_text_close", {Num(refused)})), 0);
}

TEST_F(FileBuiltinsTest, HandleMisuseAndExhaustion) {
  std::vector<std::string> raised = RaisedDuring([] {
    Call("file_text_read_string", {Num(3)});
    Call("file_text_write_string", {Num(40), Str("x")});
    Call("file_text_close", {Num(0)});
    EXPECT_EQ(N(Call("file_text_close", {Num(5)})), 0);  // in range, not open: quiet
    Call("file_bin_close", {Num(2)});
    Call("file_bin_rewrite", {Num(2)});
    Call("file_bin_size", {Num(2)});
  });
  // Seven calls give six messages, in call order, because closing slot 5 adds none.
  EXPECT_EQ(raised, (std::vector<std::string>{
                        "File is not opened for reading.", "File not opened for writing.",
                        "Trying to close text file that has not been opened.", "Trying to close unopened file.",
                        "Trying to rewrite unopened file.", "File is not opened."}));
  // Handles count up from 1 and slot 0 is not given out, so this fills the table exactly. It
  // relies on no text file being open yet, and leaves the handles for TearDown to drop.
  for (int i = 1; i < kFileHandleSlots; ++i) EXPECT_EQ(N(Call("file_text_open_from_string", {Str("")})), i);
  raised = RaisedDuring([] { EXPECT_EQ(N(Call("file_text_open_from_string", {Str("")})), -1); });
  EXPECT_EQ(raised, (std::vector<std::string>{"Cannot open another file (maximum exceeded)."}));
  EXPECT_EQ(N(Call("file_text_open_from_string", {Num(3)})), -1);  // full, and not a text
}

TEST_F(FileBuiltinsTest, BinaryFiles) {
  SandboxTree::Write(tree.Game() + "data.bin", std::string("\x01\x02\x03", 3));
  const double r = N(Call("file_bin_open", {Str("data.bin"), Num(0)}));
  ASSERT_GE(r, 1);
  EXPECT_EQ(N(Call("file_bin_size", {Num(r)})), 3);
  // Offset 2 is the last of three bytes. Reading it moves the position to the end, so the next
  // read has nothing left and raises an error.
  Call("file_bin_seek", {Num(r), Num(2)});
  EXPECT_EQ(N(Call("file_bin_read_byte", {Num(r)})), 3);
  Call("file_bin_write_byte", {Num(r), Num(9)});  // read-only: silently nothing
  std::vector<std::string> raised = RaisedDuring([&] { Call("file_bin_read_byte", {Num(r)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"Error reading byte."}));
  EXPECT_EQ(N(Call("file_bin_close", {Num(r)})), 0);

  // Mode 2 reads and writes, starting from the bundle's three bytes; the changed copy goes to the
  // save area at the close.
  const double rw = N(Call("file_bin_open", {Str("data.bin"), Num(2)}));
  // Seeking past the end is allowed. Writing at offset 5 of a three-byte file fills offsets 3 and
  // 4 with zeros, giving six bytes.
  Call("file_bin_seek", {Num(rw), Num(5)});
  // Only the low eight bits are stored: 0x1FF is written as 0xFF.
  Call("file_bin_write_byte", {Num(rw), Num(0x1FF)});
  EXPECT_EQ(N(Call("file_bin_position", {Num(rw)})), 6);
  EXPECT_EQ(N(Call("file_bin_close", {Num(rw)})), 1);
  // The length is given because the zeros in the middle would otherwise end the literal after
  // three bytes.
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "data.bin"), std::string("\x01\x02\x03\0\0\xFF", 6));

  const double w = N(Call("file_bin_open", {Str("data.bin"), Num(1)}));  // starts empty
  EXPECT_EQ(N(Call("file_bin_close", {Num(w)})), 1);
  // An empty string, not "<missing>", shows that the close wrote an empty file over the six bytes
  // saved before.
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "data.bin"), "");
  EXPECT_EQ(N(Call("file_bin_open", {Str("nothing.bin"), Num(0)})), -1);
  EXPECT_TRUE(console.Has("Error opening binary file nothing.bin"));
}

TEST_F(FileBuiltinsTest, FilesOverlayTheBundle) {
  SandboxTree::Write(tree.Game() + "a.txt", "shipped");
  EXPECT_EQ(N(Call("file_exists", {Str("a.txt")})), 1);
  EXPECT_EQ(N(Call("file_exists", {Str("b.txt")})), 0);
  EXPECT_EQ(Call("file_delete", {Str("a.txt")}).real, 0);  // only in the bundle: kept
  EXPECT_EQ(Call("file_rename", {Str("a.txt"), Str("c.txt")}).real, 0);
  EXPECT_EQ(SandboxTree::Read(tree.Game() + "a.txt"), "shipped");
  // The same name on both sides is not a copy onto itself: the source is found in the bundle and
  // the target lies in the save area.
  EXPECT_EQ(N(Call("file_copy", {Str("a.txt"), Str("a.txt")})), 0);  // into the save area
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "a.txt"), "shipped");
  // The rename refused above works now, because the save area holds a copy of its own.
  EXPECT_EQ(Call("file_rename", {Str("a.txt"), Str("c.txt")}).real, 1);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "c.txt"), "shipped");
  EXPECT_EQ(Call("file_delete", {Str("c.txt")}).real, 1);
  EXPECT_EQ(N(Call("file_copy", {Str("none.txt"), Str("x.txt")})), -1);
  EXPECT_TRUE(console.Has("Unable to open source file none.txt"));
}

TEST_F(FileBuiltinsTest, FoldersAndDestroyStaysInsideTheTree) {
  EXPECT_EQ(Call("directory_create", {Str("one/two")}).real, 1);
  EXPECT_EQ(N(Call("directory_exists", {Str("one/two")})), 1);
  SandboxTree::Write(tree.Elsewhere() + "precious.txt", "keep");
  // The link sits inside the tree about to be destroyed. Destroying must remove the link itself
  // and not descend into the folder it points to.
  ASSERT_EQ(symlink(tree.Elsewhere().c_str(), (tree.Save() + "one/two/link").c_str()), 0);
  Call("directory_destroy", {Str("one")});
  EXPECT_EQ(N(Call("directory_exists", {Str("one")})), 0);
  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "precious.txt"), "keep");
  Call("directory_destroy", {Str("../elsewhere")});  // refused by the write rules
  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "precious.txt"), "keep");
}

// A name that stands for the save area itself, or a folder above it, never
// empties or moves it: only a folder below the area is the game's to take away.
TEST_F(FileBuiltinsTest, DestroyNeverTakesTheSaveAreaOrWhatHoldsIt) {
  SandboxTree::Write(tree.Save() + "keep/saved.txt", "mine");
  SandboxTree::Write(tree.Elsewhere() + "precious.txt", "keep");
  std::string area = tree.Save();
  // Save() ends in a slash. Dropping it gives the second spelling of the absolute path, so the
  // list covers both.
  area.pop_back();
  // Each spelling resolves to the save area or the folder above it: "keep/.." leads back to the
  // area although it starts with a real subfolder.
  for (const std::string& name : {std::string("."), std::string("./"), std::string(".."), std::string("keep/.."),
                                   std::string("keep/../."), std::string("keep/./.."), area, tree.Save(),
                                   area + "/.", area + "/keep/.."}) {
    SCOPED_TRACE(name);
    Call("directory_destroy", {Str(name.c_str())});
    EXPECT_EQ(Call("file_rename", {Str(name.c_str()), Str("moved")}).real, 0);
    EXPECT_EQ(SandboxTree::Read(tree.Save() + "keep/saved.txt"), "mine");
    EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "precious.txt"), "keep");
  }
  // A real subfolder is still destroyed with a slash at the end, so the refusals above do not come
  // from the spelling alone.
  Call("directory_destroy", {Str("keep/")});
  EXPECT_EQ(N(Call("directory_exists", {Str("keep")})), 0);
}

TEST_F(FileBuiltinsTest, FileSearchListsTheSaveAreaFirstAndEachNameOnce) {
  SandboxTree::Write(tree.Save() + "b.txt", "");
  SandboxTree::Write(tree.Save() + "same.txt", "");
  SandboxTree::Write(tree.Game() + "a.txt", "");
  SandboxTree::Write(tree.Game() + "same.txt", "");
  SandboxTree::Write(tree.Game() + "skip.bin", "");
  // A folder whose name fits the mask, to show that the mask alone does not let it into a plain
  // file search.
  std::filesystem::create_directories(tree.Game() + "folder.txt");
  std::vector<std::string> names;
  // An empty name ends the listing. The search state is shared, since file_find_next takes no
  // handle, so each search is closed before the next begins.
  for (std::string n = Text(Call("file_find_first", {Str("*.txt"), Num(0)})); !n.empty();
       n = Text(Call("file_find_next", {}))) {
    names.push_back(n);
  }
  // same.txt exists in both places but is listed once, with the save area's names; a.txt follows
  // from the bundle, and skip.bin fails the mask.
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "same.txt", "a.txt"}));
  EXPECT_EQ(Text(Call("file_find_next", {})), "");
  Call("file_find_close", {});
  // Asking for folders (16) lists them as well as the files.
  names.clear();
  for (std::string n = Text(Call("file_find_first", {Str("*.txt"), Num(16)})); !n.empty();
       n = Text(Call("file_find_next", {}))) {
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "same.txt", "a.txt", "folder.txt"}));
  Call("file_find_close", {});
  // Attributes past the integer range (NaN too) are the processor's INT32_MIN.
  const std::string lowest = Text(Call("file_find_first", {Str("*.*"), Num(-2147483648.0)}));
  Call("file_find_close", {});
  for (double far : {1e300, -1e300, std::nan("")}) {
    EXPECT_EQ(Text(Call("file_find_first", {Str("*.*"), Num(far)})), lowest) << far;
    Call("file_find_close", {});
  }
}

TEST_F(FileBuiltinsTest, Attributes) {
  SandboxTree::Write(tree.Save() + "ro.txt", "");
  chmod((tree.Save() + "ro.txt").c_str(), 0444);
  const bool root = geteuid() == 0;  // root may write anything: no read-only bit
  EXPECT_EQ(N(Call("file_attributes", {Str("ro.txt"), Num(1)})), root ? 0 : 1);
  EXPECT_EQ(N(Call("file_attributes", {Str("ro.txt"), Num(2)})), 0);
  // The result is the file's attributes masked by the argument, so a set bit comes back as its own
  // value, 32, and not as 1.
  EXPECT_EQ(N(Call("file_attributes", {Str("ro.txt"), Num(32)})), 32);
  EXPECT_EQ(N(Call("file_attributes", {Str("nothing"), Num(0x37)})), 0);
}

TEST_F(FileBuiltinsTest, FileNames) {
  SandboxTree::Write(tree.Game() + "found.txt", "");
  struct Case {
    const char* builtin;
    const char* name;
    // An owned string, because some expected values are built from tree.root and a pointer into
    // such a temporary would dangle.
    std::string expected;
  } cases[] = {
      {"filename_path", "C:\\x\\y.txt", "C:\\x\\"},
      {"filename_dir", "C:\\x\\y.txt", "C:\\x"},
      {"filename_dir", "found.txt", tree.root + "/game"},
      {"filename_path", "found.txt", tree.root + "/game/"},
      {"filename_dir", "lost.txt", ""},
      {"filename_path", "", ""},
      {"filename_name", "a/b/c.png", "c.png"},
      {"filename_ext", "a.b/c", ".b/c"},
      {"filename_drive", "C:\\x", ""},
  };
  // The path keeps its last separator and the dir drops it. A bare name is looked up on disk, so
  // found.txt gives the bundle folder and lost.txt gives nothing. The extension starts at the last
  // dot even when that dot is in a folder name, as ".b/c" shows.
  for (const Case& c : cases) EXPECT_EQ(Text(Call(c.builtin, {Str(c.name)})), c.expected) << c.builtin << " " << c.name;
  struct Change {
    const char* name;
    const char* ext;
    const char* expected;
  } changes[] = {{"a.txt", "ini", "aini"}, {"a.txt", ".ini", "a.ini"}, {"a", "ini", "a.ini"}, {"a", "", "a"}};
  for (const Change& c : changes) {
    EXPECT_EQ(Text(Call("filename_change_ext", {Str(c.name), Str(c.ext)})), c.expected) << c.name << c.ext;
  }
}

TEST_F(FileBuiltinsTest, ParametersEnvironmentAndCsv) {
  Parameter_SetList({"launcher", "-game", "data.win"});
  EXPECT_EQ(N(Call("parameter_count", {})), 3);
  EXPECT_EQ(Text(Call("parameter_string", {Num(1)})), "-game");
  // With three parameters the valid indexes are 0 to 2; one past the end and a negative one both
  // give empty text, while the C++ accessor below answers null.
  EXPECT_EQ(Text(Call("parameter_string", {Num(3)})), "");
  EXPECT_EQ(Text(Call("parameter_string", {Num(-1)})), "");
  EXPECT_EQ(Parameter_GetCopy(3), nullptr);
  Parameter_SetList({});
  setenv("VDK_IO_TEST_VAR", "value", 1);
  EXPECT_EQ(Text(Call("environment_get_variable", {Str("VDK_IO_TEST_VAR")})), "value");
  EXPECT_EQ(Text(Call("environment_get_variable", {Str("VDK_IO_TEST_UNSET")})), "");
  unsetenv("VDK_IO_TEST_VAR");

  SandboxTree::Write(tree.Game() + "t.csv", "a,b\n");
  // Static, so the lambda can reach it without a capture and still be passed as a plain function
  // pointer.
  static std::string seen;
  File_SetCsvLoadGrid([](const char* path) {
    seen = path;
    return 4;
  });
  RValue grid = Call("load_csv", {Str("t.csv")});
  EXPECT_EQ(grid.kind, kValueRef);
  // A reference packs its type into the high 32 bits and the index into the low 32, here the 4
  // returned by the hook.
  EXPECT_EQ(static_cast<int32_t>(grid.i64 >> 32), kRefDsGrid);
  EXPECT_EQ(static_cast<int32_t>(grid.i64), 4);
  // The hook receives the full path already resolved to the bundle, not the name the script gave.
  EXPECT_EQ(seen, tree.Game() + "t.csv");
  EXPECT_EQ(static_cast<int32_t>(Call("load_csv", {Str("none.csv")}).i64), -1);
  std::vector<std::string> raised = RaisedDuring([] { Call("load_csv", {Num(1)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"load_csv - parameter should be a filename"}));
  // The hook is global and would otherwise stay installed for later tests.
  File_SetCsvLoadGrid(nullptr);
}

// Links already inside the save area: every built-in acts on the link itself
// or refuses, and nothing outside is read, written, moved or deleted.
TEST_F(FileBuiltinsTest, LinksInTheSaveAreaLeadNowhere) {
  SandboxTree::Write(tree.Elsewhere() + "secret.txt", "outside");
  SandboxTree::Write(tree.Elsewhere() + "sub/keep.txt", "keep");
  ASSERT_EQ(symlink(tree.Elsewhere().c_str(), (tree.Save() + "link").c_str()), 0);
  // An ordinary file as the source, so the refusals below come from the link in the target path.
  SandboxTree::Write(tree.Save() + "mine.txt", "mine");
  EXPECT_EQ(N(Call("file_exists", {Str("link/secret.txt")})), 0);
  EXPECT_EQ(N(Call("file_copy", {Str("link/secret.txt"), Str("copy.txt")})), -1);
  // A refused copy must not leave an empty or partial target behind either.
  EXPECT_FALSE(std::filesystem::exists(tree.Save() + "copy.txt"));
  EXPECT_EQ(N(Call("file_copy", {Str("mine.txt"), Str("link/copied.txt")})), -1);
  EXPECT_EQ(Call("file_rename", {Str("mine.txt"), Str("link/moved.txt")}).real, 0);
  EXPECT_EQ(Call("file_delete", {Str("link/secret.txt")}).real, 0);
  EXPECT_EQ(Call("directory_create", {Str("link/made")}).real, 0);
  EXPECT_EQ(N(Call("directory_exists", {Str("link/sub")})), 0);
  Call("directory_destroy", {Str("link/sub")});
  EXPECT_EQ(N(Call("file_attributes", {Str("link/secret.txt"), Num(0x37)})), 0);
  EXPECT_EQ(Text(Call("file_find_first", {Str("link/*"), Num(16)})), "");
  Call("file_find_close", {});
  // As with other refused paths, opening through the link still gives a handle, and the close
  // reports 0; the binary file below behaves alike.
  const double h = N(Call("file_text_open_write", {Str("link/t.txt")}));
  ASSERT_GE(h, 1);
  Call("file_text_write_string", {Num(h), Str("x")});
  EXPECT_EQ(N(Call("file_text_close", {Num(h)})), 0);
  const double b = N(Call("file_bin_open", {Str("link/b.bin"), Num(1)}));
  ASSERT_GE(b, 1);
  Call("file_bin_write_byte", {Num(b), Num(65)});
  EXPECT_EQ(N(Call("file_bin_close", {Num(b)})), 0);

  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "secret.txt"), "outside");
  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "sub/keep.txt"), "keep");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "mine.txt"), "mine");
  std::vector<std::string> outside;
  // Listing the whole outside folder also catches additions, such as copied.txt, made or b.bin,
  // which the content checks above would miss.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree.Elsewhere())) {
    outside.push_back(e.path().lexically_relative(tree.Elsewhere()).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"secret.txt", "sub", "sub/keep.txt"}));
}

TEST_F(FileBuiltinsTest, CopyAndRenameToTheLongestLegalName) {
  // 255 bytes is the usual limit for one file name on Linux, so a copy that first wrote to this
  // name plus a suffix would fail.
  const std::string longName = std::string(255, 'c');
  SandboxTree::Write(tree.Save() + "a.txt", "data");
  EXPECT_EQ(N(Call("file_copy", {Str("a.txt"), Str(longName.c_str())})), 0);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + longName), "data");
  EXPECT_EQ(N(Call("file_copy", {Str("a.txt"), Str(longName.c_str())})), 0);  // replaced whole
  // Only a.txt and the copy may remain; a leftover temporary file would make the count three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save()), std::filesystem::directory_iterator()),
            2);
}

}  // namespace
