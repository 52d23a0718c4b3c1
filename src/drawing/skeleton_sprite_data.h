// The skeleton data of a skeletal sprite (type 2): the atlas, the skeleton
// data read from it, and the texture of each atlas page. Made from a data
// file's skeletal payload; its sprite owns it and frees it with itself.
//
// A payload is outside input: a version above 3, a text length or page list
// beyond the bytes the file has, or a text that does not read leaves the
// object invalid (no skeleton) with the reason logged and kept in Error().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/skeleton/skeleton.h"

struct TPE;
class CSprite;
struct ImageLoadRequest;
struct SpritePayloadRecord;

// The texture of one atlas page: a texture-page entry of the sprite's frames
// (only its texture index is used: a page covers a whole texture page), or a
// texture handle of our own.
struct SkeletonPageTexture {
  TPE* tpe = nullptr;    // set for pages textured by the sprite's frames
  int texture = -1;      // used when tpe is null; -1 for none
  bool borrowed = false; // set: someone else frees the texture
};

class CSkeletonSpriteData {
 public:
  CSkeletonSpriteData() = default;
  ~CSkeletonSpriteData();
  CSkeletonSpriteData(const CSkeletonSpriteData&) = delete;
  CSkeletonSpriteData& operator=(const CSkeletonSpriteData&) = delete;

  // Reads a payload (versions 0 to 3). Page i of versions 2 and 3 takes the
  // texture of frames[i]; surplus atlas pages reuse the last page record.
  bool LoadFromChunkData(const SpritePayloadRecord& payload, const std::vector<TPE*>& frames);
  // Reads "<folder><base>.atlas" and "<folder><base>.json" for a path
  // "<folder><base>.<ext>" and each atlas page's image next to them, from
  // the save area or else the program's folder. A missing or damaged text
  // leaves the object invalid with the reason logged; a page whose image is
  // missing or unreadable is left without a texture (its slots draw nothing).
  bool LoadFromFile(const std::string& path);
  // The reader both loads share: an atlas text and a skeleton JSON text whose
  // pages are named relative to `folder`. With pagePaths null each page's
  // image is loaded now; otherwise the pages are only named there, in atlas
  // order, and get their textures later through SetPageTexture. Any thread.
  bool ReadTexts(std::string_view atlasText, std::string_view jsonText, const std::string& folder,
                 std::vector<std::string>* pagePaths);
  // Gives page n a texture of our own (freed with the object), and its size
  // when the atlas gave none.
  void SetPageTexture(int page, int texture);
  // "<folder><base>.<ext>" into the folder (separator kept) and the base name.
  static void SplitPath(const std::string& path, std::string* folder, std::string* base);
  void Free();  // releases everything; textures of our own are freed
  bool IsValid() const { return m_data && m_atlas; }

  int GetAtlasPageCount() const;
  // Texture of page n; past the last page the first page's; -1 for none.
  int GetAtlasTexture(int n) const;
  // Names of every attachment any skin has for the slot, ascending, once each.
  std::vector<std::string> GetSlotAttachmentNames(const std::string& slot) const;
  bool IsPremultiplied() const { return m_premultiplied; }

  const skel::SkeletonData* Data() const { return m_data.get(); }
  const skel::Atlas* Atlas() const { return m_atlas.get(); }
  const SkeletonPageTexture* PageTexture(int page) const;
  // Made on first use by the renderer.
  skel::SkeletonClipping& Clipper();
  const std::string& Error() const { return m_error; }

 private:
  std::unique_ptr<skel::Atlas> m_atlas;
  std::unique_ptr<skel::SkeletonData> m_data;
  std::unique_ptr<skel::SkeletonClipping> m_clipper;
  std::vector<std::unique_ptr<SkeletonPageTexture>> m_pages;  // by atlas page
  bool m_premultiplied = false;  // no loader sets it; the renderer reads pma per page
  std::string m_error;

  bool Fail(const std::string& why);
};

// Makes `sprite` a skeletal sprite of `data`: as big as the setup pose's box,
// its box the full image and its collision a rectangle.
void Sprite_AdoptSkeleton(CSprite* sprite, std::unique_ptr<CSkeletonSpriteData> data, int xorigin, int yorigin);
// Builds the sprite of a finished asynchronous ".json" load (main thread):
// each named page gets a texture of its file's bytes (and the pixels decoded
// on jobs, when there are any), and the sprite takes the skeleton data over.
// False when the request carries no skeleton data.
bool Sprite_BuildSkeletonFromRequest(CSprite* sprite, ImageLoadRequest* request);
