// The light table and the light built-ins (see light.h).
#include "gfx/light.h"

#include <cmath>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "gfx/device_state.h"
#include "gfx/render_state.h"

namespace {

// Keeps script-defined lights in one shared table and mirrors each change to the device. A define
// or enable call checks the light index, writes the table through Lights(), then passes the same
// values to the DeviceState or GR setters, so both copies must be updated together. The getters
// answer from the table alone and never ask the device. Setters leave -1 as their script result,
// put there before the arguments are checked, so a refused call returns -1 too.
constexpr const char* kRangeError = "Light index out of range - must be between 0 and 7 (inclusive)";

// Frees what the result held before overwriting it, since RValue_FromReal is given the slot only
// to fill it with a number.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_FromReal(&result, d);
}

// Light numbers are read unsigned, so negatives fall outside the range too.
bool LightArg(RValue* args, int32_t index, uint32_t* light) {
  *light = Arg_GetUint32(args, index);
  return *light <= 7;
}

// Forces the top byte to 255, so a light's stored alpha is 1.0 whatever the script passed. Red is
// the lowest byte: 0x0000FF80 becomes 0xFF00FF80 and is stored as 128/255, 1.0, 0.0, 1.0.
void StoreColour(int light, uint32_t colour) {
  colour |= 0xFF000000u;
  LightTable& t = Lights();
  for (int c = 0; c < 4; c++) t.colour[light][c] = float((colour >> (8 * c)) & 0xFF) / 255.0f;
}

void F_SetLighting(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  bool on = Arg_GetBool(args, 0);
  Lights().lightingEnabled = on ? 1 : 0;
  GR_SetLighting(on ? 1 : 0);
}

void F_GetLighting(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetReal(result, Lights().lightingEnabled != 0 ? 1.0 : 0.0);
}

void F_DefineDirection(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  uint32_t light;
  if (!LightArg(args, 0, &light)) {
    // The return matters as much as the message: the table arrays have eight slots, and the code
    // below indexes them with this number unchecked.
    Error_RaiseText(kRangeError);
    return;
  }
  float dx = Arg_GetFloat(args, 1), dy = Arg_GetFloat(args, 2), dz = Arg_GetFloat(args, 3);
  uint32_t colour = Arg_GetUint32(args, 4);
  float len = std::sqrt(dx * dx + dy * dy + dz * dz);
  // No direction at all (or one that is not a number) lights nothing rather
  // than filling the table with NaN.
  if (!(len > 0.0f) || !std::isfinite(len)) {
    dx = dy = dz = 0.0f;
  } else {
    float inv = 1.0f / len;
    dx *= inv;
    dy *= inv;
    dz *= inv;
  }
  LightTable& t = Lights();
  t.type[light] = 0;
  // The table holds the reversed unit vector, pointing towards the light, while the device call
  // below gets the direction as travelled. A script direction of (0, 0, 5) is stored as (0, 0, -1,
  // 1) and sent as (0, 0, 1).
  float dir[4] = {-dx, -dy, -dz, 1.0f};
  for (int c = 0; c < 4; c++) {
    t.direction[light][c] = dir[c];
    t.position[light][c] = 0.0f;
  }
  StoreColour(int(light), colour);
  DeviceState_SetDirectionalLight(int(light), dx, dy, dz, colour | 0xFF000000u);
}

void F_DefinePoint(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  uint32_t light;
  if (!LightArg(args, 0, &light)) {
    Error_RaiseText(kRangeError);
    return;
  }
  float p[4] = {Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4)};
  uint32_t colour = Arg_GetUint32(args, 5);
  LightTable& t = Lights();
  t.type[light] = 1;
  for (int c = 0; c < 4; c++) {
    // Clears the direction left by an earlier directional definition of the same slot, as
    // F_DefineDirection clears the position, so a slot describes one kind of light at a time.
    t.direction[light][c] = 0.0f;
    t.position[light][c] = p[c];
  }
  StoreColour(int(light), colour);
  DeviceState_SetPointLight(int(light), p[0], p[1], p[2], p[3], colour | 0xFF000000u);
}

void F_Enable(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  uint32_t light;
  if (!LightArg(args, 0, &light)) {
    Error_RaiseText(kRangeError);
    return;
  }
  bool on = Arg_GetBool(args, 1);
  // Touches only the switch. The slot's type, place and colour stay as defined, so a light can be
  // turned off and on again without being redefined.
  Lights().enabled[light] = on ? 1.0f : 0.0f;
  DeviceState_EnableLight(int(light), on);
}

// Reverses the division by 255 in StoreColour, cutting off any fraction; 1.0 gives 255.
uint32_t ColourByte(float f) { return uint32_t(int32_t(f * 255.0f)) & 0xFF; }

void F_Get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("draw_light_get() - wrong number of arguments - should take light index");
    return;
  }
  uint32_t light;
  if (!LightArg(args, 0, &light)) {
    Error_RaiseText("draw_light_get() - light index out of range");
    return;
  }
  const LightTable& t = Lights();
  double xyzw[4];
  if (t.type[light] == 0) {
    // Undoes the sign flip made when the light was defined, so the script sees its own direction
    // at unit length. Adding 0.0 turns a negative zero into plain zero: a stored 0 negates to
    // -0.0, and -0.0 + 0.0 is 0.0.
    for (int c = 0; c < 3; c++) xyzw[c] = -double(t.direction[light][c]) + 0.0;
    xyzw[3] = 1.0;
  } else {
    for (int c = 0; c < 4; c++) xyzw[c] = t.position[light][c];
  }
  const float* col = t.colour[light];
  uint32_t colour = ColourByte(col[0]) | ColourByte(col[1]) << 8 | ColourByte(col[2]) << 16 | ColourByte(col[3]) << 24;
  // This order is what scripts index by: enabled, type, x, y, z, then range (1 for a directional
  // light), then the colour with red lowest.
  double values[7] = {t.enabled[light] != 0.0f ? 1.0 : 0.0, double(t.type[light]), xyzw[0], xyzw[1], xyzw[2],
                      xyzw[3], double(colour)};
  RefCountedArray* a = Array_Create();
  a->items = static_cast<RValue*>(MEM_ALLOC(7 * sizeof(RValue), true));
  // The length is set only once the item block exists, so it never counts items that have no
  // storage.
  if (a->items != nullptr) {
    a->length = a->capacity = 7;
    for (int i = 0; i < 7; i++) RValue_FromReal(&a->items[i], values[i]);
  }
  RValue_Free(&result);
  result.arr = a;
  result.flags = 0;
  result.kind = kValueArray;
}

void F_DefineAmbient(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  uint32_t colour = uint32_t(Arg_GetInt32(args, 0));
  // Unlike StoreColour, no alpha is forced here, so the script can read back the top byte it gave.
  Lights().ambient = colour;
  DeviceState_SetAmbient(colour);
}

void F_GetAmbient(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetReal(result, double(Lights().ambient));
}

}  // namespace

// The table is built on the first call and every caller shares it. It starts with all lights off,
// directional and black, and with ambient at opaque black.
LightTable& Lights() {
  static LightTable table;
  return table;
}

void Light_RegisterBuiltins() {
  // The first number matches how many script arguments the function reads, for example five for a
  // direction: index, x, y, z and colour.
  Function_Add("draw_set_lighting", F_SetLighting, 1, 1);
  Function_Add("draw_get_lighting", F_GetLighting, 0, 1);
  Function_Add("draw_light_define_direction", F_DefineDirection, 5, 1);
  Function_Add("draw_light_define_point", F_DefinePoint, 6, 1);
  Function_Add("draw_light_enable", F_Enable, 2, 1);
  Function_Add("draw_light_get", F_Get, 1, 1);
  Function_Add("draw_light_define_ambient", F_DefineAmbient, 1, 1);
  Function_Add("draw_light_get_ambient", F_GetAmbient, 0, 1);
}
