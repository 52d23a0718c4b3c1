// CSkeletonSpriteData: reading a skeletal payload and answering the queries
// drawing and the built-ins make on a sprite's skeleton data.
#include "drawing/skeleton_sprite_data.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/byte_reader.h"
#include "base/console.h"
#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"
#include "gfx/image_decode.h"
#include "gfx/texture_table.h"
#include "core/memory_manager.h"
#include "io/load_save.h"
#include "platform/skeleton/skeleton_scramble.h"

namespace {

// The skeletal layer's own messages (constraints it does not apply) go to the
// debug console.
void SkeletonLog(const char* text) { g_pDebugConsole->Output("%s", text); }

// Installed once (loads may run on job workers, and the sink is one plain
// pointer the skeletal layer reads from any thread).
void InstallSkeletonLog() {
  // C++ runs the initialiser of a local static once even when several threads arrive together. The
  // comma expression is there only to give the bool a value after the call.
  static const bool installed = (skel::SetLogSink(SkeletonLog), true);
  (void)installed;
}

// What the payload says about one atlas page, kept until the atlas reader asks for it. Without a
// tpe the page starts with no texture.
struct PendingPage {
  int width = 0, height = 0;
  TPE* tpe = nullptr;
};
// The state TakePendingPage receives through its user pointer: the entries in payload order, the
// position of the next one, and the list that will own the page records.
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
    // The position stops at the last entry. With two entries and three pages, the first page takes
    // entry 0 and the other two take entry 1.
    if (p->next + 1 < p->entries.size()) ++p->next;
    rec->tpe = e.tpe;
    // A zero size keeps the atlas's own (texture coordinates divide by it).
    if (e.width > 0 && e.height > 0) {
      page.width = e.width;
      page.height = e.height;
    }
  }
  // The atlas page only borrows the record, while the out list owns it. Each record is its own
  // heap object, so the pointer stays good when the list grows.
  page.rendererObject = rec.get();
  p->out->push_back(std::move(rec));
  return true;
}

// The whole file from the save area, else the program's folder; false when
// neither has it.
bool ReadWholeFile(const std::string& name, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t* data = nullptr;
  int32_t size = 0;
  // The save area is asked first, so a file there hides one of the same name in the program's
  // folder.
  if (LoadSave_SaveFileExists(name.c_str()))
    data = LoadSave_ReadSaveFile(name.c_str(), &size);
  else if (LoadSave_BundleFileExists(name.c_str()))
    data = LoadSave_ReadBundleFile(name.c_str(), &size);
  // Only a null buffer counts as failure. A file that was read but has no bytes gives true with an
  // empty out, so callers that need content must test for that.
  if (!data) return false;
  if (size > 0) out.assign(data, data + size);
  MEM_FREE(data);
  return true;
}

// A texture of the decoded page image (chosen by its signature); -1 when it
// does not decode.
int DecodePageTexture(const std::vector<uint8_t>& bytes) {
  int w = 0, h = 0;
  uint8_t* px = Image_DecodePageImage(bytes.data(), static_cast<int32_t>(bytes.size()), &w, &h);
  if (!px) return -1;
  int texture = -1;
  // The buffer size is four bytes per pixel, widened to size_t before multiplying so that a large
  // image does not overflow an int.
  if (w > 0 && h > 0) texture = GR_Texture_CreateFromPixels(w, h, px, size_t(w) * size_t(h) * 4, 6, 0);
  // The decoded pixels are released whether or not a texture was made from them.
  Image_FreePixels(px);
  return texture;
}

// A page of a skeleton read from files: its image beside the atlas becomes
// a texture of our own. A missing or undecodable image leaves the page
// without one.
bool LoadPageFile(skel::AtlasPage& page, const std::string& path, void* user) {
  auto* out = static_cast<std::vector<std::unique_ptr<SkeletonPageTexture>>*>(user);
  auto rec = std::make_unique<SkeletonPageTexture>();
  std::vector<uint8_t> bytes;
  // A failed image does not stop the atlas: the page still gets a record, with texture -1, and the
  // function returns true so that reading goes on.
  if (!ReadWholeFile(path, bytes) || bytes.empty()) {
    g_pDebugConsole->Output("Skeleton page image %s could not be read\n", path.c_str());
  } else {
    rec->texture = DecodePageTexture(bytes);
    if (rec->texture < 0) {
      g_pDebugConsole->Output("Skeleton page image %s could not be decoded\n", path.c_str());
    } else if (const TextureEntry* t = GR_Texture_Exists(rec->texture); t && (page.width <= 0 || page.height <= 0)) {
      // The image's size is used only when the atlas gave no positive width or height, and then
      // both are replaced together.
      page.width = t->width;
      page.height = t->height;
    }
  }
  page.rendererObject = rec.get();
  out->push_back(std::move(rec));
  return true;
}

}  // namespace

CSkeletonSpriteData::~CSkeletonSpriteData() { Free(); }

void CSkeletonSpriteData::SplitPath(const std::string& path, std::string* folder, std::string* base) {
  // "<folder><base>.<ext>": the folder keeps its separator; the extension
  // starts at the last dot after it.
  const size_t slash = path.find_last_of("/\\");
  // A dot inside the folder part is not an extension. "a.b/hero" splits into "a.b/" and "hero",
  // and "skel/hero.v2.json" into "skel/" and "hero.v2".
  const size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < folderLength) dot = path.size();
  *folder = path.substr(0, folderLength);
  *base = path.substr(folderLength, dot - folderLength);
}

// The extension of path does not matter: "hero.json" and "hero.atlas" both lead to reading
// hero.atlas and hero.json from the same folder. Passing no path list to ReadTexts makes it load
// the page images at once.
bool CSkeletonSpriteData::LoadFromFile(const std::string& path) {
  Free();
  m_error.clear();
  InstallSkeletonLog();
  std::string folder, base;
  SplitPath(path, &folder, &base);
  std::vector<uint8_t> atlasText, jsonText;
  if (!ReadWholeFile(folder + base + ".atlas", atlasText)) return Fail(folder + base + ".atlas could not be read");
  if (!ReadWholeFile(folder + base + ".json", jsonText)) return Fail(folder + base + ".json could not be read");
  // The views point into the two local buffers, which stay alive until ReadTexts returns.
  return ReadTexts(std::string_view(reinterpret_cast<const char*>(atlasText.data()), atlasText.size()),
                   std::string_view(reinterpret_cast<const char*>(jsonText.data()), jsonText.size()), folder,
                   nullptr);
}

namespace {

// A page of a skeleton read on a job: only named here; its texture comes
// when the sprite is built on the main thread (SetPageTexture).
struct NamedPages {
  // Passed to NamePage as its user pointer. Both lists belong to the caller of the atlas reader.
  std::vector<std::unique_ptr<SkeletonPageTexture>>* out;
  std::vector<std::string>* paths;
};
bool NamePage(skel::AtlasPage& page, const std::string& path, void* user) {
  auto* named = static_cast<NamedPages*>(user);
  auto rec = std::make_unique<SkeletonPageTexture>();
  page.rendererObject = rec.get();
  // The record and its path are added together, so the same index in both lists means the same
  // page.
  named->out->push_back(std::move(rec));
  named->paths->push_back(path);
  return true;
}

}  // namespace

// A non-null pagePaths selects the job variant, which creates no textures and reports the image
// paths to be loaded later. With null, LoadPageFile loads each image during the atlas read. Either
// way the old contents are freed first, and a failure leaves the object empty with m_error set.
bool CSkeletonSpriteData::ReadTexts(std::string_view atlasText, std::string_view jsonText, const std::string& folder,
                                    std::vector<std::string>* pagePaths) {
  Free();
  m_error.clear();
  InstallSkeletonLog();
  std::string err;
  NamedPages named{&m_pages, pagePaths};
  if (pagePaths) {
    pagePaths->clear();
    m_atlas = skel::Atlas_Read(atlasText.data(), atlasText.size(), folder, NamePage, &named, &err);
  } else {
    m_atlas = skel::Atlas_Read(atlasText.data(), atlasText.size(), folder, LoadPageFile, &m_pages, &err);
  }
  if (!m_atlas) return Fail(err.empty() ? "the atlas does not read" : err);
  if (!m_atlas->regions.empty()) {
    const skel::AtlasRegion& r = m_atlas->regions[0];
    g_pDebugConsole->Output("First region name: %s, x: %d, y: %d\n", r.name.c_str(), r.x, r.y);
  }
  if (!m_atlas->pages.empty()) {
    const skel::AtlasPage& p = m_atlas->pages[0];
    g_pDebugConsole->Output("First page name: %s, size: %d, %d\n", p.name.c_str(), p.width, p.height);
  }
  // The atlas has to be read first, because the skeleton reader is given it along with the JSON.
  m_data = skel::SkeletonJson_Read(jsonText.data(), jsonText.size(), m_atlas.get(), 1, &err);
  if (!m_data) {
    g_pDebugConsole->Output("Error: %s\n", err.c_str());
    // Fail frees the pages, so the paths collected for them are emptied too and the caller has no
    // images left to load.
    if (pagePaths) pagePaths->clear();
    return Fail(err.empty() ? "the skeleton does not read" : err);
  }
  g_pDebugConsole->Output("Default skin name: %s\n",
                          m_data->defaultSkin ? m_data->defaultSkin->name.c_str() : "");
  return true;
}

void CSkeletonSpriteData::SetPageTexture(int page, int texture) {
  if (!m_atlas || page < 0 || page >= static_cast<int>(m_atlas->pages.size())) return;
  skel::AtlasPage& p = m_atlas->pages[size_t(page)];
  auto* rec = static_cast<SkeletonPageTexture*>(p.rendererObject);
  if (!rec) return;
  // Only a texture this record owns is freed. One that comes from a sprite frame or is marked
  // borrowed belongs to someone else.
  if (rec->texture != -1 && !rec->tpe && !rec->borrowed) GR_Texture_Free(rec->texture);
  // Unless the record has a tpe or is marked borrowed, the new texture is now owned here and Free
  // will release it.
  rec->texture = texture;
  if (const TextureEntry* t = GR_Texture_Exists(texture); t && (p.width <= 0 || p.height <= 0)) {
    p.width = t->width;
    p.height = t->height;
  }
}

void Sprite_AdoptSkeleton(CSprite* sprite, std::unique_ptr<CSkeletonSpriteData> data, int xorigin, int yorigin) {
  sprite->m_skeletonData = std::move(data);
  sprite->m_type = SPRITE_SKELETAL;
  sprite->m_numFrames = kSkeletalFrameCount;
  sprite->m_xorigin = xorigin;
  sprite->m_yorigin = yorigin;
  float box[4];
  // The box holds left, top, right and bottom, so (-20, -100, 30, 4) gives a width of 50 and a
  // height of 104. Fractions are cut off and the minimum is 1. If nothing can be measured, the
  // sprite keeps the size it had.
  if (Skeleton_MeasureSetupBox(sprite->m_skeletonData.get(), box)) {
    sprite->m_width = std::max(1, static_cast<int>(box[2] - box[0]));
    sprite->m_height = std::max(1, static_cast<int>(box[3] - box[1]));
  }
  sprite->m_bboxMode = BBOX_FULL;
  sprite->m_collisionKind = COLLISION_RECTANGLE;
  // Comes last because the data, size, origin and box mode it may draw on have been set by then.
  sprite->ComputeBoundingBox();
}

// Always returns false, so a loader can end with "return Fail(...)". Free does not touch m_error,
// so the reason outlives the data.
bool CSkeletonSpriteData::Fail(const std::string& why) {
  m_error = why;
  g_pReleaseConsole->Output("Skeletal sprite data not loaded: %s\n", why.c_str());
  Free();
  return false;
}

// Users go before what they point at: the skeleton data was read against the atlas, and the atlas
// pages hold plain pointers to the records in m_pages. A second call finds nothing left to
// release, which is why every loader can start with it.
void CSkeletonSpriteData::Free() {
  m_clipper.reset();
  m_data.reset();
  m_atlas.reset();
  for (auto& p : m_pages)
    if (p && !p->tpe && p->texture != -1 && !p->borrowed) GR_Texture_Free(p->texture);
  m_pages.clear();
}

// The payload starts with four words: the version, one that is skipped, and the lengths of the
// JSON and atlas texts. Versions 0 and 1 then hold a single page size before the texts. Versions 2
// and 3 hold a page count there and put the page list after the texts, with each page's texture
// taken from the sprite frame of the same index.
bool CSkeletonSpriteData::LoadFromChunkData(const SpritePayloadRecord& payload, const std::vector<TPE*>& frames) {
  Free();
  m_error.clear();
  InstallSkeletonLog();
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
    // Both texts are checked before anything copies from them, so a length that is too large ends
    // here.
    if (!r.Ok() || !json || !atlas) return Fail("texts run past the end of the file");
    pending.entries.push_back(page);
  } else {
    uint32_t pageCount = r.U32();
    json = r.Bytes(jsonLength);
    atlas = r.Bytes(atlasLength);
    if (!r.Ok() || !json || !atlas) return Fail("texts run past the end of the file");
    // Each page entry is three words, 12 bytes. The product is taken in 64 bits because a count of
    // 400000000 would wrap in 32 bits to 505032704 and could pass the test.
    if (uint64_t(pageCount) * 12 > r.Left()) return Fail("page list runs past the end of the file");
    for (uint32_t i = 0; i < pageCount; ++i) {
      PendingPage page;
      page.width = r.S32();
      page.height = r.S32();
      r.U32();
      // A page without a matching sprite frame gets a null tpe and so starts with no texture.
      page.tpe = i < frames.size() ? frames[i] : nullptr;
      pending.entries.push_back(page);
    }
  }
  // The texts are copied because the payload is read-only here and unscrambling rewrites the bytes
  // in place.
  std::vector<uint8_t> jsonText(json, json + jsonLength), atlasText(atlas, atlas + atlasLength);
  // Both texts use the seed the JSON shows; the key starts again for the atlas.
  uint8_t seed = skel::Payload_SeedOf(jsonText.data(), jsonText.size());
  skel::Payload_Unscramble(jsonText.data(), jsonText.size(), seed);
  skel::Payload_Unscramble(atlasText.data(), atlasText.size(), seed);
  std::string err;
  // The reader calls TakePendingPage for the pages it finds, which fills m_pages through
  // pending.out.
  m_atlas = skel::Atlas_Read(reinterpret_cast<const char*>(atlasText.data()), atlasText.size(), "", TakePendingPage,
                             &pending, &err);
  if (!m_atlas) return Fail(err);
  m_data = skel::SkeletonJson_Read(reinterpret_cast<const char*>(jsonText.data()), jsonText.size(), m_atlas.get(), 1,
                                   &err);
  if (!m_data) return Fail(err);
  return true;
}

int CSkeletonSpriteData::GetAtlasPageCount() const { return m_atlas ? static_cast<int>(m_atlas->pages.size()) : 0; }

// The record stays owned by m_pages, so the pointer is good only until the next Free or load.
const SkeletonPageTexture* CSkeletonSpriteData::PageTexture(int page) const {
  if (!m_atlas || page < 0 || page >= static_cast<int>(m_atlas->pages.size())) return nullptr;
  return static_cast<const SkeletonPageTexture*>(m_atlas->pages[page].rendererObject);
}

int CSkeletonSpriteData::GetAtlasTexture(int n) const {
  int count = GetAtlasPageCount();
  if (count == 0) return -1;
  // An index out of range falls back to page 0: with three pages, both 5 and -1 give the first
  // page's texture.
  const SkeletonPageTexture* rec = PageTexture(n >= 0 && n < count ? n : 0);
  if (!rec) return -1;
  // A page that uses a sprite frame asks the frame for its texture on each call, so no copy is
  // stored in the record.
  return rec->tpe ? TPE_Texture(rec->tpe) : rec->texture;
}

std::vector<std::string> CSkeletonSpriteData::GetSlotAttachmentNames(const std::string& slot) const {
  std::vector<std::string> out;
  if (!m_data) return out;
  int index = m_data->FindSlot(slot);
  if (index < 0) return out;
  // The set removes repeats and sorts: a name that several skins define for this slot is listed
  // once, in alphabetical order.
  std::set<std::string> names;
  for (const auto& skin : m_data->skins)
    for (const auto& [key, att] : skin->attachments)
      if (key.first == index) names.insert(key.second);
  out.assign(names.begin(), names.end());
  return out;
}

// Made on first use and then shared by later callers on this sprite's data. Free destroys it, so
// the reference must not be kept across a reload.
skel::SkeletonClipping& CSkeletonSpriteData::Clipper() {
  if (!m_clipper) m_clipper = std::make_unique<skel::SkeletonClipping>();
  return *m_clipper;
}
