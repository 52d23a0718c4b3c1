// The wiring of the layer built-ins and the layer drawing bracket into the
// runner (module_wiring_layers.cpp).
#pragma once

// The layer built-ins' registrar, the particle elements' target room, and the
// layer-draw hooks the rooms fill themselves: shader and scripts around each
// layer, the script instance's presence, the forced draw depth and text items.
void ModuleWiring_Layers();
