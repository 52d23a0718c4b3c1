// layer_background_*: create, find, destroy, read and change the background
// elements of the target room.
#include <strings.h>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"

namespace {

// The background data of the element argument when it is a background of the
// target room (a pending one is not), or null.
LayerBackgroundData* Background(RValue* args) {
  LayerElementBase* e = LayerArg_Element(Layer_GetTargetRoom(), args, 0, LayerElementKind::kBackground);
  return e != nullptr ? static_cast<LayerBackgroundElement*>(e)->background.get() : nullptr;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) {
    Error_Raise("layer_background_create() - could not find specified layer in current room");
    return;
  }
  const int32_t sprite = Arg_GetInt32(args, 1);
  auto* e = Layer_Take<LayerBackgroundElement>();
  auto data = std::make_unique<LayerBackgroundData>();
  data->visible = true;
  data->spriteIndex = sprite;
  data->blend = 0xFFFFFFFFu;
  data->alpha = 1.0f;
  data->imageSpeed = 1.0f;
  e->background = std::move(data);
  LayerResult_Real(result, Layer_AddElement(room, layer, e));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerElement_Exists(LayerElementKind::kBackground, result, argc, args);
}

void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (layer == nullptr) return;
  auto isBackground = [](const LayerElementBase* e) { return e->kind == uint32_t(LayerElementKind::kBackground); };
  // The element named like its layer, when that is a background; else the
  // background nearest the tail.
  if (!layer->name.empty()) {
    const LayerElementBase* named = Layer_FirstElementNamed(layer, layer->name.c_str());
    if (named != nullptr && isBackground(named)) return LayerResult_Real(result, named->id);
  }
  for (const LayerElementBase* e = layer->last; e != nullptr; e = e->prev)
    if (isBackground(e)) return LayerResult_Real(result, e->id);
}

// ---- readers ----

template <class T>
double AsReal(T v) {
  return static_cast<double>(v);
}
double AsReal(bool v) { return v ? 1.0 : 0.0; }

template <auto Field, int Default>
void Getter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerResult_Real(result, Default);
  if (LayerBackgroundData* bg = Background(args)) LayerResult_Real(result, AsReal(bg->*Field));
}

void F_GetSprite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefSprite, -1);
  if (!Layer_CountOk(argc, 1)) return;
  if (LayerBackgroundData* bg = Background(args)) LayerResult_Ref(result, kRefSprite, bg->spriteIndex);
}

// ---- writers ----

template <auto Field>
void FloatSetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerBackgroundData* bg = Background(args)) bg->*Field = Arg_GetFloat(args, 1);
}

template <auto Field>
void BoolSetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerBackgroundData* bg = Background(args)) bg->*Field = Arg_GetBool(args, 1);
}

void F_SetSprite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerBackgroundData* bg = Background(args)) bg->spriteIndex = Arg_GetHandle(args, 1, kRefSprite, false);
}

void F_SetBlend(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerBackgroundData* bg = Background(args)) bg->blend = static_cast<uint32_t>(Arg_GetInt32(args, 1));
}

void F_SetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerBackgroundData* bg = Background(args))
    bg->imageIndex = Layer_WrapIndex(Arg_GetFloat(args, 1), Sprite_GetFrameCount(bg->spriteIndex));
}

using D = LayerBackgroundData;
constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;

const LayerBuiltinEntry kTable[] = {
    {"layer_background_get_id", F_GetId, 1, R},
    {"layer_background_exists", F_Exists, 2, R},
    {"layer_background_create", F_Create, 2, R},
    {"layer_background_destroy", F_LayerElementDestroy, 1, R},
    {"layer_background_visible", BoolSetter<&D::visible>, 2, R},
    {"layer_background_htiled", BoolSetter<&D::htiled>, 2, R},
    {"layer_background_vtiled", BoolSetter<&D::vtiled>, 2, R},
    {"layer_background_xscale", FloatSetter<&D::xScale>, 2, R},
    {"layer_background_yscale", FloatSetter<&D::yScale>, 2, R},
    {"layer_background_stretch", BoolSetter<&D::stretch>, 2, R},
    {"layer_background_blend", F_SetBlend, 2, R},
    {"layer_background_alpha", FloatSetter<&D::alpha>, 2, R},
    {"layer_background_index", F_SetIndex, 2, R},
    {"layer_background_speed", FloatSetter<&D::imageSpeed>, 2, R},
    {"layer_background_sprite", F_SetSprite, 2, R},
    {"layer_background_change", F_SetSprite, 2, R},
    {"layer_background_get_visible", Getter<&D::visible, 1>, 1, R},
    {"layer_background_get_sprite", F_GetSprite, 1, R},
    {"layer_background_get_htiled", Getter<&D::htiled, -1>, 1, R},
    {"layer_background_get_vtiled", Getter<&D::vtiled, -1>, 1, R},
    {"layer_background_get_xscale", Getter<&D::xScale, 1>, 1, R},
    {"layer_background_get_yscale", Getter<&D::yScale, 1>, 1, R},
    {"layer_background_get_stretch", Getter<&D::stretch, -1>, 1, R},
    {"layer_background_get_blend", Getter<&D::blend, -1>, 1, R},
    {"layer_background_get_alpha", Getter<&D::alpha, -1>, 1, R},
    {"layer_background_get_index", Getter<&D::imageIndex, -1>, 1, R},
    {"layer_background_get_speed", Getter<&D::imageSpeed, -1>, 1, R},
};

}  // namespace

std::span<const LayerBuiltinEntry> Layer_BackgroundBuiltins() { return kTable; }
