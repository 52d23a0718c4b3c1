// VDEN and FEAT writers.
#include "packer/code_lists_chunk.h"

namespace packer {

// Registers two counted lists, code ids under VDEN and texts under FEAT, as callbacks that keep
// their own copies of the lists because DataFile runs them later, at build time.
bool Chunk_AddGameEndCode(DataFile& file, const std::vector<uint32_t>& codeIds) {
  return file.AddCustomChunk("VDEN", [codeIds](Emitter& out) {
    out.U32(static_cast<uint32_t>(codeIds.size()));
    for (uint32_t id : codeIds) out.U32(id);
  });
}

bool Chunk_AddFeatures(DataFile& file, const std::vector<std::string>& features) {
  return file.AddCustomChunk("FEAT", [features](Emitter& out) {
    out.U32(static_cast<uint32_t>(features.size()));
    for (const std::string& feature : features) out.Text(feature);
  });
}

}  // namespace packer
