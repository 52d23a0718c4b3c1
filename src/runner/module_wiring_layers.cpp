// The wiring of the layer built-ins and the layer drawing bracket (see
// module_wiring_layers.h). The frame's layer step is one of the frame's
// default steps.
#include "runner/module_wiring_layers.h"

#include "particles/particles.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_draw.h"
#include "rooms/layer_scripts.h"
#include "runner/builtin_groups.h"
#include "runner/shutdown.h"

namespace {

// The game's end frees the live rooms, then what the layer built-ins keep:
// the script instance (before the object classes it names go), the target
// room, the forced depth and the pending removals.
void (*g_freeRooms)() = nullptr;
void FreeRoomsThenLayerState() {
  if (g_freeRooms != nullptr) g_freeRooms();
  Layer_FreeScriptInstance();
  Layer_ResetBuiltinState();
}

}  // namespace

void ModuleWiring_Layers() {
  Builtins_AddRegistrar(BuiltinGroup::kPellam, Layer_RegisterBuiltins);

  LayerDrawHooks draw = Layer_DrawHooks();
  draw.layerBegin = Layer_DrawBracketBegin;
  draw.layerEnd = Layer_DrawBracketEnd;
  draw.scriptHolderExists = Layer_ScriptInstanceExists;
  draw.forcedDepth = Layer_ForcedDepth;
  draw.drawTextItem = Layer_DrawTextItem;
  Layer_SetDrawHooks(draw);

  EndGameSteps& end = EndGame_Steps();
  if (end.destroyLiveRooms != FreeRoomsThenLayerState) {
    g_freeRooms = end.destroyLiveRooms;
    end.destroyLiveRooms = FreeRoomsThenLayerState;
  }

  // The particle-system element built-ins act on the same target room.
  ParticleHooks particles = Particle_Hooks();
  particles.targetRoom = Layer_GetTargetRoom;
  Particle_SetHooks(particles);
}
