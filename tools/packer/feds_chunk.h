// FEDS chunk writer: the filter and effect descriptions, each a name and its
// JSON text (both interned in the string chunk).
#pragma once

#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct EffectDescriptionEntry {
  std::string name;
  std::string json;
};

// Adds "FEDS": a header word, the count, the entry offsets, then the entries.
bool AddEffectChunk(DataFile& file, const std::vector<EffectDescriptionEntry>& entries);

}  // namespace packer
