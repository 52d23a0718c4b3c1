// The wiring of UI layers and flex panels.
#include "runner/module_wiring_uilayers.h"

#include "core/ref_kind.h"
#include "corelib/misc_builtins.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "rooms/room_render.h"
#include "runner/chunk_registry.h"
#include "runner/room_sequence.h"
#include "runner/shutdown.h"
#include "uilayers/flex_registry.h"
#include "uilayers/flexpanel_builtins.h"
#include "uilayers/ui_layer.h"
#include "uilayers/uilr_chunk.h"

namespace {

using namespace vd::uilayer;

void LayoutAll(const VisibleRect& r, int32_t kind) { UILayer_LayoutAll({r.left, r.top, r.right, r.bottom}, kind); }

// A layer with no UI layer behind it gives false and leaves both outputs as they were.
bool GetOffset(CLayer* layer, float* x, float* y) {
  UILayer* ui = UILayer_FindByLayer(layer);
  if (ui == nullptr) return false;
  *x = ui->xOffset;
  *y = ui->yOffset;
  return true;
}

// The new offset reaches the elements through the layout, so it is run again at once. Layers that
// are not UI layers are ignored.
void SetOffset(CLayer* layer, bool vertical, float value) {
  UILayer* ui = UILayer_FindByLayer(layer);
  if (ui == nullptr) return;
  (vertical ? ui->yOffset : ui->xOffset) = value;
  ui->Relayout();
}

// Goes from the element to its owner, then to the owner's flex node and the UI layer holding that
// node; a missing element or owner gives null.
UILayer* LayerOfElement(UILayerElement* e) {
  return e != nullptr && e->owner != nullptr ? UILayer_OfNode(e->owner->node) : nullptr;
}

// The room element's place, read after a fresh layout.
bool ElementPosition(LayerElementBase* element, bool vertical, float* at) {
  // The kind is checked before each static cast. Only sprites and text items have a place to
  // report; other kinds leave the output unwritten.
  if (element->Kind() == LayerElementKind::kSprite) {
    auto* s = static_cast<LayerSpriteElement*>(element);
    *at = vertical ? s->y : s->x;
    return true;
  }
  if (element->Kind() == LayerElementKind::kTextItem) {
    auto* t = static_cast<LayerTextItemElement*>(element);
    *at = vertical ? t->y : t->x;
    return true;
  }
  return false;
}

// Moves an element to an absolute place by changing its offset, since the layout computes the
// place itself. The first layout brings the place up to date, and the second applies the new
// offset.
bool MoveElement(LayerElementBase* element, bool vertical, float value) {
  UILayerElement* ui = UILayer_ElementOf(element);
  if (ui == nullptr) return false;
  UILayer* layer = LayerOfElement(ui);
  if (layer != nullptr) layer->Relayout();
  float at = 0;
  if (!ElementPosition(element, vertical, &at)) return false;
  // The offset changes by the distance still to go: an element at 120 with an offset of 10, sent
  // to 150, gets a delta of 30 and an offset of 40.
  const float delta = value - at;
  if (auto* s = dynamic_cast<UILayerSpriteGraphic*>(ui)) {
    (vertical ? s->offsetY : s->offsetX) += delta;
  } else if (auto* t = dynamic_cast<UILayerTextItem*>(ui)) {
    (vertical ? t->offsetY : t->offsetX) += delta;
  } else {
    // The UI element is neither a sprite nor a text item, so no offset was changed.
    return false;
  }
  if (layer != nullptr) layer->Relayout();
  return true;
}

// The scale is set outright, not multiplied into the old one. An element that is not a UI text
// item is refused.
bool ScaleTextItem(LayerElementBase* element, bool vertical, float scale) {
  auto* t = dynamic_cast<UILayerTextItem*>(UILayer_ElementOf(element));
  if (t == nullptr) return false;
  (vertical ? t->scaleY : t->scaleX) = scale;
  if (UILayer* layer = LayerOfElement(t)) layer->Relayout();
  return true;
}

// The second argument is ignored, and an unknown name does nothing.
void RelayoutByName(const char* name, int32_t) {
  if (UILayer* ui = UILayer_FindByName(name)) ui->Relayout();
}

bool FlexpanelNode(const char* name, RValue* result) {
  UILayer* ui = UILayer_FindByName(name);
  if (ui == nullptr || ui->node == nullptr) return false;
  // The old value is released before its fields are overwritten, and only once the node is known
  // to exist; on failure the result is left alone.
  RValue_Free(result);
  result->kind = kValueRef;
  result->flags = 0;
  // The reference kind fills the upper 32 bits and the node index the lower. A kind of 5 and an
  // index of 7 would give 0x0000000500000007. The index is cast to unsigned first, because a
  // negative one would otherwise sign-extend over the kind.
  result->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefFlexPanel)) << 32) |
                                     static_cast<uint32_t>(FlexNode_GetIndex(ui->node)));
  return true;
}

void Shutdown() {
  FlexPanel_Shutdown();
  UILayer_ForgetChunk();
}

}  // namespace

void ModuleWiring_UILayers() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("UILR"), UILayer_ReadChunk);

  // Fetched, changed and set back, so the other built-in hooks stay in place.
  MiscBuiltinHooks builtins = Misc_BuiltinHooks();
  builtins.registerFlexPanel = FlexPanel_RegisterBuiltins;
  Misc_SetBuiltinHooks(builtins);

  RoomSequenceHooks& rooms = Run_RoomSequenceHooks();
  rooms.uiLayersRoomStart = UILayer_AttachAll;
  rooms.uiLayersRestart = UILayer_RecreateAll;
  EndGame_Steps().uiLayersEnd = UILayer_DestroyAll;
  Shutdown_Steps().flexPanels = Shutdown;
  Room_RenderHooks().uiLayoutAll = LayoutAll;

  LayerUIHooks ui;
  ui.getOffset = GetOffset;
  ui.setOffset = SetOffset;
  ui.moveElement = MoveElement;
  ui.scaleTextItem = ScaleTextItem;
  ui.relayoutByName = RelayoutByName;
  ui.flexpanelNode = FlexpanelNode;
  ui.elementClip = UILayer_ElementClip;
  Layer_SetUIHooks(ui);
}
