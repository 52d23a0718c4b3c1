// CSprite::LoadFromChunk: one entry of the data file's sprite chunk.
//
// Every count, offset and mask block is read through a bounds-checked reader:
// an entry that leads outside the file, or whose mask block is shorter than
// its masks need, refuses the chunk instead of being half read.
#include <cmath>

#include "base/byte_reader.h"
#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"

namespace {

constexpr int32_t kVersionedLayout = -1;  // frame-count word of the versioned layout
constexpr uint32_t kTpeBytes = 22;
constexpr uint32_t kNineSliceWords = 10;

// Reads `count` texture-page entry offsets and turns them into pointers into
// the image (0 gives an empty slot).
bool ReadTpeList(ByteReader& r, uint32_t count, uint8_t* image, std::vector<TPE*>* out) {
  out->assign(count, nullptr);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t offset = r.U32();
    if (!r.Ok()) return false;
    if (offset == 0) continue;
    if (!r.At(offset, kTpeBytes).Ok()) return false;
    (*out)[i] = reinterpret_cast<TPE*>(image + offset);
  }
  return true;
}

SpritePayloadRecord PayloadAt(const ByteReader& r, int32_t word) {
  SpritePayloadRecord p;
  p.data = r.Here();
  p.available = uint64_t(r.Image() + r.ImageSize() - r.Here());
  p.word = word;
  return p;
}

}  // namespace

bool CSprite::LoadFromChunk(uint8_t* image, uint64_t imageSize, uint32_t offset) {
  Clear();
  ByteReader file(image, imageSize);
  ByteReader r = file.At(offset);
  if (!file.Ok()) return false;
  r.U32();  // name: the table reads it
  m_width = r.S32();
  m_height = r.S32();
  m_bbox.left = float(r.S32());
  m_bbox.right = float(r.S32());
  m_bbox.bottom = float(r.S32());
  m_bbox.top = float(r.S32());
  m_transparent = r.U32() != 0;
  m_smooth = r.U32() != 0;
  m_preload = r.U32() != 0;
  m_bboxMode = r.U32();
  m_collisionKind = r.U32();
  m_xorigin = r.S32();
  m_yorigin = r.S32();
  int32_t frameWord = r.S32();
  m_loadedFromFile = true;
  if (!r.Ok()) return false;

  int32_t frames = 0;
  uint32_t sequenceOffset = 0, nineSliceOffset = 0;
  if (frameWord != kVersionedLayout) {
    m_type = SPRITE_BITMAP;
    frames = frameWord;
    if (frames == 0) frames = r.S32();
  } else {
    int32_t version = r.S32();
    m_type = r.S32();
    m_playbackSpeed = r.F32();
    m_playbackSpeedType = r.S32();
    if (version >= 2) sequenceOffset = r.U32();
    if (version >= 3) nineSliceOffset = r.U32();
    if (!r.Ok()) return false;
    m_numFrames = 0;
    switch (m_type) {
      case SPRITE_BITMAP:
        frames = r.S32();
        break;
      case SPRITE_SWF:
      case SPRITE_SVG: {
        // The optional entry list, then the shape payload its reader takes.
        int32_t word = r.S32();
        m_tpes.clear();
        if (word >= (m_type == SPRITE_SWF ? 8 : 1)) {
          uint32_t k = r.Count(4);
          if (!r.Ok() || !ReadTpeList(r, k, image, &m_tpes)) return false;
        }
        if (!r.Ok()) return false;
        m_vectorPayload = PayloadAt(r, word);
        break;
      }
      case SPRITE_SKELETAL: {
        uint32_t k = r.Count(4);
        if (!r.Ok() || !ReadTpeList(r, k, image, &m_tpes)) return false;
        m_skeletonPayload = PayloadAt(r, 0);
        m_skeletonData = std::make_unique<CSkeletonSpriteData>();
        if (!m_skeletonData->LoadFromChunkData(m_skeletonPayload, m_tpes)) m_skeletonData.reset();
        m_numFrames = kSkeletalFrameCount;
        break;
      }
      default:
        break;  // an unknown kind: an empty sprite of that type
    }
  }
  if (!r.Ok()) return false;

  if (m_type == SPRITE_BITMAP) {
    if (frames < 0) return false;
    if (uint64_t(frames) > r.Left() / 4) return false;
    if (!ReadTpeList(r, uint32_t(frames), image, &m_tpes)) return false;
    m_numFrames = frames;
    int32_t maskCount = r.S32();
    if (!r.Ok()) return false;
    m_fileMaskCount = maskCount;
    m_fileMasks = nullptr;
    m_fileMaskBlockBytes = 0;
    if (maskCount > 0) {
      int64_t bytes = MaskBytes();
      if (bytes <= 0) return false;
      // The whole block must be there: width x height x masks.
      uint64_t total = uint64_t(bytes) * uint64_t(maskCount);
      if (total / uint64_t(maskCount) != uint64_t(bytes)) return false;
      const uint8_t* block = r.Bytes(total);
      if (!block) return false;
      m_masksPerFrame = maskCount == frames;
      m_fileMasks = block;
      m_fileMaskBlockBytes = total;
    }
    ComputeCullRadius();
  }

  if (sequenceOffset != 0) {
    // One word, then the sequence record: name, playback mode, speed, speed
    // type and length come before its origin (two int32), which the sprite
    // takes over from its own entry.
    constexpr uint64_t kRecordOriginAt = 20, kRecordOriginEnd = 28;
    ByteReader seq = file.At(sequenceOffset, 4 + kRecordOriginEnd);
    if (!file.Ok()) return false;
    m_sequencePayload = PayloadAt(seq, int32_t(seq.U32()));
    m_hasSequence = true;
    // Read here, at the sprite's place in the file: the sequence's tracks take
    // serial ids in file order.
    m_sequence = Sprite_LoadSequence(image, imageSize, uint64_t(sequenceOffset) + 4);
    seq.Skip(kRecordOriginAt);
    m_xorigin = seq.S32();
    m_yorigin = seq.S32();
    if (!seq.Ok()) return false;
    if (m_type == SPRITE_BITMAP) ComputeCullRadius();
  }
  if (nineSliceOffset != 0) {
    ByteReader ns = file.At(nineSliceOffset, kNineSliceWords * 4);
    if (!file.Ok()) return false;
    auto settings = std::make_shared<CNineSliceData>();
    settings->left = ns.S32();
    settings->top = ns.S32();
    settings->right = ns.S32();
    settings->bottom = ns.S32();
    settings->enabled = ns.U32() != 0;
    for (int32_t& mode : settings->tileMode) mode = ns.S32();
    settings->MarkDirty();
    Sprite_SetNineSlice(this, std::move(settings));
  }
  return true;
}
