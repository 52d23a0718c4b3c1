// What the state command's render-state and texture parts read of the
// graphics layer: the render-state manager's states 1 to 37 (state 0 has no
// user and is not sent, so the 38 states fit the block's 37 words), the draw
// colour and alpha, and the texture slots in use.
#pragma once

#include "debug/debug_state.h"

// The hooks for Debug_SetStateHooks. Surfaces are not listed (see the .cpp).
DebugStateHooks Debug_GraphicsStateHooks();
