// The smallest packed game around one object: the caller's room (name,
// caption, size, speed) gets one instance of object 0, id 100001, on an
// instance layer, and the data file is built.
#pragma once

#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"

inline std::vector<uint8_t> PackedGame_OneInstance(packer::DataFile& file, const packer::ObjectDesc& object,
                                                   packer::RoomDesc room, std::string* error) {
  packer::RoomInstanceDesc instance;
  instance.object = 0;
  instance.id = 100001;
  room.instances = {instance};
  room.creationOrder = {100001};
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;
  layer.instanceIds = {100001};
  room.layers = {layer};
  if (!packer::Chunk_AddObjects(file, {object}) || !packer::Chunk_AddRooms(file, {room})) {
    *error = "the packer refused a chunk";
    return {};
  }
  packer::PackResult packed = file.Build();
  *error = packed.error;
  return packed.Ok() ? packed.image : std::vector<uint8_t>{};
}
