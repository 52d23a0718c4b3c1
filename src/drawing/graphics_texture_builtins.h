// The texture built-ins registered with the graphics module: sizes and
// coordinates of a texture or texture-page entry, the global scale of pages
// decoded later, preloading, the (unused) priority, and deleting a texture
// group added at run time. A texture value is a texture index (below the
// table's size), -1 for none, or a page-entry handle that the engine handed
// out (checked before it is read). Main thread.
#pragma once

class CInstance;
struct RValue;
struct TPE;

// [left, top, right, bottom] of the entry on its texture, its offsets and its
// crop-to-original ratios; [0, 0, 1, 1, 0, 0, 1, 1] without an entry.
void Texture_SetUvs(RValue& result, const TPE* tpe);

void F_TextureGetWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGetHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGetUvs(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGlobalScale(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TexturePreload(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureSetPriority(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TexturegroupDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// The layer module's tileset rows: the tileset's entry's coordinates, and its
// page-entry handle (its texture index without one). A missing tileset raises.
void F_TilesetGetUvs(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TilesetGetTexture(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
