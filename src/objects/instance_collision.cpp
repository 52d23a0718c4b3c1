// Instance bounding boxes and collision tests.
#include "objects/instance_collision.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/instance.h"
#include "drawing/precise_collision.h"
#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/collision_tree.h"
#include "objects/object_class.h"

namespace {

// Single precision pi: boxes must rotate exactly as the sprite is drawn.
constexpr float kPi = 3.1415927f;
// The whole-pixel rule's start offsets: instance pairs round a half-pixel
// overlap down, a query rectangle rounds it up.
constexpr float kInstanceHalf = 0.49999f;
constexpr float kRectHalf = 0.5f;
// Outside compatibility mode lines and ellipses reach just short of the right
// and bottom edges (which are exclusive there).
constexpr float kEdgeInset = -0.00001f;

// While this is null, Collision_Compat answers false, so the newer rules with exclusive right and
// bottom edges are the default.
CollisionCompatSource g_compatSource = nullptr;

// nearbyint follows the current rounding mode, which by default sends halves to the even
// neighbour: 2.5 becomes 2 and 3.5 becomes 4. Replacing it with a floor(v + 0.5) would shift boxes
// by a pixel at such positions.
float Round(float v) { return std::nearbyint(v); }

// A deferred destroy already counts as gone, so an instance stops colliding before its removal.
// Deactivation is not looked at here.
bool Gone(const CInstance* i) { return (i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0; }

// A sprite can exist with no frames. The tests treat that as no hit, even where the boxes overlap.
bool HasFrames(const CSprite* s) { return s != nullptr && s->m_numFrames > 0; }

// The frame number is 64 bits wide. Clamping before the cast pins a huge image_index to the
// int32_t limits instead of letting it wrap to an unrelated frame.
int32_t MaskFrame(const CInstance* i) {
  const int64_t f = Sprite_FrameNumber(i->image_index, false);
  return int32_t(std::clamp<int64_t>(f, INT32_MIN, INT32_MAX));
}

// The stored box is copied as it is, so it must be up to date before this is called. Callers that
// need a whole-pixel position overwrite x and y in the returned copy, which leaves the instance
// untouched.
PrecisePlacement PlacementOf(const CInstance* i, const CSprite* s) {
  PrecisePlacement p;
  p.sprite = s;
  p.frame = MaskFrame(i);
  p.left = i->bbox_left, p.top = i->bbox_top, p.right = i->bbox_right, p.bottom = i->bbox_bottom;
  p.x = i->x, p.y = i->y;
  p.xscale = i->image_xscale, p.yscale = i->image_yscale;
  p.angle = i->image_angle;
  return p;
}

// Clamps for the same reason as MaskFrame: a far-off position must not wrap in the cast.
int32_t TruncPos(float v) { return int32_t(std::clamp<int64_t>(Precise_Trunc(v), INT32_MIN, INT32_MAX)); }

// The unrotated collision rectangle relative to the position (step shared by
// rotated boxes and quads). `plusOne` adds the inclusive edge back to the
// nine-slice box.
void UnrotatedRect(const CInstance* i, const CSprite* s, bool nineSlicePlusOne, float* L, float* T, float* R,
                   float* B) {
  // The nine-slice box comes back already scaled and relative to the position, so the origin and
  // scale are not applied again.
  if (Sprite_NineSliceOn(s)) {
    float out[4];
    s->GetScaledBBox(out, i->image_xscale, i->image_yscale);
    *L = out[0], *T = out[1], *R = out[2], *B = out[3];
    if (nineSlicePlusOne) *R += 1.0f, *B += 1.0f;
    return;
  }
  // The sprite's box edges are inclusive, hence the + 1 on the far side. With left 0, right 31,
  // origin 16 and scale 2, L is -32 and R is 32. A negative scale leaves L greater than R, so
  // callers must not assume the edges are sorted.
  const float ox = float(s->m_xorigin), oy = float(s->m_yorigin);
  const SpriteBBox& b = s->m_bbox;
  *L = (std::min(b.left, b.right) - ox) * i->image_xscale;
  *R = (std::max(b.left, b.right) - ox + 1.0f) * i->image_xscale;
  *T = (std::min(b.top, b.bottom) - oy) * i->image_yscale;
  *B = (std::max(b.top, b.bottom) - oy + 1.0f) * i->image_yscale;
}

// Clearing the precise flag along with the box makes the line, rectangle and ellipse tests stop
// before any pixel or skeleton step.
void SetPointBox(CInstance* i) {
  i->bbox_left = i->bbox_right = i->x;
  i->bbox_top = i->bbox_bottom = i->y;
  i->instFlags &= ~kInstFlagPreciseTest;
}

bool Finite(float v) { return std::isfinite(v); }

// Poses a collision skeleton for the instance's skeletal frame, scale and
// angle. A mask skeleton poses for no instance, the sprite's own for this one.
void PoseCollisionSkeleton(CInstance* i, CSkeletonInstance* skeleton) {
  const InstanceHooks& hooks = Instance_GetHooks();
  // Without the hook the skeleton keeps whatever pose it had, and the box is taken from that.
  if (hooks.updatePose == nullptr) return;
  // A skeleton that serves as both sprite and mask counts as the mask here, so it gets the mask's
  // draw frame and no instance pointer.
  const bool own = skeleton == i->spriteSkeleton && skeleton != i->maskSkeleton;
  const float frame = i->GetDrawFrame(own);
  hooks.updatePose(skeleton, frame, i->image_xscale, i->image_yscale, i->image_angle, i->sprite_index,
                   own ? i : nullptr);
}

}  // namespace

// Passing null switches compatibility mode off again.
void Collision_SetCompatSource(CollisionCompatSource source) { g_compatSource = source; }
// The source is asked on every call and nothing is cached. A box computed under one answer must
// not be tested under the other, because the meaning of its right and bottom edges differs.
bool Collision_Compat() { return g_compatSource != nullptr && g_compatSource(); }

// Index 0 is a valid mask; only a negative mask_index falls back to the drawn sprite. The result
// can be null, and callers check for it.
CSprite* Instance_CollisionSprite(const CInstance* i) {
  return Sprite_Get(i->mask_index >= 0 ? i->mask_index : i->sprite_index);
}

// ---------------------------------------------------------------------------
// Bounding box
// ---------------------------------------------------------------------------

void Collision_ComputeBoundingBox(CInstance* i, bool updateIndex) {
  // Taken before anything is overwritten, because the index update at the end is given the old
  // rectangle. The edges are sorted here since the stored box is not guaranteed to be.
  const RTreeRect previous{std::min(i->bbox_left, i->bbox_right), std::min(i->bbox_top, i->bbox_bottom),
                           std::max(i->bbox_left, i->bbox_right), std::max(i->bbox_top, i->bbox_bottom)};
  const bool compat = Collision_Compat();
  // The scaled nine-slice box shrinks its inclusive edges by the same option.
  Sprite_SetLegacyCollision(compat);
  const CSprite* s = Instance_CollisionSprite(i);
  // Stays true only when a real box was found. Both point-box branches clear it to keep the index
  // from being updated.
  bool indexable = true;
  CSkeletonInstance* skeleton = i->GetCollisionSkeleton();
  if (skeleton != nullptr) {
    // The box of the skeleton's bounding polygons as posed now; without any
    // polygon the point box, and the index entry stays as it is.
    PoseCollisionSkeleton(i, skeleton);
    // Filled in the order left, top, right, bottom.
    float box[4];
    if (skeleton->GetBoundingBox(i->x, i->y, box)) {
      i->bbox_left = box[0], i->bbox_top = box[1], i->bbox_right = box[2], i->bbox_bottom = box[3];
      i->instFlags |= kInstFlagPreciseTest;
    } else {
      SetPointBox(i);
      indexable = false;
    }
  } else if (s == nullptr) {
    // No sprite: the point box, no precise tests, and the index entry stays
    // as it is.
    SetPointBox(i);
    indexable = false;
  } else if (i->image_angle == 0.0f) {
    const float xs = i->image_xscale, ys = i->image_yscale;
    float l, t, r, b;
    if (Sprite_NineSliceOn(s)) {
      float out[4];
      s->GetScaledBBox(out, xs, ys);
      l = out[0] + i->x, r = out[2] + i->x, t = out[1] + i->y, b = out[3] + i->y;
    } else {
      // With left 0, right 31, origin 16, scale 1 and x 100, l is 84 and r is 116, the first pixel
      // outside. Compatibility mode stores 115, the last pixel inside.
      const SpriteBBox& box = s->m_bbox;
      l = (box.left - float(s->m_xorigin)) * xs + i->x;
      r = l + (box.right - box.left + 1.0f) * xs;
      t = (box.top - float(s->m_yorigin)) * ys + i->y;
      b = t + (box.bottom - box.top + 1.0f) * ys;
      if (compat) l = Round(l), r = Round(r), t = Round(t), b = Round(b);
      // A negative scale yields the edges in reverse: scale -1 in the example above gives l = 116
      // and r = 84. The swap must come before the subtraction below, or the pixel would be taken
      // off the left edge.
      if (l > r) std::swap(l, r);
      if (t > b) std::swap(t, b);
      if (compat) r -= 1.0f, b -= 1.0f;
    }
    i->bbox_left = l, i->bbox_top = t, i->bbox_right = r, i->bbox_bottom = b;
  } else {
    float L, T, R, B;
    // Compatibility mode asks for the nine-slice edge to be added back because one pixel is
    // subtracted again after rotation. Without it the box would shrink twice.
    UnrotatedRect(i, s, compat, &L, &T, &R, &B);
    const float a = i->image_angle * kPi / 180.0f;
    const float c = std::cos(a), sn = std::sin(a);
    // Each corner is one of L or R combined with one of T or B, so the extremes of the two terms
    // can be found separately and added. Y points down, which is why the sine terms are subtracted
    // for top and bottom. A rectangle from -16 to 16 by -8 to 8 turned 90 degrees spans about -8
    // to 8 across and -16 to 16 down.
    float l = i->x + std::min(L * c, R * c) + std::min(T * sn, B * sn);
    float r = i->x + std::max(L * c, R * c) + std::max(T * sn, B * sn);
    float t = i->y + std::min(T * c, B * c) - std::max(L * sn, R * sn);
    float b = i->y + std::max(T * c, B * c) - std::min(L * sn, R * sn);
    if (compat) l = Round(l), t = Round(t), r = Round(r) - 1.0f, b = Round(b) - 1.0f;
    i->bbox_left = l, i->bbox_top = t, i->bbox_right = r, i->bbox_bottom = b;
  }
  // Skeletons and point boxes have set the flag themselves. For other sprites it must be cleared
  // as well as set, since the mask may have changed from a precise one since the last call.
  if (skeleton == nullptr && s != nullptr && indexable) {
    if (s->m_collisionKind == COLLISION_PRECISE) i->instFlags |= kInstFlagPreciseTest;
    else i->instFlags &= ~kInstFlagPreciseTest;
  }
  // Cleared before the finite check, so the box no longer counts as dirty even when it is rejected
  // below.
  i->instFlags &= ~kInstFlagBBoxDirty;
  // An infinite or NaN position, scale or angle ends up here. The error path returns before the
  // index update, so such a rectangle never reaches the tree.
  if (!Finite(i->bbox_top) || !Finite(i->bbox_bottom) || !Finite(i->bbox_left) || !Finite(i->bbox_right)) {
    const double t = i->bbox_top, b = i->bbox_bottom, l = i->bbox_left, r = i->bbox_right;
    if (i->objectClass != nullptr) {
      Error_Raise(
          "Attempting to set Instance id %d with Object Index %d (%s) with invalid bound top %f bottom %f left %f "
          "right %f\n",
          i->id, i->object_index, i->objectClass->name.c_str(), t, b, l, r);
    } else {
      Error_Raise("Attempting to set Instance id %d with Object Index %d with invalid bound top %f bottom %f left %f "
                  "right %f\n",
                  i->id, i->object_index, t, b, l, r);
    }
    return;
  }
  if (updateIndex && indexable) RTree_UpdateInstance(i, previous);
}

// ---------------------------------------------------------------------------
// Rotated rectangles
// ---------------------------------------------------------------------------

void Instance_GetCollisionQuad(CInstance* i, CollisionQuad* out) {
  const CSprite* s = Instance_CollisionSprite(i);
  if (s == nullptr) {
    // All four corners fall on the position, giving a quad of no size that still has valid
    // coordinates.
    for (int k = 0; k < 4; k++) out->p[2 * k] = i->x, out->p[2 * k + 1] = i->y;
    return;
  }
  float L, T, R, B;
  UnrotatedRect(i, s, false, &L, &T, &R, &B);
  const float a = i->image_angle * kPi / 180.0f;
  const float c = std::cos(a), sn = std::sin(a);
  // The corners go round the rectangle in order. EdgeNormals relies on this, since it takes points
  // 0-1 and 1-2 as neighbouring edges.
  const float corners[8] = {L, T, R, T, R, B, L, B};
  for (int k = 0; k < 4; k++) {
    const float px = corners[2 * k], py = corners[2 * k + 1];
    // The same rotation as in the bounding box, with y pointing down, so the quad and the box
    // agree on direction.
    out->p[2 * k] = i->x + px * c + py * sn;
    out->p[2 * k + 1] = i->y - px * sn + py * c;
  }
}

namespace {

// The extent of a shape along one axis. Axes are mostly not unit length, so two spans can be
// compared only when they were projected on the same axis.
struct Span {
  float lo, hi;
};

Span Project(const float* pts, int count, float ax, float ay) {
  // Starts from the first point rather than from zero, so count must be at least 1 and a shape far
  // from the origin does not get a span stretched to 0.
  Span s{pts[0] * ax + pts[1] * ay, pts[0] * ax + pts[1] * ay};
  for (int k = 1; k < count; k++) {
    const float d = pts[2 * k] * ax + pts[2 * k + 1] * ay;
    s.lo = std::min(s.lo, d), s.hi = std::max(s.hi, d);
  }
  return s;
}

// The comparisons are strict, so spans that only touch, such as 0 to 10 and 10 to 20, are not
// disjoint. Quads sharing just an edge therefore overlap.
bool Disjoint(Span a, Span b) { return a.hi < b.lo || a.lo > b.hi; }

// The normals of edges 0-1 and 1-2.
void EdgeNormals(const float* q, float n[4]) {
  // An edge (dx, dy) has the normal (-dy, dx), left at the edge's own length. Opposite edges are
  // parallel, so two normals cover the whole quad.
  n[0] = -(q[3] - q[1]), n[1] = q[2] - q[0];
  n[2] = -(q[5] - q[3]), n[3] = q[4] - q[2];
}

}  // namespace

bool CollisionQuad::Overlaps(const CollisionQuad& other) const {
  float axes[8];
  EdgeNormals(p, axes);
  EdgeNormals(other.p, axes + 4);
  // Two convex shapes are apart exactly when some edge normal separates their projections, so one
  // gap is enough to answer no. A zero normal from a quad of no size projects everything to 0 and
  // cannot separate.
  for (int k = 0; k < 4; k++) {
    if (Disjoint(Project(p, 4, axes[2 * k], axes[2 * k + 1]), Project(other.p, 4, axes[2 * k], axes[2 * k + 1])))
      return false;
  }
  return true;
}

bool CollisionQuad::OverlapsSegment(float x1, float y1, float x2, float y2) const {
  float axes[6];
  EdgeNormals(p, axes);
  // The segment adds its own normal as a third axis. It catches a line that passes diagonally by a
  // corner while still overlapping the quad along both of the quad's axes.
  axes[4] = -(y2 - y1), axes[5] = x2 - x1;
  const float seg[4] = {x1, y1, x2, y2};
  for (int k = 0; k < 3; k++) {
    // A segment of zero length has no direction, and a collapsed quad edge has no normal. Such an
    // axis says nothing and is passed over.
    if (axes[2 * k] == 0.0f && axes[2 * k + 1] == 0.0f) continue;
    if (Disjoint(Project(p, 4, axes[2 * k], axes[2 * k + 1]), Project(seg, 2, axes[2 * k], axes[2 * k + 1])))
      return false;
  }
  return true;
}

bool CollisionQuad::OverlapsEllipse(float cx, float cy, float rx, float ry) const {
  // A flat ellipse is its axis segment; the circle scaling below needs rx != 0.
  if (rx == 0.0f || ry == 0.0f) return OverlapsSegment(cx - rx, cy - ry, cx + rx, cy + ry);
  // Scaling x by ry / rx turns the ellipse into a circle of radius ry. With rx 20 and ry 10, k is
  // 0.5, and the quad and the centre are squeezed by the same factor, which leaves overlap
  // unchanged.
  const float k = std::fabs(ry / rx);
  float q[8];
  for (int n = 0; n < 4; n++) q[2 * n] = p[2 * n] * k, q[2 * n + 1] = p[2 * n + 1];
  const float ccx = cx * k, r = std::fabs(ry);
  float axes[4];
  // The normals are taken after the scaling because squeezing x changes the edge directions of a
  // rotated quad.
  EdgeNormals(q, axes);
  for (int n = 0; n < 2; n++) {
    const float ax = axes[2 * n], ay = axes[2 * n + 1];
    // Unit length is needed here, unlike in the other quad tests: the radius is a true distance
    // and is added straight to the projected centre.
    const float len = std::sqrt(ax * ax + ay * ay);
    if (len == 0.0f) continue;
    const float ux = ax / len, uy = ay / len;
    const Span quad = Project(q, 4, ux, uy);
    const float c = ccx * ux + cy * uy;
    if (c + r < quad.lo || c - r > quad.hi) return false;
  }
  return true;
}

bool CollisionQuad::ContainsPoint(float x, float y) const {
  float axes[4];
  EdgeNormals(p, axes);
  for (int k = 0; k < 2; k++) {
    // The point and the quad are projected on the same unnormalised axis, so the scale cancels
    // out. A point exactly on an edge counts as inside.
    const Span s = Project(p, 4, axes[2 * k], axes[2 * k + 1]);
    const float d = x * axes[2 * k] + y * axes[2 * k + 1];
    if (d < s.lo || d > s.hi) return false;
  }
  return true;
}

namespace {

// Uses the same corner order as the instance quads. The corners may come in reversed, since the
// projections take their own minimum and maximum.
CollisionQuad RectQuad(float x1, float y1, float x2, float y2) {
  CollisionQuad q;
  const float pts[8] = {x1, y1, x2, y1, x2, y2, x1, y2};
  std::copy(pts, pts + 8, q.p);
  return q;
}

}  // namespace

// Rounds both ends of the shared range to whole pixels and reports whether any pixel is left. For
// a shared range of 10.5 to 11, the instance offset gives 10 and 11, a hit; the rectangle offset
// gives 11 and 11, a miss. The test is for inequality, so callers must first establish that the
// ranges meet: a reversed range could also come out unequal.
bool Collision_WholePixelOverlap(float start1, float end1, float start2, float end2, float k) {
  const double lo = std::floor(double(std::max(start1, start2)) + k);
  const double hi = std::floor(double(std::min(end1, end2)) + 0.5);
  return lo != hi;
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

namespace {

// self collides by its skeleton: against the other's skeleton, its per-pixel
// mask, or (for any other mask kind) its box.
bool CollideSkeleton(CInstance* self, CInstance* other, bool precise) {
  // Both updates must stay ahead of the box comparison, which reads the stored edges.
  self->UpdateSkeletonMask();
  other->UpdateSkeletonMask();
  const bool compat = Collision_Compat();
  const float m = compat ? 1.0f : kEdgeInset;
  if (other->bbox_left >= self->bbox_right + m || self->bbox_left >= other->bbox_right + 1.0f ||
      other->bbox_top >= self->bbox_bottom + m || self->bbox_top >= other->bbox_bottom + 1.0f)
    return false;
  const CSprite* so = Instance_CollisionSprite(other);
  // The other instance needs a sprite with frames even when it collides by a skeleton of its own.
  if (!HasFrames(so)) return false;
  if (!precise) return true;
  const CSkeletonInstance* mine = self->GetCollisionSkeleton();
  if (mine == nullptr) return false;
  if (const CSkeletonInstance* theirs = other->GetCollisionSkeleton()) {
    return mine->CollideSkeleton(self->x, self->y, *theirs, other->x, other->y);
  }
  if (so->m_collisionKind != COLLISION_PRECISE) return true;
  const float box[4] = {other->bbox_left, other->bbox_top, other->bbox_right, other->bbox_bottom};
  return mine->CollideMask(self->x, self->y, so, box, MaskFrame(other), other->x, other->y,
                           other->image_xscale, other->image_yscale, other->image_angle);
}

}  // namespace

bool Instance_CollideInstance(CInstance* self, CInstance* other, bool refreshBoxes) {
  // Checked before anything else, so an instance never hits itself and no box is recomputed for
  // one that is gone.
  if (self == other || Gone(self) || Gone(other)) return false;
  // The instance with the skeleton is passed first, because CollideSkeleton treats its two
  // arguments differently. These paths return before refreshBoxes is considered.
  if (self->UsesSkeletonCollision()) return CollideSkeleton(self, other, true);
  if (other->UsesSkeletonCollision()) return CollideSkeleton(other, self, true);
  // When this is false the stored boxes are used even if marked dirty, so the caller must have
  // brought them up to date.
  if (refreshBoxes) {
    if ((other->instFlags & kInstFlagBBoxDirty) != 0) other->ComputeBoundingBox(true);
    if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
  }
  const bool compat = Collision_Compat();
  // Compatibility boxes store the last pixel inside, and adding 1 makes the edge exclusive. Boxes
  // 0 to 31 and 32 to 63 then miss, just as 0 to 32 and 32 to 64 do in the other mode.
  const float m = compat ? 1.0f : 0.0f;
  if (other->bbox_left >= self->bbox_right + m || self->bbox_left >= other->bbox_right + m ||
      other->bbox_top >= self->bbox_bottom + m || self->bbox_top >= other->bbox_bottom + m)
    return false;
  const CSprite* sa = Instance_CollisionSprite(self);
  const CSprite* sb = Instance_CollisionSprite(other);
  if (!HasFrames(sa) || !HasFrames(sb)) return false;
  const uint32_t ka = sa->m_collisionKind, kb = sb->m_collisionKind;
  const bool precise = ka == COLLISION_PRECISE || kb == COLLISION_PRECISE;
  const bool rotated = self->image_angle != 0.0f || other->image_angle != 0.0f;
  // For precise masks this is an early rejection ahead of the pixel test, worthwhile only when
  // something is turned. For rotated rectangles it is the real shape test, since their upright
  // boxes are larger than they are.
  if (ka == COLLISION_ROTATED_RECT || kb == COLLISION_ROTATED_RECT || (precise && rotated)) {
    CollisionQuad qa, qb;
    Instance_GetCollisionQuad(self, &qa);
    Instance_GetCollisionQuad(other, &qb);
    if (!qa.Overlaps(qb)) return false;
  }
  if (precise) {
    const PrecisePlacement a = PlacementOf(self, sa), b = PlacementOf(other, sb);
    return compat ? PreciseCollisionInstanceLegacy(a, b) : PreciseCollisionInstance(a, b);
  }
  // A plain sprite's box was already rounded when computed in this mode, so the pixel-span check
  // is left to the other mode.
  if (compat) return true;
  return Collision_WholePixelOverlap(self->bbox_left, self->bbox_right, other->bbox_left, other->bbox_right,
                                     kInstanceHalf) &&
         Collision_WholePixelOverlap(self->bbox_top, self->bbox_bottom, other->bbox_top, other->bbox_bottom,
                                     kInstanceHalf);
}

bool Instance_CollideLine(CInstance* i, float x1, float y1, float x2, float y2, bool precise) {
  i->UpdateSkeletonMask();
  const bool compat = Collision_Compat();
  const float m = compat ? 1.0f : 0.0f;
  if (std::min(x1, x2) >= i->bbox_right + m || i->bbox_left > std::max(x1, x2) ||
      std::min(y1, y2) >= i->bbox_bottom + m || i->bbox_top > std::max(y1, y2))
    return false;
  if (Gone(i)) return false;
  // The ends are swapped as pairs so that the line runs left to right, as the clipping below
  // assumes.
  if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
  // Cuts the line at the box's left edge. Only a line crossing that edge gets here, so x2 - x1 is
  // not zero. From (0, 0) to (100, 50) with the edge at 20, the start becomes (20, 10).
  if (i->bbox_left > x1) {
    y1 += (i->bbox_left - x1) * (y2 - y1) / (x2 - x1);
    x1 = i->bbox_left;
  }
  const float e = compat ? 1.0f : kEdgeInset;
  // Cuts the far end the same way, using the start as already clipped; the slope is unchanged.
  // Cutting the example at 60 gives the end (60, 30).
  if (x2 > i->bbox_right + e) {
    y2 += (i->bbox_right + e - x2) * (y2 - y1) / (x2 - x1);
    x2 = i->bbox_right + e;
  }
  // The first rejection saw the whole line. Now only the part within the box's width is left, so a
  // diagonal passing above or below a corner is dropped here.
  if (i->bbox_top > y1 && i->bbox_top > y2) return false;
  if (compat ? (y1 >= i->bbox_bottom + 1.0f && y2 >= i->bbox_bottom + 1.0f)
             : (y1 > i->bbox_bottom && y2 > i->bbox_bottom))
    return false;
  const CSprite* s = Instance_CollisionSprite(i);
  if (!HasFrames(s)) return false;
  if (s->m_collisionKind == COLLISION_ROTATED_RECT) {
    CollisionQuad q;
    Instance_GetCollisionQuad(i, &q);
    if (!q.OverlapsSegment(x1, y1, x2, y2)) return false;
  }
  // The flag comes from the box computation and covers both precise sprites and skeletons with
  // polygons, which is why the skeleton is asked first below.
  if (!precise || (i->instFlags & kInstFlagPreciseTest) == 0) return true;
  if (const CSkeletonInstance* skeleton = i->GetCollisionSkeleton()) {
    return skeleton->CollideLine(i->x, i->y, x1, y1, x2, y2);
  }
  PrecisePlacement p = PlacementOf(i, s);
  if (compat) {
    // The legacy test works from whole-pixel positions, so both the placement and the line ends
    // are rounded.
    p.x = Round(p.x), p.y = Round(p.y);
    return PreciseCollisionLineLegacy(p, Round(x1), Round(y1), Round(x2), Round(y2));
  }
  return PreciseCollisionLine(p, x1, y1, x2, y2);
}

bool Instance_CollidePoint(CInstance* i, float px, float py, bool precise) {
  i->UpdateSkeletonMask();
  const bool compat = Collision_Compat();
  const float m = compat ? 1.0f : 0.0f;
  // The left and top edges belong to the box, while the right and bottom do not: a box from 84 to
  // 116 holds 84 but not 116.
  if (px >= i->bbox_right + m || i->bbox_left > px || py >= i->bbox_bottom + m || i->bbox_top > py) return false;
  if (Gone(i)) return false;
  const CSprite* s = Instance_CollisionSprite(i);
  if (!HasFrames(s)) return false;
  if (s->m_collisionKind == COLLISION_ROTATED_RECT) {
    CollisionQuad q;
    Instance_GetCollisionQuad(i, &q);
    if (!q.ContainsPoint(px, py)) return false;
  }
  if (!precise) return true;
  // The skeleton is asked before the sprite's mask kind, because a skeletal instance need not have
  // a precise sprite mask.
  if (const CSkeletonInstance* skeleton = i->GetCollisionSkeleton()) return skeleton->CollidePoint(i->x, i->y, px, py);
  if (s->m_collisionKind != COLLISION_PRECISE) return true;
  if (compat) {
    return PreciseCollisionPointLegacy(*s, MaskFrame(i), Round(i->x), Round(i->y), i->image_xscale,
                                       i->image_yscale, i->image_angle, Round(px), Round(py));
  }
  // Outside compatibility mode only the position becomes whole, by way of TruncPos; the point
  // keeps its fraction.
  return PreciseCollisionPoint(*s, MaskFrame(i), TruncPos(i->x), TruncPos(i->y), i->image_xscale, i->image_yscale,
                               i->image_angle, px, py);
}

bool Instance_CollideRect(CInstance* i, float x1, float y1, float x2, float y2, bool precise) {
  i->UpdateSkeletonMask();
  const bool compat = Collision_Compat();
  const float m = compat ? 1.0f : 0.0f;
  // The caller may give the corners in any order. The box and pixel tests need them sorted, while
  // the quad and skeleton tests take them as given.
  const float minX = std::min(x1, x2), maxX = std::max(x1, x2), minY = std::min(y1, y2), maxY = std::max(y1, y2);
  if (minX >= i->bbox_right + m || i->bbox_left > maxX || minY >= i->bbox_bottom + m || i->bbox_top > maxY)
    return false;
  if (Gone(i)) return false;
  const CSprite* s = Instance_CollisionSprite(i);
  if (!HasFrames(s)) return false;
  if (s->m_collisionKind == COLLISION_ROTATED_RECT) {
    CollisionQuad q;
    Instance_GetCollisionQuad(i, &q);
    if (!q.Overlaps(RectQuad(x1, y1, x2, y2))) return false;
  }
  if (precise && (i->instFlags & kInstFlagPreciseTest) != 0) {
    if (const CSkeletonInstance* skeleton = i->GetCollisionSkeleton()) {
      return skeleton->CollideRect(i->x, i->y, x1, y1, x2, y2);
    }
    PrecisePlacement p = PlacementOf(i, s);
    if (compat) {
      p.x = Round(p.x), p.y = Round(p.y);
      return PreciseCollisionRectangleLegacy(p, Round(minX), Round(minY), Round(maxX), Round(maxY));
    }
    return PreciseCollisionRectangle(p, minX, minY, maxX, maxY);
  }
  if (compat) return true;
  return Collision_WholePixelOverlap(i->bbox_left, i->bbox_right, minX, maxX, kRectHalf) &&
         Collision_WholePixelOverlap(i->bbox_top, i->bbox_bottom, minY, maxY, kRectHalf);
}

bool Instance_CollideEllipse(CInstance* i, float x1, float y1, float x2, float y2, bool precise) {
  i->UpdateSkeletonMask();
  const bool compat = Collision_Compat();
  const float e = compat ? 1.0f : kEdgeInset;
  const float minX = std::min(x1, x2), maxX = std::max(x1, x2), minY = std::min(y1, y2), maxY = std::max(y1, y2);
  if (minX >= i->bbox_right + e || i->bbox_left > maxX || minY >= i->bbox_bottom + e || i->bbox_top > maxY)
    return false;
  if (Gone(i)) return false;
  // An ellipse that rounds to no width or height is treated as a rectangle. This also keeps the
  // half-sizes ax and ay below from being zero when they are divided by.
  if (Round(x1) == Round(x2) || Round(y1) == Round(y2)) return Instance_CollideRect(i, x1, y1, x2, y2, precise);
  const float rl = Round(minX), rt = Round(minY), rr = Round(maxX), rb = Round(maxY);
  const float cx = (x1 + x2) / 2.0f, cy = (y1 + y2) / 2.0f;
  // True when the centre lies within the box's columns or its rows, not necessarily inside the
  // box. The nearest part of the box is then straight across or straight up or down, where the box
  // rejection above has already decided.
  const bool centreInside =
      (cx >= i->bbox_left && cx <= i->bbox_right) || (cy >= i->bbox_top && cy <= i->bbox_bottom);
  if (!centreInside) {
    const double ecx = (double(rl) + rr) / 2.0, ecy = (double(rt) + rb) / 2.0;
    const double ax = (double(rr) - rl) / 2.0, ay = (double(rb) - rt) / 2.0;
    // Scales the offset from the centre by the half-sizes, so the ellipse becomes a unit circle
    // whose rim counts as inside. For an ellipse from -10 to 10 both ways, a corner at (8, 8)
    // gives 0.64 + 0.64 = 1.28, which is outside.
    auto inside = [&](float X, float Y) {
      const double u = (X - ecx) / ax, v = (Y - ecy) / ay;
      return u * u + v * v <= 1.0;
    };
    if (!inside(i->bbox_left, i->bbox_top) && !inside(i->bbox_left, i->bbox_bottom) &&
        !inside(i->bbox_right, i->bbox_top) && !inside(i->bbox_right, i->bbox_bottom))
      return false;
  }
  const CSprite* s = Instance_CollisionSprite(i);
  if (!HasFrames(s)) return false;
  if (s->m_collisionKind == COLLISION_ROTATED_RECT) {
    CollisionQuad q;
    Instance_GetCollisionQuad(i, &q);
    // The quad test takes the unrounded centre and radii, while the corner, skeleton and pixel
    // tests use the rounded rectangle.
    if (!q.OverlapsEllipse(cx, cy, std::fabs(x1 - x2) / 2.0f, std::fabs(y2 - y1) / 2.0f)) return false;
  }
  if (!precise || (i->instFlags & kInstFlagPreciseTest) == 0) return true;
  if (const CSkeletonInstance* skeleton = i->GetCollisionSkeleton()) {
    return skeleton->CollideEllipse(Round(i->x), Round(i->y), rl, rt, rr, rb);
  }
  PrecisePlacement p = PlacementOf(i, s);
  // Rounded in both modes here, unlike in the line and rectangle tests, to match the rounded
  // ellipse. Both modes share one pixel test.
  p.x = Round(p.x), p.y = Round(p.y);
  return PreciseCollisionEllipse(p, rl, rt, rr, rb);
}
