// Skeleton geometry for drawing: world vertices of regions and meshes,
// clipping, colours and textures per slot.
#include "drawing/skeleton_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/instance.h"
#include "drawing/draw_builtins.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_skin.h"
#include "drawing/sprite.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/shader.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "platform/skeleton/skeleton_dress.h"

namespace {
// Two triangles that share the diagonal from corner 0 to corner 2.
constexpr uint16_t kQuadIndices[6] = {0, 1, 2, 2, 3, 0};

uint32_t Byte(float v) {
  // Out-of-range colours are clamped before the conversion, so that they cannot wrap round. The
  // fraction is cut off, not rounded: 0.5 gives 127.
  float c = v < 0 ? 0 : (v > 1 ? 1 : v);
  return static_cast<uint32_t>(c * 255) & 0xFF;
}
}  // namespace

uint32_t SkeletonDrawPiece_ColourWord(const SkeletonDrawPiece& p) {
  // Alpha takes the top byte and red the lowest, so opaque red is 0xFF0000FF.
  return Byte(p.a) << 24 | Byte(p.b) << 16 | Byte(p.g) << 8 | Byte(p.r);
}

// Walks the slots in draw order and turns each visible region or mesh into a plain triangle list,
// cut by the clip in force. The skeleton's world transforms must be current, which
// CSkeletonInstance::Update sees to. Pieces without a texture are still put out; Skeleton_Render
// skips them.
void Skeleton_BuildGeometry(CSkeletonSpriteData& data, skel::Skeleton& sk, float x, float y, uint32_t colour,
                            float alpha, float angle, std::vector<SkeletonDrawPiece>& out) {
  // Pieces (and their vertex arrays) are reused from the last call.
  size_t used = 0;
  // Red is the lowest byte of the draw colour. Opacity comes from alpha alone, and the top byte is
  // ignored.
  const float drawR = (colour & 255) / 255.0f, drawG = ((colour >> 8) & 255) / 255.0f,
              drawB = ((colour >> 16) & 255) / 255.0f;
  // The same negated angle as in CSkeletonInstance::UpdateBounds, so the picture and the collision
  // shapes turn together.
  const float theta = -angle * 3.14159265358979323846f / 180.0f, c = std::cos(theta), s = std::sin(theta);
  skel::SkeletonClipping* clipper = nullptr;
  // Holds one slot's world positions and is overwritten by the next slot, so the points are copied
  // into the piece before the loop goes on.
  static thread_local std::vector<float> scratch;
  const skel::Atlas* atlas = data.Atlas();
  for (skel::Slot* slot : sk.drawOrder) {
    skel::Attachment* att = slot->attachment;
    if (!att || !slot->bone->active) {
      // A clip may end at a slot that shows nothing. The clipper must hear of skipped slots as
      // well, or it would go on cutting the slots after it.
      if (clipper) clipper->ClipEnd(*slot);
      continue;
    }
    const skel::AtlasRegion* region = nullptr;
    skel::Color attColour;
    const float* uvs = nullptr;
    const uint16_t* indices = nullptr;
    int indexCount = 0, valueCount = 0;
    if (att->type == skel::AttachmentType::Region) {
      auto* r = static_cast<skel::RegionAttachment*>(att);
      // Four corners of x and y.
      scratch.resize(8);
      r->ComputeWorldVertices(*slot->bone, scratch.data(), 0, 2);
      region = r->region;
      attColour = r->color;
      uvs = r->uvs;
      indices = kQuadIndices;
      indexCount = 6;
      valueCount = 8;
    } else if (att->type == skel::AttachmentType::Mesh || att->type == skel::AttachmentType::LinkedMesh) {
      auto* m = static_cast<skel::MeshAttachment*>(att);
      valueCount = m->worldVerticesLength;
      scratch.resize(valueCount);
      m->ComputeWorldVertices(*slot, 0, valueCount, scratch.data(), 0, 2);
      region = m->region;
      attColour = m->color;
      uvs = m->uvs.data();
      indices = m->triangles.data();
      indexCount = static_cast<int>(m->triangles.size());
    } else if (att->type == skel::AttachmentType::Clipping) {
      // A clipping attachment draws nothing itself and affects the slots that follow. The clipper
      // belongs to the sprite data and is shared by all skeletons made from it.
      clipper = &data.Clipper();
      clipper->ClipStart(*slot, static_cast<skel::ClippingAttachment*>(att));
      continue;
    } else {
      // Other attachment types have no picture but can still be where a clip ends.
      if (clipper) clipper->ClipEnd(*slot);
      continue;
    }
    // The list grows only when this call needs more pieces than it already holds.
    if (used == out.size()) out.emplace_back();
    SkeletonDrawPiece& piece = out[used];
    piece.xy.clear();
    piece.uv.clear();
    // A reused piece still carries the values of an earlier slot, so every field that is set only
    // under a condition below needs its default here.
    piece.texture = -1;
    piece.premultiplied = false;
    piece.darkR = piece.darkG = piece.darkB = 0;
    piece.slot = slot->data->index;
    piece.blend = slot->data->blend;
    if (region && region->ownPage) {
      // A custom attachment's region lives on its own page: the sprite frame
      // it was made from, never premultiplied.
      piece.texture = SkeletonCustomPage_Texture(*region->ownPage);
    } else if (region && atlas && region->page >= 0 && region->page < static_cast<int>(atlas->pages.size())) {
      // The flag is kept per atlas page, so slots of one skeleton can differ in it, and
      // Skeleton_Render chooses the blending piece by piece.
      piece.premultiplied = atlas->pages[region->page].pma;
      piece.texture = data.GetAtlasTexture(region->page);
    }
    // Four factors multiply: skeleton, slot, attachment and draw colour. A slot at 0.5 drawn with
    // 0.5 and the others at 1 gives 0.25. The values stay unpremultiplied here.
    piece.r = sk.color.r * slot->color.r * attColour.r * drawR;
    piece.g = sk.color.g * slot->color.g * attColour.g * drawG;
    piece.b = sk.color.b * slot->color.b * attColour.b * drawB;
    piece.a = sk.color.a * slot->color.a * attColour.a * alpha;
    if (slot->data->hasDark) {
      piece.darkR = slot->dark.r;
      piece.darkG = slot->dark.g;
      piece.darkB = slot->dark.b;
    }
    const float* verts = scratch.data();
    if (clipper && clipper->IsClipping()) {
      // The clipper returns new points, texture coordinates and indices. All of them, and both
      // counts, must be switched together, because the new indices fit only the new points.
      clipper->ClipTriangles(verts, valueCount, indices, indexCount, uvs, 2);
      verts = clipper->clippedVertices.data();
      uvs = clipper->clippedUVs.data();
      indices = clipper->clippedTriangles.data();
      indexCount = static_cast<int>(clipper->clippedTriangles.size());
      valueCount = static_cast<int>(clipper->clippedVertices.size());
    }
    for (int i = 0; i < indexCount; ++i) {
      int k = indices[i];
      if (k * 2 + 1 >= valueCount) continue;  // indices were checked when read
      float vx = verts[k * 2], vy = verts[k * 2 + 1];
      // Rotates about the skeleton's origin first and moves to the draw position after; the other
      // way round the skeleton would swing about the corner of the room.
      piece.xy.push_back(vx * c - vy * s + x);
      piece.xy.push_back(vx * s + vy * c + y);
      piece.uv.push_back(uvs[k * 2]);
      piece.uv.push_back(uvs[k * 2 + 1]);
    }
    // A slot that was clipped away completely leaves its piece unclaimed, and the next slot fills
    // it again.
    if (!piece.xy.empty()) ++used;
    if (clipper) clipper->ClipEnd(*slot);
  }
  // Closes a clip whose end slot was not met. The clipper outlives this call, so an open clip
  // would carry over into the next skeleton.
  if (clipper) clipper->ClipEnd();
  // Drops what is left over from an earlier call that had more pieces.
  out.resize(used);
}

// ---------------------------------------------------------------------------
// Submission to the batch
// ---------------------------------------------------------------------------

namespace {

// Source / destination factor pairs (render-state numbering) per slot blend
// mode, for pages without and with premultiplied alpha.
struct BlendPair {
  uint32_t src, dst;
};
BlendPair SlotBlend(skel::BlendMode mode, bool premultiplied) {
  switch (mode) {
    // Normal and Additive change only their source factor for premultiplied pages, whose colours
    // already contain alpha. Multiply and Screen use one pair for both kinds.
    case skel::BlendMode::Normal: return premultiplied ? BlendPair{2, 6} : BlendPair{5, 6};
    case skel::BlendMode::Additive: return premultiplied ? BlendPair{2, 2} : BlendPair{5, 2};
    case skel::BlendMode::Multiply: return {9, 6};
    case skel::BlendMode::Screen: return {2, 4};
  }
  // A mode value outside the four cases blends like Normal without premultiplied alpha.
  return {5, 6};
}

void SetBlend(uint32_t src, uint32_t dst) {
  RenderStateManager& rs = RenderState();
  // Colour and alpha share the same pair, so four states change together, and Skeleton_Render
  // saves and restores all four.
  rs.SetState(RS_SRCBLEND, src);
  rs.SetState(RS_DESTBLEND, dst);
  rs.SetState(RS_SRCBLENDALPHA, src);
  rs.SetState(RS_DESTBLENDALPHA, dst);
}

// The tint-black uniform of the shader last seen and the value last sent.
struct TintCache {
  const ShaderRecord* shader = nullptr;
  int32_t handle = -1;
  bool mustSend = false;
  float sent[4] = {0, 0, 0, 0};
};
// Kept between draws, so a run of skeletons with the same shader and tint does not break the
// batch.
TintCache g_tint;

// Pieces are reused between draws (their arrays keep their capacity).
std::vector<SkeletonDrawPiece> g_pieces;

}  // namespace

// Builds the pieces, then for each sets blending and tint before adding its vertices to the batch.
// The states must come first, since they apply to the vertices that follow. The skeleton must be
// posed already.
void Skeleton_Render(CSkeletonSpriteData& data, skel::Skeleton& skeleton, float x, float y, uint32_t colour,
                     float alpha, float angle) {
  RenderStateManager& rs = RenderState();
  const bool modes = Graphics_SkeletonBlendModes(), override = Graphics_SkeletonBlendOverride();
  uint32_t saved[4] = {5, 6, 5, 6};
  bool restore = false;
  if (modes || override) {
    saved[0] = rs.GetState(RS_SRCBLEND), saved[1] = rs.GetState(RS_DESTBLEND);
    saved[2] = rs.GetState(RS_SRCBLENDALPHA), saved[3] = rs.GetState(RS_DESTBLENDALPHA);
    // With blend modes on, the old states are restored whatever they were. With only the override
    // on, this is also the permission to touch blending: it holds just for the 5, 6, 5, 6 setting,
    // and any other blending the game has set is left alone.
    restore = modes || (saved[0] == 5 && saved[1] == 6 && saved[2] == 5 && saved[3] == 6);
  }
  const float drawR = (colour & 255) / 255.0f, drawG = ((colour >> 8) & 255) / 255.0f,
              drawB = ((colour >> 16) & 255) / 255.0f;
  const ShaderRecord* shader = Shader_Current();
  // A uniform handle belongs to one shader. After a change it is looked up again, and the value is
  // sent even if it equals the last one, as that went to another shader.
  if (shader != g_tint.shader) {
    g_tint.shader = shader;
    g_tint.handle = shader ? Shader_GetUniformHandle(shader, "vd_SpineTintBlackColour") : -1;
    g_tint.mustSend = true;
  }
  Skeleton_BuildGeometry(data, skeleton, x, y, colour, alpha, angle, g_pieces);
  const float depth = GR_GetDepth();
  bool premultipliedState = false;
  for (SkeletonDrawPiece& p : g_pieces) {
    if (modes) {
      const BlendPair pair = SlotBlend(p.blend, p.premultiplied);
      SetBlend(pair.src, pair.dst);
      // The premultiplied source factor does not apply alpha, so the piece's colour has to carry
      // it: red 1 at alpha 0.5 becomes 0.5. Changing the piece in place does no harm, as the list
      // is rebuilt on the next call.
      if (p.premultiplied) p.r *= p.a, p.g *= p.a, p.b *= p.a;
    } else if (restore && override) {
      // The flag starts false, which matches the 5, 6 blending this branch requires. States are
      // set only where the kind of page changes from one piece to the next.
      if (p.premultiplied != premultipliedState) {
        SetBlend(p.premultiplied ? 2 : 5, 6);
        premultipliedState = p.premultiplied;
      }
      if (p.premultiplied) p.r *= p.a, p.g *= p.a, p.b *= p.a;
    }
    // Packed after the premultiplication above, so that the vertices get the adjusted colour.
    const uint32_t word = SkeletonDrawPiece_ColourWord(p);
    if (shader && g_tint.handle >= 0) {
      const float tint[4] = {drawR * p.darkR, drawG * p.darkG, drawB * p.darkB, alpha};
      // Compares with the value last sent, because each change costs a flush.
      if (g_tint.mustSend || std::memcmp(tint, g_tint.sent, sizeof tint) != 0) {
        // Vertices already in the batch belong to the old tint and must be drawn before the
        // uniform changes.
        VertexBuilder_Flush();
        std::memcpy(g_tint.sent, tint, sizeof tint);
        g_tint.mustSend = false;
        Shader_SetUniformFArray(g_tint.handle, 4, tint);
      }
    }
    if (p.texture < 0) continue;
    GPUTexture* texture = GR_Texture_GetGPU(p.texture);
    const int32_t count = static_cast<int32_t>(p.xy.size() / 2);
    if (!texture || count <= 0) continue;
    // The batch takes at most its own size at once; split on whole triangles.
    const int32_t most = VertexBuilder_GetMaxVertices() / 3 * 3;
    for (int32_t start = 0; start < count; start += most) {
      const int32_t n = std::min(most, count - start);
      auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, texture, kBuiltinStride24, n));
      // When the batch has no room to give, the rest of this piece is dropped and the next piece
      // is tried.
      if (!v) break;
      const float* xy = p.xy.data() + size_t(start) * 2;
      const float* uv = p.uv.data() + size_t(start) * 2;
      for (int32_t i = 0; i < n; ++i) {
        // The points are already in their final place, so they are copied as they are, with one
        // colour for the whole piece and one depth for the whole skeleton.
        v[i] = Vertex24{uv[i * 2], uv[i * 2 + 1], word, xy[i * 2], xy[i * 2 + 1], depth};
      }
    }
  }
  // With only the override on there is something to undo just when the last piece was
  // premultiplied. Otherwise the blending is already back at 5, 6, the same as the saved values.
  if (restore && (modes || (premultipliedState && override))) {
    rs.SetState(RS_SRCBLEND, saved[0]);
    rs.SetState(RS_DESTBLEND, saved[1]);
    rs.SetState(RS_SRCBLENDALPHA, saved[2]);
    rs.SetState(RS_DESTBLENDALPHA, saved[3]);
  }
}

namespace {
void BoundsLine(float x1, float y1, float x2, float y2) {
  // With a shader set the line is built by hand in the 24-byte vertex layout the skeleton itself
  // uses, on the plain white texture so that only the draw colour shows.
  if (!Shader_Current()) {
    GR_Draw_Line(x1, y1, x2, y2);
    return;
  }
  if (!GR_D3D_WhiteTexture) return;
  const uint32_t word = Colour_WithAlpha(GR_Draw_Get_Colour(), GR_Draw_Get_AlphaByte());
  const float depth = GR_GetDepth();
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_LINELIST, GR_D3D_WhiteTexture, kBuiltinStride24, 2));
  if (!v) return;
  v[0] = Vertex24{0, 0, word, x1, y1, depth};
  v[1] = Vertex24{0, 0, word, x2, y2, depth};
}
}  // namespace

// Draws the box first and then each polygon's outline. The bounds lie around the origin, so x and
// y move them into place.
void Skeleton_DrawBounds(const skel::SkeletonBounds& b, float x, float y) {
  const float l = b.minX + x, t = b.minY + y, r = b.maxX + x, bt = b.maxY + y;
  BoundsLine(l, t, l, bt);
  BoundsLine(l, bt, r, bt);
  BoundsLine(r, bt, r, t);
  BoundsLine(r, t, l, t);
  for (const auto& poly : b.polygons) {
    const size_t n = poly.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      // The last point joins the first, which closes the outline.
      const size_t j = (i + 1) % n;
      BoundsLine(poly[i * 2] + x, poly[i * 2 + 1] + y, poly[j * 2] + x, poly[j * 2 + 1] + y);
    }
  }
}

// ---------------------------------------------------------------------------
// Sprite entries
// ---------------------------------------------------------------------------

void Skeleton_DrawSprite(CSprite& sprite, float frame, float x, float y, float xscale, float yscale, float angle,
                         uint32_t colour, float alpha) {
  CSkeletonSpriteData* data = sprite.m_skeletonData.get();
  if (!data || !data->IsValid()) return;
  CInstance* current = Skeleton_CurrentInstance();
  // Asking through the hook brings the instance's skeleton in line with its sprite first, so a
  // changed sprite does not draw with an old skeleton.
  CSkeletonInstance* own = current ? Skeleton_SpriteSkeleton(current) : nullptr;
  // The instance's own skeleton fits only when it was made from this sprite's data. An instance
  // that draws some other skeletal sprite gets the temporary one below, and its own pose is not
  // disturbed.
  if (own && own->SpriteData() == data && own->Skeleton()) {
    // The update runs script events that may release this skeleton. The scope keeps it alive for
    // the drawing and the bounds lines below.
    CSkeletonInstance::BusyScope busy(own);
    own->Update(frame, xscale, yscale, angle, current, &sprite);
    Skeleton_Render(*data, *own->Skeleton(), x, y, colour, alpha, angle);
    if (own->DrawCollision()) Skeleton_DrawBounds(own->BoundsB(), x, y);
    return;
  }
  // Starts afresh on each draw with the first animation and the default skin, and runs no update
  // event, as no instance is passed.
  CSkeletonInstance temporary(data);
  if (!temporary.Skeleton()) return;
  temporary.Update(frame, xscale, yscale, angle, nullptr, &sprite);
  Skeleton_Render(*data, *temporary.Skeleton(), x, y, colour, alpha, angle);
}

void Skeleton_DrawInstance(CSprite& sprite, CInstance* instance, float x, float y, float xscale, float yscale,
                           float angle, uint32_t colour, float alpha) {
  if (!instance) return;
  const float frame = instance->image_index + instance->pendingFrameStep;
  // Taken here just as in CSkeletonInstance::UpdateFromInstance, so whichever of the two comes
  // first uses the step and the other adds 0.
  instance->pendingFrameStep = 0;
  CInstance* previous = Skeleton_CurrentInstance();
  // Skeleton_DrawSprite finds the instance's own skeleton through this, and keyed events are
  // delivered to it. The previous instance is restored after, since draws can nest inside events.
  Skeleton_SetCurrentInstance(instance);
  Skeleton_DrawSprite(sprite, frame, x, y, xscale, yscale, angle, colour, alpha);
  Skeleton_SetCurrentInstance(previous);
}

// ---------------------------------------------------------------------------
// The draw_skeleton* entries
// ---------------------------------------------------------------------------

namespace {
// Lets the entries below treat an empty name like none at all.
const char* NameOrNull(const char* name) { return name && *name ? name : nullptr; }

// Shows the named animation on track 0 unless it already shows; with no name
// the first animation, only when the track is empty.
void ShowAnimation(CSkeletonInstance& inst, const char* name) {
  const std::string shown = inst.GetTrackAnimationName(0);
  if (name) {
    // Starting the same animation again would throw away the time it has played, so a repeated
    // draw with one name leaves it running.
    if (shown != name) inst.SetAnimation(name, true);
  } else if (shown.empty()) {
    inst.SetAnimation(nullptr, true);
  }
}

// The named skin (the default skin for no name) unless it already shows.
void ShowSkin(CSkeletonInstance& inst, const char* name) {
  if (!name) {
    const skel::Skeleton* sk = inst.Skeleton();
    const skel::Skin* def = sk ? sk->data->defaultSkin : nullptr;
    // Nothing to do when the sprite has no default skin or already shows it.
    if (!def || (sk->skin && sk->skin->name == def->name)) return;
  } else if (Skeleton_GetSkinName(inst) == name) {
    return;
  }
  Skeleton_SetSkinByName(inst, name);
}

CSkeletonSpriteData* ValidData(CSprite& sprite) {
  CSkeletonSpriteData* data = sprite.m_skeletonData.get();
  return data && data->IsValid() ? data : nullptr;
}
}  // namespace

void Skeleton_DrawWithAnimation(CSprite& sprite, const char* animation, const char* skin, float frame, float x,
                                float y, float xscale, float yscale, float angle, uint32_t colour, float alpha,
                                CInstance* instance) {
  CSkeletonSpriteData* data = ValidData(sprite);
  if (!data) return;
  animation = NameOrNull(animation);
  skin = NameOrNull(skin);
  CSkeletonInstance* own = instance ? Skeleton_SpriteSkeleton(instance) : nullptr;
  // A skeleton made from other data cannot show this sprite's animations, so a temporary one takes
  // its place.
  if (own && (own->SpriteData() != data || !own->Skeleton())) own = nullptr;
  std::unique_ptr<CSkeletonInstance> temporary;
  if (!own) {
    temporary = std::make_unique<CSkeletonInstance>(data);
    if (!temporary->Skeleton()) return;
  }
  CSkeletonInstance& inst = own ? *own : *temporary;
  // Declared after temporary and therefore closed before it is destroyed.
  CSkeletonInstance::BusyScope busy(&inst);
  const std::string before = inst.GetTrackAnimationName(0);
  // On the instance's own skeleton the new animation and skin stay after this draw; only a
  // temporary one forgets them.
  ShowAnimation(inst, animation);
  ShowSkin(inst, skin);
  // A change that mixes in does not mark the skeleton dirty by itself, so without this an
  // unchanged frame number would keep the old pose on screen.
  if (inst.GetTrackAnimationName(0) != before) inst.SetDirty();
  inst.Update(frame, xscale, yscale, angle, nullptr, &sprite);
  Skeleton_Render(*data, *inst.Skeleton(), x, y, colour, alpha, angle);
}

void Skeleton_DrawAtTime(CSprite& sprite, const char* animation, const char* skin, float time, float x, float y,
                         float xscale, float yscale, float angle, uint32_t colour, float alpha) {
  CSkeletonSpriteData* data = ValidData(sprite);
  if (!data) return;
  CSkeletonInstance inst(data);
  if (!inst.Skeleton()) return;
  inst.SetAnimation(NameOrNull(animation), true);
  ShowSkin(inst, NameOrNull(skin));
  // Frames at the game speed; a skeleton without animations (or one of no
  // length) shows its first frame.
  const float length = inst.GetTrackDurationFrames(nullptr, 0);
  const skel::TrackEntry* entry = inst.State() ? inst.State()->GetCurrent(0) : nullptr;
  const float duration = entry && entry->animation ? entry->animation->duration : 0;
  // Turns seconds into the nearest frame: 0.52 of a 2 second animation at 60 is 0.26 of 120
  // frames, 31.2, and gives 31. Testing the duration first avoids a division by zero.
  const float frame = duration > 0 ? std::floor(time / duration * length + 0.5f) : 0;
  // No sprite is passed, so Pose counts frames at the game speed, the same rate that length was
  // measured with.
  inst.Update(frame, xscale, yscale, angle, nullptr, nullptr);
  Skeleton_Render(*data, *inst.Skeleton(), x, y, colour, alpha, angle);
}

void Skeleton_DrawInstanceCopy(CSprite& sprite, CSkeletonInstance& source, const char* animation,
                               const char* skin, float frame, float x, float y, float xscale, float yscale,
                               float angle, uint32_t colour, float alpha) {
  CSkeletonSpriteData* data = ValidData(sprite);
  // CopyFrom pairs slots by index, so the source has to come from the same data.
  if (!data || source.SpriteData() != data) return;
  CSkeletonInstance copy(data);
  if (!copy.Skeleton()) return;
  copy.CopyFrom(source);
  // Comes after the copy because CopyFrom starts the source's animations on its tracks. With no
  // name, track 0 gets the first animation whatever the source was playing.
  copy.SetAnimation(NameOrNull(animation), true);
  skel::Skeleton& sk = *copy.Skeleton();
  // A skin object the source held is not carried into the copy's own look.
  if (sk.skinHolder) {
    // The skeleton lets go of the skin before the holder is released, so it is not left pointing
    // at a skin that is gone. ShowSkin then finds no skin set and applies the wanted one.
    sk.SetSkin(nullptr);
    sk.skinHolder.reset();
  }
  ShowSkin(copy, NameOrNull(skin));
  copy.Update(frame, xscale, yscale, angle, nullptr, nullptr);
  // The animation may have changed what slots show: the custom attachments
  // the source shows stay, and slots the source leaves empty stay empty.
  const skel::Skeleton* src = source.Skeleton();
  // Must follow the update, since the animation can set attachments while it is applied and would
  // undo these changes.
  if (src) {
    for (const auto& slot : src->slots) {
      const std::string& slotName = slot->data->name;
      if (slot->attachment) {
        if (skel::Skeleton_FindCustomAttachment(sk, slot->attachment->name))
          skel::Skeleton_SetSlotAttachment(sk, slotName, &slot->attachment->name, true);
      } else {
        skel::Skeleton_SetSlotAttachment(sk, slotName, nullptr, true);
      }
    }
  }
  Skeleton_Render(*data, sk, x, y, colour, alpha, angle);
}

void Skeleton_DrawCollision(CSprite& sprite, const char* animation, float frame, float x, float y, float xscale,
                            float yscale, float angle) {
  CSkeletonSpriteData* data = ValidData(sprite);
  if (!data) return;
  CSkeletonInstance inst(data);
  if (!inst.Skeleton()) return;
  // Works on a skeleton of its own, so no instance's animation or time is touched, and only the
  // bounds are drawn.
  inst.SetAnimation(NameOrNull(animation), true);
  inst.Update(frame, xscale, yscale, angle, nullptr, &sprite);
  Skeleton_DrawBounds(inst.BoundsB(), x, y);
}
