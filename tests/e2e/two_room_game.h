// The end-to-end game: two rooms, one object each, whose Create, Step and Room
// End events print through show_debug_message. The first room's Step moves on
// to the next room; the second room's Step ends the game with exit code 3.
// Code indices 0-2 are the first object's events, 3-5 the second's, so that a
// compiled module providing units 0-2 runs the first room compiled and the
// second from bytecode.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "vmasm/vmasm.h"

namespace e2e {

// The exit code the second room's game_end gives.
constexpr int kGameEndCode = 3;

// Event types and subtypes the objects use.
constexpr int32_t kEventCreate = 0;
constexpr int32_t kEventStep = 3;
constexpr int32_t kEventOther = 7;
constexpr int32_t kOtherRoomEnd = 5;

constexpr const char kGameSource[] = R"(
.code vdk_Object_obj_first_Create_0
    push.s "first create"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_first_Step_0
    push.s "first step"
    conv.s.v
    call show_debug_message 1
    popz.v
    call room_goto_next 0
    popz.v
    exit
.code vdk_Object_obj_first_Other_5
    push.s "first room end"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_second_Create_0
    push.s "second create"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_second_Step_0
    push.s "second step"
    conv.s.v
    call show_debug_message 1
    popz.v
    push.i 3
    conv.i.v
    call game_end 1
    popz.v
    exit
.code vdk_Object_obj_second_Other_5
    push.s "second room end"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
)";

inline packer::ObjectDesc Object(const char* name, int32_t firstCode) {
  packer::ObjectDesc object;
  object.name = name;
  object.events = {{kEventCreate, 0, firstCode}, {kEventStep, 0, firstCode + 1},
                   {kEventOther, kOtherRoomEnd, firstCode + 2}};
  return object;
}

inline packer::RoomDesc Room(const char* name, int32_t object, int32_t instanceId) {
  packer::RoomDesc room;
  room.name = name;
  room.caption = name;
  room.speed = 60;
  packer::RoomInstanceDesc instance;
  instance.x = 32;
  instance.y = 32;
  instance.object = object;
  instance.id = instanceId;
  room.instances = {instance};
  room.creationOrder = {instanceId};
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;
  layer.instanceIds = {instanceId};
  room.layers = {layer};
  return room;
}

// Packs the game; an empty image and the reason on failure.
inline std::vector<uint8_t> BuildGame(std::string* error) {
  packer::DataFile file;
  const VmAsmResult assembled = VmAsm_Assemble(kGameSource, file);
  if (!assembled.ok) {
    *error = assembled.error;
    return {};
  }
  file.Header().roomOrder = {0, 1};
  file.Header().lastInstanceId = 100002;
  file.Header().gameName = "vdk_two_rooms";
  file.Header().displayName = "vdk_two_rooms";
  if (!packer::Chunk_AddObjects(file, {Object("obj_first", 0), Object("obj_second", 3)}) ||
      !packer::Chunk_AddRooms(file, {Room("rm_first", 0, 100001), Room("rm_second", 1, 100002)})) {
    *error = "the packer refused the objects or rooms";
    return {};
  }
  packer::PackResult packed = file.Build();
  *error = packed.error;
  return packed.Ok() ? packed.image : std::vector<uint8_t>{};
}

inline bool WriteGame(const std::string& path, std::string* error) {
  const std::vector<uint8_t> image = BuildGame(error);
  if (image.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

}  // namespace e2e
