// The wiring of physics: its built-in registrar, the frame's step for rooms
// with a world, the room sequence's bodies, world building at room start and
// teardown as the room dies. The room start step already has an owner;
// physics runs beside it.
#include "runner/module_wiring_physics.h"

#include "physics/physics_builtins.h"
#include "physics/physics_install.h"
#include "physics/physics_object.h"
#include "physics/physics_world.h"
#include "rooms/room.h"
#include "runner/builtin_groups.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"

namespace {

void (*g_cameraRoomStart)(CRoom*) = nullptr;

// The live room's world is built once the room holds its instances, before
// their Create events.
void RoomStart(CRoom* room) {
  if (g_cameraRoomStart != nullptr) g_cameraRoomStart(room);
  Physics_RoomStart(room);
}

}  // namespace

void ModuleWiring_Physics() {
  Physics_Install();
  Builtins_AddRegistrar(BuiltinGroup::kPhysics, Physics_RegisterBuiltins);

  FrameSteps& frame = Frame_Steps();
  frame.hasPhysicsWorld = Physics_HasWorld;
  frame.physicsStep = Physics_StepCurrentRoom;

  RoomSequenceHooks& rooms = Run_RoomSequenceHooks();
  rooms.createPhysicsBody = Physics_RecreateInstanceBody;
  rooms.dropPhysicsObject = Physics_DropObject;
  Physics_ChainHook(rooms.cameraRoomStart, &RoomStart, &g_cameraRoomStart);
}
