// The wiring of the layer built-ins and the layer drawing bracket (see
// module_wiring_layers.h). The frame's layer step is one of the frame's
// default steps.
#include "runner/module_wiring_layers.h"

#include "rooms/layer_builtins.h"
#include "rooms/layer_draw.h"
#include "rooms/layer_scripts.h"
#include "runner/builtin_groups.h"

void ModuleWiring_Layers() {
  Builtins_AddRegistrar(BuiltinGroup::kPellam, Layer_RegisterBuiltins);

  LayerDrawHooks draw = Layer_DrawHooks();
  draw.layerBegin = Layer_DrawBracketBegin;
  draw.layerEnd = Layer_DrawBracketEnd;
  draw.scriptHolderExists = Layer_ScriptInstanceExists;
  draw.forcedDepth = Layer_ForcedDepth;
  draw.drawTextItem = Layer_DrawTextItem;
  Layer_SetDrawHooks(draw);
}
