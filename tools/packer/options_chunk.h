// OPTN writer: the game's option flags, window colour and named constants.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct OptionsDesc {
  int32_t marker = -1;   // negative: the current layout
  int32_t version = 2;
  uint64_t flags = 0;    // bit n: option n
  uint32_t windowColour = 0xFFFFFF;
  std::vector<std::pair<std::string, std::string>> constants;  // name, value text
};

// Adds the OPTN chunk (at this point of the chunk list). A non-negative marker
// writes the older layout: the marker word alone.
bool Chunk_AddOptions(DataFile& file, const OptionsDesc& options);

}  // namespace packer
