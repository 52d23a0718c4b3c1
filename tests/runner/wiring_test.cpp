// The program's wiring: the built-in table that the first pass fills from every
// module's registrar, and the seams between modules that the runner connects
// (async maps, extension packages and the extension table, the clipboard, CSV
// grids, the file sandbox's switches).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_map.h"
#include "io/async_request.h"
#include "io/directory.h"
#include "io/json.h"
#include "io/load_save.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "packer/extension_chunk.h"
#include "packer/font_chunk.h"
#include "packer/options_chunk.h"
#include "platform/window/window.h"
#include "runner/job_manager.h"
#include "runner/extension_interface.h"
#include "runner/extension_loader.h"
#include "runner/module_wiring.h"
#include "runner/header_chunk.h"
#include "runner/options.h"
#include "runner/release_mode.h"
#include "runner_fixture.h"

namespace {

using runnertest::LoaderTest;

// Early initialisation makes the run's temporary folder; the test program
// removes it when it ends, as the end sequence does.
class TemporaryFolderCleanUp : public ::testing::Environment {
 public:
  // GoogleTest runs this once after the last test and also owns the registered object, so the
  // folder lasts through the whole run and nothing here deletes the environment.
  void TearDown() override { TempDirectory_Delete(); }
};
::testing::Environment* const kTemporaryFolderCleanUp =
    ::testing::AddGlobalTestEnvironment(new TemporaryFolderCleanUp);

// The seams are installed once per process, as the program does.
void InstallHooksOnce() {
  // The fixture and the job test both call this, and either may run first, so the flag belongs to
  // the process and not to a fixture.
  static bool installed = false;
  if (installed) return;
  installed = true;
  ModuleWiring_InstallHooks();
}

// A routine of the built-in table by name.
BuiltinRoutine Routine(const char* name) {
  int32_t id = -1;
  // Ids from 100000 up are treated as not found, so Function_GetInfo is asked about table entries
  // only. Call turns the null returned here into a test failure.
  if (!Function_Find(name, &id) || id < 0 || id >= 100000) return nullptr;
  const char* found = nullptr;
  BuiltinRoutine routine = nullptr;
  int32_t argc = 0;
  Function_GetInfo(id, &found, &routine, &argc);
  return routine;
}

// Calls a built-in by name with the arguments; the result is the caller's.
RValue Call(const char* name, std::vector<RValue> args) {
  // The result starts as undefined, so a routine that writes nothing gives undefined and not a
  // stray number.
  RValue result{};
  result.kind = kValueUndefined;
  BuiltinRoutine routine = Routine(name);
  EXPECT_NE(routine, nullptr) << name;
  if (routine != nullptr) routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  // The arguments are released even when the routine was not found. Callers can therefore pass
  // temporaries, but must not free a value they have handed over.
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// Makes a string value that holds a reference. Passed to Call, it is released there.
RValue Text(const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  return v;
}
RValue Number(double d) {
  RValue v{};
  RValue_SetReal(&v, d);
  return v;
}
// Takes the value over: the text is copied out before the release. A value of another kind gives
// "<not text>", so a number where text is expected fails the comparison.
std::string TextOf(RValue v) {
  std::string text = RValue_GetKind(&v) == kValueString ? RValue_GetStringOrEmpty(&v) : "<not text>";
  RValue_Free(&v);
  return text;
}

// Every module's registrar in its group, over a table emptied first; the two
// built-ins the other runner tests bind to come back afterwards.
class Wiring : public LoaderTest {
 protected:
  // The registrars are added before the table is emptied, and FirstPass then fills it from the
  // start, so the counts and ids a test sees come from that pass.
  void SetUp() override {
    LoaderTest::SetUp();
    InstallHooksOnce();
    ModuleWiring_AddBuiltinRegistrars();
    Function_FreeTable();
  }
  // Emptied again before the two additions, so they do not land on top of a full table.
  void TearDown() override {
    Function_FreeTable();
    Function_Add("vdk_test_builtin", runnertest::NoOpBuiltin, 0, 0);
    Function_Add("vdk_test_other", runnertest::NoOpBuiltin, 1, 0);
    LoaderTest::TearDown();
  }
  // A data file with just two chunks. Tests add the chunk they are about before packing it.
  static packer::DataFile Game() {
    packer::DataFile file;
    file.AddChunk("GEN8");
    file.AddChunk("STRG");
    return file;
  }
  // The id starts at -1, which the tests read as not registered.
  static int32_t IdOf(const char* name) {
    int32_t id = -1;
    Function_Find(name, &id);
    return id;
  }
};

TEST_F(Wiring, FirstPassRegistersEveryModuleOnceInGroupOrder) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  // A floor, so that the checks in the loop below cannot pass on a table that is almost empty.
  ASSERT_GT(g_BuiltinFunctionCount, 500);

  std::map<std::string, int> seen;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = nullptr;
    BuiltinRoutine routine = nullptr;
    int32_t argc = 0;
    Function_GetInfo(i, &name, &routine, &argc);
    ASSERT_NE(name, nullptr) << i;
    EXPECT_NE(routine, nullptr) << name;
    ++seen[name];
  }
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << " registered " << count << " times";
  // A second registration can also show as this debug line, so the log is searched as well as the
  // names counted.
  for (const std::string& line : debug.lines) EXPECT_EQ(line.find("Function_Add being called twice"), std::string::npos);

  // A sample of each module, in the order of the groups: math (math, random,
  // types, strings, methods, arrays), graphics, file, resources, interaction,
  // misc, time, ds, buffers, shaders, and the platform table that ends with the
  // game's internal built-ins.
  const char* const ordered[] = {
      "abs", "point_direction", "random", "irandom_range", "is_string", "bool", "string", "@@string@@", "typeof",
      "handle_parse", "string_length", "string_upper", "method", "method_call", "weak_ref_create", "array_length",
      "array_push", "array_sort",
      "matrix_get", "matrix_set", "draw_set_colour", "draw_text", "camera_create",
      "file_bin_open", "file_text_open_read", "file_exists", "filename_ext", "parameter_count", "ini_open",
      "ini_read_string", "http_get", "json_encode", "json_parse", "zip_unzip", "load_csv", "keyboard_check",
      "event_inherited", "show_debug_message", "debug_get_callstack", "variable_struct_get", "gc_collect",
      "clipboard_set_text", "date_current_datetime", "game_set_speed", "extension_get_option_value",
      "time_source_create", "call_later",
      "ds_set_precision", "ds_exists", "ds_stack_create", "ds_list_create", "ds_map_find_value",
      "ds_map_secure_save", "ds_priority_create", "ds_grid_create", "ds_grid_to_mp_grid",
      "buffer_create", "buffer_write", "buffer_load_async", "buffer_async_group_begin",
      "network_create_socket", "network_send_raw", "network_destroy",
      "vertex_format_begin", "vertex_format_end", "url_open", "@@NewVDKArray@@"};
  // Ids follow the order of registration, so a rising id from one name to the next proves the
  // order of the groups. A missing name stops the test, since comparing its -1 would only cause
  // confusing failures.
  int32_t last = -1;
  const char* lastName = "";
  for (const char* name : ordered) {
    const int32_t id = IdOf(name);
    ASSERT_GE(id, 0) << name << " is not registered";
    EXPECT_LT(id, 100000) << name;
    EXPECT_GT(id, last) << name << " comes before " << lastName;
    last = id;
    lastName = name;
  }
  // The external calls are registered while they are allowed.
  for (const char* name : {"external_define", "external_call", "external_free", "extension_exists",
                           "extension_get_version", "extension_get_options"}) {
    // These are checked for presence only, apart from the order above.
    EXPECT_GE(IdOf(name), 0) << name;
  }
}

TEST_F(Wiring, AsyncEventMapsAreDsMaps) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  // Three pairs with two different keys: the map must end with 2 entries, and "id" must read 7,
  // not 9.
  AsyncMapPair pairs[3];
  pairs[0].key = "id";
  pairs[0].number = 7;
  pairs[1].key = "url";
  pairs[1].isText = true;
  pairs[1].text = "http://127.0.0.1/vdk";
  pairs[2].key = "id";  // the first of two equal keys stays
  pairs[2].number = 9;
  const int32_t map = AsyncMap_Create(pairs, 3);
  ASSERT_GE(map, 0);
  RValue id = Call("ds_map_find_value", {Number(map), Text("id")});
  EXPECT_EQ(RValue_ToReal(&id), 7);
  RValue_Free(&id);
  EXPECT_EQ(TextOf(Call("ds_map_find_value", {Number(map), Text("url")})), "http://127.0.0.1/vdk");
  RValue size = Call("ds_map_size", {Number(map)});
  EXPECT_EQ(RValue_ToReal(&size), 2);
  RValue_Free(&size);

  // The destroyed map must be gone from both sides: from the C++ lookup and from the script's
  // ds_exists, where 1 asks for a map.
  AsyncMap_Destroy(map);
  EXPECT_EQ(DsMap_Get(map), nullptr);
  RValue exists = Call("ds_exists", {Number(map), Number(1)});
  EXPECT_EQ(RValue_ToReal(&exists), 0);
  RValue_Free(&exists);
}

// The package goes from the packed chunk through FirstPass into the loader, and the built-ins read
// it there. The stored option values are text, yet "Level" has to come back as the number 12 and
// "Mode" as a string.
TEST_F(Wiring, ExtensionBuiltinsReadTheLoadedPackages) {
  packer::DataFile file = Game();
  packer::ExtensionChunkDesc extensions;
  packer::ExtensionPackageDesc package;
  package.name = "vdk_pkg";
  package.version = "2.1.0";
  package.options = {{"Mode", "fast lane", 2}, {"Level", "12", 1}, {"Enabled", "True", 0}};
  extensions.packages.push_back(package);
  ASSERT_TRUE(packer::AddExtensionChunk(file, extensions));
  ASSERT_TRUE(FirstPass(Pack(file)));

  RValue exists = Call("extension_exists", {Text("vdk_pkg")});
  EXPECT_EQ(RValue_ToReal(&exists), 1);
  RValue_Free(&exists);
  RValue missing = Call("extension_exists", {Text("vdk_other")});
  EXPECT_EQ(RValue_ToReal(&missing), 0);
  RValue_Free(&missing);
  EXPECT_EQ(TextOf(Call("extension_get_version", {Text("vdk_pkg")})), "2.1.0");
  EXPECT_EQ(TextOf(Call("extension_get_option_value", {Text("vdk_pkg"), Text("Mode")})), "fast lane");
  RValue level = Call("extension_get_option_value", {Text("vdk_pkg"), Text("Level")});
  EXPECT_EQ(RValue_ToReal(&level), 12);
  RValue_Free(&level);
  RValue count = Call("extension_get_option_count", {Text("vdk_pkg")});
  EXPECT_EQ(RValue_ToReal(&count), 3);
  RValue_Free(&count);
  // A name the package does not have gives undefined, which a script can tell from an empty
  // option.
  RValue unknown = Call("extension_get_option_value", {Text("vdk_pkg"), Text("Nope")});
  EXPECT_EQ(RValue_GetKind(&unknown), kValueUndefined);
  RValue_Free(&unknown);
}

// A damaged function id (a flipped byte, a record offset moved onto text) must
// not size the id tables: past the chunk's own function records the file is
// refused. Two records allow ids 0 to 2.
TEST_F(Wiring, ExtensionFunctionIdsPastTheChunksRecordsRefuseTheFile) {
  // The first function keeps id 1 and the second takes the row's id. With two records 2 is the
  // last id allowed, 3 is one too many, -1 lies below the range, and the large ones would ask for
  // huge tables.
  struct Case {
    int32_t id;
    bool loads;
  };
  const Case cases[] = {{0, true}, {2, true}, {3, false}, {-1, false}, {5000000, false}, {0x7ffffff0, false}};
  for (const Case& c : cases) {
    packer::DataFile file = Game();
    packer::ExtensionPackageDesc package;
    package.name = "vdk_pkg";
    package.files = {{"vdk_absent.so", 1, "", "", {{"vdk_a", "vdk_a", 1, 12, 2, {}, {}}, {"vdk_b", "vdk_b", c.id, 12, 2, {}, {}}}}};
    packer::ExtensionChunkDesc extensions;
    extensions.packages.push_back(package);
    ASSERT_TRUE(packer::AddExtensionChunk(file, extensions));
    // Without this, the error line of an earlier refused file could still be in the log when a
    // later row is checked.
    release.lines.clear();
    EXPECT_EQ(FirstPass(Pack(file)), c.loads) << c.id;
    // The line must appear exactly when the file is refused, so a good file may not log it either.
    EXPECT_EQ(release.Has("Extension function \"vdk_b\" has the id " + std::to_string(c.id) +
                          ", outside 0 to 2 (the extension chunk holds 2 function records): the data file is damaged"),
              !c.loads)
        << c.id;
    if (c.loads) {
      // The kind comes from the chunk's record, so it is known although the named library does not
      // exist.
      EXPECT_EQ(Extension_CallKind(c.id), kExtCallLibrary) << c.id;
    }
    // The next row packs and loads a new file, so both the data and the built-in table are given
    // up first.
    Wad_Free();
    Function_FreeTable();
  }
}

// vdk_release_mode reaches the runner's switch: ds_grid_set and ds_grid_get
// change routines and the grid module leaves its checked mode.
TEST_F(Wiring, ReleaseModeBuiltinSwitchesTheCheckedRoutines) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  // The routines are kept for comparison: release mode must bind others, and leaving it must bring
  // back these very ones.
  const BuiltinRoutine checkedSet = Routine("ds_grid_set");
  const BuiltinRoutine checkedGet = Routine("ds_grid_get");
  RValue ignored = Call("vdk_release_mode", {Number(1)});
  RValue_Free(&ignored);
  EXPECT_TRUE(Runner_IsReleaseMode());
  EXPECT_FALSE(g_DsGridChecked);
  EXPECT_NE(Routine("ds_grid_set"), checkedSet);
  EXPECT_NE(Routine("ds_grid_get"), checkedGet);
  // Switching back is part of the test and also keeps release mode from leaking into the tests
  // that follow.
  ignored = Call("vdk_release_mode", {Number(0)});
  RValue_Free(&ignored);
  EXPECT_FALSE(Runner_IsReleaseMode());
  EXPECT_TRUE(g_DsGridChecked);
  EXPECT_EQ(Routine("ds_grid_set"), checkedSet);
  EXPECT_EQ(Routine("ds_grid_get"), checkedGet);
}

// The resource counts of debug_event count the font slots that hold a font.
TEST_F(Wiring, ResourceCountsCountLoadedFonts) {
  packer::DataFile file = Game();
  packer::FontDesc font;
  font.name = "vdk_font_a";
  font.faceName = "Vdk Sans";
  packer::FontDesc empty;
  // The absent font still takes the middle slot, so there are three slots but a count of 2.
  empty.present = false;
  packer::FontDesc other = font;
  other.name = "vdk_font_b";
  ASSERT_TRUE(packer::Chunk_AddFonts(file, {font, empty, other}, std::make_shared<packer::SpritePageItems>()));
  ASSERT_TRUE(BothPasses(Pack(file)));
  RValue counts = Call("debug_event", {Text("ResourceCounts"), Number(1)});
  // Call releases its arguments, so counts is given up here and is not freed again below.
  RValue fonts = Call("variable_struct_get", {counts, Text("fontCount")});
  EXPECT_EQ(RValue_ToReal(&fonts), 2);
  RValue_Free(&fonts);
}

// The device starts with the header's switches: vertical sync, texture
// interpolation, keep-aspect.
TEST_F(Wiring, GraphicsDeviceStartsWithTheHeadersFlags) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  struct Case {
    uint32_t flags;
    bool vsync, interpolate, keepAspect;
  };
  // The second row turns on all three switches and the third leaves only the interpolation bit, so
  // the others must also go off again when the device is started once more.
  const Case cases[] = {{0, false, false, false}, {0x2 | 0x8 | 0x10, true, true, true}, {0x8, false, true, false}};
  // Starting the graphics may change the present sink, so the one found here is put back at the
  // end.
  GpuPresentSink* savedSink = GR_D3D_PresentSink();
  for (const Case& c : cases) {
    Header_State().infoFlags = c.flags;
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{64, 48};
    // Called through the runner's hook table, so the connection is tested together with the
    // device.
    ASSERT_TRUE(Runner_Hooks().initGraphics());
    EXPECT_EQ(g_Sync, c.vsync) << c.flags;
    EXPECT_EQ(GR_D3D_TextureInterpolation(), c.interpolate) << c.flags;
    EXPECT_EQ(GR_D3D_KeepAspect(), c.keepAspect) << c.flags;
  }
  GR_D3D_SetPresentSink(savedSink);
  Header_State().infoFlags = 0;
}

TEST_F(Wiring, ClipboardBuiltinsUseTheWindowLayer) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  // The headless backend keeps the test away from the desktop's own clipboard.
  Window_SelectBackend(true);
  // Empty text must count as no text.
  Clipboard_SetText("");
  RValue none = Call("clipboard_has_text", {});
  EXPECT_EQ(RValue_ToReal(&none), 0);
  RValue_Free(&none);

  // The last two bytes are one accented letter in UTF-8 and must come through unchanged.
  RValue ignored = Call("clipboard_set_text", {Text("vdk clip \xC3\xA9")});
  RValue_Free(&ignored);
  EXPECT_EQ(Clipboard_GetText(), "vdk clip \xC3\xA9");
  RValue has = Call("clipboard_has_text", {});
  EXPECT_EQ(RValue_ToReal(&has), 1);
  RValue_Free(&has);
  // The other direction: text set by the window layer is what the script reads.
  Clipboard_SetText("from the window");
  EXPECT_EQ(TextOf(Call("clipboard_get_text", {})), "from the window");
}

TEST_F(Wiring, ExtensionTableReachesDsMapsListsAndBuffers) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  QZRunnerInterface table{};
  ExtensionInterface_Fill(&table);

  // The count 2 is followed by key, number and text for each entry. A null text keeps the number,
  // and any other text is stored in its place. The arguments are variable, so nothing converts
  // them: the number is written as a double and the null as a char pointer.
  const int32_t map = table.DsMapNewWith(2, "status", 200.0, static_cast<const char*>(nullptr), "result", 0.0,
                                         "vdk body");
  ASSERT_GE(map, 0);
  EXPECT_EQ(TextOf(Call("ds_map_find_value", {Number(map), Text("result")})), "vdk body");
  EXPECT_FALSE(table.DsMapPutReal(map, "status", 404));  // present already: kept
  EXPECT_TRUE(table.DsMapPutReal(map, "size", 12));
  EXPECT_TRUE(table.DsMapPutInt64(map, "big", int64_t{1} << 40));
  table.DsMapPutBool(map, "done", true);
  RValue status = Call("ds_map_find_value", {Number(map), Text("status")});
  // Still 200, which shows that the refused 404 changed nothing.
  EXPECT_EQ(RValue_ToReal(&status), 200);
  RValue_Free(&status);
  RValue big = Call("ds_map_find_value", {Number(map), Text("big")});
  // The kind is checked besides the value: 2 to the power of 40 does not fit in 32 bits, and a
  // double would hold the number but lose the kind.
  EXPECT_EQ(RValue_GetKind(&big), kValueInt64);
  EXPECT_EQ(big.i64, int64_t{1} << 40);
  RValue_Free(&big);

  const int32_t list = table.DsListNew();
  ASSERT_GE(list, 0);
  table.DsListPutInt64(list, 5);
  // From here the map owns the list, so the test does not destroy the list itself.
  table.DsMapPutList(map, "items", list);
  RValue listSize = Call("ds_list_size", {Number(list)});
  EXPECT_EQ(RValue_ToReal(&listSize), 1);
  RValue_Free(&listSize);
  // Destroying the map takes the list it owns with it.
  table.DestroyDsMap(map);
  EXPECT_EQ(DsMap_Get(map), nullptr);
  RValue listExists = Call("ds_exists", {Number(list), Number(2)});
  EXPECT_EQ(RValue_ToReal(&listExists), 0);
  RValue_Free(&listExists);

  // Buffers: a copy in, a copy out; a missing buffer refuses both.
  const int32_t buffer = table.BufferNew(8, 1, 1);
  ASSERT_GE(buffer, 0);
  const char bytes[] = "vdk";
  // Three bytes at offset 2 make the used size 2 + 3 = 5, which is what the copy out reports, not
  // the 8 bytes asked for at creation.
  EXPECT_GE(table.BufferCopyIn(buffer, 2, bytes, 3, 0, 0), 0);
  void* copy = nullptr;
  int32_t copied = 0;
  ASSERT_TRUE(table.BufferCopyOut(buffer, &copy, &copied));
  ASSERT_EQ(copied, 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(static_cast<char*>(copy) + 2, "vdk", 3), 0);
  // The copy belongs to the caller and goes back through the table's own release function, to
  // match how it was allocated.
  table.MemFree(copy);
  EXPECT_NE(table.BufferLookup(buffer), nullptr);
  EXPECT_FALSE(table.BufferCopyOut(buffer + 1000, &copy, &copied));
  EXPECT_EQ(table.BufferCopyIn(buffer + 1000, 0, bytes, 3, 0, 0), -1);
  EXPECT_EQ(table.BufferLookup(buffer + 1000), nullptr);
  Buffer_Free(buffer);

  // Base64 through the one encoder, with the table's size rule.
  char out[8];
  const uint8_t three[3] = {1, 2, 3};
  // Three bytes encode to four characters and a terminator, yet the table's rule wants room for 8.
  // The call with 7 is refused although the text itself would fit.
  ASSERT_TRUE(table.Base64EncodeTo(three, 3, out, 8));
  EXPECT_STREQ(out, "AQID");
  EXPECT_FALSE(table.Base64EncodeTo(three, 3, out, 7));
}

TEST_F(Wiring, LoadCsvMakesAGridOfTextCells) {
  ASSERT_TRUE(FirstPass(Pack(Game())));
  // Mixes both line endings with a quoted comma and doubled quotes, so two columns and three rows
  // come out only if the quotes are honoured.
  const std::string csv = "name,score\r\n\"vdk, one\",12\n\"say \"\"hi\"\"\",7\n";
  ASSERT_TRUE(LoadSave_WriteSaveFile("vdk_wiring.csv", csv.data(), static_cast<int64_t>(csv.size())));
  RValue grid = Call("load_csv", {Text("vdk_wiring.csv")});
  // The index is the low 32 bits of the returned value; going through the unsigned type takes just
  // those bits, and a failed load then reads as -1.
  const int32_t index = static_cast<int32_t>(static_cast<uint32_t>(grid.i64));
  RValue_Free(&grid);
  ASSERT_GE(index, 0);
  RValue width = Call("ds_grid_width", {Number(index)});
  RValue height = Call("ds_grid_height", {Number(index)});
  EXPECT_EQ(RValue_ToReal(&width), 2);
  EXPECT_EQ(RValue_ToReal(&height), 3);
  RValue_Free(&width);
  RValue_Free(&height);
  const char* const cells[3][2] = {{"name", "score"}, {"vdk, one", "12"}, {"say \"hi\"", "7"}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      RValue cell{};
      DsGrid_ReadCell(&cell, index, x, y);
      // Cells stay text even when they look like numbers: a cell stored as the number 12 would
      // read "<not text>" here.
      EXPECT_EQ(TextOf(cell), cells[y][x]) << x << "," << y;
    }
  }
  LoadSave_DeleteSaveFile("vdk_wiring.csv");

  RValue none = Call("load_csv", {Text("vdk_missing.csv")});
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(none.i64)), -1);
  RValue_Free(&none);

  // A file that holds no row makes no grid, and leaves none behind: the
  // lowest free slot stays free.
  auto freeSlot = [] {
    // Creating a grid shows which slot is free, and destroying it at once leaves that slot free
    // again.
    RValue probe = Call("ds_grid_create", {Number(1), Number(1)});
    const int32_t slot = static_cast<int32_t>(static_cast<uint32_t>(probe.i64));
    RValue gone = Call("ds_grid_destroy", {Number(slot)});
    RValue_Free(&gone);
    RValue_Free(&probe);
    return slot;
  };
  const int32_t before = freeSlot();
  // Three files without a row: no bytes, line ends alone, and a UTF-8 byte order mark alone.
  for (const char* text : {"", "\r\n\n\r\n", "\xEF\xBB\xBF"}) {
    ASSERT_TRUE(LoadSave_WriteSaveFile("vdk_empty.csv", text, static_cast<int64_t>(std::strlen(text))));
    RValue empty = Call("load_csv", {Text("vdk_empty.csv")});
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(empty.i64)), -1) << testing::PrintToString(text);
    RValue_Free(&empty);
  }
  // A grid left behind by a failed load would hold the slot, and this probe would get a different
  // one.
  EXPECT_EQ(freeSlot(), before);
  LoadSave_DeleteSaveFile("vdk_empty.csv");
}

TEST_F(Wiring, OptionSwitchesReachTheSandboxAndJsonAfterTheFullPass) {
  packer::DataFile file = Game();
  packer::OptionsDesc options;
  // An option's constant is its bit number, so the flags are built by shifting 1 into place.
  options.flags = (1ull << kOptSandboxOff) | (1ull << kOptLenientJson);
  ASSERT_TRUE(packer::Chunk_AddOptions(file, options));
  ASSERT_TRUE(BothPasses(Pack(file)));
  EXPECT_TRUE(LoadSave_SandboxOff());
  EXPECT_TRUE(g_JsonAllowTrailingText);

  // The second load registers the built-ins afresh, so the table is emptied to keep each from
  // being added twice. That load has no flags set and must turn both switches off, not leave them
  // as they were.
  Function_FreeTable();
  packer::DataFile strict = Game();
  ASSERT_TRUE(packer::Chunk_AddOptions(strict, packer::OptionsDesc{}));
  ASSERT_TRUE(BothPasses(Pack(strict)));
  EXPECT_FALSE(LoadSave_SandboxOff());
  EXPECT_FALSE(g_JsonAllowTrailingText);
}

// Background reads of the file layer run as jobs of the start-up's job
// manager; without one they are refused rather than left to a stray thread.
struct AsyncRead {
  // Shared between the job's thread and the test. The text is written before done is set and read
  // after done is seen, so the flag is what makes the reading of text orderly.
  std::atomic<bool> done{false};
  std::string text;
};
// The callback owns the data and releases it after copying. Null data leaves the text empty but
// still sets done, so a failed read ends the waiting too.
void Collect(uint8_t* data, int32_t size, void* user) {
  auto* read = static_cast<AsyncRead*>(user);
  if (data != nullptr) read->text.assign(reinterpret_cast<char*>(data), static_cast<size_t>(size));
  MEM_FREE(data);
  read->done.store(true);
}

TEST(WiringJobs, FileReadsRunOnTheJobManager) {
  // This test has no fixture, so it makes sure of the seams itself.
  InstallHooksOnce();
  const char* name = "vdk_wiring_async.txt";
  { std::ofstream(name) << "vdk async"; }
  JobManager_Create(2);
  AsyncRead read;
  ASSERT_TRUE(LoadSave_ReadBundleFileAsync(name, Collect, &read));
  // Waits in steps of 1 ms, at most 2000 of them, so a read that never finishes fails the test and
  // does not hang it.
  for (int i = 0; i < 2000 && !read.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(read.done.load());
  EXPECT_EQ(read.text, "vdk async");
  // From here there is no job manager, so the next read must be refused at once, with its callback
  // not called.
  JobManager_Destroy();
  AsyncRead refused;
  EXPECT_FALSE(LoadSave_ReadBundleFileAsync(name, Collect, &refused));
  EXPECT_FALSE(refused.done.load());
  std::remove(name);
}

}  // namespace
