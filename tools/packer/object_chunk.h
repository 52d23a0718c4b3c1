// OBJT writer: object classes with their parents, flags, physics settings and
// event lists. Each event names the code index that runs it (a CODE record, or
// in compiled mode the compiled function table's entry), or -1 for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct ObjectEventDesc {
  int32_t type = 0;
  int32_t subtype = 0;
  int32_t codeIndex = -1;  // -1: an event without code
  bool noAction = false;   // true: the event record has no action at all
};

struct ObjectPhysicsDesc {
  bool usesPhysics = false;
  bool sensor = false;
  int32_t shape = 1;  // 0 circle, 1 box, 2 polygon
  float density = 0.5f;
  float restitution = 0.1f;
  int32_t group = 0;
  float linearDamping = 0.1f;
  float angularDamping = 0.1f;
  float friction = 0.2f;   // written from bytecode version 9
  bool awake = true;       // version 9
  bool kinematic = false;  // version 9
  std::vector<std::pair<float, float>> points;
};

struct ObjectDesc {
  std::optional<std::string> name;
  int32_t sprite = -1;
  bool visible = true;
  bool managed = false;
  bool solid = false;
  int32_t depth = 0;
  bool persistent = false;
  int32_t parent = -1;
  int32_t mask = -1;
  ObjectPhysicsDesc physics;  // written from bytecode version 6
  std::vector<ObjectEventDesc> events;
};

// Adds the OBJT chunk: one entry per object index, nullopt for an index without
// an object. The record layout follows the file's bytecode version at the time
// of the call.
bool Chunk_AddObjects(DataFile& file, const std::vector<std::optional<ObjectDesc>>& objects);

}  // namespace packer
