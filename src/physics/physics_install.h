// Physics joined to the rest of the engine: the bodies that objects with
// physics settings give their instances, the hooks through which the
// collector, the instance life and the built-in variables reach the physics
// worlds, and the routines the runner's frame and room sequence call.
//
// Callers: the runner's wiring (runner/module_wiring_physics.cpp), after the
// objects module installed its own instance hooks, so that the chained ones
// wrap them. Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CRoom;
struct BuiltinContactPoint;

// CInstance::CreatePhysicsBody: a body from the object's physics settings in
// the room's world (nothing when the object does not use physics, its sprite
// is not live or the room has no world).
void Physics_CreateInstanceBody(CInstance* instance, CRoom* room);
// CInstance::RecreatePhysicsBody for the current room: the old body goes, a
// new one comes from the object's settings.
void Physics_RecreateInstanceBody(CInstance* instance);
// A room starts: its world is built from its settings and every instance of
// it that should have a body and has none gets one.
void Physics_RoomStart(CRoom* room);

// The contact points of the collision being dispatched as the instance sees
// them: none outside its pair, the normal turned for the pair's second
// instance (the phy_collision_* and phy_col_normal_* variables).
int32_t Physics_ContactCount(const CInstance* instance);
bool Physics_ContactPoint(const CInstance* instance, int32_t index, BuiltinContactPoint* out);

// A room dies, after its Clean Up events: its world goes with it, while its
// instances still live. A persistent room that ends keeps its world.
void Physics_RoomDying(CRoom* room);
// The frame's physics stage for the current room.
bool Physics_HasWorld();
void Physics_StepCurrentRoom(int32_t framesPerSecond, bool anyInstanceOnPath);

// Installs the instance, collector and built-in variable hooks (idempotent:
// chained hooks are wrapped once).
void Physics_Install();
// Drops what the physics keeps for a game: worlds, templates, joints.
void Physics_Reset();

// Puts mine into a hook slot that another module owns, keeping the routine
// that was there for mine to call; a slot that holds mine already is left.
template <typename T>
void Physics_ChainHook(T& slot, T mine, T* saved) {
  if (slot == mine) return;
  *saved = slot;
  slot = mine;
}
