// The ROOM chunk reader: every entry into a room template, with its views,
// instance records, creation order, layers, elements and sequence list.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/byte_reader.h"
#include "core/code.h"
#include "core/error.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"

// Table helpers of room.cpp.
void RoomTable_Resize(size_t n);
void RoomTable_Set(size_t index, std::unique_ptr<CRoom> room);
void RoomTable_Drop();

namespace {

// The sum of the fields ReadEntry takes: 36 bytes up to the creation code, 4 for flags and
// version, 24 for six words from backgrounds to physics, 16 skipped, 12 for three floats and 8 for
// the last two offsets. A field added there must change this too.
constexpr uint32_t kEntryBytes = 100;
constexpr uint32_t kViewBytes = 56;
constexpr uint32_t kInstanceRecordBytes = 48;
constexpr int32_t kPhysicsVersion = 6;

// While this is null, ReadSequences still makes its layer but puts no element on it.
RoomSequenceExistsFn g_sequenceExists = nullptr;

// Colour word: low 24 bits blend, top byte alpha x 255.
uint32_t BlendOf(uint32_t colour) { return colour & 0xFFFFFFu; }
// Gives 0 to 1: a top byte of 0x80 is 128 / 255, about 0.502.
float AlphaOf(uint32_t colour) { return static_cast<float>(colour >> 24) / 255.0f; }

// A list: a count and that many offsets, read whole; false when it does not fit.
bool ReadOffsets(ByteReader& image, uint32_t listOffset, std::vector<uint32_t>& out) {
  // Callers reuse one vector for several lists, so the old offsets must go before the early return
  // too.
  out.clear();
  // Offset 0 means an empty list here, while Record treats it as damage.
  if (listOffset == 0) return true;
  ByteReader r = image.At(listOffset);
  const uint32_t n = r.Count(4);
  for (uint32_t i = 0; i < n; ++i) out.push_back(r.U32());
  // The failure is passed on to the shared image reader as well. On false, `out` may hold part of
  // a list and must not be used.
  if (!r.Ok()) image.Fail();
  return r.Ok();
}

// Reads `size` bytes of a record at an absolute offset.
ByteReader Record(ByteReader& image, uint32_t offset, uint32_t size) {
  // A record must exist once a list names it. The callers test only the record's own reader, so
  // besides failing `image` this asks for a position past the image's end.
  if (offset == 0) {
    image.Fail();
    return image.At(image.ImageSize() + 1);
  }
  return image.At(offset, size);
}

// `ok` is only ever lowered, so one flag can gather several texts and be tested once per record.
// The text is copied, and a null text becomes an empty string.
std::string TextOr(ByteReader& r, bool* ok) {
  const char* t = r.Text();
  if (!r.Ok()) *ok = false;
  return t ? std::string(t) : std::string();
}

// Matches anywhere in the text and by exact case: "a.png.txt" counts as an image, "a.PNG" does
// not.
bool HasImageExtension(const char* text) {
  return std::strstr(text, ".png") != nullptr || std::strstr(text, ".jpg") != nullptr;
}

// Reads the property table that sits between a layer's header and its type-specific data. The
// table is consumed even when the layer has no effect, because ReadLayer goes on reading from
// where `r` stops.
bool ReadEffect(ByteReader& image, ByteReader& r, CLayer* layer, uint32_t typeNameOffset) {
  const uint32_t count = r.Count(12);
  struct Prop {
    int32_t type;
    uint32_t nameOffset;
    uint32_t valueOffset;
  };
  std::vector<Prop> props;
  for (uint32_t i = 0; i < count; ++i) {
    Prop p;
    p.type = r.S32();
    p.nameOffset = r.U32();
    p.valueOffset = r.U32();
    props.push_back(p);
  }
  if (!r.Ok()) return false;
  // This test must stay after the table was read, or the layer data that follows would be read
  // from the wrong place.
  if (typeNameOffset == 0) return true;
  const char* typeName = image.TextAt(typeNameOffset);
  if (!image.Ok()) return false;
  auto effect = std::make_unique<EffectInfo>();
  effect->typeName = typeName ? typeName : "";
  // Neighbouring properties with the same name offset become one parameter with several values;
  // the offsets are compared, not the texts. Name offsets 500, 500, 620 give two parameters, the
  // first with two values, while 500, 620, 500 give three.
  uint32_t lastName = 0;
  bool haveLast = false;
  for (const Prop& p : props) {
    if (p.valueOffset == 0) continue;
    const char* value = image.TextAt(p.valueOffset);
    const char* name = image.TextAt(p.nameOffset);
    if (!image.Ok() || !value) return false;
    // Image file names are dropped before a parameter is made, so a property with nothing but such
    // values leaves no trace, and a dropped one does not break a run of equal names.
    if (HasImageExtension(value)) continue;
    if (!haveLast || p.nameOffset != lastName) {
      EffectParam param;
      param.name = name ? name : "";
      param.type = p.type == 2 ? EffectParam::kText : EffectParam::kFloat;
      effect->params.push_back(std::move(param));
      lastName = p.nameOffset;
      haveLast = true;
    }
    EffectParam& param = effect->params.back();
    switch (p.type) {
      case 0:
        // Text that does not start with a number gives 0, as strtod does.
        param.floats.push_back(static_cast<float>(std::strtod(value, nullptr)));
        break;
      case 1: {
        // A colour adds four floats, all zero when the value does not start with '#'. The lowest
        // byte comes first: "#FF8000FF" gives 1, 0, 0.502, 1.
        float f[4] = {0, 0, 0, 0};
        if (value[0] == '#') {
          const unsigned long long v = std::strtoull(value + 1, nullptr, 16);
          for (int k = 0; k < 4; ++k) f[k] = static_cast<float>((v >> (8 * k)) & 0xFFu) / 255.0f;
        }
        param.floats.insert(param.floats.end(), f, f + 4);
        break;
      }
      default:
        param.texts.emplace_back(value);
        break;
    }
  }
  // Handed over only once every property was read, so a failed read leaves the layer without a
  // half-filled effect.
  layer->effect = std::move(effect);
  return true;
}

template <class T>
T* NewElement(CRoom* room, CLayer* layer) {
  // The id is set before the element joins the layer, because AddElementToLayer registers it under
  // that id. The other fields are filled in by the caller afterwards, so this does not suit
  // instance elements, which are also keyed by their instance id.
  T* e = Layer_Take<T>();
  e->id = Layer_NextElementId();
  room->AddElementToLayer(layer, e);
  return e;
}

bool ReadAssets(ByteReader& image, ByteReader& r, CRoom* room, CLayer* layer) {
  // Five list offsets in fixed order: legacy tiles, sprites, sequences, particle systems, text
  // items. Any of them may be 0 for an empty list.
  uint32_t lists[5];
  for (uint32_t& l : lists) l = r.U32();
  if (!r.Ok()) return false;
  std::vector<uint32_t> offsets;
  bool ok = true;
  // Legacy tiles.
  if (!ReadOffsets(image, lists[0], offsets)) return false;
  for (uint32_t off : offsets) {
    ByteReader t = Record(image, off, 48);
    auto* e = NewElement<LayerTileElement>(room, layer);
    e->x = static_cast<float>(t.S32());
    e->y = static_cast<float>(t.S32());
    e->spriteIndex = t.S32();
    e->left = t.S32();
    e->top = t.S32();
    e->width = t.S32();
    e->height = t.S32();
    // Two words of the 48-byte record are not kept; skipping them keeps the scales and colour at
    // their places.
    t.Skip(8);
    e->xScale = t.F32();
    e->yScale = t.F32();
    const uint32_t c = t.U32();
    e->blend = BlendOf(c);
    e->alpha = AlphaOf(c);
    if (!t.Ok()) return false;
  }
  // Sprites.
  if (!ReadOffsets(image, lists[1], offsets)) return false;
  for (uint32_t off : offsets) {
    ByteReader t = Record(image, off, 44);
    auto* e = NewElement<LayerSpriteElement>(room, layer);
    e->name = TextOr(t, &ok);
    e->spriteIndex = t.S32();
    e->x = static_cast<float>(t.S32());
    e->y = static_cast<float>(t.S32());
    e->xScale = t.F32();
    e->yScale = t.F32();
    const uint32_t c = t.U32();
    e->blend = BlendOf(c);
    e->alpha = AlphaOf(c);
    e->imageSpeed = t.F32();
    e->speedType = t.S32();
    e->imageIndex = t.F32();
    // The sequence head starts on the same frame as the sprite's own image index.
    e->seqHeadPos = e->imageIndex;
    e->angle = t.F32();
    if (!t.Ok() || !ok) return false;
  }
  // Sequences.
  if (!ReadOffsets(image, lists[2], offsets)) return false;
  for (uint32_t off : offsets) {
    ByteReader t = Record(image, off, 44);
    auto* e = NewElement<LayerSequenceElement>(room, layer);
    e->name = TextOr(t, &ok);
    // Stored without asking g_sequenceExists, unlike the indices of the room's sequence list.
    e->sequenceIndex = t.S32();
    e->x = static_cast<float>(t.S32());
    e->y = static_cast<float>(t.S32());
    e->xScale = t.F32();
    e->yScale = t.F32();
    const uint32_t c = t.U32();
    e->blend = BlendOf(c);
    e->alpha = AlphaOf(c);
    e->speedScale = t.F32();
    e->speedType = t.S32();
    e->headPosition = t.F32();
    e->angle = t.F32();
    if (!t.Ok() || !ok) return false;
  }
  // Particle systems.
  if (!ReadOffsets(image, lists[3], offsets)) return false;
  for (uint32_t off : offsets) {
    ByteReader t = Record(image, off, 36);
    auto* e = NewElement<LayerParticleSystemElement>(room, layer);
    e->name = TextOr(t, &ok);
    e->instanceId = t.S32();
    e->systemIndex = t.S32();
    e->x = static_cast<float>(t.S32());
    e->y = static_cast<float>(t.S32());
    e->xScale = t.F32();
    e->yScale = t.F32();
    const uint32_t c = t.U32();
    e->blend = BlendOf(c);
    e->alpha = AlphaOf(c);
    e->angle = t.F32();
    if (!t.Ok() || !ok) return false;
  }
  // Text items.
  if (!ReadOffsets(image, lists[4], offsets)) return false;
  for (uint32_t off : offsets) {
    ByteReader t = Record(image, off, 80);
    auto* e = NewElement<LayerTextItemElement>(room, layer);
    e->name = TextOr(t, &ok);
    e->x = static_cast<float>(t.S32());
    e->y = static_cast<float>(t.S32());
    e->font = t.S32();
    e->xScale = t.F32();
    e->yScale = t.F32();
    e->angle = t.F32();
    const uint32_t c = t.U32();
    e->blend = BlendOf(c);
    e->alpha = AlphaOf(c);
    e->xOrigin = t.F32();
    e->yOrigin = t.F32();
    // The second text of the record; its failure lands in the same `ok` as the name's.
    e->text = TextOr(t, &ok);
    e->alignment = t.U32();
    e->charSpacing = t.F32();
    e->lineSpacing = t.F32();
    e->paragraphSpacing = t.F32();
    e->frameWidth = t.F32();
    e->frameHeight = t.F32();
    e->wrap = t.U32() != 0;
    e->wrapMode = t.S32();
    e->originAnchor = t.S32();
    if (!t.Ok() || !ok) return false;
  }
  return true;
}

// Builds one layer with its elements and links it into the room as the last step. Until then the
// unique_ptr owns the layer, so each early return frees it.
bool ReadLayer(ByteReader& image, uint32_t offset, CRoom* room) {
  if (offset == 0) return false;
  ByteReader r = image.At(offset);
  if (!r.Ok()) return false;
  auto layer = std::make_unique<CLayer>();
  bool ok = true;
  layer->name = TextOr(r, &ok);
  layer->id = r.S32();
  // A second layer with the id would shadow the first in the id map while
  // both keep their elements (and the instances those name).
  if (room->FindLayerById(layer->id) != nullptr) return false;
  layer->type = r.S32();
  layer->depth = r.S32();
  layer->xoffset = r.F32();
  layer->yoffset = r.F32();
  layer->hspeed = r.F32();
  layer->vspeed = r.F32();
  layer->visible = r.U32() != 0;
  // Both flags start equal, from the one word in the file.
  layer->effectEnabled = layer->effectToBeEnabled = r.U32() != 0;
  const uint32_t typeName = r.U32();
  if (!r.Ok() || !ok) return false;
  if (!ReadEffect(image, r, layer.get(), typeName)) return false;

  CRoom* owner = room;
  CLayer* l = layer.get();
  switch (static_cast<LayerType>(layer->type)) {
    case LayerType::kBackground: {
      auto data = std::make_unique<LayerBackgroundData>();
      // The whole record is read and checked before the element is made, so a cut-off record adds
      // none.
      data->visible = r.U32() != 0;
      data->spareFlag = r.U32() != 0;
      data->spriteIndex = r.S32();
      data->htiled = r.U32() != 0;
      data->vtiled = r.U32() != 0;
      data->stretch = r.U32() != 0;
      const uint32_t c = r.U32();
      data->blend = BlendOf(c);
      data->alpha = AlphaOf(c);
      data->imageIndex = r.F32();
      data->imageSpeed = r.F32();
      data->speedType = r.S32();
      if (!r.Ok()) return false;
      auto* e = NewElement<LayerBackgroundElement>(owner, l);
      e->name = l->name;
      e->background = std::move(data);
      break;
    }
    case LayerType::kInstances: {
      const uint32_t n = r.Count(4);
      for (uint32_t i = 0; i < n; ++i) {
        // Keyed by its instance id, so the id is set before it joins the layer.
        auto* e = Layer_Take<LayerInstanceElement>();
        e->id = Layer_NextElementId();
        e->instanceId = r.S32();
        owner->AddElementToLayer(l, e);
      }
      if (!r.Ok()) return false;
      break;
    }
    case LayerType::kAssets:
      if (!ReadAssets(image, r, owner, l)) return false;
      break;
    case LayerType::kTilemap: {
      const int32_t tileSet = r.S32();
      const int32_t w = r.S32();
      const int32_t h = r.S32();
      if (!r.Ok()) return false;
      // A negative tile set means the layer has no tilemap: it is kept without an element, and its
      // width and height are not checked.
      if (tileSet >= 0) {
        if (w < 0 || h < 0) return false;
        // The coded data is checked (and its extent found) by decoding it once.
        std::vector<uint32_t> cells;
        size_t used = 0;
        // `cells` is thrown away; the template keeps only the `used` packed bytes. The sizes were
        // checked for negatives first because they set how many words are decoded.
        if (!Tilemap_Unpack(r.Here(), static_cast<size_t>(r.Left()), w, h, cells, &used)) return false;
        auto* e = NewElement<LayerTilemapElement>(owner, l);
        e->name = l->name;
        e->tileSet = tileSet;
        e->width = w;
        e->height = h;
        e->packed.assign(r.Here(), r.Here() + used);
      }
      break;
    }
    // The remaining types, unknown ones included, have no further data read and get no elements.
    default:
      break;
  }
  // An effect on any other layer type keeps singleLayer at its default of true.
  if (layer->type == static_cast<int32_t>(LayerType::kEffect) && layer->effect) layer->effect->singleLayer = false;
  // Run-time layer ids are given out above this value, so every layer read has to raise it.
  if (layer->id > Layer_GetHighestDataLayerId()) Layer_SetHighestDataLayerId(layer->id);
  room->AddLayer(layer.release());
  return true;
}

// Turns the room's sequence list into one extra layer named "Sequence" at depth 0, with an element
// for each index that names a sequence. An empty list makes no layer.
bool ReadSequences(ByteReader& image, uint32_t offset, CRoom* room) {
  if (offset == 0) return true;
  ByteReader r = image.At(offset);
  const uint32_t n = r.Count(4);
  for (uint32_t i = 0; i < n; ++i) room->sequenceIndices.push_back(r.S32());
  if (!r.Ok()) return false;
  if (n == 0) return true;
  auto layer = std::make_unique<CLayer>();
  layer->name = "Sequence";
  layer->depth = 0;
  // The new id lies above the highest id read so far and above the room's own layers. With a
  // highest id of 40 and room layers 12 and 15 it is 41, and 41 then becomes the highest.
  int32_t id = Layer_GetHighestDataLayerId();
  for (CLayer* l = room->firstLayer; l; l = l->next) id = std::max(id, l->id);
  if (id == INT32_MAX) return false;  // no id left above the room's layers
  layer->id = id + 1;
  Layer_SetHighestDataLayerId(layer->id);
  // The plain pointer is taken before release() empties the unique_ptr; the elements below still
  // need the layer.
  CLayer* l = layer.get();
  room->AddLayer(layer.release());
  for (int32_t index : room->sequenceIndices) {
    // Skipped indices stay in sequenceIndices, which keeps the list as read.
    if (!g_sequenceExists || !g_sequenceExists(index)) continue;
    auto* e = NewElement<LayerSequenceElement>(room, l);
    e->sequenceIndex = index;
    e->instanceId = -1;
  }
  return true;
}

bool ReadEntry(ByteReader& image, uint32_t entryOffset, CRoom* room, int32_t bytecodeVersion, float frameRate) {
  ByteReader r = Record(image, entryOffset, kEntryBytes);
  if (!r.Ok()) return false;
  room->Clear();
  room->entryOffset = entryOffset;
  bool ok = true;
  room->name = TextOr(r, &ok);
  room->caption = TextOr(r, &ok);
  room->width = r.S32();
  room->height = r.S32();
  room->speed = r.S32();
  room->persistent = r.U32() != 0;
  r.Skip(8);
  room->creationCodeId = r.S32();
  // Flags and format version share one 32-bit word, the flags in its first two bytes.
  const uint16_t flags = r.U16();
  room->formatVersion = static_cast<int16_t>(r.U16());
  const uint32_t backgrounds = r.U32();
  const uint32_t viewsOffset = r.U32();
  const uint32_t instancesOffset = r.U32();
  const uint32_t tilesOffset = r.U32();
  const uint32_t orderOffset = r.U32();
  const uint32_t physics = r.U32();
  r.Skip(16);
  const float gravityX = r.F32();
  const float gravityY = r.F32();
  const float scale = r.F32();
  const uint32_t layersOffset = r.U32();
  const uint32_t sequencesOffset = r.U32();
  if (!r.Ok() || !ok) return false;

  if (Code_ChunkSeen() || Code_IsCompiledMode()) {
    room->hasSecondText = true;
    if (room->creationCodeId != -1) room->creationCode = new CCode(static_cast<uint32_t>(room->creationCodeId), 0);
  }
  room->viewsEnabled = (flags & 1u) != 0;
  room->clearViewBackground = (flags & 2u) != 0;
  // This bit is inverted: set means the display buffer is not cleared. Flags of 3 turn on views
  // and both clears; 7 turns this clear off.
  room->clearDisplayBuffer = (flags & 4u) == 0;
  // For older bytecode the physics words were read to keep the position but are ignored, and the
  // defaults stand.
  if (bytecodeVersion >= kPhysicsVersion) {
    room->physicsEnabled = physics != 0;
    // Non-finite or huge gravities would not truncate to a whole number.
    auto whole = [](float f) -> int32_t {
      // 2147483520 is the largest float below 2^31; converting a float outside the int32_t range
      // is undefined. So 9.8 gives 9, -9.8 gives -9 and 3e9 gives 0.
      if (!std::isfinite(f) || std::fabs(f) >= 2147483520.0f) return 0;
      return static_cast<int32_t>(f);
    };
    room->gravityX = whole(gravityX);
    room->gravityY = whole(gravityY);
    room->pixelToMetre = scale;
    if (room->physicsEnabled) room->physicsUpdateSpeed = static_cast<int32_t>(frameRate);
  }

  std::vector<uint32_t> offsets;
  if (!ReadOffsets(image, backgrounds, offsets)) return false;
  if (!offsets.empty()) Error_Raise("Background found");

  if (!ReadOffsets(image, viewsOffset, offsets)) return false;
  // Must come before the loop, which indexes the room's fixed array of views. Views beyond the
  // list keep their defaults.
  if (offsets.size() > static_cast<size_t>(kRoomViewCount)) return false;
  for (size_t i = 0; i < offsets.size(); ++i) {
    ByteReader v = Record(image, offsets[i], kViewBytes);
    RoomViewState& view = room->views[i];
    view.visible = v.U32() != 0;
    view.xview = static_cast<float>(v.S32());
    view.yview = static_cast<float>(v.S32());
    view.wview = static_cast<float>(v.S32());
    view.hview = static_cast<float>(v.S32());
    view.xport = v.S32();
    view.yport = v.S32();
    view.wport = v.S32();
    view.hport = v.S32();
    // The record holds no angle.
    view.angle = 0.0f;
    view.hborder = v.S32();
    view.vborder = v.S32();
    view.hspeed = v.S32();
    view.vspeed = v.S32();
    view.object = v.S32();
    if (!v.Ok()) return false;
  }

  if (!ReadOffsets(image, instancesOffset, offsets)) return false;
  if (!offsets.empty()) {
    room->hasInstanceRecords = true;
    room->instanceRecords.reserve(offsets.size());
    for (uint32_t off : offsets) {
      ByteReader t = Record(image, off, kInstanceRecordBytes);
      InstanceRecord rec;
      rec.x = t.S32();
      rec.y = t.S32();
      rec.objectIndex = t.S32();
      rec.id = t.S32();
      rec.creationCode = t.S32();
      rec.xscale = t.F32();
      rec.yscale = t.F32();
      rec.imageSpeed = t.F32();
      rec.imageIndex = t.S32();
      rec.colour = t.U32();
      rec.angle = t.F32();
      rec.preCreateCode = t.S32();
      // Checked before the push, so no partly read record enters the list.
      if (!t.Ok()) return false;
      room->instanceRecords.push_back(rec);
    }
  }

  if (!ReadOffsets(image, tilesOffset, offsets)) return false;
  if (!offsets.empty()) Error_Raise("Room tiles found\n");

  // What is read depends on the format version: layers from 2, the sequence list from 3, the
  // creation order from 4.
  if (room->formatVersion >= 4 && orderOffset != 0) {
    ByteReader o = image.At(orderOffset);
    const uint32_t n = o.Count(4);
    for (uint32_t i = 0; i < n; ++i) room->AddCreationOrder(o.S32(), static_cast<int32_t>(n));
    if (!o.Ok()) return false;
  }
  if (room->formatVersion < 2) return true;

  // The pools must be ready before ReadLayer and ReadSequences take elements from them.
  Layer_InitPools();
  if (!ReadOffsets(image, layersOffset, offsets)) return false;
  for (uint32_t off : offsets)
    if (!ReadLayer(image, off, room)) return false;

  // Runs after the layers, since the id of the sequence layer is chosen above theirs.
  if (room->formatVersion >= 3 && !ReadSequences(image, sequencesOffset, room)) return false;
  return true;
}

}  // namespace

void Room_SetSequenceExistsHook(RoomSequenceExistsFn fn) { g_sequenceExists = fn; }

bool Room_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                    int32_t bytecodeVersion, float frameRate) {
  // The count and the entry offsets come from the chunk body, while the offsets themselves are
  // positions in the whole image.
  ByteReader r(body, size, image, imageSize);
  const uint32_t n = r.Count(4);
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < n; ++i) entries.push_back(r.U32());
  if (!r.Ok()) {
    RoomTable_Drop();
    return false;
  }
  RoomTable_Resize(n);
  ByteReader whole(image, imageSize);
  for (uint32_t i = 0; i < n; ++i) {
    // An entry offset of 0 leaves its slot empty, so the rooms after it keep their indices.
    if (entries[i] == 0) continue;
    auto room = std::make_unique<CRoom>();
    if (!ReadEntry(whole, entries[i], room.get(), bytecodeVersion, frameRate)) {
      // One damaged room discards the whole table, including the rooms already stored.
      RoomTable_Drop();
      return false;
    }
    RoomTable_Set(i, std::move(room));
  }
  return true;
}
