// The tilemap, tile-word and tile-drawing built-ins and the registration
// block of every tile row (see layer_builtins.h). Tilemaps are found by
// element id in the target room; an element counts as a tilemap only while its
// kind word is exactly 5, so one waiting for removal is absent.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/struct_builder.h"
#include "drawing/graphics_texture_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "rooms/background.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"
#include "rooms/tilemap.h"

namespace {

// Carries script calls through to tilemap elements, tile words and tile sets. A typical routine
// stores its failure result first, checks the argument count, finds the element in the target room
// and only then overwrites the result, so an early return already leaves the right answer.
// Routines that touch cells call Tilemap_EnsureCells beforehand, because the grid may still be
// packed. The tile-word routines work on plain numbers and change no tilemap, and
// Layer_TileBuiltins joins all of these with the tile element rows into one registration list.
constexpr LayerElementKind kKind = LayerElementKind::kTilemap;

// Returns null when the lookup yields no element, so callers test the result. The downcast relies
// on the kind handed to the lookup.
LayerTilemapElement* Tilemap(RValue* args, int32_t index = 0) {
  return static_cast<LayerTilemapElement*>(LayerArg_Element(Layer_GetTargetRoom(), args, index, kKind));
}

// The old value is released before the new one is stored, which lets the setters call this twice:
// false on entry, true on success.
void SetBool(RValue& result, bool b) {
  RValue_Free(&result);
  RValue_SetBool(&result, b);
}

// Going through double keeps all 32 bits exact and positive: 0x80000000 reaches the script as
// 2147483648, not as a negative number.
void SetUnsigned(RValue& result, uint32_t v) { LayerResult_Real(result, double(v)); }

// For routines whose error text names something other than the built-in being run; the others use
// Layer_CountOk.
bool CountIs(int32_t argc, int32_t want, const char* name) {
  if (argc == want) return true;
  Error_Raise("%s() - wrong number of arguments", name);
  return false;
}

// ---------------------------------------------------------------------------
// Tilemap elements
// ---------------------------------------------------------------------------

void F_LayerTilemapCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // A reference of -1 stays as the answer on every early return below.
  LayerResult_Ref(result, kRefTilemap, -1);
  if (!Layer_CountOk(argc, 6)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) {
    Error_Raise("layer_tilemap_create() - could not find specified layer in current room\n");
    return;
  }
  // Every argument is read before a record is taken.
  const int32_t tileSet = Arg_GetInt32(args, 3);
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
  int32_t width = Arg_GetInt32(args, 4), height = Arg_GetInt32(args, 5);
  // A grid below one cell is an empty map: nothing drawn, nothing solid.
  if (width < 1 || height < 1) width = height = 0;
  const int64_t count = int64_t(width) * int64_t(height);
  std::vector<uint32_t> cells;
  try {
    // An oversized grid is thrown as an allocation failure so that both cases end in the same
    // message.
    if (count > kTilemapMaxCells) throw std::bad_alloc();
    cells.assign(size_t(count), 0);
  } catch (const std::bad_alloc&) {
    Error_Raise("layer_tilemap_create() - a tilemap of %d by %d tiles is too large\n", width, height);
    return;
  }
  // The element is taken only after the checks and the large allocation, so none of the failures
  // above leaves one behind without a layer.
  auto* e = Layer_Take<LayerTilemapElement>();
  e->tileSet = tileSet;
  e->x = x;
  e->y = y;
  e->width = width;
  e->height = height;
  // The vector already has width * height words, so Tilemap_EnsureCells accepts it as decoded and
  // does not look for a packed copy.
  e->cells = std::move(cells);
  LayerResult_Ref(result, kRefTilemap, Layer_AddElement(room, layer, e));
}

// Searches the given layer only, so a tilemap on another layer answers 0. The id is matched first
// and the kind afterwards: an element of another kind with that id also gives 0.
void F_LayerTilemapExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (layer == nullptr) {
    Error_Warn("layer_tilemap_exists() - specified tilemap not found\n");
    return;
  }
  const LayerElementBase* e = Layer_FirstElementWithId(layer, Arg_GetInt32(args, 1));
  if (e != nullptr && e->kind == uint32_t(kKind)) LayerResult_Real(result, 1);
}

// Prefers the element that bears the layer's own name. If there is none, or it is not a tilemap,
// the layer's list is searched by kind.
void F_LayerTilemapGetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefTilemap, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (layer == nullptr) {
    Error_Warn("layer_tilemap_get_id() - specified tilemap not found\n");
    return;
  }
  LayerElementBase* found = Layer_FirstElementNamed(layer, layer->name.c_str());
  if (found == nullptr || found->kind != uint32_t(kKind)) {
    found = nullptr;
    // There is no break, so with several tilemaps on the layer the last one in the list wins.
    for (LayerElementBase* e = layer->first; e != nullptr; e = e->next)
      if (e->kind == uint32_t(kKind)) found = e;
  }
  if (found == nullptr) return;
  // Decodes the cells early. The outcome is not tested here: the id is returned either way, and
  // routines that need cells check again.
  Tilemap_EnsureCells(static_cast<LayerTilemapElement*>(found));
  LayerResult_Ref(result, kRefTilemap, found->id);
}

// A tilemap on a layer whose cells can be had.
LayerTilemapElement* PlacedTilemap(RValue* args) {
  LayerTilemapElement* e = Tilemap(args);
  // An element not placed on a layer is treated as absent. A 0 by 0 tilemap still passes, since
  // its cells count as available.
  if (e == nullptr || e->layer == nullptr || !Tilemap_EnsureCells(e)) return nullptr;
  return e;
}

// A mask sprite set on the element overrides the tile set's own. A negative one falls back to the
// tile set, and without a tile set the negative number is returned.
void F_LayerTilemapGetColmask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefSprite, -1);
  if (argc < 1) return;
  LayerTilemapElement* e = PlacedTilemap(args);
  if (e == nullptr) return;
  int32_t mask = e->maskSprite;
  if (mask < 0)
    if (const CBackground* b = Background_Get(e->tileSet)) mask = b->maskSprite;
  LayerResult_Ref(result, kRefSprite, mask);
}

// Answers 0 when the mask was stored and -1 otherwise. Extra arguments are accepted, because only
// a lower limit is tested.
void F_LayerTilemapSetColmask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (argc < 2) return;
  LayerTilemapElement* e = PlacedTilemap(args);
  if (e == nullptr) return;
  const int32_t sprite = Arg_GetHandle(args, 1, kRefSprite, false);
  const CSprite* wanted = Sprite_Get(sprite);
  const CBackground* b = Background_Get(e->tileSet);
  // The size is compared with the tile set's mask, not with an override stored earlier, so each
  // replacement must match the tile set.
  const CSprite* current = b != nullptr ? Sprite_Get(b->maskSprite) : nullptr;
  // Both sprites are needed for the comparison; if either is absent, the element keeps the mask it
  // has.
  if (wanted == nullptr || current == nullptr) return;
  if (wanted->m_width != current->m_width || wanted->m_height != current->m_height) {
    Error_Raise("layer_tilemap_set_colmask size mismatch, expecting %d by %d and received %d by %d\n",
                current->m_width, current->m_height, wanted->m_width, wanted->m_height);
    return;
  }
  e->maskSprite = sprite;
  LayerResult_Real(result, 0);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

void F_TilemapTileset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  // The number is stored without looking up a tile set; the lookup happens on each later use. The
  // result stays -1 even when the change was made.
  if (LayerTilemapElement* e = Tilemap(args)) e->tileSet = Arg_GetInt32(args, 1);
}

template <bool kY>
void F_TilemapPlace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  // The conditional yields the field itself, so the assignment writes straight into x or y. This
  // is the element's own place, to which the layer's offset is added when the layer is drawn.
  if (LayerTilemapElement* e = Tilemap(args)) (kY ? e->y : e->x) = Arg_GetFloat(args, 1);
}

// Changes one side and passes the other as it stands. Tilemap_Resize raises each side to at least
// 1, so setting the width of a 0 by 0 tilemap to 5 gives 5 by 1.
template <bool kHeight>
void F_TilemapSetSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) return;
  const int32_t value = Arg_GetInt32(args, 1);
  const int32_t w = kHeight ? e->width : value, h = kHeight ? value : e->height;
  if (!Tilemap_Resize(e, w, h))
    Error_Raise("%s() - a tilemap of %d by %d tiles is too large\n", Builtin_CurrentName(), w, h);
}

// The mask is only stored: the cell words keep all their bits and are masked when drawn, so a
// wider mask set later shows the hidden bits again.
void F_TilemapSetMask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("tilemap_set_mask() - couldn't find specified tilemap\n");
    return;
  }
  e->dataMask = Arg_GetUint32(args, 1);
}

void F_TilemapGetMask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("tilemap_get_mask() - couldn't find specified tilemap\n");
    return;
  }
  SetUnsigned(result, e->dataMask);
}

// Takes effect for all tilemaps and for single tiles drawn by draw_tile, on top of each tilemap's
// own mask.
void F_TilemapSetGlobalMask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  Tilemap_SetGlobalMask(Arg_GetUint32(args, 0));
}

// The argument count is not checked, as no argument is read.
void F_TilemapGetGlobalMask(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetUnsigned(result, Tilemap_GetGlobalMask());
}

// Returns the stored number as a tile set reference, without testing that such a tile set exists;
// -1 when the tilemap is missing.
void F_TilemapGetTileset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefTileset, -1);
  if (!Layer_CountOk(argc, 1)) return;
  if (LayerTilemapElement* e = Tilemap(args)) LayerResult_Ref(result, kRefTileset, e->tileSet);
}

// The plain getters: width 0, height 1, x 2, y 3.
template <int kField>
void F_TilemapGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) return;
  // The template argument picks the slot, so the order here must match the numbers used in the
  // registration rows. x and y are the element's place without the layer's offset.
  const double v[4] = {double(e->width), double(e->height), double(e->x), double(e->y)};
  LayerResult_Real(result, v[kField]);
}

// The frame includes its fraction, since animation advances by less than a whole frame at a time.
// Drawing cuts the fraction off.
void F_TilemapGetFrame(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("tilemap_get_frame() - couldn't find specified tilemap\n");
    return;
  }
  LayerResult_Real(result, e->frame);
}

// Tile size belongs to the tile set, so this needs a valid tile set and not just a tilemap. The
// result is in pixels, unlike the width and height getters, which count cells.
template <bool kHeight>
void F_TilemapGetTileSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) return;
  const CBackground* b = Background_Get(e->tileSet);
  if (b == nullptr) {
    Error_Raise("%s() - could not find tileset for this map", Builtin_CurrentName());
    return;
  }
  LayerResult_Real(result, kHeight ? b->tileHeight : b->tileWidth);
}

// ---------------------------------------------------------------------------
// Cells
// ---------------------------------------------------------------------------

void F_TilemapClear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr || e->layer == nullptr) return;
  // Decoding must come before the fill: filling a still packed tilemap would write nothing, and
  // the old tiles would appear on first use.
  if (!Tilemap_EnsureCells(e)) {
    Error_Raise("tilemap_clear() - tilemap element corrupted");
    return;
  }
  // The word is written as given, with no test against the tile count, unlike tilemap_set. A
  // negative number wraps to its 32-bit pattern, so -1 sets all bits.
  std::fill(e->cells.begin(), e->cells.end(), uint32_t(Arg_GetInt32(args, 1)));
}

// The word's index as drawing and collision see it is inside the tile set.
bool IndexInTileSet(const LayerTilemapElement* e, const CBackground* b, uint32_t word) {
  // Both masks are applied first, so a word whose high index bits are masked away can still pass.
  // A negative tile count is read as 0, which rejects every index, including 0.
  return (e->dataMask & Tilemap_GetGlobalMask() & word & kTileIndexMask) < uint32_t(std::max(b->tileCount, 0));
}

// Returns the stored word with its flags and without either mask, so it can differ from what is
// drawn.
void F_TilemapGetCell(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 3)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("tilemap_get() - couldn't find specified tilemap\n");
    return;
  }
  if (!Tilemap_EnsureCells(e)) {
    Error_Raise("tilemap_get() - tilemap element corrupted");
    return;
  }
  const int32_t cx = Arg_GetInt32(args, 1), cy = Arg_GetInt32(args, 2);
  // A cell outside the grid is answered with -1 and no message.
  if (cx < 0 || cx >= e->width || cy < 0 || cy >= e->height) return;
  // Cells are stored row by row: in a tilemap 20 wide, column 3 of row 2 is word 43.
  SetUnsigned(result, e->cells[size_t(int64_t(cy) * e->width + cx)]);
}

// Answers true only once the word has been stored. Each test below leaves the false set on entry,
// some with a message and some silently.
void F_TilemapSetCell(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, false);
  if (argc != 4) {
    Error_Raise("tilemap_set() - wrong number of arguments\n");
    return;
  }
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("tilemap_set() - couldn't find specified tilemap\n");
    return;
  }
  if (!Tilemap_EnsureCells(e)) {
    Error_Raise("tilemap_set() - tilemap element corrupted");
    return;
  }
  // Tested apart from the range check, which would also reject every cell of an empty grid but
  // without a warning.
  if (e->cells.empty()) {
    Error_Warn("tilemap_set() - tilemap is 0 by 0, not setting anything\n");
    return;
  }
  const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
  const int32_t cx = Arg_GetInt32(args, 2), cy = Arg_GetInt32(args, 3);
  if (cx < 0 || cx >= e->width || cy < 0 || cy >= e->height) return;
  // The index is checked only when the tile set exists; without one, the word is stored unchecked.
  if (const CBackground* b = Background_Get(e->tileSet); b != nullptr && !IndexInTileSet(e, b, word)) {
    Error_Warn("tilemap_set() - tile index outside tile set size\n");
    return;
  }
  // The whole word is stored. The masks counted only for the index test.
  e->cells[size_t(int64_t(cy) * e->width + cx)] = word;
  SetBool(result, true);
}

// The common part of the at-pixel built-ins: the tilemap on its layer with its
// cells and tile set, or null after the failure's message. `newline` ends the
// error texts with a line break (the setter's form).
LayerTilemapElement* AtPixelTilemap(RValue* args, const CBackground** tileSet, bool newline) {
  // The messages name the built-in being run, because several of them share this code.
  const char* name = Builtin_CurrentName();
  const char* end = newline ? "\n" : "";
  LayerTilemapElement* e = Tilemap(args);
  // The layer is needed as well as the element: callers pass it on for the offset in the
  // pixel-to-cell calculation.
  if (e == nullptr || e->layer == nullptr) {
    Error_Warn("%s() - couldn't find specified tilemap\n", name);
    return nullptr;
  }
  if (!Tilemap_EnsureCells(e)) {
    Error_Raise("%s() - tilemap element corrupted%s", name, end);
    return nullptr;
  }
  *tileSet = Background_Get(e->tileSet);
  // Without a tile set there is no tile size to divide by, so a pixel cannot be mapped to a cell.
  if (*tileSet == nullptr) {
    Error_Raise("%s() - could not find tileset for this map%s", name, end);
    return nullptr;
  }
  return e;
}

// Guards against a column or row rounded up to the grid's size: in a grid 10 wide, column 10
// becomes 9. Call it only for a point that lies inside, because the clamp needs a width and height
// of at least 1.
size_t CellIndex(const LayerTilemapElement* e, const TilemapCellAt& at) {
  const int64_t c = std::clamp<int64_t>(at.column, 0, e->width - 1);
  const int64_t r = std::clamp<int64_t>(at.row, 0, e->height - 1);
  return size_t(r * e->width + c);
}

void F_TilemapGetAtPixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 3)) return;
  const CBackground* b = nullptr;
  LayerTilemapElement* e = AtPixelTilemap(args, &b, false);
  if (e == nullptr) return;
  const TilemapCellAt at = Tilemap_CellAtPixel(e, e->layer, b, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
  // A point outside leaves the -1 set on entry. Inside, the stored word is returned without the
  // masks.
  if (at.inside) SetUnsigned(result, e->cells[CellIndex(e, at)]);
}

void F_TilemapSetAtPixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, false);
  if (!Layer_CountOk(argc, 4)) return;
  const CBackground* b = nullptr;
  LayerTilemapElement* e = AtPixelTilemap(args, &b, true);
  if (e == nullptr) return;
  const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
  const TilemapCellAt at = Tilemap_CellAtPixel(e, e->layer, b, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
  // Tested before the tile index, so a point off the grid fails quietly whatever the word is.
  if (!at.inside) return;
  // The tile set is known to exist here, so the index is tested on every write, unlike in
  // tilemap_set.
  if (!IndexInTileSet(e, b, word)) {
    Error_Warn("tilemap_set_at_pixel() - tile index outside tile set count\n");
    return;
  }
  e->cells[CellIndex(e, at)] = word;
  SetBool(result, true);
}

// The calculated column or row is returned as it is, without the clamp that CellIndex applies
// before reading a cell. Outside the grid the answer is -1.
template <bool kRow>
void F_TilemapCellAtPixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 3)) return;
  const CBackground* b = nullptr;
  LayerTilemapElement* e = AtPixelTilemap(args, &b, false);
  if (e == nullptr) return;
  const TilemapCellAt at = Tilemap_CellAtPixel(e, e->layer, b, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
  if (at.inside) LayerResult_Real(result, kRow ? at.row : at.column);
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

bool IsInstance(const CInstance* s) { return s != nullptr && s->kind == kObjKindInstance; }

// Draws in place of, or in addition to, the layer pass, at a position chosen by the script.
void F_DrawTilemap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 3)) return;
  LayerTilemapElement* e = Tilemap(args);
  if (e == nullptr) {
    Error_Warn("draw_tilemap() - couldn't find specified tilemap\n");
    return;
  }
  if (!Tilemap_EnsureCells(e)) {
    Error_Raise("draw_tilemap() - tilemap element corrupted");
    return;
  }
  float depth = 0;
  // A forced depth takes precedence; only when there is none is the current draw depth used, after
  // clamping.
  if (!Layer_ForcedDepth(&depth)) depth = GR_ClampDepth(GR_GetDepth());
  // With a null layer, Tilemap_Draw takes x and y as the origin and ignores both the layer's
  // offset and the element's own place.
  Tilemap_Draw(g_VisibleRect, nullptr, e, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), depth);
}

void F_DrawTile(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 5)) return;
  CBackground* b = Background_Get(Arg_GetInt32(args, 0));
  if (b == nullptr) {
    Error_Warn("draw_tile() - couldn't find specified tilemap\n");
    return;
  }
  const uint32_t word = uint32_t(Arg_GetInt32(args, 1));
  // The raw index is tested here, before the global mask is applied in Tileset_DrawTile, so a word
  // that only fits once masked is refused.
  if ((word & kTileIndexMask) >= uint32_t(std::max(b->tileCount, 0))) {
    Error_Warn("draw_tile() - tile index outside tile set count\n");
    return;
  }
  const int32_t frame = Arg_GetInt32(args, 2);
  const float x = Arg_GetFloat(args, 3), y = Arg_GetFloat(args, 4);
  float depth = 0;
  // When nothing forces a depth, a calling instance supplies its own; any other caller gets the
  // current draw depth.
  if (!Layer_ForcedDepth(&depth)) depth = GR_ClampDepth(IsInstance(self) ? self->depth : GR_GetDepth());
  Tileset_DrawTile(&g_VisibleRect, b, word, frame, x, y, depth);
}

// ---------------------------------------------------------------------------
// Tile words
// ---------------------------------------------------------------------------

void F_TileSetEmpty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  // Only the index bits are cleared, so flags survive: 0x10000005 becomes 0x10000000.
  SetUnsigned(result, Arg_GetUint32(args, 0) & kTileKeepMask);
}

// Works on the number alone and returns a new word: 0x20000007 with index 12 gives 0x2000000C. The
// script must store it with tilemap_set for a cell to change.
void F_TileSetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  // The index is not masked: a large one reaches the flag bits.
  SetUnsigned(result, (Arg_GetUint32(args, 0) & kTileKeepMask) | Arg_GetUint32(args, 1));
}

// One routine per flag, with the bit fixed at compile time. A value above 0.5 sets the bit and
// anything else clears it, leaving the other bits alone: setting mirror on 5 gives 0x10000005.
template <uint32_t kBit>
void F_TileSetFlag(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  const uint32_t word = Arg_GetUint32(args, 0);
  SetUnsigned(result, Arg_GetFloat(args, 1) > 0.5f ? (word | kBit) : (word & ~kBit));
}

// The getters report a wrong count under the "tilemap_tile_get_*" names.
template <uint32_t kBit>
void F_TileGetFlag(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  // The bit selects the name, with rotate as the last choice, so another flag would need its own
  // branch here.
  const char* name = kBit == kTileMirror ? "tilemap_tile_get_mirror"
                     : kBit == kTileFlip ? "tilemap_tile_get_flip"
                                         : "tilemap_tile_get_rotate";
  if (!CountIs(argc, 1, name)) return;
  LayerResult_Real(result, (Arg_GetUint32(args, 0) & kBit) != 0 ? 1 : 0);
}

// Only the index decides: 0x10000000 still carries the mirror flag but counts as empty. Neither
// mask is applied.
void F_TileGetEmpty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountIs(argc, 1, "tilemap_tile_get_empty")) return;
  LayerResult_Real(result, (Arg_GetUint32(args, 0) & kTileIndexMask) == 0 ? 1 : 0);
}

// Returns the index bits of the number given, without the tilemap or global mask.
void F_TileGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountIs(argc, 1, "tilemap_tile_get_index")) return;
  SetUnsigned(result, Arg_GetUint32(args, 0) & kTileIndexMask);
}

// Owner tags for the last column of the table below. R marks the rows owned by the rooms code, L
// the two tile set texture rows.
constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;
constexpr LayerBuiltinOwner L = LayerBuiltinOwner::kLater;

// ---- tile sets ----

void F_TilesetGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_CreateString(&result, Background_GetName(Arg_GetInt32(args, 0)));
}

// The tile set as a struct; undefined when no tile set has the index. An
// animated tile (its first frame not 0, and not only itself up to the first
// 0) lists its frames up to the first 0 under its index.
void F_TilesetGetInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const CBackground* b = Background_Get(Arg_GetInt32(args, 0));
  if (b == nullptr) return;
  StructBuilder info(&result);
  info.Real("width", b->width);
  info.Real("height", b->height);
  // The page's texture is reported first, and the tile set's own only when there is no page entry.
  info.Real("texture", b->pageEntry != nullptr ? TPE_Texture(b->pageEntry) : b->texture);
  info.Real("tile_width", b->tileWidth);
  info.Real("tile_height", b->tileHeight);
  info.Real("tile_horizontal_separator", b->tileSeparationX);
  info.Real("tile_vertical_separator", b->tileSeparationY);
  info.Real("tile_border_x", b->tileBorderX);
  info.Real("tile_border_y", b->tileBorderY);
  info.Real("tile_columns", b->tileColumns);
  info.Real("tile_count", b->tileCount);
  info.Real("frame_count", b->framesPerTile);
  // Stored in microseconds and reported in milliseconds: 100000 becomes 100.
  info.Real("frame_length_ms", double(b->frameLength) / 1000.0);
  RValue frames{};
  StructBuilder animated(&frames);
  // Without a frame table this is 0, so the loop does not run and "frames" gets no entries.
  const int32_t perTile = b->tileFrames != nullptr ? std::max(b->framesPerTile, 0) : 0;
  for (int32_t tile = 0; perTile > 0 && tile < b->tileCount; ++tile) {
    // Points at the tile's own stretch of the table, laid out as Tileset_ImageOf reads it.
    const uint32_t* row = b->tileFrames + size_t(tile) * size_t(perTile);
    int32_t used = 0;
    bool onlyItself = true;
    // For tile 5, the row 5, 6, 7, 0 stops with three frames used and is listed as 5, 6, 7. The
    // row 5, 5, 5, 5 names only the tile itself and is skipped as not animated.
    for (; used < perTile && row[used] != 0; ++used) onlyItself = onlyItself && row[used] == uint32_t(tile);
    if (used == 0 || onlyItself) continue;
    std::vector<double> list(row, row + used);
    RValue array{};
    Array_SetReals(&array, used, list.data());
    // Struct members are named by text, so the tile number becomes a key such as "5".
    animated.Add(std::to_string(tile).c_str(), &array);
  }
  // Attached after the loop, once the inner struct has received all its animated tiles.
  info.Add("frames", &frames);
}

}  // namespace

// Both lists have static storage and are not changed after being built, so the returned span stays
// valid for the rest of the program.
std::span<const LayerBuiltinEntry> Layer_TileBuiltins() {
  // Each row gives the script name, the routine, the registered argument count and the owner. The
  // template arguments choose the variant, so a pair such as tilemap_x and tilemap_y shares one
  // routine.
  static const LayerBuiltinEntry head[] = {
      {"layer_tilemap_get_id", F_LayerTilemapGetId, 1, R},
      {"layer_tilemap_exists", F_LayerTilemapExists, 2, R},
      {"layer_tilemap_get_colmask", F_LayerTilemapGetColmask, 1, R},
      {"layer_tilemap_set_colmask", F_LayerTilemapSetColmask, 2, R},
      {"layer_tilemap_create", F_LayerTilemapCreate, 6, R},
      {"layer_tilemap_destroy", F_LayerElementDestroy, 1, R},
      {"tilemap_tileset", F_TilemapTileset, 2, R},
      {"tilemap_x", F_TilemapPlace<false>, 2, R},
      {"tilemap_y", F_TilemapPlace<true>, 2, R},
      {"tilemap_set", F_TilemapSetCell, 4, R},
      {"tilemap_set_at_pixel", F_TilemapSetAtPixel, 4, R},
      // The texture rows belong to the texture built-ins.
      {"tileset_get_texture", F_TilesetGetTexture, 1, L},
      {"tileset_get_uvs", F_TilesetGetUvs, 1, L},
      {"tileset_get_name", F_TilesetGetName, 1, R},
      {"tileset_get_info", F_TilesetGetInfo, 1, R},
      {"tilemap_get_tileset", F_TilemapGetTileset, 1, R},
      {"tilemap_get_tile_width", F_TilemapGetTileSize<false>, 1, R},
      {"tilemap_get_tile_height", F_TilemapGetTileSize<true>, 1, R},
      {"tilemap_get_width", F_TilemapGet<0>, 1, R},
      {"tilemap_get_height", F_TilemapGet<1>, 1, R},
      // Registered with one argument; the routines take the tilemap and the size.
      {"tilemap_set_width", F_TilemapSetSize<false>, 1, R},
      {"tilemap_set_height", F_TilemapSetSize<true>, 1, R},
      {"tilemap_get_x", F_TilemapGet<2>, 1, R},
      {"tilemap_get_y", F_TilemapGet<3>, 1, R},
      {"tilemap_get", F_TilemapGetCell, 3, R},
      {"tilemap_get_at_pixel", F_TilemapGetAtPixel, 3, R},
      {"tilemap_get_cell_x_at_pixel", F_TilemapCellAtPixel<false>, 3, R},
      {"tilemap_get_cell_y_at_pixel", F_TilemapCellAtPixel<true>, 3, R},
      {"tilemap_clear", F_TilemapClear, 2, R},
      {"draw_tilemap", F_DrawTilemap, 3, R},
      {"draw_tile", F_DrawTile, 5, R},
      {"tilemap_set_global_mask", F_TilemapSetGlobalMask, 1, R},
      {"tilemap_get_global_mask", F_TilemapGetGlobalMask, 0, R},
      {"tilemap_set_mask", F_TilemapSetMask, 2, R},
      {"tilemap_get_mask", F_TilemapGetMask, 1, R},
      {"tilemap_get_frame", F_TilemapGetFrame, 1, R},
      {"tile_set_empty", F_TileSetEmpty, 1, R},
      {"tile_set_index", F_TileSetIndex, 2, R},
      {"tile_set_flip", F_TileSetFlag<kTileFlip>, 2, R},
      {"tile_set_mirror", F_TileSetFlag<kTileMirror>, 2, R},
      {"tile_set_rotate", F_TileSetFlag<kTileRotate>, 2, R},
      {"tile_get_empty", F_TileGetEmpty, 1, R},
      {"tile_get_index", F_TileGetIndex, 1, R},
      {"tile_get_flip", F_TileGetFlag<kTileFlip>, 1, R},
      {"tile_get_mirror", F_TileGetFlag<kTileMirror>, 1, R},
      {"tile_get_rotate", F_TileGetFlag<kTileRotate>, 1, R},
  };
  // Built once, on the first call. The rows above keep their order and the tile element rows
  // follow them.
  static const std::vector<LayerBuiltinEntry> all = [] {
    std::vector<LayerBuiltinEntry> v(std::begin(head), std::end(head));
    std::span<const LayerBuiltinEntry> tiles = Layer_TileElementBuiltins();
    v.insert(v.end(), tiles.begin(), tiles.end());
    return v;
  }();
  return all;
}
