/*
 * Writes the state of a running game into one buffer and brings it back. Header, globals, cameras,
 * rooms and virtual keys follow each other without field tags, so the reading half must mirror the
 * writing half field by field. Loading has two stages: the GameLoad_Queue functions only keep a
 * copy of the bytes, and GameLoad_ApplyPending later parses that copy into a SaveImage, which
 * Apply turns into live state once the whole save has been accepted. Globals, cameras and keys are
 * merely checked in the first pass; their offsets are kept for their own loaders.
 */
#include "runner/game_save.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/global_variables.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "corelib/buffer.h"
#include "corelib/buffer_fields.h"
#include "corelib/buffer_table.h"
#include "input/virtual_key.h"
#include "io/load_save.h"
#include "objects/collision_tree.h"
#include "objects/game_builtins.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/camera.h"
#include "rooms/layer_pool.h"
#include "rooms/layer_scripts.h"
#include "rooms/room.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/room_sequence.h"

namespace {

using Writer = BufferFieldWriter;
using Reader = BufferFieldReader;

// ===========================================================================
// What a save holds, read whole before anything changes
// ===========================================================================

struct OwnedValue {
  // One script value with one owner: the destructor releases it, a move leaves undefined behind so
  // that nothing is released twice, and copying is forbidden. When a save is refused halfway, the
  // values read so far are released together with the SaveImage.
  RValue v{};
  OwnedValue() { v.kind = kValueUndefined; }
  ~OwnedValue() { RValue_FreeIfCounted(&v); }
  OwnedValue(OwnedValue&& o) noexcept : v(o.v) { o.v.kind = kValueUndefined; }
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
};

struct SavedInstance {
  int32_t id = 0;
  uint32_t flags = 0;
  int32_t object = -1, sprite = -1;
  float imageIndex = 0, imageSpeed = 0, xscale = 0, yscale = 0, angle = 0, alpha = 0;
  uint32_t blend = 0;
  int32_t mask = -1;
  float depth = 0;
  float x = 0, y = 0, xstart = 0, ystart = 0, xprevious = 0, yprevious = 0;
  float direction = 0, speed = 0, friction = 0, gravityDirection = 0, gravity = 0, hspeed = 0, vspeed = 0;
  float bbox[4] = {};
  bool persistent = false, visible = false;
  int32_t alarm[kInstanceAlarmCount] = {};
  // Empty when the instance had no path or time line state; MakeInstance then leaves the
  // constructor's state alone.
  std::optional<PathTimelineState> path;
  int32_t layerId = -1;
  std::vector<std::pair<int32_t, OwnedValue>> members;
};

struct SavedElement {
  // Decides which of the fields below carry data; the others keep their defaults. Some are shared:
  // sprites and tiles both use `sprite`, and tilemaps, sprites and tiles all use x and y.
  LayerElementKind kind = LayerElementKind::kBackground;
  LayerBackgroundData background;
  // Sprite elements.
  int32_t sprite = -1;
  float imageSpeed = 0, xscale = 1, yscale = 1, angle = 0, alpha = 1, x = 0, y = 0;
  uint32_t blend = 0;
  int32_t speedType = 0;
  // Tilemaps.
  int32_t tileSet = -1, width = 0, height = 0;
  std::string name;
  float frame = 0;
  std::vector<uint32_t> cells;
  uint32_t tileMask = 0;
  // Tiles.
  bool visible = true;
  int32_t left = 0, top = 0, regionWidth = 0, regionHeight = 0;
  // Holds a tile's angle: ReadLayer fills it from the place where WriteLayer puts the angle, and
  // FillElement copies it back there. The `angle` field above serves sprite elements only.
  float extra = 0;
};

struct SavedLayer {
  int32_t id = -1;
  std::string name;
  int32_t depth = 0;
  float xoffset = 0, yoffset = 0, hspeed = 0, vspeed = 0;
  bool visible = true, dynamic = false;
  int32_t beginScript = -1, endScript = -1, effect = -1, shader = -1;
  std::vector<SavedElement> elements;
};

struct SavedRoom {
  std::string caption, secondText;
  int32_t width = 0, height = 0, speed = 0;
  bool persistent = false, viewsEnabled = false;
  RoomViewState views[kRoomViewCount];
  std::vector<SavedLayer> layers;
  std::vector<SavedInstance> active, deactivated;
};

struct SaveImage {
  int32_t gameId = 0, room = -1, pendingRoom = -1, transition = 0;
  int32_t score = 0, lives = 0;
  bool showScore = false, showScoreWritten = false, showLives = false, showHealth = false;
  std::string scoreCaption, livesCaption, healthCaption;
  double health = 0;
  int32_t cursorSprite = 0, cursorFrame = 0;
  bool drawEnabled = true;
  // Byte positions where these sections start. Their own loaders read the buffer a second time, so
  // Apply seeks to each position first.
  uint32_t globalsAt = 0, camerasAt = 0, virtualKeysAt = 0;
  int32_t lastInstanceId = 0, lastTileId = 0;
  // The position in the vector is the room's index. A room that was not live keeps an empty slot,
  // so the rooms after it do not shift.
  std::vector<std::optional<SavedRoom>> rooms;
};

// The smallest instance and layer records, for the count checks.
// An instance record with no path and no members: id, flags, object, sprite,
// six image floats, blend, mask, depth, seventeen motion floats, two flags,
// the alarms, the path flag, the layer and the member count. A larger bound
// would refuse real saves that end right after such a record.
constexpr uint32_t kInstanceRecordMin = 4 * (4 + 6 + 2 + 1 + 17 + 2 + kInstanceAlarmCount + 1 + 1 + 1);
// Lower bounds in bytes for one record. A bound that is too small only weakens the check on a
// count, while one that is too large refuses valid saves.
constexpr uint32_t kLayerRecordMin = 4 * 15 + 1;
constexpr uint32_t kRoomSlotMin = 4;
// Comes to 4 + 40 = 44 and is used as a number of bytes: ReadSave gives it to Count as the
// smallest key record and to Skip as the record's length.
constexpr int32_t kVirtualKeyWords = 2 * 2 + 10 * 4;

// ===========================================================================
// Writing
// ===========================================================================

int32_t ScriptNumber(const RValue& v) {
  const int32_t kind = RValue_GetKind(&v);
  // Scripts are saved by number, and all four numeric kinds are accepted; a real of 12.9 is stored
  // as 12. On load ScriptValue makes a real of the number, whichever kind it had before.
  if (kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool)
    return Real_ToInt32Trunc(RValue_ToReal(&v));  // out of range: INT32_MIN, no script
  return -1;  // a method or anything else is not saved
}

std::string Caption(const RefCountedString* s) { return s != nullptr && s->text != nullptr ? s->text : ""; }

void WriteInstance(Writer& w, CInstance* i) {
  // A dirty box has to be computed now, or the four bbox floats below would describe an earlier
  // state of the instance.
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->ComputeBoundingBox(false);
  w.S32(i->id);
  w.U32(i->instFlags);
  w.S32(i->object_index);
  w.S32(i->sprite_index);
  for (float f : {i->image_index, i->image_speed, i->image_xscale, i->image_yscale, i->image_angle, i->image_alpha})
    w.F32(f);
  w.U32(i->image_blend);
  w.S32(i->mask_index);
  w.F32(i->depth);
  for (float f : {i->x, i->y, i->xstart, i->ystart, i->xprevious, i->yprevious, i->direction, i->speed, i->friction,
                  i->gravity_direction, i->gravity, i->hspeed, i->vspeed, i->bbox_left, i->bbox_right, i->bbox_top,
                  i->bbox_bottom})
    w.F32(f);
  w.S32((i->instFlags & kInstFlagPersistent) != 0 ? 1 : 0);
  w.S32((i->instFlags & kInstFlagVisible) != 0 ? 1 : 0);
  for (int32_t a : i->alarm) w.S32(a);
  const PathTimelineState* p = i->pathTimeline;
  // This flag tells the reader whether the thirteen path and time line fields follow. Adding a
  // field here means adding it at the same place in ReadInstance.
  w.S32(p != nullptr ? 1 : 0);
  if (p != nullptr) {
    w.S32(p->pathIndex);
    w.F32(p->pathPosition);
    w.F32(p->pathPositionPrevious);
    w.F32(p->pathSpeed);
    w.F32(p->pathScale);
    w.F32(p->pathOrientation);
    w.S32(p->pathEndAction);
    w.F32(p->pathXOffset);
    w.F32(p->pathYOffset);
    w.S32(p->timelineIndex);
    w.F32(p->timelinePrevPosition);
    w.F32(p->timelinePosition);
    w.F32(p->timelineSpeed);
  }
  w.S32(i->layerId);
  MemberMap* members = i->members;
  w.S32(members != nullptr ? members->Count() : 0);
  if (members == nullptr) return;
  // The loop walks the whole cell table and writes the live cells only. Their number has to equal
  // the Count() written before, since the reader has no end marker and a difference would shift
  // each field that follows.
  for (int32_t k = 0; k < members->Size(); ++k) {
    MemberMap::Cell& cell = members->Cells()[k];
    if (!cell.IsLive()) continue;
    w.S32(int32_t(cell.key));
    w.Value(cell.value);
  }
}

void WriteLayer(Writer& w, const CLayer* l) {
  w.S32(l->id);
  w.Str(l->name);
  w.S32(l->depth);
  for (float f : {l->xoffset, l->yoffset, l->hspeed, l->vspeed}) w.F32(f);
  w.S32(l->visible ? 1 : 0);
  w.S32(l->dynamic ? 1 : 0);
  w.S32(ScriptNumber(l->beginScript));
  w.S32(ScriptNumber(l->endScript));
  w.S32(-1);  // the effect struct itself is not saved
  w.S32(l->shader);
  // Elements are written in one run per kind, each run headed by its count. The order within a
  // kind survives, the order between kinds does not, and elements of other kinds are left out.
  auto count = [l](LayerElementKind kind) {
    int32_t n = 0;
    for (const LayerElementBase* e = l->first; e != nullptr; e = e->next) n += e->kind == uint32_t(kind) ? 1 : 0;
    return n;
  };
  w.S32(count(LayerElementKind::kBackground));
  for (const LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (e->kind != uint32_t(LayerElementKind::kBackground)) continue;
    // An element without background data has already been counted, so it still needs a full
    // record; this default one stands in for it.
    static const LayerBackgroundData kNone{};
    const auto* be = static_cast<const LayerBackgroundElement*>(e);
    const LayerBackgroundData& b = be->background ? *be->background : kNone;
    w.S32(b.visible ? 1 : 0);
    w.S32(b.spareFlag ? 1 : 0);
    w.S32(b.spriteIndex);
    w.S32(b.htiled ? 1 : 0);
    w.S32(b.vtiled ? 1 : 0);
    w.F32(b.xScale);
    w.F32(b.yScale);
    w.S32(b.stretch ? 1 : 0);
    w.S32(int32_t(b.blend));
    w.F32(b.alpha);
    w.F32(b.imageIndex);
    w.F32(b.imageSpeed);
    w.S32(b.speedType);
  }
  w.S32(count(LayerElementKind::kTilemap));
  for (const LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (e->kind != uint32_t(LayerElementKind::kTilemap)) continue;
    const auto* t = static_cast<const LayerTilemapElement*>(e);
    w.S32(t->tileSet);
    w.Str(t->name);
    w.F32(t->x);
    w.F32(t->y);
    w.S32(t->width);
    w.S32(t->height);
    w.F32(t->frame);
    const uint64_t cells = uint64_t(std::max(t->width, 0)) * uint64_t(std::max(t->height, 0));
    // The reader derives the number of cells from width and height alone, so a short cell list is
    // padded with zeros: a map of 10 by 5 with 48 stored cells writes 50 words, the last two zero.
    for (uint64_t k = 0; k < cells; ++k) w.U32(k < t->cells.size() ? t->cells[k] : 0);
    w.U32(t->dataMask);
  }
  w.S32(count(LayerElementKind::kSprite));
  for (const LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (e->kind != uint32_t(LayerElementKind::kSprite)) continue;
    const auto* s = static_cast<const LayerSpriteElement*>(e);
    w.S32(s->spriteIndex);
    w.F32(s->imageSpeed);
    w.S32(s->speedType);
    w.F32(s->xScale);
    w.F32(s->yScale);
    w.F32(s->angle);
    w.U32(s->blend);
    w.F32(s->alpha);
    w.F32(s->x);
    w.F32(s->y);
  }
  w.S32(count(LayerElementKind::kTile));
  for (const LayerElementBase* e = l->first; e != nullptr; e = e->next) {
    if (e->kind != uint32_t(LayerElementKind::kTile)) continue;
    const auto* t = static_cast<const LayerTileElement*>(e);
    w.S32(t->visible ? 1 : 0);
    w.S32(t->spriteIndex);
    w.F32(t->x);
    w.F32(t->y);
    w.S32(t->width);
    w.S32(t->height);
    w.F32(t->xScale);
    w.F32(t->yScale);
    w.F32(t->angle);
    w.U32(t->blend);
    w.F32(t->alpha);
    w.S32(t->left);
    w.S32(t->top);
  }
}

void WriteRoom(Writer& w, CRoom* room) {
  // GameSave_Write visits each live room, so a physics room raises this even when it is not the
  // current one. The header, the globals and the cameras are in the buffer by then.
  if (room->physicsEnabled) Error_Raise("ERROR: game_save unavailable for rooms using physics");
  w.Str(room->caption);
  w.S32(room->width);
  w.S32(room->height);
  w.S32(room->speed);
  w.S32(room->persistent ? 1 : 0);
  w.Str("");  // the second text: kept empty by the loader
  w.S32(room->viewsEnabled ? 1 : 0);
  for (const RoomViewState& v : room->views) {
    w.S32(v.visible ? 1 : 0);
    // Converting a float outside the int32 range is undefined in C++, hence the clamp; 2147483520
    // is the largest float below 2^31. Fractions are lost: a view at 12.7 is saved as 12 and comes
    // back as 12.0.
    for (float f : {v.xview, v.yview, v.wview, v.hview}) w.S32(int32_t(std::clamp(std::trunc(f), -2147483648.0f, 2147483520.0f)));
    for (int32_t n : {v.xport, v.yport, v.wport, v.hport}) w.S32(n);
    w.F32(v.angle);
    for (int32_t n : {v.hborder, v.vborder, v.hspeed, v.vspeed, v.object, v.surfaceId, v.cameraId}) w.S32(n);
  }
  w.S32(room->layerCount);
  for (const CLayer* l = room->firstLayer; l != nullptr; l = l->next) WriteLayer(w, l);
  // The counts come from the room's own counters while the records come from walking the links, so
  // the two must agree for the save to be readable.
  w.S32(room->instanceCount);
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) WriteInstance(w, i);
  w.S32(room->deactivatedCount);
  for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) WriteInstance(w, i);
}

}  // namespace

bool GameSave_Write(IBuffer* buffer) {
  if (buffer == nullptr) return false;
  Writer w(buffer);
  const GlobalVariableState& g = GlobalVariables_State();
  w.S32(kGameSaveVersion);
  w.S32(Header_State().gameId);
  w.S32(Room_Current() != nullptr ? Room_Current()->index : -1);
  w.S32(g_PendingRoomChange.load());
  w.S32(g.transitionKind);
  w.S32(g.score);
  w.S32(g.showScore ? 1 : 0);
  w.S32(g.showScoreWritten ? 1 : 0);
  w.Str(Caption(g.captionScore));
  w.S32(g.lives);
  w.S32(g.showLives ? 1 : 0);
  w.Str(Caption(g.captionLives));
  w.F64(g.health);
  w.S32(g.showHealth ? 1 : 0);
  w.Str(Caption(g.captionHealth));
  w.S32(g.cursorSprite);
  w.S32(0);  // the cursor sprite's frame: the cursor is not animated here
  w.S32(Frame_State().drawEnabled ? 1 : 0);
  // The chain stops at the first failure, yet the rooms below are still written; the false result
  // is what tells the caller to discard the buffer's contents.
  bool ok = w.Ok() && Variable_Global_Save(buffer) && Camera_Manager().Serialise(buffer);

  Writer rooms(buffer);
  std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
  rooms.S32(int32_t(live.size()));
  rooms.S32(Instance_LastId());
  rooms.S32(Header_State().lastTileId);
  for (std::unique_ptr<CRoom>& room : live) {
    // One flag per slot, empty slots included, because a room's index is not stored and follows
    // from its position.
    rooms.S32(room != nullptr ? 1 : 0);
    if (room != nullptr) WriteRoom(rooms, room.get());
  }
  if (!rooms.Ok()) return false;
  IO_SaveVirtualKeys(buffer);
  return ok;
}

namespace {

// ===========================================================================
// Reading the whole save
// ===========================================================================

bool ReadInstance(Reader& r, SavedInstance* s) {
  s->id = r.S32();
  s->flags = r.U32();
  s->object = r.S32();
  s->sprite = r.S32();
  for (float* f : {&s->imageIndex, &s->imageSpeed, &s->xscale, &s->yscale, &s->angle, &s->alpha}) *f = r.F32();
  s->blend = r.U32();
  s->mask = r.S32();
  s->depth = r.F32();
  // The four box values go in as left, right, top, bottom, the order used by WriteInstance;
  // MakeInstance unpacks them by the same indices.
  for (float* f : {&s->x, &s->y, &s->xstart, &s->ystart, &s->xprevious, &s->yprevious, &s->direction, &s->speed,
                   &s->friction, &s->gravityDirection, &s->gravity, &s->hspeed, &s->vspeed, &s->bbox[0], &s->bbox[1],
                   &s->bbox[2], &s->bbox[3]})
    *f = r.F32();
  s->persistent = r.Flag();
  s->visible = r.Flag();
  for (int32_t& a : s->alarm) a = r.S32();
  if (r.Flag()) {
    PathTimelineState p;
    p.pathIndex = r.S32();
    // Positions along a path lie in 0..1.
    p.pathPosition = std::clamp(r.F32(), 0.0f, 1.0f);
    p.pathPositionPrevious = std::clamp(r.F32(), 0.0f, 1.0f);
    p.pathSpeed = r.F32();
    p.pathScale = r.F32();
    p.pathOrientation = r.F32();
    p.pathEndAction = r.S32();
    p.pathXOffset = r.F32();
    p.pathYOffset = r.F32();
    p.timelineIndex = r.S32();
    p.timelinePrevPosition = r.F32();
    p.timelinePosition = r.F32();
    p.timelineSpeed = r.F32();
    s->path = p;
  }
  s->layerId = r.S32();
  // A member needs at least 8 bytes, a slot number and a value. With that bound, a count that the
  // remaining bytes cannot hold is refused before the reserve below asks for memory.
  const int32_t members = r.Count(8);
  s->members.reserve(size_t(members));
  for (int32_t k = 0; k < members && r.Ok(); ++k) {
    const int32_t slot = r.S32();
    // The failure is remembered by the reader: this round still completes, then the loop condition
    // ends the list and ReadInstance returns false.
    if (slot < 0) r.Fail();
    OwnedValue value;
    r.Value(&value.v);
    s->members.emplace_back(slot, std::move(value));
  }
  // An object that does not exist cannot be made.
  if (r.Ok() && s->object >= 0 && Object_Lookup(s->object) == nullptr) r.Fail();
  return r.Ok();
}

bool ReadLayer(Reader& r, SavedLayer* l) {
  l->id = r.S32();
  l->name = r.Str();
  l->depth = r.S32();
  for (float* f : {&l->xoffset, &l->yoffset, &l->hspeed, &l->vspeed}) *f = r.F32();
  l->visible = r.Flag();
  l->dynamic = r.Flag();
  l->beginScript = r.S32();
  l->endScript = r.S32();
  l->effect = r.S32();
  l->shader = r.S32();
  // The four loops must keep the writer's order: backgrounds, tilemaps, sprites, tiles. Each tests
  // r.Ok(), so a failed read ends the run instead of filling up the list with further records.
  for (int32_t n = r.Count(13 * 4); n > 0 && r.Ok(); --n) {
    SavedElement& e = l->elements.emplace_back();
    e.kind = LayerElementKind::kBackground;
    LayerBackgroundData& b = e.background;
    b.visible = r.Flag();
    b.spareFlag = r.Flag();
    b.spriteIndex = r.S32();
    b.htiled = r.Flag();
    b.vtiled = r.Flag();
    b.xScale = r.F32();
    b.yScale = r.F32();
    b.stretch = r.Flag();
    b.blend = uint32_t(r.S32());
    b.alpha = r.F32();
    b.imageIndex = r.F32();
    b.imageSpeed = r.F32();
    b.speedType = r.S32();
  }
  for (int32_t n = r.Count(8 * 4 + 1); n > 0 && r.Ok(); --n) {
    SavedElement& e = l->elements.emplace_back();
    e.kind = LayerElementKind::kTilemap;
    e.tileSet = r.S32();
    e.name = r.Str();
    e.x = r.F32();
    e.y = r.F32();
    e.width = r.S32();
    e.height = r.S32();
    e.frame = r.F32();
    // Worked out in 64 bits and compared with the bytes left before the resize. Two sizes of
    // 2147483647 give a product that, times 4, still lies just under 2^64, so the check cannot
    // wrap. A map of 100 by 50 needs 20000 bytes.
    const uint64_t cells = uint64_t(std::max(e.width, 0)) * uint64_t(std::max(e.height, 0));
    if (e.width < 0 || e.height < 0 || cells * 4 > r.Left()) {
      r.Fail();
      break;
    }
    e.cells.resize(size_t(cells));
    for (uint32_t& c : e.cells) c = r.U32();
    e.tileMask = r.U32();
  }
  for (int32_t n = r.Count(10 * 4); n > 0 && r.Ok(); --n) {
    SavedElement& e = l->elements.emplace_back();
    e.kind = LayerElementKind::kSprite;
    e.sprite = r.S32();
    e.imageSpeed = r.F32();
    e.speedType = r.S32();
    e.xscale = r.F32();
    e.yscale = r.F32();
    e.angle = r.F32();
    e.blend = r.U32();
    e.alpha = r.F32();
    e.x = r.F32();
    e.y = r.F32();
  }
  for (int32_t n = r.Count(13 * 4); n > 0 && r.Ok(); --n) {
    SavedElement& e = l->elements.emplace_back();
    e.kind = LayerElementKind::kTile;
    e.visible = r.Flag();
    e.sprite = r.S32();
    e.x = r.F32();
    e.y = r.F32();
    e.regionWidth = r.S32();
    e.regionHeight = r.S32();
    e.xscale = r.F32();
    e.yscale = r.F32();
    e.extra = r.F32();
    e.blend = r.U32();
    e.alpha = r.F32();
    e.left = r.S32();
    e.top = r.S32();
  }
  return r.Ok();
}

bool ReadRoom(Reader& r, SavedRoom* room) {
  room->caption = r.Str();
  room->width = r.S32();
  room->height = r.S32();
  room->speed = r.S32();
  room->persistent = r.Flag();
  room->secondText = r.Str();
  room->viewsEnabled = r.Flag();
  for (RoomViewState& v : room->views) {
    v.visible = r.Flag();
    for (float* f : {&v.xview, &v.yview, &v.wview, &v.hview}) *f = float(r.S32());
    for (int32_t* n : {&v.xport, &v.yport, &v.wport, &v.hport}) *n = r.S32();
    v.angle = r.F32();
    for (int32_t* n : {&v.hborder, &v.vborder, &v.hspeed, &v.vspeed, &v.object, &v.surfaceId, &v.cameraId})
      *n = r.S32();
  }
  for (int32_t n = r.Count(kLayerRecordMin); n > 0 && r.Ok(); --n)
    if (!ReadLayer(r, &room->layers.emplace_back())) return false;
  for (std::vector<SavedInstance>* list : {&room->active, &room->deactivated}) {
    for (int32_t n = r.Count(kInstanceRecordMin); n > 0 && r.Ok(); --n)
      if (!ReadInstance(r, &list->emplace_back())) return false;
  }
  return r.Ok();
}

// How a save's globals section fits the running game.
enum class GlobalsFit { kFits, kFormatChanged, kDamaged };

// The globals section checked as the globals loader will read it, and so that
// it cannot refuse afterwards: the stamp and table length of this game, the
// member count of the live global struct.
GlobalsFit SkipGlobals(Reader& r) {
  const int32_t stamp = r.S32();
  const int32_t flags = r.S32();
  if (!r.Ok()) return GlobalsFit::kDamaged;
  // Tested before the flags are skipped, so the length used below is known to be kGlobalFlagCount
  // and cannot be negative. The distinction matters to GameLoad_ApplyPending, which raises an
  // error for a changed format but only warns about damage.
  if (stamp != Variable_Global_Count() || flags != kGlobalFlagCount) return GlobalsFit::kFormatChanged;
  r.Skip(uint32_t(flags) * 4);
  const int32_t members = r.Count(8);
  if (!r.Ok()) return GlobalsFit::kDamaged;
  QZObjectBase* global = GC_GetGlobalStruct();
  const int32_t current = global != nullptr && global->members != nullptr ? global->members->Count() : 0;
  if (members != current) return GlobalsFit::kFormatChanged;
  // The values are decoded to find where the section ends and to prove that they can be read; each
  // is released at the end of its round. Nothing is stored, as Variable_Global_Load reads them
  // again later.
  for (int32_t k = 0; k < members && r.Ok(); ++k) {
    if (r.S32() < 0) r.Fail();
    OwnedValue value;
    r.Value(&value.v);
  }
  return r.Ok() ? GlobalsFit::kFits : GlobalsFit::kDamaged;
}

// The cameras section: a slot count, then per slot a present flag and, for a
// camera, its 112 words.
bool SkipCameras(Reader& r) {
  // 1 + 96 + 9 + 1 + 3 + 2 = 112 words, or 448 bytes per camera. This has to match what the camera
  // manager serialises, or the room table would be read from the wrong position.
  constexpr uint32_t kCameraWords = 1 + 6 * 16 + 9 + 1 + 3 + 2;
  for (int32_t n = r.Count(4); n > 0 && r.Ok(); --n) {
    const int32_t present = r.S32();
    if (present != 0) {
      r.Skip(kCameraWords * 4);
      if (present != 1) r.Fail();
    }
  }
  return r.Ok();
}

// Returns null when the save can be applied, otherwise the reason as text. It changes no game
// state, so after a refusal the game simply goes on.
const char* ReadSave(IBuffer* buffer, SaveImage* s) {
  Reader r(buffer);
  if (r.S32() != kGameSaveVersion) return "not a save of this runner's version";
  s->gameId = r.S32();
  s->room = r.S32();
  s->pendingRoom = r.S32();
  s->transition = r.S32();
  s->score = r.S32();
  s->showScore = r.Flag();
  s->showScoreWritten = r.Flag();
  s->scoreCaption = r.Str();
  s->lives = r.S32();
  s->showLives = r.Flag();
  s->livesCaption = r.Str();
  s->health = r.F64();
  s->showHealth = r.Flag();
  s->healthCaption = r.Str();
  s->cursorSprite = r.S32();
  s->cursorFrame = r.S32();
  s->drawEnabled = r.Flag();
  if (!r.Ok()) return "the header is cut short";
  s->globalsAt = r.Position();
  // A save of another build of the game: the globals loader's own refusal.
  const GlobalsFit globals = SkipGlobals(r);
  // The constant itself is returned because GameLoad_ApplyPending recognises this case by
  // comparing pointers, not text.
  if (globals == GlobalsFit::kFormatChanged) return kGlobalSaveFormatChanged;
  if (globals == GlobalsFit::kDamaged) return "the globals are damaged";
  s->camerasAt = r.Position();
  if (!SkipCameras(r)) return "the cameras are damaged";
  const int32_t slots = r.Count(kRoomSlotMin);
  s->lastInstanceId = r.S32();
  s->lastTileId = r.S32();
  if (!r.Ok()) return "the room table is damaged";
  s->rooms.resize(size_t(slots));
  for (std::optional<SavedRoom>& room : s->rooms) {
    // A failed read may also look like an empty slot here; the r.Ok() test after the loop catches
    // that case.
    if (!r.Flag()) continue;
    if (!r.Ok() || !ReadRoom(r, &room.emplace())) return "a room is damaged";
  }
  if (!r.Ok()) return "the room table is damaged";
  // ApplyRooms relies on this check when it takes the current room out of the table. A save
  // written without a current room carries -1 and is refused here.
  if (s->room < 0 || size_t(s->room) >= s->rooms.size() || !s->rooms[size_t(s->room)].has_value())
    return "the saved current room is not in the save";
  s->virtualKeysAt = r.Position();
  // The keys section opens with a version word of its own. Bytes after the last key record are
  // ignored, which lets a save sit in a script buffer larger than itself.
  if (r.S32() != kGameSaveVersion) return "the virtual keys are damaged";
  for (int32_t n = r.Count(kVirtualKeyWords); n > 0 && r.Ok(); --n) r.Skip(kVirtualKeyWords);
  if (!r.Ok()) return "the virtual keys are damaged";
  return nullptr;
}

// ===========================================================================
// Applying a save read whole
// ===========================================================================

RefCountedString* NewCaption(const std::string& text) {
  return RefCountedString::NewCopy(text.c_str(), text.size());
}

void SetCaption(RefCountedString** slot, const std::string& text) {
  // The slot owns a reference to its text, so the old one is released before the new copy takes
  // its place.
  if (*slot != nullptr) (*slot)->Release();
  *slot = NewCaption(text);
}

RValue ScriptValue(int32_t n) {
  RValue v{};
  RValue_FromReal(&v, double(n));
  return v;
}

CInstance* MakeInstance(const SavedInstance& s, bool joinObjectLists) {
  // A deactivated instance stays off the object lists whatever the caller asks for, as does each
  // instance of a room that is not the current one.
  const bool deactivated = (s.flags & kInstFlagDeactivated) != 0;
  auto* i = new CInstance(s.x, s.y, s.id, s.object, joinObjectLists && !deactivated);
  // The saved flags replace the constructor's, except for the on-layer flag. That one has to
  // describe the new instance, which joins a layer only later, through Layer_AddInstanceByDepth.
  i->instFlags = (s.flags & ~kInstFlagOnLayer) | (i->instFlags & kInstFlagOnLayer);
  // Solidity and the managed flag stay as the object set them.
  i->sprite_index = s.sprite;
  i->image_index = s.imageIndex;
  i->image_speed = s.imageSpeed;
  i->image_xscale = s.xscale;
  i->image_yscale = s.yscale;
  i->image_angle = s.angle;
  i->image_alpha = s.alpha;
  i->image_blend = s.blend;
  i->mask_index = s.mask;
  i->depth = s.depth;
  i->xstart = s.xstart;
  i->ystart = s.ystart;
  i->xprevious = s.xprevious;
  i->yprevious = s.yprevious;
  i->direction = s.direction;
  i->speed = s.speed;
  i->friction = s.friction;
  i->gravity_direction = s.gravityDirection;
  i->gravity = s.gravity;
  i->hspeed = s.hspeed;
  i->vspeed = s.vspeed;
  i->bbox_left = s.bbox[0];
  i->bbox_right = s.bbox[1];
  i->bbox_top = s.bbox[2];
  i->bbox_bottom = s.bbox[3];
  // The two separately saved fields have the last word over the same bits in the saved flag word.
  i->instFlags = s.persistent ? i->instFlags | kInstFlagPersistent : i->instFlags & ~kInstFlagPersistent;
  i->instFlags = s.visible ? i->instFlags | kInstFlagVisible : i->instFlags & ~kInstFlagVisible;
  // Set after the saved flags were copied in, so that the box counts as stale and is computed
  // afresh even if it was up to date when saved.
  i->instFlags |= kInstFlagBBoxDirty;
  i->cachedFrameCount = -1.0f;
  std::copy(std::begin(s.alarm), std::end(s.alarm), i->alarm);
  if (s.path) {
    if (i->pathTimeline == nullptr) i->pathTimeline = new PathTimelineState();
    *i->pathTimeline = *s.path;
  }
  i->layerId = s.layerId;
  for (const auto& [slot, value] : s.members) {
    // The slot may already exist from the constructor, in which case its value is replaced. The
    // SaveImage goes on owning its own value and releases it when the load is over.
    RValue* cell = i->GetOrCreateSlot(slot);
    RValue_Assign(cell, &value.v);
  }
  return i;
}

void FillElement(LayerElementBase* base, const SavedElement& s) {
  // The casts are unchecked: `base` must be an element of the kind named in `s`. MakeLayer ensures
  // this by taking the element with that same kind.
  switch (s.kind) {
    case LayerElementKind::kBackground: {
      auto* e = static_cast<LayerBackgroundElement*>(base);
      e->background = std::make_unique<LayerBackgroundData>(s.background);
      break;
    }
    case LayerElementKind::kTilemap: {
      auto* e = static_cast<LayerTilemapElement*>(base);
      e->tileSet = s.tileSet;
      e->name = s.name;
      e->x = s.x;
      e->y = s.y;
      e->width = s.width;
      e->height = s.height;
      e->frame = s.frame;
      e->cells = s.cells;
      e->dataMask = s.tileMask;
      break;
    }
    case LayerElementKind::kSprite: {
      auto* e = static_cast<LayerSpriteElement*>(base);
      e->spriteIndex = s.sprite;
      e->imageSpeed = s.imageSpeed;
      e->speedType = s.speedType;
      e->xScale = s.xscale;
      e->yScale = s.yscale;
      e->angle = s.angle;
      e->blend = s.blend;
      e->alpha = s.alpha;
      e->x = s.x;
      e->y = s.y;
      break;
    }
    case LayerElementKind::kTile: {
      auto* e = static_cast<LayerTileElement*>(base);
      e->visible = s.visible;
      e->spriteIndex = s.sprite;
      e->x = s.x;
      e->y = s.y;
      e->width = s.regionWidth;
      e->height = s.regionHeight;
      e->xScale = s.xscale;
      e->yScale = s.yscale;
      e->angle = s.extra;
      e->blend = s.blend;
      e->alpha = s.alpha;
      e->left = s.left;
      e->top = s.top;
      break;
    }
    default:
      break;
  }
}

void MakeLayer(CRoom* room, const SavedLayer& s, bool current) {
  CLayer* layer = Layer_CreateLayer(nullptr, s.depth, s.name.c_str(), kLayerKindRoom);
  // A layer that cannot be made is dropped with its elements, and the load carries on with the
  // next one.
  if (layer == nullptr) return;
  // Scripts hold the saved id, so the layer keeps it; the id counter must then
  // never hand that id out again to a layer made after the load.
  layer->id = s.id;
  // The counter is only ever raised: with the highest id at 40, a saved layer 57 moves it to 57,
  // while a saved layer 12 leaves it at 40.
  if (s.id > Layer_GetHighestDataLayerId()) Layer_SetHighestDataLayerId(s.id);
  layer->xoffset = s.xoffset;
  layer->yoffset = s.yoffset;
  layer->hspeed = s.hspeed;
  layer->vspeed = s.vspeed;
  layer->visible = s.visible;
  layer->dynamic = s.dynamic;
  // The flag picks the script: false for begin, true for end. A layer saved without a script
  // passes -1 here.
  Layer_SetScript(layer, false, ScriptValue(s.beginScript), "layer_script_begin");
  Layer_SetScript(layer, true, ScriptValue(s.endScript), "layer_script_end");
  layer->shader = s.shader;
  room->AddLayer(layer);
  for (const SavedElement& se : s.elements) {
    LayerElementBase* e = Layer_TakeElement(se.kind);
    if (e == nullptr) continue;
    FillElement(e, se);
    // Unlike layers, elements do not keep their ids: the save holds none, so each gets a new one.
    e->id = Layer_NextElementId();
    room->AddElementToLayer(layer, e, true);
    // Elements are instantiated for the current room only; those of other live rooms are just
    // attached to their layers.
    if (current) Layer_InstantiateElement(room, layer, e);
  }
}

CRoom* MakeRoom(const SavedRoom& s, int32_t index, bool current) {
  auto* room = new CRoom();
  room->index = index;
  if (const CRoom* templ = Room_Get(index)) room->name = templ->name;
  room->caption = s.caption;
  room->width = s.width;
  room->height = s.height;
  room->speed = s.speed;
  room->persistent = s.persistent;
  room->viewsEnabled = s.viewsEnabled;
  std::copy(std::begin(s.views), std::end(s.views), room->views);
  // The layers come before the instances because Layer_AddInstanceByDepth below needs layers to
  // choose from.
  for (const SavedLayer& l : s.layers) MakeLayer(room, l, current);
  for (const SavedInstance& si : s.active) {
    CInstance* i = MakeInstance(si, current);
    // Instances of all rooms become collector roots, also in rooms that are not current. Linking
    // at the tail keeps the saved order.
    GC_AddRoot(i);
    room->LinkActiveTail(i);
    // Lookup by id and layer membership are set up for the current room alone; instances of other
    // rooms stay out of the id map.
    if (current) {
      InstanceMap_Add(i);
      Layer_AddInstanceByDepth(room, i);
    }
  }
  for (const SavedInstance& si : s.deactivated) {
    CInstance* i = MakeInstance(si, false);
    i->instFlags |= kInstFlagInDeactivatedList;
    GC_AddRoot(i);
    room->LinkDeactivatedTail(i);
    if (current) {
      InstanceMap_Add(i);
      Layer_AddInstanceByDepth(room, i);
    }
  }
  return room;
}

void ApplyRooms(const SaveImage& s) {
  CRoom* current = Room_CurrentRoom();
  if (current != nullptr) {
    // This has to run before the clearing: it gathers the instances that Run_RestoreCarriedForLoad
    // later puts into the new room, and afterwards the lists they come from are empty.
    Run_CollectCarriedForLoad();
    current->ClearActive(true);
    current->ClearDeactivated(true);
  }
  Instance_SetLastId(s.lastInstanceId);
  Header_State().lastTileId = s.lastTileId;
  std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
  // The current room is unset before the old rooms are deleted, so nothing can reach a deleted
  // room through it while the new ones are being built.
  Run_SetCurrentRoom(nullptr);
  for (std::unique_ptr<CRoom>& room : live) {
    if (room == nullptr) continue;
    // The cameras now belong to the loaded camera set.
    for (RoomViewState& v : room->views) v.cameraId = -1;
    room.reset();
  }
  // The old slots are thrown away and the table takes the size of the saved one, so that index k
  // is again room k; unsaved rooms stay null.
  live.clear();
  live.resize(s.rooms.size());
  for (size_t k = 0; k < s.rooms.size(); ++k) {
    if (!s.rooms[k]) continue;
    const bool isCurrent = int32_t(k) == s.room;
    live[k].reset(MakeRoom(*s.rooms[k], int32_t(k), isCurrent));
  }
  CRoom* room = live[size_t(s.room)].get();
  Run_SetCurrentRoom(room);
  Run_ResizeApplicationSurface();
  Layer_AttachPendingLayers(room);
  Run_RestoreCarriedForLoad(room);
  // MakeRoom has already entered the saved instances in the id map, so they are skipped. What
  // remains are instances linked since then, such as the carried ones, which still need the map,
  // the collision tree and a layer.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if (Instance_FindById(i->id) != nullptr) continue;
    InstanceMap_Add(i);
    RTree_InsertInstance(i);
    Layer_AddInstanceByDepth(room, i);
  }
  // MakeRoom puts nothing into the collision tree itself, so the rebuild waits until both instance
  // lists are complete.
  RTree_RebuildAll(false, room->firstActive, room->firstDeactivated);
}

void Apply(IBuffer* buffer, const SaveImage& s, bool fromFile) {
  GlobalVariableState& g = GlobalVariables_State();
  Header_State().gameId = s.gameId;
  // A save made while a room change was pending restores that change as well, and
  // Run_RoomChangePending is true again after the load.
  g_PendingRoomChange.store(s.pendingRoom);
  g.transitionKind = s.transition;
  g.score = s.score;
  g.showScore = s.showScore;
  g.showScoreWritten = s.showScoreWritten;
  SetCaption(&g.captionScore, s.scoreCaption);
  g.lives = s.lives;
  g.showLives = s.showLives;
  SetCaption(&g.captionLives, s.livesCaption);
  g.health = s.health;
  g.showHealth = s.showHealth;
  SetCaption(&g.captionHealth, s.healthCaption);
  g.cursorSprite = s.cursorSprite;
  Frame_State().drawEnabled = s.drawEnabled;

  // A file load leaves globals that hold objects at their live values.
  buffer->Seek(0, int(s.globalsAt));
  Variable_Global_Load(buffer, !fromFile);
  // The cameras are loaded before the rooms because the saved views refer to them by id.
  buffer->Seek(0, int(s.camerasAt));
  Camera_Manager().Deserialise(buffer);
  ApplyRooms(s);
  // After the rooms: entering the saved room clears the keys.
  buffer->Seek(0, int(s.virtualKeysAt));
  IO_LoadVirtualKeys(buffer);
}

// ===========================================================================
// The pending load
// ===========================================================================

struct PendingLoad {
  std::vector<uint8_t> bytes;
  bool fromFile = false;
};
// Holds at most one load. A queued file load blocks later requests of both sorts, while a queued
// buffer load is replaced by whichever request comes next.
std::optional<PendingLoad> g_pending;

// The format must take exactly one string, so messages with nothing to insert still carry a
// leading %s. Without a console the warning is dropped.
void Warn(const char* format, const char* text) {
  if (g_pDebugConsole != nullptr) g_pDebugConsole->Output(format, text);
}

}  // namespace

bool GameSave_ToFile(const char* name) {
  if (name == nullptr) return false;
  // Starts at 128 KiB and grows as needed. Only the bytes up to the cursor go to the file, not the
  // whole allocation.
  IBuffer buffer(131072, buffer_grow, 1);
  if (!GameSave_Write(&buffer)) return false;
  return LoadSave_WriteSaveFile(name, buffer.m_data, buffer.m_cursor);
}

bool GameSave_ToBuffer(int32_t bufferIndex) {
  IBuffer* buffer = Buffer_Get(bufferIndex);
  return buffer != nullptr && GameSave_Write(buffer);
}

void GameLoad_QueueFile(const char* name) {
  if (name == nullptr) {
    Warn("%sWARNING: Game load failed, null filename passed\n", "");
    return;
  }
  int32_t size = 0;
  uint8_t* data = nullptr;
  // A file in the save area hides one of the same name in the bundle, which is tried only when the
  // first does not exist.
  if (LoadSave_SaveFileExists(name)) data = LoadSave_ReadSaveFile(name, &size);
  else if (LoadSave_BundleFileExists(name)) data = LoadSave_ReadBundleFile(name, &size);
  if (data == nullptr) {
    Warn("WARNING: Game load failed, %s not found\n", name);
    return;
  }
  // The file has been read by now, so its memory must be freed on this path too; a missing file is
  // therefore reported even while another load is queued.
  if (g_pending && g_pending->fromFile) {
    MEM_FREE(data);
    Warn("%sWARNING: Load game being ignored due to load game already queued\n", "");
    return;
  }
  g_pending = PendingLoad{std::vector<uint8_t>(data, data + size), true};
  MEM_FREE(data);
}

bool GameLoad_QueueBuffer(int32_t bufferIndex) {
  if (g_pending && g_pending->fromFile) {
    Warn("%sWARNING: Load game being ignored due to load game already queued\n", "");
    return false;
  }
  IBuffer* buffer = Buffer_Get(bufferIndex);
  if (buffer == nullptr) {
    if (g_pDebugConsole != nullptr) g_pDebugConsole->Output("WARNING: No buffer available for %d\n", bufferIndex);
    return false;
  }
  // A copy: the script may delete or change its buffer before the next frame.
  g_pending = PendingLoad{std::vector<uint8_t>(buffer->m_data, buffer->m_data + buffer->m_size), false};
  return true;
}

bool GameLoad_ApplyPending() {
  if (!g_pending) return false;
  PendingLoad load = std::move(*g_pending);
  // The queue is emptied before the save is examined, so a refused save is not tried again on the
  // next call.
  g_pending.reset();
  if (load.bytes.empty()) {
    Warn("WARNING: Game load failed, %s\n", "the save is empty");
    return false;
  }
  IBuffer buffer(load.bytes.data(), uint32_t(load.bytes.size()), buffer_fixed, 1, false);
  SaveImage image;
  // The whole save is parsed before Apply is reached, so on each refusal below the game keeps its
  // present state.
  if (const char* why = ReadSave(&buffer, &image)) {
    // A save that does not fit the game's globals is the run-time error the
    // globals loader raises; other refusals are only reported.
    if (why == kGlobalSaveFormatChanged) {
      Error_Raise("%s", why);
    } else {
      Warn("WARNING: Game load failed, %s\n", why);
    }
    return false;
  }
  Apply(&buffer, image, load.fromFile);
  return true;
}

void GameLoad_Reset() { g_pending.reset(); }

// ---- built-ins ----

void F_GameSave(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  GameSave_ToFile(name);
}

void F_GameSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetBool(&result, GameSave_ToBuffer(Arg_GetInt32(args, 0)));
}

void F_GameLoad(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { GameLoad_QueueFile(Arg_GetString(args, 0)); }

void F_GameLoadBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // True means only that the bytes were queued. Whether the save is usable turns out later, in
  // GameLoad_ApplyPending.
  RValue_SetBool(&result, GameLoad_QueueBuffer(Arg_GetInt32(args, 0)));
}
