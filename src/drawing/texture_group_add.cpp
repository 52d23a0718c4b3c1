// texturegroup_add: a texture group of the run-time kind built from image
// files or buffers, and the sprites a description cuts from its pages. The
// description is a struct or the JSON text of one:
//   { sprites: { <name>: { width, height, xoffset, yoffset, bbox_*, frame_speed,
//                frame_type, rotated_bounds, bbox_kind, frames: [...],
//                nineslice: {...}, messages: [...], frame_info: [...],
//                collision_mask: [...] | collision_masks: [[...], ...] } } }
// Images and description are checked before a group slot is taken, so a
// failed call leaves no half-built group behind. Problems inside a sprite
// definition are debug-console lines; the sprite is still made. The pages
// load later through the texture load manager. Main thread.
#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "corelib/buffer_table.h"
#include "corelib/builtin_values.h"
#include "drawing/defined_masks.h"
#include "drawing/font.h"
#include "drawing/graphics_builtins.h"
#include "drawing/nine_slice.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"
#include "io/json.h"
#include "io/load_save.h"
#include "rooms/background.h"
#include "sequences/keyframe_store.h"
#include "sequences/sequence.h"
#include "sequences/sequence_track.h"
#include "sequences/track_keys.h"

namespace {

// Page number of a texture entry that belongs to a run-time group.
constexpr int32_t kRunTimePageNumber = -2;
// How deep a description's JSON may nest.
constexpr int kDescriptionJsonDepth = 64;

// A struct's members in the order the struct yields them.
std::vector<std::pair<std::string, const RValue*>> Members(const QZObjectBase* object) {
  // The pointers in the result lead into the object's own cells, so the object must stay alive and
  // unchanged while a caller uses the list. A null object, or one without a member map, gives an
  // empty list.
  std::vector<std::pair<std::string, const RValue*>> out;
  if (!object || !object->members) return out;
  const MemberMap& map = *object->members;
  for (int32_t i = 0; i < map.Size(); ++i) {
    const MemberMap::Cell& cell = map.Cells()[i];
    if (!cell.IsLive() || !cell.value) continue;
    const char* name = Variable_GetName(kMemberScopeKind, static_cast<int32_t>(cell.key));
    if (!name || RValue_GetKind(cell.value) == kValueUnset) continue;
    out.emplace_back(name, cell.value);
  }
  return out;
}

// The elements of an array value (empty for anything else).
std::vector<const RValue*> Elements(const RValue* v) {
  // As with Members, the result borrows: it is good only while the array lives and keeps its
  // items. Callers use the empty result to loop over a value of the wrong kind without a check of
  // their own.
  std::vector<const RValue*> out;
  RefCountedArray* a = Value_Array(v);
  if (!a) return out;
  for (int32_t i = 0; i < Array_GetLength(a); i++) out.push_back(Array_GetItem(a, i));
  return out;
}

// The console gets each message, while lastError keeps just the latest, since every call
// overwrites it. A null lastError is allowed and means console only.
void Log(std::string* lastError, const std::string& text) {
  DebugConsole_Output("%s\n", text.c_str());
  if (lastError) *lastError = text;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A frame field: the value cut into the 16-bit field of the page entry,
// logged when it does not fit.
int16_t Field16(const RValue* v, const std::string& key, const std::string& sprite, std::string* lastError) {
  const int32_t n = RValue_ToInt32(v);
  // The value is tested as a 32-bit number first, because the plain cast would wrap: 40000 would
  // turn into -25536, where the clamp gives 32767.
  if (n < INT16_MIN || n > INT16_MAX) {
    Log(lastError, "frame " + key + " " + std::to_string(n) + " for sprite " + Quoted(sprite) +
                       " does not fit 16 bits and was clamped");
    return int16_t(std::clamp<int32_t>(n, INT16_MIN, INT16_MAX));
  }
  return int16_t(n);
}

struct MessageDef {
  float frame = 0;
  std::string text;
};
struct FrameInfoDef {
  float frame = 0, duration = 1;
  int32_t imageIndex = 0;
};

// What a sprite definition says, read member by member.
struct SpriteDef {
  int32_t width = -1, height = -1, xoffset = 0, yoffset = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  // Set when the definition names the right or bottom edge. The default edges depend on width and
  // height, which may come later in the member order, so they can only be worked out after the
  // last member.
  bool hasRight = false, hasBottom = false;
  float speed = 30;
  int32_t speedType = 0;
  bool rotated = false;
  int32_t bboxKind = kDefinedMaskNone;
  // Borrowed from the description, like masks below; a SpriteDef must not outlive the value it was
  // read from.
  std::vector<const QZObjectBase*> frames;
  bool hasNineSlice = false;
  int32_t border[4] = {0, 0, 0, 0};  // left, top, right, bottom
  int32_t tileMode[5] = {0, 0, 0, 0, 0};
  std::vector<MessageDef> messages;
  std::vector<FrameInfoDef> frameInfo;
  // Kept apart from frameInfo because an empty frame_info array still counts: it gives a
  // sprite-frames track with no keys, where a missing one beside messages gives a key per frame.
  bool hasFrameInfo = false;
  std::vector<RefCountedArray*> masks;
};

// Any member, even an unknown one, switches the nine-slice on, while an empty struct leaves it off
// and the sprite gets no nine-slice data. Borders and modes not named stay 0.
void ReadNineSlice(const QZObjectBase* object, const std::string& sprite, SpriteDef* d, std::string* lastError) {
  static const char* const kBorders[4] = {"left", "top", "right", "bottom"};
  static const char* const kModes[5] = {"tilemode_left", "tilemode_top", "tilemode_right", "tilemode_bottom",
                                        "tilemode_centre"};
  for (const auto& [key, v] : Members(object)) {
    d->hasNineSlice = true;
    bool known = false;
    for (int i = 0; i < 4 && !known; i++)
      if (key == kBorders[i]) d->border[i] = RValue_ToInt32(v), known = true;
    for (int i = 0; i < 5 && !known; i++)
      if (key == kModes[i]) d->tileMode[i] = RValue_ToInt32(v), known = true;
    if (!known) Log(lastError, "unknown nineslice definition key " + Quoted(key) + " for sprite " + Quoted(sprite));
  }
}

void ReadMessages(const RValue* array, const std::string& sprite, SpriteDef* d, std::string* lastError) {
  for (const RValue* e : Elements(array)) {
    const QZObjectBase* o = Value_Object(e);
    // Elements that are not structs are skipped without a log line, so the list may be shorter
    // than the array.
    if (!o) continue;
    MessageDef m;
    for (const auto& [key, v] : Members(o)) {
      if (key == "frame") m.frame = float(RValue_ToReal(v));
      else if (key == "message") m.text = Value_Text(v);
      else Log(lastError, "unknown broadcast message definition key " + Quoted(key) + " for sprite " + Quoted(sprite));
    }
    d->messages.push_back(std::move(m));
  }
}

void ReadFrameInfo(const RValue* array, const std::string& sprite, SpriteDef* d, std::string* lastError) {
  d->hasFrameInfo = true;
  for (const RValue* e : Elements(array)) {
    const QZObjectBase* o = Value_Object(e);
    if (!o) continue;
    FrameInfoDef f;
    for (const auto& [key, v] : Members(o)) {
      if (key == "frame") f.frame = float(RValue_ToReal(v));
      else if (key == "duration") f.duration = float(RValue_ToReal(v));
      else if (key == "image_index") f.imageIndex = RValue_ToInt32(v);
      else Log(lastError, "unknown frame info definition key " + Quoted(key) + " for sprite " + Quoted(sprite));
    }
    d->frameInfo.push_back(f);
  }
}

SpriteDef ReadSpriteDef(const QZObjectBase* object, const std::string& sprite, std::string* lastError) {
  SpriteDef d;
  auto wrongKind = [&](const char* what) {
    Log(lastError, "sprite " + Quoted(sprite) + " " + what);
  };
  for (const auto& [key, v] : Members(object)) {
    if (key == "width") d.width = RValue_ToInt32(v);
    else if (key == "height") d.height = RValue_ToInt32(v);
    else if (key == "xoffset") d.xoffset = RValue_ToInt32(v);
    else if (key == "yoffset") d.yoffset = RValue_ToInt32(v);
    else if (key == "bbox_left") d.left = float(RValue_ToReal(v));
    else if (key == "bbox_top") d.top = float(RValue_ToReal(v));
    else if (key == "bbox_right") d.right = float(RValue_ToReal(v)), d.hasRight = true;
    else if (key == "bbox_bottom") d.bottom = float(RValue_ToReal(v)), d.hasBottom = true;
    else if (key == "frame_speed") d.speed = float(RValue_ToReal(v));
    else if (key == "frame_type") d.speedType = RValue_ToInt32(v);
    else if (key == "rotated_bounds") d.rotated = RValue_ToBool(v);
    else if (key == "bbox_kind") d.bboxKind = RValue_ToInt32(v);
    else if (key == "frames") {
      if (!Value_Array(v)) wrongKind("frames entry should be an array");
      // A wrong kind has been logged by now and gives no elements here. Entries that are not
      // structs are dropped, so later frames move down: a struct, a number and a struct make
      // frames 0 and 1.
      for (const RValue* e : Elements(v))
        if (const QZObjectBase* o = Value_Object(e)) d.frames.push_back(o);
    } else if (key == "nineslice") {
      if (const QZObjectBase* o = Value_Object(v)) ReadNineSlice(o, sprite, &d, lastError);
      else wrongKind("nineslice entry should be a struct");
    } else if (key == "messages") {
      if (Value_Array(v)) ReadMessages(v, sprite, &d, lastError);
      else wrongKind("messages entry should be an array");
    } else if (key == "frame_info") {
      if (Value_Array(v)) ReadFrameInfo(v, sprite, &d, lastError);
      else wrongKind("frame_info entry should be an array");
    } else if (key == "collision_mask") {
      // Both mask keys, given as arrays, write the same list and replace what it held, so when a
      // definition has both, the one later in the member order decides.
      if (RefCountedArray* a = Value_Array(v)) d.masks = {a};
      else wrongKind("collision_mask entry should be an array");
    } else if (key == "collision_masks") {
      if (!Value_Array(v)) wrongKind("collision_masks entry should be an array");
      d.masks.clear();
      // An element that is not an array is an empty mask: the masks after
      // it keep their positions.
      for (const RValue* e : Elements(v)) d.masks.push_back(Value_Array(e));
    } else {
      Log(lastError, "unknown sprite definition key " + Quoted(key) + " for sprite " + Quoted(sprite));
    }
  }
  // In doubles: a width of INT32_MIN has no int one less.
  if (!d.hasRight) d.right = float(double(d.width) - 1);
  if (!d.hasBottom) d.bottom = float(double(d.height) - 1);
  // Edges given the wrong way round are put in order: bbox_left 20 with bbox_right 5 becomes 5 to
  // 20. The defaults go through the same test, so with width 32 and no bbox_right, a bbox_left of
  // 40 gives 31 to 40.
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  return d;
}

// One page entry per frame struct, from the sprite-sized defaults on the
// group's first page, with the texture each shows (set once the entry has
// its final address: a wide index is kept by address).
struct FrameDef {
  TPE entry{};
  int texture = -1;
};

std::vector<FrameDef> BuildFrames(const SpriteDef& d, const std::vector<int32_t>& pages, const std::string& sprite,
                                  std::string* lastError) {
  std::vector<FrameDef> out;
  const int16_t w = int16_t(std::clamp<int32_t>(d.width, INT16_MIN, INT16_MAX));
  const int16_t h = int16_t(std::clamp<int32_t>(d.height, INT16_MIN, INT16_MAX));
  // A group without pages has no first page; its frames keep texture -1 unless they name one
  // through the texture key.
  const int first = pages.empty() ? -1 : pages[0];
  for (const QZObjectBase* f : d.frames) {
    FrameDef fd;
    TPE& e = fd.entry;
    // All three widths start from the sprite's width, not from each other. In a sprite 32 wide, a
    // frame that sets only w to 16 still has CropWidth 32 and ow 32.
    e.w = e.CropWidth = e.ow = w;
    e.h = e.CropHeight = e.oh = h;
    fd.texture = first;
    for (const auto& [key, v] : Members(f)) {
      if (key == "tp") {
        const int32_t n = RValue_ToInt32(v);
        if (n >= 0 && size_t(n) < pages.size()) {
          fd.texture = pages[size_t(n)];
        } else {
          Log(lastError, "frame tp " + std::to_string(n) + " for sprite " + Quoted(sprite) +
                             " is not a page of the group; page 0 is used");
          fd.texture = first;
        }
      } else if (key == "texture") {
        // Unlike tp, this is a texture index used as given, so a frame can show a texture from
        // outside the group. Both keys set the same field, so the later member wins.
        fd.texture = RValue_ToInt32(v);
      } else if (key == "x") e.x = Field16(v, key, sprite, lastError);
      else if (key == "y") e.y = Field16(v, key, sprite, lastError);
      else if (key == "w") e.w = Field16(v, key, sprite, lastError);
      else if (key == "h") e.h = Field16(v, key, sprite, lastError);
      else if (key == "x_offset") e.xoffset = Field16(v, key, sprite, lastError);
      else if (key == "y_offset") e.yoffset = Field16(v, key, sprite, lastError);
      else if (key == "crop_width") e.CropWidth = Field16(v, key, sprite, lastError);
      else if (key == "crop_height") e.CropHeight = Field16(v, key, sprite, lastError);
      else if (key == "original_width") e.ow = Field16(v, key, sprite, lastError);
      else if (key == "original_height") e.oh = Field16(v, key, sprite, lastError);
      else Log(lastError, "unknown frame definition key " + Quoted(key) + " for sprite " + Quoted(sprite));
    }
    out.push_back(fd);
  }
  return out;
}

// The sprite's own sequence: its messages grouped into message keys by
// runs of equal frames, and a sprite-frames track from the frame info (or
// one key per frame).
CSequence* BuildSequence(const CSprite* s, const SpriteDef& d) {
  // Frame count, speed, origin and size are read back from the sprite, so AddSprite must have set
  // those fields before the call.
  auto* seq = new CSequence();
  seq->length = float(s->m_numFrames);
  seq->playbackSpeed = s->m_playbackSpeed;
  seq->playbackSpeedType = s->m_playbackSpeedType;
  seq->xorigin = float(s->m_xorigin);
  seq->yorigin = float(s->m_yorigin);
  seq->width = float(s->m_width);
  seq->height = float(s->m_height);
  // The body moves i itself, one whole run per pass. Messages at frames 0, 0, 3, 0 make a key at 0
  // with two events, a key at 3 with one, and a last run at 0 whose event is appended to the first
  // key.
  for (size_t i = 0; i < d.messages.size();) {
    auto* key = static_cast<CMessageEventKey*>(TrackKey_New(KeyClass::kMessageEvent));
    const float frame = d.messages[i].frame;
    // The first is always taken: a frame that equals nothing (NaN) still moves on.
    key->events.emplace_back(d.messages[i++].text);
    for (; i < d.messages.size() && d.messages[i].frame == frame; i++) key->events.emplace_back(d.messages[i].text);
    // A later run at a frame already keyed joins that key.
    if (!seq->messageEvents->AddKeyframe(frame, 1, false, false, {{0, key}})) {
      for (Keyframe* k : seq->messageEvents->keyframes) {
        if (k->frame != frame || k->channels.empty()) continue;
        auto* held = static_cast<CMessageEventKey*>(k->channels.begin()->second);
        held->events.insert(held->events.end(), key->events.begin(), key->events.end());
      }
    }
  }
  CSequenceBaseTrack* track = Track_Create(kTrackSpriteFrames);
  if (track && track->GetKeyframeStore()) {
    CKeyFrameStore* store = track->GetKeyframeStore();
    auto add = [&](float frame, float length, int32_t image) {
      auto* key = static_cast<CSpriteFramesTrackKey*>(TrackKey_New(KeyClass::kSpriteFrames));
      key->imageIndex = image;
      store->AddKeyframe(frame, length, false, false, {{0, key}});
    };
    // Frame info takes over the whole track, so its entries alone decide which image shows and for
    // how long. Without it, a sprite of 4 frames gets keys at 0, 1, 2 and 3, each of length 1 and
    // showing the image of the same number.
    if (d.hasFrameInfo) {
      for (const FrameInfoDef& f : d.frameInfo) add(f.frame, f.duration, f.imageIndex);
    } else {
      for (int32_t k = 0; k < s->m_numFrames; k++) add(float(k), 1, k);
    }
    seq->AddTrack(track, true);
  }
  return seq;
}

// The definition is read and the page entries are built before a sprite slot is taken; the slot is
// then filled from them. The index is returned even when the new sprite can't be fetched, and the
// caller records it in the group.
int32_t AddSprite(const std::vector<int32_t>& pages, const std::string& name, const QZObjectBase* definition,
                  std::string* lastError) {
  const SpriteDef d = ReadSpriteDef(definition, name, lastError);
  const std::vector<FrameDef> frames = BuildFrames(d, pages, name, lastError);
  const int32_t index = Sprite_CreateNew(name.c_str());
  CSprite* s = Sprite_Get(index);
  if (!s) return index;
  s->m_width = d.width;
  s->m_height = d.height;
  s->m_xorigin = d.xoffset;
  s->m_yorigin = d.yoffset;
  s->m_numFrames = int32_t(frames.size());
  s->m_bbox = SpriteBBox{d.left, d.top, d.right, d.bottom};
  s->m_bboxMode = BBOX_MANUAL;
  s->m_playbackSpeed = d.speed;
  s->m_playbackSpeedType = d.speedType;
  s->m_collisionKind = d.rotated ? COLLISION_ROTATED_RECT : COLLISION_RECTANGLE;
  // m_tpes holds pointers into m_ownedTpes, and TPE_SetTexture may tie data to an entry's address,
  // so this vector must not reallocate once the pointers are taken. That is why the entries are
  // all copied first and the textures set in a second pass.
  s->m_ownedTpes.clear();
  s->m_ownedTpes.reserve(frames.size());
  for (const FrameDef& f : frames) s->m_ownedTpes.push_back(f.entry);
  s->m_tpes.clear();
  for (size_t i = 0; i < frames.size(); i++) {
    TPE_SetTexture(&s->m_ownedTpes[i], frames[i].texture);
    s->m_tpes.push_back(&s->m_ownedTpes[i]);
  }
  s->m_ownsTpes = true;
  std::vector<RefCountedArray*> masks = d.masks;
  Sprite_SetDefinedMasks(s, name.c_str(), masks, d.bboxKind, lastError);
  if (d.hasNineSlice) {
    auto nine = std::make_shared<CNineSliceData>();
    nine->enabled = true;
    nine->left = d.border[0], nine->top = d.border[1], nine->right = d.border[2], nine->bottom = d.border[3];
    std::copy(d.tileMode, d.tileMode + 5, nine->tileMode);
    nine->MarkDirty();
    Sprite_SetNineSlice(s, nine);
  }
  if (!d.messages.empty() || d.hasFrameInfo) {
    CSequence* seq = BuildSequence(s, d);
    GC_AddRoot(seq);  // held by the sprite until it lets the sequence go
    s->m_sequence = seq;
    s->m_hasSequence = true;
  }
  return index;
}

// Handed to the texture group code by F_TexturegroupAdd. It covers the group's sprites, fonts and
// tilesets; textures and held buffers are not touched here.
void DeleteGroupAssets(const TextureGroupInfo& g) {
  for (int32_t s : g.sprites) Sprite_Delete(s);
  for (int32_t f : g.fonts) Font_Delete(f);
  for (int32_t t : g.tilesets) Background_Delete(t);
}

// A page argument, checked: a live buffer, or a file in the save area or
// among the program's files.
struct PageArg {
  int32_t buffer = -1;
  std::string file;
};

bool ReadPage(const RValue* v, PageArg* out) {
  if (RValue_GetKind(v) == kValueRef) {
    // A reference packs its kind into the upper 32 bits and its index into the lower 32:
    // 0x0000000500000002 is kind 5, index 2.
    const int32_t kind = int32_t(uint64_t(v->i64) >> 32);
    const int32_t index = int32_t(v->i64 & 0xFFFFFFFF);
    if (kind != kRefBuffer || !Buffer_Get(index)) {
      Error_Raise("invalid buffer reference");
      return false;
    }
    out->buffer = index;
    return true;
  }
  out->file = Value_Text(v);
  if (!LoadSave_SaveFileExists(out->file.c_str()) && !LoadSave_BundleFileExists(out->file.c_str())) {
    Error_Raise("unable to find texture %s\n", out->file.c_str());
    return false;
  }
  return true;
}

// The description as a struct value in `out`: the struct given, or the JSON
// text parsed. False (raised) for text that is no JSON.
bool ReadDescription(const RValue* data, RValue* out) {
  if (Value_Object(data)) {
    RValue_CopyConstruct(out, data);
    return true;
  }
  const std::string text = Value_Text(data);
  json_tokener* tok = json_tokener_new_ex(kDescriptionJsonDepth);
  if (!tok) {
    Error_Raise("json parsing error - %s", "out of memory");
    return false;
  }
  json_object* root = json_tokener_parse_ex(tok, text.c_str(), int(std::min<size_t>(text.size(), INT_MAX)));
  json_tokener_error err = json_tokener_get_error(tok);
  // The whole text went in with one call, so a parser that still wants more has met a cut-off
  // text, such as one missing its last brace. It is reported as an unexpected end, since the
  // continue state by itself is no error.
  if (err == json_tokener_continue) err = json_tokener_error_parse_eof;
  json_tokener_free(tok);
  // The error code decides and not the pointer, because the JSON text null parses without error
  // and yields a null root.
  if (err != json_tokener_success) {
    json_object_put(root);
    Error_Raise("json parsing error - %s", json_tokener_error_desc(err));
    return false;
  }
  Json_ToRValue(out, nullptr, root);
  json_object_put(root);
  return true;
}

}  // namespace

void F_TexturegroupAdd(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  TextureGroup_SetAssetDeleter(DeleteGroupAssets);
  if (argc < 3) return;
  const std::string name = Value_Text(&args[0]);
  if (TextureGroup_FindByName(name.c_str(), nullptr)) {
    Error_Raise("texturegroup_add(): error - texture group with name \"%s\" already exists\n", name.c_str());
    return;
  }
  // A value that is not an array counts as a single page. An empty array is accepted and makes a
  // group with no pages.
  std::vector<const RValue*> images = Value_Array(&args[1]) ? Elements(&args[1]) : std::vector<const RValue*>{&args[1]};
  std::vector<PageArg> pages(images.size());
  for (size_t i = 0; i < images.size(); i++)
    if (!ReadPage(images[i], &pages[i])) return;
  // Has to stay alive until the loops below are done, since Members, Elements and each SpriteDef
  // point into it.
  ScopedValue description;
  if (!ReadDescription(&args[2], &description.v)) return;

  int32_t id = -1;
  TextureGroupInfo* g = TextureGroup_Alloc(&id);
  if (!g) return;
  TextureGroup_SetName(g, name.c_str());
  g->loadType = kTextureGroupRunTime;
  // Each page adds one element to textures, files and buffers, so the same position in all three
  // speaks of the same page. A file page gets a default buffer record, a buffer page a default
  // file name.
  for (const PageArg& p : pages) {
    TextureGroupBuffer held;
    if (p.buffer >= 0) TextureGroup_HoldBuffer(p.buffer, &held);
    // Added with no image bytes, only to reserve an index that sprites can refer to before the
    // page is loaded.
    const int t = GR_Texture_AddFromBlob(nullptr, 0, false);
    if (TextureEntry* e = GR_Texture_Exists(t)) {
      e->group = id;
      e->pageNumber = kRunTimePageNumber;
    }
    // The group is fetched again by id after the calls that may touch the tables, so nothing here
    // depends on g still pointing to it.
    TextureGroup_Get(id)->textures.push_back(t);
    TextureGroup_Get(id)->files.push_back(p.file);
    TextureGroup_Get(id)->buffers.push_back(std::move(held));
  }

  std::string lastError, styleError;
  // Sprites are made only after the pages are in the group, because their frames look up tp in its
  // texture list. A description whose JSON is not a struct yields no members, so no sprites are
  // made.
  for (const auto& [key, v] : Members(Value_Object(&description.v))) {
    if (key != "sprites") {
      styleError = "unknown texture group style key " + key;
      Log(&lastError, styleError);
      continue;
    }
    for (const auto& [spriteName, definition] : Members(Value_Object(v))) {
      const QZObjectBase* o = Value_Object(definition);
      if (!o) {
        Log(&lastError, "sprite definition for " + Quoted(spriteName) + " must be a struct");
        continue;
      }
      const std::vector<int32_t> textures = TextureGroup_Get(id)->textures;
      const int32_t sprite = AddSprite(textures, spriteName, o, &lastError);
      TextureGroup_Get(id)->sprites.push_back(sprite);
    }
  }
  // Raised last, so an unknown key next to sprites does not keep the sprites from being made. With
  // several unknown keys the error names the last one; the console has a line for each.
  if (!styleError.empty()) Error_Raise("%s", styleError.c_str());
}
