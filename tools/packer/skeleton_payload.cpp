// Writes skeletal sprite payloads (see skeleton_payload.h).
#include "packer/skeleton_payload.h"

#include "../../src/platform/skeleton/skeleton_scramble.h"

namespace packer {

// Builds a payload from a little-endian header, the two scrambled texts and, from version 2 on, a
// list of page records after them. Another seed changes the text bytes but not the layout.
SkeletonPayloadDesc::SkeletonPayloadDesc() : seed(skel::kPayloadScrambleSeed) {}

namespace {
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}
// The text is appended first and scrambled in place. The pointer is taken after the insert, which
// may have moved the storage.
void PutText(std::vector<uint8_t>& out, const std::string& text, uint8_t seed) {
  size_t at = out.size();
  out.insert(out.end(), text.begin(), text.end());
  skel::Payload_Scramble(out.data() + at, text.size(), seed);
}
}  // namespace

std::vector<uint8_t> SkeletonPayload_Write(const SkeletonPayloadDesc& d) {
  std::vector<uint8_t> out;
  PutU32(out, static_cast<uint32_t>(d.version));
  PutU32(out, 0);
  PutU32(out, static_cast<uint32_t>(d.json.size()));
  PutU32(out, static_cast<uint32_t>(d.atlas.size()));
  // The single page size sits before the texts here, so the json starts at byte 28 (seven words),
  // against byte 20 in the later versions.
  if (d.version <= 1) {
    SkeletonPageDesc p = d.pages.empty() ? SkeletonPageDesc{} : d.pages[0];
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(p.width));
    PutU32(out, static_cast<uint32_t>(p.height));
    PutText(out, d.json, d.seed);
    PutText(out, d.atlas, d.seed);
    return out;
  }
  PutU32(out, static_cast<uint32_t>(d.pages.size()));
  PutText(out, d.json, d.seed);
  PutText(out, d.atlas, d.seed);
  // The page records follow the texts without padding: a 5-byte json and a 6-byte atlas put the
  // first one at 20 + 11 = 31.
  for (const SkeletonPageDesc& p : d.pages) {
    PutU32(out, static_cast<uint32_t>(p.width));
    PutU32(out, static_cast<uint32_t>(p.height));
    PutU32(out, 0);
  }
  return out;
}

}  // namespace packer
