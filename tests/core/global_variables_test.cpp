/*
 * Checks the global built-in variables of the runner through the built-in table: their order and
 * writability, what each getter gives for a prepared owner state, and what each setter stores,
 * ignores or refuses. The fixture builds a new collector world and table for each test, swaps in
 * recording consoles, a fake clock and an event recorder, and undoes it all in TearDown. Tests put
 * values straight into the owners' state, go through Slot to Get or Set, and compare kind and
 * payload, raised messages or console lines. Table-driven tests must reset the shared state
 * between rows, because rooms, timers, events and errors are process-wide.
 */
#include "core/global_variables.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "platform/os/os.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// Keeps every line written to it.
class RecordingConsole : public tagIConsole {
 public:
  // Formats into a fixed buffer; vsnprintf cuts a longer line at kConsoleLineBytes - 1 characters
  // and still ends it with a zero. The text is stored exactly as formatted, with its newline.
  void Output(const char* format, ...) override {
    char text[kConsoleLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.emplace_back(text);
  }
  // Compares whole lines, so callers must include the trailing "\n" that the code under test
  // prints.
  bool Saw(const std::string& line) const {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Filled by RecordEvent as (type, subtype) pairs in the order they are raised. SetUp empties it,
// and a test that loops over rows must clear it for each row.
std::vector<std::pair<int32_t, int32_t>> g_events;
void RecordEvent(int32_t type, int32_t subtype) { g_events.emplace_back(type, subtype); }

// Microseconds that FakeClock reports. Time stands still until a test assigns a new value, so two
// reads in a row give the same time.
int64_t g_fakeMicros = 0;
int64_t FakeClock() { return g_fakeMicros; }

// Seconds since the Unix epoch as FakeWallClock gives them. The date test installs this clock
// itself and TearDown removes it.
int64_t g_wallSeconds = 0;
int64_t FakeWallClock() { return g_wallSeconds; }

// 2021-03-04 05:06:07 UTC, a Thursday.
constexpr int64_t kThursdayMorning = 1614834367;

// The room the tests run in; made current by WithRoom.
RoomState g_room;

// Starts again from a default RoomState so nothing from an earlier row stays. Each view gets
// values derived from its number, which makes a read from the wrong view visible: view 2 has xview
// 20.5, xport 102, surface 22 and camera 32.
void WithRoom() {
  g_room = RoomState();
  g_room.index = 3;
  g_room.width = 640;
  g_room.height = 480;
  g_room.caption = "Hall";
  g_room.persistent = true;
  g_room.viewsEnabled = true;
  g_room.instanceCount = 0;
  for (int i = 0; i < kRoomViewCount; ++i) {
    g_room.views[i].xview = 10.0f * static_cast<float>(i) + 0.5f;
    g_room.views[i].xport = 100 + i;
    g_room.views[i].surfaceId = 20 + i;
    g_room.views[i].cameraId = 30 + i;
  }
  // 0.1f is not the same number as the double 0.1, so this shows that an angle is widened from
  // float and not rounded on the way.
  g_room.views[1].angle = 0.1f;
  // The table holds a pointer to g_room, so later changes a test makes to g_room are seen by the
  // getters. The room has static lifetime and outlives every test.
  Room_Table().current = &g_room;
  Room_Table().viewCurrent = 2;
}

// A fresh collector world and built-in table per test, every owner's state at
// its start values, the console lines and events recorded.
class GlobalVariablesTest : public ::testing::Test {
 protected:
  // The order matters: consoles first so that start-up output is recorded too, then the collector,
  // then instances, then the built-in table, and last the resets that give each owner its start
  // values.
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release_;
    g_pDebugConsole = &debug_;

    // The collector runs on the calling thread during the tests. Shutdown, an update of the oldest
    // generation and a reset come before new roots are made, so no object of an earlier test is
    // carried over.
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The global object is allocated while the oldest generation is selected and then handed over
    // as a root. Allocation goes back to generation 0 afterwards, so what the tests allocate does
    // not land beside it.
    GC_SetAllocGeneration(kGCOldestGeneration);
    QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    Instance_Init();

    Variable_BuiltIn_Init();
    RunnerState_Reset();
    GlobalVariables_Reset();
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_events.clear();
    // Events raised by setters end up in g_events instead of running anything.
    Event_Current().performAll = RecordEvent;
    // The clock must read 0 and be installed before Timing_Init, so that timing starts at 0 and
    // the time a test assigns is also the time elapsed.
    g_fakeMicros = 0;
    os::SetFakeClock(FakeClock);
    Timing_Init();
  }

  // Hooks and borrowed pointers are cleared first, then owner state, then the table and instances,
  // and the collector goes last because the earlier steps may still release objects it tracks.
  void TearDown() override {
    // The argument test points this at an array on its own stack, which is gone by now if the test
    // ended early.
    g_pScriptArguments = nullptr;
    g_ScriptArgumentCount = 0;
    Event_Current().performAll = nullptr;
    Input_State().resetLastKeyState = nullptr;
    GR_DisplayValues().surfaceExists = nullptr;
    Date_SetWallClock(nullptr);
    os::SetFakeClock(nullptr);
    GlobalVariables_Reset();
    RunnerState_Reset();
    Variable_BuiltIn_Clear();
    // Tests that create a CInstance register it with InstanceMap_Add and do not delete it;
    // clearing the instances is left to this call.
    Instance_DeleteAll();
    // Passing the current depth pops every context that is still open.
    GC_PopContexts(GC_ContextDepth());
    GC_Shutdown();
    Instance_ForgetSharedPrototype();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    // The recording consoles are members of the fixture and die with it, so the globals must point
    // at the saved ones before TearDown returns.
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // An unknown name is reported as a non-fatal failure and the negative slot is still returned, so
  // the test goes on and may show further failures for the same name.
  static int32_t Slot(const char* name) {
    const int32_t slot = Variable_BuiltIn_Find(name);
    EXPECT_GE(slot, 0) << name;
    return slot;
  }

  // The value a getter gives; strings are the caller's to free.
  static RValue Get(const char* name, int32_t index = kArrayWholeValue, CInstance* self = nullptr) {
    // Stays at its default value when the getter fails. The failure is recorded but does not stop
    // the test, so callers that expect a refusal call Variable_BuiltIn_Get themselves.
    RValue out;
    const bool ok = Variable_BuiltIn_Get(self, Slot(name), index, &out);
    EXPECT_TRUE(ok) << name;
    return out;
  }

  // Insists on kValueNumber, so it cannot be used for variables that read as a reference or as a
  // 64-bit integer; those go through ExpectValue.
  static double Number(const char* name, int32_t index = kArrayWholeValue, CInstance* self = nullptr) {
    const RValue v = Get(name, index, self);
    EXPECT_EQ(v.kind, kValueNumber) << name;
    return v.real;
  }

  // Copies the text out and then gives back the reference the getter added, so calling it leaves
  // the reference counts of stored strings as they were. The caption test depends on that.
  static std::string Text(const char* name) {
    RValue v = Get(name);
    EXPECT_EQ(v.kind, kValueString) << name;
    std::string text = v.kind == kValueString ? RValue_GetStringOrEmpty(&v) : "";
    RValue_FreeIfCounted(&v);
    return text;
  }

  // Calls the entry's setter directly with no instance and returns the setter's own result. True
  // does not mean that the value changed: several setters drop a value and still return true. The
  // settable flag is not consulted here.
  static bool Set(const char* name, const RValue& value, int32_t index = kArrayWholeValue) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(Slot(name));
    if (entry == nullptr || entry->setter == nullptr) {
      ADD_FAILURE() << name << " has no setter";
      return false;
    }
    return entry->setter(nullptr, index, &value);
  }

  RecordingConsole release_;
  RecordingConsole debug_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// Kind and raw payload: numbers compare bit for bit (NaN included).
void ExpectValue(const RValue& actual, const RValue& expected, const std::string& what) {
  // The payload is read as a 64-bit integer whatever the kind is. Comparing doubles would make NaN
  // differ from itself, while this accepts it and also tells 0.0 from -0.0. The kind check keeps
  // Num(1024) apart from I64(1024).
  EXPECT_EQ(actual.kind, expected.kind) << what;
  EXPECT_EQ(actual.i64, expected.i64) << what << " (payload)";
}

// ------------------------------------------------------------- registration

TEST_F(GlobalVariablesTest, GlobalsFollowTheInstanceVariablesInTheirOrderAndOnlyTheWritableOnesHaveSetters) {
  // The position in this list is the expected offset from the first global slot. A variable added
  // in the middle shifts all that follow, so the list has to be changed together with the
  // registration.
  const std::vector<std::string> order = {
      "argument_relative", "argument", "argument0", "argument1", "argument2", "argument3", "argument4",
      "argument5", "argument6", "argument7", "argument8", "argument9", "argument10", "argument11", "argument12",
      "argument13", "argument14", "argument15", "argument_count", "debug_mode", "pointer_invalid",
      "pointer_null", "undefined", "NaN", "infinity", "room", "room_first", "room_last", "transition_kind",
      "transition_steps", "score", "lives", "health", "game_id", "game_display_name", "game_project_name",
      "game_save_id", "working_directory", "temp_directory", "cache_directory", "program_directory",
      "instance_count", "instance_id", "room_width", "room_height", "room_caption", "room_speed",
      "room_persistent", "view_enabled", "view_current", "view_visible", "view_xview", "view_yview",
      "view_wview", "view_hview", "view_xport", "view_yport", "view_wport", "view_hport", "view_angle",
      "view_hborder", "view_vborder", "view_hspeed", "view_vspeed", "view_object", "view_surface_id",
      "view_camera", "mouse_x", "mouse_y", "mouse_button", "mouse_lastbutton", "keyboard_key",
      "keyboard_lastkey", "keyboard_lastchar", "keyboard_string", "cursor_sprite", "show_score",
      "show_lives", "show_health", "caption_score", "caption_lives", "caption_health", "fps", "fps_real",
      "current_time", "current_year", "current_month", "current_day", "current_weekday", "current_hour",
      "current_minute", "current_second", "event_type", "event_number", "event_object", "event_action",
      "error_occurred", "error_last", "application_surface", "font_texture_page_size", "audio_bus_main"};
  // Names whose settable flag must be false; each name in order that is absent here must be
  // settable.
  const std::set<std::string> readOnly = {
      "argument_relative", "argument_count", "debug_mode", "pointer_invalid", "pointer_null", "undefined",
      "NaN", "infinity", "room_first", "room_last", "game_id", "game_display_name", "game_project_name",
      "game_save_id", "working_directory", "temp_directory", "cache_directory", "program_directory",
      "instance_count", "instance_id", "view_current", "mouse_x", "mouse_y", "fps", "fps_real",
      "current_time", "current_year", "current_month", "current_day", "current_weekday", "current_hour",
      "current_minute", "current_second", "event_type", "event_number", "event_object", "event_action",
      "application_surface", "audio_bus_main"};

  // Instance variables take the first slots, so their count is also the slot of the first global.
  const int32_t first = Variable_BuiltIn_InstanceCount();
  ASSERT_GT(first, 0);
  // Allows more variables after the listed ones. It is an ASSERT because the loop below would
  // otherwise look up slots past the end.
  ASSERT_GE(Variable_BuiltIn_Count(), first + static_cast<int32_t>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(first + static_cast<int32_t>(i));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, order[i]) << "position " << i;
    EXPECT_EQ(entry->settable, readOnly.count(order[i]) == 0) << order[i];
    EXPECT_NE(entry->getter, nullptr) << order[i];
  }
}

// ------------------------------------------------------------------- reads

TEST_F(GlobalVariablesTest, ReadsAnswerFromTheOwnersState) {
  // One read: setup runs after all resets and the getter is then asked for the given index.
  struct Row {
    const char* name;
    int32_t index;
    std::function<void()> setup;
    RValue expected;
  };
  // In the table below, numbers follow from WithRoom: view_xview 2 is 10 * 2 + 0.5 = 20.5, surface
  // 1 is 20 + 1 = 21 and camera 5 is 30 + 5 = 35. Without a room the numeric room and view values
  // read as -1, but view_camera reads as 0.
  const double inf = std::numeric_limits<double>::infinity();
  const auto none = [] {};
  const std::vector<Row> rows = {
      // constants
      {"debug_mode", kArrayWholeValue, none, Num(1)},
      {"debug_mode", kArrayWholeValue, [] { GameHeader_Values().firstWord = 0x101; }, Num(0)},
      {"pointer_invalid", kArrayWholeValue, none, Kind(kValuePtr, -1)},
      {"pointer_null", kArrayWholeValue, none, Kind(kValuePtr, 0)},
      {"undefined", kArrayWholeValue, none, Undef()},
      {"NaN", kArrayWholeValue, none, Kind(kValueNumber, 0x7FF8000000000000)},
      {"infinity", kArrayWholeValue, none, Num(inf)},
      {"argument_relative", kArrayWholeValue, none, Num(0)},
      {"transition_steps", kArrayWholeValue, none, Num(0)},
      {"event_action", kArrayWholeValue, none, Num(0)},
      // without a room
      {"room", kArrayWholeValue, none, Ref(kRefRoom, -1)},
      {"instance_count", kArrayWholeValue, none, Num(-1)},
      {"instance_id", 0, none, Ref(kRefInstance, -4)},
      {"room_width", kArrayWholeValue, none, Num(-1)},
      {"room_persistent", kArrayWholeValue, none, Num(-1)},
      {"view_enabled", kArrayWholeValue, none, Num(-1)},
      {"view_current", kArrayWholeValue, none, Num(-1)},
      {"view_xview", 3, none, Num(-1)},
      {"view_surface_id", 3, none, Num(-1)},
      {"view_camera", 3, none, Num(0)},
      // in a room
      {"room", kArrayWholeValue, WithRoom, Ref(kRefRoom, 3)},
      {"room_width", kArrayWholeValue, WithRoom, Num(640)},
      {"room_height", kArrayWholeValue, WithRoom, Num(480)},
      {"room_persistent", kArrayWholeValue, WithRoom, Num(1)},
      {"instance_count", kArrayWholeValue, WithRoom, Num(0)},
      {"instance_id", 0, WithRoom, Ref(kRefInstance, -4)},
      {"view_enabled", kArrayWholeValue, WithRoom, Num(1)},
      {"view_current", kArrayWholeValue, WithRoom, Num(2)},
      {"view_xview", 2, WithRoom, Num(20.5)},
      {"view_xview", 8, WithRoom, Num(0.5)},  // past view 7: view 0
      {"view_xview", 9, WithRoom, Num(0.5)},
      {"view_xview", -1, WithRoom, Num(0.5)},
      {"view_xview", kArrayWholeValue, WithRoom, Num(0.5)},
      {"view_xport", 7, WithRoom, Num(107)},
      {"view_angle", 1, WithRoom, Num(static_cast<double>(0.1f))},
      {"view_object", 4, WithRoom, Num(-1)},
      {"view_surface_id", 1, WithRoom, Ref(kRefSurface, 21)},
      {"view_camera", 5, WithRoom, Num(35)},
      // room order
      {"room_first", kArrayWholeValue, [] { Room_Table().order = {4, 2, 9}; }, Ref(kRefRoom, 4)},
      {"room_last", kArrayWholeValue, [] { Room_Table().order = {4, 2, 9}; }, Ref(kRefRoom, 9)},
      {"room_first", kArrayWholeValue, none, Ref(kRefRoom, -1)},
      // frame rate and game speed
      {"room_speed", kArrayWholeValue, none, Num(30)},
      {"room_speed", kArrayWholeValue, [] { FrameRateTimer::framesPerSecond = 60.0; }, Num(60)},
      {"room_speed", kArrayWholeValue,
       [] {
         // With a variable frame rate the speed comes from the length of the last frame: 1,000,000
         // / 20,000 microseconds gives 50.
         FrameRateTimer::fixed = false;
         FrameRateTimer::lastFrameMicros = 20000;
       },
       Num(50)},
      {"fps", kArrayWholeValue, [] { FrameRateTimer::framesLastSecond = 57; }, Num(57)},
      {"fps_real", kArrayWholeValue, [] { g_DebugOverlayFrameRate = 59.5f; }, Num(59.5)},
      {"current_time", kArrayWholeValue, [] { g_fakeMicros = 2500999; }, Num(2500)},
      // game, events, input, graphics, audio
      {"game_id", kArrayWholeValue, [] { GameHeader_Values().gameId = 42; }, Num(42)},
      {"event_type", kArrayWholeValue, none, Num(-1)},
      {"event_type", kArrayWholeValue, [] { Event_Current().type = 7; }, Num(7)},
      {"event_number", kArrayWholeValue, [] { Event_Current().subtype = 6; }, Num(6)},
      {"event_object", kArrayWholeValue, [] { Event_Current().objectIndex = 3; }, Ref(kRefObject, 3)},
      {"mouse_button", kArrayWholeValue, [] { Input_State().mouseButton[0] = 2; }, Num(2)},
      {"mouse_lastbutton", kArrayWholeValue, [] { Input_State().mouseLastButton[0] = 3; }, Num(3)},
      {"keyboard_key", kArrayWholeValue, [] { Input_State().currentKey = 65; }, Num(65)},
      {"keyboard_lastkey", kArrayWholeValue, [] { Input_State().lastKey = 66; }, Num(66)},
      {"cursor_sprite", kArrayWholeValue, [] { GlobalVariables_State().cursorSprite = 4; }, Num(4)},
      {"error_occurred", kArrayWholeValue, none, Num(0)},
      {"error_occurred", kArrayWholeValue, [] { ErrorReport_SetErrorOccurred(true); }, Num(1)},
      {"application_surface", kArrayWholeValue, none, Ref(kRefSurface, kAppSurfaceNone)},
      {"font_texture_page_size", kArrayWholeValue, none, I64(1024)},
      {"audio_bus_main", kArrayWholeValue, none, Undef()},
  };
  // Each row starts from reset owners, so a room or timer set by one row cannot reach the next.
  // The clock goes back to 0 before Timing_Init, and setup then moves it: 2,500,999 microseconds
  // reads as 2500 milliseconds, with the rest cut off.
  for (const Row& row : rows) {
    RunnerState_Reset();
    GlobalVariables_Reset();
    ErrorReport_Reset();
    g_fakeMicros = 0;
    Timing_Init();
    row.setup();
    ExpectValue(Get(row.name, row.index), row.expected, std::string(row.name) + "[" + std::to_string(row.index) + "]");
  }
}

TEST_F(GlobalVariablesTest, TextsComeFromTheHeaderTheRoomAndTheErrorPath) {
  GameHeader_Values().displayName = "Morvath Launcher";
  GameHeader_Values().projectName = "launcher";
  EXPECT_EQ(Text("game_display_name"), "Morvath Launcher");
  EXPECT_EQ(Text("game_project_name"), "launcher");

  // With no current room the caption is an empty string, not undefined; Text would fail on any
  // other kind.
  EXPECT_EQ(Text("room_caption"), "");
  WithRoom();
  EXPECT_EQ(Text("room_caption"), "Hall");
  RValue caption = Str("Cellar");
  EXPECT_TRUE(Set("room_caption", caption));
  EXPECT_EQ(Text("room_caption"), "Cellar");
  // A value that is not a string empties the room caption, unlike error_last below, which keeps
  // its old text.
  EXPECT_TRUE(Set("room_caption", Num(5)));
  EXPECT_EQ(Text("room_caption"), "");

  EXPECT_EQ(Text("error_last"), "");
  EXPECT_TRUE(Set("error_last", caption));
  EXPECT_EQ(Text("error_last"), "Cellar");
  EXPECT_TRUE(Set("error_last", Num(1)));
  EXPECT_EQ(Text("error_last"), "Cellar");
  // The test made this string and frees its own reference; the setters above were only lent it.
  RValue_Free(&caption);
}

// The getter needs two limits: the index must be below the room's instance count, and the walk
// along roomNext must stop at the end of the list. The steps below test them separately.
TEST_F(GlobalVariablesTest, InstanceIdWalksTheRoomsActiveListAndGivesNooneOutsideIt) {
  WithRoom();
  auto* a = new CInstance(0, 0, 100001, -1, false);
  auto* b = new CInstance(0, 0, 100002, -1, false);
  InstanceMap_Add(a);
  InstanceMap_Add(b);
  // Links the active list by hand as a, then b, so element 0 is 100001 and element 1 is 100002.
  a->roomNext = b;
  g_room.firstActive = a;
  g_room.instanceCount = 2;

  EXPECT_EQ(Number("instance_count"), 2);
  ExpectValue(Get("instance_id", 0), Ref(kRefInstance, 100001), "element 0");
  ExpectValue(Get("instance_id", 1), Ref(kRefInstance, 100002), "element 1");
  ExpectValue(Get("instance_id", 2), Ref(kRefInstance, -4), "past the end");
  ExpectValue(Get("instance_id", -1), Ref(kRefInstance, -4), "negative");
  ExpectValue(Get("instance_id"), Ref(kRefInstance, -4), "whole variable");
  // Now index 2 passes the count check, and only the null link after b can end the walk.
  g_room.instanceCount = 3;  // a count the list does not reach
  ExpectValue(Get("instance_id", 2), Ref(kRefInstance, -4), "list ends early");
  g_room.firstActive = nullptr;
}

TEST_F(GlobalVariablesTest, MouseReadsRoomCoordinatesOrTheUISpaceForInstancesInGuiSpace) {
  WindowMouseState& mouse = Window_MouseState();
  mouse.roomX[0] = 10.0f;
  mouse.roomY[0] = 20.0f;
  // A different value for the second pointer, so a read from the wrong element would show 99
  // instead of 10.
  mouse.roomX[1] = 99.0f;
  mouse.rawX = 3.0f;
  mouse.rawY = 4.0f;
  // Scale and offset of the UI space. The raw position (3, 4) becomes 3 * 2 + 1 = 7 and 4 * 2 - 1
  // = 7, which no room coordinate here equals.
  mouse.uiA = 2.0f;
  mouse.uiD = 2.0f;
  mouse.uiTx = 1.0f;
  mouse.uiTy = -1.0f;

  auto* instance = new CInstance(0, 0, 100001, -1, false);
  InstanceMap_Add(instance);
  EXPECT_EQ(Number("mouse_x"), 10.0);
  EXPECT_EQ(Number("mouse_y"), 20.0);
  EXPECT_EQ(Number("mouse_x", kArrayWholeValue, instance), 10.0);
  instance->instFlags |= kInstFlagCollisionSpace2;
  EXPECT_EQ(Number("mouse_x", kArrayWholeValue, instance), 7.0);
  EXPECT_EQ(Number("mouse_y", kArrayWholeValue, instance), 7.0);
  // The other collision-space flag alone must not switch to UI coordinates, so the read goes back
  // to the room's 10.
  instance->instFlags = (instance->instFlags & ~kInstFlagCollisionSpace2) | kInstFlagCollisionSpace1;
  EXPECT_EQ(Number("mouse_x", kArrayWholeValue, instance), 10.0);
}

TEST_F(GlobalVariablesTest, DateFieldsFollowTheTimeZoneSwitch) {
  const std::optional<std::string> savedTz = os::GetEnv("TZ");
  // In a POSIX TZ string the number is what must be added to local time to get UTC, so a minus
  // sign means east.
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  // Makes the C library take up the changed TZ before any local time is computed.
  tzset();
  g_wallSeconds = kThursdayMorning;
  Date_SetWallClock(FakeWallClock);

  struct Row {
    bool utc;
    int year, month, day, weekday, hour, minute, second;
  };
  // The same instant read twice: 05:06:07 in UTC and 5 + 3 = 8 o'clock locally. The day does not
  // change between the two, so the hour is the one field that differs. Thursday reads as 4.
  for (const Row& row : {Row{true, 2021, 3, 4, 4, 5, 6, 7}, Row{false, 2021, 3, 4, 4, 8, 6, 7}}) {
    g_DateUseUTC = row.utc;
    EXPECT_EQ(Number("current_year"), row.year);
    EXPECT_EQ(Number("current_month"), row.month);
    EXPECT_EQ(Number("current_day"), row.day);
    EXPECT_EQ(Number("current_weekday"), row.weekday);
    EXPECT_EQ(Number("current_hour"), row.hour) << (row.utc ? "UTC" : "local");
    EXPECT_EQ(Number("current_minute"), row.minute);
    EXPECT_EQ(Number("current_second"), row.second);
  }

  // TZ belongs to the whole process. If it was not set before, it must be removed and not set to
  // an empty text, and tzset has to run again in either case.
  if (savedTz) {
    setenv("TZ", savedTz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ------------------------------------------------------------------ writes

TEST_F(GlobalVariablesTest, SettersRoundStoreOrIgnoreAsEachVariableDoes) {
  // One write and one read back. inRoom chooses whether WithRoom runs first, and a null readName
  // means the written variable itself is read.
  struct Row {
    const char* name;
    bool inRoom;
    int32_t index;
    RValue value;
    const char* readName;  // what to read back (the same variable unless named)
    int32_t readIndex;
    RValue expected;
  };
  const int32_t W = kArrayWholeValue;
  // Three conversions occur here. Rounded integers take halves to even: 2.5 gives 2, 3.5 gives 4,
  // 10.5 gives 10 and 11.5 gives 12. The font page size is cut off instead, 2048.7 to 2048.
  // error_occurred uses a threshold: 0.5 already counts as true, where rounding to even would give
  // 0.
  const std::vector<Row> rows = {
      {"score", false, W, Num(2.5), nullptr, W, Num(2)},          // halves to even
      {"score", false, W, Num(3.5), nullptr, W, Num(4)},
      {"score", false, W, Bool(1), nullptr, W, Num(1)},
      {"lives", false, W, Num(3.4), nullptr, W, Num(3)},
      {"health", false, W, Num(2.5), nullptr, W, Num(2.5)},       // not rounded
      {"cursor_sprite", false, W, Num(4.6), nullptr, W, Num(5)},
      {"transition_steps", false, W, Num(5), nullptr, W, Num(0)},
      {"mouse_button", false, W, Num(3), nullptr, W, Num(3)},
      {"mouse_button", false, W, Num(7), nullptr, W, Num(0)},     // only 1 to 5
      {"mouse_button", false, W, Num(0), nullptr, W, Num(0)},
      {"mouse_lastbutton", false, W, Num(5.2), nullptr, W, Num(5)},
      {"mouse_lastbutton", false, W, Num(6), nullptr, W, Num(0)},
      {"keyboard_key", false, W, Num(65), nullptr, W, Num(65)},
      {"keyboard_key", false, W, Num(256), nullptr, W, Num(0)},   // 256 and up ignored
      {"keyboard_lastkey", false, W, Num(300), nullptr, W, Num(300)},
      {"show_lives", false, W, Num(0.6), nullptr, W, Num(1)},     // at-least-one: rounds to 1
      {"show_health", false, W, Num(0.4), nullptr, W, Num(0)},
      {"show_score", false, W, Num(-1), nullptr, W, Num(0)},
      {"error_occurred", false, W, Num(0.5), nullptr, W, Num(1)},
      {"error_occurred", false, W, Num(0.49), nullptr, W, Num(0)},
      {"font_texture_page_size", false, W, Num(2048.7), nullptr, W, I64(2048)},
      // room-bound values change only in a room
      {"room_width", false, W, Num(10), nullptr, W, Num(-1)},
      {"room_width", true, W, Num(10.5), nullptr, W, Num(10)},
      {"room_height", true, W, Num(11.5), nullptr, W, Num(12)},
      {"room_persistent", true, W, Num(0.4), nullptr, W, Num(0)},
      {"view_enabled", true, W, Num(0), nullptr, W, Num(0)},
      {"view_visible", true, 3, Num(1), nullptr, 3, Num(1)},
      {"view_visible", true, 3, Num(1), "view_visible", 0, Num(0)},
      {"view_xview", true, 9, Num(5.25), "view_xview", 0, Num(5.25)},  // past 7: view 0
      {"view_wview", true, 2, Num(0.1), nullptr, 2, Num(static_cast<double>(0.1f))},
      {"view_xport", true, 7, Num(2.5), nullptr, 7, Num(2)},
      {"view_hborder", true, 1, Num(3.7), nullptr, 1, Num(4)},
      {"view_object", true, 1, Num(3.7), nullptr, 1, Num(4)},
      {"view_camera", true, 2, Num(6), nullptr, 2, Num(6)},
      {"view_camera", false, 2, Num(6), nullptr, 2, Num(0)},
      {"view_surface_id", true, 4, Ref(kRefSurface, 9), nullptr, 4, Ref(kRefSurface, 9)},
  };
  for (const Row& row : rows) {
    RunnerState_Reset();
    GlobalVariables_Reset();
    ErrorReport_Reset();
    // Must come after the resets, because they drop the current room; rows without a room rely on
    // that.
    if (row.inRoom) WithRoom();
    const std::string what = std::string(row.name) + "[" + std::to_string(row.index) + "]";
    // Setters return true even when they ignore the value, as for mouse_button 7 or room_width
    // without a room, so the read back is what tells whether anything was stored.
    EXPECT_TRUE(Set(row.name, row.value, row.index)) << what;
    ExpectValue(Get(row.readName ? row.readName : row.name, row.readIndex), row.expected, what);
  }
  GlobalVariables_Reset();
  // Writing 0 leaves the value false but still sets the separate written flag, so an explicit "do
  // not show" can be told from never having been written.
  EXPECT_TRUE(Set("show_score", Num(0)));
  EXPECT_TRUE(GlobalVariables_State().showScoreWritten);
  EXPECT_FALSE(GlobalVariables_State().showScore);
}

// The check uses the rounded speed but the exact speed is stored. 0.5 rounds to even, thus to 0,
// and is refused; 0.6 rounds to 1, is accepted and reads back as 0.6. NaN is refused as well.
TEST_F(GlobalVariablesTest, RoomSpeedRefusesSpeedsThatRoundToZeroOrLessAndRestartsTheFrameClock) {
  struct Row {
    double speed;
    bool accepted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Row& row : {Row{0.4, false}, Row{0.5, false}, Row{-3, false}, Row{nan, false}, Row{0.6, true},
                         Row{1.5, true}, Row{75, true}}) {
    // A known speed to fall back on, so that a refused write can be seen to leave 40 in place.
    FrameRateTimer::SetFramesPerSecond(40.0);
    // The clock is moved and both counters get values other than zero, so that a restart of the
    // frame clock shows in all three fields.
    g_fakeMicros = 5000000;
    FrameRateTimer::accumulatedMicros = 123;
    FrameRateTimer::lastFrameMicros = 456;
    // Collects the messages raised while the write runs; the setter's result is checked inside the
    // lambda because RaisedDuring returns the messages.
    std::vector<std::string> raised = RaisedDuring([&] { EXPECT_EQ(Set("room_speed", Num(row.speed)), row.accepted); });
    if (row.accepted) {
      EXPECT_TRUE(raised.empty()) << row.speed;
      EXPECT_EQ(Number("room_speed"), row.speed);
      EXPECT_EQ(FrameRateTimer::accumulatedMicros.load(), 0);
      EXPECT_EQ(FrameRateTimer::lastFrameMicros.load(), 0);
      // Comparing with a later Timing_Time call is exact because the fake clock does not move by
      // itself.
      EXPECT_EQ(FrameRateTimer::lastTickMicros.load(), Timing_Time());
    } else {
      EXPECT_EQ(raised, std::vector<std::string>{"Trying to set the room speed to a value <= 0."}) << row.speed;
      EXPECT_EQ(Number("room_speed"), 40.0) << row.speed;
      // A refused write must not touch the frame clock either.
      EXPECT_EQ(FrameRateTimer::accumulatedMicros.load(), 123);
    }
    // Clears what a raised error leaves behind, so the next row starts without an error or a
    // pending room change.
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
  }
}

// An event is raised when the old value is above zero, the stored new value is zero or less, and
// no room change is pending. Writing 0.4 shows the difference between the two: lives rounds it to
// 0 and raises its event, while health keeps 0.4 and stays above zero. Going from 0 to -1 raises
// nothing, since the value had already fallen.
TEST_F(GlobalVariablesTest, LivesAndHealthRaiseTheirEventsOnlyWhenTheyFallToZero) {
  using Events = std::vector<std::pair<int32_t, int32_t>>;
  const Events noMoreLives = {{7, 6}};
  const Events noMoreHealth = {{7, 9}};
  struct Row {
    const char* name;
    double from, to;
    int32_t pending;
    Events expected;
  };
  const std::vector<Row> rows = {
      {"lives", 1, 0, kRoomChangeNone, noMoreLives},
      {"lives", 1, -5, kRoomChangeNone, noMoreLives},
      {"lives", 1, 0.4, kRoomChangeNone, noMoreLives},  // rounds to 0
      {"lives", 0, -1, kRoomChangeNone, {}},
      {"lives", 3, 2, kRoomChangeNone, {}},
      {"lives", -1, 2, kRoomChangeNone, {}},
      {"lives", 1, 0, 4, {}},  // a room change is pending: events wait for the room
      {"health", 0.5, 0, kRoomChangeNone, noMoreHealth},
      {"health", 10, -0.25, kRoomChangeNone, noMoreHealth},
      {"health", 1, 0.4, kRoomChangeNone, {}},  // health is not rounded
      {"health", 0, -1, kRoomChangeNone, {}},
  };
  for (const Row& row : rows) {
    // The start values go straight into the state, because setting them through the setters could
    // raise events of its own. The cast turns 0.5 into 0 for lives, which does not matter as only
    // health rows start from a fraction.
    GlobalVariables_State().lives = static_cast<int32_t>(row.from);
    GlobalVariables_State().health = row.from;
    g_PendingRoomChange = row.pending;
    g_events.clear();
    EXPECT_TRUE(Set(row.name, Num(row.to)));
    EXPECT_EQ(g_events, row.expected) << row.name << " " << row.from << " -> " << row.to;
    g_PendingRoomChange = kRoomChangeNone;
  }
}

// Follows the reference count of one string record. The test holds 1, caption_score makes it 2, a
// read 3 and its release 2 again. caption_lives makes it 3, replacing caption_score takes it to 2,
// and the reset drops the last stored one to leave 1.
TEST_F(GlobalVariablesTest, CaptionsKeepTheStringRecordByReference) {
  EXPECT_EQ(Text("caption_score"), "");
  RValue points = Str("Points");
  RValue score = Str("Score");
  // A plain pointer that adds no reference. It stays valid because points keeps its own reference
  // until the end of the test.
  RefCountedString* record = points.str;

  EXPECT_TRUE(Set("caption_score", points));
  EXPECT_EQ(record->refCount.load(), 2);
  RValue read = Get("caption_score");
  // The getter hands out the same record and not a copy of the text.
  EXPECT_EQ(read.str, record);
  EXPECT_EQ(record->refCount.load(), 3);
  RValue_Free(&read);

  EXPECT_TRUE(Set("caption_score", Num(3)));  // not a string: kept as it was
  EXPECT_EQ(Text("caption_score"), "Points");
  EXPECT_TRUE(Set("caption_lives", points));
  EXPECT_EQ(record->refCount.load(), 3);
  EXPECT_TRUE(Set("caption_score", score));
  EXPECT_EQ(record->refCount.load(), 2);
  EXPECT_EQ(Text("caption_score"), "Score");
  EXPECT_EQ(Text("caption_lives"), "Points");
  EXPECT_EQ(Text("caption_health"), "");

  // Must release both captions before the test frees its own references, so that the counts below
  // show nothing is still held.
  GlobalVariables_Reset();
  EXPECT_EQ(record->refCount.load(), 1);
  EXPECT_EQ(score.str->refCount.load(), 1);
  RValue_Free(&points);
  RValue_Free(&score);
}

TEST_F(GlobalVariablesTest, RoomWritesRequestTheChangeRefuseMissingRoomsAndWaitOutTheGameEnd) {
  RoomState other;
  // Gives three kinds of target: index 0 is an empty slot, 1 is an existing room, and 7 lies
  // beyond the end of the table.
  Room_Table().rooms = {nullptr, &other};
  struct Row {
    int32_t pendingBefore;
    double target;
    int32_t pendingAfter;
    int32_t transitionAfter;
    std::vector<std::string> raised;
    bool loggedExit;
  };
  // A missing room turns the request into an abort. Once the game is ending or aborting, a write
  // no longer changes the pending value; it just logs a line and leaves the transition kind alone.
  const std::vector<Row> rows = {
      {kRoomChangeNone, 1, 1, 0, {}, false},
      {kRoomChangeNone, 1.9, 1, 0, {}, false},  // an int32 argument: truncated
      {kRoomChangeNone, 0, kRoomChangeAbort, 0, {"Unexisting room number: 0"}, false},
      {kRoomChangeNone, 7, kRoomChangeAbort, 0, {"Unexisting room number: 7"}, false},
      {kRoomChangeEndGame, 1, kRoomChangeEndGame, 5, {}, true},
      {kRoomChangeAbort, 1, kRoomChangeAbort, 5, {}, true},
  };
  for (const Row& row : rows) {
    g_PendingRoomChange = row.pendingBefore;
    // Starts at 5 so that the rows can tell whether the write cleared it: it goes to 0 when the
    // request is handled, and stays 5 when the game is already ending.
    GlobalVariables_State().transitionKind = 5;
    debug_.lines.clear();
    // The setter returns true even for a missing room; the failure shows in the raised message and
    // the pending change.
    std::vector<std::string> raised = RaisedDuring([&] { EXPECT_TRUE(Set("room", Num(row.target))); });
    EXPECT_EQ(raised, row.raised) << row.target;
    EXPECT_EQ(g_PendingRoomChange.load(), row.pendingAfter) << row.target;
    EXPECT_EQ(GlobalVariables_State().transitionKind, row.transitionAfter) << row.target;
    EXPECT_EQ(debug_.Saw("Unable to change room when exiting the game\n"), row.loggedExit) << row.target;
    ErrorReport_Reset();
  }
}

TEST_F(GlobalVariablesTest, MissingRoomEndsTheGameEvenWhenAScriptCatchesTheError) {
  RoomState other;
  Room_Table().rooms = {nullptr, &other};
  g_PendingRoomChange = kRoomChangeNone;
  bool caught = false;
  try {
    // With a try scope open, the raised error arrives here as a C++ exception, as it would for a
    // script that catches it.
    JSTryScope scope(nullptr, nullptr);
    Set("room", Num(7));
  } catch (const QZVDKException&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  // Although the exception left the setter early and was caught, the abort must already be in
  // place, so catching the error does not keep the game running.
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
  ErrorReport_Reset();
}

TEST_F(GlobalVariablesTest, TransitionKindIsReportedAndPutBackToZero) {
  EXPECT_TRUE(Set("transition_kind", Num(3)));
  // The write reported success, yet 3 is not kept. The console is searched after this read, so the
  // test does not depend on whether the write or the read prints the line.
  EXPECT_EQ(Number("transition_kind"), 0);
  EXPECT_TRUE(debug_.Saw(
      "BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn SV_TransitionKind() .\n"));
}

TEST_F(GlobalVariablesTest, ViewSurfaceWritesCheckTheSurfaceTable) {
  WithRoom();
  // Stands in for the surface table with 4 as its one existing surface. It captures nothing, so it
  // can serve as a plain function; TearDown clears the hook.
  GR_DisplayValues().surfaceExists = [](int32_t id) { return id == 4; };
  EXPECT_TRUE(Set("view_surface_id", Ref(kRefSurface, 4), 1));
  ExpectValue(Get("view_surface_id", 1), Ref(kRefSurface, 4), "existing surface");
  std::vector<std::string> raised = RaisedDuring([&] { Set("view_surface_id", Ref(kRefSurface, 5), 1); });
  ASSERT_EQ(raised.size(), 1u);
  // Checks just the part that names the surface and the requested id, so text around it may
  // change.
  EXPECT_NE(raised[0].find("invalid reference to (surface) - requested 5"), std::string::npos) << raised[0];
}

// ---------------------------------------------------------------- arguments

TEST_F(GlobalVariablesTest, ArgumentVariablesReadAndWriteTheRunningScriptsArguments) {
  // Stands for the running script's arguments: a number, and an array that holds 5 and 6.
  RValue args[2];
  args[0] = Num(10);
  // Starts as undefined; the first Array_SetElement turns it into an array, which the ASSERT below
  // confirms before arr is used.
  args[1] = Undef();
  for (int32_t i = 0; i < 2; ++i) {
    const RValue n = Num(5 + i);
    Array_SetElement(&args[1], &n, nullptr, i);
  }
  ASSERT_EQ(args[1].kind, kValueArray);
  g_pScriptArguments = args;
  g_ScriptArgumentCount = 2;
  const std::string missing = "illegal access of argument, argument is not provided to script";

  EXPECT_EQ(Number("argument_count"), 2);
  EXPECT_EQ(Number("argument0"), 10);
  EXPECT_EQ(Number("argument1", 1), 6);
  // A numbered argument that was not passed reads as undefined without an error, whereas
  // argument[2] further down raises one.
  ExpectValue(Get("argument2"), Undef(), "argument2 with two arguments");
  ExpectValue(Get("argument15", 3), Undef(), "argument15 element");
  // For argument the index picks the argument, while for argument0 to argument15 it picks an
  // element inside that argument.
  EXPECT_EQ(Number("argument", 0), 10);
  RValue copy = Get("argument", 1);
  EXPECT_EQ(copy.kind, kValueArray);
  // The value read refers to the same array as the argument and is not a copy of its elements. The
  // reference is given back on the next line.
  EXPECT_EQ(copy.arr, args[1].arr);
  RValue_Free(&copy);

  // Reads of an argument that was not passed fail with their message.
  for (int32_t index : {2, -1, kArrayWholeValue}) {
    std::vector<std::string> raised = RaisedDuring([&] {
      RValue out;
      EXPECT_FALSE(Variable_BuiltIn_Get(nullptr, Slot("argument"), index, &out)) << index;
    });
    EXPECT_EQ(raised, std::vector<std::string>{missing}) << index;
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
  }

  // Writes: argument replaces element i (i below 16, else 0) as a whole.
  EXPECT_TRUE(Set("argument", Num(11), 0));
  EXPECT_EQ(args[0].real, 11);
  // Index 17 is not below 16 and so becomes 0, which replaces the first argument. Index 5, further
  // down, is in range but was not passed and therefore fails.
  EXPECT_TRUE(Set("argument", Num(12), 17));
  EXPECT_EQ(args[0].real, 12);
  EXPECT_TRUE(Set("argument0", Num(13)));
  EXPECT_EQ(args[0].real, 13);
  EXPECT_TRUE(Set("argument1", Num(9), 0));  // element store into the array
  ASSERT_EQ(args[1].kind, kValueArray);
  EXPECT_EQ(args[1].arr->items[0].real, 9);
  // The element store must leave the neighbouring element as it was and not replace the array.
  EXPECT_EQ(args[1].arr->items[1].real, 6);

  // A write to an argument that was not passed has nowhere to go.
  using Write = std::pair<const char*, int32_t>;
  for (const Write& write : {Write("argument2", kArrayWholeValue), Write("argument", 5)}) {
    std::vector<std::string> raised = RaisedDuring([&] { EXPECT_FALSE(Set(write.first, Num(1), write.second)); });
    EXPECT_EQ(raised, std::vector<std::string>{missing}) << write.first;
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
  }
  // Still the last value written, so neither failed write fell through to argument 0.
  EXPECT_EQ(args[0].real, 13);

  // The globals let go of the array before it is freed and before args leaves the stack.
  g_pScriptArguments = nullptr;
  g_ScriptArgumentCount = 0;
  RValue_Free(&args[1]);
}

// --------------------------------------------------------------- keyboard

TEST_F(GlobalVariablesTest, KeyboardTextsAreKeptAsUtf8) {
  // Each character is two bytes long. The stored text is limited to 1024 characters, not bytes:
  // 1100 of them are cut to 1024, which is 2048 bytes, and never in the middle of a character.
  std::string eAcute1100;
  std::string eAcute1024;
  for (int i = 0; i < 1100; ++i) eAcute1100 += "\xC3\xA9";
  for (int i = 0; i < 1024; ++i) eAcute1024 += "\xC3\xA9";
  struct Row {
    std::string text;
    std::string expected;
  };
  // Bytes that are not valid UTF-8 become U+FFFD: a lone 0xFF, a lead byte with nothing after it,
  // and each of the two bytes of an overlong form. The literal "\xFF" "a" is split because a hex
  // escape would otherwise take the letter a as another digit.
  for (const Row& row : {Row{"h\xC3\xA9llo", "h\xC3\xA9llo"}, Row{eAcute1100, eAcute1024},
                         Row{"\xFF" "a", "\xEF\xBF\xBD" "a"}, Row{"\xC3", "\xEF\xBF\xBD"},
                         Row{"\xE2\x82\xAC", "\xE2\x82\xAC"}, Row{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                         Row{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}}) {  // overlong '/'
    RValue value = Str(row.text.c_str());
    EXPECT_TRUE(Set("keyboard_string", value));
    EXPECT_EQ(Text("keyboard_string"), row.expected) << row.text.size();
    RValue_Free(&value);
  }
  EXPECT_TRUE(Set("keyboard_string", Num(5)));  // not a string: empties it
  EXPECT_EQ(Text("keyboard_string"), "");

  // The last character is one byte, read back as one character.
  struct CharRow {
    const char* text;
    std::string expected;
  };
  // Just the first byte of the text is kept and treated as a code point. For "\xC3\xA9" that is
  // 0xC3, which reads back as the UTF-8 of U+00C3, "\xC3\x83", and not as the original letter.
  for (const CharRow& row : {CharRow{"A", "A"}, CharRow{"Zebra", "Z"}, CharRow{"\xC3\xA9", "\xC3\x83"},
                             CharRow{"", ""}}) {
    RValue value = Str(row.text);
    EXPECT_TRUE(Set("keyboard_lastchar", value));
    EXPECT_EQ(Text("keyboard_lastchar"), row.expected) << row.text;
    RValue_Free(&value);
  }
  RValue z = Str("Z");
  Set("keyboard_lastchar", z);
  RValue_Free(&z);
  EXPECT_TRUE(Set("keyboard_lastchar", Num(66)));  // other kinds do nothing
  EXPECT_EQ(Text("keyboard_lastchar"), "Z");
  // A typed character is a code point, read back as its UTF-8; a value that is
  // no character reads as the replacement character.
  Input_State().lastChar = 0x20AC;
  EXPECT_EQ(Text("keyboard_lastchar"), "\xE2\x82\xAC");
  // Half of a surrogate pair, which is not a character by itself and has no valid UTF-8 form.
  Input_State().lastChar = 0xD800;
  EXPECT_EQ(Text("keyboard_lastchar"), "\xEF\xBF\xBD");

  // Static because the lambda captures nothing and can then still reach it. It is set to 0
  // separately, since a static keeps its value if the test is run again in the same process.
  static int resets = 0;
  resets = 0;
  Input_State().resetLastKeyState = [] { ++resets; };
  EXPECT_TRUE(Set("keyboard_lastkey", Num(70)));
  EXPECT_EQ(resets, 1);
}

// ----------------------------------------------------------------- folders

// Sets an environment variable for a scope and puts it back afterwards.
class ScopedEnv {
 public:
  // The old value is read before Apply changes it. An empty optional means the variable shall not
  // exist, both for the new value and for the saved one.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), saved_(os::GetEnv(name)) {
    Apply(value);
  }
  ~ScopedEnv() { Apply(saved_); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(GlobalVariablesTest, FolderTextsEndWithASlashAndFollowTheXdgFolders) {
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array.
  char pattern[] = "/tmp/vg_folders_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string scratch = pattern;
  // The slash must not split the folder in two; it becomes an underscore and gives "My_Game".
  GameHeader_Values().projectName = "My/Game";

  {
    ScopedEnv data("XDG_DATA_HOME", scratch + "/data");
    ScopedEnv cache("XDG_CACHE_HOME", scratch + "/cache");
    EXPECT_EQ(Text("game_save_id"), scratch + "/data/My_Game/");
    EXPECT_EQ(Text("cache_directory"), scratch + "/cache/My_Game/");
    // Reading cache_directory also creates the folder, along with the missing folders above it.
    EXPECT_TRUE(std::filesystem::is_directory(scratch + "/cache/My_Game"));
  }
  // Folder texts are remembered after the first read, so a changed environment or project name
  // shows only after this call.
  Folder_ResetCaches();
  {
    // Leading dots cannot make a hidden folder or climb ("../x" is already "_" safe).
    ScopedEnv data("XDG_DATA_HOME", scratch + "/data");
    GameHeader_Values().projectName = "..hidden";
    // Both leading dots are replaced, one underscore for each.
    EXPECT_EQ(Text("game_save_id"), scratch + "/data/__hidden/");
    Folder_ResetCaches();
    GameHeader_Values().projectName = "../up";
    // Two dots and the slash give three underscores, so the name stays one folder below the data
    // folder.
    EXPECT_EQ(Text("game_save_id"), scratch + "/data/___up/");
    GameHeader_Values().projectName = "My/Game";
  }
  Folder_ResetCaches();
  {
    // A relative XDG folder does not count: the home folder's defaults do.
    ScopedEnv data("XDG_DATA_HOME", std::string("relative/data"));
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    // Ends with a slash on purpose: the expected paths have a single slash after "home".
    ScopedEnv home("HOME", scratch + "/home/");
    EXPECT_EQ(Text("game_save_id"), scratch + "/home/.local/share/My_Game/");
    EXPECT_EQ(Text("cache_directory"), scratch + "/home/.cache/My_Game/");
  }
  Folder_ResetCaches();
  {
    // A cache folder that cannot be made reads as undefined and says why.
    std::ofstream(scratch + "/blocker") << "x";
    ScopedEnv cache("XDG_CACHE_HOME", scratch + "/blocker");
    ExpectValue(Get("cache_directory"), Undef(), "cache under a file");
    // An ASSERT, because back() on an empty vector below is undefined behaviour.
    ASSERT_FALSE(release_.lines.empty());
    // rfind with position 0 tests whether the line starts with this text. What follows the bracket
    // is left open, since it is the reason for the failure.
    EXPECT_EQ(release_.lines.back().rfind("Unable to create cache directory " + scratch + "/blocker/My_Game/ (", 0),
              0u)
        << release_.lines.back();
  }

  struct Row {
    const char* dataFile;
    std::string expected;
  };
  // The folder is everything up to and including the last slash or backslash; a bare file name
  // gives "./".
  for (const Row& row : {Row{"/games/x/data.win", "/games/x/"}, Row{"data.win", "./"},
                         Row{"C:\\games\\data.win", "C:\\games\\"}}) {
    debug_.lines.clear();
    Runner_SetWorkingDirectory(row.dataFile);
    EXPECT_EQ(Text("working_directory"), row.expected) << row.dataFile;
    EXPECT_TRUE(debug_.Saw("####!!!!$$$$$$ pwd - " + row.expected + "\n"));
    EXPECT_TRUE(debug_.Saw(std::string(73, '#') + "\n"));
  }

  ExpectValue(Get("temp_directory"), Undef(), "temp folder not prepared");
  Folder_State().tempFolder = "/tmp/morvath";
  EXPECT_EQ(Text("temp_directory"), "/tmp/morvath/");
  // A folder that already ends in a slash must not get a second one.
  Folder_State().tempFolder = "/tmp/morvath/";
  EXPECT_EQ(Text("temp_directory"), "/tmp/morvath/");

  const std::string program = Text("program_directory");
  EXPECT_EQ(program, os::ProgramFolder());
  EXPECT_EQ(program.back(), '/');

  std::filesystem::remove_all(scratch);
}

}  // namespace
