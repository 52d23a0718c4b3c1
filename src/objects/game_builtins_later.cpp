// The game module's table of the built-ins that live outside game_builtins.cpp:
// movement (movement_builtins.h), path following (path.h), motion planning
// (motion_planning.h), the collision and geometry queries
// (collision_queries.h), and saving and loading the game (the runner's
// game_save.cpp, declared in game_builtins.h).
#include <cstring>

#include "core/rvalue.h"
#include "objects/collision_queries.h"
#include "objects/game_builtins.h"
#include "objects/motion_planning.h"
#include "objects/movement_builtins.h"
#include "objects/path.h"

namespace {

// Maps script names to routines implemented in other modules, so that the main game table can list
// those names without including their headers. Game_RegisterBuiltins walks its own table and, for
// each row with a null routine, asks GameLater_Find for the name and registers the routine it gets
// back. The order of rows here does not affect registration, which follows the main table; only
// the spelling has to match. A further built-in of this kind needs a row in both tables: one here
// with its routine, and one there with null and the argument count.
constexpr GameLaterBuiltin kLater[] = {
    {"move_random", F_MoveRandom}, {"move_snap", F_MoveSnap}, {"move_towards_point", F_MoveTowardsPoint},
    {"move_contact_solid", F_MoveContactSolid}, {"move_contact_all", F_MoveContactAll},
    {"move_outside_solid", F_MoveOutsideSolid}, {"move_outside_all", F_MoveOutsideAll},
    {"move_and_collide", F_MoveAndCollide}, {"move_bounce_solid", F_MoveBounceSolid},
    {"move_bounce_all", F_MoveBounceAll}, {"move_wrap", F_MoveWrap}, {"motion_set", F_MotionSet},
    {"motion_add", F_MotionAdd}, {"place_snapped", F_PlaceSnapped}, {"distance_to_point", F_DistanceToPoint},
    {"path_start", F_PathStart}, {"path_end", F_PathEnd},
    {"mp_linear_step", F_MpLinearStep}, {"mp_linear_path", F_MpLinearPath},
    {"mp_linear_step_object", F_MpLinearStepObject}, {"mp_linear_path_object", F_MpLinearPathObject},
    {"mp_potential_settings", F_MpPotentialSettings}, {"mp_potential_step", F_MpPotentialStep},
    {"mp_potential_path", F_MpPotentialPath}, {"mp_potential_step_object", F_MpPotentialStepObject},
    {"mp_potential_path_object", F_MpPotentialPathObject}, {"mp_grid_create", F_MpGridCreate},
    {"mp_grid_destroy", F_MpGridDestroy}, {"mp_grid_clear_all", F_MpGridClearAll},
    {"mp_grid_clear_cell", F_MpGridClearCell}, {"mp_grid_clear_rectangle", F_MpGridClearRectangle},
    {"mp_grid_add_cell", F_MpGridAddCell}, {"mp_grid_get_cell", F_MpGridGetCell},
    {"mp_grid_add_rectangle", F_MpGridAddRectangle}, {"mp_grid_add_instances", F_MpGridAddInstances},
    {"mp_grid_path", F_MpGridPath}, {"mp_grid_draw", F_MpGridDraw}, {"mp_grid_to_ds_grid", F_MpGridToDsGrid},
    {"place_free", F_PlaceFree}, {"place_empty", F_PlaceEmpty}, {"place_meeting", F_PlaceMeeting},
    {"distance_to_object", F_DistanceToObject}, {"collision_point", F_CollisionPoint},
    {"collision_point_list", F_CollisionPointList}, {"collision_rectangle", F_CollisionRectangle},
    {"collision_rectangle_list", F_CollisionRectangleList}, {"collision_circle", F_CollisionCircle},
    {"collision_circle_list", F_CollisionCircleList}, {"collision_ellipse", F_CollisionEllipse},
    {"collision_ellipse_list", F_CollisionEllipseList}, {"collision_line", F_CollisionLine},
    {"collision_line_list", F_CollisionLineList}, {"instance_position", F_InstancePosition},
    {"instance_position_list", F_InstancePositionList}, {"instance_place", F_InstancePlace},
    {"instance_place_list", F_InstancePlaceList}, {"position_empty", F_PositionEmpty},
    {"position_meeting", F_PositionMeeting}, {"position_destroy", F_PositionDestroy},
    {"position_change", F_PositionChange}, {"game_load", F_GameLoad}, {"game_save", F_GameSave},
    {"game_save_buffer", F_GameSaveBuffer}, {"game_load_buffer", F_GameLoadBuffer},
    {"point_in_rectangle", F_PointInRectangle}, {"point_in_triangle", F_PointInTriangle},
    {"point_in_circle", F_PointInCircle}, {"rectangle_in_rectangle", F_RectangleInRectangle},
    {"rectangle_in_triangle", F_RectangleInTriangle}, {"rectangle_in_circle", F_RectangleInCircle},
};

}  // namespace

// The collision, position and geometry routines live in collision_queries.cpp;
// the table above keeps their places.
GameLaterBuiltin GameLater_Find(const char* name) {
  // strcmp must not be given a null pointer, so a null name is answered first, in the same way as
  // an unknown one.
  if (name == nullptr) return {nullptr, nullptr};
  // A linear search is enough for the registration loop, which asks once per null row. The first
  // match wins, so a second row with the same name would not be reached.
  for (const GameLaterBuiltin& entry : kLater) {
    // The whole name is compared, case included: "collision_point" does not stop at
    // "collision_point_list". The entry is returned by value, and its name points at a string
    // literal, which lives as long as the program.
    if (std::strcmp(entry.name, name) == 0) return entry;
  }
  // Both members are null on a miss, so a caller can test the routine alone.
  return {nullptr, nullptr};
}
