// PATH and TMLN writers: paths with their control points, and time lines
// whose moments each name the code that runs them (an event record laid out
// as the object table's: an action list whose first action holds the code
// index).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct PathPointDesc {
  float x = 0.0f, y = 0.0f;
  float speed = 100.0f;
};

struct PathDesc {
  std::string name;
  int32_t kind = 0;  // 1 smooth, else straight
  bool closed = false;
  int32_t precision = 4;
  std::vector<PathPointDesc> points;
};

struct MomentDesc {
  int32_t step = 0;
  int32_t codeIndex = -1;  // -1: a moment without code
  bool noRecord = false;   // true: the moment's record offset is 0
};

struct TimeLineDesc {
  std::string name;
  std::vector<MomentDesc> moments;  // in the order written
};

// One entry per index, nullopt for an empty slot.
bool Chunk_AddPaths(DataFile& file, const std::vector<std::optional<PathDesc>>& paths);
bool Chunk_AddTimeLines(DataFile& file, const std::vector<std::optional<TimeLineDesc>>& lines);

}  // namespace packer
