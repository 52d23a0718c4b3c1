// The smallest packed game around one placed instance, for the tests that run
// a game with the real program: the assembled event code, the caller's
// objects and room, and one instance of object 0 (id 100001) on an instance
// layer of that room (the first of its layers), the only room. A test states what is its own (its code,
// objects, room name, size and speed, the assets its objects use) and leaves
// the header fields, the instance list and the layer to this.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "vmasm/vmasm.h"

// The placed instance's id: the first above the header's reserved range.
constexpr int32_t kOneInstanceId = 100001;

struct OneInstanceGame {
  std::string name = "game";                // the game's name and its window's
  packer::GameHeader header;                // window size, speed; names, room order and last id are set here
  std::vector<packer::ObjectDesc> objects;  // object 0 is the one placed
  packer::RoomDesc room;                    // its instances are set here; its own layers (ids from 2) follow the instance layer
  packer::RoomInstanceDesc instance;        // position and look; object and id are set here
  // Adds the chunks the objects and the room use (sprites, texture pages,
  // sounds), ahead of theirs; false when the packer refused one. May be empty.
  std::function<bool(packer::DataFile&)> assets;
};

// Completes a data file that already holds the game's code: the header, the
// assets, the objects and the room, then builds it. Empty with `error` set
// when the packer refused anything.
inline std::vector<uint8_t> OneInstanceGame_Finish(packer::DataFile& file, const OneInstanceGame& game,
                                                   std::string* error) {
  packer::GameHeader& header = file.Header();
  header = game.header;
  header.roomOrder = {0};
  header.lastInstanceId = kOneInstanceId;
  header.gameName = game.name;
  header.displayName = game.name;

  packer::RoomDesc room = game.room;
  packer::RoomInstanceDesc instance = game.instance;
  instance.object = 0;
  instance.id = kOneInstanceId;
  room.instances = {instance};
  room.creationOrder = {kOneInstanceId};
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;  // instances
  layer.instanceIds = {kOneInstanceId};
  room.layers.insert(room.layers.begin(), layer);

  const std::vector<std::optional<packer::ObjectDesc>> objects(game.objects.begin(), game.objects.end());
  if ((game.assets && !game.assets(file)) || !packer::Chunk_AddObjects(file, objects) ||
      !packer::Chunk_AddRooms(file, {room})) {
    *error = "the packer refused a chunk";
    return {};
  }
  packer::PackResult packed = file.Build();
  *error = packed.error;
  return packed.Ok() ? packed.image : std::vector<uint8_t>{};
}

// Assembles `source` (the objects' events) and completes the game around it.
inline std::vector<uint8_t> OneInstanceGame_Pack(std::string_view source, const OneInstanceGame& game,
                                                 std::string* error) {
  packer::DataFile file;
  const VmAsmResult assembled = VmAsm_Assemble(source, file);
  if (!assembled.ok) {
    *error = assembled.error;
    return {};
  }
  return OneInstanceGame_Finish(file, game, error);
}
