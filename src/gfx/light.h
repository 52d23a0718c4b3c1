// The script-side light table: up to 8 directional or point lights, the
// ambient colour and the lighting switch, as the light built-ins define them.
// User shaders read their light uniforms from here (the device-level copy that
// the built-in shaders use forces alpha 1 on the ambient colour; this table
// keeps the ambient colour's top byte as given). Lights keep their
// definitions for the whole run. Main thread only.
#pragma once

#include <cstdint>

struct LightTable {
  uint8_t lightingEnabled = 0;
  int32_t type[8] = {};       // 0 directional, 1 point
  float enabled[8] = {};      // 1.0 or 0.0
  float direction[8][4] = {};  // directional: (-unit direction, 1); point: zeros
  float position[8][4] = {};   // point: (x, y, z, range); directional: zeros
  float colour[8][4] = {};     // red, green, blue / 255 and 1.0
  uint32_t ambient = 0xFF000000u;  // 0xAABBGGRR as given
};

LightTable& Lights();

// draw_set_lighting, draw_get_lighting and the six light built-ins; part of
// GpuState_RegisterBuiltins.
void Light_RegisterBuiltins();
