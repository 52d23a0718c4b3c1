// CSkeletonSpriteData: reading a skeletal payload and answering the queries
// drawing and the built-ins make on a sprite's skeleton data.
#include "drawing/skeleton_sprite_data.h"

#include <algorithm>
#include <set>

#include "base/byte_reader.h"
#include "base/console.h"
#include "drawing/sprite.h"
#include "gfx/texture_table.h"
#include "platform/skeleton/skeleton_scramble.h"

namespace {

// The skeletal layer's own messages (constraints it does not apply) go to the
// debug console.
void SkeletonLog(const char* text) { g_pDebugConsole->Output("%s", text); }

struct PendingPage {
  int width = 0, height = 0;
  TPE* tpe = nullptr;
};
struct PendingPages {
  std::vector<PendingPage> entries;
  size_t next = 0;
  std::vector<std::unique_ptr<SkeletonPageTexture>>* out;
};

// Gives each page read the next pending entry; pages beyond the list reuse
// the last entry.
bool TakePendingPage(skel::AtlasPage& page, const std::string&, void* user) {
  auto* p = static_cast<PendingPages*>(user);
  auto rec = std::make_unique<SkeletonPageTexture>();
  if (!p->entries.empty()) {
    const PendingPage& e = p->entries[std::min(p->next, p->entries.size() - 1)];
    if (p->next + 1 < p->entries.size()) ++p->next;
    rec->tpe = e.tpe;
    // A zero size keeps the atlas's own (texture coordinates divide by it).
    if (e.width > 0 && e.height > 0) {
      page.width = e.width;
      page.height = e.height;
    }
  }
  page.rendererObject = rec.get();
  p->out->push_back(std::move(rec));
  return true;
}

}  // namespace

CSkeletonSpriteData::~CSkeletonSpriteData() { Free(); }

bool CSkeletonSpriteData::Fail(const std::string& why) {
  m_error = why;
  g_pReleaseConsole->Output("Skeletal sprite data not loaded: %s\n", why.c_str());
  Free();
  return false;
}

void CSkeletonSpriteData::Free() {
  m_clipper.reset();
  m_data.reset();
  m_atlas.reset();
  for (auto& p : m_pages)
    if (p && !p->tpe && p->texture != -1 && !p->borrowed) GR_Texture_Free(p->texture);
  m_pages.clear();
}

bool CSkeletonSpriteData::LoadFromChunkData(const SpritePayloadRecord& payload, const std::vector<TPE*>& frames) {
  Free();
  m_error.clear();
  skel::SetLogSink(SkeletonLog);
  if (!payload.data) return Fail("no payload");
  ByteReader r(payload.data, payload.available);
  uint32_t version = r.U32();
  r.U32();
  uint64_t jsonLength = r.U32();
  uint64_t atlasLength = r.U32();
  if (!r.Ok()) return Fail("payload header cut short");
  if (version > 3) return Fail("payload version " + std::to_string(version) + " is not known");
  PendingPages pending;
  pending.out = &m_pages;
  const uint8_t* json = nullptr;
  const uint8_t* atlas = nullptr;
  if (version <= 1) {
    r.U32();  // a word kept with the page, unused
    PendingPage page;
    page.width = r.S32();
    page.height = r.S32();
    json = r.Bytes(jsonLength);
    atlas = r.Bytes(atlasLength);
    if (!r.Ok() || !json || !atlas) return Fail("texts run past the end of the file");
    pending.entries.push_back(page);
  } else {
    uint32_t pageCount = r.U32();
    json = r.Bytes(jsonLength);
    atlas = r.Bytes(atlasLength);
    if (!r.Ok() || !json || !atlas) return Fail("texts run past the end of the file");
    if (uint64_t(pageCount) * 12 > r.Left()) return Fail("page list runs past the end of the file");
    for (uint32_t i = 0; i < pageCount; ++i) {
      PendingPage page;
      page.width = r.S32();
      page.height = r.S32();
      r.U32();
      page.tpe = i < frames.size() ? frames[i] : nullptr;
      pending.entries.push_back(page);
    }
  }
  std::vector<uint8_t> jsonText(json, json + jsonLength), atlasText(atlas, atlas + atlasLength);
  // Both texts use the seed the JSON shows; the key starts again for the atlas.
  uint8_t seed = skel::Payload_SeedOf(jsonText.data(), jsonText.size());
  skel::Payload_Unscramble(jsonText.data(), jsonText.size(), seed);
  skel::Payload_Unscramble(atlasText.data(), atlasText.size(), seed);
  std::string err;
  m_atlas = skel::Atlas_Read(reinterpret_cast<const char*>(atlasText.data()), atlasText.size(), "", TakePendingPage,
                             &pending, &err);
  if (!m_atlas) return Fail(err);
  m_data = skel::SkeletonJson_Read(reinterpret_cast<const char*>(jsonText.data()), jsonText.size(), m_atlas.get(), 1,
                                   &err);
  if (!m_data) return Fail(err);
  return true;
}

int CSkeletonSpriteData::GetAtlasPageCount() const { return m_atlas ? static_cast<int>(m_atlas->pages.size()) : 0; }

const SkeletonPageTexture* CSkeletonSpriteData::PageTexture(int page) const {
  if (!m_atlas || page < 0 || page >= static_cast<int>(m_atlas->pages.size())) return nullptr;
  return static_cast<const SkeletonPageTexture*>(m_atlas->pages[page].rendererObject);
}

int CSkeletonSpriteData::GetAtlasTexture(int n) const {
  int count = GetAtlasPageCount();
  if (count == 0) return -1;
  const SkeletonPageTexture* rec = PageTexture(n >= 0 && n < count ? n : 0);
  if (!rec) return -1;
  return rec->tpe ? TPE_Texture(rec->tpe) : rec->texture;
}

std::vector<std::string> CSkeletonSpriteData::GetSlotAttachmentNames(const std::string& slot) const {
  std::vector<std::string> out;
  if (!m_data) return out;
  int index = m_data->FindSlot(slot);
  if (index < 0) return out;
  std::set<std::string> names;
  for (const auto& skin : m_data->skins)
    for (const auto& [key, att] : skin->attachments)
      if (key.first == index) names.insert(key.second);
  out.assign(names.begin(), names.end());
  return out;
}

skel::SkeletonClipping& CSkeletonSpriteData::Clipper() {
  if (!m_clipper) m_clipper = std::make_unique<skel::SkeletonClipping>();
  return *m_clipper;
}
