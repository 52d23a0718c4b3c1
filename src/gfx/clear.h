// Clearing the bound render targets: with the device's own clears when the
// viewport covers the whole target, otherwise with a full-target quad drawn
// through the viewport, so a clear never reaches past the viewport. The
// scripts' render state is never changed by a clear. Main thread only.
#pragma once

#include <cstdint>

// flags: 1 colour, 2 depth, 4 stencil. colour is 0xAABBGGRR.
void GR_D3D_Clear(uint32_t colour, float depth, uint32_t stencil, int flags);
