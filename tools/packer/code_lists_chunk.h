// VDEN and FEAT writers: the code units run when the game ends, and the
// feature-name list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

bool Chunk_AddGameEndCode(DataFile& file, const std::vector<uint32_t>& codeIds);
bool Chunk_AddFeatures(DataFile& file, const std::vector<std::string>& features);

}  // namespace packer
