// The wiring of physics: its built-in registrar, the frame's step for rooms with a world, the room
// sequence's bodies, world building at room start and teardown at room end,
// and the teardown of every world before the live rooms go at game end. The
// room and game-end steps already have owners; physics runs beside them.
#include "runner/module_wiring_physics.h"

#include "physics/physics_builtins.h"
#include "physics/physics_install.h"
#include "physics/physics_object.h"
#include "physics/physics_world.h"
#include "rooms/room.h"
#include "runner/builtin_groups.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/shutdown.h"

namespace {

void (*g_cameraRoomStart)(CRoom*) = nullptr;
void (*g_inputRoomEnd)() = nullptr;
void (*g_destroyLiveRooms)() = nullptr;

// The live room's world is built once the room holds its instances, before
// their Create events.
void RoomStart(CRoom* room) {
  if (g_cameraRoomStart != nullptr) g_cameraRoomStart(room);
  Physics_RoomStart(room);
}

// After the Room End events, before the instances are carried or dropped.
void RoomEnd() {
  if (g_inputRoomEnd != nullptr) g_inputRoomEnd();
  Physics_RoomEnd(Room_CurrentRoom());
}

// Worlds go while their instances are still alive.
void DestroyLiveRooms() {
  Physics_DestroyAllWorlds();
  if (g_destroyLiveRooms != nullptr) g_destroyLiveRooms();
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
  Physics_ChainHook(rooms.inputRoomEnd, &RoomEnd, &g_inputRoomEnd);

  EndGameSteps& end = EndGame_Steps();
  Physics_ChainHook(end.destroyLiveRooms, &DestroyLiveRooms, &g_destroyLiveRooms);
}
