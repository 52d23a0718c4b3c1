// Skeletal sprite payloads: the bytes that follow a type-2 sprite's entry
// list (SpriteDesc::payload). Versions 0 and 1 carry one page size; versions
// 2 and 3 a list of pages whose textures are the sprite's frames, in order.
// Both texts are scrambled with the reader's shared seed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace packer {

struct SkeletonPageDesc {
  int32_t width = 0, height = 0;
};

struct SkeletonPayloadDesc {
  int32_t version = 3;
  std::string json, atlas;
  std::vector<SkeletonPageDesc> pages;  // versions 0/1 write the first (or 0 × 0)
  uint8_t seed;                         // defaults to the shared seed
  SkeletonPayloadDesc();
};

std::vector<uint8_t> SkeletonPayload_Write(const SkeletonPayloadDesc& desc);

}  // namespace packer
