// Vector sprite payload writers (see vector_payload.h).
#include "packer/vector_payload.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace packer {
namespace {

// Serialises vector sprite descriptions into payload bytes and builds simple shapes to put in
// them. Both payload functions append to one byte vector through a Words object, working down from
// shapes to groups, fills and subshapes. Nothing is patched afterwards, so the order of the calls
// is the format. The geometry functions write no bytes: they fill in structures that a caller then
// places in a description.
class Words {
 public:
  explicit Words(std::vector<uint8_t>* out) : m_out(out) {}
  void U32(uint32_t v) {
    for (int i = 0; i < 4; i++) m_out->push_back(uint8_t(v >> (8 * i)));
  }
  void S32(int32_t v) { U32(uint32_t(v)); }
  void F32(float f) {
    uint32_t v;
    // Copies the bit pattern; a cast to uint32_t would convert the number and drop its fraction.
    std::memcpy(&v, &f, 4);
    U32(v);
  }
  void Matrix(const VecMatrix& m) {
    for (float f : m.v) F32(f);
  }
  void Padded(const std::vector<uint8_t>& bytes) {
    // The padding goes by the size of the whole output, which works because everything before
    // these bytes is a multiple of four long. Five bytes take eight; empty input adds nothing.
    m_out->insert(m_out->end(), bytes.begin(), bytes.end());
    while (m_out->size() % 4) m_out->push_back(0);
  }

 private:
  std::vector<uint8_t>* m_out;
};

void WriteFill(Words& w, const VecFill& f, bool svg, int32_t version) {
  w.S32(f.kind);
  if (f.kind == 1) {
    w.U32(f.colour);
  } else if (f.kind == 2) {
    w.S32(f.gradientKind);
    if (svg || version >= 8) w.S32(f.rampTpe);
    w.Matrix(f.matrix);
    w.U32(uint32_t(f.stops.size()));
    for (auto& [ratio, colour] : f.stops) w.S32(ratio), w.U32(colour);
  } else if (f.kind == 3) {
    w.S32(f.bitmapKind);
    w.S32(f.bitmapId);
    w.Matrix(f.matrix);
  }
}

void WriteSubshape(Words& w, const VecSubshape& s, bool svg, int32_t version) {
  // Counts are in elements while the arrays are flat, so each array must hold whole pairs or
  // triples: eight point floats give a count of 4.
  w.U32(0);
  w.S32(s.fill);
  w.S32(s.line);
  w.U32(uint32_t(s.points.size() / 2));
  w.U32(uint32_t(s.colours.size()));
  w.U32(uint32_t(s.edges.size() / 2));
  w.U32(uint32_t(s.triangles.size() / 3));
  w.U32(uint32_t(s.linePoints.size() / 2));
  w.U32(uint32_t(s.lineTriangles.size() / 3));
  // The same flags gate the counts here and the arrays below, so both appear or neither does.
  const bool fringes = svg || version >= 5, lineFringes = svg || version >= 6;
  if (fringes) w.U32(uint32_t(s.fringeEdges.size() / 2)), w.U32(uint32_t(s.fringeOffsets.size() / 2));
  if (lineFringes) w.U32(uint32_t(s.lineFringeEdges.size() / 2)), w.U32(uint32_t(s.lineFringeOffsets.size() / 2));
  for (float f : s.points) w.F32(f);
  for (uint32_t c : s.colours) w.U32(c);
  for (uint32_t i : s.edges) w.U32(i);
  for (uint32_t i : s.triangles) w.U32(i);
  for (float f : s.linePoints) w.F32(f);
  for (uint32_t i : s.lineTriangles) w.U32(i);
  if (fringes) {
    for (uint32_t i : s.fringeEdges) w.U32(i);
    for (float f : s.fringeOffsets) w.F32(f);
  }
  if (lineFringes) {
    for (uint32_t i : s.lineFringeEdges) w.U32(i);
    for (float f : s.lineFringeOffsets) w.F32(f);
  }
}

void WriteShape(Words& w, const VecShape& s, bool svg, int32_t version) {
  w.F32(s.left), w.F32(s.right), w.F32(s.top), w.F32(s.bottom);
  w.U32(uint32_t(s.groups.size()));
  for (const VecGroup& g : s.groups) {
    w.U32(uint32_t(g.fills.size()));
    w.U32(uint32_t(g.lineColours.size()));
    w.U32(uint32_t(g.subshapes.size()));
    for (const VecFill& f : g.fills) WriteFill(w, f, svg, version);
    for (uint32_t c : g.lineColours) w.U32(c);
    for (const VecSubshape& sub : g.subshapes) WriteSubshape(w, sub, svg, version);
  }
}

// Writes no mask count; both callers put it in their header. The length word is the unpadded size,
// so a five byte mask writes 5 and then eight bytes.
void WriteMasks(Words& w, const std::vector<std::vector<uint8_t>>& masks) {
  for (const auto& m : masks) {
    w.U32(uint32_t(m.size()));
    w.Padded(m);
  }
}

}  // namespace

std::vector<uint8_t> Vector_WriteSwfPayload(const SwfPayloadDesc& d) {
  std::vector<uint8_t> out;
  Words w(&out);
  const uint32_t j = uint32_t(d.jpegTables.size());
  if (d.version == 4) {
    w.U32(j);
  } else {
    // The top bit marks the form with a version word after the length: five table bytes at version
    // 8 give 0x80000005, then 8.
    w.U32(j | 0x80000000u);
    w.S32(d.version);
  }
  if (j) w.Padded(d.jpegTables);
  w.U32(uint32_t(d.items.size()));
  for (const SwfItemDesc& item : d.items) {
    w.S32(item.kind);
    w.S32(item.id);
    if (item.kind == 1) {
      WriteShape(w, item.shape, false, d.version);
    } else if (item.kind == 2) {
      const SwfBitmapDesc& b = item.bitmap;
      w.S32(b.kind), w.S32(b.width), w.S32(b.height);
      if (d.version >= 8) {
        w.S32(b.tpe);
      } else {
        // Three sizes come first, then the blocks joined and padded once: blocks of 3, 2 and 0
        // bytes take eight bytes together.
        for (const auto& block : b.blocks) w.U32(uint32_t(block.size()));
        std::vector<uint8_t> all;
        for (const auto& block : b.blocks) all.insert(all.end(), block.begin(), block.end());
        w.Padded(all);
      }
    }
  }
  w.U32(0);
  w.U32(uint32_t(d.frames.size()));
  for (float f : d.bounds) w.F32(f);
  w.U32(uint32_t(d.masks.size()));
  w.S32(d.width), w.S32(d.height);
  for (const SwfFrameDesc& f : d.frames) {
    w.U32(uint32_t(f.items.size()));
    for (float b : f.bounds) w.F32(b);
    for (const SwfPlacement& p : f.items) {
      w.U32(p.drawn ? 1 : 0), w.S32(p.item), w.S32(p.depth), w.S32(p.clipDepth);
      // Written as blue, green, red, alpha, while the arrays run red, green, blue, alpha.
      w.S32(p.mult[2]), w.S32(p.mult[1]), w.S32(p.mult[0]), w.S32(p.mult[3]);
      w.S32(p.add[2]), w.S32(p.add[1]), w.S32(p.add[0]), w.S32(p.add[3]);
      for (float b : p.bounds) w.F32(b);
      w.Matrix(p.matrix);
    }
  }
  WriteMasks(w, d.masks);
  return out;
}

std::vector<uint8_t> Vector_WriteSvgPayload(const SvgPayloadDesc& d) {
  std::vector<uint8_t> out;
  Words w(&out);
  // Below 4 neither the frame list nor a shape count is written, so the description must hold
  // exactly one shape.
  if (d.word >= 4) {
    w.U32(uint32_t(d.frames.size()));
    for (int32_t f : d.frames) w.S32(f);
    w.U32(uint32_t(d.shapes.size()));
  }
  for (const VecShape& s : d.shapes) WriteShape(w, s, true, 8);
  w.U32(uint32_t(d.masks.size()));
  w.S32(d.width), w.S32(d.height);
  WriteMasks(w, d.masks);
  return out;
}

VecSubshape Vec_ConvexPolygon(const std::vector<float>& corners, int32_t fill, float fringe) {
  VecSubshape s;
  s.fill = fill;
  s.points = corners;
  const uint32_t n = uint32_t(corners.size() / 2);
  // A square gives 0 1 2 and 0 2 3. Testing i + 1 < n avoids the unsigned wrap of n - 1 when there
  // are no corners.
  for (uint32_t i = 1; i + 1 < n; i++) s.triangles.insert(s.triangles.end(), {0, i, i + 1});
  for (uint32_t i = 0; i < n; i++) s.edges.insert(s.edges.end(), {i, (i + 1) % n});
  if (fringe > 0 && n >= 3) {
    // Which side is outside depends on the winding; the centroid tells.
    float cx = 0, cy = 0;
    for (uint32_t i = 0; i < n; i++) cx += corners[2 * i], cy += corners[2 * i + 1];
    cx /= float(n), cy /= float(n);
    for (uint32_t i = 0; i < n; i++) {
      s.fringeEdges.insert(s.fringeEdges.end(), {i, (i + 1) % n});
      // The corner moves so that both of its sides move out by `fringe`.
      const uint32_t p = (i + n - 1) % n, q = (i + 1) % n;
      float x = corners[2 * i], y = corners[2 * i + 1];
      auto outward = [&](float ax, float ay, float bx, float by, float* nx, float* ny) {
        // A repeated corner makes a side of zero length, which gets a zero normal instead of a
        // division by zero.
        float dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
        *nx = len > 0 ? dy / len : 0, *ny = len > 0 ? -dx / len : 0;
        float mx = (ax + bx) / 2 - cx, my = (ay + by) / 2 - cy;
        if (*nx * mx + *ny * my < 0) *nx = -*nx, *ny = -*ny;
      };
      float n1x, n1y, n2x, n2y;
      outward(corners[2 * p], corners[2 * p + 1], x, y, &n1x, &n1y);
      outward(x, y, corners[2 * q], corners[2 * q + 1], &n2x, &n2y);
      // The summed normals projected on either one give dot, so dividing by it moves each side out
      // by exactly the fringe. Normals (0, -1) and (-1, 0) with fringe 2 give dot 1 and offset
      // (-2, -2). Nearly opposite normals would make the quotient explode, hence the fallback.
      float bx = n1x + n2x, by = n1y + n2y, dot = 1 + n1x * n2x + n1y * n2y;
      float k = dot > 1e-6f ? fringe / dot : fringe;
      s.fringeOffsets.insert(s.fringeOffsets.end(), {bx * k, by * k});
    }
  }
  return s;
}

VecSubshape Vec_Rectangle(float x0, float y0, float x1, float y1, int32_t fill, float fringe) {
  return Vec_ConvexPolygon({x0, y0, x1, y0, x1, y1, x0, y1}, fill, fringe);
}

VecFill Vec_Solid(uint32_t colour) {
  VecFill f;
  f.kind = 1;
  f.colour = colour;
  return f;
}

VecShape Vec_Shape(std::vector<VecFill> fills, std::vector<VecSubshape> subshapes) {
  VecShape s;
  bool first = true;
  for (const VecSubshape& sub : subshapes)
    for (size_t i = 0; i + 1 < sub.points.size(); i += 2) {
      float x = sub.points[i], y = sub.points[i + 1];
      // The first point seeds the bounds; otherwise the default zeros would stretch a shape lying
      // away from the origin. Without points they stay zero.
      if (first) s.left = s.right = x, s.top = s.bottom = y, first = false;
      s.left = std::min(s.left, x), s.right = std::max(s.right, x);
      s.top = std::min(s.top, y), s.bottom = std::max(s.bottom, y);
    }
  VecGroup g;
  g.fills = std::move(fills);
  g.subshapes = std::move(subshapes);
  s.groups.push_back(std::move(g));
  return s;
}

}  // namespace packer
