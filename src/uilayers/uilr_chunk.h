// The data file's UILR chunk: the UI layers that the game's rooms show above
// their layers. Each top-level UI layer node holds a tree of flex panels whose
// nodes carry their flex style and their layer elements. The body is
// remembered, so the layers are built again from it when the game restarts.
//
// The chunk is outside input: every offset, count and text is checked against
// the image; a node that lies outside it, a child leading back to one of its
// ancestors, a tree deeper than kFlexMaxDepth, more nodes than the image could
// hold, or enumeration values outside their ranges are skipped with a message
// on the debug console. The reader always reports success.
//
// Callers: the runner's chunk dispatcher and its restart. Main thread only.
#pragma once

#include "base/chunk_view.h"

bool UILayer_ReadChunk(const ChunkView& chunk);
// Builds the UI layers again from the remembered body (after
// UILayer_DestroyAll emptied the list).
void UILayer_RecreateAll();
// Forgets the remembered body (tests, a new data file).
void UILayer_ForgetChunk();
