// The layer drawing pass and the draw-event passes (see layer_draw.h).
#include "rooms/layer_draw.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "rooms/gui_settings.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"

// Draws the current room's layers and runs the draw-type events of the instances on them.
// Layer_DrawLayers goes through the layer list from its last entry to its first, brackets each
// selected layer with hooks and draws its elements by kind, calling out through g_hooks for kinds
// drawn elsewhere. Room_DrawEventPass and Room_PreDrawPass share EventPass, which stores the
// visible rectangle here and then picks either a shortcut for a lone instance or a full walk of
// the layers. Events may move or remove instances and layers while a pass runs, so the loops hold
// a LayerWalk and step through elements with a cursor.
VisibleRect g_VisibleRect;

namespace {

// Set as a whole by Layer_SetDrawHooks; each pointer is tested before it is called, so an unset
// hook just skips its part.
LayerDrawHooks g_hooks;
// The instance whose Draw event DrawInstance is running, or whatever Layer_SetCurrentDrawInstance
// put here.
CInstance* g_drawInstance = nullptr;

CRoom* CurrentRoom() { return static_cast<CRoom*>(Room_Current()); }

// spaceKind is tested as a bit mask, so one pass can select several kinds of layer at once.
bool Selected(const CLayer* layer, int32_t mask) { return layer->visible && (layer->spaceKind & mask) != 0; }

void SetLayerDepth(const CLayer* layer) {
  float forced = 0;
  // The hook is asked again for each layer, so a depth forced by an event on one layer already
  // applies to the next.
  if (g_hooks.forcedDepth != nullptr && g_hooks.forcedDepth(&forced)) {
    GR_SetDepth(forced);
  } else {
    GR_SetDepth(static_cast<float>(layer->depth));
  }
}

void Begin(CLayer* layer, int32_t type, int32_t subtype, bool uiView, bool runScript) {
  // The UI view is set up before layerBegin and End undoes the two in reverse, so both layer hooks
  // run inside the UI view.
  if (uiView && g_hooks.beginUIView != nullptr) g_hooks.beginUIView(layer);
  if (g_hooks.layerBegin != nullptr) g_hooks.layerBegin(layer, type, subtype, runScript);
}

void End(CLayer* layer, int32_t type, int32_t subtype, bool uiView, bool runScript) {
  if (g_hooks.layerEnd != nullptr) g_hooks.layerEnd(layer, type, subtype, runScript);
  if (uiView && g_hooks.endUIView != nullptr) g_hooks.endUIView(layer);
}

// When true, EventPass gives up its shortcut and FullWalk asks the layer hooks to run scripts.
bool HolderExists() { return g_hooks.scriptHolderExists != nullptr && g_hooks.scriptHolderExists(); }

// Visible, not deleted, deactivated or pending destruction, with an object.
bool Drawable(const CInstance* inst) {
  return (inst->instFlags & kInstFlagVisible) != 0 && (inst->instFlags & kInstFlagsGone) == 0 &&
         inst->objectClass != nullptr;
}

bool HasEvent(const CInstance* inst, int32_t type, int32_t subtype) {
  return inst->objectClass != nullptr && inst->objectClass->HasEvent(type, subtype);
}

void DrawInstance(CInstance* inst) {
  if (!Drawable(inst)) return;
  // Both bits must be set to skip: an instance a sequence owns but is not marked as drawn by it is
  // still drawn here.
  if ((inst->instFlags & kInstFlagSequenceOwned) && (inst->instFlags & kInstFlagDrawnBySequence)) return;
  // A Draw event replaces the default drawing, so the sprite below is not drawn as well.
  if (HasEvent(inst, kEventDraw, kDrawNormal)) {
    g_drawInstance = inst;
    Event_Perform(inst, inst, kEventDraw, kDrawNormal);
    g_drawInstance = nullptr;
    return;
  }
  CSprite* sprite = Sprite_Get(inst->sprite_index);
  if (sprite == nullptr) return;
  if (inst->instFlags & kInstFlagPlainDraw) {
    sprite->DrawInstanceSimple(inst);
  } else {
    sprite->DrawInstance(inst);
  }
}

void DrawSprite(CLayer* layer, LayerSpriteElement* e) {
  CSprite* sprite = Sprite_Get(e->spriteIndex);
  if (sprite == nullptr) return;
  if (e->tileHorizontal || e->tileVertical) {
    // Repeated from its place across its box on the tiled axes; the clip
    // rectangle keeps the last repeats inside the box.
    sprite->DrawTiled(e->imageIndex, e->x + layer->xoffset, e->y + layer->yoffset, e->xScale, e->yScale,
                      e->tileHorizontal, e->tileVertical, e->tileArea[0] + layer->xoffset,
                      e->tileArea[1] + layer->yoffset, e->tileArea[2], e->tileArea[3], e->blend, e->alpha);
    return;
  }
  // The angle is used just for this single draw; the tiled branch above does not pass it on.
  sprite->Draw(e->imageIndex, e->x + layer->xoffset, e->y + layer->yoffset, e->xScale, e->yScale, e->angle, e->blend,
               e->alpha);
}

void DrawTile(const VisibleRect& r, CLayer* layer, LayerTileElement* t) {
  if (!t->visible || !Sprite_Exists(t->spriteIndex)) return;
  // A negative scale puts the far corner before the position, hence the min and max below: x 100,
  // width 32 and xScale -1 give x1 = 68, so the tile spans 68 to 100.
  float x1 = t->x + float(t->width) * t->xScale, y1 = t->y + float(t->height) * t->yScale;
  // Culled by the tile's own position; the layer offset is not part of the test.
  if (!(r.right >= std::min(t->x, x1) && r.bottom >= std::min(t->y, y1) && std::max(t->x, x1) >= r.left &&
        std::max(t->y, y1) >= r.top))
    return;
  Sprite_Get(t->spriteIndex)
      ->DrawPart(0, float(t->left), float(t->top), float(t->width), float(t->height), t->x + layer->xoffset,
                 t->y + layer->yoffset, t->xScale, t->yScale, t->blend, t->alpha);
}

// Fills the whole render target with a colour, whatever the view.
void FillTarget(uint32_t blend, float alpha) {
  Matrix4 saved[3], ident;
  GR_GetMatrix(MATRIX_WORLD, &saved[0]);
  GR_GetMatrix(MATRIX_VIEW, &saved[1]);
  GR_GetMatrix(MATRIX_PROJECTION, &saved[2]);
  Matrix_Identity(&ident);
  // With all three matrices set to identity the vertex positions are already clip coordinates, so
  // corners at -1 and 1 cover the whole viewport wherever the camera looks.
  GR_SetMatrices(&ident, &ident, &ident);
  RenderState().PushState();
  RenderState().SetState(RS_CULLMODE, 0);
  RenderState().SetState(RS_FOGENABLE, 0);
  // Alpha is truncated and clamped, then goes in the top byte: 0.5 gives 127, so blend 0x00FF00
  // becomes 0x7F00FF00. Any top byte already in blend is masked off.
  int a = std::clamp(static_cast<int>(alpha * 255.0f), 0, 255);
  uint32_t c = uint32_t(a) << 24 | (blend & 0xFFFFFFu);
  auto* v = reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(PR_TRIANGLESTRIP, nullptr, kBuiltinStride16, 4));
  // When no vertices can be had nothing is filled, but the matrices and states below are still
  // restored.
  if (v != nullptr) {
    v[0] = {-1, -1, 1, c};
    v[1] = {-1, 1, 1, c};
    v[2] = {1, -1, 1, c};
    v[3] = {1, 1, 1, c};
  }
  // The quad must be submitted while the identity matrices and changed states are in force, so the
  // flush comes before they are restored.
  VertexBuilder_Flush();
  GR_SetMatrices(&saved[0], &saved[1], &saved[2]);
  RenderState().PopState(false);
}

}  // namespace

void Layer_SetDrawHooks(const LayerDrawHooks& hooks) { g_hooks = hooks; }
const LayerDrawHooks& Layer_DrawHooks() { return g_hooks; }
CInstance* Layer_CurrentDrawInstance() { return g_drawInstance; }
// Returns the previous instance so that a caller can put it back after a nested draw.
CInstance* Layer_SetCurrentDrawInstance(CInstance* instance) {
  CInstance* previous = g_drawInstance;
  g_drawInstance = instance;
  return previous;
}

void Layer_DrawBackground(const VisibleRect& r, CLayer* layer, LayerElementBase* element) {
  auto* bg = static_cast<LayerBackgroundElement*>(element)->background.get();
  if (bg == nullptr || !bg->visible) return;
  CSprite* sprite = Sprite_Get(bg->spriteIndex);
  // A background with no sprite is a plain colour: it covers the whole target, not just the
  // visible rectangle.
  if (sprite == nullptr) {
    FillTarget(bg->blend, bg->alpha);
    return;
  }
  float xs = bg->xScale, ys = bg->yScale;
  // Stretching replaces the background's own scale so that one copy covers the room: a 480 pixel
  // wide sprite in a 1920 wide room gets xs = 4. Without a room the own scale stays.
  if (bg->stretch) {
    if (RoomState* room = Room_Current()) {
      xs = float(room->width) / float(sprite->m_width);
      ys = float(room->height) / float(sprite->m_height);
    }
  }
  // The sprite's origin is zeroed for this draw, so that tiling starts with its top left corner at
  // the layer offset, and is put back afterwards because other draws use the same sprite.
  int32_t ox = sprite->m_xorigin, oy = sprite->m_yorigin;
  sprite->m_xorigin = sprite->m_yorigin = 0;
  if (Sprite_NineSliceOn(sprite)) Error_Raise("Background can't draw sprites that have nine-slice drawing enabled\n");
  // The frame number is cut to a whole one (2.7 draws frame 2), and the area to fill is the
  // visible rectangle given as position and size.
  sprite->DrawTiled(float(static_cast<int>(bg->imageIndex)), layer->xoffset, layer->yoffset, xs, ys, bg->htiled,
                    bg->vtiled, r.left, r.top, r.right - r.left, r.bottom - r.top, bg->blend, bg->alpha);
  sprite->m_xorigin = ox, sprite->m_yorigin = oy;
}

namespace {
void DrawLayerElements(const VisibleRect& rect, CLayer* layer);
}  // namespace

void Layer_DrawLayers(const VisibleRect& rect, int32_t mask) {
  CRoom* room = CurrentRoom();
  if (room == nullptr) return;
  // A Draw event may move its instance off a layer and so remove the layer.
  LayerWalk walk(room);
  for (CLayer* layer = room->lastLayer; layer != nullptr; layer = layer->prev) {
    // A layer marked as being removed can still be met in the list during a walk and must not be
    // drawn.
    if (layer->beingRemoved || !Selected(layer, mask)) continue;
    SetLayerDepth(layer);
    // Once effectBegin has returned, the layer is closed by effectEnd after normal drawing or by
    // effectAbandon after an exception.
    if (g_hooks.effectBegin != nullptr) g_hooks.effectBegin(layer);
    try {
      DrawLayerElements(rect, layer);
    } catch (...) {
      // The effect's pass must not leave targets, states or matrices behind.
      if (g_hooks.effectAbandon != nullptr) g_hooks.effectAbandon(layer);
      // The error still travels on to the caller; the catch is there just for the effect's
      // cleanup.
      throw;
    }
    if (g_hooks.effectEnd != nullptr) g_hooks.effectEnd(layer);
  }
  // Submits what the last elements left in the batch before the caller changes any state.
  VertexBuilder_Flush();
}

namespace {

// The scissor narrowed to a UI element's clip rectangle while it draws, when
// the UI layer module gives it one; the previous scissor comes back however
// the drawing ends (an error may be thrown through the pass).
class ElementClip {
 public:
  ElementClip(const CLayer* layer, const LayerElementBase* e) {
    const auto clipOf = Layer_UIHooks().elementClip;
    // Returning here leaves active_ false, so the destructor touches nothing. Layers outside the
    // two UI kinds are not clipped.
    if (clipOf == nullptr || (layer->spaceKind != kLayerKindUIGui && layer->spaceKind != kLayerKindUIView)) return;
    float r[4];
    if (!clipOf(e, r)) return;
    // Vertices batched by earlier elements must go out under the old scissor before it changes.
    VertexBuilder_Flush();
    GR_D3D_GetScissor(&saved_[0], &saved_[1], &saved_[2], &saved_[3]);
    // Set as soon as the old scissor is saved, so the early return for an empty rectangle is
    // undone by the destructor too.
    active_ = true;
    // The rectangle's corners through the current transform to device pixels
    // (the right and bottom pixels are inside it, so their far edges count).
    Matrix4 m;
    GR_GetMatrix(MATRIX_WORLD_VIEW_PROJECTION, &m);
    int vx, vy, vw, vh;
    GR_D3D_GetDeviceViewport(&vx, &vy, &vw, &vh);
    float px[2], py[2];
    // The rectangle is inclusive, so 1 is added to its far side: left 10 and right 19 give edges
    // 10 and 20, ten pixels.
    const float xs[2] = {r[0] + layer->xoffset, r[2] + 1 + layer->xoffset};
    const float ys[2] = {r[1] + layer->yoffset, r[3] + 1 + layer->yoffset};
    for (int i = 0; i < 2; ++i) {
      const float* a = m.m;
      // Transforms the corner as a row vector with z = 0; dividing by w gives normalized device
      // coordinates.
      const float w = xs[i] * a[3] + ys[i] * a[7] + a[15];
      const float nx = (xs[i] * a[0] + ys[i] * a[4] + a[12]) / w;
      const float ny = (xs[i] * a[1] + ys[i] * a[5] + a[13]) / w;
      // Maps -1..1 onto the viewport: nx 0.5 with vx 0 and vw 800 gives 1.5 * 0.5 * 800 = 600.
      px[i] = static_cast<float>(vx) + (nx + 1.0f) * 0.5f * static_cast<float>(vw);
      // Device y grows downwards, so y is flipped: ny = 1 lands on the viewport's top edge.
      py[i] = static_cast<float>(vy) + (1.0f - ny) * 0.5f * static_cast<float>(vh);
    }
    // Inside the scissor already set (a view's port); an empty or unknown
    // rectangle draws nothing.
    const double left = std::max<double>(std::round(std::min(px[0], px[1])), saved_[0]);
    // The corners may come out swapped after the transform, so min and max sort them. saved_ holds
    // position and size: a top of 100 and bottom of 300 inside a scissor at 150 with height 100
    // become 150 and 250.
    const double top = std::max<double>(std::round(std::min(py[0], py[1])), saved_[1]);
    const double right = std::min<double>(std::round(std::max(px[0], px[1])), double(saved_[0]) + saved_[2]);
    const double bottom = std::min<double>(std::round(std::max(py[0], py[1])), double(saved_[1]) + saved_[3]);
    // Written as a negated test so that NaN edges, for which every comparison is false, also end
    // in the empty scissor.
    if (!(right > left && bottom > top)) {
      GR_D3D_SetScissor(saved_[0], saved_[1], 0, 0);
      return;
    }
    GR_D3D_SetScissor(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top));
  }
  ~ElementClip() {
    if (!active_) return;
    // The element's own vertices must be submitted while its narrowed scissor still holds.
    VertexBuilder_Flush();
    GR_D3D_SetScissor(saved_[0], saved_[1], saved_[2], saved_[3]);
  }
  // A copy would restore the scissor a second time, possibly over a later change.
  ElementClip(const ElementClip&) = delete;
  ElementClip& operator=(const ElementClip&) = delete;

 private:
  bool active_ = false;
  // Left, top, width and height of the scissor to restore; meaningful just while active_ is true.
  int saved_[4] = {};
};

// One layer of the drawing pass: its bracket and its elements.
void DrawLayerElements(const VisibleRect& rect, CLayer* layer) {
  {
    Begin(layer, kEventDraw, kDrawNormal, true, true);
    // A Draw event may move or remove other elements of this layer.
    LayerElementCursor cursor(layer->first);
    while (LayerElementBase* e = cursor.Next()) {
      if (!e->visible) continue;
      // Lives for one turn of the loop, so the old scissor is back before the next element is
      // drawn and before End runs.
      ElementClip clip(layer, e);
      switch (e->kind) {  // a pending-removal bit matches no kind
        case uint32_t(LayerElementKind::kBackground):
          Layer_DrawBackground(rect, layer, e);
          break;
        case uint32_t(LayerElementKind::kInstance): {
          CInstance* inst = static_cast<LayerInstanceElement*>(e)->instance;
          if (inst == nullptr) break;
          // Room layers keep their active instances ahead of the rest.
          if ((inst->instFlags & kInstFlagDeactivated) && layer->spaceKind == 1) cursor.Stop();
          else DrawInstance(inst);
          break;
        }
        case uint32_t(LayerElementKind::kSprite):
          DrawSprite(layer, static_cast<LayerSpriteElement*>(e));
          break;
        case uint32_t(LayerElementKind::kTile):
          DrawTile(rect, layer, static_cast<LayerTileElement*>(e));
          break;
        case uint32_t(LayerElementKind::kTilemap):
          // Tilemaps, particle systems, sequences and text items are drawn by other modules;
          // without their hook they are skipped.
          if (g_hooks.drawTilemap != nullptr) g_hooks.drawTilemap(rect, layer, e);
          break;
        case uint32_t(LayerElementKind::kParticleSystem):
          if (g_hooks.drawParticleSystem != nullptr) g_hooks.drawParticleSystem(rect, layer, e);
          break;
        case uint32_t(LayerElementKind::kSequence):
          if (g_hooks.drawSequence != nullptr) g_hooks.drawSequence(rect, layer, e);
          break;
        case uint32_t(LayerElementKind::kTextItem):
          if (g_hooks.drawTextItem != nullptr) g_hooks.drawTextItem(rect, layer, e);
          break;
        default:
          break;
      }
    }
    End(layer, kEventDraw, kDrawNormal, true, true);
  }
}

// The one live first instance when exactly one class with the event has
// exactly one instance; `walk` when the full walk is needed; neither when no
// instance has the event.
struct QuickResult {
  CInstance* single = nullptr;
  bool walk = false;
};

QuickResult QuickScan(int32_t type, int32_t subtype) {
  QuickResult q;
  const std::vector<int32_t>& classes = ObjectLists_Get(type, subtype);
  for (int32_t index : classes) {
    CObjectClass* cls = Object_Lookup(index);
    if (cls == nullptr) continue;
    InstanceList::Node* first = cls->ownInstances.First();
    CInstance* inst = first != nullptr ? first->instance : nullptr;
    if (inst == nullptr || (inst->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0) continue;
    // The shortcut needs a single listed class with a single instance. With two classes listed the
    // full walk is chosen even if just one of them has an instance, since the walk also settles
    // the order of events.
    if (classes.size() == 1 && first->next == nullptr) {
      q.single = inst;
    } else {
      q.walk = true;
      q.single = nullptr;
      return q;
    }
  }
  return q;
}

bool RunsEvent(CInstance* inst, int32_t type, int32_t subtype) {
  return Drawable(inst) && HasEvent(inst, type, subtype);
}

// The full walk of both passes. Returns whether the pre-draw clear happened.
bool FullWalk(int32_t type, int32_t subtype, int32_t mask, bool preDraw, bool clear) {
  CRoom* room = CurrentRoom();
  bool cleared = false;
  // Passed to the layer hooks as runScript: set for every pre-draw walk, otherwise when a script
  // holder exists.
  bool scripts = preDraw || HolderExists();
  LayerWalk walk(room);
  for (CLayer* layer = room->lastLayer; layer != nullptr; layer = layer->prev) {
    // The pre-draw pass ignores the mask. Room_PreDrawPass passes 0, which would reject every
    // layer if it were tested.
    if (layer->beingRemoved || !layer->visible || (!preDraw && (layer->spaceKind & mask) == 0)) continue;
    Begin(layer, type, subtype, !preDraw, scripts);
    if (!preDraw) SetLayerDepth(layer);
    LayerElementCursor cursor(layer->first);
    while (LayerElementBase* e = cursor.Next()) {
      if (e->kind != uint32_t(LayerElementKind::kInstance)) {
        if (layer->spaceKind == 1) break;  // room layers list their instances first
        continue;
      }
      CInstance* inst = static_cast<LayerInstanceElement*>(e)->instance;
      if (inst == nullptr) continue;
      // On a room layer the first deactivated instance ends the layer; on other layers RunsEvent
      // skips it and the walk goes on.
      if ((inst->instFlags & kInstFlagDeactivated) && layer->spaceKind == 1) break;
      if (!RunsEvent(inst, type, subtype)) continue;
      // The clear waits until an event is really about to run and happens once per pass. If no
      // instance runs the event, nothing is cleared and the result is false.
      if (clear && !cleared) {
        // The top byte is forced to full alpha; with no window colour hook the clear is opaque
        // black.
        GR_D3D_Clear(0xFF000000u | (Room_WindowHooks().windowColour ? Room_WindowHooks().windowColour() : 0),
                     1.0f, 0, 1);
        cleared = true;
      }
      Event_Perform(inst, inst, type, subtype);
    }
    End(layer, type, subtype, !preDraw, scripts);
  }
  return cleared;
}

bool SinglePass(CInstance* inst, int32_t type, int32_t subtype, int32_t mask, bool preDraw, bool clear) {
  // Starts from the instance and looks up its layer by id, instead of searching the layers for the
  // instance.
  CLayer* layer = Layer_FindLayer(CurrentRoom(), inst->layerId);
  if (layer == nullptr || !layer->visible || (!preDraw && (layer->spaceKind & mask) == 0)) return false;
  // The layer is ended after the event, which may have removed it.
  LayerWalk walk(CurrentRoom());
  // EventPass comes here just when no script holder exists, so preDraw alone gives the same
  // runScript value as in FullWalk. The hooks run even if the instance turns out not to run its
  // event.
  Begin(layer, type, subtype, !preDraw, preDraw);
  bool cleared = false;
  if (!(inst->instFlags & kInstFlagDeactivated) && RunsEvent(inst, type, subtype)) {
    if (!preDraw) SetLayerDepth(layer);
    if (clear) {
      GR_D3D_Clear(0xFF000000u | (Room_WindowHooks().windowColour ? Room_WindowHooks().windowColour() : 0),
                   1.0f, 0, 1);
      cleared = true;
    }
    Event_Perform(inst, inst, type, subtype);
  }
  End(layer, type, subtype, !preDraw, preDraw);
  return cleared;
}

bool EventPass(const VisibleRect& rect, int32_t type, int32_t subtype, int32_t mask, bool preDraw, bool clear) {
  // Stored before any early return, so it is current even when the pass does nothing.
  g_VisibleRect = rect;
  if (CurrentRoom() == nullptr) return false;
  // With a script holder every selected layer must get its begin and end hooks, even one without a
  // matching instance, so the scan is skipped.
  if (!HolderExists()) {
    QuickResult q = QuickScan(type, subtype);
    // With neither a walk nor a single instance, the pass ends without calling any layer hook.
    if (!q.walk) return q.single != nullptr ? SinglePass(q.single, type, subtype, mask, preDraw, clear) : false;
  }
  return FullWalk(type, subtype, mask, preDraw, clear);
}

}  // namespace

void Room_DrawEventPass(const VisibleRect& rect, int32_t type, int32_t subtype, int32_t mask) {
  // Never asks for a clear, so the result carries nothing and is dropped.
  EventPass(rect, type, subtype, mask, false, false);
}

bool Room_PreDrawPass(const VisibleRect& rect, int32_t type, int32_t subtype, bool clear) {
  // True tells the caller that the target was cleared by this pass.
  return EventPass(rect, type, subtype, 0, true, clear);
}
