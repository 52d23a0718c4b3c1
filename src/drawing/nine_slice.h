// CNineSliceData: a sprite's nine-slice settings (border sizes, the enabled
// switch, the tile mode of each edge and of the centre) and the mesh cache its
// tiled drawing is built into. Attached to a sprite by Sprite_SetNineSlice and
// shared by every sprite given the same settings; drawn by CNineSliceData::Draw
// from the sprite draws. Main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/object.h"

class CSprite;

// Tile modes of the five stretchable patches.
enum NineSliceTileMode : int32_t {
  NINESLICE_STRETCH = 0,
  NINESLICE_REPEAT = 1,
  NINESLICE_MIRROR = 2,  // repeat, every second tile mirrored
  NINESLICE_BLANK = 3,   // one tile at its own size, the rest left empty
  NINESLICE_HIDE = 4,
};
// Index of each patch's mode in `tileMode`.
enum NineSlicePatch : int32_t {
  NINESLICE_LEFT = 0, NINESLICE_TOP = 1, NINESLICE_RIGHT = 2, NINESLICE_BOTTOM = 3, NINESLICE_CENTRE = 4,
};

class CNineSliceData {
 public:
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // border sizes in pixels
  bool enabled = false;
  int32_t tileMode[5] = {0, 0, 0, 0, 0};  // left, top, right, bottom, centre

  // Every change of borders or modes must set this so the tiled mesh rebuilds.
  void MarkDirty() { m_dirty = true; }
  bool Dirty() const { return m_dirty; }

  // Draws frame `frame` of `sprite` into a target w x h (negative mirrors that
  // axis). With `stretched` the rectangle's top-left goes to (x, y), otherwise
  // the sprite's origin (scaled) does. `angle` in degrees.
  void Draw(float x, float y, float w, float h, float angle, uint32_t colour, float alpha, int frame,
            CSprite* sprite, bool stretched);
  // `window` (left, top, right, bottom in the unmirrored target rectangle)
  // limits the tiles to those meeting it; null builds them all.
  void BuildMesh(float w, float h, int frame, CSprite* sprite, const float* window = nullptr);
  void DrawMesh(float x, float y, float angle, uint32_t colour, float alpha, CSprite* sprite, bool stretched);

  // The tiled mesh as built (positions before placement, sign applied), for tests.
  const std::vector<float>& MeshPositions() const { return m_positions; }
  const std::vector<float>& MeshUVs() const { return m_uvs; }

 private:
  void DrawDirect(float x, float y, float w, float h, float angle, uint32_t colour, float alpha, int frame,
                  CSprite* sprite, bool stretched);
  bool m_dirty = true;  // the mesh cache does not match the settings
  // Key of the cached mesh.
  float m_keyWidth = 0.0f, m_keyHeight = 0.0f;
  int32_t m_keySprite = -1, m_keyFrame = -1;
  float m_originX = 0.0f, m_originY = 0.0f;  // scaled origin the mesh is placed by
  // The part of the target rectangle the cached tiles cover (unmirrored);
  // a draw that sees only what lies inside reuses them.
  float m_window[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  bool m_windowed = false;
  std::vector<float> m_positions;            // x, y pairs
  std::vector<float> m_uvs;                  // u, v pairs
};

// ---------------------------------------------------------------------------
// The struct view scripts see: an object of class "NineSlice" (prototype
// "NineSlicePrototype") whose accessor members left, top, right, bottom,
// enabled and tilemode read and write the settings it holds directly, so a
// change made through the struct reaches every sprite that shares them. The
// view is a collector object; it keeps the settings alive while a script
// holds it, and the sprites keep them alive while attached.
// ---------------------------------------------------------------------------
class NineSliceView : public QZObjectBase {
 public:
  explicit NineSliceView(std::shared_ptr<CNineSliceData> settings);
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  std::shared_ptr<CNineSliceData> settings;  // never null
};

// A struct value viewing `settings` (new default settings when null).
void NineSlice_MakeView(RValue* out, std::shared_ptr<CNineSliceData> settings);
// The settings a struct value views, or null when it is no nine-slice struct.
std::shared_ptr<CNineSliceData> NineSlice_FromValue(const RValue* value);
// The view's shared prototype dies with the collector's roots: forget it at
// collector shutdown, as the instance prototype is.
void NineSlice_ForgetPrototype();
// The accessor table of the view, in member order (tests and the prototype).
const NativePropertyRow* NineSlice_Properties(int32_t* count);
