// Skeleton JSON texts of the 4.0 series, read through json-c into
// SkeletonData. Every name, index and length is checked; the first fault ends
// the read with an error text and no data.
#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/skeleton/skeleton.h"

namespace skel {

namespace {

// Property keys: what a timeline drives, for mixing (see AnimationState).
enum Property : uint64_t {
  // These values become the top byte of a property id, so their order here is also the order of
  // the sorted propertyIds list. There must be no more than 256 of them.
  kPropRotate, kPropX, kPropY, kPropScaleX, kPropScaleY, kPropShearX, kPropShearY,
  kPropRgb, kPropAlpha, kPropRgb2, kPropAttachment, kPropDeform, kPropEvent, kPropDrawOrder,
  kPropIk, kPropTransform, kPropPathPosition, kPropPathSpacing, kPropPathMix
};
// Packs the property into bits 56 to 63, a into bits 32 to 55 and b into the low 32 bits. For
// example kPropX (1) on bone 3 gives 0x0100000300000000. Two timelines that drive the same thing
// get the same id. An a above 0xFFFFFF would be cut and could collide with another.
uint64_t PropId(Property p, uint64_t a, uint64_t b = 0) { return (uint64_t(p) << 56) | ((a & 0xFFFFFF) << 32) | (b & 0xFFFFFFFF); }

// Vertex counts above this are refused (16-bit triangle indices).
constexpr int kMaxVertices = 65536;

// The one exception type that SkeletonJson_Read turns into an error text, so faults in the input
// should go through Fail.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Being noreturn lets callers end on Fail without a return value, as ReadAttachment and
// findConstraint do.
[[noreturn]] void Fail(const std::string& why) { throw ReadError(why); }

// Returns a borrowed pointer that lives as long as the root object. json-c holds a JSON null as a
// null pointer, so a key set to null reads like a missing one and takes the default. A null or
// non-object o also gives null, which lets calls be nested, as in Get(At(keys, i), "curve").
json_object* Get(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!o || !json_object_is_type(o, json_type_object)) return nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}
bool IsNumber(json_object* v) { return v && (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int)); }
// A value of the wrong type counts as absent and gives def. The optional fields are lenient in
// this way, while NumAt and IndexAt fail the read.
float GetFloat(json_object* o, const char* key, float def) {
  json_object* v = Get(o, key);
  return IsNumber(v) ? static_cast<float>(json_object_get_double(v)) : def;
}
int GetInt(json_object* o, const char* key, int def) {
  json_object* v = Get(o, key);
  if (!IsNumber(v)) return def;
  double d = json_object_get_double(v);
  // Converting a double outside the int range is undefined in C++, so such a number gives def
  // before the cast is reached.
  if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(d);
}
bool GetBool(json_object* o, const char* key, bool def) {
  json_object* v = Get(o, key);
  return v && json_object_is_type(v, json_type_boolean) ? json_object_get_boolean(v) : def;
}
std::string GetString(json_object* o, const char* key, const std::string& def) {
  json_object* v = Get(o, key);
  // Built with the explicit length, so a string with an embedded zero character isn't cut short.
  return v && json_object_is_type(v, json_type_string) ? std::string(json_object_get_string(v), json_object_get_string_len(v)) : def;
}
bool HasString(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v && json_object_is_type(v, json_type_string);
}
json_object* GetArray(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v && json_object_is_type(v, json_type_array) ? v : nullptr;
}
json_object* GetObject(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v && json_object_is_type(v, json_type_object) ? v : nullptr;
}
// A null array has length 0, so a missing list simply gives a loop with no passes. Any other
// argument must already be known to be an array, as json_object_array_length requires.
size_t Len(json_object* a) { return a ? json_object_array_length(a) : 0; }
json_object* At(json_object* a, size_t i) { return json_object_array_get_idx(a, i); }
// An index past the end gives null from At, which isn't a number, so a list that is too short
// fails here too.
double NumAt(json_object* a, size_t i, const char* what) {
  json_object* v = At(a, i);
  if (!IsNumber(v)) Fail(std::string("non-number in ") + what);
  return json_object_get_double(v);
}
// Accepts whole numbers from 0 up to but not including limit. The range test is written as a
// negation so that NaN, which fails every comparison, is refused as well.
int IndexAt(json_object* a, size_t i, int limit, const char* what) {
  double d = NumAt(a, i, what);
  if (!(d >= 0 && d < limit) || d != std::floor(d)) Fail(std::string("index out of range in ") + what);
  return static_cast<int>(d);
}

// Reads two hex digits per channel and divides by 255: "ff8000" without alpha gives 1, about
// 0.502, 0 and alpha 1. Digits beyond the needed 6 or 8 are ignored, but fewer fail the read, so a
// six-digit text isn't accepted where alpha is expected.
Color ParseColor(const std::string& hex, bool hasAlpha) {
  size_t need = hasAlpha ? 8 : 6;
  if (hex.size() < need) Fail("bad colour: " + hex);
  float c[4] = {1, 1, 1, 1};
  for (size_t i = 0; i < need / 2; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char ch = hex[i * 2 + k];
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (d < 0) Fail("bad colour: " + hex);
      v = v * 16 + d;
    }
    c[i] = v / 255.0f;
  }
  return {c[0], c[1], c[2], c[3]};
}

// A linked mesh waiting for its parent. The mesh pointer is borrowed: ReadSkins stores the owning
// shared_ptr in the skin as soon as ReadAttachment returns. The slot is the one the linked mesh
// sits in, and the parent is looked up in that same slot.
struct LinkedMesh {
  MeshAttachment* mesh;
  std::string skin, parent;
  int slot;
  bool inheritTimelines;
};

// Holds the state of one read. The scale applies to lengths and positions, not to angles, factors
// or mixes. d_ borrows the data under construction, and the Read methods look names up in whatever
// has been filled in so far, so Read fixes their order. Use a new Reader for each text.
class Reader {
 public:
  Reader(const Atlas* atlas, float scale) : atlas_(atlas), scale_(scale) {}
  std::unique_ptr<SkeletonData> Read(json_object* root);

 private:
  const Atlas* atlas_;
  float scale_;
  // Runs across all skins, so meshes, linked meshes, boxes, clips and paths get distinct ids.
  // Deform property ids rely on this to tell two attachments of one slot apart.
  int nextVertexId_ = 1;
  SkeletonData* d_ = nullptr;
  std::vector<LinkedMesh> linked_;

  void ReadBones(json_object* root);
  void ReadSlots(json_object* root);
  void ReadConstraints(json_object* root);
  void ReadSkins(json_object* root);
  std::shared_ptr<Attachment> ReadAttachment(json_object* map, Skin& skin, int slot, const std::string& key);
  void ReadVertices(json_object* map, VertexAttachment& a, int verticesLength);
  void ReadEvents(json_object* root);
  void ReadAnimation(json_object* map, const std::string& name);
  template <class T>
  void ReadCurves(json_object* keys, T& t, int values, const std::vector<float>& defaults,
                  const std::vector<std::string>& fields, float valueScale);
  const AtlasRegion* FindRegion(const std::string& path, const std::string& name);
};

// Without an atlas, attachments load with a null region. With an atlas, a missing region fails the
// whole read instead of leaving one attachment without a texture.
const AtlasRegion* Reader::FindRegion(const std::string& path, const std::string& name) {
  if (!atlas_) return nullptr;
  const AtlasRegion* r = atlas_->FindRegion(path);
  if (!r) Fail("region not found in atlas: " + path + " (attachment " + name + ")");
  return r;
}

void Reader::ReadBones(json_object* root) {
  json_object* bones = GetArray(root, "bones");
  for (size_t i = 0; i < Len(bones); ++i) {
    json_object* m = At(bones, i);
    BoneData b;
    // The index equals the position in d_->bones. FindBone returns it and other code uses it
    // directly as a subscript, so entries must not be skipped or reordered.
    b.index = static_cast<int>(i);
    b.name = GetString(m, "name", "");
    if (HasString(m, "parent")) {
      // Looks only among the bones already pushed, so a parent listed later, or the bone itself,
      // isn't found. This also rules out cycles.
      b.parent = d_->FindBone(GetString(m, "parent", ""));
      // Parents come first, so a pose is one pass in order.
      if (b.parent < 0) Fail("parent bone not found: " + GetString(m, "parent", ""));
    }
    // Lengths and offsets take the load scale, while rotation, scale and shear are free of units
    // and stay as read.
    b.length = GetFloat(m, "length", 0) * scale_;
    b.x = GetFloat(m, "x", 0) * scale_;
    b.y = GetFloat(m, "y", 0) * scale_;
    b.rotation = GetFloat(m, "rotation", 0);
    b.scaleX = GetFloat(m, "scaleX", 1);
    b.scaleY = GetFloat(m, "scaleY", 1);
    b.shearX = GetFloat(m, "shearX", 0);
    b.shearY = GetFloat(m, "shearY", 0);
    std::string mode = GetString(m, "transform", "normal");
    if (mode == "normal") b.mode = TransformMode::Normal;
    else if (mode == "onlyTranslation") b.mode = TransformMode::OnlyTranslation;
    else if (mode == "noRotationOrReflection") b.mode = TransformMode::NoRotationOrReflection;
    else if (mode == "noScale") b.mode = TransformMode::NoScale;
    else if (mode == "noScaleOrReflection") b.mode = TransformMode::NoScaleOrReflection;
    else Fail("unknown transform mode: " + mode);
    b.skinRequired = GetBool(m, "skin", false);
    d_->bones.push_back(std::move(b));
  }
}

void Reader::ReadSlots(json_object* root) {
  json_object* slots = GetArray(root, "slots");
  for (size_t i = 0; i < Len(slots); ++i) {
    json_object* m = At(slots, i);
    SlotData s;
    s.index = static_cast<int>(i);
    s.name = GetString(m, "name", "");
    std::string bone = GetString(m, "bone", "");
    // Slots refer to bones by index, so ReadBones must have run. Here a missing bone is an error,
    // because a slot can't do without one.
    s.bone = d_->FindBone(bone);
    if (s.bone < 0) Fail("slot bone not found: " + bone);
    if (HasString(m, "color")) s.color = ParseColor(GetString(m, "color", ""), true);
    if (HasString(m, "dark")) {
      // The dark colour has no alpha. hasDark records that it was given, since black is a valid
      // dark colour and couldn't serve as a mark for none.
      s.dark = ParseColor(GetString(m, "dark", ""), false);
      s.hasDark = true;
    }
    // Kept as a name, because the skins that hold the attachments are read later.
    s.attachmentName = GetString(m, "attachment", "");
    // "normal" and unknown names both leave the default blend of SlotData. Unlike a bone's
    // transform mode, an unknown name isn't an error here.
    std::string blend = GetString(m, "blend", "normal");
    if (blend == "additive") s.blend = BlendMode::Additive;
    else if (blend == "multiply") s.blend = BlendMode::Multiply;
    else if (blend == "screen") s.blend = BlendMode::Screen;
    d_->slots.push_back(std::move(s));
  }
}

void Reader::ReadConstraints(json_object* root) {
  struct Kind {
    const char* key;
    ConstraintKind kind;
  };
  // The list ends up grouped by kind: ik, then transform, then path. The order field is stored but
  // not applied here, and a constraint's index is its place in this list. Animations store that
  // index, so the list must not be sorted afterwards.
  for (Kind k : {Kind{"ik", ConstraintKind::Ik}, Kind{"transform", ConstraintKind::Transform},
                 Kind{"path", ConstraintKind::Path}}) {
    json_object* list = GetArray(root, k.key);
    for (size_t i = 0; i < Len(list); ++i) {
      json_object* m = At(list, i);
      ConstraintData c;
      c.kind = k.kind;
      c.name = GetString(m, "name", "");
      c.order = GetInt(m, "order", 0);
      c.skinRequired = GetBool(m, "skin", false);
      json_object* bones = GetArray(m, "bones");
      for (size_t j = 0; j < Len(bones); ++j) {
        json_object* b = At(bones, j);
        std::string n = b && json_object_is_type(b, json_type_string) ? json_object_get_string(b) : "";
        int idx = d_->FindBone(n);
        if (idx < 0) Fail("constraint bone not found: " + n);
        c.bones.push_back(idx);
      }
      std::string target = GetString(m, "target", "");
      // A path constraint follows a path attached to a slot, so its target is a slot index; for
      // the other kinds it is a bone index. Code that uses target must check the kind first.
      c.target = k.kind == ConstraintKind::Path ? d_->FindSlot(target) : d_->FindBone(target);
      if (c.target < 0) Fail("constraint target not found: " + target);
      if (c.bones.empty()) Fail("constraint without bones: " + c.name);
      switch (k.kind) {
        case ConstraintKind::Ik:
          if (c.bones.size() > 2) Fail("ik constraint over more than two bones: " + c.name);
          // With two bones the second must be the direct child of the first. The indices are
          // already checked, so the lookup stays in range.
          if (c.bones.size() == 2 && d_->bones[c.bones[1]].parent != c.bones[0])
            Fail("ik constraint's second bone is not a child of its first: " + c.name);
          c.mix = GetFloat(m, "mix", 1);
          c.softness = GetFloat(m, "softness", 0) * scale_;
          c.bendDirection = GetBool(m, "bendPositive", true) ? 1 : -1;
          c.compress = GetBool(m, "compress", false);
          c.stretch = GetBool(m, "stretch", false);
          c.uniform = GetBool(m, "uniform", false);
          break;
        case ConstraintKind::Transform:
          c.local = GetBool(m, "local", false);
          c.relative = GetBool(m, "relative", false);
          c.offsetRotation = GetFloat(m, "rotation", 0);
          c.offsetX = GetFloat(m, "x", 0) * scale_;
          c.offsetY = GetFloat(m, "y", 0) * scale_;
          c.offsetScaleX = GetFloat(m, "scaleX", 0);
          c.offsetScaleY = GetFloat(m, "scaleY", 0);
          c.offsetShearY = GetFloat(m, "shearY", 0);
          c.mixRotate = GetFloat(m, "mixRotate", 1);
          c.mixX = GetFloat(m, "mixX", 1);
          // Read after mixX because mixX is its default: with mixX 0.5 and no mixY, both are 0.5.
          // The scale pair below and the path mixes work the same way.
          c.mixY = GetFloat(m, "mixY", c.mixX);
          c.mixScaleX = GetFloat(m, "mixScaleX", 1);
          c.mixScaleY = GetFloat(m, "mixScaleY", c.mixScaleX);
          c.mixShearY = GetFloat(m, "mixShearY", 1);
          break;
        case ConstraintKind::Path: {
          std::string pm = GetString(m, "positionMode", "percent");
          if (pm == "fixed") c.positionMode = PositionMode::Fixed;
          else if (pm == "percent") c.positionMode = PositionMode::Percent;
          else Fail("unknown position mode: " + pm);
          std::string sm = GetString(m, "spacingMode", "length");
          if (sm == "length") c.spacingMode = SpacingMode::Length;
          else if (sm == "fixed") c.spacingMode = SpacingMode::Fixed;
          else if (sm == "percent") c.spacingMode = SpacingMode::Percent;
          else if (sm == "proportional") c.spacingMode = SpacingMode::Proportional;
          else Fail("unknown spacing mode: " + sm);
          std::string rm = GetString(m, "rotateMode", "tangent");
          if (rm == "tangent") c.rotateMode = RotateMode::Tangent;
          else if (rm == "chain") c.rotateMode = RotateMode::Chain;
          else if (rm == "chainScale") c.rotateMode = RotateMode::ChainScale;
          else Fail("unknown rotate mode: " + rm);
          c.offsetRotation = GetFloat(m, "rotation", 0);
          c.position = GetFloat(m, "position", 0);
          // Only a fixed position is a length. A percentage would be wrong if scaled: 0.5 must
          // stay halfway along the path at any load scale.
          if (c.positionMode == PositionMode::Fixed) c.position *= scale_;
          c.spacing = GetFloat(m, "spacing", 0);
          // Length and fixed spacing are distances, percent and proportional are not. The spacing
          // timelines in ReadAnimation make the same choice, and the two must agree.
          if (c.spacingMode == SpacingMode::Length || c.spacingMode == SpacingMode::Fixed) c.spacing *= scale_;
          c.mixRotate = GetFloat(m, "mixRotate", 1);
          c.mixX = GetFloat(m, "mixX", 1);
          c.mixY = GetFloat(m, "mixY", c.mixX);
          break;
        }
      }
      d_->constraints.push_back(std::move(c));
    }
  }
}

// Chooses the layout by length alone. Plain vertices take two numbers each, while a weighted
// vertex takes at least five (a count and one group of four), so a valid weighted list can't have
// exactly verticesLength numbers. In the plain case a.bones stays empty, and the deform code uses
// that to tell the two layouts apart.
void Reader::ReadVertices(json_object* map, VertexAttachment& a, int verticesLength) {
  json_object* v = GetArray(map, "vertices");
  size_t n = Len(v);
  a.worldVerticesLength = verticesLength;
  if (static_cast<size_t>(verticesLength) == n) {
    a.vertices.resize(n);
    for (size_t i = 0; i < n; ++i) a.vertices[i] = static_cast<float>(NumAt(v, i, "vertices")) * scale_;
    return;
  }
  // Weighted: per vertex a bone count, then bone, x, y, weight per bone.
  int boneCount = static_cast<int>(d_->bones.size());
  // i walks the flat list. A vertex on bones 0 and 3 reads as 2, 0, x, y, w, 3, x, y, w: nine
  // numbers that add 2, 0, 3 to a.bones and six floats to a.vertices.
  size_t i = 0;
  int vertexCount = verticesLength / 2;
  for (int vtx = 0; vtx < vertexCount; ++vtx) {
    if (i >= n) Fail("weighted vertices too short");
    // The limit is exclusive, so the extra one lets a vertex use every bone in the skeleton.
    int count = IndexAt(v, i++, boneCount + 1, "vertex bone count");
    if (count == 0) Fail("vertex with no bones");
    // Checks the whole group of count * 4 numbers before reading it, so a cut list gets this
    // message and not a complaint about a non-number.
    if (i + static_cast<size_t>(count) * 4 > n) Fail("weighted vertices too short");
    a.bones.push_back(count);
    for (int k = 0; k < count; ++k) {
      a.bones.push_back(IndexAt(v, i++, boneCount, "vertex bone"));
      a.vertices.push_back(static_cast<float>(NumAt(v, i++, "vertices")) * scale_);
      a.vertices.push_back(static_cast<float>(NumAt(v, i++, "vertices")) * scale_);
      // The weight is a share, not a length, so it isn't scaled.
      a.vertices.push_back(static_cast<float>(NumAt(v, i++, "vertices")));
    }
  }
  // Numbers left over mean that the list doesn't match the vertex count, so it is refused instead
  // of being partly used.
  if (i != n) Fail("weighted vertices of wrong length");
}

// Key is the name the skin files the attachment under. The attachment's own name defaults to it,
// and the atlas path defaults to that name. The caller puts the result into the skin. A linked
// mesh comes back without geometry, which ReadSkins fills in later.
std::shared_ptr<Attachment> Reader::ReadAttachment(json_object* map, Skin& skin, int slot, const std::string& key) {
  std::string name = GetString(map, "name", key);
  std::string type = GetString(map, "type", "region");
  if (type == "region") {
    auto r = std::make_shared<RegionAttachment>();
    r->name = name;
    r->path = GetString(map, "path", name);
    r->x = GetFloat(map, "x", 0) * scale_;
    r->y = GetFloat(map, "y", 0) * scale_;
    r->scaleX = GetFloat(map, "scaleX", 1);
    r->scaleY = GetFloat(map, "scaleY", 1);
    r->rotation = GetFloat(map, "rotation", 0);
    // Without a size, a region is 32 units square before scaling.
    r->width = GetFloat(map, "width", 32) * scale_;
    r->height = GetFloat(map, "height", 32) * scale_;
    if (HasString(map, "color")) r->color = ParseColor(GetString(map, "color", ""), true);
    r->region = FindRegion(r->path, name);
    // Comes last because the region and the placement fields must already be set.
    r->UpdateRegion();
    return r;
  }
  if (type == "mesh" || type == "linkedmesh") {
    auto m = std::make_shared<MeshAttachment>();
    m->name = name;
    m->path = GetString(map, "path", name);
    // A linked mesh takes an id of its own as well, even when it later shares its parent's deform
    // timelines.
    m->id = nextVertexId_++;
    if (HasString(map, "color")) m->color = ParseColor(GetString(map, "color", ""), true);
    m->width = GetFloat(map, "width", 0) * scale_;
    m->height = GetFloat(map, "height", 0) * scale_;
    m->region = FindRegion(m->path, name);
    if (type == "linkedmesh") {
      m->type = AttachmentType::LinkedMesh;
      // "timelines" wins, then "deform", and with neither the mesh shares its parent's timelines.
      bool inherit = GetBool(map, "timelines", GetBool(map, "deform", true));
      // The parent may stand later in this skin or in a skin not yet read, so only its name is
      // noted here. Returning now also skips UpdateRegion, which has to wait for the copied
      // geometry.
      linked_.push_back({m.get(), GetString(map, "skin", ""), GetString(map, "parent", ""), slot, inherit});
      return m;
    }
    json_object* uvs = GetArray(map, "uvs");
    size_t uvCount = Len(uvs);
    // Texture coordinates come in pairs. At the limit of 65536 vertices the highest index is
    // 65535, the largest that fits the 16-bit triangle list.
    if (uvCount % 2 || uvCount / 2 > kMaxVertices) Fail("bad mesh uvs: " + name);
    for (size_t i = 0; i < uvCount; ++i) m->regionUVs.push_back(static_cast<float>(NumAt(uvs, i, "uvs")));
    // uvCount serves as the vertex length, because each vertex has two texture coordinates and two
    // position values. The plain or weighted layout is settled inside.
    ReadVertices(map, *m, static_cast<int>(uvCount));
    int vertexCount = static_cast<int>(uvCount / 2);
    json_object* tris = GetArray(map, "triangles");
    if (Len(tris) % 3) Fail("bad mesh triangles: " + name);
    for (size_t i = 0; i < Len(tris); ++i)
      m->triangles.push_back(static_cast<uint16_t>(IndexAt(tris, i, vertexCount, "triangles")));
    // The text counts hull vertices and the field counts numbers, so a hull of 4 is stored as 8.
    // The check below keeps it within the mesh.
    m->hullLength = GetInt(map, "hull", 0) * 2;
    if (m->hullLength < 0 || m->hullLength > static_cast<int>(uvCount)) Fail("bad mesh hull: " + name);
    json_object* edges = GetArray(map, "edges");
    // Edge entries are checked against the count of numbers, not of vertices, so with 4 vertices
    // they may run from 0 to 7.
    for (size_t i = 0; i < Len(edges); ++i) m->edges.push_back(IndexAt(edges, i, static_cast<int>(uvCount), "edges"));
    m->UpdateRegion();
    return m;
  }
  if (type == "boundingbox" || type == "clipping" || type == "path") {
    int vertexCount = GetInt(map, "vertexCount", 0);
    if (vertexCount < 0 || vertexCount > kMaxVertices) Fail("bad vertex count: " + name);
    std::shared_ptr<VertexAttachment> v;
    if (type == "boundingbox") {
      v = std::make_shared<BoundingBoxAttachment>();
    } else if (type == "clipping") {
      auto c = std::make_shared<ClippingAttachment>();
      if (HasString(map, "end")) {
        // Needs the slots to be read already. Without "end" the attachment keeps its default
        // endSlot, while a name that isn't found is an error.
        c->endSlot = d_->FindSlot(GetString(map, "end", ""));
        if (c->endSlot < 0) Fail("clipping end slot not found: " + GetString(map, "end", ""));
      }
      v = c;
    } else {
      auto p = std::make_shared<PathAttachment>();
      p->closed = GetBool(map, "closed", false);
      p->constantSpeed = GetBool(map, "constantSpeed", true);
      json_object* lengths = GetArray(map, "lengths");
      // Path lengths are distances and must take the same scale as the vertices, or positions
      // along the path would no longer match its shape.
      for (size_t i = 0; i < Len(lengths); ++i) p->lengths.push_back(static_cast<float>(NumAt(lengths, i, "lengths")) * scale_);
      v = p;
    }
    v->name = name;
    v->id = nextVertexId_++;
    // The vertex count comes from the text here, as there are no texture coordinates to count.
    // ReadVertices then checks the list against it.
    ReadVertices(map, *v, vertexCount * 2);
    return v;
  }
  if (type == "point") {
    auto p = std::make_shared<PointAttachment>();
    p->name = name;
    p->x = GetFloat(map, "x", 0) * scale_;
    p->y = GetFloat(map, "y", 0) * scale_;
    p->rotation = GetFloat(map, "rotation", 0);
    return p;
  }
  (void)skin;
  Fail("unknown attachment type: " + type);
}

// Works in two stages. The first builds the skins and collects linked meshes in linked_; the
// second copies geometry into those once every skin is in d_, so a parent may live in a later
// skin. Deform timelines measure that geometry, so animations must be read afterwards.
void Reader::ReadSkins(json_object* root) {
  json_object* skins = GetArray(root, "skins");
  for (size_t i = 0; i < Len(skins); ++i) {
    json_object* m = At(skins, i);
    auto skin = std::make_unique<Skin>(GetString(m, "name", ""));
    json_object* bones = GetArray(m, "bones");
    for (size_t j = 0; j < Len(bones); ++j) {
      json_object* b = At(bones, j);
      std::string n = b && json_object_is_type(b, json_type_string) ? json_object_get_string(b) : "";
      int idx = d_->FindBone(n);
      if (idx < 0) Fail("skin bone not found: " + n);
      skin->bones.push_back(idx);
    }
    for (const char* k : {"ik", "transform", "path"}) {
      json_object* list = GetArray(m, k);
      for (size_t j = 0; j < Len(list); ++j) {
        json_object* c = At(list, j);
        std::string n = c && json_object_is_type(c, json_type_string) ? json_object_get_string(c) : "";
        auto it = std::find_if(d_->constraints.begin(), d_->constraints.end(),
                               [&](const ConstraintData& cd) { return cd.name == n; });
        if (it == d_->constraints.end()) Fail("skin constraint not found: " + n);
        // A plain pointer into d_->constraints. The vector must not grow or be reordered from here
        // on, or the skins would hold dangling pointers. This is one reason why ReadConstraints
        // runs first.
        skin->constraints.push_back(&*it);
      }
    }
    if (json_object* atts = GetObject(m, "attachments")) {
      json_object_object_foreach(atts, slotName, slotMap) {
        int slot = d_->FindSlot(slotName);
        if (slot < 0) Fail(std::string("skin slot not found: ") + slotName);
        if (!json_object_is_type(slotMap, json_type_object)) Fail("bad skin slot entry");
        json_object_object_foreach(slotMap, attName, attMap) {
          if (!json_object_is_type(attMap, json_type_object)) Fail("bad attachment entry");
          // Stored at once, so the skin owns the mesh that linked_ may point to.
          skin->SetAttachment(slot, attName, ReadAttachment(attMap, *skin, slot, attName));
        }
      }
    }
    // The skin object lives on the heap, so this pointer stays good when the unique_ptr moves into
    // the list on the next line. Linked meshes that name no skin look here.
    if (skin->name == "default") d_->defaultSkin = skin.get();
    d_->skins.push_back(std::move(skin));
  }
  // Linked meshes take their parent's geometry; a parent may itself be linked,
  // so resolve in passes until nothing is left.
  std::vector<LinkedMesh> pending = std::move(linked_);
  // If C links to B, B links to the plain mesh A, and C is listed first, the first pass puts C off
  // and resolves B, and the second resolves C. With B listed first one pass is enough, since a
  // resolved mesh counts at once for those after it.
  while (!pending.empty()) {
    std::vector<LinkedMesh> left;
    for (LinkedMesh& l : pending) {
      Skin* skin = l.skin.empty() ? d_->defaultSkin : d_->FindSkin(l.skin);
      if (!skin) Fail("linked mesh skin not found: " + l.skin);
      Attachment* parent = skin->GetAttachment(l.slot, l.parent);
      // The type check makes the cast below valid. Boxes, clips and paths also have vertices but
      // can't be parents.
      if (!parent || (parent->type != AttachmentType::Mesh && parent->type != AttachmentType::LinkedMesh))
        Fail("linked mesh parent not found: " + l.parent);
      auto* p = static_cast<MeshAttachment*>(parent);
      // A linked parent with no parentMesh has no geometry yet. Copying now would give an empty
      // mesh, so this one waits for the next pass.
      if (p->type == AttachmentType::LinkedMesh && !p->parentMesh) {
        left.push_back(l);
        continue;
      }
      MeshAttachment* m = l.mesh;
      m->parentMesh = p;
      // The geometry is copied, so later edits to the parent's vertices don't reach this mesh. The
      // region, colour and id stay its own.
      m->bones = p->bones;
      m->vertices = p->vertices;
      m->worldVerticesLength = p->worldVerticesLength;
      m->regionUVs = p->regionUVs;
      m->triangles = p->triangles;
      m->hullLength = p->hullLength;
      m->edges = p->edges;
      // Zero means that the text gave no size. Both sizes are already scaled, so they must not be
      // scaled again.
      if (m->width == 0) m->width = p->width;
      if (m->height == 0) m->height = p->height;
      // Copies the parent's timelineAttachment instead of the parent itself, so a chain of
      // inheriting meshes leads straight to the mesh at its start.
      m->timelineAttachment = l.inheritTimelines ? p->timelineAttachment : m;
      m->UpdateRegion();
    }
    // A pass that resolves nothing would repeat forever, so it is taken as a cycle. A mesh that
    // names itself as parent ends here too.
    if (left.size() == pending.size()) Fail("linked meshes form a cycle");
    pending = std::move(left);
  }
}

void Reader::ReadEvents(json_object* root) {
  json_object* events = GetObject(root, "events");
  if (!events) return;
  json_object_object_foreach(events, name, m) {
    // Each event has its own heap object because the animations' events keep pointers to it, and
    // these must survive growth of the list.
    auto e = std::make_unique<EventData>();
    e->name = name;
    e->intValue = GetInt(m, "int", 0);
    e->floatValue = GetFloat(m, "float", 0);
    e->stringValue = GetString(m, "string", "");
    e->audioPath = GetString(m, "audio", "");
    // Volume and balance are read only for events with sound; the others keep the defaults of
    // EventData. ReadAnimation applies the same test to the keys.
    if (!e->audioPath.empty()) {
      e->volume = GetFloat(m, "volume", 1);
      e->balance = GetFloat(m, "balance", 0);
    }
    d_->events.push_back(std::move(e));
  }
}

// Reads the curve from key `frame` to the next: "stepped", or four bezier
// control numbers per value (control values in the timeline's units, times
// absolute); anything else keeps the line.
void ReadCurve(json_object* curve, CurveTimeline& t, int frame, int values, float valueScale) {
  if (!curve) return;
  if (json_object_is_type(curve, json_type_string)) {
    // Other strings are ignored and leave the segment a line.
    if (std::string(json_object_get_string(curve)) == "stepped") t.SetStepped(frame);
    return;
  }
  if (!json_object_is_type(curve, json_type_array)) return;
  // Each value uses its own four numbers, so value 1 takes items 4 to 7. A list too short for a
  // value leaves that value and the ones after it as lines, with no error.
  for (int v = 0; v < values && Len(curve) >= static_cast<size_t>(v + 1) * 4; ++v) {
    float c[4];
    for (int q = 0; q < 4; ++q) c[q] = static_cast<float>(NumAt(curve, v * 4 + q, "curve"));
    // Items 0 and 2 are times and stay as they are. Items 1 and 3 are values and must take the
    // same scale as the keys they lie between.
    t.SetBezier(frame, v, c[0], c[1] * valueScale, c[2], c[3] * valueScale);
  }
}

// Reads the keys of a curve timeline: time plus `values` numbers per key
// (named by fields, with defaults), and each key's curve to the next.
template <class T>
void Reader::ReadCurves(json_object* keys, T& t, int values, const std::vector<float>& defaults,
                        const std::vector<std::string>& fields, float valueScale) {
  // Needs keys to be an array and t to have been made for as many keys, with entries of at least 1
  // + values.
  size_t n = Len(keys);
  for (size_t i = 0; i < n; ++i) {
    json_object* k = At(keys, i);
    // Steps by t.entries, not by 1 + values: ik keys have 6 entries but only 2 are read here, and
    // the caller fills the rest.
    float* f = &t.frames[i * t.entries];
    f[0] = GetFloat(k, "time", 0);
    // The default is scaled too, which changes nothing for the defaults of 0 used with lengths.
    for (int v = 0; v < values; ++v) f[1 + v] = GetFloat(k, fields[v].c_str(), defaults[v]) * valueScale;
  }
  // A second pass, run once all key values are in place. It stops before the last key, which has
  // no next key to curve towards.
  for (size_t i = 0; i + 1 < n; ++i) ReadCurve(Get(At(keys, i), "curve"), t, static_cast<int>(i), values, valueScale);
}

// Each section turns lists of keys into timelines and passes them to add; the property ids are
// gathered at the end. Names are resolved to indices or pointers here, so the bones, slots,
// constraints, skins and events must be complete. The finished animation joins d_ only on the last
// line, so a fault on the way leaves no half-built one in the list.
void Reader::ReadAnimation(json_object* map, const std::string& name) {
  auto anim = std::make_unique<Animation>();
  anim->name = name;
  // Call this last for each timeline: it reads the duration from the keys and then takes
  // ownership, which leaves the caller's pointer null.
  auto add = [&](std::unique_ptr<Timeline> t) {
    anim->duration = std::max(anim->duration, t->Duration());
    anim->timelines.push_back(std::move(t));
  };
  // Bones.
  if (json_object* bones = GetObject(map, "bones")) {
    json_object_object_foreach(bones, boneName, timelines) {
      int bone = d_->FindBone(boneName);
      if (bone < 0) Fail(std::string("animation bone not found: ") + boneName);
      if (!json_object_is_type(timelines, json_type_object)) Fail("bad bone timelines");
      json_object_object_foreach(timelines, tname, keys) {
        // An empty list makes no timeline, which guarantees n of at least 1 below. The test comes
        // before the name lookup, so an unknown name with an empty list is passed over.
        if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
        int n = static_cast<int>(Len(keys));
        std::string t = tname;
        struct Spec {
          const char* name;
          Timeline::Kind kind;
          int values;
          float def;
          float scale;
          Property p0, p1;
        };
        // A scale of -1 only marks translations, whose values are lengths; line by line it is
        // swapped for scale_ or 1 below and is not used as a factor. The default is 1 for scale
        // and 0 for the rest. p0 and p1 are equal when the timeline drives a single property.
        static const Spec specs[] = {
            {"rotate", Timeline::Kind::Rotate, 1, 0, 1, kPropRotate, kPropRotate},
            {"translate", Timeline::Kind::Translate, 2, 0, -1, kPropX, kPropY},
            {"translatex", Timeline::Kind::TranslateX, 1, 0, -1, kPropX, kPropX},
            {"translatey", Timeline::Kind::TranslateY, 1, 0, -1, kPropY, kPropY},
            {"scale", Timeline::Kind::Scale, 2, 1, 1, kPropScaleX, kPropScaleY},
            {"scalex", Timeline::Kind::ScaleX, 1, 1, 1, kPropScaleX, kPropScaleX},
            {"scaley", Timeline::Kind::ScaleY, 1, 1, 1, kPropScaleY, kPropScaleY},
            {"shear", Timeline::Kind::Shear, 2, 0, 1, kPropShearX, kPropShearY},
            {"shearx", Timeline::Kind::ShearX, 1, 0, 1, kPropShearX, kPropShearX},
            {"sheary", Timeline::Kind::ShearY, 1, 0, 1, kPropShearY, kPropShearY},
        };
        const Spec* s = nullptr;
        for (const Spec& c : specs)
          if (t == c.name) s = &c;
        if (!s) Fail("unknown bone timeline: " + t);
        // One entry for the time and one for each value, so translate has 3 per key.
        auto tl = std::make_unique<BoneTimeline>(s->kind, n, 1 + s->values, bone);
        float scale = s->scale < 0 ? scale_ : 1;  // translations are lengths
        if (s->values == 2) ReadCurves(keys, *tl, 2, {s->def, s->def}, {"x", "y"}, scale);
        else ReadCurves(keys, *tl, 1, {s->def}, {"value"}, scale);
        tl->propertyIds.push_back(PropId(s->p0, bone));
        // Two-value timelines list both ids, so translate shares an id with translatex and another
        // with translatey. Single ones skip the second id, as it would repeat the first.
        if (s->p1 != s->p0) tl->propertyIds.push_back(PropId(s->p1, bone));
        add(std::move(tl));
      }
    }
  }
  // Slots.
  if (json_object* slots = GetObject(map, "slots")) {
    json_object_object_foreach(slots, slotName, timelines) {
      int slot = d_->FindSlot(slotName);
      if (slot < 0) Fail(std::string("animation slot not found: ") + slotName);
      if (!json_object_is_type(timelines, json_type_object)) Fail("bad slot timelines");
      json_object_object_foreach(timelines, tname, keys) {
        if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
        int n = static_cast<int>(Len(keys));
        std::string t = tname;
        if (t == "attachment") {
          auto tl = std::make_unique<AttachmentTimeline>(n, slot);
          for (int i = 0; i < n; ++i) {
            json_object* k = At(keys, i);
            tl->frames[i] = GetFloat(k, "time", 0);
            // A key with no name string leaves hasName unset, which keeps it distinct from a key
            // whose name is an empty string.
            if (HasString(k, "name")) {
              tl->names[i] = GetString(k, "name", "");
              tl->hasName[i] = true;
            }
          }
          tl->propertyIds.push_back(PropId(kPropAttachment, slot));
          add(std::move(tl));
          continue;
        }
        Timeline::Kind kind;
        int values;
        if (t == "rgba") kind = Timeline::Kind::Rgba, values = 4;
        else if (t == "rgb") kind = Timeline::Kind::Rgb, values = 3;
        else if (t == "alpha") kind = Timeline::Kind::Alpha, values = 1;
        else if (t == "rgba2") kind = Timeline::Kind::Rgba2, values = 7;
        else if (t == "rgb2") kind = Timeline::Kind::Rgb2, values = 6;
        else Fail("unknown slot timeline: " + t);
        auto tl = std::make_unique<SlotColorTimeline>(kind, n, 1 + values, slot);
        for (int i = 0; i < n; ++i) {
          json_object* k = At(keys, i);
          float* f = &tl->frames[static_cast<size_t>(i) * tl->entries];
          // Colours come as hex texts, so ReadCurves can't read these keys. They are filled in by
          // hand in the layout that the curves' value numbers refer to.
          f[0] = GetFloat(k, "time", 0);
          if (kind == Timeline::Kind::Alpha) {
            f[1] = GetFloat(k, "value", 0);
            continue;
          }
          bool two = kind == Timeline::Kind::Rgba2 || kind == Timeline::Kind::Rgb2;
          bool alpha = kind == Timeline::Kind::Rgba || kind == Timeline::Kind::Rgba2;
          // Colours are required in every key: a missing one gives an empty text, which ParseColor
          // refuses.
          Color light = ParseColor(GetString(k, two ? "light" : "color", ""), alpha);
          f[1] = light.r; f[2] = light.g; f[3] = light.b;
          int next = 4;
          // The dark colour starts after alpha when there is one. An rgba2 key is time, r, g, b, a
          // and three dark values (8 entries); an rgb2 key has no alpha, so dark starts at 4 (7
          // entries).
          if (alpha) f[next++] = light.a;
          if (two) {
            Color dark = ParseColor(GetString(k, "dark", ""), false);
            f[next] = dark.r; f[next + 1] = dark.g; f[next + 2] = dark.b;
          }
        }
        // The key values above are already in place; only curves remain.
        for (int i = 0; i + 1 < n; ++i) ReadCurve(Get(At(keys, i), "curve"), *tl, i, values, 1);
        // A combined timeline lists an id for each part it drives. So rgba shares one id with rgb
        // and one with alpha, while rgba2 carries all three.
        if (kind != Timeline::Kind::Alpha) tl->propertyIds.push_back(PropId(kPropRgb, slot));
        if (kind == Timeline::Kind::Alpha || kind == Timeline::Kind::Rgba || kind == Timeline::Kind::Rgba2)
          tl->propertyIds.push_back(PropId(kPropAlpha, slot));
        if (kind == Timeline::Kind::Rgba2 || kind == Timeline::Kind::Rgb2) tl->propertyIds.push_back(PropId(kPropRgb2, slot));
        add(std::move(tl));
      }
    }
  }
  // Constraints: keyed by the constraint's name within each kind.
  auto findConstraint = [&](ConstraintKind kind, const char* name) {
    for (size_t i = 0; i < d_->constraints.size(); ++i)
      if (d_->constraints[i].kind == kind && d_->constraints[i].name == name) return static_cast<int>(i);
    Fail(std::string("animation constraint not found: ") + name);
  };
  if (json_object* iks = GetObject(map, "ik")) {
    json_object_object_foreach(iks, cname, keys) {
      int c = findConstraint(ConstraintKind::Ik, cname);
      if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
      int n = static_cast<int>(Len(keys));
      auto tl = std::make_unique<ConstraintTimeline>(Timeline::Kind::IkConstraint, n, 6, c);
      // Reads only mix and softness, unscaled, because a single factor would scale the mix as
      // well. Softness is a length and is scaled by hand in the two loops below.
      ReadCurves(keys, *tl, 2, {1, 0}, {"mix", "softness"}, 1);
      for (int i = 0; i < n; ++i) {
        json_object* k = At(keys, i);
        float* f = &tl->frames[static_cast<size_t>(i) * tl->entries];
        f[2] *= scale_;
        // The three flags are stored as floats beside the numbers: bend direction as 1 or -1,
        // compress and stretch as 1 or 0. They have no curves.
        f[3] = GetBool(k, "bendPositive", true) ? 1 : -1;
        f[4] = GetBool(k, "compress", false) ? 1 : 0;
        f[5] = GetBool(k, "stretch", false) ? 1 : 0;
      }
      for (int i = 0; i < n; ++i) {
        // Controls are stored per key as entries - 1 groups of four floats, and softness is group
        // 1. With 6 entries, key 1 starts at (1 * 5 + 1) * 4 = 24. Only items 1 and 3 of the group
        // are values; the others are times.
        float* b = &tl->bezier[(static_cast<size_t>(i) * (tl->entries - 1) + 1) * 4];  // softness controls
        b[1] *= scale_;
        b[3] *= scale_;
      }
      tl->propertyIds.push_back(PropId(kPropIk, static_cast<uint64_t>(c)));
      add(std::move(tl));
    }
  }
  if (json_object* transforms = GetObject(map, "transform")) {
    json_object_object_foreach(transforms, cname, keys) {
      int c = findConstraint(ConstraintKind::Transform, cname);
      if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
      int n = static_cast<int>(Len(keys));
      // The entries are time, rotate, x, y, scale x, scale y and shear y, so x and y are at 2 and
      // 3 and the scales at 4 and 5.
      auto tl = std::make_unique<ConstraintTimeline>(Timeline::Kind::TransformConstraint, n, 7, c);
      ReadCurves(keys, *tl, 6, {1, 1, 1, 1, 1, 1}, {"mixRotate", "mixX", "mixY", "mixScaleX", "mixScaleY", "mixShearY"}, 1);
      for (int i = 0; i < n; ++i) {
        // y and scale y default to their x partner.
        json_object* k = At(keys, i);
        float* f = &tl->frames[static_cast<size_t>(i) * tl->entries];
        // ReadCurves has already put 1 in a missing mixY, which can't be told from a given 1, so
        // the key itself is checked again.
        if (!IsNumber(Get(k, "mixY"))) f[3] = f[2];
        if (!IsNumber(Get(k, "mixScaleY"))) f[5] = f[4];
      }
      tl->propertyIds.push_back(PropId(kPropTransform, static_cast<uint64_t>(c)));
      add(std::move(tl));
    }
  }
  if (json_object* paths = GetObject(map, "path")) {
    json_object_object_foreach(paths, cname, timelines) {
      int c = findConstraint(ConstraintKind::Path, cname);
      if (!json_object_is_type(timelines, json_type_object)) Fail("bad path timelines");
      // Whether a value is a length depends on the constraint's modes, so these must match the
      // ones ReadConstraints used for the setup values.
      const ConstraintData& cd = d_->constraints[c];
      json_object_object_foreach(timelines, tname, keys) {
        if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
        int n = static_cast<int>(Len(keys));
        std::string t = tname;
        std::unique_ptr<ConstraintTimeline> tl;
        if (t == "position" || t == "spacing") {
          bool position = t == "position";
          bool scaled = position ? cd.positionMode == PositionMode::Fixed
                                 : cd.spacingMode == SpacingMode::Length || cd.spacingMode == SpacingMode::Fixed;
          tl = std::make_unique<ConstraintTimeline>(position ? Timeline::Kind::PathPosition : Timeline::Kind::PathSpacing,
                                                    n, 2, c);
          // The factor reaches the curves as well, so here keys and control values are scaled
          // together, unlike the softness above.
          ReadCurves(keys, *tl, 1, {0}, {"value"}, scaled ? scale_ : 1);
          tl->propertyIds.push_back(PropId(position ? kPropPathPosition : kPropPathSpacing, static_cast<uint64_t>(c)));
        } else if (t == "mix") {
          tl = std::make_unique<ConstraintTimeline>(Timeline::Kind::PathMix, n, 4, c);
          ReadCurves(keys, *tl, 3, {1, 1, 1}, {"mixRotate", "mixX", "mixY"}, 1);
          for (int i = 0; i < n; ++i) {
            float* f = &tl->frames[static_cast<size_t>(i) * tl->entries];
            // As for transform keys, a missing mixY follows the mixX of the same key. The entries
            // are time, rotate, x, y.
            if (!IsNumber(Get(At(keys, i), "mixY"))) f[3] = f[2];
          }
          tl->propertyIds.push_back(PropId(kPropPathMix, static_cast<uint64_t>(c)));
        } else {
          Fail("unknown path timeline: " + t);
        }
        add(std::move(tl));
      }
    }
  }
  // Deform.
  if (json_object* deform = GetObject(map, "deform")) {
    json_object_object_foreach(deform, skinName, slotsMap) {
      // The skin named here only locates the attachment. The timeline then keeps a plain pointer
      // to it, so the attachment must outlive the animation.
      Skin* skin = d_->FindSkin(skinName);
      if (!skin) Fail(std::string("deform skin not found: ") + skinName);
      if (!json_object_is_type(slotsMap, json_type_object)) Fail("bad deform entry");
      json_object_object_foreach(slotsMap, slotName, attsMap) {
        int slot = d_->FindSlot(slotName);
        if (slot < 0) Fail(std::string("deform slot not found: ") + slotName);
        if (!json_object_is_type(attsMap, json_type_object)) Fail("bad deform entry");
        json_object_object_foreach(attsMap, attName, keys) {
          Attachment* a = skin->GetAttachment(slot, attName);
          // Only attachments with vertices can deform, and this check is what makes the cast below
          // valid.
          if (!IsVertexAttachment(a)) Fail(std::string("deform attachment not found: ") + attName);
          if (!json_object_is_type(keys, json_type_array) || Len(keys) == 0) continue;
          auto* va = static_cast<VertexAttachment*>(a);
          bool weighted = !va->bones.empty();
          // Weighted vertices hold x, y and weight for each bone, but only x and y deform. Four
          // vertices with two bones each have 24 floats and so 16 deform values. Plain vertices
          // map one to one.
          size_t deformLength = weighted ? va->vertices.size() / 3 * 2 : va->vertices.size();
          int n = static_cast<int>(Len(keys));
          auto tl = std::make_unique<DeformTimeline>(n, slot, va);
          for (int i = 0; i < n; ++i) {
            json_object* k = At(keys, i);
            // Deform frames have two entries per key with the time first; the vertex values are
            // kept apart in tl->vertices.
            tl->frames[static_cast<size_t>(i) * 2] = GetFloat(k, "time", 0);
            std::vector<float>& out = tl->vertices[i];
            out.assign(deformLength, 0);
            json_object* verts = GetArray(k, "vertices");
            // The offset counts numbers, not vertices. The text leaves out values that don't
            // change, and those stay 0: with offset 4, the first listed number moves the x of
            // vertex 2 in a plain mesh.
            int start = GetInt(k, "offset", 0);
            if (verts) {
              if (start < 0 || static_cast<size_t>(start) + Len(verts) > deformLength) Fail("deform vertices out of range");
              for (size_t j = 0; j < Len(verts); ++j) out[start + j] = static_cast<float>(NumAt(verts, j, "deform")) * scale_;
            }
            if (!weighted)
              for (size_t j = 0; j < deformLength; ++j) out[j] += va->vertices[j];
            if (i + 1 < n) ReadCurve(Get(k, "curve"), *tl, i, 1, 1);
          }
          // The id includes the attachment's own id, so deforms of two attachments in one slot
          // count as separate properties.
          tl->propertyIds.push_back(PropId(kPropDeform, slot, static_cast<uint64_t>(va->id)));
          add(std::move(tl));
        }
      }
    }
  }
  // Draw order.
  json_object* drawOrder = GetArray(map, "drawOrder");
  // Both spellings of the key are accepted, and the first one wins if both are present.
  if (!drawOrder) drawOrder = GetArray(map, "draworder");
  if (Len(drawOrder)) {
    int slotCount = static_cast<int>(d_->slots.size());
    int n = static_cast<int>(Len(drawOrder));
    auto tl = std::make_unique<DrawOrderTimeline>(n);
    for (int i = 0; i < n; ++i) {
      json_object* k = At(drawOrder, i);
      tl->frames[i] = GetFloat(k, "time", 0);
      json_object* offsets = GetArray(k, "offsets");
      // The order stays empty for such a key. An offsets list that is present but empty gives the
      // setup order written out in full.
      if (!offsets) continue;  // the setup order
      // Each position of order will hold the slot drawn there, with -1 for free. With 4 slots and
      // slot 2 moved by -2, order[0] becomes 2 and slots 0, 1, 3 are unchanged; filling the gaps
      // gives 2, 0, 1, 3.
      std::vector<int> order(slotCount, -1), unchanged;
      int original = 0;
      for (size_t j = 0; j < Len(offsets); ++j) {
        json_object* o = At(offsets, j);
        int slot = d_->FindSlot(GetString(o, "slot", ""));
        if (slot < 0) Fail("draw order slot not found: " + GetString(o, "slot", ""));
        // Entries must come in rising slot order, because original only moves forward. A slot
        // listed twice is caught here as well.
        if (slot < original) Fail("draw order offsets out of order");
        while (original != slot) unchanged.push_back(original++);
        long pos = static_cast<long>(original) + GetInt(o, "offset", 0);
        // Refuses a position outside the list or one already taken by another moved slot;
        // otherwise a slot would be lost from the drawing.
        if (pos < 0 || pos >= slotCount || order[pos] != -1) Fail("bad draw order offset");
        // Stores the slot and steps past it, so it doesn't also land among the unchanged ones.
        order[pos] = original++;
      }
      while (original < slotCount) unchanged.push_back(original++);
      // Fills from the end while taking unchanged slots from the back, which keeps them in their
      // setup order around the moved ones.
      for (int j = slotCount - 1; j >= 0; --j)
        if (order[j] == -1) {
          if (unchanged.empty()) Fail("bad draw order");
          order[j] = unchanged.back();
          unchanged.pop_back();
        }
      tl->orders[i] = std::move(order);
    }
    // There is one draw order for the whole skeleton, so the id needs no index. The same holds for
    // events below.
    tl->propertyIds.push_back(PropId(kPropDrawOrder, 0));
    add(std::move(tl));
  }
  // Events.
  if (json_object* events = GetArray(map, "events"); Len(events)) {
    int n = static_cast<int>(Len(events));
    auto tl = std::make_unique<EventTimeline>(n);
    for (int i = 0; i < n; ++i) {
      json_object* k = At(events, i);
      std::string en = GetString(k, "name", "");
      const EventData* ed = d_->FindEvent(en);
      if (!ed) Fail("event not found: " + en);
      Event& e = tl->events[i];
      e.data = ed;
      e.time = GetFloat(k, "time", 0);
      // Values missing from the key fall back to those of the event itself, so ReadEvents must
      // have run.
      e.intValue = GetInt(k, "int", ed->intValue);
      e.floatValue = GetFloat(k, "float", ed->floatValue);
      e.stringValue = GetString(k, "string", ed->stringValue);
      if (!ed->audioPath.empty()) {
        e.volume = GetFloat(k, "volume", ed->volume);
        e.balance = GetFloat(k, "balance", ed->balance);
      }
      // The time is held both in the event and in frames, and the two must stay equal.
      tl->frames[i] = e.time;
    }
    tl->propertyIds.push_back(PropId(kPropEvent, 0));
    add(std::move(tl));
  }
  // Duplicates are kept, for example from a translate and a translatex on one bone.
  for (const auto& t : anim->timelines) anim->propertyIds.insert(anim->propertyIds.end(), t->propertyIds.begin(), t->propertyIds.end());
  // Ids appended after this point would break the order.
  std::sort(anim->propertyIds.begin(), anim->propertyIds.end());
  d_->animations.push_back(std::move(anim));
}

// The order of the calls matters, as each step looks up what earlier ones stored: slots need
// bones, constraints need both, skins point into the constraints and name slots, and animations
// need all of these and the events. A fault leaves through ReadError, and the unfinished data is
// freed on the way out.
std::unique_ptr<SkeletonData> Reader::Read(json_object* root) {
  auto data = std::make_unique<SkeletonData>();
  d_ = data.get();
  if (json_object* sk = GetObject(root, "skeleton")) {
    data->hash = GetString(sk, "hash", "");
    data->x = GetFloat(sk, "x", 0);
    data->y = GetFloat(sk, "y", 0);
    data->width = GetFloat(sk, "width", 0);
    data->height = GetFloat(sk, "height", 0);
    data->fps = GetFloat(sk, "fps", 30);
    data->imagesPath = GetString(sk, "images", "");
    data->audioPath = GetString(sk, "audio", "");
  }
  ReadBones(root);
  ReadSlots(root);
  ReadConstraints(root);
  ReadSkins(root);
  ReadEvents(root);
  if (json_object* anims = GetObject(root, "animations")) {
    json_object_object_foreach(anims, name, map) {
      if (!json_object_is_type(map, json_type_object)) Fail("bad animation entry");
      ReadAnimation(map, name);
    }
  }
  return data;
}

}  // namespace

// ------------------------------------------------------------ data lookups
int SkeletonData::FindBone(const std::string& n) const {
  for (const BoneData& b : bones)
    if (b.name == n) return b.index;
  return -1;
}
int SkeletonData::FindSlot(const std::string& n) const {
  for (const SlotData& s : slots)
    if (s.name == n) return s.index;
  return -1;
}
Skin* SkeletonData::FindSkin(const std::string& n) const {
  for (const auto& s : skins)
    if (s->name == n) return s.get();
  return nullptr;
}
const EventData* SkeletonData::FindEvent(const std::string& n) const {
  for (const auto& e : events)
    if (e->name == n) return e.get();
  return nullptr;
}
Animation* SkeletonData::FindAnimation(const std::string& n) const {
  for (const auto& a : animations)
    if (a->name == n) return a.get();
  return nullptr;
}

// The single way in for callers. It returns the data, or null with the reason in error. The error
// may be null, and it is left untouched on success.
std::unique_ptr<SkeletonData> SkeletonJson_Read(const char* text, size_t length, const Atlas* atlas, float scale,
                                                std::string* error) {
  // json-c takes the length as an int, so longer texts are refused before the cast below.
  if (!text || length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    if (error) *error = "empty skeleton text";
    return nullptr;
  }
  json_tokener* tok = json_tokener_new();
  json_object* root = json_tokener_parse_ex(tok, text, static_cast<int>(length));
  // The error state belongs to the tokener and must be read before it is freed. The parsed tree
  // stands on its own and outlives it.
  json_tokener_error err = json_tokener_get_error(tok);
  json_tokener_free(tok);
  if (!root || err != json_tokener_success || !json_object_is_type(root, json_type_object)) {
    if (error) *error = std::string("skeleton JSON does not parse: ") + json_tokener_error_desc(err);
    // A text can parse and still be refused for not being an object, so there may be a tree to
    // release here.
    if (root) json_object_put(root);
    return nullptr;
  }
  std::unique_ptr<SkeletonData> data;
  try {
    Reader r(atlas, scale);
    data = r.Read(root);
  } catch (const ReadError& e) {
    if (error) *error = e.what();
    data.reset();
  }
  // Reached after success and after a ReadError alike. The data holds copies of its texts and
  // numbers, so nothing in it refers to the tree that goes here.
  json_object_put(root);
  return data;
}

}  // namespace skel
