// The layer built-ins: target room, argument resolvers, pending removal, the
// built-ins acting on whole layers and the registration table (see
// layer_builtins.h).
#include "rooms/layer_builtins.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/layer_pool.h"
#include "rooms/layer_scripts.h"
#include "rooms/layer_sequence_builtins.h"

// ===========================================================================
// Target room
// ===========================================================================

namespace {

int32_t g_targetRoomIndex = -1;
// Ids of elements destroyed in the running room, in the order of their
// destruction. Ids, not records: a pending element may leave with its layer or
// its room before the step, and ids are never reused by another element.
std::vector<int32_t> g_pendingRemovals;
LayerUIHooks g_uiHooks;
LayerSequenceSpriteHooks g_sequenceSprites;
bool g_depthForced = false;
int32_t g_forcedDepth = 0;

}  // namespace

void Layer_SetTargetRoomIndex(int32_t index) { g_targetRoomIndex = index; }
int32_t Layer_GetTargetRoomIndex() { return g_targetRoomIndex; }

CRoom* Layer_GetTargetRoom() {
  const int32_t index = g_targetRoomIndex;
  if (index == -1) return Room_CurrentRoom();
  if (index >= 0) {
    std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
    if (static_cast<size_t>(index) < live.size() && live[index] != nullptr && live[index]->persistent)
      return live[index].get();
    if (CRoom* room = Room_Get(index)) return room;
  }
  return Room_CurrentRoom();
}

void Layer_SetUIHooks(const LayerUIHooks& hooks) { g_uiHooks = hooks; }
const LayerUIHooks& Layer_UIHooks() { return g_uiHooks; }
void Layer_SetSequenceSpriteHooks(const LayerSequenceSpriteHooks& hooks) { g_sequenceSprites = hooks; }
const LayerSequenceSpriteHooks& Layer_SequenceSpriteHooks() { return g_sequenceSprites; }

bool Layer_ForcedDepth(float* depth) {
  if (g_depthForced && depth != nullptr) *depth = static_cast<float>(g_forcedDepth);
  return g_depthForced;
}

void Layer_ResetBuiltinState() {
  g_targetRoomIndex = -1;
  g_depthForced = false;
  g_forcedDepth = 0;
  g_pendingRemovals.clear();
}

// ===========================================================================
// Arguments
// ===========================================================================

CLayer* LayerArg_Layer(CRoom* room, RValue* args, int32_t index) {
  if (RValue_GetKind(&args[index]) == kValueString) {
    const char* name = Arg_GetString(args, index);
    return room != nullptr ? Layer_FindLayerByName(room, name) : nullptr;
  }
  const int32_t id = Arg_GetHandle(args, index, kRefLayer, false);
  return Layer_FindLayer(room, id);
}

LayerElementBase* LayerArg_Element(CRoom* room, RValue* args, int32_t index, LayerElementKind kind) {
  const int32_t id = Arg_GetInt32(args, index);
  LayerElementBase* e = Layer_FindElement(room, id);
  if (e == nullptr) return nullptr;
  if (kind != LayerElementKind::kUndefined && e->kind != static_cast<uint32_t>(kind)) return nullptr;
  return e;
}

LayerElementBase* Layer_FirstElementWithId(const CLayer* layer, int32_t id) {
  if (layer == nullptr) return nullptr;
  for (LayerElementBase* e = layer->first; e != nullptr; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

LayerElementBase* Layer_FirstElementNamed(const CLayer* layer, const char* name) {
  if (layer == nullptr || name == nullptr) return nullptr;
  for (LayerElementBase* e = layer->first; e != nullptr; e = e->next)
    if (!e->name.empty() && strcasecmp(e->name.c_str(), name) == 0) return e;
  return nullptr;
}

// ===========================================================================
// Adding and removing elements
// ===========================================================================

int32_t Layer_AddElement(CRoom* room, CLayer* layer, LayerElementBase* element) {
  if (element == nullptr) return -1;
  // Callers pass the current room, which may be none between rooms, and a
  // layer they looked up: the element goes back to its pool, no id is spent.
  if (room == nullptr || layer == nullptr) {
    Layer_ReleaseElement(element);
    return -1;
  }
  element->id = Layer_NextElementId();
  // With the ids spent the element is not made: the script gets -1.
  if (element->id == kLayerNoElementId) {
    Layer_ReleaseElement(element);
    return -1;
  }
  room->AddElementToLayer(layer, element);
  if (room == Room_CurrentRoom()) Layer_InstantiateElement(room, layer, element);
  return element->id;
}

void Layer_DestroyElementDeferred(CRoom* room, int32_t elementId) {
  if (room == nullptr) return;
  if (room != Room_CurrentRoom()) {
    Layer_DestroyElement(room, elementId, true, false);
    return;
  }
  LayerElementBase* e = Layer_FindElement(room, elementId);
  if (e == nullptr || (e->kind & kElementPendingRemoval) != 0) return;
  e->kind |= kElementPendingRemoval;
  g_pendingRemovals.push_back(elementId);
}

void Layer_ProcessPendingRemovals() {
  if (g_pendingRemovals.empty()) return;
  std::vector<int32_t> ids;
  ids.swap(g_pendingRemovals);
  CRoom* room = Room_CurrentRoom();
  for (int32_t id : ids) {
    LayerElementBase* e = Layer_FindElement(room, id);
    // Only the record marked by the destroy: a room entered since holds fresh
    // copies under the same ids.
    if (e == nullptr || (e->kind & kElementPendingRemoval) == 0) continue;
    Layer_DestroyElement(room, id, true, false);
  }
}

size_t Layer_PendingRemovalCount() { return g_pendingRemovals.size(); }
void Layer_ClearPendingRemovals() { g_pendingRemovals.clear(); }

// ===========================================================================
// Shared helpers
// ===========================================================================

void LayerResult_Real(RValue& result, double value) {
  RValue_Free(&result);
  RValue_SetReal(&result, value);
}

void LayerResult_Ref(RValue& result, int32_t refKind, int32_t index) {
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, refKind, index);
}

bool Layer_CountOk(int32_t argc, int32_t want) {
  if (argc == want) return true;
  Error_Raise("%s() - wrong number of arguments", Builtin_CurrentName());
  return false;
}

void F_LayerElementDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  Layer_DestroyElementDeferred(Layer_GetTargetRoom(), Arg_GetInt32(args, 0));
}

void LayerElement_Exists(LayerElementKind kind, RValue& result, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (layer == nullptr) return;
  const LayerElementBase* e = Layer_FirstElementWithId(layer, Arg_GetInt32(args, 1));
  if (e != nullptr && e->kind == uint32_t(kind)) LayerResult_Real(result, 1);
}

void LayerElement_GetId(LayerElementKind kind, RValue& result, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (layer == nullptr) return;
  const LayerElementBase* e = Layer_FirstElementNamed(layer, Arg_GetString(args, 1));
  if (e != nullptr && e->kind == uint32_t(kind)) LayerResult_Real(result, e->id);
}

void F_LayerBuiltinLater(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  Error_Raise("%s() is not available in this runner", Builtin_CurrentName());
}

int32_t Sprite_GetFrameCount(int32_t spriteIndex) {
  const CSprite* s = Sprite_Get(spriteIndex);
  if (s == nullptr) return 0;
  if (s->m_type == SPRITE_SKELETAL) return 1;
  return s->m_numFrames;
}

float Layer_WrapIndex(float value, int32_t n) {
  if (n <= 0) return value;
  const float fn = static_cast<float>(n);
  if (value >= 0 && value < fn) return value;
  const float wrapped = std::fmod(std::fmod(value, fn) + fn, fn);
  // fmod of a value just below 0 may round up to n itself.
  return wrapped >= fn ? 0.0f : wrapped;
}

namespace {

void SetBool(RValue& result, bool b) {
  RValue_Free(&result);
  RValue_SetBool(&result, b);
}

// A message with the built-in's name in front: "<name>() - <text>".
bool CountOr(int32_t argc, int32_t want, const char* text) {
  if (argc == want) return true;
  Error_Raise("%s() - %s", Builtin_CurrentName(), text);
  return false;
}

void Warn(const char* text) { Error_Warn("%s() - %s\n", Builtin_CurrentName(), text); }

// An array of `layer` references into result.
void SetLayerRefArray(RValue& result, const std::vector<int32_t>& ids) {
  std::vector<double> zeros(ids.size(), 0.0);
  Array_SetReals(&result, static_cast<int32_t>(ids.size()), zeros.data());
  for (size_t i = 0; i < ids.size(); ++i)
    if (RValue* e = Array_GetElementForWrite(&result, static_cast<int32_t>(i))) BuiltinVar_SetRef(e, kRefLayer, ids[i]);
}

CInstance* ElementInstance(LayerElementBase* e) {
  return e->kind == static_cast<uint32_t>(LayerElementKind::kInstance) ? static_cast<LayerInstanceElement*>(e)->instance
                                                                       : nullptr;
}

// ---------------------------------------------------------------------------
// Finding and making layers
// ---------------------------------------------------------------------------

void F_LayerGetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefLayer, -1);
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  if (!CountOr(argc, 1, "takes a single argument")) return;
  if (CLayer* l = Layer_FindLayerByName(room, Arg_GetString(args, 0))) LayerResult_Ref(result, kRefLayer, l->id);
}

void F_LayerGetIdAtDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!CountOr(argc, 1, "takes a single argument")) return;
  const int32_t depth = Arg_GetInt32(args, 0);
  std::vector<int32_t> ids;
  if (CRoom* room = Layer_GetTargetRoom())
    for (CLayer* l = room->firstLayer; l != nullptr; l = l->next)
      if (!l->dynamic && !l->beingRemoved && l->depth == depth) ids.push_back(l->id);
  if (ids.empty()) ids.push_back(-1);
  SetLayerRefArray(result, ids);
}

void F_LayerGetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return Warn("layer not found in current room");
  LayerResult_Real(result, l->depth);
}

void F_LayerCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefLayer, -1);
  if (argc < 1) {
    Error_Raise("layer_create() - must have at least 1 argument");
    return;
  }
  const int32_t depth = Arg_GetInt32(args, 0);
  const char* name = argc >= 2 ? Arg_GetString(args, 1) : nullptr;
  CRoom* room = Layer_GetTargetRoom();
  // A layer made for no room would belong to nothing and never be freed.
  if (room == nullptr) return;
  CLayer* l = Layer_CreateLayer(room, depth, name, kLayerKindRoom);
  if (l == nullptr) return;
  if (name != nullptr) {
    // The kind follows the name after the layer took its place among room layers.
    if (std::strstr(name, "gui_gui_layer") != nullptr) l->spaceKind = kLayerKindUIGui;
    else if (std::strstr(name, "gui_layer") != nullptr) l->spaceKind = kLayerKindUIView;
  } else {
    char text[16];
    std::snprintf(text, sizeof text, "%s_%x", "_layer", static_cast<unsigned>(l->id));
    l->name = text;
  }
  LayerResult_Ref(result, kRefLayer, l->id);
}

void F_LayerDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) return Warn("layer not found in current room");
  Layer_RemoveLayer(room, l->id);
}

void F_LayerExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  if (LayerArg_Layer(Layer_GetTargetRoom(), args, 0) != nullptr) LayerResult_Real(result, 1);
}

void F_LayerDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 2, "wrong number of parameters")) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) return Warn("can't find specified layer");
  const int32_t depth = Arg_GetInt32(args, 1);
  if (l->spaceKind != kLayerKindRoom) {
    Error_Raise("Can't set depth on a UI layer");
    return;
  }
  if (depth == l->depth) return;
  Layer_SetDepth(room, l, depth, false);
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (CInstance* i = ElementInstance(e)) {
      i->depth = static_cast<float>(depth);
      LayerMoveQueue_Add(i);
    }
  }
}

void F_LayerGetAll(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 0, "doesn't take any arguments")) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  std::vector<int32_t> ids;
  for (CLayer* l = room->firstLayer; l != nullptr; l = l->next)
    if (!l->dynamic && !l->beingRemoved) ids.push_back(l->id);
  SetLayerRefArray(result, ids);
}

void F_LayerGetAllElements(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 1, "takes one argument")) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) return Warn("can't find specified layer");
  std::vector<double> ids;
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (e->Kind() == LayerElementKind::kInstance) {
      const CInstance* i = static_cast<LayerInstanceElement*>(e)->instance;
      if (i != nullptr && (i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0) continue;
    }
    ids.push_back(e->id);
  }
  Array_SetReals(&result, static_cast<int32_t>(ids.size()), ids.data());
}

void F_LayerGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 1, "takes a layer name or ID")) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) return Warn("can't find specified layer");
  RValue_Free(&result);
  RValue_SetString(&result, l->name.c_str());
}

void F_LayerGetType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (argc < 1) return;  // no count message of its own, and no argument to read
  if (CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0)) LayerResult_Real(result, l->spaceKind);
}

// ---------------------------------------------------------------------------
// Visibility, offsets, speeds, shader and scripts
// ---------------------------------------------------------------------------

void F_LayerSetVisible(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return Warn("could not find specified layer in current room");
  const bool visible = Arg_GetBool(args, 1);
  if (visible == l->visible) return;
  l->visible = visible;
  if (l->spaceKind == kLayerKindRoom) return;
  if (visible && g_uiHooks.relayoutByName != nullptr) g_uiHooks.relayoutByName(l->name.c_str(), l->spaceKind);
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    CInstance* i = ElementInstance(e);
    if (i == nullptr) continue;
    if (visible) Instance_Activate(i);
    else Instance_Deactivate(i);
  }
}

void F_LayerGetVisible(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return Warn("could not find specified layer in current room");
  LayerResult_Real(result, l->visible ? 1 : 0);
}

template <bool Vertical>
void F_LayerSetOffset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  if (l->spaceKind == kLayerKindRoom) {
    (Vertical ? l->yoffset : l->xoffset) = v;
  } else if (g_uiHooks.setOffset != nullptr) {
    g_uiHooks.setOffset(l, Vertical, v);
  }
}

template <bool Vertical>
void F_LayerGetOffset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  if (l->spaceKind == kLayerKindRoom) return LayerResult_Real(result, Vertical ? l->yoffset : l->xoffset);
  float x = 0, y = 0;
  if (g_uiHooks.getOffset != nullptr && g_uiHooks.getOffset(l, &x, &y)) LayerResult_Real(result, Vertical ? y : x);
}

template <bool Vertical>
void F_LayerSetSpeed(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  (Vertical ? l->vspeed : l->hspeed) = Arg_GetFloat(args, 1);
}

template <bool Vertical>
void F_LayerGetSpeed(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  if (CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0)) LayerResult_Real(result, Vertical ? l->vspeed : l->hspeed);
}

void F_LayerShader(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  l->shader = Arg_GetInt32(args, 1);
}

void F_LayerGetShader(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefShader, -1);
  if (!Layer_CountOk(argc, 1)) return;
  if (CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0)) LayerResult_Ref(result, kRefShader, l->shader);
}

template <bool End>
void F_LayerScript(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  Layer_SetScript(l, End, args[1], End ? "layer_script_end" : "layer_script_begin");
}

template <bool End>
void F_LayerGetScript(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefScript, -1);
  if (!Layer_CountOk(argc, 1)) return;
  if (CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0)) RValue_Assign(&result, End ? &l->endScript : &l->beginScript);
}

void F_LayerGetFlexpanelNode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!Layer_CountOk(argc, 1)) return;
  const char* name = Arg_GetString(args, 0);
  if (g_uiHooks.flexpanelNode != nullptr && g_uiHooks.flexpanelNode(name, &result)) return;
  RValue_Free(&result);
  result.kind = kValueUndefined;
}

// ---------------------------------------------------------------------------
// Target room and forced depth
// ---------------------------------------------------------------------------

void F_LayerSetTargetRoom(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc >= 1) g_targetRoomIndex = Arg_GetInt32(args, 0);
}

void F_LayerGetTargetRoom(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  LayerResult_Real(result, g_targetRoomIndex);
}

void F_LayerResetTargetRoom(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_targetRoomIndex = -1; }

void F_LayerForceDrawDepth(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!CountOr(argc, 2, "takes two parameters")) return;
  g_depthForced = Arg_GetBool(args, 0);
  g_forcedDepth = std::clamp(Arg_GetInt32(args, 1), -16000, 16000);
}

void F_LayerIsDrawDepthForced(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  LayerResult_Real(result, g_depthForced ? 1 : 0);
}

void F_LayerGetForcedDepth(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  LayerResult_Real(result, g_forcedDepth);
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

// The element of the first argument with the warnings of the element
// built-ins; null after a warning.
LayerElementBase* WarnedElement(CRoom* room, RValue* args) {
  if (room == nullptr) {
    Warn("room is invalid");
    return nullptr;
  }
  LayerElementBase* e = Layer_FindElement(room, Arg_GetInt32(args, 0));
  if (e == nullptr) Warn("can't find specified element");
  return e;
}

void F_LayerElementMove(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 2, "takes two parameters")) return;
  CRoom* room = Layer_GetTargetRoom();
  LayerElementBase* e = WarnedElement(room, args);
  if (e == nullptr) return;
  CLayer* target = LayerArg_Layer(room, args, 1);
  if (target == nullptr) return Warn("can't find target layer");
  Layer_MoveElement(room, e, target);
}

void F_LayerGetElementLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 1, "takes a single parameter")) return;
  LayerElementBase* e = WarnedElement(Layer_GetTargetRoom(), args);
  if (e == nullptr) return;
  if (e->layer == nullptr) return Warn("element is not on a valid layer");
  LayerResult_Real(result, e->layer->id);
}

void F_LayerGetElementType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 1, "takes a single parameter")) return;
  if (LayerElementBase* e = WarnedElement(Layer_GetTargetRoom(), args)) LayerResult_Real(result, e->kind);
}

void F_LayerInstanceGetInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Ref(result, kRefInstance, -4);
  if (!Layer_CountOk(argc, 1)) return;
  LayerElementBase* e = LayerArg_Element(Layer_GetTargetRoom(), args, 0, LayerElementKind::kInstance);
  if (e != nullptr) LayerResult_Ref(result, kRefInstance, static_cast<LayerInstanceElement*>(e)->instanceId);
}

// ---------------------------------------------------------------------------
// Instances on layers
// ---------------------------------------------------------------------------

// A room that does not run: only its element records change.
void MoveInstanceElement(CRoom* room, CLayer* layer, int32_t instanceId) {
  if (LayerInstanceElement* old = Layer_FindInstanceElement(room, instanceId); old != nullptr && old->layer) {
    CLayer* holder = Layer_FindLayer(room, old->layer->id);
    if (holder == old->layer) {
      room->elementMap.erase(old->id);
      room->instanceElementMap.erase(instanceId);
      if (room->lastElement == old) room->lastElement = nullptr;
      holder->Unlink(old);
      Layer_ReleaseElement(old);
      if (holder->dynamic && holder->count == 0 && !holder->beingRemoved && holder != layer)
        Layer_RemoveLayer(room, holder->id);
    } else {
      Error_Warn("Layer system integrity compromised, instance %d not on layer %d\n", instanceId,
                 holder != nullptr ? holder->id : -1);
    }
  }
  auto* e = Layer_Take<LayerInstanceElement>();
  e->instanceId = instanceId;
  e->id = Layer_NextElementId();
  room->AddElementToLayer(layer, e);
}

void F_LayerAddInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) {
    Error_Raise("layer_add_instance() - could not find specified layer in current room");
    return;
  }
  const int32_t id = Arg_GetInt32(args, 1);
  if (room == Room_CurrentRoom()) {
    CInstance* i = Instance_FindById(id);
    if (i == nullptr) {
      Error_Raise("layer_add_instance() - could not find specified instance");
      return;
    }
    room->RemoveInstanceFromLayer(i);
    Layer_AddInstance(room, l, i, 0);
    return;
  }
  MoveInstanceElement(room, l, id);
}

void F_LayerHasInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, false);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return Warn("could not find specified layer in current room");
  const int32_t which = Arg_GetInt32(args, 1);
  if (which > kObjectIndexLimit) {
    CInstance* i = Instance_FindById(which);
    if (i == nullptr) return Warn("could not find specified instance");
    SetBool(result, (i->instFlags & kInstFlagOnLayer) != 0 && i->layerId == l->id);
    return;
  }
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    CInstance* i = ElementInstance(e);
    if (i == nullptr || i->objectClass == nullptr) continue;
    if (i->object_index == which || i->objectClass->HasAncestor(which)) return SetBool(result, true);
  }
}

void F_LayerDestroyInstances(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!CountOr(argc, 1, "takes one argument")) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  CLayer* l = LayerArg_Layer(room, args, 0);
  if (l == nullptr) return Warn("can't find specified layer");
  // Destroy events may change the list: take the ids first.
  std::vector<int32_t> ids;
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next)
    if (e->Kind() == LayerElementKind::kInstance) ids.push_back(e->id);
  for (int32_t id : ids) Layer_DestroyElement(room, id, false, true);
}

void F_InstanceActivateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  for (LayerElementBase* e = l->last; e != nullptr; e = e->prev) {
    CInstance* i = ElementInstance(e);
    if (i == nullptr) continue;
    if ((i->instFlags & kInstFlagDeactivated) == 0) break;
    Instance_Activate(i);
  }
}

void F_InstanceDeactivateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  if (l == nullptr) return;
  for (LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    CInstance* i = ElementInstance(e);
    if (i == nullptr) continue;
    if ((i->instFlags & kInstFlagDeactivated) != 0) break;
    Instance_Deactivate(i);
  }
}

// ---------------------------------------------------------------------------
// Sequence elements: the instance test
// ---------------------------------------------------------------------------

void F_SequenceInstanceExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, false);
  if (!Layer_CountOk(argc, 1)) return;
  const int32_t sequence = Arg_GetInt32(args, 0);
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  for (int32_t id : room->sequenceElements) {
    LayerElementBase* e = Layer_FindElement(room, id);
    if (e == nullptr || e->Kind() != LayerElementKind::kSequence) continue;
    if (static_cast<LayerSequenceElement*>(e)->sequenceIndex == sequence) return SetBool(result, true);
  }
}

// ===========================================================================
// The table
// ===========================================================================

constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;
constexpr LayerBuiltinOwner P = LayerBuiltinOwner::kParticles;

const LayerBuiltinEntry kLayers[] = {
    {"layer_get_id", F_LayerGetId, 1, R},
    {"layer_get_id_at_depth", F_LayerGetIdAtDepth, 1, R},
    {"layer_get_depth", F_LayerGetDepth, 1, R},
    {"layer_create", F_LayerCreate, 2, R},
    {"layer_destroy", F_LayerDestroy, 1, R},
    {"layer_destroy_instances", F_LayerDestroyInstances, 1, R},
    {"layer_add_instance", F_LayerAddInstance, 2, R},
    {"layer_has_instance", F_LayerHasInstance, 2, R},
    {"layer_set_visible", F_LayerSetVisible, 2, R},
    {"layer_get_visible", F_LayerGetVisible, 1, R},
    {"layer_exists", F_LayerExists, 1, R},
    {"layer_x", F_LayerSetOffset<false>, 2, R},
    {"layer_y", F_LayerSetOffset<true>, 2, R},
    {"layer_get_x", F_LayerGetOffset<false>, 1, R},
    {"layer_get_y", F_LayerGetOffset<true>, 1, R},
    {"layer_hspeed", F_LayerSetSpeed<false>, 2, R},
    {"layer_vspeed", F_LayerSetSpeed<true>, 2, R},
    {"layer_get_hspeed", F_LayerGetSpeed<false>, 1, R},
    {"layer_get_vspeed", F_LayerGetSpeed<true>, 1, R},
    {"layer_get_flexpanel_node", F_LayerGetFlexpanelNode, 1, R},
    {"layer_script_begin", F_LayerScript<false>, 2, R},
    {"layer_script_end", F_LayerScript<true>, 2, R},
    {"layer_shader", F_LayerShader, 2, R},
    {"layer_get_script_begin", F_LayerGetScript<false>, 1, R},
    {"layer_get_script_end", F_LayerGetScript<true>, 1, R},
    {"layer_get_shader", F_LayerGetShader, 1, R},
    {"layer_set_target_room", F_LayerSetTargetRoom, 1, R},
    {"layer_get_target_room", F_LayerGetTargetRoom, 0, R},
    {"layer_reset_target_room", F_LayerResetTargetRoom, 0, R},
    {"layer_get_all", F_LayerGetAll, 0, R},
    {"layer_get_all_elements", F_LayerGetAllElements, 1, R},
    {"layer_get_name", F_LayerGetName, 1, R},
    {"layer_depth", F_LayerDepth, 2, R},
    {"layer_get_element_layer", F_LayerGetElementLayer, 1, R},
    {"layer_get_element_type", F_LayerGetElementType, 1, R},
    {"layer_element_move", F_LayerElementMove, 2, R},
    {"layer_force_draw_depth", F_LayerForceDrawDepth, 2, R},
    {"layer_is_draw_depth_forced", F_LayerIsDrawDepthForced, 0, R},
    {"layer_get_forced_depth", F_LayerGetForcedDepth, 0, R},
    {"layer_get_type", F_LayerGetType, 1, R},
};

const LayerBuiltinEntry kInstanceLayers[] = {
    {"instance_activate_layer", F_InstanceActivateLayer, 1, R},
    {"instance_deactivate_layer", F_InstanceDeactivateLayer, 1, R},
};

// Instance and sequence elements: the sequence element family belongs to the
// sequence subsystem, except the placement setters and the instance test.
const LayerBuiltinEntry kSequences[] = {
    {"layer_instance_get_instance", F_LayerInstanceGetInstance, 1, R},
    {"layer_sequence_create", F_LayerSequenceCreate, 4, R},
    {"layer_sequence_destroy", F_LayerSequenceDestroy, 1, R},
    {"layer_sequence_exists", F_LayerSequenceExists, 2, R},
    {"layer_sequence_x", F_LayerSequencePlace<0>, 2, R},
    {"layer_sequence_y", F_LayerSequencePlace<2>, 2, R},
    {"layer_sequence_angle", F_LayerSequencePlace<1>, 2, R},
    {"layer_sequence_xscale", F_LayerSequencePlace<3>, 2, R},
    {"layer_sequence_yscale", F_LayerSequencePlace<4>, 2, R},
    {"layer_sequence_headpos", F_LayerSequenceHeadpos, 2, R},
    {"layer_sequence_headdir", F_LayerSequenceHeaddir, 2, R},
    {"layer_sequence_pause", F_LayerSequencePause, 1, R},
    {"layer_sequence_play", F_LayerSequencePlay, 1, R},
    {"layer_sequence_speedscale", F_LayerSequenceSpeedscale, 2, R},
    {"layer_sequence_get_x", F_LayerSequenceGetPlace<0>, 1, R},
    {"layer_sequence_get_y", F_LayerSequenceGetPlace<1>, 1, R},
    {"layer_sequence_get_angle", F_LayerSequenceGetPlace<4>, 1, R},
    {"layer_sequence_get_xscale", F_LayerSequenceGetPlace<2>, 1, R},
    {"layer_sequence_get_yscale", F_LayerSequenceGetPlace<3>, 1, R},
    {"layer_sequence_get_headpos", F_LayerSequenceGetState<0>, 1, R},
    {"layer_sequence_get_headdir", F_LayerSequenceGetState<1>, 1, R},
    {"layer_sequence_get_sequence", F_LayerSequenceGetSequence, 1, R},
    {"layer_sequence_get_instance", F_LayerSequenceGetInstance, 1, R},
    {"layer_sequence_is_paused", F_LayerSequenceGetState<4>, 1, R},
    {"layer_sequence_is_finished", F_LayerSequenceGetState<3>, 1, R},
    {"layer_sequence_get_speedscale", F_LayerSequenceGetState<2>, 1, R},
    {"layer_sequence_get_length", F_LayerSequenceGetState<5>, 1, R},
    {"sequence_instance_exists", F_SequenceInstanceExists, 1, R},
};

// The particle subsystem's routines (Layer_SetParticleRoutines).
const LayerBuiltinEntry kParticles[] = {
    {"layer_particle_xscale", nullptr, 2, P},
    {"layer_particle_yscale", nullptr, 2, P},
    {"layer_particle_angle", nullptr, 2, P},
    {"layer_particle_blend", nullptr, 2, P},
    {"layer_particle_alpha", nullptr, 2, P},
    {"layer_particle_x", nullptr, 2, P},
    {"layer_particle_y", nullptr, 2, P},
    {"layer_particle_get_id", nullptr, 2, P},
    {"layer_particle_get_instance", nullptr, 1, P},
    {"layer_particle_get_system", nullptr, 1, P},
    {"layer_particle_get_xscale", nullptr, 1, P},
    {"layer_particle_get_yscale", nullptr, 1, P},
    {"layer_particle_get_angle", nullptr, 1, P},
    {"layer_particle_get_blend", nullptr, 1, P},
    {"layer_particle_get_alpha", nullptr, 1, P},
    {"layer_particle_get_x", nullptr, 1, P},
    {"layer_particle_get_y", nullptr, 1, P},
};

std::vector<LayerBuiltinEntry> BuildTable() {
  std::vector<LayerBuiltinEntry> t;
  auto add = [&t](std::span<const LayerBuiltinEntry> block) { t.insert(t.end(), block.begin(), block.end()); };
  add(kLayers);
  add(Layer_BackgroundBuiltins());
  add(Layer_SpriteBuiltins());
  add(kInstanceLayers);
  add(Layer_TileBuiltins());
  add(kSequences);
  add(kParticles);
  add(Layer_TextBuiltins());
  return t;
}

}  // namespace

std::span<const LayerBuiltinEntry> Layer_BuiltinTable() {
  static const std::vector<LayerBuiltinEntry> table = BuildTable();
  return table;
}

namespace {
BuiltinRoutine (*g_particleRoutines)(const char* name) = nullptr;
}  // namespace

void Layer_SetParticleRoutines(BuiltinRoutine (*lookup)(const char* name)) { g_particleRoutines = lookup; }

void Layer_RegisterBuiltins() {
  for (const LayerBuiltinEntry& e : Layer_BuiltinTable()) {
    BuiltinRoutine routine = e.routine;
    if (e.owner == LayerBuiltinOwner::kParticles) routine = g_particleRoutines ? g_particleRoutines(e.name) : nullptr;
    if (routine != nullptr) Function_Add(e.name, routine, e.argumentCount, 1);
  }
}
