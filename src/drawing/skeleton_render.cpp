// Skeleton geometry for drawing: world vertices of regions and meshes,
// clipping, colours and textures per slot.
#include "drawing/skeleton_render.h"

#include <cmath>

namespace {
constexpr uint16_t kQuadIndices[6] = {0, 1, 2, 2, 3, 0};

uint32_t Byte(float v) {
  float c = v < 0 ? 0 : (v > 1 ? 1 : v);
  return static_cast<uint32_t>(c * 255) & 0xFF;
}
}  // namespace

uint32_t SkeletonDrawPiece_ColourWord(const SkeletonDrawPiece& p) {
  return Byte(p.a) << 24 | Byte(p.b) << 16 | Byte(p.g) << 8 | Byte(p.r);
}

void Skeleton_BuildGeometry(CSkeletonSpriteData& data, skel::Skeleton& sk, float x, float y, uint32_t colour,
                            float alpha, float angle, std::vector<SkeletonDrawPiece>& out) {
  // Pieces (and their vertex arrays) are reused from the last call.
  size_t used = 0;
  const float drawR = (colour & 255) / 255.0f, drawG = ((colour >> 8) & 255) / 255.0f,
              drawB = ((colour >> 16) & 255) / 255.0f;
  const float theta = -angle * 3.14159265358979323846f / 180.0f, c = std::cos(theta), s = std::sin(theta);
  skel::SkeletonClipping* clipper = nullptr;
  static thread_local std::vector<float> scratch;
  const skel::Atlas* atlas = data.Atlas();
  for (skel::Slot* slot : sk.drawOrder) {
    skel::Attachment* att = slot->attachment;
    if (!att || !slot->bone->active) {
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
      clipper = &data.Clipper();
      clipper->ClipStart(*slot, static_cast<skel::ClippingAttachment*>(att));
      continue;
    } else {
      if (clipper) clipper->ClipEnd(*slot);
      continue;
    }
    if (used == out.size()) out.emplace_back();
    SkeletonDrawPiece& piece = out[used];
    piece.xy.clear();
    piece.uv.clear();
    piece.texture = -1;
    piece.premultiplied = false;
    piece.darkR = piece.darkG = piece.darkB = 0;
    piece.slot = slot->data->index;
    piece.blend = slot->data->blend;
    if (region && atlas && region->page >= 0 && region->page < static_cast<int>(atlas->pages.size())) {
      piece.premultiplied = atlas->pages[region->page].pma;
      piece.texture = data.GetAtlasTexture(region->page);
    }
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
      piece.xy.push_back(vx * c - vy * s + x);
      piece.xy.push_back(vx * s + vy * c + y);
      piece.uv.push_back(uvs[k * 2]);
      piece.uv.push_back(uvs[k * 2 + 1]);
    }
    if (!piece.xy.empty()) ++used;
    if (clipper) clipper->ClipEnd(*slot);
  }
  if (clipper) clipper->ClipEnd();
  out.resize(used);
}
