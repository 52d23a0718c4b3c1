// CSprite: one sprite resource, an animated image of frames with an origin, a
// bounding box, collision masks and optional nine-slice settings. Sprites come
// from the data file's sprite chunk (sprite_chunk.cpp) or are made at run time
// (sprite_table.cpp); the sprite table owns them and everything else addresses
// them by index. A sprite owns its frame bitmaps, its own textures, its owned
// texture-page entries and its run-time masks; entries and masks inside the
// data file are borrowed for the whole run. Main thread only.
//
// The module is cut into: the model (sprite.cpp), bounding boxes and masks
// (sprite_mask.cpp), frame bitmaps, textures and loaders (sprite_load.cpp),
// drawing (sprite_draw.cpp) and the chunk reader (sprite_chunk.cpp).
#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "drawing/bitmap32.h"
#include "drawing/nine_slice.h"
#include "gfx/texture_table.h"

class CInstance;
struct ImageLoadRequest;
class CSequence;
struct Matrix4;
struct SwfDisplayItem;
struct VectorSpriteData;
class CSkeletonSpriteData;

enum SpriteType : int32_t { SPRITE_BITMAP = 0, SPRITE_SWF = 1, SPRITE_SKELETAL = 2, SPRITE_SVG = 3 };
enum SpriteBBoxMode : uint32_t { BBOX_AUTOMATIC = 0, BBOX_FULL = 1, BBOX_MANUAL = 2 };
enum SpriteCollisionKind : uint32_t {
  COLLISION_RECTANGLE = 0, COLLISION_PRECISE = 1, COLLISION_ROTATED_RECT = 2, COLLISION_SKELETAL = 3,
};
// Mask shapes as sprite_collision_mask numbers them.
enum SpriteMaskShape : int32_t { MASK_PRECISE = 0, MASK_RECTANGLE = 1, MASK_ELLIPSE = 2, MASK_DIAMOND = 3 };

// The frame count a skeletal sprite reports: its frames are animation time.
constexpr int32_t kSkeletalFrameCount = 2147483647;

// A payload of the sprite chunk that another reader interprets (vector shapes,
// skeletons, sequences): where it starts in the data file and how many bytes
// the file has from there on. Kept until that reader takes it.
struct SpritePayloadRecord {
  const uint8_t* data = nullptr;  // null: none
  uint64_t available = 0;          // bytes from `data` to the end of the file
  int32_t word = 0;                // the leading word the type reader is given (vector layouts)
};

// Bounding box in frame pixels; right and bottom are the last covered pixel.
struct SpriteBBox {
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
};

class CSprite {
 public:
  CSprite();
  virtual ~CSprite();
  CSprite(const CSprite&) = delete;
  CSprite& operator=(const CSprite&) = delete;

  // ---- model ----
  void Clear();
  void FreeRunTimeMasks();
  // Drops the full texture indices the table keeps for the owned entries.
  void ForgetOwnedTpes();
  void FreeTextures();
  void ComputeCullRadius();
  // The frame's texture-page entry (as a pointer value) or texture handle;
  // -1 for vector sprites or no frames. Frames wrap into range.
  intptr_t GetTexture(int frame) const;
  // Stored area of a frame (right and bottom exclusive); all zero out of range.
  void GetFrameBounds(int frame, float out[4]) const;
  // Frame index wrapped into 0..count-1 (count added to a negative remainder).
  static int WrapFrame(int64_t frame, int count);

  // ---- chunk ----
  // Fills the sprite from its chunk entry at absolute `offset` of the image.
  // False when the entry leads outside the image or its mask block is short.
  bool LoadFromChunk(uint8_t* image, uint64_t imageSize, uint32_t offset);

  // ---- bounding box and masks ----
  void ComputeBoundingBox();
  void GenerateMasks(bool perFrame, uint32_t mode, float left, float top, float right, float bottom, int shape,
                     int tolerance);
  void BuildDefaultMasks();
  void LoadRleMasks(const uint8_t* const* masks, const int32_t* sizes, int count);
  // Fills `mask` (sized for the box) from `bitmap`; ORs it into `accumulator`.
  void BuildMask(std::vector<uint8_t>* accumulator, std::vector<uint8_t>& mask, const CBitmap32* bitmap, int shape,
                 int tolerance) const;
  // Frame bitmaps read back from the pages for one computation, when the
  // sprite has none; true when they were made (the caller drops them again).
  bool MakeTemporaryBitmaps();
  // Cuts each owned entry down to its frame bitmap's pixels with alpha.
  void TrimOwnEntries();
  // The masks of GenerateMasks over the current box.
  void BuildShapeMasks(bool perFrame, int shape, int tolerance);
  const uint8_t* GetCollisionMask(int frame) const;
  bool PointInMask(float x, float y, const uint8_t* mask, float xscale, float yscale, bool floorFirst) const;
  // Box relative to the instance position for these scales: left, top, right, bottom.
  void GetScaledBBox(float out[4], float xscale, float yscale) const;
  // Tilemap collision shapes against one tile: `quad` holds the tile's four
  // corners (x, y pairs); its rectangle is the first and third corner.
  // Whether a whole-pixel point of the ellipse in the box (x1, y1)-(x2, y2)
  // lies in the tile.
  static bool EllipseOverlapsTile(const float quad[8], float x1, float y1, float x2, float y2);
  // Whether the line (ends ordered by x) touches the tile.
  static bool LineOverlapsTile(const float quad[8], float x1, float y1, float x2, float y2);
  // Bytes of one mask over the current box (0 for an empty box).
  int64_t MaskBytes() const;
  int MaskRowBytes() const;

  // ---- frame bitmaps, textures, loaders ----
  void CreateTextures(bool compressed, bool extraFlag);
  void CreateTPEs();
  bool LoadFromImageData(const uint8_t* bytes, int32_t size, int frames, uint32_t collisionKind, bool transparent,
                         bool smooth, int xorigin, int yorigin, bool keepAlpha);
  bool LoadFromPixels(const uint8_t* rgba, int width, int height, int frames, uint32_t collisionKind,
                      bool transparent, bool smooth, int xorigin, int yorigin, bool keepAlpha);
  // A strip image taken whole into frames, then textures, entries and masks.
  bool LoadFromStrip(std::unique_ptr<CBitmap32> image, int frames, uint32_t collisionKind, bool transparent,
                     bool smooth, int xorigin, int yorigin, bool keepAlpha);
  // Splits a strip image into frames; a one-frame strip keeps the image itself
  // as its frame, so a large image is held once.
  void LoadStrip(std::unique_ptr<CBitmap32> image, bool transparent, bool smooth, int frames, bool keepAlpha);
  // One compressed frame from a DDS file; false when its header or data
  // cannot be read.
  bool LoadFromDDS(const uint8_t* bytes, int32_t size, uint32_t collisionKind, int xorigin, int yorigin);
  // One compressed frame from an ASTC file (the bytes must begin with its magic).
  bool LoadFromASTC(const uint8_t* bytes, int32_t size, uint32_t collisionKind, int xorigin, int yorigin);
  // One frame from a plain image (sprite_create_from_surface, placeholders);
  // false when the image holds no pixels.
  bool LoadFromBitmap(const TBitmap& bitmap, uint32_t collisionKind, bool transparent, bool smooth, bool preload,
                      int xorigin, int yorigin, bool keepAlpha);
  // Frame bitmaps read back from the texture pages, one per frame; false at
  // the first frame that cannot be read (bitmap sprites only).
  bool GenerateBitmaps();
  // A copy of a bitmap sprite's frame bitmap, or null (no bitmap, out of range).
  std::unique_ptr<TBitmap> GetFrameBitmapCopy(int frame) const;
  void Assign(const CSprite& source);
  // Each frame's alpha becomes at most the brightness (integer mean of the
  // colour bytes) of the source's frame i mod its count; textures and
  // entries are made again. Raises when either sprite has no frame bitmaps
  // of its own (not yet duplicated).
  void SetAlphaFromSprite(const CSprite& source);
  // Manual mode only: stores the box and, when it changed, rebuilds the
  // default masks over it.
  void SetBBox(float left, float top, float right, float bottom);
  // Modes 0..2 other than the current one: stores it and recomputes the box.
  void SetBBoxMode(int32_t mode);
  // sprite_merge: appends the source's frames (scaled to this sprite's size).
  void AddFromSprite(const CSprite& source);
  // sprite_add_from_surface: appends one frame made from `bitmap`.
  void AddFromSurface(const TBitmap& bitmap, bool transparent, bool smooth, bool keepAlpha);
  // Builds the frames an asynchronous image request decoded; false when nothing usable arrived.
  bool BuildFromImageRequest(ImageLoadRequest* request);

  // ---- drawing ----
  void Draw(float subimg, float x, float y, float xscale, float yscale, float angle, uint32_t colour, float alpha);
  void DrawInstance(CInstance* instance);
  void DrawInstanceSimple(CInstance* instance);
  void DrawSimple(float subimg, float x, float y);
  void DrawStretched(float subimg, float x, float y, float w, float h, uint32_t colour, float alpha);
  void DrawPart(float subimg, float left, float top, float w, float h, float x, float y, float xscale, float yscale,
                uint32_t colour, float alpha);
  void DrawGeneral(float subimg, float left, float top, float w, float h, float x, float y, float xscale,
                   float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
  void DrawPos(float subimg, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
               float alpha);
  void DrawTiled(float subimg, float x, float y, float xscale, float yscale, bool htiled, bool vtiled,
                 float areaLeft, float areaTop, float areaWidth, float areaHeight, uint32_t colour, float alpha);

  // ---- vector shapes (vector_sprite_read.cpp, vector_sprite_draw.cpp) ----
  // Read a payload of `size` bytes into m_vector and set the sprite's size,
  // frames, box, masks and cull radius; false (and no vector data, logged)
  // for a null or damaged payload.
  bool ReadSwfData(const uint8_t* payload, uint64_t size, int xorigin, int yorigin);
  bool ReadSvgData(const uint8_t* payload, uint64_t size, int xorigin, int yorigin, int32_t word);
  // An SWF sprite from a ".yys" file (save area first, then the bundle).
  bool LoadVectorFile(const char* path, int xorigin, int yorigin);
  // Frames: SWF takes any frame number modulo its timeline; SVG a frame in range.
  void DrawSwfFrame(int64_t frame, int xorigin, int yorigin, float x, float y, float xscale, float yscale,
                    float angle, uint32_t colour, float alpha);
  void DrawSwfItem(const SwfDisplayItem& item, const Matrix4& spriteMatrix, uint32_t colourWord, bool antiAlias);
  void DrawSvgFrame(int frame, int xorigin, int yorigin, float x, float y, float xscale, float yscale, float angle,
                    uint32_t colour, float alpha);
  // The frame draw of either vector type (SVG frames wrapped into range).
  void DrawVectorFrame(int64_t subimg, int xorigin, int yorigin, float x, float y, float xscale, float yscale,
                       float angle, uint32_t colour, float alpha);
  void DrawVectorTiled(int64_t subimg, float x, float y, float xscale, float yscale, bool htiled, bool vtiled,
                       float areaLeft, float areaTop, float areaWidth, float areaHeight, uint32_t colour,
                       float alpha);

  // The frame's entry, or null (no entries, empty slot).
  TPE* FrameTPE(int frame) const;
  bool HasTPEs() const { return !m_tpes.empty(); }

  // ---- fields ----
  std::vector<std::vector<uint8_t>> m_masks;         // run-time masks, one per frame (or one shared)
  std::vector<std::unique_ptr<CBitmap32>> m_bitmaps;  // frame bitmaps (run-time sprites)
  std::vector<int32_t> m_textures;                   // own texture handles, -1 for none
  std::vector<TPE*> m_tpes;                          // per frame: into the data file or into m_ownedTpes
  std::vector<TPE> m_ownedTpes;                      // the copies the sprite owns
  const uint8_t* m_fileMasks = nullptr;              // the data file's mask block, or null
  uint64_t m_fileMaskBlockBytes = 0;                 // bytes of that block (reads stay inside it)
  const char* m_name = nullptr;                      // the table's text
  SpritePayloadRecord m_vectorPayload;               // types 1 and 3
  std::unique_ptr<VectorSpriteData> m_vector;        // read shapes; null when none or damaged
  SpritePayloadRecord m_skeletonPayload;             // type 2
  std::unique_ptr<CSkeletonSpriteData> m_skeletonData;  // null when the payload does not read
  SpritePayloadRecord m_sequencePayload;             // a sequence animates the sprite
  bool m_hasSequence = false;                        // draws nothing for negative sub-images
  CSequence* m_sequence = nullptr;                   // that sequence once read; held as a collector root
  std::shared_ptr<CNineSliceData> m_nineSlice;       // null when none
  uint32_t m_bboxMode = BBOX_AUTOMATIC;
  SpriteBBox m_bbox;
  int32_t m_numFrames = 0;
  int32_t m_width = 1, m_height = 1;
  int32_t m_xorigin = 0, m_yorigin = 0;
  int32_t m_cullRadius = 0;
  int32_t m_compressedFormat = 0;
  int32_t m_index = 0;
  int32_t m_fileMaskCount = 0;
  float m_playbackSpeed = 30.0f;
  int32_t m_playbackSpeedType = 0;  // 0 frames per second, 1 frames per game frame
  int32_t m_type = SPRITE_BITMAP;
  bool m_loadedFromFile = false;
  uint32_t m_collisionKind = COLLISION_PRECISE;
  bool m_masksOwned = false;
  bool m_transparent = true;
  bool m_smooth = false;
  bool m_preload = true;
  bool m_masksPerFrame = true;
  bool m_ownsTpes = false;
};

// A float truncated toward zero into the 32-bit range (boxes and radii come
// from the file and may hold any 32-bit value, which a float rounds past).
inline int32_t Sprite_TruncInt(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

// A sub-image as a whole frame number (toward zero, or floored), safe for any
// float a script passes.
inline int64_t Sprite_FrameNumber(float subimg, bool floorFirst) {
  double v = floorFirst ? std::floor(double(subimg)) : std::trunc(double(subimg));
  if (!(v == v)) return 0;
  if (v > 9.0e18) return int64_t(9000000000000000000);
  if (v < -9.0e18) return -int64_t(9000000000000000000);
  return static_cast<int64_t>(v);
}

// A new bitmap of frame `frame` read back from its texture page, the stored
// area placed at its target offset inside the full frame; null when the frame
// cannot be read. A texture in a format other than RGBA8 raises an error.
std::unique_ptr<CBitmap32> GenerateBitmapDataForFrame(const CSprite* sprite, int frame);
// The last step of duplicating a sprite: a copy that shares the data file's
// frames gets its own frame bitmaps, textures and entries read back from the
// pages (the copy must be a fresh CSprite::Assign of its source). Nothing
// changes when the frames cannot be read back.
void Sprite_DuplicateOwnFrames(CSprite* copy);

// The sequences module reads a sprite's own sequence (the record at `offset`
// of the data file image) and lets it go again when the sprite is cleared.
// Without them a sprite keeps only the payload and no sequence.
struct SpriteSequenceHooks {
  CSequence* (*load)(const uint8_t* image, uint64_t imageSize, uint64_t offset) = nullptr;
  void (*release)(CSequence* sequence) = nullptr;
};
void Sprite_SetSequenceHooks(const SpriteSequenceHooks& hooks);
// The load hook's sequence, or null without the hook or when the record is damaged.
CSequence* Sprite_LoadSequence(const uint8_t* image, uint64_t imageSize, uint64_t offset);

// Attaches (or with null drops) a sprite's nine-slice settings.
void Sprite_SetNineSlice(CSprite* sprite, std::shared_ptr<CNineSliceData> settings);
// A nine-slice sprite: bitmap with settings that are enabled.
inline bool Sprite_NineSliceOn(const CSprite* s) {
  return s->m_type == SPRITE_BITMAP && s->m_nineSlice && s->m_nineSlice->enabled;
}
// Whether scaled boxes shrink by one pixel at the right and bottom (the
// legacy-collision game option).
void Sprite_SetLegacyCollision(bool on);
// The sprite draws' frustum test (world matrix applied), z = the draw depth.
bool Sprite_SphereVisible(float x, float y, float z, float radius, bool useWorld);
