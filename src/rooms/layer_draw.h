// The layer drawing pass and the draw-event passes. Inside each view the
// room's layers are drawn deepest first (the list is walked from its last
// layer to its first): each layer is bracketed by its hooks (effect, shader,
// begin and end scripts), then its elements are drawn by kind: backgrounds,
// instances (their Draw event, or their sprite), sprites and tiles here,
// tilemaps, particle systems, sequences and text items by their own modules
// through hooks. The draw-event passes run one event (Draw Begin, Draw End,
// Pre Draw, Post Draw, the GUI events) over the instances of the same layers.
//
// Callers: the room renderer (room_render.cpp). Main thread only.
#pragma once

#include <cstdint>

#include "objects/object_class.h"

class CInstance;
class CLayer;
struct LayerElementBase;

// Draw event subtypes (of kEventDraw, objects/object_class.h).
constexpr int32_t kDrawNormal = 0;
constexpr int32_t kDrawGui = 64;
constexpr int32_t kDrawBegin = 72;
constexpr int32_t kDrawEnd = 73;
constexpr int32_t kDrawGuiBegin = 74;
constexpr int32_t kDrawGuiEnd = 75;
constexpr int32_t kDrawPre = 76;
constexpr int32_t kDrawPost = 77;

// Layer space masks: room layers and view-space UI layers; GUI-space UI layers.
constexpr int32_t kLayerMaskRoom = 3;
constexpr int32_t kLayerMaskGui = 4;

// The room-space rectangle the current view shows (left, top, right, bottom).
struct VisibleRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};
extern VisibleRect g_VisibleRect;

// Draws every visible layer of the current room whose space kind has a bit in
// mask; ends with a flush of the vertex batch.
void Layer_DrawLayers(const VisibleRect& rect, int32_t mask);
// Runs one event on the instances of the visible layers of mask.
void Room_DrawEventPass(const VisibleRect& rect, int32_t type, int32_t subtype, int32_t mask);
// Runs one event over every visible layer; with clear set, clears the target
// to the window colour just before the first event runs. Returns whether it
// cleared.
bool Room_PreDrawPass(const VisibleRect& rect, int32_t type, int32_t subtype, bool clear);
void Layer_DrawBackground(const VisibleRect& rect, CLayer* layer, LayerElementBase* element);
// A text item: its text in its frame, placed by origin, anchor, scale,
// rotation and position (not by the layer's offsets). The drawTextItem hook.
void Layer_DrawTextItem(const VisibleRect& rect, CLayer* layer, LayerElementBase* element);

// The instance whose Draw event the drawing pass is running; null otherwise.
CInstance* Layer_CurrentDrawInstance();
// Sets it for a Draw event run outside the layer walk (a sequence's instance
// track draws its instances itself); returns the one it replaces.
CInstance* Layer_SetCurrentDrawInstance(CInstance* instance);

// What other modules supply. Each null hook skips its step.
struct LayerDrawHooks {
  // A layer's bracket: effect begin, shader and (when runScript) the begin
  // script; and its end script, shader reset and effect end.
  void (*layerBegin)(CLayer* layer, int32_t type, int32_t subtype, bool runScript) = nullptr;
  void (*layerEnd)(CLayer* layer, int32_t type, int32_t subtype, bool runScript) = nullptr;
  // The layer-script holder exists: some layer of the room has a script.
  bool (*scriptHolderExists)() = nullptr;
  // Layer_BeginUIView / Layer_EndUIView (view-space UI layers).
  void (*beginUIView)(CLayer* layer) = nullptr;
  void (*endUIView)(CLayer* layer) = nullptr;
  // layer_force_draw_depth: true with the depth while forced.
  bool (*forcedDepth)(float* depth) = nullptr;
  // Element kinds drawn elsewhere.
  void (*drawTilemap)(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) = nullptr;
  void (*drawParticleSystem)(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) = nullptr;
  void (*drawSequence)(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) = nullptr;
  void (*drawTextItem)(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) = nullptr;
  // The layer's effect around its drawing in the Draw pass: begin before the
  // bracket opens, end after it closes, and abandon when the drawing was cut
  // short by an error thrown through the pass.
  void (*effectBegin)(CLayer* layer) = nullptr;
  void (*effectEnd)(CLayer* layer) = nullptr;
  void (*effectAbandon)(CLayer* layer) = nullptr;
};
void Layer_SetDrawHooks(const LayerDrawHooks& hooks);
const LayerDrawHooks& Layer_DrawHooks();
