// Vector sprite rendering: SWF frames (display lists whose clip masks are
// drawn into the stencil buffer) and SVG frames (one shape each), the item
// matrices and colour transforms, and the anti-aliasing fringe whose width is
// held at a fixed number of screen pixels. Plain-colour shapes go through the
// mesh cache; everything else is transformed here and written to the batch.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "drawing/draw_builtins.h"
#include "drawing/sprite.h"
#include "drawing/vector_sprite.h"
#include "drawing/vector_sprite_cache.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// Twenty twips make one pixel.
constexpr float kTwipsToPixels = 0.05f;
constexpr float kGradientSquare = 1.0f / 32768.0f;  // maps -16384..16384 onto -0.5..0.5
constexpr uint32_t kAddressRepeat = 0, kAddressClamp = 1;
constexpr uint32_t kCmpEqual = 3, kCmpAlways = 8;
constexpr uint32_t kStencilKeep = 1, kStencilIncr = 7, kStencilDecr = 8;
// Runs handed to the batch hold whole triangles and whole fringe edges (6).
constexpr int32_t kBatchRun = VertexBuilder_GetMaxVertices() / 6 * 6;

const char kTooManyVerts[] = "SWF/Vector subshape has too many verts!!\n";
const char kTooManyAAVerts[] = "SWF/Vector subshape has too many aa verts!!\n";

uint8_t ClampByte(int64_t v) { return v > 254 ? 255 : v < 0 ? 0 : uint8_t(v); }

Matrix4 Translate(float x, float y, float z = 0.0f) {
  Matrix4 m;
  Matrix_Identity(&m);
  m.m[12] = x, m.m[13] = y, m.m[14] = z;
  return m;
}

Matrix4 Scale(float x, float y) {
  Matrix4 m;
  Matrix_Identity(&m);
  m.m[0] = x, m.m[5] = y;
  return m;
}

// The result applies a first and then b, with translation in elements 12 to 14. The matrix chains
// below therefore read left to right.
Matrix4 Mul(const Matrix4& a, const Matrix4& b) {
  Matrix4 out;
  Matrix_Multiply(&out, &a, &b);
  return out;
}

// A texture entry that can be drawn from now, or null.
TextureEntry* FetchTexture(int index) {
  if (index < 0 || !GR_Texture_EnsureLoaded(index, false, false, false, true)) return nullptr;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  return e && e->texture && !e->placeholder ? e : nullptr;
}

// One vertex in either format; positions already final.
struct VertexOut {
  float x, y;
  uint32_t colour;
  float u, v;
};

// Where emitted vertices go: the immediate batch (in runs) or a mesh image.
class VertexSink {
 public:
  VertexSink(bool mesh, float z, std::vector<uint8_t>* meshOut) : m_mesh(mesh), m_z(z), m_meshOut(meshOut) {}
  // A second Finish after an explicit one finds m_count at 0 and changes nothing.
  ~VertexSink() { Finish(); }

  void Begin(bool textured, GPUTexture* texture) {
    // A run has one texture and one stride. The open run must be closed before the members change,
    // because Finish reads both of them.
    if (textured != m_textured || texture != m_texture) Finish();
    m_textured = textured, m_texture = texture;
  }
  void Add(const VertexOut& v) {
    uint8_t* at = Grow();
    if (m_textured) {
      Vertex24 out{v.u, v.v, v.colour, v.x, v.y, m_z};
      std::memcpy(at, &out, sizeof out);
    } else {
      Vertex16 out{v.x, v.y, m_z, v.colour};
      std::memcpy(at, &out, sizeof out);
    }
    m_count++;
    // Closes long runs early, and only after a whole triangle, so no triangle is split between two
    // batch allocations.
    if (!m_mesh && m_count >= kBatchRun && m_count % 3 == 0) Finish();
  }
  // Hands the open run over (to the batch, or closes it in the mesh image).
  void Finish() {
    // Totals grow only here, so Written and Triangles leave out the open run until Finish has been
    // called.
    m_written += m_count;
    m_triangles += m_count / 3;
    if (!m_mesh && m_count > 0) {
      uint8_t* dst = VertexBuilder_Alloc(PR_TRIANGLELIST, m_texture, Stride(), m_count);
      if (dst) std::memcpy(dst, Scratch().data(), size_t(m_count) * Stride());
    }
    m_count = 0;
  }
  int32_t Written() const { return m_written; }
  int32_t Triangles() const { return m_triangles; }

 private:
  uint32_t Stride() const { return m_textured ? 24 : 16; }
  // The pointer is good only until the next call, since either vector may reallocate. Mesh images
  // grow by one vertex at the end, while immediate runs overwrite the scratch buffer from its
  // start.
  uint8_t* Grow() {
    if (m_mesh) {
      m_meshOut->resize(m_meshOut->size() + Stride());
      return m_meshOut->data() + m_meshOut->size() - Stride();
    }
    std::vector<uint8_t>& buf = Scratch();
    size_t at = size_t(m_count) * Stride();
    // Doubling keeps the number of reallocations low. The buffer never shrinks, and m_count, not
    // its size, says how much of it is in use.
    if (buf.size() < at + Stride()) buf.resize(std::max(at + Stride(), buf.size() * 2));
    return buf.data() + at;
  }
  // Reused by every immediate draw: no allocation per draw once grown.
  static std::vector<uint8_t>& Scratch() {
    // Shared by all sinks, so only one immediate sink may have an open run at a time.
    static std::vector<uint8_t> s;
    return s;
  }

  bool m_mesh;
  float m_z;
  std::vector<uint8_t>* m_meshOut;
  bool m_textured = false;
  GPUTexture* m_texture = nullptr;
  int32_t m_count = 0;
  int32_t m_written = 0;
  int32_t m_triangles = 0;
};

// Points through the linear part and translation of `m`; fringe points add
// the linear part applied to offset x scale. Reused scratch tables.
struct PointTables {
  std::vector<float> p, f;
};
PointTables& FillTables() {
  static PointTables t;
  return t;
}
PointTables& LineTables() {
  static PointTables t;
  return t;
}

// Reads the 2D part of the matrix only; z comes from the sink. The points vector must hold at
// least 2n floats.
void Transform(const Matrix4& m, const std::vector<float>& points, uint32_t n, std::vector<float>* out) {
  out->resize(size_t(n) * 2);
  const float* a = m.m;
  for (uint32_t i = 0; i < n; i++) {
    float x = points[2 * i], y = points[2 * i + 1];
    (*out)[2 * i] = a[0] * x + a[4] * y + a[12];
    (*out)[2 * i + 1] = a[1] * x + a[5] * y + a[13];
  }
}

void FringePoints(const Matrix4& m, const std::vector<float>& moved, const std::vector<float>& offsets, uint32_t n,
                  float scale, std::vector<float>* out) {
  out->resize(size_t(n) * 2);
  const float* a = m.m;
  for (uint32_t i = 0; i < n; i++) {
    // Only the linear part is applied, because the moved points already contain the translation.
    // Under the identity, point (10, 0) with offset (1, 0) and scale 0.5 gives (10.5, 0).
    float ox = offsets[2 * i] * scale, oy = offsets[2 * i + 1] * scale;
    (*out)[2 * i] = moved[2 * i] + a[0] * ox + a[4] * oy;
    (*out)[2 * i + 1] = moved[2 * i + 1] + a[1] * ox + a[5] * oy;
  }
}

// Fringe quads then triangles, from point tables and per-index colours.
template <class Vertex>
void EmitFringeAndTriangles(VertexSink& sink, const std::vector<uint16_t>& fringe, const std::vector<uint16_t>& tris,
                            bool antiAlias, Vertex vertex) {
  if (antiAlias)
    for (size_t e = 0; e + 1 < fringe.size(); e += 2) {
      // The edge becomes a quad of two triangles, (inner 0, inner 1, outer 0) and (outer 0, inner
      // 1, outer 1). That is six vertices per index pair; a leftover odd index is ignored.
      uint16_t i0 = fringe[e], i1 = fringe[e + 1];
      sink.Add(vertex(i0, false)), sink.Add(vertex(i1, false)), sink.Add(vertex(i0, true));
      sink.Add(vertex(i0, true)), sink.Add(vertex(i1, false)), sink.Add(vertex(i1, true));
    }
  for (uint16_t i : tris) sink.Add(vertex(i, false));
}

struct ShapeEmit {
  const VectorShape* shape;
  Matrix4 m;  // identity for meshes
  const VectorDrawContext* ctx;
  VectorColourTransform look;
  bool mesh;
};

// The texture and texture matrix of a textured fill; false when it has none.
bool FillTexture(const ShapeEmit& e, const VectorFillStyle& fill, GPUTexture** texture, Matrix4* t,
                 uint32_t* address) {
  const CSprite* sprite = e.ctx->sprite;
  // Gives null for a missing sprite or an index out of range, so the callers need just one test.
  auto entryAt = [&](int32_t index) -> TPE* {
    return sprite && index >= 0 && size_t(index) < sprite->m_tpes.size() ? sprite->m_tpes[size_t(index)] : nullptr;
  };
  if (fill.kind == VFILL_GRADIENT) {
    *address = kAddressClamp;
    // Shape points go through the fill matrix and then the gradient base, which places -16384, 0
    // and 16384 at 0, 0.5 and 1.
    Matrix4 base = Mul(fill.matrix, e.ctx->gradientBase);
    if (fill.rampTpe >= 0) {
      // The ramp shares a texture page, so 0..1 is squeezed into its rectangle. A ramp 256 wide at
      // x 64 on a 1024 page runs from 64/1024 to 319/1024; using w - 1 ends it on its own last
      // texel instead of on a neighbour.
      TPE* tpe = entryAt(fill.rampTpe);
      TextureEntry* te = tpe ? FetchTexture(TPE_Texture(tpe)) : nullptr;
      if (!te) return false;
      *texture = te->texture;
      *t = Mul(Mul(base, Scale(float(tpe->w - 1) * te->recipWidth, float(tpe->h - 1) * te->recipHeight)),
               Translate(float(tpe->x) * te->recipWidth, float(tpe->y) * te->recipHeight));
      return true;
    }
    // This ramp has a texture of its own, so 0..1 needs no further mapping.
    TextureEntry* te = FetchTexture(fill.rampTexture);
    if (!te) return false;
    *texture = te->texture;
    *t = base;
    return true;
  }
  // Bitmap fill.
  *address = (fill.bitmapKind == 1 || fill.bitmapKind == 3) ? kAddressClamp : kAddressRepeat;
  const VectorSpriteData* data = sprite ? sprite->m_vector.get() : nullptr;
  if (!data || fill.bitmapItem < 0 || size_t(fill.bitmapItem) >= data->items.size()) return false;
  const SwfItem& item = data->items[size_t(fill.bitmapItem)];
  if (item.tpe >= 0) {
    TPE* tpe = entryAt(item.tpe);
    TextureEntry* te = tpe ? FetchTexture(TPE_Texture(tpe)) : nullptr;
    // The original size is divided by below, so zero has to be refused here.
    if (!te || tpe->ow == 0 || tpe->oh == 0) return false;
    // Packed size over original size. A bitmap 200 wide stored as 100 at x 64 gives r = 0.5:
    // coordinate 200 becomes (200 + 64 / 0.5) x 0.5 = 164, which is the entry's right edge on the
    // page.
    const float r = float(tpe->w) / float(tpe->ow), s = float(tpe->h) / float(tpe->oh);
    *texture = te->texture;
    *t = Mul(Mul(fill.matrix, Translate(float(tpe->x) / r, float(tpe->y) / s)),
             Scale(r * te->recipWidth, s * te->recipHeight));
    return true;
  }
  // The fill matrix yields coordinates in texels, and the reciprocal sizes turn them into 0..1.
  TextureEntry* te = FetchTexture(item.texture);
  if (!te) return false;
  *texture = te->texture;
  *t = Mul(fill.matrix, Scale(te->recipWidth, te->recipHeight));
  return true;
}

// Subshapes are emitted in stored order, and within each one the fill comes before its line, so
// the line lies on top. The same walk serves both targets: with the identity and a mesh sink it
// builds a cache image, with the draw matrix it feeds the batch.
void EmitShape(const ShapeEmit& e, VertexSink& sink) {
  const VectorDrawContext& ctx = *e.ctx;
  PointTables& ft = FillTables();
  PointTables& lt = LineTables();
  static std::vector<uint32_t> colours;  // per point of one subshape, reused
  for (const VectorStyleGroup& g : e.shape->groups)
    for (const VectorSubshape& s : g.subshapes) {
      const VectorFillStyle* fill = s.fillStyle >= 0 ? g.fills[size_t(s.fillStyle)].get() : nullptr;
      if (fill && s.TriangleCount() > 0) {
        const uint32_t n = s.PointCount();
        if (n > kVectorMaxPoints) {
          g_pDebugConsole->Output(kTooManyVerts);
          // Leaves the whole subshape, its line included, and goes on with the next one.
          continue;
        }
        const bool fringe = ctx.antiAlias && s.FringeOffsetCount() > 0;
        if (fringe && s.FringeOffsetCount() > kVectorMaxPoints) {
          g_pDebugConsole->Output(kTooManyAAVerts);
          continue;
        }
        Transform(e.m, s.points, n, &ft.p);
        // Without offsets nf is 0, which turns the fringe off below while the triangles are still
        // drawn.
        const uint32_t nf = fringe ? std::min(n, s.FringeOffsetCount()) : 0;
        FringePoints(e.m, ft.p, s.fringeOffsets, nf, ctx.fringeScale, &ft.f);
        const bool aa = ctx.antiAlias && nf > 0;
        // A gradient that carries a colour per point needs no ramp texture, so it is treated like
        // a solid fill and can also go into a mesh.
        const bool plain = fill->kind == VFILL_SOLID || (fill->kind == VFILL_GRADIENT && !s.colours.empty());
        if (plain) {
          // Each point is transformed once here, however many triangles and fringe edges share it.
          colours.resize(n);
          for (uint32_t i = 0; i < n; i++) {
            // Points beyond the end of the colour list get 0, transparent black before the look is
            // applied.
            uint32_t c = fill->kind == VFILL_SOLID ? fill->colour : (i < s.colours.size() ? s.colours[i] : 0);
            colours[i] = Vector_TransformColour(c, e.look);
          }
          // Plain fills and lines ask for the same format and texture, so neighbouring ones stay
          // in one run.
          sink.Begin(ctx.texturedVertices, ctx.texturedVertices ? ctx.texture : nullptr);
          EmitFringeAndTriangles(sink, s.fringeEdges, s.triangles, aa, [&](uint16_t i, bool outer) {
            const std::vector<float>& src = outer ? ft.f : ft.p;
            // The outer fringe vertex keeps its colour but has alpha 0, so the edge fades out
            // across the fringe.
            uint32_t c = outer ? colours[i] & 0x00FFFFFFu : colours[i];
            return VertexOut{src[2 * i], src[2 * i + 1], c, ctx.whiteU, ctx.whiteV};
          });
        } else if (!e.mesh && (fill->kind == VFILL_GRADIENT || fill->kind == VFILL_BITMAP)) {
          GPUTexture* texture = nullptr;
          Matrix4 t;
          uint32_t address = kAddressClamp;
          if (FillTexture(e, *fill, &texture, &t, &address)) {
            RenderState().SetSamplerState(0, SS_ADDRESSU, address);
            RenderState().SetSamplerState(0, SS_ADDRESSV, address);
            uint32_t c = 0;
            // Textured fills have no colour of their own, so the vertex colour is the look applied
            // to white: multiplier plus offset for each channel. A neutral 256 + 0 clamps to 255.
            for (int k = 0; k < 4; k++) c |= uint32_t(ClampByte(int64_t(e.look.e[k]) + e.look.o[k])) << (8 * k);
            sink.Begin(true, texture);
            const float* tm = t.m;
            EmitFringeAndTriangles(sink, s.fringeEdges, s.triangles, aa, [&](uint16_t i, bool outer) {
              // Texture coordinates come from the untransformed point, moved by the same scaled
              // offset as the fringe. The texture thus continues into the fringe and does not
              // depend on where the sprite is drawn.
              float x = s.points[2 * i], y = s.points[2 * i + 1];
              if (outer) x += s.fringeOffsets[2 * i] * ctx.fringeScale, y += s.fringeOffsets[2 * i + 1] * ctx.fringeScale;
              const std::vector<float>& src = outer ? ft.f : ft.p;
              return VertexOut{src[2 * i], src[2 * i + 1], outer ? c & 0x00FFFFFFu : c,
                               tm[0] * x + tm[4] * y + tm[12], tm[1] * x + tm[5] * y + tm[13]};
            });
          }
        }
      }
      if (s.lineStyle >= 0 && s.LineTriangleCount() > 0) {
        const uint32_t n = std::min(s.LinePointCount(), kVectorMaxPoints);
        Transform(e.m, s.linePoints, n, &lt.p);
        const uint32_t nf = ctx.antiAlias ? std::min(n, s.LineFringeOffsetCount()) : 0;
        FringePoints(e.m, lt.p, s.lineFringeOffsets, nf, ctx.fringeScale, &lt.f);
        // A line style has one colour, so one transform covers all of its vertices.
        const uint32_t c = Vector_TransformColour(g.lineColours[size_t(s.lineStyle)], e.look);
        sink.Begin(ctx.texturedVertices, ctx.texturedVertices ? ctx.texture : nullptr);
        EmitFringeAndTriangles(sink, s.lineFringeEdges, s.lineTriangles, nf > 0, [&](uint16_t i, bool outer) {
          const std::vector<float>& src = outer ? lt.f : lt.p;
          return VertexOut{src[2 * i], src[2 * i + 1], outer ? c & 0x00FFFFFFu : c, ctx.whiteU, ctx.whiteV};
        });
      }
    }
}

// States the frame draws change and put back.
struct SavedStates {
  // Read on construction and put back on destruction, so each way out of a frame draw restores
  // them. DrawSwfFrame also reads the saved colour mask and depth write while clipping.
  uint32_t addressU, addressV, ref, enable, func, pass, colourMask, zwrite;
  SavedStates() {
    RenderStateManager& rs = RenderState();
    addressU = rs.GetSamplerState(0, SS_ADDRESSU), addressV = rs.GetSamplerState(0, SS_ADDRESSV);
    ref = rs.GetState(RS_STENCILREF), enable = rs.GetState(RS_STENCILENABLE);
    func = rs.GetState(RS_STENCILFUNC), pass = rs.GetState(RS_STENCILPASS);
    colourMask = rs.GetState(RS_COLORWRITEENABLE), zwrite = rs.GetState(RS_ZWRITEENABLE);
  }
  ~SavedStates() {
    RenderStateManager& rs = RenderState();
    rs.SetSamplerState(0, SS_ADDRESSU, addressU), rs.SetSamplerState(0, SS_ADDRESSV, addressV);
    rs.SetState(RS_STENCILREF, ref), rs.SetState(RS_STENCILENABLE, enable);
    rs.SetState(RS_STENCILFUNC, func), rs.SetState(RS_STENCILPASS, pass);
    rs.SetState(RS_COLORWRITEENABLE, colourMask), rs.SetState(RS_ZWRITEENABLE, zwrite);
  }
};

// Moves the origin to zero, scales, rotates and then places the sprite. The origin is given in
// pixels, so it is divided by the unit: with 0.05, origin 10 becomes -200 twips, and scaling
// brings it back to -10 pixels at scale 1.
Matrix4 SpriteMatrix(float unit, int ox, int oy, float x, float y, float xs, float ys, float angle) {
  Matrix4 rot;
  Matrix_BuildRotationZ(&rot, angle);
  return Mul(Mul(Mul(Translate(-float(ox) / unit, -float(oy) / unit), Scale(xs * unit, ys * unit)), rot),
             Translate(x, y));
}

Matrix4 GradientBase() { return Mul(Scale(kGradientSquare, kGradientSquare), Translate(0.5f, 0.5f)); }

// The white texel plain colours are drawn on, and whether vertices carry it.
void WhiteTexel(const CSprite* s, VectorDrawContext* ctx) {
  // The defaults are set first because the early return below must leave a context that is valid
  // for untextured drawing.
  ctx->texturedVertices = false;
  ctx->texture = nullptr;
  ctx->whiteU = ctx->whiteV = 0.0f;
  GPUTexture* texture = nullptr;
  if (!s->m_tpes.empty()) {
    TPE* tpe = s->m_tpes[0];
    TextureEntry* te = tpe ? FetchTexture(TPE_Texture(tpe)) : nullptr;
    if (!te) return;
    texture = te->texture;
    // Points at the top-left corner of the sprite's first texture entry, which therefore has to
    // hold a white texel there.
    ctx->whiteU = float(tpe->x) * te->recipWidth, ctx->whiteV = float(tpe->y) * te->recipHeight;
  } else {
    texture = GR_D3D_WhiteTexture;
  }
  if (!texture) return;
  // Texture coordinates are written only while a user shader is set; otherwise the smaller 16-byte
  // vertex is enough. The choice is part of the mesh key, so both formats can be cached side by
  // side.
  ctx->texturedVertices = VertexBuilder_UserShader() != nullptr;
  ctx->texture = texture;
}

void DrawShapeWith(const CSprite* s, const VectorShape* shape, const Matrix4& m, bool antiAlias, float level,
                   uint32_t colourWord, const int32_t mult[4], const int32_t add[4]) {
  VectorDrawContext ctx;
  ctx.sprite = s;
  ctx.gradientBase = GradientBase();
  ctx.antiAlias = antiAlias;
  // The 1.0 is a filler: with anti-aliasing off no fringe is emitted, and the cache uses 0
  // instead.
  ctx.fringeScale = antiAlias ? Vector_FringeScale(m, level) : 1.0f;
  WhiteTexel(s, &ctx);
  VectorShape_Render(shape, m, ctx, colourWord, mult, add);
}

// 256 stands for a factor of one, since the product is shifted right by 8.
const int32_t kNeutralMult[4] = {256, 256, 256, 256};
const int32_t kNeutralAdd[4] = {0, 0, 0, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Colours and fringe scale
// ---------------------------------------------------------------------------

uint32_t Vector_ColourWord(uint32_t colour, float alpha) {
  double a = std::floor(double(alpha) * 255.0);
  // Alpha 0.5 gives floor(127.5) = 127. NaN and negative values become 0, and values from 1 up
  // become 255, so the cast to unsigned is always in range.
  uint32_t byte = !(a == a) || a < 0.0 ? 0 : a >= 255.0 ? 255 : uint32_t(a);
  return (byte << 24) | (colour & 0xFFFFFFu);
}

VectorColourTransform Vector_EffectiveTransform(uint32_t word, const int32_t mult[4], const int32_t add[4]) {
  VectorColourTransform t;
  for (int k = 0; k < 4; k++) {
    // Adding 1 makes byte 255 an exact factor of one: (255 + 1) x 256 >> 8 = 256. Byte 127 with
    // the same multiplier gives 128, one half. The product is taken in 64 bits so that large
    // multipliers cannot overflow it.
    t.e[k] = int32_t((int64_t(((word >> (8 * k)) & 0xFF) + 1) * mult[k]) >> 8);
    t.o[k] = add[k];
  }
  return t;
}

uint32_t Vector_TransformColour(uint32_t c, const VectorColourTransform& t) {
  uint32_t out = 0;
  for (int k = 0; k < 4; k++) {
    // Scales first, then offsets, for alpha as well as colour: 200 with multiplier 128 and offset
    // 10 gives 110. The result may leave 0..255 and is clamped below.
    int64_t v = int64_t((c >> (8 * k)) & 0xFF) * t.e[k] / 256 + t.o[k];
    out |= uint32_t(ClampByte(v)) << (8 * k);
  }
  return out;
}

// Measures how many screen pixels one shape unit covers and returns the inverse times level. A
// unit covering 4 pixels gives 0.25 at level 1, and an unscaled twip gives 20, so the fringe keeps
// its width on screen at any zoom.
float Vector_FringeScale(const Matrix4& m, float level) {
  const Matrix4* wvp = GR_GetMatrixPtr(MATRIX_WORLD_VIEW_PROJECTION);
  Matrix4 p = m;
  if (wvp) p = Mul(m, *wvp);
  int vx = 0, vy = 0, vw = 1, vh = 1;
  GR_D3D_GetViewport(&vx, &vy, &vw, &vh);
  const float z = GR_GetDepth();
  auto project = [&](float x, float y, float out[2]) {
    const float* a = p.m;
    float px = a[0] * x + a[4] * y + a[8] * z + a[12];
    float py = a[1] * x + a[5] * y + a[9] * z + a[13];
    float pw = a[3] * x + a[7] * y + a[11] * z + a[15];
    // Avoids dividing by zero for a point on the eye plane.
    if (pw == 0.0f) pw = 1.0f;
    out[0] = px / pw * float(vw), out[1] = py / pw * float(vh);
  };
  float o[2], ax[2], ay[2];
  project(0, 0, o), project(1, 0, ax), project(0, 1, ay);
  float lx = std::hypot(ax[0] - o[0], ax[1] - o[1]), ly = std::hypot(ay[0] - o[0], ay[1] - o[1]);
  // Clip space is 2 wide across the viewport, hence the half. One pixel in an 800-wide view is
  // 2/800, times 800 is 2, and half of that is 1. The longer axis counts, so under uneven scaling
  // the fringe does not get too wide in the stretched direction.
  float r = std::max(lx, ly) * 0.5f;
  // A collapsed or non-finite projection falls back to a unit scale, so infinity or NaN never gets
  // into the vertices through this factor.
  return (r > 0.0f && std::isfinite(r) ? 1.0f / r : 1.0f) * level;
}

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------

int32_t VectorShape_WriteMesh(const VectorShape* shape, const VectorDrawContext& ctx,
                              const VectorColourTransform& look, std::vector<uint8_t>* out) {
  // A mesh sink appends to the vector, so leftovers would end up at the front of the image.
  out->clear();
  ShapeEmit e{shape, {}, &ctx, look, true};
  Matrix_Identity(&e.m);
  // Identity matrix and depth 0 keep the mesh free of any placement, so one buffer can serve draws
  // at different positions and depths.
  VertexSink sink(true, 0.0f, out);
  EmitShape(e, sink);
  // Written does not count the open run, so the run has to be closed before the total is read.
  sink.Finish();
  return sink.Written();
}

int32_t VectorShape_Render(const VectorShape* shape, const Matrix4& m, const VectorDrawContext& ctx,
                           uint32_t colourWord, const int32_t mult[4], const int32_t add[4]) {
  const VectorColourTransform look = Vector_EffectiveTransform(colourWord, mult, add);
  if (VectorMeshCache_GetLimit() > 0 && !shape->textured) {
    // The const is cast away because the lookup may attach a variant table to the shape. A null
    // result is no error; the shape is then emitted directly below.
    if (MeshEntry* mesh = VectorMeshCache_Lookup(const_cast<VectorShape*>(shape), ctx, look)) {
      if (mesh->vertexCount > 0) {
        // Meshes are built at z 0; the draw depth of this draw moves them.
        Matrix4 world;
        GR_GetMatrix(MATRIX_WORLD, &world);
        // Mesh points go through the sprite matrix, then the depth shift, then the world matrix
        // that was in force.
        GR_SetMatrix(MATRIX_WORLD, Mul(Mul(m, Translate(0, 0, GR_GetDepth())), world));
        // Vertices still waiting in the batch were issued earlier, so they go out before this
        // direct draw and the drawing order holds.
        VertexBuilder_Flush();
        GR_D3D_SetTexture(0, ctx.texturedVertices ? ctx.texture : nullptr);
        GR_D3D_DrawVertices(PR_TRIANGLELIST, mesh->vertexCount, 0, uint32_t(mesh->stride), mesh->buffer.buffer.get());
        GR_SetMatrix(MATRIX_WORLD, world);
      }
      // An empty mesh also returns here, with 0 triangles, and does not fall through to the
      // immediate path.
      return mesh->vertexCount / 3;
    }
  }
  ShapeEmit e{shape, m, &ctx, look, false};
  int32_t triangles = 0;
  {
    // The matrix is applied on the CPU in this path, and the current depth is written into the
    // vertices.
    VertexSink sink(false, GR_GetDepth(), nullptr);
    EmitShape(e, sink);
    sink.Finish();
    triangles = sink.Triangles();
  }
  return triangles;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

void CSprite::DrawSwfItem(const SwfDisplayItem& d, const Matrix4& spriteMatrix, uint32_t colourWord, bool antiAlias) {
  // Items that are hidden, out of range or not shapes are skipped silently; frames may list them.
  if (!d.drawn || !m_vector || d.item < 0 || size_t(d.item) >= m_vector->items.size()) return;
  const SwfItem& item = m_vector->items[size_t(d.item)];
  if (item.kind != SWF_ITEM_SHAPE || !item.shape) return;
  DrawShapeWith(this, item.shape.get(), Mul(d.matrix, spriteMatrix), antiAlias, Graphics_SwfAALevel(), colourWord,
                d.mult, d.add);
}

void CSprite::DrawSwfFrame(int64_t frame, int xorigin, int yorigin, float x, float y, float xscale, float yscale,
                           float angle, uint32_t colour, float alpha) {
  if (!m_vector || m_vector->kind != SPRITE_SWF || m_vector->frames.empty()) return;
  // Taken before any state is changed, since the lambdas below use it to switch colour and depth
  // writes back on.
  SavedStates saved;
  RenderStateManager& rs = RenderState();
  const Matrix4 sm = SpriteMatrix(kTwipsToPixels, xorigin, yorigin, x, y, xscale, yscale, angle);
  const SwfFrame& f = m_vector->frames[size_t(WrapFrame(frame, int(m_vector->frames.size())))];
  const uint32_t word = Vector_ColourWord(colour, alpha);
  const bool aa = Graphics_SwfAA();

  // Masks now open. A pixel's stencil value counts the masks covering it, so content shows where
  // the value equals the number open. This relies on the stencil reading 0 where the frame starts.
  std::vector<const SwfDisplayItem*> masks;
  masks.reserve(f.items.size());
  // The shape changes the stencil wherever it is drawn and leaves colour and depth untouched.
  auto writeMaskOnly = [&](uint32_t pass) {
    rs.SetState(RS_STENCILFUNC, kCmpAlways);
    rs.SetState(RS_STENCILPASS, pass);
    rs.SetState(RS_COLORWRITEENABLE, 0);
    rs.SetState(RS_ZWRITEENABLE, 0);
  };
  auto drawOnlyInside = [&] {
    rs.SetState(RS_STENCILFUNC, kCmpEqual);
    rs.SetState(RS_STENCILPASS, kStencilKeep);
    rs.SetState(RS_COLORWRITEENABLE, saved.colourMask);
    rs.SetState(RS_ZWRITEENABLE, saved.zwrite);
  };
  // Draws the mask again with decrement to undo its increment, with anti-aliasing off as on
  // opening, so that the same pixels are hit. It runs before the mask leaves the list, hence
  // size() - 1 as the new reference.
  auto closeMask = [&](const SwfDisplayItem* m) {
    writeMaskOnly(kStencilDecr);
    DrawSwfItem(*m, sm, word, false);
    rs.SetState(RS_STENCILREF, uint32_t(masks.size()) - 1);
    drawOnlyInside();
  };
  for (const SwfDisplayItem& d : f.items) {
    for (size_t i = 0; i < masks.size();) {
      // A mask covers items up to and including its clipDepth: with clipDepth 5, items at depth 5
      // are clipped and one at depth 6 closes it first.
      if (masks[i]->clipDepth < d.depth) {
        closeMask(masks[i]);
        // The index is not advanced, because the next mask has moved into this slot.
        masks.erase(masks.begin() + ptrdiff_t(i));
      } else {
        i++;
      }
    }
    const bool isMask = d.clipDepth > 0;
    if (isMask) {
      masks.push_back(&d);
      rs.SetState(RS_STENCILENABLE, 1);
      writeMaskOnly(kStencilIncr);
    }
    // With no mask open the stencil test goes off, so the item is drawn unclipped.
    if (masks.empty()) rs.SetState(RS_STENCILENABLE, 0);
    // Masks are drawn without a fringe: its transparent outer pixels would still raise the stencil
    // and widen the clip area.
    DrawSwfItem(d, sm, word, isMask ? false : aa);
    if (isMask) {
      // Set after the mask is drawn. With two nested masks the reference is 2, so later items show
      // only where both overlap.
      rs.SetState(RS_STENCILREF, uint32_t(masks.size()));
      drawOnlyInside();
    }
  }
  // Masks reaching past the last item are undone as well, which brings the stencil back to its
  // starting values for the next draw.
  while (!masks.empty()) {
    closeMask(masks.back());
    masks.pop_back();
  }
}

void CSprite::DrawSvgFrame(int frame, int xorigin, int yorigin, float x, float y, float xscale, float yscale,
                           float angle, uint32_t colour, float alpha) {
  if (!m_vector || m_vector->kind != SPRITE_SVG || m_vector->frameShapes.empty()) return;
  if (frame < 0 || size_t(frame) >= m_vector->frameShapes.size()) return;
  const int32_t index = m_vector->frameShapes[size_t(frame)];
  if (index < 0 || size_t(index) >= m_vector->shapes.size()) return;
  SavedStates saved;
  // A unit of 1 means SVG shapes are already in pixels, so the origin needs no conversion.
  const Matrix4 sm = SpriteMatrix(1.0f, xorigin, yorigin, x, y, xscale, yscale, angle);
  DrawShapeWith(this, m_vector->shapes[size_t(index)].get(), sm, Graphics_SvgAA(), Graphics_SvgAALevel(),
                Vector_ColourWord(colour, alpha), kNeutralMult, kNeutralAdd);
}

void CSprite::DrawVectorFrame(int64_t subimg, int xorigin, int yorigin, float x, float y, float xscale, float yscale,
                              float angle, uint32_t colour, float alpha) {
  // The SWF path gets the raw frame number because it wraps against its own frame list; the SVG
  // path refuses out-of-range numbers, so its frame is wrapped here.
  if (m_type == SPRITE_SWF)
    DrawSwfFrame(subimg, xorigin, yorigin, x, y, xscale, yscale, angle, colour, alpha);
  else if (m_type == SPRITE_SVG)
    DrawSvgFrame(WrapFrame(subimg, m_numFrames), xorigin, yorigin, x, y, xscale, yscale, angle, colour, alpha);
}

void CSprite::DrawVectorTiled(int64_t subimg, float x, float y, float xscale, float yscale, bool htiled, bool vtiled,
                              float areaLeft, float areaTop, float areaWidth, float areaHeight, uint32_t colour,
                              float alpha) {
  // A zero scale would make the tile size 0, which is a divisor in the tile count.
  if (xscale == 0.0f || yscale == 0.0f) return;
  const float tw = std::fabs(xscale) * float(m_width), th = std::fabs(yscale) * float(m_height);
  float ox = float(m_xorigin) * xscale, oy = float(m_yorigin) * yscale;
  // A mirrored sprite reaches to the other side of its origin. With width 100, origin 20 and scale
  // -1, the left edge lies 80 before the position: -20 + 100.
  if (ox < 0) ox += tw;
  if (oy < 0) oy += th;
  auto first = [](float pos, float regionStart, float origin, float tile) {
    float s = pos - regionStart - origin;
    // Wraps the offset into 0..tile; the second fmod handles negative input. Position 130 with
    // tile 50 and region start 0 gives 30, and stepping back one tile starts the row at -20, so no
    // gap is left at the region's edge.
    if (tile > 0 && (s < 0 || s >= tile)) s = std::fmod(std::fmod(s, tile) + tile, tile);
    return origin + regionStart + (s > 0 ? s - tile : s);
  };
  const float fx = first(x, htiled ? areaLeft : 0.0f, ox, tw);
  const float fy = first(y, vtiled ? areaTop : 0.0f, oy, th);
  // Counts stay bounded: a tile under a thousandth of the region would ask
  // for millions of draws of a whole shape.
  auto count = [](bool tiled, float region, float tile) -> int64_t {
    if (!tiled) return 1;
    // The extra tile makes up for starting before the region. Region 100 with tile 50 gives 3, and
    // tiles from -20 then reach 130.
    double n = std::ceil(double(region) / double(tile)) + 1.0;
    // NaN and values below 1 fall back to a single tile.
    return !(n == n) || n < 1.0 ? 1 : int64_t(std::min(n, 4096.0));
  };
  const int64_t across = count(htiled, areaWidth, tw), down = count(vtiled, areaHeight, th);
  // An untiled direction draws its one tile at the given position.
  const float startX = htiled ? fx : x, startY = vtiled ? fy : y;
  // The steps use the absolute tile size, so mirrored sprites also run left to right and top to
  // bottom.
  for (int64_t row = 0; row < down; row++)
    for (int64_t col = 0; col < across; col++)
      DrawVectorFrame(subimg, m_xorigin, m_yorigin, startX + float(col) * tw, startY + float(row) * th, xscale,
                      yscale, 0.0f, colour, alpha);
}
