// The per-frame layer step: layers scroll by their speeds and background and
// sprite elements animate (see Room_UpdateLayers in room.h).
#include <cmath>

#include "core/instance.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"

namespace {

LayerTilemapAnimateFn g_animateTilemap = nullptr;

// An index past the frame count loses it once; a negative one gains it once.
float WrapOnce(float index, int32_t n) {
  if (n <= 0) return index;
  const float fn = static_cast<float>(n);
  if (index >= fn) index -= fn;
  else if (index < 0) index += fn;
  return index;
}

void AnimateBackground(LayerBackgroundData* bg, double fps) {
  if (bg->speedType == 1) {
    bg->imageIndex += bg->imageSpeed;
  } else if (fps != 0) {
    bg->imageIndex += static_cast<float>(bg->imageSpeed / fps);
  }
  bg->imageIndex = WrapOnce(bg->imageIndex, Sprite_GetFrameCount(bg->spriteIndex));
}

void AnimateSprite(LayerSpriteElement* e, double fps) {
  const LayerSequenceSpriteHooks& seq = Layer_SequenceSpriteHooks();
  if (seq.advance != nullptr && seq.advance(e, fps)) return;
  const CSprite* sprite = Sprite_Get(e->spriteIndex);
  if (sprite == nullptr || fps == 0) return;
  const double per = sprite->m_playbackSpeedType == 0 ? fps : 1.0;
  e->imageIndex += static_cast<float>(sprite->m_playbackSpeed / per * e->imageSpeed);
  e->imageIndex = WrapOnce(e->imageIndex, Sprite_GetFrameCount(e->spriteIndex));
}

}  // namespace

void Layer_SetTilemapAnimateHook(LayerTilemapAnimateFn fn) { g_animateTilemap = fn; }

void Room_UpdateLayers(CRoom* room, double (*framesPerSecond)()) {
  if (room == nullptr) return;
  if (framesPerSecond == nullptr) framesPerSecond = FrameRateTimer::GetFramesPerSecond;
  for (CLayer* layer = room->firstLayer; layer != nullptr; layer = layer->next) {
    if (layer->beingRemoved) continue;
    const double fps = framesPerSecond();
    layer->xoffset += layer->hspeed;
    layer->yoffset += layer->vspeed;
    for (LayerElementBase* e = layer->first; e != nullptr; e = e->next) {
      // A pending-removal bit matches no kind: such elements stand still.
      if (e->kind == uint32_t(LayerElementKind::kBackground)) {
        if (LayerBackgroundData* bg = static_cast<LayerBackgroundElement*>(e)->background.get())
          AnimateBackground(bg, fps);
      } else if (e->kind == uint32_t(LayerElementKind::kSprite)) {
        AnimateSprite(static_cast<LayerSpriteElement*>(e), fps);
      } else if (e->kind == uint32_t(LayerElementKind::kTilemap)) {
        if (g_animateTilemap != nullptr) g_animateTilemap(static_cast<LayerTilemapElement*>(e), fps);
      } else if (e->kind == uint32_t(LayerElementKind::kInstance) && layer->spaceKind == kLayerKindRoom) {
        // Deactivated instances close a room layer's list: nothing follows them.
        const CInstance* i = static_cast<LayerInstanceElement*>(e)->instance;
        if (i != nullptr && (i->instFlags & kInstFlagDeactivated) != 0) break;
      }
    }
  }
}

void Room_UpdateCurrentLayers() { Room_UpdateLayers(Room_CurrentRoom()); }
