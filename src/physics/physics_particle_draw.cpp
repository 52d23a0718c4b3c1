// Particle quads into the immediate batch.
#include "physics/physics_particle_draw.h"

#include <algorithm>
#include <cmath>

#include "drawing/sprite.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "physics/physics_particles.h"

namespace {

// Below this many radians a quad is not turned.
constexpr float kTurnThreshold = 0.001f;

// Called twice per particle by Physics_DrawParticles, once to count and once to draw. Both passes
// must agree, since the count sizes the vertex requests. The zombie bit is masked off first, so it
// neither selects nor excludes a particle.
bool Chosen(const CParticleSolver& solver, size_t i, uint32_t typeMask, int32_t category) {
  const uint32_t flags = solver.Flags()[i] & ~kParticleZombie;
  if (flags != 0 && (flags & typeMask) == 0) return false;
  return category == 0 || solver.Categories()[i] == category;
}

// The particle's colour with the corner number in the lowest bits of red and
// blue when corner-id coding is on.
void ParticleCorners(const ParticleColour& c, uint32_t out[4]) {
  const uint32_t w = uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
  if (!GR_Draw_CornerId()) {
    out[0] = out[1] = out[2] = out[3] = w;
    return;
  }
  // Clears bit 0 (red's lowest) and bit 16 (blue's lowest) so the corner number can go there: its
  // low bit into red, its high bit into blue. Corner 2 sets only 0x10000, corner 3 sets both.
  const uint32_t base = w & 0xFFFEFFFEu;
  out[0] = base;
  out[1] = base | 1u;
  out[2] = base | 0x10000u;
  out[3] = base | 0x10001u;
}

}  // namespace

int32_t Physics_DrawParticles(const CParticleSolver& solver, float scale, uint32_t typeMask, int32_t category,
                              const CSprite* sprite, int32_t frame, const ParticleDrawStyle& style) {
  // Written as a negated comparison so that a NaN scale is refused along with zero and negative
  // ones; positions are divided by it below.
  if (sprite == nullptr || sprite->m_numFrames <= 0 || !(scale > 0.0f)) return 0;
  const TPE* tpe = sprite->FrameTPE(CSprite::WrapFrame(frame, sprite->m_numFrames));
  if (tpe == nullptr) return 0;
  TextureEntry* page = GR_Texture_Get(TPE_Texture(tpe), false, false, false, true);
  if (page == nullptr || page->texture == nullptr) return 0;
  const size_t n = static_cast<size_t>(solver.Count());
  size_t chosen = 0;
  for (size_t i = 0; i < n; ++i) chosen += Chosen(solver, i, typeMask, category) ? 1 : 0;
  if (chosen == 0) return 0;

  // A frame trimmed to nothing still draws one pixel; the frame record is
  // shared with every other draw of the sprite and stays as it is.
  const float cropW = tpe->CropWidth != 0 ? tpe->CropWidth : 1.0f;
  const float cropH = tpe->CropHeight != 0 ? tpe->CropHeight : 1.0f;
  // Measured from the sprite's origin, so adding a particle's position puts the origin on it, and
  // scaling and turning pivot there.
  const float left0 = static_cast<float>(tpe->xoffset - sprite->m_xorigin);
  const float top0 = static_cast<float>(tpe->yoffset - sprite->m_yorigin);
  const float u0 = tpe->x * page->recipWidth, v0 = tpe->y * page->recipHeight;
  const float u1 = (tpe->x + tpe->w) * page->recipWidth, v1 = (tpe->y + tpe->h) * page->recipHeight;
  const float z = GR_GetDepth();
  // Corner offsets from the particle: top-left, top-right, bottom-right, bottom-left.
  float dx[4] = {left0, left0 + cropW, left0 + cropW, left0};
  float dy[4] = {top0, top0, top0 + cropH, top0 + cropH};
  uint32_t fixed[4] = {};
  if (style.ext) {
    for (int k = 0; k < 4; ++k) dx[k] *= style.xscale, dy[k] *= style.yscale;
    if (std::fabs(style.angle) >= kTurnThreshold) {
      const float c = std::cos(style.angle), s = std::sin(style.angle);
      for (int k = 0; k < 4; ++k) {
        const float x = dx[k], y = dy[k];
        // Both results need the unturned x and y, hence the copies. At a quarter turn the offset
        // (1, 0) becomes (0, -1).
        dx[k] = x * c + y * s;
        dy[k] = -x * s + y * c;
      }
    }
    const uint32_t* q = GR_Draw_QuadColours(style.colour, style.alpha);
    std::copy(q, q + 4, fixed);
  }

  // Rounded down to whole quads of six vertices, so left reaches exactly 0 and no quad straddles
  // two requests: a limit of 1000 gives 996.
  const int32_t perBatch = std::max(6, VertexBuilder_GetMaxVertices() / 6 * 6);
  int32_t left = 0;  // vertices still free in the current request
  Vertex24* v = nullptr;
  int32_t drawn = 0;
  size_t remaining = chosen;
  for (size_t i = 0; i < n; ++i) {
    if (!Chosen(solver, i, typeMask, category)) continue;
    if (left == 0) {
      // Requests no more than the quads still to come will fill. With 996 per batch, 400 particles
      // take 996, 996 and 408 vertices.
      left = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(perBatch), remaining * 6));
      v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, page->texture, kBuiltinStride24, left));
      // Quads written to earlier requests stay in the batch, so their number is returned rather
      // than 0.
      if (v == nullptr) return drawn;
    }
    const b2Vec2& p = solver.Positions()[i];
    const float px = p.x / scale, py = p.y / scale;
    uint32_t own[4];
    const uint32_t* col = fixed;
    if (!style.ext) {
      ParticleCorners(solver.Colours()[i], own);
      col = own;
    }
    const Vertex24 tl{u0, v0, col[0], px + dx[0], py + dy[0], z};
    const Vertex24 tr{u1, v0, col[1], px + dx[1], py + dy[1], z};
    const Vertex24 br{u1, v1, col[2], px + dx[2], py + dy[2], z};
    const Vertex24 bl{u0, v1, col[3], px + dx[3], py + dy[3], z};
    // Two triangles sharing the top-left to bottom-right diagonal.
    v[0] = tl, v[1] = tr, v[2] = br, v[3] = br, v[4] = bl, v[5] = tl;
    v += 6;
    left -= 6;
    --remaining;
    ++drawn;
  }
  return drawn;
}
