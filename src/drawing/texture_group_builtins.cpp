// The texture-group built-ins of the resource module (names, lists, loading,
// status, modes) and the texture readiness trio (texture_flush,
// texture_prefetch, texture_is_ready), which take a group name or a texture
// index. Groups are found by name without regard to case; an unknown name is
// a debug-console line and a -1, 0 or empty result, never a raised error,
// except the list getters' argument-count errors.
#include <cstring>

#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "corelib/builtin_values.h"
#include "corelib/misc_builtins.h"
#include "drawing/resource_builtins.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"

namespace {

// Debug-overlay window bits that texturegroup_set_mode's debug flag sets.
constexpr uint32_t kOverlayTextureGroupWindow = 0x80;

bool IsString(const RValue* v) { return RValue_GetKind(v) == kValueString; }

// The group a string argument names; -1 (and no lookup) for anything else.
int32_t GroupArg(RValue* args, int32_t argc, int32_t i) {
  // The index starts at -1 and is returned only after a successful lookup. Callers may pass the -1
  // on to TextureGroup_Get and test for null, as GroupList does.
  if (i >= argc || !IsString(&args[i])) return -1;
  int32_t index = -1;
  return TextureGroup_FindByName(Arg_GetString(args, i), &index) ? index : -1;
}

void SetIndexArray(RValue& result, const std::vector<int32_t>& values) {
  RefCountedArray* array = Result_NewArray(result, int32_t(values.size()));
  for (size_t i = 0; i < values.size() && array && array->items; i++)
    RValue_SetReal(&array->items[i], double(values[i]));
}

// The four list getters: exactly one argument, an unknown name gives [].
void GroupList(RValue& result, int argc, RValue* args, const char* error,
               std::vector<int32_t> TextureGroupInfo::*list) {
  // Too many arguments are as much an error as none, unlike in the other built-ins here, which
  // ignore extra ones. The result is set to -1 after the raise.
  if (argc != 1) {
    Error_Raise("%s", error);
    RValue_SetReal(&result, -1.0);
    return;
  }
  const TextureGroupInfo* g = TextureGroup_Get(GroupArg(args, argc, 0));
  SetIndexArray(result, g ? g->*list : std::vector<int32_t>());
}

// False for a missing entry, an entry with nothing loaded, and one marked as a placeholder, so
// that flush, prefetch and readiness concern only a page's real texture.
bool HasOwnTexture(const TextureEntry* e) { return e && e->texture && !e->placeholder; }

void FlushTexture(int32_t t) {
  TextureEntry* e = GR_Texture_Exists(t);
  if (HasOwnTexture(e)) GR_D3D_FlushTexture(e->texture);
}

void PrefetchTexture(int32_t t) {
  // Unlike the lookups in FlushTexture and TextureReady, this one may load the page, so group data
  // fetched before it may have moved.
  TextureEntry* e = GR_Texture_Get(t, false, true, false, true);
  if (HasOwnTexture(e)) GR_D3D_PrefetchTexture(e->texture);
}

bool TextureReady(int32_t t) {
  const TextureEntry* e = GR_Texture_Exists(t);
  // Having a texture is not enough; the resident bit must be set in its flags as well.
  return HasOwnTexture(e) && (e->texture->flags & kTexResident) != 0;
}

// texture_flush, texture_prefetch and texture_is_ready read a name or an index:
// the group named (-1 with `*named` set when the name is unknown), or the
// texture index with `*named` clear.
int32_t NameOrTexture(RValue* args, int argc, const char* routine, bool* named) {
  *named = argc > 0 && IsString(&args[0]);
  // Without arguments the result is -1 with named clear, which the callers then treat as a texture
  // index.
  if (!*named) return argc > 0 ? Arg_GetInt32(args, 0) : -1;
  const int32_t group = GroupArg(args, argc, 0);
  if (group < 0) DebugConsole_Output("%s(): Texture group %s not found\n", routine, Arg_GetString(args, 0));
  return group;
}

}  // namespace

void F_TexturegroupExists(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetBool(&result, GroupArg(args, argc, 0) >= 0);
}

void F_TexturegroupGetNames(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Collected first because the array is made at its final size and slots not in use are left out:
  // of three slots with 0 and 2 in use, two names remain.
  std::vector<const char*> names;
  for (int32_t i = 0; i < TextureGroup_Count(); i++) {
    const TextureGroupInfo* g = TextureGroup_Get(i);
    if (g && g->inUse) names.push_back(g->name ? g->name : "");
  }
  RValue_Free(&result);
  if (names.empty()) return;  // undefined
  RefCountedArray* array = Result_NewArray(result, int32_t(names.size()));
  for (size_t i = 0; i < names.size() && array && array->items; i++) RValue_SetString(&array->items[i], names[i]);
}

void F_TexturegroupGetTextures(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  GroupList(result, argc, args, "texturegroup_get_textures() - needs the name of the texture group",
            &TextureGroupInfo::textures);
}
void F_TexturegroupGetSprites(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  GroupList(result, argc, args, "texturegroup_get_sprites() - needs the name of the texture group",
            &TextureGroupInfo::sprites);
}
void F_TexturegroupGetFonts(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  GroupList(result, argc, args, "texturegroup_get_fonts() - needs the name of the texture group",
            &TextureGroupInfo::fonts);
}
void F_TexturegroupGetTilesets(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  GroupList(result, argc, args, "texturegroup_get_tilesets() - needs the name of the texture group",
            &TextureGroupInfo::tilesets);
}

void F_TexturegroupLoad(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // Starts as failure, so each early return reports -1; only a load that the manager accepts
  // changes it to 0.
  RValue_SetReal(&result, -1.0);
  if (argc < 1 || !IsString(&args[0])) return;
  const int32_t group = GroupArg(args, argc, 0);
  if (group < 0) {
    DebugConsole_Output("texturegroup_load(): Texture group \"%s\" not found\n", Arg_GetString(args, 0));
    return;
  }
  // Prefetch is on unless the second argument turns it off.
  const bool prefetch = argc > 1 ? Arg_GetBool(args, 1) : true;
  if (TextureLoadManager::LoadGroup(group, prefetch, TextureLoadManager::Settings().asynchronous))
    RValue_SetReal(&result, 0.0);
}

void F_TexturegroupUnload(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1.0);
  if (argc < 1 || !IsString(&args[0])) return;
  const int32_t group = GroupArg(args, argc, 0);
  if (group < 0) {
    DebugConsole_Output("texturegroup_unload(): Texture group \"%s\" not found\n", Arg_GetString(args, 0));
    return;
  }
  if (TextureLoadManager::UnloadGroup(group)) RValue_SetReal(&result, 0.0);
}

void F_TexturegroupGetStatus(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1.0);
  if (argc < 1 || !IsString(&args[0])) return;
  const char* name = Arg_GetString(args, 0);
  const int32_t group = GroupArg(args, argc, 0);
  if (group < 0) {
    DebugConsole_Output("texturegroup_get_status(): Texture group \"%s\" not found\n", name);
    return;
  }
  const int32_t status = TextureGroup_GetStatus(group);
  // An unknown status is logged and still returned as its number.
  if (status == kGroupStatusUnknown)
    DebugConsole_Output("texturegroup_get_status(): Cannot determine status of texture group \"%s\"\n", name);
  RValue_SetReal(&result, double(status));
}

void F_TexturegroupSetMode(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // A reference to the live settings; arguments left out keep their current values.
  TextureLoadSettings& settings = TextureLoadManager::Settings();
  // The argument is inverted: true turns autoload off, false turns it on.
  if (argc >= 1) settings.autoload = !Arg_GetBool(args, 0);
  if (argc >= 2) {
    settings.debug = Arg_GetBool(args, 1);
    uint32_t& windows = Misc_DebugOverlay().openWindows;
    // Turning debug on opens the overlay together with the texture group window. Turning it off
    // clears just that window's bit, so 0x83 becomes 0x03 and other windows stay as they are.
    if (settings.debug)
      windows |= kOverlayOpen | kOverlayTextureGroupWindow;
    else
      windows &= ~kOverlayTextureGroupWindow;
  }
  if (argc >= 3) {
    int32_t sprite = Arg_GetInt32(args, 2);
    // -1 stands for the default and skips the lookup; any other index must belong to an existing
    // sprite or it is replaced by -1.
    if (sprite != -1 && !Sprite_Exists(sprite)) {
      DebugConsole_Output("texturegroup_mode: Specified sprite %d does not exist, switching back to default\n",
                          sprite);
      sprite = -1;
    }
    settings.fallbackSprite = sprite;
  }
  RValue_SetReal(&result, -1.0);
}

void F_TextureFlush(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1.0);
  bool named = false;
  const int32_t id = NameOrTexture(args, argc, "texture_flush", &named);
  // An unknown name arrives as -1 with named set and ends at the null test, so it does not fall
  // through to the texture branch as texture -1.
  if (named) {
    const TextureGroupInfo* g = TextureGroup_Get(id);
    if (!g) return;
    // Requests are cancelled before the flush; in the other order, one still queued could bring a
    // texture back after it was flushed.
    TextureLoadManager::CancelGroupRequests(id, true);
    for (int32_t t : g->textures) FlushTexture(t);
    return;
  }
  TextureLoadManager::CancelTextureRequests(id, true);
  FlushTexture(id);
}

void F_TexturePrefetch(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1.0);
  bool named = false;
  const int32_t id = NameOrTexture(args, argc, "texture_prefetch", &named);
  if (named) {
    const TextureGroupInfo* g = TextureGroup_Get(id);
    if (!g) return;
    const std::vector<int32_t> textures = g->textures;  // a load may grow the group table
    for (int32_t t : textures) PrefetchTexture(t);
    // Done after the last prefetch, so the flags are worked out from the state the whole group has
    // reached.
    TextureGroup_UpdateLoadedFlags(id);
    return;
  }
  PrefetchTexture(id);
  // Looked up after the prefetch, because the entry's group tells which flags to bring up to date,
  // and an index without an entry has none.
  if (const TextureEntry* e = GR_Texture_Exists(id)) TextureGroup_UpdateLoadedFlags(e->group);
}

void F_TextureIsReady(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  bool named = false;
  const int32_t id = NameOrTexture(args, argc, "texture_is_ready", &named);
  bool ready = false;
  if (named) {
    if (const TextureGroupInfo* g = TextureGroup_Get(id)) {
      ready = true;
      // One page that is not ready settles it, and later ones are no longer asked. A group without
      // pages counts as ready, an unknown name does not.
      for (int32_t t : g->textures) ready = ready && TextureReady(t);
    }
  } else {
    ready = TextureReady(id);
  }
  RValue_SetReal(&result, ready ? 1.0 : 0.0);
}
