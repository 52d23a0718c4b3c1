// layer_sprite_*: create, find, destroy, read and change the sprite elements
// of the target room. Wrong or stale ids, other kinds and elements waiting for
// removal are silent: setters do nothing, getters give their defaults.
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"

namespace {

constexpr LayerElementKind kKind = LayerElementKind::kSprite;

LayerSpriteElement* Sprite(RValue* args) {
  return static_cast<LayerSpriteElement*>(LayerArg_Element(Layer_GetTargetRoom(), args, 0, kKind));
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 4)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) {
    Error_Raise("layer_sprite_create() - could not find specified layer in current room\n");
    return;
  }
  // Every argument is read before a record is taken: a getter's error must
  // not leave a record out of its pool.
  const int32_t sprite = Arg_GetInt32(args, 3);
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
  auto* e = Layer_Take<LayerSpriteElement>();
  e->spriteIndex = sprite;
  e->x = x;
  e->y = y;
  LayerResult_Real(result, Layer_AddElement(room, layer, e));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerElement_Exists(kKind, result, argc, args);
}

void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerElement_GetId(kKind, result, argc, args);
}

template <auto Field, int Initial>
void FloatSetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, Initial);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerSpriteElement* e = Sprite(args)) e->*Field = Arg_GetFloat(args, 1);
}

void F_Change(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerSpriteElement* e = Sprite(args)) e->spriteIndex = Arg_GetInt32(args, 1);
}

void F_Blend(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerSpriteElement* e = Sprite(args)) e->blend = static_cast<uint32_t>(Arg_GetInt32(args, 1));
}

void F_Index(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  LayerSpriteElement* e = Sprite(args);
  if (e == nullptr) return;
  float v = Arg_GetFloat(args, 1);
  // A sequence's frames track maps the frame to a head position; plain
  // sprites keep the value as given and the layer step wraps it.
  const LayerSequenceSpriteHooks& seq = Layer_SequenceSpriteHooks();
  float frame = v, head = 0;
  if (seq.frameToHead != nullptr && seq.frameToHead(e->spriteIndex, v, &frame, &head)) {
    v = frame;
    e->seqHeadPos = head;
  }
  e->imageIndex = v;
}

// layer_sprite_x / layer_sprite_y: no count check of their own; an element a UI
// graphic owns moves through its UI layer.
template <bool Vertical>
void F_Position(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (argc < 2) return;  // no value to read
  LayerSpriteElement* e = Sprite(args);
  if (e == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  const LayerUIHooks& ui = Layer_UIHooks();
  if (e->layer != nullptr && e->layer->spaceKind != kLayerKindRoom && ui.moveElement != nullptr &&
      ui.moveElement(e, Vertical, v))
    return;
  (Vertical ? e->y : e->x) = v;
}

template <auto Field, int Missing>
void Getter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerResult_Real(result, Missing);
  if (LayerSpriteElement* e = Sprite(args)) LayerResult_Real(result, static_cast<double>(e->*Field));
}

using S = LayerSpriteElement;
constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;

const LayerBuiltinEntry kTable[] = {
    {"layer_sprite_get_id", F_GetId, 2, R},
    {"layer_sprite_exists", F_Exists, 2, R},
    {"layer_sprite_create", F_Create, 4, R},
    {"layer_sprite_destroy", F_LayerElementDestroy, 1, R},
    {"layer_sprite_change", F_Change, 2, R},
    {"layer_sprite_index", F_Index, 2, R},
    {"layer_sprite_speed", FloatSetter<&S::imageSpeed, -1>, 2, R},
    {"layer_sprite_xscale", FloatSetter<&S::xScale, -1>, 2, R},
    {"layer_sprite_yscale", FloatSetter<&S::yScale, -1>, 2, R},
    {"layer_sprite_angle", FloatSetter<&S::angle, -1>, 2, R},
    {"layer_sprite_blend", F_Blend, 2, R},
    {"layer_sprite_alpha", FloatSetter<&S::alpha, -1>, 2, R},
    {"layer_sprite_x", F_Position<false>, 2, R},
    {"layer_sprite_y", F_Position<true>, 2, R},
    {"layer_sprite_get_sprite", Getter<&S::spriteIndex, -1>, 1, R},
    {"layer_sprite_get_index", Getter<&S::imageIndex, -1>, 1, R},
    {"layer_sprite_get_speed", Getter<&S::imageSpeed, 0>, 1, R},
    {"layer_sprite_get_xscale", Getter<&S::xScale, 1>, 1, R},
    {"layer_sprite_get_yscale", Getter<&S::yScale, 1>, 1, R},
    {"layer_sprite_get_angle", Getter<&S::angle, 0>, 1, R},
    {"layer_sprite_get_blend", Getter<&S::blend, 0>, 1, R},
    {"layer_sprite_get_alpha", Getter<&S::alpha, 0>, 1, R},
    {"layer_sprite_get_x", Getter<&S::x, 0>, 1, R},
    {"layer_sprite_get_y", Getter<&S::y, 0>, 1, R},
};

}  // namespace

std::span<const LayerBuiltinEntry> Layer_SpriteBuiltins() { return kTable; }
