// room_get_info: a room's whole description as one script struct (views,
// layers with their elements and tiles, instance-creation records), read from
// the template, a persistent room's kept copy or the running room.
#include <cstring>
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "core/struct_builder.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "runner/wad.h"

namespace {

// Code indices become function ids 100000 above them.
constexpr int32_t kScriptIdBase = 100000;


// Appends a made value to an array value.
void Append(RValue* array, int32_t* count, RValue* made) {
  // The count goes up whether or not a slot comes back, so the next value is written to the
  // following index either way.
  if (RValue* slot = Array_GetElementForWrite(array, (*count)++)) {
    // The slot may already hold a value: TileWords writes the last element first to size the
    // array, then writes it again through its own append. The old value is released before the
    // struct copy covers it.
    RValue_Free(slot);
    *slot = *made;
    // The struct copy has handed whatever the value owns to the array. Marking the source
    // undefined keeps a later free of it from releasing the same string, array or struct twice.
    made->kind = kValueUndefined;
  } else {
    // With no slot, nothing takes the value over, so it is released here. On both paths the caller
    // has given up the made value and must not free it.
    RValue_Free(made);
  }
}

// A negative index means no code and gives -1. Index 12 gives 100012 and index 0 gives 100000, so
// a real id can't be confused with the -1.
int32_t CodeFunctionId(int32_t codeIndex) { return codeIndex >= 0 ? codeIndex + kScriptIdBase : -1; }

// The function id of a callable value, else -1.
int32_t FunctionIdOf(const RValue& value) {
  if (!JS_IsCallable(&value)) return -1;
  if (const CScriptRef* method = Method_FromValue(&value)) {
    // Dropping the top bit keeps the id non-negative as an int32: a codeId of 0x800186A5 gives
    // 0x186A5, which is 100005.
    if (method->script != nullptr) return int32_t(method->script->codeId & 0x7FFFFFFFu);
    return -1;
  }
  // The getter wants a mutable argument array while this value is const, so a shallow copy stands
  // in as a one-element list. The copy takes no reference of its own and so is not freed.
  RValue copy = value;
  return Arg_GetInt32(&copy, 0);
}

// Builds one entry of the "views" list; F_RoomGetInfo makes one for each view the room holds,
// whether or not the view is visible.
void ViewInfo(RValue* out, const RoomViewState& v) {
  StructBuilder s(out);
  s.Bool("visible", v.visible);
  s.Real("xview", v.xview);
  s.Real("yview", v.yview);
  s.Real("wview", v.wview);
  s.Real("hview", v.hview);
  s.Real("xport", v.xport);
  s.Real("yport", v.yport);
  s.Real("wport", v.wport);
  s.Real("hport", v.hport);
  s.Real("hborder", v.hborder);
  s.Real("vborder", v.vborder);
  s.Real("hspeed", v.hspeed);
  s.Real("vspeed", v.vspeed);
  // One number holds either kind of target, and its size tells them apart: 7 becomes an object
  // reference, 100007 an instance reference. A negative number such as -1 takes the object branch.
  if (v.object < kScriptIdBase) {
    s.Ref("object", kRefObject, v.object);
  } else {
    s.Ref("object", kRefInstance, v.object);
  }
  s.Real("cameraID", v.cameraId);
}

// The tile words of a tilemap: decoded cells when the element has them, else
// its packed copy expanded, else zeros.
void TileWords(RValue* out, const LayerTilemapElement& t) {
  // Negative sizes count as 0, and the product is taken in 64 bits so that large dimensions don't
  // wrap before the comparison below.
  const int64_t count = int64_t(std::max(t.width, 0)) * int64_t(std::max(t.height, 0));
  std::vector<uint32_t> words;
  // The decoded cells are used when their number matches the size exactly. With a count of 0 and
  // no cells this branch also runs and leaves the list empty.
  if (int64_t(t.cells.size()) == count) {
    words = t.cells;
  } else {
    Tilemap_Unpack(t.packed.data(), t.packed.size(), t.width, t.height, words);
  }
  // Forces exactly count words whatever the branches above delivered: missing words read 0 and
  // surplus ones are cut. The words.back() call and the loop below rely on this length.
  words.resize(size_t(count), 0);
  RValue_Free(out);
  out->kind = kValueUndefined;
  Array_CreateReals(out, 0, nullptr);
  int32_t n = 0;
  // An empty map skips the sizing step, because back() on an empty vector is undefined; the result
  // is then an empty array.
  if (count > 0) {
    // Sized once by its last element.
    RValue last{};
    // The word goes from unsigned to 64 bits, so one with its top bit set stays positive:
    // 0x80000001 reads as 2147483649.
    RValue_FromInt64(&last, int64_t(words.back()));
    if (RValue* slot = Array_GetElementForWrite(out, int32_t(count - 1))) {
      RValue_Free(slot);
      *slot = last;
    }
  }
  for (uint32_t w : words) {
    RValue v{};
    RValue_FromInt64(&v, int64_t(w));
    Append(out, &n, &v);
  }
}

// Writes the fields shared by the element kinds first, then those of the one kind. Each case casts
// to the class that belongs to the kind, so Kind() must agree with the element's real type; a
// mismatch would read the wrong fields.
void ElementInfo(RValue* out, const LayerElementBase& e, bool tileData) {
  StructBuilder s(out);
  if (!e.name.empty()) s.Text("name", e.name);
  s.Real("id", e.id);
  s.Real("type", double(uint32_t(e.Kind())));
  switch (e.Kind()) {
    case LayerElementKind::kBackground: {
      const auto& b = static_cast<const LayerBackgroundElement&>(e);
      // A background element may have no data of its own; a default-constructed record then
      // supplies the values, so the struct has the same fields in both cases.
      const LayerBackgroundData d = b.background ? *b.background : LayerBackgroundData{};
      s.Bool("visible", d.visible);
      s.Ref("sprite_index", kRefSprite, d.spriteIndex);
      s.Bool("htiled", d.htiled);
      s.Bool("vtiled", d.vtiled);
      s.Real("xscale", d.xScale);
      s.Real("yscale", d.yScale);
      s.Bool("stretch", d.stretch);
      s.Real("blendColour", d.blend);
      s.Real("blendAlpha", d.alpha);
      s.Real("image_index", d.imageIndex);
      s.Real("image_speed", d.imageSpeed);
      s.Real("speed_type", d.speedType);
      break;
    }
    case LayerElementKind::kInstance:
      s.Ref("inst_id", kRefInstance, static_cast<const LayerInstanceElement&>(e).instanceId);
      break;
    case LayerElementKind::kSprite: {
      const auto& p = static_cast<const LayerSpriteElement&>(e);
      s.Ref("sprite_index", kRefSprite, p.spriteIndex);
      s.Real("image_index", p.imageIndex);
      s.Real("image_speed", p.imageSpeed);
      s.Real("speed_type", p.speedType);
      s.Real("image_xscale", p.xScale);
      s.Real("image_yscale", p.yScale);
      s.Real("image_angle", p.angle);
      s.Real("image_blend", p.blend);
      s.Real("image_alpha", p.alpha);
      s.Real("x", p.x);
      s.Real("y", p.y);
      break;
    }
    case LayerElementKind::kTilemap: {
      const auto& t = static_cast<const LayerTilemapElement&>(e);
      s.Real("x", t.x);
      s.Real("y", t.y);
      s.Real("width", t.width);
      s.Real("height", t.height);
      s.Real("data_mask", t.dataMask);
      s.Ref("tileset_index", kRefTileset, t.tileSet);
      // The cell list is by far the largest part of a tilemap's description, with one value per
      // cell, so a caller can leave it out and still get the position, size, mask and tileset.
      if (tileData) {
        RValue tiles{};
        TileWords(&tiles, t);
        s.Add("tiles", &tiles);
      }
      break;
    }
    case LayerElementKind::kParticleSystem: {
      const auto& p = static_cast<const LayerParticleSystemElement&>(e);
      s.Real("x", p.x);
      s.Real("y", p.y);
      s.Ref("ps", kRefParticleSystemResource, p.systemIndex);
      s.Real("xscale", p.xScale);
      s.Real("yscale", p.yScale);
      s.Real("angle", p.angle);
      s.Real("blend", p.blend);
      s.Real("alpha", p.alpha);
      break;
    }
    case LayerElementKind::kTile: {
      const auto& t = static_cast<const LayerTileElement&>(e);
      s.Bool("visible", t.visible);
      s.Ref("sprite_index", kRefSprite, t.spriteIndex);
      s.Real("x", t.x);
      s.Real("y", t.y);
      s.Real("width", t.width);
      s.Real("height", t.height);
      s.Real("image_xscale", t.xScale);
      s.Real("image_yscale", t.yScale);
      s.Real("image_angle", t.angle);
      s.Real("image_blend", t.blend);
      s.Real("image_alpha", t.alpha);
      s.Real("xo", t.left);
      s.Real("yo", t.top);
      break;
    }
    case LayerElementKind::kSequence: {
      const auto& q = static_cast<const LayerSequenceElement&>(e);
      s.Ref("seq_id", kRefSequence, q.sequenceIndex);
      s.Real("image_speed", q.speedScale);
      s.Real("speedType", q.speedType);
      s.Real("image_xscale", q.xScale);
      s.Real("image_yscale", q.yScale);
      s.Real("image_angle", q.angle);
      s.Real("image_blend", q.blend);
      s.Real("image_alpha", q.alpha);
      s.Real("x", q.x);
      s.Real("y", q.y);
      s.Real("head_position", q.headPosition);
      break;
    }
    case LayerElementKind::kTextItem: {
      const auto& t = static_cast<const LayerTextItemElement&>(e);
      s.Real("x", t.x);
      s.Real("y", t.y);
      s.Ref("font_index", kRefFont, t.font);
      s.Real("xscale", t.xScale);
      s.Real("yscale", t.yScale);
      s.Real("angle", t.angle);
      s.Real("blend", t.blend);
      s.Real("alpha", t.alpha);
      s.Real("xorigin", t.xOrigin);
      s.Real("yorigin", t.yOrigin);
      s.Real("origin", t.originAnchor);
      s.Text("text", t.text);
      // Both alignments share one number, horizontal in the low byte and vertical in the next:
      // 0x0201 gives h_align 1 and v_align 2.
      s.Real("h_align", t.alignment & 0xFF);
      s.Real("v_align", (t.alignment >> 8) & 0xFF);
      s.Real("char_spacing", t.charSpacing);
      s.Real("line_spacing", t.lineSpacing);
      s.Real("paragraph_spacing", t.paragraphSpacing);
      s.Real("frame_width", t.frameWidth);
      s.Real("frame_height", t.frameHeight);
      s.Bool("wrap", t.wrap);
      s.Real("wrap_mode", t.wrapMode);
      break;
    }
    // A kind without a case still gets its id, type and, when it has one, its name, so it stays
    // visible in the elements list.
    default:
      break;
  }
}

// Builds three levels from the inside out: the values of a parameter, the parameter's struct, then
// the list of parameters. Each finished level is handed to the next by Append or Add.
void EffectParams(RValue* out, const EffectInfo& info) {
  StructBuilder s(out);
  s.Text("name", info.typeName);
  s.Bool("singleLayerOnly", info.singleLayer);
  RValue params{};
  Array_CreateReals(&params, 0, nullptr);
  int32_t n = 0;
  for (const EffectParam& p : info.params) {
    RValue one{};
    StructBuilder ps(&one);
    ps.Text("name", p.name);
    RValue values{};
    Array_CreateReals(&values, 0, nullptr);
    int32_t k = 0;
    // Text parameters keep their values in texts and the others in floats, so the count has to
    // come from the table that the type fills.
    const size_t count = p.type == EffectParam::kText ? p.texts.size() : p.floats.size();
    for (size_t i = 0; i < count; i++) {
      RValue v{};
      switch (p.type) {
        case 1: RValue_FromReal(&v, p.floats[i]); break;
        // The float is cut toward zero, so 2.9 is reported as 2 and -2.9 as -2.
        case 2: RValue_FromInt64(&v, int32_t(p.floats[i])); break;
        case 3: RValue_FromBool(&v, p.floats[i] != 0); break;
        case 4: RValue_CreateString(&v, p.texts[i].c_str()); break;
        default: RValue_FromReal(&v, 0); break;
      }
      Append(&values, &k, &v);
    }
    ps.Add("values", &values);
    Append(&params, &n, &one);
  }
  s.Add("effectParams", &params);
}

void LayerInfo(RValue* out, const CLayer& layer, bool elements, bool tileData) {
  StructBuilder s(out);
  s.Real("id", layer.id);
  s.Text("name", layer.name);
  s.Real("depth", layer.depth);
  s.Real("xoffset", layer.xoffset);
  s.Real("yoffset", layer.yoffset);
  s.Real("hspeed", layer.hspeed);
  s.Real("vspeed", layer.vspeed);
  s.Bool("visible", layer.visible);
  // Layers hold their scripts as values; FunctionIdOf turns them into numbers, and a layer without
  // a callable script reports -1.
  s.Real("beginScript", FunctionIdOf(layer.beginScript));
  s.Real("endScript", FunctionIdOf(layer.endScript));
  s.Real("effect", -1);  // effect values are not callable
  s.Bool("effectEnabled", layer.effectEnabled);
  s.Bool("effectToBeEnabled", layer.effectToBeEnabled);
  s.Ref("shaderID", kRefShader, layer.shader);
  if (layer.effect) {
    RValue info{};
    EffectParams(&info, *layer.effect);
    s.Add("effectInfo", &info);
  }
  if (elements) {
    RValue list{};
    Array_CreateReals(&list, 0, nullptr);
    int32_t n = 0;
    // Follows the layer's own linked list, so the script sees the elements in that order.
    for (const LayerElementBase* e = layer.first; e != nullptr; e = e->next) {
      RValue one{};
      ElementInfo(&one, *e, tileData);
      Append(&list, &n, &one);
    }
    s.Add("elements", &list);
  }
}

void InstanceInfo(RValue* out, const InstanceRecord& r) {
  StructBuilder s(out);
  s.Real("x", r.x);
  s.Real("y", r.y);
  // A record whose object is gone reads "<undefined>".
  const char* object = Object_GetName(r.objectIndex);
  s.Text("object_index", object != nullptr ? object : "<undefined>");
  s.Real("creation_code", CodeFunctionId(r.creationCode));
  s.Real("pre_creation_code", CodeFunctionId(r.preCreateCode));
  s.Real("xscale", r.xscale);
  s.Real("yscale", r.yscale);
  s.Real("image_speed", r.imageSpeed);
  s.Real("image_index", r.imageIndex);
  s.Real("colour", r.colour);
  s.Real("angle", r.angle);
  s.Ref("id", kRefInstance, r.id);
}

// A flag argument: missing or undefined gives the default.
bool Flag(RValue* args, int argc, int i, bool otherwise) {
  // Undefined counts as missing, so a script can skip a middle flag and still set a later one.
  if (i >= argc || RValue_GetKind(&args[i]) == kValueUndefined) return otherwise;
  return Arg_GetBool(args, i);
}

}  // namespace

// Picks the room first, then builds the struct from whichever source was found. The five content
// flags default to true and the live flag to false, so a call with just a room describes the whole
// template.
void F_RoomGetInfo(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  const int32_t index =
      Arg_GetRefIndex(args, 0, kRefRoom, Room_Count(), static_cast<void* const*>(nullptr), false, false);
  const bool views = Flag(args, argc, 1, true), instances = Flag(args, argc, 2, true);
  const bool layers = Flag(args, argc, 3, true), elements = Flag(args, argc, 4, true);
  const bool tileData = Flag(args, argc, 5, true), live = Flag(args, argc, 6, false);
  const CRoom* room = nullptr;
  // A live request tries the running room first and then the kept copies. If neither has this
  // index, room stays null and the template is used below, so asking for live data still gives an
  // answer.
  if (live) {
    RoomState* running = Room_Current();
    if (running != nullptr && running->index == index) {
      room = static_cast<const CRoom*>(running);
    } else {
      auto& kept = Room_LiveRooms();
      if (index >= 0 && size_t(index) < kept.size()) room = kept[size_t(index)].get();
    }
  }
  if (room == nullptr) room = Room_Get(index);
  // The result has not been touched yet, so an unknown room leaves the caller's default in place.
  if (room == nullptr) return;

  RValue_Free(&result);
  StructBuilder s(&result);
  s.Real("width", room->width);
  s.Real("height", room->height);
  s.Bool("persistent", room->persistent);
  s.Real("creationCode", CodeFunctionId(room->creationCodeId));
  s.Bool("physicsWorld", room->physicsEnabled);
  s.Real("physicsGravityX", room->gravityX);
  s.Real("physicsGravityY", room->gravityY);
  s.Real("physicsPixToMeters", room->pixelToMetre);
  s.Bool("enableViews", room->viewsEnabled);
  s.Bool("clearViewportBackground", room->clearViewBackground);
  if (views) {
    RValue list{};
    Array_CreateReals(&list, 0, nullptr);
    int32_t n = 0;
    for (const RoomViewState& v : room->views) {
      RValue one{};
      ViewInfo(&one, v);
      Append(&list, &n, &one);
    }
    s.Add("views", &list);
  }
  if (layers) {
    RValue list{};
    Array_CreateReals(&list, 0, nullptr);
    int32_t n = 0;
    // Layers follow the room's linked list. The elements and tile flags are passed down, and
    // tileData has no effect when elements is false.
    for (const CLayer* layer = room->firstLayer; layer != nullptr; layer = layer->next) {
      RValue one{};
      LayerInfo(&one, *layer, elements, tileData);
      Append(&list, &n, &one);
    }
    s.Add("layers", &list);
  }
  if (instances) {
    RValue list{};
    Array_CreateReals(&list, 0, nullptr);
    int32_t n = 0;
    for (const InstanceRecord& r : room->instanceRecords) {
      RValue one{};
      InstanceInfo(&one, r);
      Append(&list, &n, &one);
    }
    s.Add("instances", &list);
  }
}
