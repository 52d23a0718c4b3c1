// Tiny sprites with hand-drawn collision masks for the collision tests, and a
// switch for the collision-compatibility mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/instance_collision.h"

namespace coltest {

// Fills a sprite w x h (rows of '#' set and '.' clear; empty: no mask) with a
// full bounding box, one frame and the given origin and kind.
inline void FillSprite(CSprite* s, int w, int h, const std::vector<std::string>& rows, int ox = 0, int oy = 0,
                       uint32_t kind = COLLISION_PRECISE) {
  s->m_width = w, s->m_height = h;
  s->m_numFrames = 1;
  s->m_xorigin = ox, s->m_yorigin = oy;
  s->m_bbox = {0.0f, 0.0f, float(w - 1), float(h - 1)};
  s->m_bboxMode = BBOX_MANUAL;
  s->m_collisionKind = kind;
  s->m_masks.clear();
  s->m_masksOwned = false;
  if (rows.empty()) return;
  const int rowBytes = (w + 7) / 8;
  std::vector<uint8_t> mask(size_t(rowBytes * h), 0);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      if (rows[size_t(y)][size_t(x)] == '#') mask[size_t(y * rowBytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
    }
  }
  s->m_masks.push_back(std::move(mask));
  s->m_masksPerFrame = false;
  s->m_masksOwned = true;
}

inline std::vector<std::string> Full(int w, int h) { return std::vector<std::string>(size_t(h), std::string(size_t(w), '#')); }

// A sprite of the sprite table (instances name it by index).
inline int32_t TableSprite(const char* name, int w, int h, const std::vector<std::string>& rows, int ox = 0,
                           int oy = 0, uint32_t kind = COLLISION_PRECISE) {
  const int32_t index = Sprite_CreateNew(name);
  FillSprite(Sprite_Get(index), w, h, rows, ox, oy, kind);
  return index;
}

inline bool& CompatFlag() {
  static bool on = false;
  return on;
}
inline bool ReadCompat() { return CompatFlag(); }

// Scoped compatibility mode.
struct CompatMode {
  explicit CompatMode(bool on) {
    CompatFlag() = on;
    Collision_SetCompatSource(ReadCompat);
  }
  ~CompatMode() {
    CompatFlag() = false;
    Collision_SetCompatSource(nullptr);
  }
};

}  // namespace coltest
