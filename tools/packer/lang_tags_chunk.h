// LANG and TAGS writers: localised texts per language, and the project's asset
// tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct LanguageDesc {
  std::string name;
  std::string region;
  std::vector<std::string> values;  // one per key
};
struct LanguagesDesc {
  std::vector<std::string> keys;
  std::vector<LanguageDesc> languages;
};
bool Chunk_AddLanguages(DataFile& file, const LanguagesDesc& languages);

struct AssetTagsDesc {
  uint32_t kind = 0;   // asset kind (object 0, sprite 1, ..., script 5, ...)
  uint32_t index = 0;  // below 2^24
  std::vector<std::string> tags;  // each must be one of TagsDesc::tags
};
struct TagsDesc {
  uint32_t version = 1;
  std::vector<std::string> tags;
  std::vector<AssetTagsDesc> assets;
};
bool Chunk_AddTags(DataFile& file, const TagsDesc& tags);

}  // namespace packer
