// layer_tile_*: create, test, destroy, read and change the tile elements of
// the target room. Wrong ids, other kinds and elements waiting for removal are
// silent: setters do nothing, getters give their defaults.
#include <cmath>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"

namespace {

// Implements the script functions for tile elements as a table of names, handlers and argument
// counts. Setters and getters are two templates, F_Set and F_Get, each given a small function that
// writes or reads one field, while creation, existence and regions have handlers of their own.
// Each handler stores a fallback result first and replaces it only on success, so an early return
// still leaves a defined value. Elements are looked up afresh in the target room on each call, and
// no pointer is kept between calls.
constexpr LayerElementKind kKind = LayerElementKind::kTile;

// The cast relies on the lookup being asked for kKind. Callers must test for null.
LayerTileElement* Tile(RValue* args) {
  return static_cast<LayerTileElement*>(LayerArg_Element(Layer_GetTargetRoom(), args, 0, kKind));
}

// The setters and getters name themselves in quotes in their count error.
bool QuotedCountOk(int32_t argc, int32_t want) {
  // The name is fetched at run time because one template body serves many script functions.
  if (argc == want) return true;
  Error_Raise("\"%s\"() - wrong number of arguments", Builtin_CurrentName());
  return false;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Stays the result when the count is wrong or the layer is not found; otherwise the value from
  // Layer_AddElement replaces it.
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 8)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) {
    Error_Warn("layer_tile_create() - could not find specified layer in current room\n");
    return;
  }
  // Read in this order before a record is taken.
  const int32_t sprite = Arg_GetInt32(args, 3);
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
  const int32_t left = Arg_GetInt32(args, 4), top = Arg_GetInt32(args, 5);
  const int32_t width = Arg_GetInt32(args, 6), height = Arg_GetInt32(args, 7);
  auto* e = Layer_Take<LayerTileElement>();
  e->spriteIndex = sprite;
  e->x = x;
  e->y = y;
  e->left = left;
  e->top = top;
  e->width = width;
  e->height = height;
  e->visible = true;
  LayerResult_Real(result, Layer_AddElement(room, layer, e));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (argc != 1 && argc != 2) {
    Error_Raise("layer_tile_exists() - takes one or two parameters");
    return;
  }
  CRoom* room = Layer_GetTargetRoom();
  if (argc == 1) {
    // Any element of that id, whatever its kind, pending removal included.
    if (Layer_FindElement(room, Arg_GetInt32(args, 0)) != nullptr) LayerResult_Real(result, 1);
    return;
  }
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) return;
  // Only the first element with this id on the layer is tested: if it is of another kind the
  // answer is 0.
  const LayerElementBase* e = Layer_FirstElementWithId(layer, Arg_GetInt32(args, 1));
  if (e != nullptr && e->kind == uint32_t(kKind)) LayerResult_Real(result, 1);
}

// Setters: the field written from argument 1.
template <void (*kWrite)(LayerTileElement*, RValue*)>
void F_Set(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Setters never replace this, so a script gets -1 back even when the write succeeded.
  LayerResult_Real(result, -1);
  if (!QuotedCountOk(argc, 2)) return;
  if (LayerTileElement* e = Tile(args)) kWrite(e, args);
}

void WriteSprite(LayerTileElement* e, RValue* a) { e->spriteIndex = Arg_GetInt32(a, 1); }
void WriteX(LayerTileElement* e, RValue* a) { e->x = Arg_GetFloat(a, 1); }
void WriteY(LayerTileElement* e, RValue* a) { e->y = Arg_GetFloat(a, 1); }
void WriteXScale(LayerTileElement* e, RValue* a) { e->xScale = Arg_GetFloat(a, 1); }
void WriteYScale(LayerTileElement* e, RValue* a) { e->yScale = Arg_GetFloat(a, 1); }
// Goes through a signed integer and keeps the bits, so -1 is stored as 0xFFFFFFFF and ReadBlend
// returns it as 4294967295.
void WriteBlend(LayerTileElement* e, RValue* a) { e->blend = uint32_t(Arg_GetInt32(a, 1)); }
void WriteAlpha(LayerTileElement* e, RValue* a) { e->alpha = Arg_GetFloat(a, 1); }
// Anything but 0 shows the tile, NaN included.
void WriteVisible(LayerTileElement* e, RValue* a) { e->visible = !(Arg_GetFloat(a, 1) == 0.0f); }

void F_Region(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 5)) return;
  LayerTileElement* e = Tile(args);
  if (e == nullptr) return;
  // The region is read as left, top, width and height from arguments 1 to 4, the same order
  // F_GetRegion returns. The values are stored without range checks.
  e->left = Arg_GetInt32(args, 1);
  e->top = Arg_GetInt32(args, 2);
  e->width = Arg_GetInt32(args, 3);
  e->height = Arg_GetInt32(args, 4);
}

// Getters: the field's value, or the default when there is no tile.
template <double (*kRead)(const LayerTileElement*), int kDefault>
void F_Get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!QuotedCountOk(argc, 1)) return;
  // Two failures give different results: a wrong count leaves -1, while a missing tile gives
  // kDefault, for example 1 for a scale and 0 for alpha.
  LayerResult_Real(result, kDefault);
  if (const LayerTileElement* e = Tile(args)) LayerResult_Real(result, kRead(e));
}

double ReadSprite(const LayerTileElement* e) { return e->spriteIndex; }
double ReadX(const LayerTileElement* e) { return e->x; }
double ReadY(const LayerTileElement* e) { return e->y; }
double ReadXScale(const LayerTileElement* e) { return e->xScale; }
double ReadYScale(const LayerTileElement* e) { return e->yScale; }
double ReadBlend(const LayerTileElement* e) { return e->blend; }
double ReadAlpha(const LayerTileElement* e) { return e->alpha; }
double ReadVisible(const LayerTileElement* e) { return e->visible ? 1 : 0; }

void F_GetRegion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  const LayerTileElement* e = Tile(args);
  // Without a tile the script gets the number -1 and not an array, so callers have to tell the two
  // apart.
  if (e == nullptr) return;
  const double region[4] = {double(e->left), double(e->top), double(e->width), double(e->height)};
  // The result already holds the fallback number, so it is released before the array takes its
  // place.
  RValue_Free(&result);
  Array_SetReals(&result, 4, region);
}

constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;

// The number in each row has to match the count its handler checks. F_Exists is the exception: it
// accepts one or two arguments, and its row gives the larger. A getter's second template argument
// is its default for a missing tile.
const LayerBuiltinEntry kTiles[] = {
    {"layer_tile_exists", F_Exists, 2, R},
    {"layer_tile_create", F_Create, 8, R},
    {"layer_tile_destroy", F_LayerElementDestroy, 1, R},
    {"layer_tile_change", F_Set<WriteSprite>, 2, R},
    {"layer_tile_xscale", F_Set<WriteXScale>, 2, R},
    {"layer_tile_yscale", F_Set<WriteYScale>, 2, R},
    {"layer_tile_blend", F_Set<WriteBlend>, 2, R},
    {"layer_tile_alpha", F_Set<WriteAlpha>, 2, R},
    {"layer_tile_x", F_Set<WriteX>, 2, R},
    {"layer_tile_y", F_Set<WriteY>, 2, R},
    {"layer_tile_region", F_Region, 5, R},
    {"layer_tile_visible", F_Set<WriteVisible>, 2, R},
    {"layer_tile_get_sprite", F_Get<ReadSprite, -1>, 1, R},
    {"layer_tile_get_xscale", F_Get<ReadXScale, 1>, 1, R},
    {"layer_tile_get_yscale", F_Get<ReadYScale, 1>, 1, R},
    {"layer_tile_get_blend", F_Get<ReadBlend, 0>, 1, R},
    {"layer_tile_get_alpha", F_Get<ReadAlpha, 0>, 1, R},
    {"layer_tile_get_x", F_Get<ReadX, 0>, 1, R},
    {"layer_tile_get_y", F_Get<ReadY, 0>, 1, R},
    {"layer_tile_get_region", F_GetRegion, 1, R},
    {"layer_tile_get_visible", F_Get<ReadVisible, 0>, 1, R},
};

}  // namespace

// The span points at a constant table with static storage, so it stays valid for the whole run.
std::span<const LayerBuiltinEntry> Layer_TileElementBuiltins() { return kTiles; }
