// CSprite: the model (construction, Clear, cull radius, frame lookups).
#include "drawing/sprite.h"

#include <cmath>

#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite_table.h"
#include "drawing/vector_sprite.h"

namespace {
// One set of hooks serves every sprite. Both pointers start null, and Sprite_LoadSequence and
// Clear test them before each call, so sprites can be made and destroyed before any hooks are set.
SpriteSequenceHooks g_sequenceHooks;
}  // namespace

void Sprite_SetSequenceHooks(const SpriteSequenceHooks& hooks) { g_sequenceHooks = hooks; }

CSprite::CSprite() { Clear(); }

CSprite::~CSprite() { Clear(); }

CSequence* Sprite_LoadSequence(const uint8_t* image, uint64_t imageSize, uint64_t offset) {
  return g_sequenceHooks.load != nullptr ? g_sequenceHooks.load(image, imageSize, offset) : nullptr;
}

// The remainder in C++ takes the sign of the dividend, so a negative one is moved up by count:
// frame -1 of 4 gives -1, then 3. A count of zero or less returns 0 before the division.
int CSprite::WrapFrame(int64_t frame, int count) {
  if (count <= 0) return 0;
  int64_t r = frame % count;
  if (r < 0) r += count;
  return static_cast<int>(r);
}

void CSprite::Clear() {
  // Vector, skeletal and sequence payloads belong to the data file; only the
  // references are dropped.
  m_vectorPayload = {};
  m_vector.reset();  // shapes, ramps, bitmap textures; cached meshes are detached
  m_skeletonPayload = {};
  m_skeletonData.reset();
  m_sequencePayload = {};
  m_hasSequence = false;
  // The pointer is nulled whether or not a hook took it, so the Clear in the destructor cannot
  // release the same sequence twice.
  if (m_sequence != nullptr && g_sequenceHooks.release != nullptr) g_sequenceHooks.release(m_sequence);
  m_sequence = nullptr;
  if (m_ownsTpes) {
    // Must come before the clear below: it passes the address of each owned entry, which is valid
    // only while the vector still holds them.
    ForgetOwnedTpes();
    m_ownedTpes.clear();
    m_ownsTpes = false;
  }
  m_bitmaps.clear();
  m_nineSlice.reset();
  // Reads the handles out of m_textures, so the vector is emptied only afterwards.
  FreeTextures();
  m_textures.clear();
  m_numFrames = 0;
  m_bbox = {};
  m_width = 1, m_height = 1;
  m_xorigin = 0, m_yorigin = 0;
  m_transparent = true, m_smooth = false, m_preload = true;
  m_bboxMode = BBOX_AUTOMATIC;
  m_collisionKind = COLLISION_PRECISE;
  m_tpes.clear();
  FreeRunTimeMasks();
  m_name = nullptr;
  m_index = 0;
  m_type = SPRITE_BITMAP;
}

void CSprite::ForgetOwnedTpes() {
  for (const TPE& t : m_ownedTpes) TPE_Forget(&t);
}

// Masks not flagged as owned are left as they are.
void CSprite::FreeRunTimeMasks() {
  if (!m_masksOwned) return;
  m_masks.clear();
  m_masksOwned = false;
}

void CSprite::FreeTextures() {
  for (int32_t& t : m_textures) {
    if (t >= 0) GR_Texture_Free(t);
    // A freed slot becomes -1 and the vector keeps its length, so a repeated call frees nothing
    // twice.
    t = -1;
  }
}

// The radius is the distance from the origin to the farthest corner, rounded up. A 64 by 48 sprite
// with origin (0, 0) gives 0, 64, 48 and 80, so 80.
void CSprite::ComputeCullRadius() {
  const float ox = float(m_xorigin), oy = float(m_yorigin), w = float(m_width), h = float(m_height);
  auto corner = [](float dx, float dy) { return Sprite_TruncInt(std::ceil(std::sqrt(dx * dx + dy * dy))); };
  int32_t r = corner(ox, oy);
  r = std::max(r, corner(w - ox, oy));
  r = std::max(r, corner(ox, h - oy));
  r = std::max(r, corner(w - ox, h - oy));
  m_cullRadius = r;
}

TPE* CSprite::FrameTPE(int frame) const {
  if (frame < 0 || size_t(frame) >= m_tpes.size()) return nullptr;
  return m_tpes[size_t(frame)];
}

intptr_t CSprite::GetTexture(int frame) const {
  if (m_type == SPRITE_SWF || m_type == SPRITE_SVG || m_numFrames <= 0) return -1;
  // Skeletal frames are not wrapped: an index outside the entries gives -1.
  if (m_type == SPRITE_SKELETAL) {
    if (frame < 0 || size_t(frame) >= m_tpes.size()) return -1;
    return reinterpret_cast<intptr_t>(m_tpes[size_t(frame)]);
  }
  int f = WrapFrame(frame, m_numFrames);
  // Entries take precedence; the sprite's own handles are used only when it has no entries at all.
  if (!m_tpes.empty()) return size_t(f) < m_tpes.size() ? reinterpret_cast<intptr_t>(m_tpes[size_t(f)]) : -1;
  return size_t(f) < m_textures.size() ? m_textures[size_t(f)] : -1;
}

void CSprite::GetFrameBounds(int frame, float out[4]) const {
  out[0] = out[1] = out[2] = out[3] = 0.0f;
  if (frame < 0 || frame >= m_numFrames) return;
  if (m_type == SPRITE_SWF || m_type == SPRITE_SVG) {
    // Vector frames keep their bounds (left, right, top, bottom) in their
    // shape data.
    const VectorSpriteData* v = m_vector.get();
    const float* b = nullptr;
    if (v && m_type == SPRITE_SWF && size_t(frame) < v->frames.size()) b = v->frames[size_t(frame)].bounds;
    if (v && m_type == SPRITE_SVG && size_t(frame) < v->frameShapes.size()) {
      const VectorShape& s = *v->shapes[size_t(v->frameShapes[size_t(frame)])];
      out[0] = s.left, out[1] = s.top, out[2] = s.right, out[3] = s.bottom;
      return;
    }
    // Reorders left, right, top, bottom into left, top, right, bottom.
    if (b) out[0] = b[0], out[1] = b[2], out[2] = b[1], out[3] = b[3];
    return;
  }
  if (m_type != SPRITE_BITMAP && m_type != SPRITE_SKELETAL) return;
  if (TPE* t = FrameTPE(frame)) {
    out[0] = t->xoffset;
    out[1] = t->yoffset;
    out[2] = float(t->xoffset) + float(t->w);
    out[3] = float(t->yoffset) + float(t->h);
    return;
  }
  // Reached only when the frame has no entry. A frame where no opaque bounds are found keeps the
  // zeros set at the start.
  if (size_t(frame) < m_bitmaps.size() && m_bitmaps[size_t(frame)]) {
    int l, t, r, b;
    if (Bitmap32_FindOpaqueBounds(*m_bitmaps[size_t(frame)], &l, &t, &r, &b)) {
      // The found right and bottom are inclusive, hence the added one: opaque columns 3 to 10 give
      // 3 and 11.
      out[0] = float(l), out[1] = float(t), out[2] = float(r + 1), out[3] = float(b + 1);
    }
  }
}

void Sprite_SetNineSlice(CSprite* sprite, std::shared_ptr<CNineSliceData> settings) {
  if (!sprite) return;
  sprite->m_nineSlice = std::move(settings);
}
