// The wiring of shaders, lights and layer effects (see module_wiring_shaders.h).
#include "runner/module_wiring_shaders.h"

#include "base/chunk_view.h"
#include "gfx/shader.h"
#include "runner/chunk_registry.h"

namespace {

bool ReadShaders(const ChunkView& chunk) {
  return Shader_LoadChunk(chunk.image, chunk.imageSize, chunk.body, chunk.size);
}

}  // namespace

void ModuleWiring_Shaders() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SHDR"), ReadShaders);
  Shader_InstallHooks();
}
