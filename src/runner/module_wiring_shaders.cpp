// The wiring of shaders, lights and layer effects (see module_wiring_shaders.h).
#include "runner/module_wiring_shaders.h"

#include "base/chunk_view.h"
#include "gfx/effect.h"
#include "gfx/shader.h"
#include "rooms/layer_draw.h"
#include "runner/chunk_registry.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/shutdown.h"

namespace {

// Adapts the registry's chunk view to the loader, which takes the whole image as well as the
// chunk's body. The loader's result is passed back unchanged.
bool ReadShaders(const ChunkView& chunk) {
  return Shader_LoadChunk(chunk.image, chunk.imageSize, chunk.body, chunk.size);
}

bool ReadEffects(const ChunkView& chunk) {
  return g_EffectsManager.LoadChunk(chunk.image, chunk.imageSize, chunk.body, chunk.size);
}

}  // namespace

void ModuleWiring_Shaders() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SHDR"), ReadShaders);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("FEDS"), ReadEffects);
  Shader_InstallHooks();

  // The room, frame and end-game tables are written in place through references.
  RoomSequenceHooks& room = Run_RoomSequenceHooks();
  room.effectsInit = FX_RunnerInit;
  room.layerEffectsCall = FX_RunnerRoomCall;
  Frame_Steps().layerEffectSteps = FX_RunnerStep;
  EndGame_Steps().effectsEndGame = FX_RunnerEndGame;

  // The layer-draw table is a copy: without the set call below, the three effect entries would be
  // lost, and without the fetch, draw hooks of other modules would be.
  LayerDrawHooks draw = Layer_DrawHooks();
  draw.effectBegin = FX_LayerDrawBegin;
  draw.effectEnd = FX_LayerDrawEnd;
  draw.effectAbandon = FX_LayerDrawAbandon;
  Layer_SetDrawHooks(draw);
}
