// TGIN writer: the texture groups of a data file. Each group names its pages
// (texture page numbers) and the sprites, fonts and tile sets drawn from them;
// a Dynamic group's pages live in files of their own named from the group's
// directory, name and extension.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct TextureGroupDesc {
  std::string name;
  std::optional<std::string> directory;  // nullopt: offset 0
  std::string extension = ".png";
  int32_t loadType = 0;                  // 0 Default, 1 Dynamic
  std::vector<int32_t> textures;         // texture page numbers
  std::vector<int32_t> sprites, fonts, tilesets;
};

// The version word is written as given (the reader takes 1 or lower).
bool Chunk_AddTextureGroups(DataFile& file, const std::vector<TextureGroupDesc>& groups, int32_t version = 1);

}  // namespace packer
