// Asynchronous buffer saves and loads, their groups and the save/load event,
// over a private folder tree and a recording dispatcher.
#include "io/buffer_async.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/console.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "corelib/buffer_table.h"
#include "io/directory.h"
#include "io_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::Num;
using testvalues::Ref;
using testvalues::Str;
using testvalues::RaisedDuring;

// gtest runs TearDown even after a failed ASSERT, and it repeats the resets of SetUp. The function
// table, buffers, request list and hooks are shared by the whole process, so anything left there
// would reach the next test.
class BufferAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    BufferAsync_RegisterBuiltins();
    Buffer_FreeAll();
    BufferAsync_Reset();
    LoadSave_InstallBufferHooks();
    InstallMapHooks();
    InstallRecordingDispatcher();
    DrainRequests();
    // The global is pointed at a member of this fixture, so the old console must be put back
    // before the fixture is destroyed.
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    g_pDebugConsole = savedDebug;
    // Requests go first: a queued load still counts as a user of its buffer, and records own a
    // header map that was made through the map hooks cleared further down.
    DrainRequests();
    BufferAsync_Reset();
    Buffer_FreeAll();
    Buffer_SetFileHooks(BufferFileHooks{});
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
    Function_FreeTable();
  }
  static RValue Buf(int32_t index) { return Ref(kRefBuffer, index); }
  // A buffer holding bytes 0..n-1, all used.
  static int32_t Filled(int n, int32_t kind = buffer_fixed) {
    const int32_t index = Buffer_Create(n, kind, 1);
    IBuffer* b = Buffer_Get(index);
    // Each byte equals its own offset (for n up to 256, after which values wrap), so a saved file
    // shows which region it came from. Writing through m_data goes around the buffer functions,
    // hence the used size set by hand below.
    for (int i = 0; i < n; ++i) b->m_data[i] = static_cast<uint8_t>(i);
    b->m_usedSize = static_cast<uint32_t>(n);
    return index;
  }

  // As members, the folders and the console are built before SetUp and destroyed after TearDown,
  // so they outlive every request the fixture drains.
  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* savedDebug = nullptr;
};

TEST_F(BufferAsyncTest, SingleSaveWritesTheRegionIntoTheDefaultFolder) {
  const int32_t b = Filled(100);
  // Offset 40 with a size of 100 asks for more than the buffer holds. The save is cut to the bytes
  // that remain, 100 - 40 = 60, running from value 40 to value 99.
  const double id = Call("buffer_save_async", {Buf(b), Str("slot.bin"), Num(40), Num(100)}).real;
  EXPECT_GE(id, 0);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "default/slot.bin"), "<missing>");  // nothing before the pump
  Async_Pump();
  const std::string saved = SandboxTree::Read(tree.Save() + "default/slot.bin");
  ASSERT_EQ(saved.size(), 60u);
  EXPECT_EQ(static_cast<uint8_t>(saved[0]), 40);
  EXPECT_EQ(static_cast<uint8_t>(saved[59]), 99);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].subtype, kAsyncEventSaveLoad);
  // Comparing the whole vector fixes the order of the keys as well as their values, and fails if
  // an extra key appears.
  EXPECT_EQ(Fired()[0].map, (std::vector<std::pair<std::string, std::string>>{
                                {"id", NumberText(id)}, {"status", "1"}, {"error", "0"}}));
}

TEST_F(BufferAsyncTest, LoadHoldsTheBufferUntilItsEvent) {
  SandboxTree::Write(tree.Save() + "default/in.bin", "HELLO");
  const int32_t b = Buffer_Create(2, buffer_grow, 1);
  EXPECT_GE(Call("buffer_load_async", {Buf(b), Str("in.bin"), Num(1), Num(-1)}).real, 0);
  // The queued load is the one user named in the message. The refused delete must leave the buffer
  // in place, because the pump has yet to write into it.
  std::vector<std::string> raised = RaisedDuring([&] { Call("buffer_delete", {Buf(b)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"Cannot delete buffer, it's in use by 1 others"}));
  Async_Pump();
  IBuffer* buffer = Buffer_Get(b);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->m_size, 6u);  // grown to destination 1 + 5 bytes
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->m_data) + 1, 5), "HELLO");
  EXPECT_EQ(buffer->m_userCount, 0);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "status"), "1");
  // The same call that was refused above now succeeds, since the pump gave back the load's use.
  Call("buffer_delete", {Buf(b)});
  EXPECT_EQ(Buffer_Get(b), nullptr);
}

TEST_F(BufferAsyncTest, MissingFileSetsStatusZero) {
  const int32_t b = Buffer_Create(2, buffer_fixed, 1);
  // The call itself reports nothing about the absent file. The failure shows up as status 0 in an
  // event that fires just as it would for a success.
  Call("buffer_load_async", {Buf(b), Str("absent.bin"), Num(0), Num(-1)});
  Async_Pump();
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "status"), "0");
}

TEST_F(BufferAsyncTest, ResizeWhileALoadIsQueuedCopiesWithinTheSizeAtThePump) {
  SandboxTree::Write(tree.Save() + "default/in.bin", "HELLO");
  const int32_t b = Buffer_Create(8, buffer_fixed, 1);
  Call("buffer_load_async", {Buf(b), Str("in.bin"), Num(0), Num(-1)});
  // Unlike a delete, a resize is allowed while a load holds the buffer. The copy must therefore go
  // by the size found at the pump, not the 8 bytes present when the load was queued: of the 5
  // bytes in the file, 3 fit. The shortened load still reports status 1.
  EXPECT_TRUE(RaisedDuring([&] { Call("buffer_resize", {Buf(b), Num(3)}); }).empty());
  Async_Pump();
  IBuffer* buffer = Buffer_Get(b);
  ASSERT_EQ(buffer->m_size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->m_data), 3), "HEL");
  EXPECT_EQ(buffer->m_userCount, 0);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "status"), "1");
}

TEST_F(BufferAsyncTest, AGroupWhoseFolderCannotBeFormedFailsItsFiles) {
  const int32_t a = Filled(3);
  // A single folder name of 3000 characters is far beyond the 255 bytes that common Linux file
  // systems accept. Beginning and ending the group still succeed, and the failure comes out at the
  // pump as status 0.
  const std::string longName(3000, 'g');
  Call("buffer_async_group_begin", {Str(longName.c_str())});
  Call("buffer_save_async", {Buf(a), Str("a.bin"), Num(0), Num(-1)});
  EXPECT_GE(Call("buffer_async_group_end", {}).real, 0);
  Async_Pump();
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "a.bin"), "<missing>");  // not at the root instead
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "status"), "0");
}

TEST_F(BufferAsyncTest, GroupOfSavesGoesIntoTheGroupFolderAsOneRequest) {
  const int32_t a = Filled(3);
  const int32_t b = Filled(5);
  Call("buffer_async_group_begin", {Str("profile")});
  // Inside a group a save has no request of its own, so it returns -1. The one id comes from
  // ending the group, and both files share the single event that carries it.
  EXPECT_EQ(Call("buffer_save_async", {Buf(a), Str("a.bin"), Num(0), Num(-1)}).real, -1);
  EXPECT_EQ(Call("buffer_save_async", {Buf(b), Str("b.bin"), Num(0), Num(-1)}).real, -1);
  const double id = Call("buffer_async_group_end", {}).real;
  EXPECT_GE(id, 0);
  EXPECT_FALSE(Buffer_AsyncGroupActive());
  Async_Pump();
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "profile/a.bin").size(), 3u);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "profile/b.bin").size(), 5u);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "id"), NumberText(id));
}

TEST_F(BufferAsyncTest, GroupRules) {
  const int32_t a = Filled(3);
  SandboxTree::Write(tree.Game() + "shipped.bin", "x");  // beside the data file
  // The steps build on each other: a raised error is recorded here and the calls go on, so group
  // "g" stays open from its begin to the last end. The refused begin of "g2" does not replace it.
  std::vector<std::string> raised = RaisedDuring([&] {
    Call("buffer_async_group_end", {});                       // no group
    Call("buffer_async_group_begin", {Str("bad name")});      // whitespace
    Call("buffer_async_group_begin", {Str("g")});
    Call("buffer_async_group_begin", {Str("g2")});            // one at a time
    EXPECT_EQ(Call("buffer_async_group_end", {}).real, -1);   // empty: stays open
    EXPECT_TRUE(Buffer_AsyncGroupActive());
    // The first load makes this a loading group, which is why the save after it is refused. No
    // mine.bin exists in either folder, and it is counted as save data.
    Call("buffer_load_async", {Buf(a), Str("mine.bin"), Num(0), Num(-1)});
    Call("buffer_save_async", {Buf(a), Str("x.bin"), Num(0), Num(-1)});  // mixing
    // This name exists only in the game folder, so it counts as a bundle file. With mine.bin that
    // gives 2 files of which 1 is from the bundle, the mix that the end refuses.
    Call("buffer_load_async", {Buf(a), Str("shipped.bin"), Num(0), Num(-1)});
    EXPECT_EQ(Call("buffer_async_group_end", {}).real, -1);  // bundle and save data mixed
  });
  EXPECT_EQ(raised, (std::vector<std::string>{
                        "no matching buffer_group_begin",
                        "Group name should not contain whitespace or slash characters.",
                        "only one buffer group at a time", "no content in group to save",
                        "mixing async save and loads in the same group",
                        "Do not mix buffer loads from bundle and savedata in one group."}));
  EXPECT_FALSE(Buffer_AsyncGroupActive());
  // Both accepted loads used this same buffer, so each use has to be returned for the count to
  // reach 0.
  EXPECT_EQ(Buffer_Get(a)->m_userCount, 0);  // the refused group gave its uses back
  EXPECT_TRUE(console.Has("LOAD: numFiles 2, numBundleFiles 1"));
  EXPECT_EQ(AsyncRequest_Head(), nullptr);
}

TEST_F(BufferAsyncTest, ACaughtRefusalLeavesTheGroupClosed) {
  const int32_t a = Filled(3);
  SandboxTree::Write(tree.Game() + "shipped.bin", "x");
  Call("buffer_async_group_begin", {Str("g")});
  Call("buffer_load_async", {Buf(a), Str("mine.bin"), Num(0), Num(-1)});
  Call("buffer_load_async", {Buf(a), Str("shipped.bin"), Num(0), Num(-1)});
  {
    // Within this scope a raised error leaves the builtin as a C++ exception, so nothing after the
    // raise runs. The group must already be closed and its buffer uses returned by then, or the
    // checks below would find them still held.
    JSTryScope inTry(nullptr, nullptr);
    EXPECT_THROW(Call("buffer_async_group_end", {}), QZVDKException);
  }
  EXPECT_FALSE(Buffer_AsyncGroupActive());
  EXPECT_EQ(Buffer_Get(a)->m_userCount, 0);
}

TEST_F(BufferAsyncTest, GroupOptions) {
  // These calls are made with no group open. A result of 0 is not peculiar to unknown names, as
  // savepadindex and accountindex give it too, so the unknown one is also checked by its console
  // message.
  const std::vector<std::pair<const char*, double>> expected = {
      {"subtitle", 1}, {"ps4_titleid", 1}, {"slottitle", 1}, {"showdialog", 1},
      {"savepadindex", 0}, {"accountindex", 0}, {"no_such_option", 0}};
  for (const auto& [name, result] : expected) {
    EXPECT_EQ(Call("buffer_async_group_option", {Str(name), Num(1)}).real, result) << name;
  }
  EXPECT_TRUE(console.Has("unknown option no_such_option passed to F_BUFFER_Async_Group_Option"));

  // "temprloc" opens only folders inside this user's temporary or cache folder.
  Directory_ResetFolders();
  TempDirectory_Create();
  ASSERT_NE(TempDirectory_Get(), nullptr);
  // The temporary folder's name already ends in a separator, so the subfolder name is appended
  // directly.
  const std::string inside = std::string(TempDirectory_Get()) + "saves";
  // The result is 0 even when the folder is accepted, so the write allow list is what tells an
  // accepted folder from a refused one.
  EXPECT_EQ(Call("buffer_async_group_option", {Str("temprloc"), Str(inside.c_str())}).real, 0);
  EXPECT_TRUE(FileAllowList_Contains(FileAllowList_Write(), (inside + "/f.bin").c_str()));
  Call("buffer_async_group_option", {Str("temprloc"), Str("/etc")});
  EXPECT_FALSE(FileAllowList_Contains(FileAllowList_Write(), "/etc/passwd"));
  TempDirectory_Delete();
  Directory_ResetFolders();
}

}  // namespace
