// Game end and restart, room moves through the pending room change, sleep and
// the scheduler through the runner's hooks, and the game module's table.
#include "objects_fixture.h"

#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/global_variables.h"
#include "core/ref_kind.h"
#include "objects/game_builtins.h"

namespace objtest {
namespace {

using Routine = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// The argument list is taken by value, so a routine works on storage that lasts until it returns
// and the caller's vector is not touched. Self and other are null, so only routines that work
// without a calling instance can be driven this way. With no arguments the count is 0 and the
// pointer must not be read. The result starts zeroed, so a routine that writes nothing gives back
// a zeroed value.
RValue CallGame(Routine routine, std::vector<RValue> args = {}) {
  RValue result{};
  routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  return result;
}

// A reference packs two numbers into its 64-bit field: the index in the low 32 bits and the kind
// in the high 32. The narrowing cast here keeps the low half with its sign, so an index stored as
// 0xFFFFFFFF reads back as -1.
int32_t RefIndex(const RValue& v) { return static_cast<int32_t>(v.i64); }
// The shift is done on the unsigned value, so the high half comes down without sign extension
// before it is narrowed.
int32_t RefKindOf(const RValue& v) { return static_cast<int32_t>(static_cast<uint64_t>(v.i64) >> 32); }

// What the hooks saw.
struct HookLog {
  // Input rather than a recording: the hook hands out the address of this vector, so a test can
  // fill it after the hooks are installed.
  std::vector<int32_t> endCodes;
  // Counts how often the end code list was asked for, which lets a test prove that game_end
  // stopped before reaching its end code.
  int32_t endListReads = 0;
  std::vector<std::string> debuggerEvents;
  std::vector<int64_t> sleeps;
  std::vector<int32_t> resolutions;
  // The two flags are answers the hooks give, read at the moment of the call, so a test can flip
  // them between two calls without installing hooks again.
  bool quiet = false;
  bool wallpaper = false;
  std::vector<std::string> changes;
};
// One log for the process, because the hooks capture nothing and need a fixed place to write.
// SetUp assigns a fresh HookLog into it, so entries do not leak from one test to the next.
HookLog& Log() {
  static HookLog log;
  return log;
}

// Hooks not assigned here keep their defaults. The set is returned by value, so a test can add
// one, such as debuggerRestarting, before installing it.
GameControlHooks RecordingHooks() {
  GameControlHooks h;
  h.gameEndCodes = [] {
    ++Log().endListReads;
    // The cast makes the lambda return a pointer to a const vector; left to deduction, the return
    // type would be a pointer to a non-const one.
    return static_cast<const std::vector<int32_t>*>(&Log().endCodes);
  };
  h.headerQuiet = [] { return Log().quiet; };
  h.debuggerGameEvent = [](const char* text) { Log().debuggerEvents.emplace_back(text); };
  h.sleep = [](int64_t micros) { Log().sleeps.push_back(micros); };
  h.setSchedulerResolution = [](int32_t ms) { Log().resolutions.push_back(ms); };
  // Answers with the last value set, or -1 while nothing has been set. After a single set of 2 it
  // gives 2.
  h.getSchedulerResolution = [] { return Log().resolutions.empty() ? -1 : Log().resolutions.back(); };
  h.isLiveWallpaper = [] { return Log().wallpaper; };
  h.gameChange = [](const char* folder, const char* parameters) {
    // Both strings go into one entry with a bar between them, so a single comparison checks the
    // contents and that the two arguments were not swapped.
    Log().changes.push_back(std::string(folder) + "|" + parameters);
    return true;
  };
  return h;
}

// Three rooms whose order is 0, 2, 1; the fixture's room plays the current one.
class GameControlTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // The log is cleared before the recording hooks go in, so what a test finds in it comes from
    // its own calls.
    Log() = HookLog{};
    Game_ResetControlState();
    Game_SetControlHooks(RecordingHooks());
    g_RunnerExitCode.store(0);
    RoomTableState& t = Room_Table();
    // The room table is shared by the whole process, so its contents are copied here and put back
    // in TearDown.
    m_savedRooms = t.rooms;
    m_savedOrder = t.order;
    t.rooms = {&m_rooms[0], &m_rooms[1], &m_rooms[2]};
    t.order = {0, 2, 1};
    // This has to come after the table is filled, because EnterRoom overwrites slot 2 with the
    // fixture's room. With the order 0, 2, 1 the current room starts in the middle: room 0 comes
    // before it and room 1 after it.
    EnterRoom(2);
  }
  void TearDown() override {
    // The table still points into m_rooms, which dies with this fixture object, so the saved
    // pointers must be back before the test ends.
    Room_Table().rooms = m_savedRooms;
    Room_Table().order = m_savedOrder;
    Game_SetControlHooks({});
    Game_ResetControlState();
    g_RunnerExitCode.store(0);
    ObjectsTest::TearDown();
  }
  // The fixture's room becomes room `index` of the table.
  void EnterRoom(int32_t index) {
    // The index must be 0, 1 or 2, since the slot is written without a range check. The slot the
    // fixture's room held before is not restored, so a test that enters several rooms has to put
    // m_rooms back itself, or two slots would point at the same room.
    room.index = index;
    Room_Table().rooms[static_cast<size_t>(index)] = &room;
  }

  RoomState m_rooms[3];
  std::vector<RoomState*> m_savedRooms;
  std::vector<int32_t> m_savedOrder;
};

// ---------------------------------------------------------------------------
// game_end
// ---------------------------------------------------------------------------

TEST_F(GameControlTest, GameEndTwiceRunsTheEndCodeOnceAndKeepsTheLastExitCode) {
  // The end code is routine 5 of the compiled table; its self is the global struct.
  CompiledFuncEntry* entry = Code_CompiledEntryFor(5);
  ASSERT_NE(entry, nullptr);
  // The entry belongs to a shared table, so its function is kept and put back after the two calls;
  // otherwise a later user of routine 5 would run this test's lambda.
  const CompiledScriptFunction saved = entry->function;
  // Static, so that the lambda can reach them without a capture. They also outlive the test body,
  // which is why they are set by hand before use.
  static CInstance* seenSelf;
  static int runs;
  seenSelf = nullptr;
  runs = 0;
  entry->function = CompiledFunc_Event([](CInstance* self, CInstance*) {
    seenSelf = self;
    ++runs;
    // Still running the end code: game_end from inside it does nothing more.
    EXPECT_TRUE(Game_EndInProgress());
    RValue code = Real(9);
    RValue ignored{};
    // Stores 9 over the 3 of the outer call. The outer call writes its line after the end code has
    // run, so that line shows 9.
    F_GameEnd(ignored, nullptr, nullptr, 1, &code);
  });
  Log().endCodes = {5};

  CallGame(F_GameEnd, {Real(3)});
  // The second call runs no end code, so nothing replaces its 5: that is the final exit code and
  // the number in the second line.
  CallGame(F_GameEnd, {Real(5)});
  entry->function = saved;

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reinterpret_cast<QZObjectBase*>(seenSelf), GC_GetGlobalStruct());
  EXPECT_FALSE(Game_EndInProgress());
  EXPECT_EQ(g_RunnerExitCode.load(), 5);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeEndGame);
  std::vector<std::string> endLines;
  for (const std::string& line : release.lines) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test.
    if (line.rfind("###game_end###", 0) == 0) endLines.push_back(line);
  }
  // The nested call inside the end code stored its code but wrote no line of
  // its own: the first line carries it.
  EXPECT_EQ(endLines, (std::vector<std::string>{"###game_end###9\n", "###game_end###5\n"}));
}

TEST_F(GameControlTest, GameEndWithoutACodeKeepsTheStoredOne) {
  // A value other than the 0 set by SetUp, so that a call which cleared the code would show.
  g_RunnerExitCode.store(4);
  CallGame(F_GameEnd);
  EXPECT_EQ(g_RunnerExitCode.load(), 4);
  EXPECT_TRUE(release.Has("###game_end###4\n"));
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeEndGame);
}

TEST_F(GameControlTest, GameEndWaitsWhileTheDebuggerRestarts) {
  GameControlHooks h = RecordingHooks();
  // Added to the otherwise usual recording hooks. While it answers true, game_end still stores its
  // code 2, but requests no room change and does not look at the end code list.
  h.debuggerRestarting = [] { return true; };
  Game_SetControlHooks(h);
  Log().endCodes = {5};
  CallGame(F_GameEnd, {Real(2)});
  EXPECT_EQ(g_RunnerExitCode.load(), 2);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  EXPECT_EQ(Log().endListReads, 0);
}

TEST_F(GameControlTest, GameRestartRequestsTheRestartAndTellsTheDebuggerUnlessQuiet) {
  CallGame(F_GameRestart);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeRestart);
  EXPECT_EQ(Log().debuggerEvents, (std::vector<std::string>{"Game restarted"}));
  Log().quiet = true;
  CallGame(F_GameRestart);
  // The count stays at 1: the second restart ran while the header was quiet and told the debugger
  // nothing.
  EXPECT_EQ(Log().debuggerEvents.size(), 1u);
}

// ---------------------------------------------------------------------------
// Room moves
// ---------------------------------------------------------------------------

TEST_F(GameControlTest, RoomMovesSetThePendingChangeAndResetTheTransition) {
  struct Case {
    const char* what;
    int32_t current;
    std::function<void()> request;
    int32_t pending;
  };
  const Case cases[] = {
      {"room_goto", 2, [] { CallGame(F_RoomGoto, {Real(1)}); }, 1},
      {"room_goto by reference", 2,
       [] {
         // The same move with the room given as a reference value instead of a real; index 0 must
         // end up as the pending room.
         RValue r{};
         BuiltinVar_SetRef(&r, kRefRoom, 0);
         CallGame(F_RoomGoto, {r});
       },
       0},
      // The order, not the index, decides what is next and previous.
      {"room_goto_next", 2, [] { CallGame(F_RoomGotoNext); }, 1},
      {"room_goto_previous", 2, [] { CallGame(F_RoomGotoPrevious); }, 0},
      {"room_goto_next from the first", 0, [] { CallGame(F_RoomGotoNext); }, 2},
      // The latest request of the frame wins; a restart is of the current room.
      {"room_goto then room_restart", 2,
       [] {
         // The pending change goes to 1 here and then to 2, the index of the current room, when
         // the restart follows.
         CallGame(F_RoomGoto, {Real(1)});
         CallGame(F_RoomRestart);
       },
       2},
  };
  for (const Case& c : cases) {
    EnterRoom(c.current);
    // Cleared for each case, because the last two both expect 2 and a leftover value would hide a
    // move that did nothing.
    g_PendingRoomChange.store(kRoomChangeNone);
    // Any nonzero value would do; it is there so that the reset to 0 can be seen.
    GlobalVariables_State().transitionKind = 7;
    Raised().clear();
    c.request();
    EXPECT_EQ(g_PendingRoomChange.load(), c.pending) << c.what;
    EXPECT_EQ(GlobalVariables_State().transitionKind, 0) << c.what;
    EXPECT_TRUE(Raised().empty()) << c.what;
    // Gives the slot back to its own room before the next case enters another one. Otherwise,
    // after the step from room 2 to room 0, slots 0 and 2 would both hold the fixture's room.
    Room_Table().rooms[static_cast<size_t>(c.current)] = &m_rooms[c.current];
  }
}

TEST_F(GameControlTest, ImpossibleMovesRaiseAndEndTheGame) {
  struct Case {
    int32_t current;
    Routine routine;
    double argument;  // below 0: none
    const char* raised;
  };
  // In the order 0, 2, 1 the last room is 1, although 2 is the highest index, and the first is 0.
  // Index 7 lies outside the table of three.
  const Case cases[] = {
      {1, F_RoomGotoNext, -1, "Moving to next room after the last room."},
      {0, F_RoomGotoPrevious, -1, "Moving to previous room before the first room."},
      {2, F_RoomGoto, 7, "Unexisting room number: 7"},
  };
  for (const Case& c : cases) {
    EnterRoom(c.current);
    g_PendingRoomChange.store(kRoomChangeNone);
    Raised().clear();
    if (c.argument < 0) {
      CallGame(c.routine);
    } else {
      CallGame(c.routine, {Real(c.argument)});
    }
    // Fatal on purpose: the next line reads the first message, which must exist.
    ASSERT_EQ(Raised().size(), 1u) << c.raised;
    EXPECT_NE(Raised()[0].find(c.raised), std::string::npos) << Raised()[0];
    // A refused move does not leave the pending change empty: it becomes the abort value, so the
    // game ends.
    EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort) << c.raised;
    Room_Table().rooms[static_cast<size_t>(c.current)] = &m_rooms[c.current];
  }
}

TEST_F(GameControlTest, NoRoomMoveReplacesAGameEnd) {
  for (int32_t ending : {kRoomChangeEndGame, kRoomChangeAbort}) {
    for (Routine move : {F_RoomGotoNext, F_RoomRestart}) {
      g_PendingRoomChange.store(ending);
      // Cleared for each of the four combinations, so the message has to come from the move just
      // made.
      debug.lines.clear();
      CallGame(move);
      EXPECT_EQ(g_PendingRoomChange.load(), ending);
      EXPECT_TRUE(debug.Has("Unable to change room when exiting the game\n"));
    }
  }
  // A restart request is only a room change: a move replaces it.
  g_PendingRoomChange.store(kRoomChangeRestart);
  CallGame(F_RoomGoto, {Real(0)});
  EXPECT_EQ(g_PendingRoomChange.load(), 0);
}

TEST_F(GameControlTest, RoomNextAndPreviousFollowTheOrderAndGiveMinusOneAtTheEnds) {
  struct Case {
    Routine routine;
    int32_t room;
    int32_t expected;
  };
  // Along the order 0, 2, 1, the next of 0 is 2, the next of 2 is 1 and 1 has none. Rooms 9 and -3
  // are not in the order at all and also give -1.
  const Case cases[] = {{F_RoomNext, 0, 2},      {F_RoomNext, 2, 1},  {F_RoomNext, 1, -1},
                        {F_RoomPrevious, 1, 2},  {F_RoomPrevious, 0, -1}, {F_RoomNext, 9, -1},
                        {F_RoomPrevious, -3, -1}};
  for (const Case& c : cases) {
    const RValue r = CallGame(c.routine, {Real(c.room)});
    // Only the low 24 bits of the kind are compared, so bits set in the top byte do not matter.
    EXPECT_EQ(r.kind & 0xFFFFFF, static_cast<uint32_t>(kValueRef));
    // Holds for the -1 answers too: having no neighbour is still a room reference, with index -1,
    // and not a plain number.
    EXPECT_EQ(RefKindOf(r), kRefRoom);
    EXPECT_EQ(RefIndex(r), c.expected) << c.room;
  }
  // Asking for a neighbour only reads the order; unlike the goto calls it requests no move.
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
}

// ---------------------------------------------------------------------------
// sleep, scheduler resolution, game_change
// ---------------------------------------------------------------------------

TEST_F(GameControlTest, SleepIsCutToThreeSecondsAndSkipsNothingToWaitFor) {
  // The argument is in milliseconds and the hook receives microseconds: 5000 is cut to 3000 and
  // arrives as 3000000, 20 arrives as 20000, and 0 and -4 do not reach the hook.
  for (double ms : {5000.0, 20.0, 0.0, -4.0}) CallGame(F_Sleep, {Real(ms)});
  EXPECT_EQ(Log().sleeps, (std::vector<int64_t>{3000000, 20000}));
}

TEST_F(GameControlTest, SchedulerResolutionGoesThroughTheRunner) {
  // This -1 comes from the recording hook, whose list is still empty.
  EXPECT_EQ(CallGame(F_SchedulerResolutionGet).real, -1.0);
  CallGame(F_SchedulerResolutionSet, {Real(2)});
  EXPECT_EQ(Log().resolutions, (std::vector<int32_t>{2}));
  EXPECT_EQ(CallGame(F_SchedulerResolutionGet).real, 2.0);
  Game_SetControlHooks({});
  // The log still holds 2, so this -1 cannot come from it: it is the built-in's own answer when no
  // hook is set.
  EXPECT_EQ(CallGame(F_SchedulerResolutionGet).real, -1.0);
}

TEST_F(GameControlTest, GameChangeIsRefusedInALiveWallpaper) {
  RValue folder{}, parameters{};
  RValue_SetString(&folder, "/tmp/other");
  RValue_SetString(&parameters, "-game x.win");
  CallGame(F_GameChange, {folder, parameters});
  EXPECT_EQ(Log().changes, (std::vector<std::string>{"/tmp/other|-game x.win"}));
  Log().wallpaper = true;
  CallGame(F_GameChange, {folder, parameters});
  // Still the one entry from the first call: the refusal comes before the hook is reached.
  EXPECT_EQ(Log().changes.size(), 1u);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Error :: game_change invalid in a Live Wallpaper"), std::string::npos);
  // The strings serve both calls, so they are released only after the second.
  RValue_Free(&folder);
  RValue_Free(&parameters);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

struct Row {
  const char* name;
  // Some entries have -1 instead of a fixed count. One is game_end, which the tests above call
  // both with and without an argument.
  int32_t argc;
};

// The game module's table in its registration order.
const Row kGolden[] = {
    {"move_random", 2}, {"place_free", 2}, {"place_empty", 2}, {"place_meeting", 3}, {"place_snapped", 2},
    {"move_snap", 2}, {"move_towards_point", 3}, {"move_contact_solid", 2}, {"move_contact_all", 2},
    {"move_outside_solid", 2}, {"move_outside_all", 2}, {"move_and_collide", 5}, {"move_bounce_solid", 1},
    {"move_bounce_all", 1}, {"move_wrap", 3}, {"motion_set", 2}, {"motion_add", 2}, {"distance_to_point", 2},
    {"distance_to_object", 1}, {"sphere_is_visible", 4}, {"path_start", 4}, {"path_end", 0},
    {"mp_linear_step", 4}, {"mp_linear_path", 5}, {"mp_linear_step_object", 4}, {"mp_linear_path_object", 5},
    {"mp_potential_settings", 4}, {"mp_potential_step", 4}, {"mp_potential_path", 6},
    {"mp_potential_step_object", 4}, {"mp_potential_path_object", 6}, {"mp_grid_create", 6},
    {"mp_grid_destroy", 1}, {"mp_grid_clear_all", 1}, {"mp_grid_clear_cell", 3}, {"mp_grid_clear_rectangle", 5},
    {"mp_grid_add_cell", 3}, {"mp_grid_get_cell", 3}, {"mp_grid_add_rectangle", 5}, {"mp_grid_add_instances", 3},
    {"mp_grid_path", 7}, {"mp_grid_draw", 1}, {"mp_grid_to_ds_grid", 1}, {"collision_point", 5},
    {"collision_point_list", 7}, {"collision_rectangle", 7}, {"collision_rectangle_list", 9},
    {"collision_circle", 6}, {"collision_circle_list", 8}, {"collision_ellipse", 7}, {"collision_ellipse_list", 9},
    {"collision_line", 7}, {"collision_line_list", 9}, {"instance_find", 2}, {"instance_exists", 1},
    {"instance_number", 1}, {"instance_position", 3}, {"instance_position_list", 4}, {"instance_nearest", 3},
    {"instance_furthest", 3}, {"instance_place", 3}, {"instance_place_list", 5}, {"instance_create_depth", 4},
    {"instance_create_layer", 4}, {"instance_copy", 1}, {"instance_change", 2}, {"instance_destroy", -1},
    {"position_empty", 2}, {"position_meeting", 3}, {"position_destroy", 2}, {"position_change", 4},
    {"instance_id_get", 1}, {"instance_deactivate_all", 1}, {"instance_deactivate_object", 1},
    {"instance_deactivate_region", 6}, {"instance_activate_all", 0}, {"instance_activate_object", 1},
    {"instance_activate_region", 5}, {"room_goto", 1}, {"room_goto_previous", 0}, {"room_goto_next", 0},
    {"room_previous", 1}, {"room_next", 1}, {"room_restart", 0}, {"game_end", -1}, {"game_restart", 0},
    {"game_load", 1}, {"game_save", 1}, {"game_save_buffer", 1}, {"game_load_buffer", 1}, {"game_change", 2},
    {"sleep", 1}, {"scheduler_resolution_set", 1}, {"scheduler_resolution_get", 0}, {"point_in_rectangle", 6},
    {"point_in_triangle", 8}, {"point_in_circle", 5}, {"rectangle_in_rectangle", 8},
    {"rectangle_in_triangle", 10}, {"rectangle_in_circle", 7},
};

TEST_F(GameControlTest, RegistrationFollowsTheDocumentedList) {
  // Other built-ins may already be registered, so positions are measured from the count before
  // this call: entry k of the list must get id base + k.
  const int32_t base = g_BuiltinFunctionCount;
  Game_RegisterBuiltins();
  const int32_t count = static_cast<int32_t>(std::size(kGolden));
  // Fatal, because the loop below uses this count to index the registered functions.
  ASSERT_EQ(g_BuiltinFunctionCount - base, count);
  for (int32_t k = 0; k < count; ++k) {
    const char* name = nullptr;
    BuiltinRoutine routine = nullptr;
    int32_t argc = 0;
    Function_GetInfo(base + k, &name, &routine, &argc);
    ASSERT_NE(name, nullptr) << k;
    EXPECT_STREQ(name, kGolden[k].name) << k;
    EXPECT_EQ(argc, kGolden[k].argc) << name;
    EXPECT_NE(routine, nullptr) << name;
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(kGolden[k].name, &id));
    // The lookup by name has to lead back to the same slot. If the name had been found at another
    // registration, the id would differ.
    EXPECT_EQ(id, base + k) << name;
  }
  EXPECT_FALSE(debug.Has("twice"));
}

TEST_F(GameControlTest, TheOuterTableHoldsOnlyItsOwnMembers) {
  EXPECT_EQ(GameLater_Find("game_save").routine, F_GameSave);
  EXPECT_EQ(GameLater_Find("game_load_buffer").routine, F_GameLoadBuffer);
  // Members of the game table itself are not in it.
  for (const char* name : {"room_goto", "instance_find", "sphere_is_visible", "game_end"}) {
    // A name that is not in the table gives an entry with a null routine, so callers can test that
    // field.
    EXPECT_EQ(GameLater_Find(name).routine, nullptr) << name;
  }
}

}  // namespace
}  // namespace objtest
