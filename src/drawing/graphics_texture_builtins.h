// The texture built-ins registered with the graphics module: sizes and
// coordinates of a texture or texture-page entry, the global scale of pages
// decoded later, preloading, the (unused) priority, and deleting a texture
// group added at run time. A texture value is a texture index (below the
// table's size), -1 for none, or a page-entry handle that the engine handed
// out (checked before it is read). Main thread.
#pragma once

class CInstance;
struct RValue;

void F_TextureGetWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGetHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGetUvs(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureGlobalScale(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TexturePreload(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TextureSetPriority(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_TexturegroupDelete(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
