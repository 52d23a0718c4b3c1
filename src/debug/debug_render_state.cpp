// The graphics side of the debugger's state block.
#include "debug/debug_render_state.h"

#include <cstring>

#include "drawing/draw_state.h"
#include "gfx/surface.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"

namespace {

// The pending states, what the next draw uses: the ones scripts set.
bool RenderStateWords(uint32_t words[37], uint32_t* colour, uint32_t* alpha) {
  uint8_t bytes[37 * 4];
  RenderState().WriteStateSnapshot(bytes);
  std::memcpy(words, bytes, sizeof bytes);
  *colour = GR_Draw_Get_Colour();
  *alpha = GR_Draw_Get_AlphaByte();
  return true;
}

// The texture slots in use, then every surface with its colour texture.
void TextureSlots(void (*texture)(void* user, int32_t index), void (*surface)(void*, int32_t, int32_t), void* user) {
  const int count = GR_Texture_Count();
  for (int i = 0; i < count; ++i) {
    if (GR_Texture_Exists(i) != nullptr) texture(user, i);
  }
  GR_Surface_ForEach(surface, user);
}

}  // namespace

DebugStateHooks Debug_GraphicsStateHooks() {
  DebugStateHooks hooks;
  hooks.renderState = RenderStateWords;
  hooks.textures = TextureSlots;
  return hooks;
}
