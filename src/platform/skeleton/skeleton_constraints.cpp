// Constraints: inverse kinematics over one or two bones, transform
// constraints copying a target's transform (world or local, absolute or
// relative), and path constraints placing a chain of bones along a path
// attachment's cubic curves.
#include <algorithm>
#include <cmath>

#include "platform/skeleton/skeleton.h"

namespace skel {

namespace {
constexpr float kPi = 3.14159265358979323846f;
constexpr float kPi2 = kPi * 2;
constexpr float kDegRad = kPi / 180.0f;
constexpr float kRadDeg = 180.0f / kPi;
// Lengths and distances below this count as zero, so they are neither divided by nor used to find
// a direction.
constexpr float kEpsilon = 0.00001f;

// Corrects by one turn at most, enough for the difference of two atan2 results, which stays within
// two turns of pi either way. 3.5 becomes about -2.78.
float WrapRadians(float r) {
  if (r > kPi) return r - kPi2;
  if (r < -kPi) return r + kPi2;
  return r;
}
// One turn at most, like WrapRadians: 270 becomes -90, but 630 becomes 270. WrapDegreesFully
// handles larger angles.
float WrapDegrees(float r) {
  if (r > 180) return r - 360;
  if (r < -180) return r + 360;
  return r;
}
// Any angle in degrees brought into [-180, 180].
float WrapDegreesFully(float r) {
  // Infinity and NaN pass through unchanged. For the rest whole turns are removed in one step: 400
  // rounds to one turn and gives 40.
  if (!std::isfinite(r)) return r;
  return r - std::round(r / 360) * 360;
}

// Rotates a bone's world matrix by r radians.
void RotateWorld(Bone& bone, float r) {
  float cs = std::cos(r), sn = std::sin(r);
  // The old values are copied first because each new one needs two of them. The world position is
  // not touched, so the bone turns about its own origin.
  float a = bone.a, b = bone.b, c = bone.c, d = bone.d;
  bone.a = cs * a - sn * c;
  bone.b = cs * b - sn * d;
  bone.c = sn * a + cs * c;
  bone.d = sn * b + cs * d;
}

// ------------------------------------------------------------------- IK
void IkOneBone(const Skeleton& sk, Bone& bone, float targetX, float targetY, bool compress, bool stretch, bool uniform,
               float alpha) {
  float pa, pb, pc, pd, pwx, pwy;
  bone.ParentFrame(sk, pa, pb, pc, pd, pwx, pwy);
  // Starts from minus the bone's present rotation, so that the angle found below ends up as a
  // change from it, which alpha can scale.
  float rotationIK = -bone.ashearX - bone.arotation, tx, ty;
  switch (bone.data->mode) {
    case TransformMode::OnlyTranslation:
      // Here the parent's axes play no part, so the aim is taken directly in world space.
      tx = targetX - bone.worldX;
      ty = targetY - bone.worldY;
      break;
    case TransformMode::NoRotationOrReflection: {
      // The parent's rotation is not inherited: aim in a frame without it.
      float s = pa * pa + pc * pc;
      // The absolute determinant drops any reflection. The parent's second axis is then rebuilt at
      // a right angle to its first, and the default case goes on with that frame.
      s = s > 0 ? std::fabs(pa * pd - pb * pc) / s : 0;
      float sx = sk.scaleX, sy = sk.EffectiveScaleY();
      float sa = sx != 0 ? pa / sx : 0, sc = sy != 0 ? pc / sy : 0;
      pb = -sc * s * sx;
      pd = sa * s * sy;
      // The bone does not inherit the parent's angle, so it is added back to the angle measured in
      // the parent's frame.
      rotationIK += std::atan2(sc, sa) * kRadDeg;
      [[fallthrough]];
    }
    default: {
      float x = targetX - pwx, y = targetY - pwy;
      float det = pa * pd - pb * pc;
      // A parent flattened to a line or point cannot be inverted; the bone stays as it is.
      if (det == 0) return;
      // Carries the target through the inverse of the parent's matrix, then measures it from the
      // bone's own origin.
      tx = (x * pd - y * pb) / det - bone.ax;
      ty = (y * pa - x * pc) / det - bone.ay;
    }
  }
  rotationIK += std::atan2(ty, tx) * kRadDeg;
  // A negative x scale makes the bone point backwards, so it needs half a turn more to face the
  // target.
  if (bone.ascaleX < 0) rotationIK += 180;
  rotationIK = WrapDegrees(rotationIK);
  float sx = bone.ascaleX, sy = bone.ascaleY;
  if (compress || stretch) {
    // These modes ignore the parent's scale, so length and distance are compared in world units
    // instead of the parent's.
    if (bone.data->mode == TransformMode::NoScale || bone.data->mode == TransformMode::NoScaleOrReflection) {
      tx = targetX - bone.worldX;
      ty = targetY - bone.worldY;
    }
    float b = bone.data->length * sx, dd = std::sqrt(tx * tx + ty * ty);
    if (b > 0.0001f && ((compress && dd < b) || (stretch && dd > b))) {
      // The scale moves towards an exact fit by alpha. A length of 100 with the target at 150 and
      // alpha 0.5 gives 1.25. The same factor goes to y when uniform is set.
      float s = (dd / b - 1) * alpha + 1;
      sx *= s;
      if (uniform) sy *= s;
    }
  }
  bone.UpdateWorldTransform(sk, bone.ax, bone.ay, bone.arotation + rotationIK * alpha, sx, sy, bone.ashearX,
                            bone.ashearY);
}

void IkTwoBones(const Skeleton& sk, Bone& parent, Bone& child, float targetX, float targetY, int bendDir, bool stretch,
                bool uniform, float softness, float alpha) {
  // psx and psy lose their signs below for the geometry, while sx and sy keep the signed scale
  // that is written back at the end.
  float px = parent.ax, py = parent.ay, psx = parent.ascaleX, psy = parent.ascaleY, sx = psx, sy = psy;
  float csx = child.ascaleX;
  // Reflections are taken out and put back as 180° turns.
  int os1, os2, s2;
  if (psx < 0) {
    psx = -psx;
    os1 = 180;
    s2 = -1;
  } else {
    os1 = 0;
    s2 = 1;
  }
  if (psy < 0) {
    psy = -psy;
    s2 = -s2;
  }
  if (csx < 0) {
    csx = -csx;
    os2 = 180;
  } else {
    os2 = 0;
  }
  float cx = child.ax, cy, cwx, cwy, a = parent.a, b = parent.b, c = parent.c, d = parent.d;
  bool u = std::fabs(psx - psy) <= 0.0001f;  // parent scaled uniformly
  if (!u || stretch) {
    // With stretch or uneven scale the child's y offset is set to 0, which puts it on the parent's
    // x axis. The solutions below rely on that, and this cy is also written to the child.
    cy = 0;
    cwx = a * cx + parent.worldX;
    cwy = c * cx + parent.worldY;
  } else {
    cy = child.ay;
    cwx = a * cx + b * cy + parent.worldX;
    cwy = c * cx + d * cy + parent.worldY;
  }
  float ppx, ppy;
  // Reuses a to d for the frame the parent itself lives in. The child's world position above
  // needed the parent's own matrix, so it has to be worked out before this call.
  parent.ParentFrame(sk, a, b, c, d, ppx, ppy);
  float det = a * d - b * c;
  if (det == 0) return;
  float id = 1 / det, x = cwx - ppx, y = cwy - ppy;
  // The child's origin as seen from the parent's, in that frame. Its distance l1 is the first link
  // of the chain.
  float dx = (x * d - y * b) * id - px, dy = (y * a - x * c) * id - py;
  // l2 carries the child's own scale but not yet the parent's, which each of the two solutions
  // applies in its own way.
  float l1 = std::sqrt(dx * dx + dy * dy), l2 = child.data->length * csx, a1, a2;
  if (l1 < 0.0001f) {
    // The child sits on the parent's origin: only the parent can aim.
    IkOneBone(sk, parent, targetX, targetY, false, stretch, false, alpha);
    // Rotation 0 lines the child up with the direction the parent has just taken.
    child.UpdateWorldTransform(sk, cx, cy, 0, child.ascaleX, child.ascaleY, child.ashearX, child.ashearY);
    return;
  }
  x = targetX - ppx;
  y = targetY - ppy;
  // The target goes through the same inverse as the child's origin, so both are measured from the
  // parent in one frame.
  float tx = (x * d - y * b) * id - px, ty = (y * a - x * c) * id - py;
  float dd = tx * tx + ty * ty;
  if (softness != 0) {
    // Near full reach the target is pulled in along a curve, so the chain
    // slows into straightness instead of snapping.
    softness *= psx * (csx + 1) * 0.5f;
    // sd is how far the target has entered the soft zone, which starts softness short of full
    // reach. With links of 50 and 50, softness 20 and unit scales, a target at 90 gives sd = 10.
    float td = std::sqrt(dd), sd = td - l1 - l2 * psx + softness;
    if (sd > 0 && td > 0) {
      float p = std::min(1.0f, sd / (softness * 2)) - 1;
      // In that example p goes from -0.75 to 1.25 / 90, so the target is pulled in from 90 to
      // 88.75. Full reach of 100 comes at a distance of 120 and is held beyond it.
      p = (sd - softness * (1 - p * p)) / td;
      tx -= p * tx;
      ty -= p * ty;
      dd = tx * tx + ty * ty;
    }
  }
  if (u) {
    l2 *= psx;
    // Law of cosines for the bend at the child, where 1 means straight. Links of 50 and 50 with a
    // squared distance of 5000 give 0, a right angle.
    float cosine = (dd - l1 * l1 - l2 * l2) / (2 * l1 * l2);
    // The target is too near for the links to meet it, so the child folds back by half a turn.
    if (cosine < -1) {
      cosine = -1;
      a2 = kPi * bendDir;
    } else if (cosine > 1) {
      cosine = 1;
      a2 = 0;
      if (stretch) {
        // Beyond reach the parent's x scale makes up the gap: a distance of 150 over links
        // totalling 100 gives 1.5 at full alpha. The child's offset and length grow with it.
        a = (std::sqrt(dd) / (l1 + l2) - 1) * alpha + 1;
        sx *= a;
        if (uniform) sy *= a;
      }
    } else {
      // The sign of bendDir decides to which side of the line to the target the joint bends.
      a2 = std::acos(cosine) * bendDir;
    }
    // a and b place the chain's tip as if the parent pointed along x. The angle from there to the
    // target is the turn the parent needs.
    a = l1 + l2 * cosine;
    b = l2 * std::sin(a2);
    a1 = std::atan2(ty * a - tx * b, tx * a + ty * b);
  } else {
    // Non-uniform parent scale: the child's reach is an ellipse.
    a = psx * l2;
    b = psy * l2;
    float aa = a * a, bb = b * b, ta = std::atan2(ty, tx);
    // The tip lies on the ellipse and at the target's distance from the parent. Combining both
    // gives a quadratic, c2 r² + c1 r + c = 0, where r is the tip's distance along the parent's x
    // axis.
    c = bb * l1 * l1 + aa * dd - aa * bb;
    float c1 = -2 * bb * l1, c2 = bb - aa;
    d = c1 * c1 - 4 * c2 * c;
    bool solved = false;
    if (d >= 0) {
      float q = std::sqrt(d);
      // q takes the sign of c1, so the sum below adds two values of like sign and loses no
      // precision. The second root then follows from c / q.
      if (c1 < 0) q = -q;
      q = -(c1 + q) * 0.5f;
      float r0 = q / c2, r1 = c / q;
      float r = std::fabs(r0) < std::fabs(r1) ? r0 : r1;
      // Without this the square root below would be taken of a negative number; the fallback for
      // unreachable targets takes over instead.
      if (r * r <= dd) {
        y = std::sqrt(dd - r * r) * bendDir;
        a1 = ta - std::atan2(y, r);
        // Dividing by the parent's scales turns the direction seen on the ellipse into the angle
        // the child needs before that scaling.
        a2 = std::atan2(y / psy, (r - l1) / psx);
        solved = true;
      }
    }
    if (!solved) {
      // Out of reach: the nearest or farthest point of the ellipse.
      float minAngle = kPi, minX = l1 - a, minDist = minX * minX, minY = 0;
      float maxAngle = 0, maxX = l1 + a, maxDist = maxX * maxX, maxY = 0;
      // The cosine at which the distance to the ellipse has a further turning point. Outside -1 to
      // 1 there is none, and the two ends stand.
      c = -a * l1 / (aa - bb);
      if (c >= -1 && c <= 1) {
        c = std::acos(c);
        x = a * std::cos(c) + l1;
        y = b * std::sin(c);
        d = x * x + y * y;
        if (d < minDist) {
          minAngle = c;
          minDist = d;
          minX = x;
          minY = y;
        }
        if (d > maxDist) {
          maxAngle = c;
          maxDist = d;
          maxX = x;
          maxY = y;
        }
      }
      // Compares the squared distance with the middle of the two squared extremes, to choose
      // between folding in and reaching out.
      if (dd <= (minDist + maxDist) * 0.5f) {
        a1 = ta - std::atan2(minY * bendDir, minX);
        a2 = minAngle * bendDir;
      } else {
        a1 = ta - std::atan2(maxY * bendDir, maxX);
        a2 = maxAngle * bendDir;
      }
    }
  }
  // The child's offset may point away from the parent's x axis by this angle. The parent turns
  // that much less and the child that much more, so the chain still meets the target.
  float os = std::atan2(cy, cx) * s2;
  float rotation = parent.arotation;
  // The angle becomes a change from the present rotation, wrapped so that a partial alpha turns
  // the short way.
  a1 = WrapDegrees((a1 - os) * kRadDeg + os1 - rotation);
  // The parent goes first, because the child's world transform builds on it. Both its shears are
  // written as 0, matching the right-angled axes assumed above.
  parent.UpdateWorldTransform(sk, px, py, rotation + a1 * alpha, sx, sy, 0, 0);
  rotation = child.arotation;
  a2 = WrapDegrees(((a2 + os) * kRadDeg - child.ashearX) * s2 + os2 - rotation);
  child.UpdateWorldTransform(sk, cx, cy, rotation + a2 * alpha, child.ascaleX, child.ascaleY, child.ashearX,
                             child.ashearY);
}

// -------------------------------------------------------------- path
void AddBeforePosition(float p, const float* temp, int i, float* out, int o) {
  // p is negative here, so the point lands behind the start on the line through the first control.
  // From x = 10 along +x, p = -4 gives 6.
  float x1 = temp[i], y1 = temp[i + 1], dx = temp[i + 2] - x1, dy = temp[i + 3] - y1, r = std::atan2(dy, dx);
  out[o] = x1 + p * std::cos(r);
  out[o + 1] = y1 + p * std::sin(r);
  out[o + 2] = r;
}

void AddAfterPosition(float p, const float* temp, int i, float* out, int o) {
  // temp holds the last control and then the end point, the reverse of AddBeforePosition, so the
  // direction runs forwards out of the path and p is the overshoot.
  float x1 = temp[i + 2], y1 = temp[i + 3], dx = x1 - temp[i], dy = y1 - temp[i + 1], r = std::atan2(dy, dx);
  out[o] = x1 + p * std::cos(r);
  out[o + 1] = y1 + p * std::sin(r);
  out[o + 2] = r;
}

void AddCurvePosition(float p, float x1, float y1, float cx1, float cy1, float cx2, float cy2, float x2, float y2,
                      float* out, int o, bool tangents) {
  // At the very start the answer is the first point. The comparison is false for NaN, hence the
  // extra test. The rotation is written even if tangents is false.
  if (p < kEpsilon || std::isnan(p)) {
    out[o] = x1;
    out[o + 1] = y1;
    out[o + 2] = std::atan2(cy1 - y1, cx1 - x1);
    return;
  }
  float tt = p * p, ttt = tt * p, u = 1 - p, uu = u * u, uuu = uu * u;
  float ut = u * p, ut3 = ut * 3, uut3 = u * ut3, utt3 = ut3 * p;
  // Weights of a cubic Bézier: at p = 0.5 they are 1/8, 3/8, 3/8 and 1/8. p is the curve's
  // parameter, not a distance.
  float x = x1 * uuu + cx1 * uut3 + cx2 * utt3 + x2 * ttt, y = y1 * uuu + cy1 * uut3 + cy2 * utt3 + y2 * ttt;
  out[o] = x;
  out[o + 1] = y;
  if (tangents) {
    // Direction from the point on the quadratic of the first three control
    // points (de Casteljau's second level) to the curve point.
    if (p < 0.001f)
      out[o + 2] = std::atan2(cy1 - y1, cx1 - x1);
    else
      out[o + 2] = std::atan2(y - (y1 * uu + cy1 * ut * 2 + cy2 * tt), x - (x1 * uu + cx1 * ut * 2 + cx2 * tt));
  }
}

// Index of the first entry of lengths[0..n) at or above p, with p made the
// fraction within that entry's span. n - 1 when p lies beyond all.
// Lengths along a cubic bezier (x1 y1 cx1 cy1 cx2 cy2 x2 y2) at `steps`
// even steps of its parameter, summed from the start: lengths[k] is the
// length up to (k + 1) / steps. Forward differencing: each step's offset
// follows from the last by two constant-rate changes.
void BezierStepLengths(const float* p, int steps, float* lengths) {
  const float n = static_cast<float>(steps);
  const float x1 = p[0], y1 = p[1], cx1 = p[2], cy1 = p[3], cx2 = p[4], cy2 = p[5], x2 = p[6], y2 = p[7];
  const float tmpx = (x1 - cx1 * 2 + cx2) * (3 / (n * n)), tmpy = (y1 - cy1 * 2 + cy2) * (3 / (n * n));
  const float dddfx = ((cx1 - cx2) * 3 - x1 + x2) * (6 / (n * n * n));
  const float dddfy = ((cy1 - cy2) * 3 - y1 + y2) * (6 / (n * n * n));
  float ddfx = tmpx * 2 + dddfx, ddfy = tmpy * 2 + dddfy;
  float dfx = (cx1 - x1) * (3 / n) + tmpx + dddfx * 0.16666667f;
  float dfy = (cy1 - y1) * (3 / n) + tmpy + dddfy * 0.16666667f;
  // Lengths are those of straight chords between steps, so more steps follow a bent curve more
  // closely. Points at 0, 1, 2 and 3 on a line with four steps give 0.75, 1.5, 2.25 and 3.
  float length = std::sqrt(dfx * dfx + dfy * dfy);
  lengths[0] = length;
  for (int k = 1; k < steps; ++k) {
    // The first difference takes the second before the second is advanced; swapping the two would
    // shift the whole curve by a step.
    dfx += ddfx;
    dfy += ddfy;
    ddfx += dddfx;
    ddfy += dddfy;
    length += std::sqrt(dfx * dfx + dfy * dfy);
    lengths[k] = length;
  }
}

// lengths holds running totals, n at least 1. With 10, 30, 60 and p = 40 it returns 2 and sets p
// to 10 / 30. The caller's p is overwritten, and beyond the last total the fraction exceeds 1.
int FindSpan(const float* lengths, int n, float& p) {
  int i = 0;
  while (i < n - 1 && p > lengths[i]) ++i;
  float prev = i == 0 ? 0 : lengths[i - 1], span = lengths[i] - prev;
  // A span without length gives 0, its start, instead of a division by zero.
  p = span > 0 ? (p - prev) / span : 0;
  return i;
}

}  // namespace

// Resets the values that timelines may change. Offsets, modes and the other settings are read from
// data on each update and need no reset.
void Constraint::SetToSetupPose() {
  const ConstraintData& d = *data;
  mix = d.mix;
  softness = d.softness;
  bendDirection = d.bendDirection;
  compress = d.compress;
  stretch = d.stretch;
  mixRotate = d.mixRotate;
  mixX = d.mixX;
  mixY = d.mixY;
  mixScaleX = d.mixScaleX;
  mixScaleY = d.mixScaleY;
  mixShearY = d.mixShearY;
  position = d.position;
  spacing = d.spacing;
}

void Constraint::Update(const Skeleton& sk) {
  switch (data->kind) {
    case ConstraintKind::Ik: UpdateIk(sk); break;
    case ConstraintKind::Transform: UpdateTransform(sk); break;
    case ConstraintKind::Path: UpdatePath(sk); break;
  }
}

void Constraint::UpdateIk(const Skeleton& sk) {
  // No mix or no target leaves the bones as they are, as does any count of bones other than one or
  // two.
  if (mix == 0 || !target) return;
  if (bones.size() == 1)
    IkOneBone(sk, *bones[0], target->worldX, target->worldY, compress, stretch, data->uniform, mix);
  else if (bones.size() == 2)
    IkTwoBones(sk, *bones[0], *bones[1], target->worldX, target->worldY, bendDirection, stretch, data->uniform,
               softness, mix);
}

void Constraint::UpdateTransform(const Skeleton& sk) {
  if (mixRotate == 0 && mixX == 0 && mixY == 0 && mixScaleX == 0 && mixScaleY == 0 && mixShearY == 0) return;
  if (!target) return;
  const ConstraintData& cd = *data;
  const Bone& t = *target;
  // The local variant computes new local values and builds the world transform from them. The
  // world variant further down edits the world matrix and has to recover the local values
  // afterwards.
  if (cd.local) {
    for (Bone* bone : bones) {
      float rotation, x, y, scaleX, scaleY, shearY;
      if (cd.relative) {
        rotation = bone->arotation + (t.arotation + cd.offsetRotation) * mixRotate;
        x = bone->ax + (t.ax + cd.offsetX) * mixX;
        y = bone->ay + (t.ay + cd.offsetY) * mixY;
        // Relative scale multiplies: a target scale of 1.5 without offset at mix 0.5 gives a
        // factor of 1.25, and a target scale of 1 changes nothing.
        scaleX = bone->ascaleX * ((t.ascaleX - 1 + cd.offsetScaleX) * mixScaleX + 1);
        scaleY = bone->ascaleY * ((t.ascaleY - 1 + cd.offsetScaleY) * mixScaleY + 1);
        shearY = bone->ashearY + (t.ashearY + cd.offsetShearY) * mixShearY;
      } else {
        rotation = bone->arotation;
        // Wrapping the difference makes the mix turn the short way. From 170 to -170 the raw
        // difference of -340 becomes 20, so a mix of 0.5 gives 180.
        if (mixRotate != 0) rotation += WrapDegreesFully(t.arotation - rotation + cd.offsetRotation) * mixRotate;
        x = bone->ax + (t.ax - bone->ax + cd.offsetX) * mixX;
        y = bone->ay + (t.ay - bone->ay + cd.offsetY) * mixY;
        scaleX = bone->ascaleX + (t.ascaleX - bone->ascaleX + cd.offsetScaleX) * mixScaleX;
        scaleY = bone->ascaleY + (t.ascaleY - bone->ascaleY + cd.offsetScaleY) * mixScaleY;
        shearY = bone->ashearY;
        if (mixShearY != 0) shearY += WrapDegreesFully(t.ashearY - shearY + cd.offsetShearY) * mixShearY;
      }
      bone->UpdateWorldTransform(sk, x, y, rotation, scaleX, scaleY, bone->ashearX, shearY);
    }
    return;
  }
  float ta = t.a, tb = t.b, tc = t.c, td = t.d;
  // A reflected target turns the other way.
  float degRadReflect = ta * td - tb * tc > 0 ? kDegRad : -kDegRad;
  float offsetRotation = cd.offsetRotation * degRadReflect, offsetShearY = cd.offsetShearY * degRadReflect;
  bool translate = mixX != 0 || mixY != 0;
  for (Bone* bone : bones) {
    if (mixRotate != 0) {
      // In relative mode the target's own angle is added to the bone; otherwise the bone's angle
      // is taken off, which leaves the turn needed to match the target.
      float r = std::atan2(tc, ta) + offsetRotation;
      if (!cd.relative) r -= std::atan2(bone->c, bone->a);
      RotateWorld(*bone, WrapRadians(r) * mixRotate);
    }
    if (translate) {
      float wx, wy;
      // The offset is in the target's own space, so it turns and scales along with the target.
      t.LocalToWorld(cd.offsetX, cd.offsetY, wx, wy);
      if (cd.relative) {
        bone->worldX += wx * mixX;
        bone->worldY += wy * mixY;
      } else {
        bone->worldX += (wx - bone->worldX) * mixX;
        bone->worldY += (wy - bone->worldY) * mixY;
      }
    }
    if (mixScaleX != 0) {
      float ts = std::sqrt(ta * ta + tc * tc), s;
      if (cd.relative) {
        s = (ts - 1 + cd.offsetScaleX) * mixScaleX + 1;
      } else {
        s = std::sqrt(bone->a * bone->a + bone->c * bone->c);
        // s turns from a length into a factor. A bone at 2 with a target at 3 and mix 0.5 gives
        // 2.5 / 2 = 1.25. A zero axis stays zero.
        if (s != 0) s = (s + (ts - s + cd.offsetScaleX) * mixScaleX) / s;
      }
      bone->a *= s;
      bone->c *= s;
    }
    if (mixScaleY != 0) {
      float ts = std::sqrt(tb * tb + td * td), s;
      if (cd.relative) {
        s = (ts - 1 + cd.offsetScaleY) * mixScaleY + 1;
      } else {
        s = std::sqrt(bone->b * bone->b + bone->d * bone->d);
        if (s != 0) s = (s + (ts - s + cd.offsetScaleY) * mixScaleY) / s;
      }
      bone->b *= s;
      bone->d *= s;
    }
    if (mixShearY > 0) {
      // Shear comes last because it is measured against the x axis that the steps above may have
      // turned. The y axis gets a new direction while its length is kept.
      float b = bone->b, d = bone->d, by = std::atan2(d, b), r;
      if (cd.relative) {
        r = WrapRadians(std::atan2(td, tb) - std::atan2(tc, ta));
        // Without shear the y axis stands a quarter turn from the x axis, so that much is taken
        // off to leave the target's shear alone.
        r = by + (r - kPi / 2 + offsetShearY) * mixShearY;
      } else {
        // Compares the angle between the axes on the target with the same angle on the bone; the
        // difference is what the bone lacks.
        r = WrapRadians(std::atan2(td, tb) - std::atan2(tc, ta) - (by - std::atan2(bone->c, bone->a)));
        r = by + (r + offsetShearY) * mixShearY;
      }
      float s = std::sqrt(b * b + d * d);
      bone->b = std::cos(r) * s;
      bone->d = std::sin(r) * s;
    }
    // The steps above wrote world values directly, so the applied ones have to be brought back in
    // line before anything reads them.
    bone->UpdateAppliedTransform(sk);
  }
}

void Constraint::UpdatePath(const Skeleton& sk) {
  if (!targetSlot || !targetSlot->attachment || targetSlot->attachment->type != AttachmentType::Path) return;
  if (mixRotate == 0 && mixX == 0 && mixY == 0) return;
  const auto& path = *static_cast<const PathAttachment*>(targetSlot->attachment);
  const ConstraintData& cd = *data;
  bool tangents = cd.rotateMode == RotateMode::Tangent, scale = cd.rotateMode == RotateMode::ChainScale;
  // Bones in the other modes aim at the position after their own, so the last one needs an extra
  // position to aim at. Tangent mode takes its direction from the curve.
  int boneCount = static_cast<int>(bones.size()), spacesCount = tangents ? boneCount : boneCount + 1;
  spaces.assign(spacesCount, 0);
  if (scale) lengths.assign(boneCount, 0);
  // Each bone's world length along its x axis.
  auto worldLength = [](const Bone& b) {
    float x = b.data->length * b.a, y = b.data->length * b.c;
    return std::sqrt(x * x + y * y);
  };
  switch (cd.spacingMode) {
    case SpacingMode::Percent:
      if (scale)
        for (int i = 0; i < spacesCount - 1; ++i)
          lengths[i] = bones[i]->data->length < kEpsilon ? 0 : worldLength(*bones[i]);
      // The first space stays 0 in every spacing mode, which puts the first bone exactly at the
      // start position.
      std::fill(spaces.begin() + 1, spaces.end(), spacing);
      break;
    case SpacingMode::Proportional: {
      float sum = 0;
      for (int i = 0; i < spacesCount - 1;) {
        const Bone& bone = *bones[i];
        if (bone.data->length < kEpsilon) {
          if (scale) lengths[i] = 0;
          // Moves i on within the expression: the length above belongs to bone i, the space to the
          // gap after it.
          spaces[++i] = spacing;
        } else {
          float length = worldLength(bone);
          if (scale) lengths[i] = length;
          spaces[++i] = length;
          sum += length;
        }
      }
      if (sum > 0) {
        // Together with the multiplier in ComputePathPositions this spreads the gaps over the path
        // by bone length. World lengths 30 and 60 with three spaces and spacing 1 become 1 and 2,
        // then a third and two thirds of the path.
        sum = spacesCount / sum * spacing;
        for (int i = 1; i < spacesCount; ++i) spaces[i] *= sum;
      }
      break;
    }
    default: {
      bool lengthSpacing = cd.spacingMode == SpacingMode::Length;
      for (int i = 0; i < spacesCount - 1;) {
        const Bone& bone = *bones[i];
        float setupLength = bone.data->length;
        if (setupLength < kEpsilon) {
          if (scale) lengths[i] = 0;
          spaces[++i] = spacing;
        } else {
          float length = worldLength(bone);
          if (scale) lengths[i] = length;
          // The space follows the bone's present scale. A setup length of 50 drawn at 100 with
          // spacing 10 gives 120 in Length mode and 20 otherwise.
          spaces[++i] = (lengthSpacing ? setupLength + spacing : spacing) * length / setupLength;
        }
      }
    }
  }
  ComputePathPositions(path, spacesCount, tangents);
  // Positions come back empty when the path has too few curves or lengths; the bones then keep
  // their pose.
  if (positions.empty()) return;
  float boneX = positions[0], boneY = positions[1], offsetRotation = cd.offsetRotation;
  bool tip;
  if (offsetRotation == 0) {
    tip = cd.rotateMode == RotateMode::Chain;
  } else {
    // Any offset rotation turns tip following off, so the bones go back to the positions on the
    // path. The sign flips when the path's bone is reflected.
    tip = false;
    const Bone& p = *targetSlot->bone;
    offsetRotation *= p.a * p.d - p.b * p.c > 0 ? kDegRad : -kDegRad;
  }
  // p points at the position after bone i's own, so p - 1 is the rotation stored for bone i.
  for (int i = 0, p = 3; i < boneCount; ++i, p += 3) {
    Bone& bone = *bones[i];
    bone.worldX += (boneX - bone.worldX) * mixX;
    bone.worldY += (boneY - bone.worldY) * mixY;
    float x = positions[p], y = positions[p + 1], dx = x - boneX, dy = y - boneY;
    if (scale) {
      float length = lengths[i];
      if (length >= kEpsilon) {
        // Scales the bone to span the gap to the next position: length 50 over a gap of 75 gives
        // 1.5. It is blended by mixRotate, not by a scale mix.
        float s = (std::sqrt(dx * dx + dy * dy) / length - 1) * mixRotate + 1;
        bone.a *= s;
        bone.c *= s;
      }
    }
    boneX = x;
    boneY = y;
    if (mixRotate > 0) {
      float a = bone.a, c = bone.c, r;
      // Where the gap to the next position is zero there is no direction to measure, so the branch
      // after this one reads the rotation that ComputePathPositions stores for such gaps.
      if (tangents) r = positions[p - 1];
      else if (spaces[i + 1] < kEpsilon) r = positions[p + 2];
      else r = std::atan2(dy, dx);
      r -= std::atan2(c, a);
      if (tip) {
        // A chain's tip lands where the rotated bone ends, not on the path.
        float cs = std::cos(r), sn = std::sin(r), length = bone.data->length;
        // boneX already holds the next path position. At full mix it becomes the end of the turned
        // bone, where the next bone then starts; smaller mixes lie between the two.
        boneX += (length * (cs * a - sn * c) - dx) * mixRotate;
        boneY += (length * (sn * a + cs * c) - dy) * mixRotate;
      } else {
        r += offsetRotation;
      }
      RotateWorld(bone, WrapRadians(r) * mixRotate);
    }
    bone.UpdateAppliedTransform(sk);
  }
}

// Fills positions with x, y, rotation per space along the path: spaces are
// distances from the previous position (the first from the start position).
void Constraint::ComputePathPositions(const PathAttachment& path, int spacesCount, bool tangents) {
  const Slot& slot = *targetSlot;
  float pos = position;
  // The two extra floats let UpdatePath read a next x and y after the last bone in tangent mode,
  // which has no extra position.
  positions.assign(static_cast<size_t>(spacesCount) * 3 + 2, 0);
  float* out = positions.data();
  bool closed = path.closed;
  // Six floats per point: the control before it, the point and the control after it. At this stage
  // curveCount is therefore the number of points.
  int verticesLength = path.worldVerticesLength, curveCount = verticesLength / 6;
  constexpr int kNone = -1, kBefore = -2, kAfter = -3;
  // Remembers which vertices world holds, so that neighbouring positions on the same curve do not
  // compute them again.
  int prevCurve = kNone;
  // An open path needs one curve (eight values past its leading control
  // point); a closed one a point and its two controls.
  if (curveCount < (closed ? 1 : 2)) {
    positions.clear();
    return;
  }
  // Turns spaces into distances along the path: a share of the whole, a share divided by the
  // number of spaces, or a plain distance.
  auto multiplierFor = [&](float pathLength) {
    switch (data->spacingMode) {
      case SpacingMode::Percent: return pathLength;
      case SpacingMode::Proportional: return pathLength / spacesCount;
      default: return 1.0f;
    }
  };

  if (!path.constantSpeed) {
    // In this branch curveCount becomes the index of the last curve, not a count: three points on
    // an open path give 1. Hence the + 1 in the call to FindSpan.
    curveCount -= closed ? 1 : 2;
    if (static_cast<int>(path.lengths.size()) <= curveCount) {
      positions.clear();
      return;
    }
    const float* pathLengths = path.lengths.data();
    // The stored lengths are running totals, so the last one is the length of the whole path.
    float pathLength = pathLengths[curveCount];
    if (data->positionMode == PositionMode::Percent) pos *= pathLength;
    float multiplier = multiplierFor(pathLength);
    world.assign(8, 0);
    for (int i = 0, o = 0, curve = 0; i < spacesCount; ++i, o += 3) {
      float space = spaces[i] * multiplier;
      pos += space;
      float p = pos;
      if (closed) {
        // fmod keeps the sign, so a negative remainder gets one length added. On a path of 100,
        // -30 becomes 70 and 250 becomes 50.
        p = pathLength > 0 ? std::fmod(p, pathLength) : 0;
        if (p < 0) p += pathLength;
        curve = 0;
      } else if (p < 0) {
        if (prevCurve != kBefore) {
          prevCurve = kBefore;
          // Loads the first point and the control after it, skipping the control in front.
          path.ComputeWorldVertices(slot, 2, 4, world.data(), 0, 2);
        }
        AddBeforePosition(p, world.data(), 0, out, o);
        continue;
      } else if (p > pathLength) {
        if (prevCurve != kAfter) {
          prevCurve = kAfter;
          // Loads the last point's leading control and the point itself, the order
          // AddAfterPosition expects.
          path.ComputeWorldVertices(slot, verticesLength - 6, 4, world.data(), 0, 2);
        }
        AddAfterPosition(p - pathLength, world.data(), 0, out, o);
        continue;
      }
      curve = FindSpan(pathLengths, curveCount + 1, p);
      if (curve != prevCurve) {
        prevCurve = curve;
        // The closing curve wraps around the array: the last point and its trailing control,
        // followed by the leading control and point of the first set.
        if (closed && curve == curveCount) {
          path.ComputeWorldVertices(slot, verticesLength - 4, 4, world.data(), 0, 2);
          path.ComputeWorldVertices(slot, 0, 4, world.data(), 4, 2);
        } else {
          path.ComputeWorldVertices(slot, curve * 6 + 2, 8, world.data(), 0, 2);
        }
      }
      const float* w = world.data();
      // The fraction of the curve's length serves directly as the curve parameter, so spacing
      // within a curve is uneven. The rotation is also wanted for zero gaps, where UpdatePath
      // falls back on it.
      AddCurvePosition(p, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], out, o, tangents || (i > 0 && space < kEpsilon));
    }
    return;
  }

  // World vertices: the curves' points and controls from the first point on;
  // a closed path repeats its first point at the end.
  if (closed) {
    // Two points make 12 floats, which become 14: ten from the first point on, the first point's
    // leading control, then the first point again. That is six per curve plus a closing point.
    verticesLength += 2;
    world.assign(verticesLength, 0);
    path.ComputeWorldVertices(slot, 2, verticesLength - 4, world.data(), 0, 2);
    path.ComputeWorldVertices(slot, 0, 2, world.data(), verticesLength - 4, 2);
    world[verticesLength - 2] = world[0];
    world[verticesLength - 1] = world[1];
  } else {
    curveCount--;
    // Leaves out the controls before the first point and after the last. Here curveCount is a true
    // count: three points give two curves and 14 floats.
    verticesLength -= 4;
    world.assign(verticesLength, 0);
    path.ComputeWorldVertices(slot, 2, verticesLength, world.data(), 0, 2);
  }

  // Curve lengths by forward differencing over four steps each.
  curves.assign(curveCount, 0);
  float pathLength = 0;
  float x1 = 0, y1 = 0, cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0, x2 = 0, y2 = 0;
  for (int i = 0, w = 2; i < curveCount; ++i, w += 6) {
    float steps[4];
    BezierStepLengths(&world[w - 2], 4, steps);
    // The last of the four totals is the full length of the curve; curves keeps the running sum
    // that FindSpan needs.
    pathLength += steps[3];
    curves[i] = pathLength;
  }

  // A percent position can be scaled only now, once the length of the whole path is known.
  if (data->positionMode == PositionMode::Percent) pos *= pathLength;
  float multiplier = multiplierFor(pathLength);
  float segments[10] = {};
  float curveLength = 0;
  for (int i = 0, o = 0, curve = 0, segment = 0; i < spacesCount; ++i, o += 3) {
    float space = spaces[i] * multiplier;
    pos += space;
    float p = pos;
    if (closed) {
      p = pathLength > 0 ? std::fmod(p, pathLength) : 0;
      if (p < 0) p += pathLength;
      curve = 0;
    } else if (p < 0) {
      AddBeforePosition(p, world.data(), 0, out, o);
      continue;
    } else if (p > pathLength) {
      AddAfterPosition(p - pathLength, world.data(), verticesLength - 4, out, o);
      continue;
    }
    curve = FindSpan(curves.data(), curveCount, p);

    // Lengths of ten even steps along this curve, so positions move at
    // constant speed rather than constant curve parameter.
    if (curve != prevCurve) {
      // The measured steps are kept until a position falls on another curve, so several positions
      // on one curve share them.
      prevCurve = curve;
      int ii = curve * 6;
      x1 = world[ii];
      y1 = world[ii + 1];
      cx1 = world[ii + 2];
      cy1 = world[ii + 3];
      cx2 = world[ii + 4];
      cy2 = world[ii + 5];
      x2 = world[ii + 6];
      y2 = world[ii + 7];
      BezierStepLengths(&world[ii], 10, segments);
      curveLength = segments[9];
      segment = 0;
    }
    // The fraction came from the four-step lengths; multiplying by the ten-step length makes it a
    // distance that fits segments.
    p *= curveLength;
    segment = FindSpan(segments, 10, p);
    // Step index plus fraction, over ten steps, gives the parameter: step 3 with a fraction of 0.5
    // becomes 0.35.
    AddCurvePosition((segment + p) * 0.1f, x1, y1, cx1, cy1, cx2, cy2, x2, y2, out, o,
                     tangents || (i > 0 && space < kEpsilon));
  }
}

// --------------------------------------------------------------- timelines
ConstraintTimeline::ConstraintTimeline(Kind k, int frameCount, int e, int c) : CurveTimeline(k, frameCount, e), constraint(c) {}

void ConstraintTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float alpha, MixBlend blend,
                               MixDirection direction) const {
  if (constraint < 0 || constraint >= static_cast<int>(sk.constraints.size()) || frames.empty()) return;
  Constraint& c = *sk.constraints[constraint];
  if (!c.active) return;
  const ConstraintData& d = *c.data;
  // The values this timeline drives, with their setup values.
  float* props[6] = {};
  float setups[6] = {};
  int count = 0;
  // The order of the add calls matters: the index of each value is also the curve index passed to
  // CurveValue, so it has to match the order in the frames.
  auto add = [&](float& p, float s) {
    props[count] = &p;
    setups[count++] = s;
  };
  switch (kind) {
    case Kind::IkConstraint: add(c.mix, d.mix); add(c.softness, d.softness); break;
    case Kind::TransformConstraint:
      add(c.mixRotate, d.mixRotate); add(c.mixX, d.mixX); add(c.mixY, d.mixY);
      add(c.mixScaleX, d.mixScaleX); add(c.mixScaleY, d.mixScaleY); add(c.mixShearY, d.mixShearY);
      break;
    case Kind::PathPosition: add(c.position, d.position); break;
    case Kind::PathSpacing: add(c.spacing, d.spacing); break;
    case Kind::PathMix: add(c.mixRotate, d.mixRotate); add(c.mixX, d.mixX); add(c.mixY, d.mixY); break;
    default: return;
  }
  bool ik = kind == Kind::IkConstraint;
  // These three are switches, so they are set whole, whatever alpha is.
  auto setupFlags = [&]() {
    c.bendDirection = d.bendDirection;
    c.compress = d.compress;
    c.stretch = d.stretch;
  };
  // Before the first key Setup restores the setup values and First moves towards them by alpha.
  // Other blends leave the constraint as it was.
  if (time < frames[0]) {
    if (blend == MixBlend::Setup) {
      for (int i = 0; i < count; ++i) *props[i] = setups[i];
      if (ik) setupFlags();
    } else if (blend == MixBlend::First) {
      for (int i = 0; i < count; ++i) *props[i] += (setups[i] - *props[i]) * alpha;
      if (ik) setupFlags();
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    float v = CurveValue(time, i);
    // Setup blends from the setup value, so 0.2 towards 1 at alpha 0.5 gives 0.6 whatever was
    // there before. Other blends start from the present value, so earlier timelines still count.
    if (blend == MixBlend::Setup) *props[i] = setups[i] + (v - setups[i]) * alpha;
    else *props[i] += (v - *props[i]) * alpha;
  }
  if (!ik) return;
  // Bend direction, compress and stretch do not blend: they switch at keys.
  if (blend == MixBlend::Setup && direction == MixDirection::Out) {
    setupFlags();
  } else if (blend == MixBlend::Setup || direction == MixDirection::In) {
    int frame = 0;
    // Finds the last key at or before the time; each key takes entries floats and starts with its
    // time. When mixing out under another blend this is not reached and the switches stay.
    for (int i = 1; i < FrameCount() && frames[static_cast<size_t>(i) * entries] <= time; ++i) frame = i;
    const float* f = &frames[static_cast<size_t>(frame) * entries];
    // Zero counts as the positive direction, so bendDirection is 1 or -1 here and the solver
    // always gets a side to bend to.
    c.bendDirection = f[3] < 0 ? -1 : 1;
    c.compress = f[4] != 0;
    c.stretch = f[5] != 0;
  }
}

}  // namespace skel
