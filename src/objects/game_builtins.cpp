// Game and room control built-ins and the game module's registration list.
#include "objects/game_builtins.h"

#include "base/console.h"
#include "base/game_state.h"
#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/code.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_variables.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "drawing/sprite_builtins.h"
#include "objects/instance_builtins.h"
#include "platform/os/os.h"

namespace {

// Turns room and game-flow requests into a stored pending change or a call of Room_Goto, and puts
// the game module's built-ins into the function table. The script-facing routines read their
// arguments, fill in a default for a missing one and hand over to the Game_ and Room_ routines,
// which other code can call directly. Relative moves resolve through Neighbour, so the room order
// decides what comes next, not the room index. Services of the runner are reached through g_hooks,
// tested for null before use. Two flags guard the game end: one stops game_end from re-entering
// while the end codes run, the other keeps those codes from running twice.
GameControlHooks g_hooks;
// Set only around RunGameEndCodes; Game_EndEntry reads it, so a game_end called by an end code
// does not start a second end.
bool g_endInProgress = false;
// The game-end code runs at most once per run.
bool g_endCodesRun = false;

// Microseconds in a millisecond.
constexpr int64_t kMicrosPerMs = 1000;

// The position of a room in the room order; -1 when it is not listed.
int32_t OrderPosition(int32_t room) {
  // The order holds room indices, not positions: with {4, 0, 2}, room 0 gives position 1. If a
  // room were listed twice, its first place would win.
  const std::vector<int32_t>& order = Room_Table().order;
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k] == room) return static_cast<int32_t>(k);
  }
  return -1;
}

int32_t CurrentRoomIndex() {
  // Without a current room the answer is -1, which the callers pass on as the room index.
  const RoomState* room = Room_Current();
  return room != nullptr ? room->index : -1;
}

// The room next to `room` in the order (step +1 or -1); -1 at either end, for
// an unlisted room or one that does not exist.
int32_t Neighbour(int32_t room, int32_t step) {
  // Tested before the search, so a room that is still listed but no longer exists has no
  // neighbour.
  if (!Room_Exists(room)) return -1;
  const int32_t at = OrderPosition(room);
  if (at < 0) return -1;
  // With the order {3, 0, 5}, room 0 is at 1 and step +1 gives position 2, room 5. From room 5 the
  // next position is 3, the size of the list, so the answer is -1.
  const int32_t next = at + step;
  const std::vector<int32_t>& order = Room_Table().order;
  if (next < 0 || next >= static_cast<int32_t>(order.size())) return -1;
  return order[static_cast<size_t>(next)];
}

// Ends the game after a refused move. The game end is requested before the
// error is raised, so that a script that catches the error still ends.
void RefuseMove(const char* message) {
  g_PendingRoomChange.store(kRoomChangeAbort);
  // The message goes in as an argument of "%s", so a percent sign in it would not be read as a
  // format.
  Error_Raise("%s", message);
}

void RunGameEndCodes() {
  if (g_endCodesRun) return;
  // Raised before the codes run, so that an end code reaching Game_End again returns at the test
  // above. It also stays set when no hook or list is found, until Game_ResetControlState clears
  // it.
  g_endCodesRun = true;
  if (g_hooks.gameEndCodes == nullptr) return;
  const std::vector<int32_t>* list = g_hooks.gameEndCodes();
  if (list == nullptr) return;
  // The code runs on the global struct, as the global initialisation does.
  CInstance* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
  // A private copy: the loop runs scripts, and a change to the hook's own vector during one would
  // otherwise invalidate the iteration.
  const std::vector<int32_t> codes = *list;
  for (int32_t index : codes) {
    CCode code(static_cast<uint32_t>(index), 0);
    RValue result{};
    Code_ExecuteChecked(global, global, &code, &result, 0);
    // Released on each turn, so a counted value returned by one end code does not outlive its
    // call.
    RValue_FreeIfCounted(&result);
  }
}

}  // namespace

// Replaces the whole set: a member left null in the new struct switches that service off, even if
// an earlier call had installed it.
void Game_SetControlHooks(const GameControlHooks& hooks) { g_hooks = hooks; }

bool Game_EndInProgress() { return g_endInProgress; }

// After this the next Game_End runs the end codes again. The pending room change and the exit code
// are left as they are.
void Game_ResetControlState() {
  g_endInProgress = false;
  g_endCodesRun = false;
}

// ===========================================================================
// Routines
// ===========================================================================

void Game_End() {
  // While the debugger restarts the game, the call does nothing: no end code runs and no change is
  // requested.
  if (g_hooks.debuggerRestarting != nullptr && g_hooks.debuggerRestarting()) return;
  g_endInProgress = true;
  RunGameEndCodes();
  g_endInProgress = false;
  // Stored after the codes have run, so it replaces a change one of them requested: an end code
  // calling game_restart leaves -200, which becomes -100 here.
  g_PendingRoomChange.store(kRoomChangeEndGame);
}

void Game_Restart() {
  g_PendingRoomChange.store(kRoomChangeRestart);
  // A missing headerQuiet hook counts as not quiet. The flag affects only the debugger message;
  // the restart is already requested above.
  const bool quiet = g_hooks.headerQuiet != nullptr && g_hooks.headerQuiet();
  if (!quiet && g_hooks.debuggerGameEvent != nullptr) g_hooks.debuggerGameEvent("Game restarted");
}

void Room_GotoNext() {
  const int32_t current = CurrentRoomIndex();
  const int32_t next = Neighbour(current, 1);
  // Negative covers the last room as well as a current room that is not in the order; both end in
  // the same error.
  if (next < 0) {
    RefuseMove("Moving to next room after the last room.");
    return;
  }
  Room_Goto(next);
}

// Mirror of Room_GotoNext with step -1, including the game end requested when there is no earlier
// room.
void Room_GotoPrevious() {
  const int32_t current = CurrentRoomIndex();
  const int32_t previous = Neighbour(current, -1);
  if (previous < 0) {
    RefuseMove("Moving to previous room before the first room.");
    return;
  }
  Room_Goto(previous);
}

void Game_EndEntry(int32_t argc, RValue* args) {
  // Stored before the re-entry test, so an end code can still change the exit code: game_end(1)
  // whose end code calls game_end(3) prints 3 below. Without an argument the earlier value stays.
  if (argc > 0) g_RunnerExitCode.store(Arg_GetInt32(args, 0));
  if (g_endInProgress) return;
  Game_End();
  g_pReleaseConsole->Output("###game_end###%d\n", g_RunnerExitCode.load());
}

// ===========================================================================
// Built-ins
// ===========================================================================

void F_RoomGoto(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Room_Goto(argc > 0 ? Arg_GetInt32(args, 0) : -1);
}

void F_RoomGotoPrevious(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_GotoPrevious(); }
void F_RoomGotoNext(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_GotoNext(); }

void F_RoomPrevious(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The first -1 stands in for a missing room argument, the second is the step. Unlike
  // room_goto_previous, this only answers: at the first room it gives a room reference of -1, with
  // no error and no move.
  BuiltinVar_SetRef(&result, kRefRoom, Neighbour(argc > 0 ? Arg_GetInt32(args, 0) : -1, -1));
}

void F_RoomNext(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  BuiltinVar_SetRef(&result, kRefRoom, Neighbour(argc > 0 ? Arg_GetInt32(args, 0) : -1, 1));
}

// A restart is a move to the room that is already current, so it goes through the same request as
// other moves.
void F_RoomRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_Goto(CurrentRoomIndex()); }

void F_GameEnd(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { Game_EndEntry(argc, args); }

void F_GameRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Game_Restart(); }

void F_GameChange(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (g_hooks.isLiveWallpaper != nullptr && g_hooks.isLiveWallpaper()) {
    Error_Raise("Error :: %s invalid in a Live Wallpaper\n", "game_change");
    return;
  }
  // A missing argument and a null string both end up as "", so the hook below receives non-null
  // pointers.
  const char* folder = argc > 0 ? Arg_GetString(args, 0) : "";
  const char* parameters = argc > 1 ? Arg_GetString(args, 1) : "";
  // Without the hook the request is only logged and the script carries on.
  if (g_hooks.gameChange == nullptr) {
    g_pDebugConsole->Output("game_change: this runner cannot start another game\n");
    return;
  }
  g_hooks.gameChange(folder != nullptr ? folder : "", parameters != nullptr ? parameters : "");
}

void F_Sleep(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Read as 64 bits and capped before the conversion, so the product stays small: 5000 ms becomes
  // 3000 ms, which is 3000000 microseconds. Zero and negative times return at once.
  int64_t ms = argc > 0 ? Arg_GetInt64(args, 0) : 0;
  if (ms <= 0) return;
  if (ms > kGameSleepMaxMs) ms = kGameSleepMaxMs;
  if (g_hooks.sleep != nullptr) {
    g_hooks.sleep(ms * kMicrosPerMs);
  } else {
    os::SleepMicros(ms * kMicrosPerMs);
  }
}

void F_SchedulerResolutionSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (g_hooks.setSchedulerResolution != nullptr) g_hooks.setSchedulerResolution(argc > 0 ? Arg_GetInt32(args, 0) : 0);
}

void F_SchedulerResolutionGet(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Without a hook the answer is -1, the same value the hook gives when no resolution is in force.
  RValue_SetReal(&result, g_hooks.getSchedulerResolution != nullptr ? g_hooks.getSchedulerResolution() : -1);
}

// ===========================================================================
// Registration
// ===========================================================================

namespace {

// One row of the registration table. Rows are handed to Function_Add in the order they stand, so
// moving a row changes the registration order.
struct GameEntry {
  const char* name;
  BuiltinRoutine routine;  // null: a member of the not-yet-present set (GameLater_Find)
  // It is -1 for game_end and instance_destroy, whose routines look at argc themselves because
  // their arguments are optional.
  int32_t argumentCount;
};

// The game module's table, in registration order.
constexpr GameEntry kGameBuiltins[] = {
    {"move_random", nullptr, 2},
    {"place_free", nullptr, 2},
    {"place_empty", nullptr, 2},
    {"place_meeting", nullptr, 3},
    {"place_snapped", nullptr, 2},
    {"move_snap", nullptr, 2},
    {"move_towards_point", nullptr, 3},
    {"move_contact_solid", nullptr, 2},
    {"move_contact_all", nullptr, 2},
    {"move_outside_solid", nullptr, 2},
    {"move_outside_all", nullptr, 2},
    {"move_and_collide", nullptr, 5},
    {"move_bounce_solid", nullptr, 1},
    {"move_bounce_all", nullptr, 1},
    {"move_wrap", nullptr, 3},
    {"motion_set", nullptr, 2},
    {"motion_add", nullptr, 2},
    {"distance_to_point", nullptr, 2},
    {"distance_to_object", nullptr, 1},
    {"sphere_is_visible", F_SphereIsVisible, 4},
    {"path_start", nullptr, 4},
    {"path_end", nullptr, 0},
    {"mp_linear_step", nullptr, 4},
    {"mp_linear_path", nullptr, 5},
    {"mp_linear_step_object", nullptr, 4},
    {"mp_linear_path_object", nullptr, 5},
    {"mp_potential_settings", nullptr, 4},
    {"mp_potential_step", nullptr, 4},
    {"mp_potential_path", nullptr, 6},
    {"mp_potential_step_object", nullptr, 4},
    {"mp_potential_path_object", nullptr, 6},
    {"mp_grid_create", nullptr, 6},
    {"mp_grid_destroy", nullptr, 1},
    {"mp_grid_clear_all", nullptr, 1},
    {"mp_grid_clear_cell", nullptr, 3},
    {"mp_grid_clear_rectangle", nullptr, 5},
    {"mp_grid_add_cell", nullptr, 3},
    {"mp_grid_get_cell", nullptr, 3},
    {"mp_grid_add_rectangle", nullptr, 5},
    {"mp_grid_add_instances", nullptr, 3},
    {"mp_grid_path", nullptr, 7},
    {"mp_grid_draw", nullptr, 1},
    {"mp_grid_to_ds_grid", nullptr, 1},
    {"collision_point", nullptr, 5},
    {"collision_point_list", nullptr, 7},
    {"collision_rectangle", nullptr, 7},
    {"collision_rectangle_list", nullptr, 9},
    {"collision_circle", nullptr, 6},
    {"collision_circle_list", nullptr, 8},
    {"collision_ellipse", nullptr, 7},
    {"collision_ellipse_list", nullptr, 9},
    {"collision_line", nullptr, 7},
    {"collision_line_list", nullptr, 9},
    {"instance_find", F_InstanceFind, 2},
    {"instance_exists", F_InstanceExists, 1},
    {"instance_number", F_InstanceNumber, 1},
    {"instance_position", nullptr, 3},
    {"instance_position_list", nullptr, 4},
    {"instance_nearest", F_InstanceNearest, 3},
    {"instance_furthest", F_InstanceFurthest, 3},
    {"instance_place", nullptr, 3},
    {"instance_place_list", nullptr, 5},
    {"instance_create_depth", F_InstanceCreateDepth, 4},
    {"instance_create_layer", F_InstanceCreateLayer, 4},
    {"instance_copy", F_InstanceCopy, 1},
    {"instance_change", F_InstanceChange, 2},
    {"instance_destroy", F_InstanceDestroy, -1},
    {"position_empty", nullptr, 2},
    {"position_meeting", nullptr, 3},
    {"position_destroy", nullptr, 2},
    {"position_change", nullptr, 4},
    {"instance_id_get", F_InstanceIdGet, 1},
    {"instance_deactivate_all", F_InstanceDeactivateAll, 1},
    {"instance_deactivate_object", F_InstanceDeactivateObject, 1},
    {"instance_deactivate_region", F_InstanceDeactivateRegion, 6},
    {"instance_activate_all", F_InstanceActivateAll, 0},
    {"instance_activate_object", F_InstanceActivateObject, 1},
    {"instance_activate_region", F_InstanceActivateRegion, 5},
    {"room_goto", F_RoomGoto, 1},
    {"room_goto_previous", F_RoomGotoPrevious, 0},
    {"room_goto_next", F_RoomGotoNext, 0},
    {"room_previous", F_RoomPrevious, 1},
    {"room_next", F_RoomNext, 1},
    {"room_restart", F_RoomRestart, 0},
    {"game_end", F_GameEnd, -1},
    {"game_restart", F_GameRestart, 0},
    {"game_load", nullptr, 1},
    {"game_save", nullptr, 1},
    {"game_save_buffer", nullptr, 1},
    {"game_load_buffer", nullptr, 1},
    {"game_change", F_GameChange, 2},
    {"sleep", F_Sleep, 1},
    {"scheduler_resolution_set", F_SchedulerResolutionSet, 1},
    {"scheduler_resolution_get", F_SchedulerResolutionGet, 0},
    {"point_in_rectangle", nullptr, 6},
    {"point_in_triangle", nullptr, 8},
    {"point_in_circle", nullptr, 5},
    {"rectangle_in_rectangle", nullptr, 8},
    {"rectangle_in_triangle", nullptr, 10},
    {"rectangle_in_circle", nullptr, 7},
};

}  // namespace

void Game_RegisterBuiltins() {
  for (const GameEntry& e : kGameBuiltins) {
    // A null routine is looked up by name, as for place_free, while instance_find brings its own.
    // A misspelt name is not reported here: the lookup yields null and that null goes to
    // Function_Add, so both tables must agree.
    BuiltinRoutine routine = e.routine != nullptr ? e.routine : GameLater_Find(e.name).routine;
    Function_Add(e.name, routine, e.argumentCount, 1);
  }
}
