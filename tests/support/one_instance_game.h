// The smallest packed game around a few placed instances, for the tests that
// run a game with the real program: the assembled event code, the caller's
// objects and its only room, whose first layer holds the instances (by
// default one of object 0, id 100001). A test states what is its own (its
// code, objects, room name, size and speed, where the instances stand, the
// assets its objects use) and leaves the header fields, the instance ids and
// the instance layer to this.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "vmasm/vmasm.h"

// The first placed instance's id, the first above the reserved range; the
// others follow it in the order listed.
constexpr int32_t kOneInstanceId = 100001;

struct OneInstanceGame {
  std::string name = "game";                // the game's name and its window's
  packer::GameHeader header;                // window size, speed; names, room order and last id are set here
  std::vector<packer::ObjectDesc> objects;  // by index, as the instances name them
  packer::RoomDesc room;                    // its own layers (ids from 2) follow the instance layer
  // Position, look and object of each placed instance; ids are set here.
  std::vector<packer::RoomInstanceDesc> instances = std::vector<packer::RoomInstanceDesc>(1);
  // Adds the chunks the objects and the room use (sprites, texture pages,
  // sounds), ahead of theirs; false when the packer refused one. May be empty.
  std::function<bool(packer::DataFile&)> assets;
};

// A game of one invisible object whose only event is a create event running
// code unit 0, in a 64 x 64 room at 60 frames a second: the shape of a test
// whose game runs a script once and ends.
inline OneInstanceGame OneInstanceGame_CreateOnly(std::string name, std::string roomName, std::string objectName) {
  OneInstanceGame game;
  game.name = std::move(name);
  game.header.gameSpeed = 60.0f;
  game.room.name = std::move(roomName);
  game.room.width = game.room.height = 64;
  game.room.speed = 60;
  packer::ObjectDesc object;
  object.name = std::move(objectName);
  object.visible = false;
  object.events = {{0, 0, 0, false}};
  game.objects = {object};
  return game;
}

// A source template with every `from` (a placeholder such as "LIMIT") made
// `to`; the search goes on after each replacement, so `to` may hold `from`.
inline std::string OneInstanceGame_Fill(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Completes a data file that already holds the game's code: the header, the
// assets, the objects and the room, then builds it. Empty with `error` set
// when the packer refused anything.
inline std::vector<uint8_t> OneInstanceGame_Finish(packer::DataFile& file, const OneInstanceGame& game,
                                                   std::string* error) {
  packer::GameHeader& header = file.Header();
  header = game.header;
  header.roomOrder = {0};
  header.lastInstanceId = kOneInstanceId + int32_t(game.instances.size()) - 1;
  header.gameName = game.name;
  header.displayName = game.name;

  packer::RoomDesc room = game.room;
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;  // instances
  int32_t id = kOneInstanceId;
  for (packer::RoomInstanceDesc instance : game.instances) {
    instance.id = id++;
    room.instances.push_back(instance);
    room.creationOrder.push_back(instance.id);
    layer.instanceIds.push_back(instance.id);
  }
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
