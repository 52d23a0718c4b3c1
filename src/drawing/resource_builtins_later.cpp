// The resource built-ins whose owners are still to come: effects, textures
// and texture groups. Each refuses with a run-time error that names it, so a
// game that only names them loads and a call says plainly what is missing.
// Each group moves to its owner's module when that lands.
#include "core/error.h"
#include "drawing/resource_builtins.h"

namespace {
void Refuse(const char* name) { Error_Raise("%s() is not available in this runner", name); }
}  // namespace

#define RESOURCE_REFUSE(routine, name) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) { Refuse(name); }

RESOURCE_REFUSE(F_TextureIsReady, "texture_is_ready")
RESOURCE_REFUSE(F_TexturePrefetch, "texture_prefetch")
RESOURCE_REFUSE(F_TextureFlush, "texture_flush")
RESOURCE_REFUSE(F_TexturegroupGetTextures, "texturegroup_get_textures")
RESOURCE_REFUSE(F_TexturegroupGetSprites, "texturegroup_get_sprites")
RESOURCE_REFUSE(F_TexturegroupGetFonts, "texturegroup_get_fonts")
RESOURCE_REFUSE(F_TexturegroupGetTilesets, "texturegroup_get_tilesets")
RESOURCE_REFUSE(F_TexturegroupGetNames, "texturegroup_get_names")
RESOURCE_REFUSE(F_TexturegroupLoad, "texturegroup_load")
RESOURCE_REFUSE(F_TexturegroupUnload, "texturegroup_unload")
RESOURCE_REFUSE(F_TexturegroupGetStatus, "texturegroup_get_status")
RESOURCE_REFUSE(F_TexturegroupSetMode, "texturegroup_set_mode")
RESOURCE_REFUSE(F_TexturegroupExists, "texturegroup_exists")
