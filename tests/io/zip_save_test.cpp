// Zip creation: zip_create, zip_add_file and zip_save over a private folder
// tree, the buffer table and a recording dispatcher. Archives written are read
// back by our own unpacking and checked by Python's zipfile module.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "core/gc.h"
#include "core/object_runtime.h"
#include "core/variable_names.h"
#include "corelib/buffer_table.h"
#include "io/buffer_async.h"
#include "io/zip.h"
#include "io_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using iotest::Call;
using iotest::Fired;
using iotest::SandboxTree;
using testvalues::Num;
using testvalues::RaisedDuring;
using testvalues::Str;
namespace fs = std::filesystem;

// Each test starts from reset tables, calls the zip builtins by name through Call, then pumps
// asynchronous work on its own thread until the recording dispatcher has put the completion events
// in Fired(). It then checks the event's id and status, the files under tree and the object behind
// the zip value. A save that starts returns an id of 0 or more and reports its outcome only
// through an event, while a refused one returns -1. SetUp and TearDown change global state shared
// by the whole process, so their steps depend on order.
class ZipSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GC_SetMultithreaded(false);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // Only the global is allocated with the oldest generation in force; the setting goes back to 0
    // once the roots are set, before a test creates its own objects.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Forget();
    ObjectRuntime_Install();
    // The table is emptied before the three register calls fill it, since Call needs the builtins
    // to be found there. The other order would drop them.
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    BufferAsync_RegisterBuiltins();
    Zip_RegisterBuiltins();
    Buffer_FreeAll();
    BufferAsync_Reset();
    LoadSave_InstallBufferHooks();
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    iotest::DrainRequests();
    savedDebug = g_pDebugConsole;
    // The global pointer now refers to a member of this fixture, so TearDown has to put the old
    // console back before the fixture is destroyed.
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    g_pDebugConsole = savedDebug;
    iotest::DrainRequests();
    // Held values are released after the requests are drained and before the collector shuts down,
    // while the objects they refer to can still be handled.
    for (RValue& v : held) RValue_FreeIfCounted(&v);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    ObjectRuntime_Forget();
    GC_SetMultithreaded(true);
    BufferAsync_Reset();
    Buffer_FreeAll();
    Buffer_SetFileHooks(BufferFileHooks{});
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
    Function_FreeTable();
  }

  // A new zip-file object, kept for the test.
  RValue Create(std::vector<RValue> args = {}) {
    // The fixture keeps the value in held and TearDown releases it, so a test must not free what
    // it gets back.
    held.push_back(Call("zip_create", std::move(args)));
    return held.back();
  }
  // The path inside the archive comes before the source path. Callers read .real from the result:
  // 0 for an accepted entry, -1 for a refused one.
  static RValue Add(const RValue& zip, const char* inside, const char* source) {
    return Call("zip_add_file", {zip, Str(inside), Str(source)});
  }
  static int32_t Save(const RValue& zip, const char* output) {
    return static_cast<int32_t>(Call("zip_save", {zip, Str(output)}).real);
  }
  // Pumps until count events came (or ten seconds passed), then a few more.
  static void PumpFor(size_t count) {
    // The count is a total since Fired() was last cleared, not a number of further events. Running
    // out of time is not reported here, so callers check the size themselves. The extra pumps at
    // the end give a surplus event the chance to show up and break that check.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Fired().size() < count && std::chrono::steady_clock::now() < end) {
      Async_Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 5; ++i) Async_Pump();
  }
  // Where a single asynchronous save of the name lands.
  std::string Saved(const std::string& name) const { return tree.Save() + name; }
  // Every buffer of the table has no hold left.
  static bool NoHolds() {
    // Slots without a buffer come back as null and are skipped.
    for (int32_t i = 0; i < Buffer_TableLength(); ++i) {
      if (IBuffer* b = Buffer_Get(i); b != nullptr && b->m_userCount != 0) return false;
    }
    return true;
  }

  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* savedDebug = nullptr;
  QZObjectBase* global = nullptr;
  std::vector<RValue> held;
};

// Returns 0 when zipfile accepts the archive, and -1 when the command could not be run or did not
// exit normally. The path stands in single quotes for the shell, so it must not contain one
// itself.
int PythonTest(const std::string& archive) {
  const std::string command = "python3 -m zipfile -t '" + archive + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The size an archive records for an entry; -1 when it has none of the name.
int64_t EntrySize(const std::string& archive, const char* name) {
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
  if (z == nullptr) return -1;
  zip_stat_t st;
  // An empty entry gives 0 and a missing one -1, so the two stay distinct. An archive that can't
  // be opened also gives -1.
  const int64_t size = zip_stat(z, name, 0, &st) == 0 ? static_cast<int64_t>(st.size) : -1;
  zip_discard(z);
  return size;
}

TEST_F(ZipSaveTest, ArchiveHoldsEverySourceAndReadsBack) {
  std::string binary(200000, '\0');
  // The bytes vary and include zeros, so text handling of the data would show: index 0 gives 0x00,
  // index 1 gives 7919 >> 3 = 989, cut to 0xDD, and index 2 gives 1979, cut to 0xBB.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  SandboxTree::Write(tree.Save() + "notes.txt", "saved notes");
  SandboxTree::Write(tree.Game() + "level.bin", binary);  // beside the data file
  SandboxTree::Write(tree.Save() + "empty.dat", "");
  const RValue zip = Create();
  EXPECT_EQ(Add(zip, "a/notes.txt", "notes.txt").real, 0);
  EXPECT_EQ(Add(zip, "a/b/level.bin", "level.bin").real, 0);
  EXPECT_EQ(Add(zip, "empty.dat", "empty.dat").real, 0);
  const int32_t id = Save(zip, "out.zip");
  ASSERT_GE(id, 0);
  PumpFor(1);
  // Three sources were loaded, yet a single event arrives for the whole save.
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].subtype, 72);
  EXPECT_EQ(iotest::Value(Fired()[0], "id"), std::to_string(id));
  EXPECT_EQ(iotest::Value(Fired()[0], "status"), "0");
  ASSERT_TRUE(fs::exists(Saved("out.zip")));
  EXPECT_EQ(PythonTest(Saved("out.zip")), 0);
  // The count of 3 includes empty.dat although no file is made for it, which is why that entry is
  // looked up in the archive below.
  ASSERT_EQ(Zip_Unzip(Saved("out.zip").c_str(), (tree.Save() + "back").c_str()), 3);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "back/a/notes.txt"), "saved notes");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "back/a/b/level.bin"), binary);
  EXPECT_EQ(EntrySize(Saved("out.zip"), "empty.dat"), 0);  // our unpacking makes no empty files
  EXPECT_TRUE(NoHolds());
  EXPECT_FALSE(Zip_FromValue(&zip)->saving.load());

  // Saved again: every source is read afresh, the new entry included.
  SandboxTree::Write(tree.Save() + "notes.txt", "changed");
  // This entry shares its source with a/notes.txt; only the names inside the archive have to
  // differ.
  EXPECT_EQ(Add(zip, "late.txt", "notes.txt").real, 0);
  const int32_t again = Save(zip, "out.zip");
  ASSERT_GE(again, 0);
  EXPECT_NE(again, id);
  PumpFor(2);
  ASSERT_EQ(Fired().size(), 2u);
  EXPECT_EQ(iotest::Value(Fired()[1], "status"), "0");
  // A fresh folder keeps files unpacked from the first archive from satisfying these reads.
  ASSERT_EQ(Zip_Unzip(Saved("out.zip").c_str(), (tree.Save() + "again").c_str()), 4);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "again/late.txt"), "changed");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "again/a/notes.txt"), "changed");
}

// Each broken save ends with one failed event and writes no file.
TEST_F(ZipSaveTest, AFailedStepGivesOneFailedEventAndNoFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> entries;  // inside, source
  };
  // The missing source sits between two readable ones, so loads succeed on both sides of the
  // failure. In the last two cases both sources can be read, and the entry names alone make the
  // save fail.
  const std::vector<Case> cases = {
      {"one unreadable source", {{"a.txt", "a.txt"}, {"missing.txt", "missing.txt"}, {"b.txt", "b.txt"}}},
      {"a source outside the sandbox", {{"a.txt", "a.txt"}, {"x", "/etc/hostname"}}},
      {"two entries under one name", {{"same.txt", "a.txt"}, {"same.txt", "b.txt"}}},
      {"an empty name inside", {{"a.txt", "a.txt"}, {"", "b.txt"}}},
  };
  SandboxTree::Write(tree.Save() + "a.txt", "alpha");
  SandboxTree::Write(tree.Save() + "b.txt", "beta");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Events of the previous case are dropped so that the expected size of 1 holds for each case.
    Fired().clear();
    const RValue zip = Create();
    for (const auto& [inside, source] : cases[i].entries) Add(zip, inside, source);
    const std::string output = "bad" + std::to_string(i) + ".zip";
    const int32_t id = Save(zip, output.c_str());
    // Even a save bound to fail starts and gets an id; the failure shows only in the event's
    // status.
    ASSERT_GE(id, 0);
    PumpFor(1);
    ASSERT_EQ(Fired().size(), 1u);
    EXPECT_EQ(iotest::Value(Fired()[0], "id"), std::to_string(id));
    EXPECT_EQ(iotest::Value(Fired()[0], "status"), "-1");
    EXPECT_FALSE(fs::exists(Saved(output)));
    EXPECT_TRUE(NoHolds());
    EXPECT_FALSE(Zip_FromValue(&zip)->saving.load());
  }
  EXPECT_TRUE(console.Has("Couldn't load file: missing.txt to add to zip: bad0.zip"));
}

TEST_F(ZipSaveTest, NothingToSaveReturnsMinusOneWithNoEvent) {
  const RValue zip = Create();
  EXPECT_EQ(Save(zip, "none.zip"), -1);
  // With a count of 0 the waiting loop is skipped and just the five closing pumps run, enough to
  // deliver an event already queued.
  PumpFor(0);
  EXPECT_TRUE(Fired().empty());
  EXPECT_FALSE(Zip_FromValue(&zip)->saving.load());
}

TEST_F(ZipSaveTest, CreateLevelOutsideTheRangeWarnsAndBecomesZero) {
  const RValue bad = Create({Num(12)});
  ASSERT_NE(Zip_FromValue(&bad), nullptr);
  EXPECT_EQ(Zip_FromValue(&bad)->compressionLevel, 0);
  EXPECT_TRUE(console.Has("specified value was 12 - reverting to default"));
  const RValue good = Create({Num(9)});
  EXPECT_EQ(Zip_FromValue(&good)->compressionLevel, 9);
  // An object that has never been saved carries the id -1.
  EXPECT_EQ(Zip_FromValue(&good)->id, -1);
}

TEST_F(ZipSaveTest, ArgumentErrors) {
  const RValue zip = Create();
  const RValue notZip = Num(3);
  struct Case {
    const char* function;
    std::vector<RValue> args;
    const char* message;
  };
  // Each row has one fault and is otherwise valid, so the message shows which check refused the
  // call.
  const std::vector<Case> cases = {
      {"zip_add_file", {zip, Str("a")}, "zip_add_file() - wrong number of arguments passed to function"},
      {"zip_add_file", {notZip, Str("a"), Str("b")}, "zip_add_file() - first argument should be zip file object"},
      {"zip_add_file", {zip, Num(1), Str("b")},
       "zip_add_file() - second argument should be path to destination location in zip file"},
      {"zip_add_file", {zip, Str("a"), Num(2)}, "zip_add_file() - third argument should be path to source file"},
      {"zip_save", {zip}, "zip_save() - wrong number of arguments passed to function"},
      {"zip_save", {notZip, Str("o.zip")}, "zip_save() - first argument should be zip file object"},
      {"zip_save", {zip, Num(4)}, "zip_save() - second argument should be output path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Starting at 0 proves that the call itself returned -1 after raising its error.
    double value = 0;
    const auto raised = RaisedDuring([&] { value = Call(c.function, c.args).real; });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], c.message);
    EXPECT_EQ(value, -1);
  }
  EXPECT_TRUE(Zip_FromValue(&zip)->entries.empty());

  // Not inside a group of buffer saves or loads.
  Add(zip, "a", "a");
  Call("buffer_async_group_begin", {Str("g")});
  const auto raised = RaisedDuring([&] { Save(zip, "o.zip"); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "zip_save() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
  // The group opened above is never ended by a call, so the reset discards it.
  BufferAsync_Reset();
  EXPECT_FALSE(Zip_FromValue(&zip)->saving.load());
}

TEST_F(ZipSaveTest, ARunningSaveRefusesChangesAndCompletesUndisturbed) {
  SandboxTree::Write(tree.Save() + "a.txt", "alpha");
  const RValue zip = Create();
  Add(zip, "a.txt", "a.txt");
  const int32_t id = Save(zip, "run.zip");
  ASSERT_GE(id, 0);
  // Nothing has been pumped since the save began, so both calls meet an object that is still
  // marked as saving.
  const auto raised = RaisedDuring([&] {
    EXPECT_EQ(Save(zip, "other.zip"), -1);
    EXPECT_EQ(Add(zip, "b.txt", "a.txt").real, -1);
  });
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0], "zip_save() - can't trigger save as a save of the specified zip file is currently in progress");
  EXPECT_EQ(raised[1], "zip_add_file() - can't add new file as specified zip file is currently being saved");
  // The object is a root while it saves: a full collection leaves it be.
  const QZZipFile* before = Zip_FromValue(&zip);
  GC_Update(kGCOldestGeneration);
  PumpFor(1);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(iotest::Value(Fired()[0], "id"), std::to_string(id));
  EXPECT_EQ(iotest::Value(Fired()[0], "status"), "0");
  EXPECT_EQ(Zip_FromValue(&zip), before);
  // Still one entry: the refused add left no trace, and the archive below unpacks to one file.
  EXPECT_EQ(Zip_FromValue(&zip)->entries.size(), 1u);
  EXPECT_FALSE(fs::exists(Saved("other.zip")));
  EXPECT_EQ(Zip_Unzip(Saved("run.zip").c_str(), (tree.Save() + "run").c_str()), 1);
}

}  // namespace
