// Fuzzes the skeletal readers and what runs on their result: the input is an
// atlas text, a NUL, then a skeleton JSON text, and optionally a second NUL and
// the bytes of a page image, decoded as a page beside the atlas would be. A
// skeleton that reads is posed through every animation, bounded, and its
// clipping attachments clip a quad.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gfx/image_decode.h"
#include "platform/skeleton/skeleton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, size);
  size_t atlasLength = nul ? static_cast<const char*>(nul) - text : size;
  std::string err;
  auto atlas = skel::Atlas_Read(text, atlasLength, "", nullptr, nullptr, &err);
  if (!nul) return 0;
  const char* json = text + atlasLength + 1;
  size_t jsonLength = size - atlasLength - 1;
  if (const void* page = std::memchr(json, 0, jsonLength)) {
    const char* bytes = static_cast<const char*>(page) + 1;
    jsonLength = static_cast<size_t>(bytes - 1 - json);
    int w = 0, h = 0;
    Image_FreePixels(Image_DecodePageImage(reinterpret_cast<const uint8_t*>(bytes),
                                           static_cast<int32_t>(size - (bytes - text)), &w, &h));
  }
  auto d = skel::SkeletonJson_Read(json, jsonLength, atlas.get(), 1, &err);
  if (!d) return 0;
  skel::Skeleton sk(*d);
  skel::AnimationStateData mixes(*d);
  mixes.defaultMix = 0.2f;
  skel::AnimationState st(mixes);
  for (const auto& a : d->animations) {
    st.SetAnimation(0, a.get(), true);
    st.AddAnimation(1, a.get(), false, 0.1f);
    for (float dt : {0.0f, 0.1f, 0.7f, 3.0f}) {
      st.Update(dt);
      st.Apply(sk);
      sk.UpdateWorldTransform();
    }
  }
  st.SetEmptyAnimation(0, 0.5f);
  st.Update(0.25f);
  st.Apply(sk);
  sk.UpdateWorldTransform();
  skel::SkeletonBounds b;
  b.Update(sk, true);
  b.ContainsPoint(0, 0);
  b.IntersectsSegment(-10, -10, 10, 10);
  float x, y, w, h;
  sk.GetBounds(x, y, w, h);
  const float quad[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  const uint16_t tris[6] = {0, 1, 2, 2, 3, 0};
  skel::SkeletonClipping clip;
  for (skel::Slot* s : sk.drawOrder) {
    if (s->attachment && s->attachment->type == skel::AttachmentType::Clipping)
      clip.ClipStart(*s, static_cast<const skel::ClippingAttachment*>(s->attachment));
    if (clip.IsClipping()) clip.ClipTriangles(quad, 8, tris, 6, quad, 2);
    clip.ClipEnd(*s);
  }
  return 0;
}
