// Posing: bones' world transforms in the five transform modes, slots, skins,
// and the world vertices of region and vertex attachments.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/skeleton/skeleton.h"

namespace skel {

namespace {
constexpr float kDegRad = 3.14159265358979323846f / 180.0f;
constexpr float kRadDeg = 180.0f / 3.14159265358979323846f;
float CosDeg(float d) { return std::cos(d * kDegRad); }
float SinDeg(float d) { return std::sin(d * kDegRad); }
}  // namespace

// Slot::SetAttachment relies on this test before it casts to VertexAttachment. Null and region
// attachments answer false, so a slot holding either keeps no deform offsets across a swap.
bool IsVertexAttachment(const Attachment* a) {
  return a && (a->type == AttachmentType::Mesh || a->type == AttachmentType::LinkedMesh ||
               a->type == AttachmentType::BoundingBox || a->type == AttachmentType::Path ||
               a->type == AttachmentType::Clipping);
}

// ------------------------------------------------------------------ bone
Bone::Bone(const BoneData& d) : data(&d) { SetToSetupPose(); }

// Resets only the local pose. The applied values and the world matrix keep their old contents
// until the next world update.
void Bone::SetToSetupPose() {
  x = data->x;
  y = data->y;
  rotation = data->rotation;
  scaleX = data->scaleX;
  scaleY = data->scaleY;
  shearX = data->shearX;
  shearY = data->shearY;
}

void Bone::UpdateWorldTransform(const Skeleton& sk) {
  UpdateWorldTransform(sk, x, y, rotation, scaleX, scaleY, shearX, shearY);
}

// The parameters hide the fields of the same name, so a caller can pose the bone with other values
// and its local pose stays as it was. Only the applied values and the world transform are written.
void Bone::UpdateWorldTransform(const Skeleton& sk, float x, float y, float rotation, float scaleX, float scaleY,
                                float shearX, float shearY) {
  ax = x;
  ay = y;
  arotation = rotation;
  ascaleX = scaleX;
  ascaleY = scaleY;
  ashearX = shearX;
  ashearY = shearY;
  float sx = sk.scaleX, sy = sk.EffectiveScaleY();
  // A root takes the skeleton's scale and position directly, and its transform mode is not looked
  // at.
  if (!parent) {
    float rotationY = rotation + 90 + shearY;
    a = CosDeg(rotation + shearX) * scaleX * sx;
    b = CosDeg(rotationY) * scaleY * sx;
    c = SinDeg(rotation + shearX) * scaleX * sy;
    d = SinDeg(rotationY) * scaleY * sy;
    worldX = x * sx + sk.x;
    worldY = y * sy + sk.y;
    return;
  }
  // The parent's matrix must already be up to date; the update cache places parents ahead of their
  // children for this. The position goes through the parent's full matrix in every mode, and the
  // mode changes only a, b, c and d.
  float pa = parent->a, pb = parent->b, pc = parent->c, pd = parent->d;
  worldX = pa * x + pb * y + parent->worldX;
  worldY = pc * x + pd * y + parent->worldY;
  switch (data->mode) {
    case TransformMode::Normal: {
      float rotationY = rotation + 90 + shearY;
      float la = CosDeg(rotation + shearX) * scaleX, lb = CosDeg(rotationY) * scaleY;
      float lc = SinDeg(rotation + shearX) * scaleX, ld = SinDeg(rotationY) * scaleY;
      a = pa * la + pb * lc;
      b = pa * lb + pb * ld;
      c = pc * la + pd * lc;
      d = pc * lb + pd * ld;
      // Returns early because the parent's matrix already carries the skeleton's scale, and the
      // multiplication after the switch would apply it twice.
      return;
    }
    case TransformMode::OnlyTranslation: {
      float rotationY = rotation + 90 + shearY;
      a = CosDeg(rotation + shearX) * scaleX;
      b = CosDeg(rotationY) * scaleY;
      c = SinDeg(rotation + shearX) * scaleX;
      d = SinDeg(rotationY) * scaleY;
      break;
    }
    case TransformMode::NoRotationOrReflection: {
      // Here s is the squared length of the parent's x axis, then the ratio of the parent's area
      // to it. The y axis is rebuilt at a right angle to the x axis, and fabs drops a mirror. With
      // a skeleton scale of 1, a parent turned 90 degrees and scaled by 2 has pa 0, pb -2, pc 2,
      // pd 0, which gives s = 1 and prx = 90. An unrotated bone then ends with a = 2, b = 0, c =
      // 0, d = 2: the scale stays and the turn is gone.
      float s = pa * pa + pc * pc, prx;
      if (s > 0.0001f) {
        s = std::fabs(pa * pd - pb * pc) / s;
        pa /= sx;
        pc /= sy;
        pb = pc * s;
        pd = pa * s;
        prx = std::atan2(pc, pa) * kRadDeg;
      } else {
        // The parent's x axis has almost no length, so dividing by s is not possible and the angle
        // comes from its y axis.
        pa = 0;
        pc = 0;
        prx = 90 - std::atan2(pd, pb) * kRadDeg;
      }
      float rx = rotation + shearX - prx, ry = rotation + shearY - prx + 90;
      float la = CosDeg(rx) * scaleX, lb = CosDeg(ry) * scaleY;
      float lc = SinDeg(rx) * scaleX, ld = SinDeg(ry) * scaleY;
      a = pa * la - pb * lc;
      b = pa * lb - pb * ld;
      c = pc * la + pd * lc;
      d = pc * lb + pd * ld;
      break;
    }
    case TransformMode::NoScale:
    case TransformMode::NoScaleOrReflection: {
      // The bone's rotation goes in here, through the parent's matrix, so the local matrix further
      // down holds only shear and scale. The skeleton's scale is divided out so that it doesn't
      // count as parent scale; the lines after the switch put it back.
      float cosine = CosDeg(rotation), sine = SinDeg(rotation);
      float za = (pa * cosine + pb * sine) / sx;
      float zc = (pc * cosine + pd * sine) / sy;
      float s = std::sqrt(za * za + zc * zc);
      // A direction of almost no length is left as it is, which avoids a division by zero.
      if (s > 0.00001f) s = 1 / s;
      za *= s;
      zc *= s;
      s = std::sqrt(za * za + zc * zc);
      // A negative determinant means a mirrored matrix. Flipping the skeleton on one axis also
      // makes it negative, so the y axis is turned over only when the parent's sign differs from
      // the one the skeleton's scale explains. NoScaleOrReflection skips this and so loses the
      // parent's mirror.
      if (data->mode == TransformMode::NoScale && ((pa * pd - pb * pc < 0) != ((sx < 0) != (sy < 0)))) s = -s;
      // The y axis is the x axis turned a quarter circle, with length s, so skew in the parent is
      // not inherited.
      float r = 3.14159265358979323846f / 2 + std::atan2(zc, za);
      float zb = std::cos(r) * s, zd = std::sin(r) * s;
      float la = CosDeg(shearX) * scaleX, lb = CosDeg(90 + shearY) * scaleY;
      float lc = SinDeg(shearX) * scaleX, ld = SinDeg(90 + shearY) * scaleY;
      a = za * la + zb * lc;
      b = za * lb + zb * ld;
      c = zc * la + zd * lc;
      d = zc * lb + zd * ld;
      break;
    }
  }
  // Reached by the modes that built their matrix without the skeleton's scale. X scale goes to the
  // a and b row, y scale to the c and d row.
  a *= sx;
  b *= sx;
  c *= sy;
  d *= sy;
}

// Gives roots and children the same kind of parent matrix, so UpdateAppliedTransform needs no
// separate path for roots.
void Bone::ParentFrame(const Skeleton& sk, float& pa, float& pb, float& pc, float& pd, float& px, float& py) const {
  if (parent) {
    pa = parent->a;
    pb = parent->b;
    pc = parent->c;
    pd = parent->d;
    px = parent->worldX;
    py = parent->worldY;
    return;
  }
  // A root sits in the skeleton's frame: its position, scale and y flip.
  pa = sk.scaleX;
  pb = 0;
  pc = 0;
  pd = sk.EffectiveScaleY();
  px = sk.x;
  py = sk.y;
}

// Works backwards from the world transform to applied values, by multiplying with the inverse of
// the parent's matrix. It reads a, b, c, d, worldX and worldY, so these must be final before the
// call. The local pose is not changed, and the bone's transform mode plays no part.
void Bone::UpdateAppliedTransform(const Skeleton& sk) {
  float pa, pb, pc, pd, px, py;
  ParentFrame(sk, pa, pb, pc, pd, px, py);
  float det = pa * pd - pb * pc;
  // A parent matrix squashed flat has no inverse. A factor of 0 then makes the applied position 0
  // instead of dividing by zero.
  float pid = det != 0 ? 1 / det : 0;
  float dx = worldX - px, dy = worldY - py;
  ax = dx * pd * pid - dy * pb * pid;
  ay = dy * pa * pid - dx * pc * pid;
  // The bone's matrix relative to its parent's.
  float ia = pid * pd, id = pid * pa, ib = pid * pb, ic = pid * pc;
  float ra = ia * a - ib * c, rb = ia * b - ib * d;
  float rc = id * c - ic * a, rd = id * d - ic * b;
  // With x shear fixed at 0, the rotation can be read from the x axis alone. For ra = 0, rb = -3,
  // rc = 2, rd = 0 the x scale is 2, the determinant 6, the y scale 6 / 2 = 3 and the rotation 90.
  ashearX = 0;
  ascaleX = std::sqrt(ra * ra + rc * rc);
  if (ascaleX > 0.0001f) {
    float rdet = ra * rd - rb * rc;
    ascaleY = rdet / ascaleX;
    ashearY = std::atan2(ra * rb + rc * rd, rdet) * kRadDeg;
    arotation = std::atan2(rc, ra) * kRadDeg;
  } else {
    ascaleX = 0;
    ascaleY = std::sqrt(rb * rb + rd * rd);
    ashearY = 0;
    arotation = 90 - std::atan2(rd, rb) * kRadDeg;
  }
}

// Inverts the world matrix of the last update. If that matrix is flat, the result is 0, 0.
// Otherwise LocalToWorld undoes it.
void Bone::WorldToLocal(float wx, float wy, float& lx, float& ly) const {
  float det = a * d - b * c;
  float inv = det != 0 ? 1 / det : 0;
  float px = wx - worldX, py = wy - worldY;
  lx = px * d * inv - py * b * inv;
  ly = py * a * inv - px * c * inv;
}
void Bone::LocalToWorld(float lx, float ly, float& wx, float& wy) const {
  wx = lx * a + ly * b + worldX;
  wy = lx * c + ly * d + worldY;
}
float Bone::WorldRotationX() const { return std::atan2(c, a) * kRadDeg; }
float Bone::WorldRotationY() const { return std::atan2(d, b) * kRadDeg; }
// Both scales are lengths of matrix columns, so they are never negative and a mirrored bone can't
// be told from them.
float Bone::WorldScaleX() const { return std::sqrt(a * a + c * c); }
float Bone::WorldScaleY() const { return std::sqrt(b * b + d * d); }

// ------------------------------------------------------------------ slot
Slot::Slot(const SlotData& d, Skeleton& sk, Bone& b) : data(&d), skeleton(&sk), bone(&b) { SetToSetupPose(); }

// The slot holds a bare pointer while skins hold attachments by shared_ptr, so the attachment must
// outlive its use here. Setting the same attachment again returns early and keeps the deform
// offsets.
void Slot::SetAttachment(Attachment* att) {
  if (att == attachment) return;
  // Deform offsets survive a swap only between attachments that share deform
  // timelines (and so vertex layout).
  if (!IsVertexAttachment(att) || !IsVertexAttachment(attachment) ||
      static_cast<VertexAttachment*>(att)->timelineAttachment !=
          static_cast<VertexAttachment*>(attachment)->timelineAttachment)
    deform.clear();
  attachment = att;
}

void Slot::SetToSetupPose() {
  color = data->color;
  if (data->hasDark) dark = data->dark;
  if (data->attachmentName.empty()) {
    SetAttachment(nullptr);
  } else {
    // Clearing the pointer first stops SetAttachment from returning early when the setup
    // attachment is already shown, so an attachment that is found comes back with its deform
    // offsets emptied.
    attachment = nullptr;
    SetAttachment(skeleton->GetAttachment(data->index, data->attachmentName));
  }
}

// ------------------------------------------------------------------ skin
void Skin::SetAttachment(int slot, const std::string& n, std::shared_ptr<Attachment> a) {
  attachments[{slot, n}] = std::move(a);
}
// A missing entry and an entry that holds a null pointer both give null.
Attachment* Skin::GetAttachment(int slot, const std::string& n) const {
  auto it = attachments.find({slot, n});
  return it == attachments.end() ? nullptr : it->second.get();
}
// Bones and constraints are merged without duplicates. For attachments under the same slot and
// name, the other skin's entry wins. The attachments themselves are shared between the two skins,
// not copied.
void Skin::AddSkin(const Skin& other) {
  for (int b : other.bones)
    if (std::find(bones.begin(), bones.end(), b) == bones.end()) bones.push_back(b);
  for (const ConstraintData* c : other.constraints)
    if (std::find(constraints.begin(), constraints.end(), c) == constraints.end()) constraints.push_back(c);
  for (const auto& [key, a] : other.attachments) attachments[key] = a;
}
void Skin::CopySkin(const Skin& other) { AddSkin(other); }

// -------------------------------------------------------------- skeleton
Skeleton::Skeleton(const SkeletonData& d) : data(&d) {
  // Parents must come before their children in the data, since the parent index is looked up among
  // the bones made so far. Bones, slots and constraints keep pointers into the data, so the data
  // must outlive the skeleton.
  for (const BoneData& bd : d.bones) {
    bones.push_back(std::make_unique<Bone>(bd));
    if (bd.parent >= 0) bones.back()->parent = bones[bd.parent].get();
  }
  for (auto& b : bones)
    if (b->parent) b->parent->children.push_back(b.get());
  for (const SlotData& sd : d.slots) {
    slots.push_back(std::make_unique<Slot>(sd, *this, *bones[sd.bone]));
    drawOrder.push_back(slots.back().get());
  }
  // Indices were checked when the data was read.
  for (const ConstraintData& cd : d.constraints) {
    auto c = std::make_unique<Constraint>(cd);
    for (int b : cd.bones) c->bones.push_back(bones[b].get());
    // The target index counts slots for a path constraint and bones for the other kinds.
    if (cd.kind == ConstraintKind::Path) c->targetSlot = slots[cd.target].get();
    else c->target = bones[cd.target].get();
    constraints.push_back(std::move(c));
  }
  UpdateCache();
}

namespace {

// Builds the update order: every constraint in its order, each preceded by
// the bones it reads; bones it writes are updated by it, and their children
// are put back to be updated after it.
class CacheBuilder {
 public:
  explicit CacheBuilder(Skeleton& sk) : sk_(sk) {}
  // The sorted flag means the bone needs no further entry for now. Ancestors are added first by
  // recursion, and inactive bones start out flagged, so they are never added.
  void SortBone(Bone* b) {
    if (b->sorted) return;
    if (b->parent) SortBone(b->parent);
    b->sorted = true;
    sk_.updateCache.push_back({b, nullptr});
  }
  // Clears the flag on descendants already placed, so that a later SortBone adds them again. A
  // bone can therefore stand in the cache twice, before and after a constraint that moves its
  // ancestor. Inactive bones keep their flag and stay out.
  void SortReset(const std::vector<Bone*>& list) {
    for (Bone* b : list) {
      if (!b->active) continue;
      if (b->sorted) SortReset(b->children);
      b->sorted = false;
    }
  }
  // Needs at least one bone, which UpdateCache checks beforehand. For a chain A, B, C with a
  // one-bone constraint on A and a separate root T as target, the cache becomes T, A, the
  // constraint, and later B and C.
  void SortIk(Constraint& c) {
    Bone* parent = c.bones.front();
    SortBone(c.target);
    SortBone(parent);
    if (c.bones.size() == 1) {
      sk_.updateCache.push_back({nullptr, &c});
      SortReset(parent->children);
      return;
    }
    Bone* child = c.bones.back();
    SortBone(child);
    sk_.updateCache.push_back({nullptr, &c});
    SortReset(parent->children);
    // The reset above also cleared the child. It is flagged again because an update from its local
    // pose after the constraint would overwrite the constraint's result.
    child->sorted = true;
  }
  void SortTransform(Constraint& c) {
    SortBone(c.target);
    for (Bone* b : c.bones) {
      // A local constraint reads the parent's world transform.
      if (c.data->local && b->parent) SortBone(b->parent);
      SortBone(b);
    }
    sk_.updateCache.push_back({nullptr, &c});
    for (Bone* b : c.bones) SortReset(b->children);
    // This needs its own loop after all the resets. One constrained bone may be the child of
    // another, and in a single loop the parent's reset could clear a flag that was just set.
    for (Bone* b : c.bones) b->sorted = true;
  }
  void SortPathAttachment(const Attachment* a, Bone* slotBone) {
    if (!a || a->type != AttachmentType::Path) return;
    const auto& pathBones = static_cast<const PathAttachment*>(a)->bones;
    // Without a bone list the path's vertices follow the slot's bone alone.
    if (pathBones.empty()) {
      SortBone(slotBone);
      return;
    }
    // The list holds, for each vertex, a count and then that many bone indices. In {2, 4, 7, 1, 4}
    // the first vertex uses bones 4 and 7 and the second uses bone 4.
    for (size_t i = 0; i < pathBones.size();) {
      size_t n = static_cast<size_t>(pathBones[i++]);
      n += i;
      while (i < n && i < pathBones.size()) SortBone(sk_.bones[pathBones[i++]].get());
    }
  }
  void SortPathSkin(const Skin* skin, int slot, Bone* slotBone) {
    for (const auto& [key, a] : skin->attachments)
      if (key.first == slot) SortPathAttachment(a.get(), slotBone);
  }
  void SortPath(Constraint& c) {
    Slot* slot = c.targetSlot;
    int index = slot->data->index;
    // Every path the slot could show from the current or default skin is covered, not just the
    // present one, because changing a slot's attachment doesn't rebuild the cache.
    if (sk_.skin) SortPathSkin(sk_.skin, index, slot->bone);
    if (sk_.data->defaultSkin && sk_.data->defaultSkin != sk_.skin) SortPathSkin(sk_.data->defaultSkin, index, slot->bone);
    SortPathAttachment(slot->attachment, slot->bone);
    for (Bone* b : c.bones) SortBone(b);
    sk_.updateCache.push_back({nullptr, &c});
    for (Bone* b : c.bones) SortReset(b->children);
    for (Bone* b : c.bones) b->sorted = true;
  }

 private:
  Skeleton& sk_;
};

}  // namespace

// Decides which bones and constraints are active and rebuilds the update order. It depends on the
// current skin, so SetSkin calls it after each change.
void Skeleton::UpdateCache() {
  updateCache.clear();
  for (auto& b : bones) {
    // Bones that need a skin start out flagged as sorted, which makes SortBone pass over them
    // until the skin turns them on.
    b->sorted = b->data->skinRequired;
    b->active = !b->sorted;
  }
  if (skin) {
    // A skin's bones and their ancestors are active.
    for (int i : skin->bones) {
      if (i < 0 || i >= static_cast<int>(bones.size())) continue;
      for (Bone* b = bones[i].get(); b; b = b->parent) {
        b->sorted = false;
        b->active = true;
      }
    }
  }
  // A skin-required parent that is off turns its children off.
  for (auto& b : bones)
    if (b->parent && !b->parent->active) {
      // One pass is enough to switch off whole branches, because parents stand before their
      // children in the list.
      b->active = false;
      b->sorted = true;
    }

  CacheBuilder builder(*this);
  std::vector<Constraint*> order;
  for (auto& c : constraints) order.push_back(c.get());
  // Ascending order; equal orders keep ik, transform, path and file order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Constraint* l, const Constraint* r) { return l->data->order < r->data->order; });
  for (Constraint* c : order) {
    const ConstraintData& cd = *c->data;
    bool targetActive = cd.kind == ConstraintKind::Path ? c->targetSlot->bone->active : c->target->active;
    bool bonesActive = std::all_of(c->bones.begin(), c->bones.end(), [](const Bone* b) { return b->active; });
    // Constraints are matched to the skin by address, so the skin must point into the same
    // skeleton data. A constraint without bones stays off, which lets the sort methods take the
    // first bone without checking.
    c->active = targetActive && bonesActive && !c->bones.empty() &&
                (!cd.skinRequired ||
                 (skin && std::find(skin->constraints.begin(), skin->constraints.end(), &cd) != skin->constraints.end()));
    if (!c->active) continue;
    switch (cd.kind) {
      case ConstraintKind::Ik: builder.SortIk(*c); break;
      case ConstraintKind::Transform: builder.SortTransform(*c); break;
      case ConstraintKind::Path: builder.SortPath(*c); break;
    }
  }
  // Adds the bones that no constraint needed, and those put back because a constraint moved an
  // ancestor.
  for (auto& b : bones) builder.SortBone(b.get());
}

// Call this after changing local poses and before reading world transforms or vertices. Applied
// values are first reset for all bones, so results that constraints left in them last time don't
// carry over, even for bones outside the cache.
void Skeleton::UpdateWorldTransform() {
  for (auto& b : bones) {
    b->ax = b->x;
    b->ay = b->y;
    b->arotation = b->rotation;
    b->ascaleX = b->scaleX;
    b->ascaleY = b->scaleY;
    b->ashearX = b->shearX;
    b->ashearY = b->shearY;
  }
  for (const Update& u : updateCache) {
    if (u.bone) u.bone->UpdateWorldTransform(*this);
    else u.constraint->Update(*this);
  }
}

void Skeleton::SetToSetupPose() {
  SetBonesToSetupPose();
  SetSlotsToSetupPose();
}
void Skeleton::SetBonesToSetupPose() {
  for (auto& b : bones) b->SetToSetupPose();
  for (auto& c : constraints) c->SetToSetupPose();
}
void Skeleton::SetSlotsToSetupPose() {
  // Puts the draw order back to the order of the slots in the data.
  drawOrder.clear();
  for (auto& s : slots) drawOrder.push_back(s.get());
  for (auto& s : slots) s->SetToSetupPose();
}

Bone* Skeleton::FindBone(const std::string& n) const {
  for (auto& b : bones)
    if (b->data->name == n) return b.get();
  return nullptr;
}
Constraint* Skeleton::FindConstraint(const std::string& n) const {
  for (auto& c : constraints)
    if (c->data->name == n) return c.get();
  return nullptr;
}
Slot* Skeleton::FindSlot(const std::string& n) const {
  for (auto& s : slots)
    if (s->data->name == n) return s.get();
  return nullptr;
}

// Slots for which the new skin has no match keep what they show, and passing null removes the skin
// without touching any slot.
void Skeleton::SetSkin(Skin* newSkin) {
  if (newSkin == skin) return;
  if (newSkin) {
    if (skin) {
      // Slots showing an attachment of the old skin take the new skin's one of
      // the same name, when it has one.
      for (const auto& [key, att] : skin->attachments) {
        if (key.first < 0 || key.first >= static_cast<int>(slots.size())) continue;
        Slot& slot = *slots[key.first];
        if (slot.attachment == att.get()) {
          if (Attachment* a = newSkin->GetAttachment(key.first, key.second)) slot.SetAttachment(a);
        }
      }
    } else {
      // With no earlier skin to compare against, slots are matched by the attachment name of their
      // setup pose.
      for (auto& s : slots) {
        const std::string& n = s->data->attachmentName;
        if (n.empty()) continue;
        if (Attachment* a = newSkin->GetAttachment(s->data->index, n)) s->SetAttachment(a);
      }
    }
  }
  // The skin is set before the cache is rebuilt, since UpdateCache reads it to choose active bones
  // and constraints.
  skin = newSkin;
  UpdateCache();
}

bool Skeleton::SetSkinByName(const std::string& n) {
  Skin* s = data->FindSkin(n);
  if (!s) return false;
  SetSkin(s);
  return true;
}

// The current skin comes first, and the default skin fills in what it lacks.
Attachment* Skeleton::GetAttachment(int slot, const std::string& n) const {
  if (skin)
    if (Attachment* a = skin->GetAttachment(slot, n)) return a;
  if (data->defaultSkin) return data->defaultSkin->GetAttachment(slot, n);
  return nullptr;
}

// A null name empties the slot. An unknown slot or attachment name returns false and leaves
// everything as it was.
bool Skeleton::SetAttachment(const std::string& slotName, const std::string* n) {
  Slot* s = FindSlot(slotName);
  if (!s) return false;
  if (!n) {
    s->SetAttachment(nullptr);
    return true;
  }
  Attachment* a = GetAttachment(s->data->index, *n);
  if (!a) return false;
  s->SetAttachment(a);
  return true;
}

// Uses the world transforms of the last update. Only regions and meshes count; other attachment
// types leave n at 0 and add nothing.
bool Skeleton::GetBounds(float& bx, float& by, float& bw, float& bh) const {
  // The limits start inside out, so the first vertex replaces all four.
  float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
  std::vector<float> verts;
  bool any = false;
  for (Slot* s : drawOrder) {
    if (!s->bone->active || !s->attachment) continue;
    int n = 0;
    if (s->attachment->type == AttachmentType::Region) {
      verts.resize(8);
      static_cast<const RegionAttachment*>(s->attachment)->ComputeWorldVertices(*s->bone, verts.data(), 0, 2);
      n = 8;
    } else if (s->attachment->type == AttachmentType::Mesh || s->attachment->type == AttachmentType::LinkedMesh) {
      auto* m = static_cast<const MeshAttachment*>(s->attachment);
      n = m->worldVerticesLength;
      verts.resize(n);
      m->ComputeWorldVertices(*s, 0, n, verts.data(), 0, 2);
    }
    for (int i = 0; i + 1 < n; i += 2) {
      minX = std::min(minX, verts[i]);
      maxX = std::max(maxX, verts[i]);
      minY = std::min(minY, verts[i + 1]);
      maxY = std::max(maxY, verts[i + 1]);
      any = true;
    }
  }
  // With nothing to measure the limits are still inside out, so zeros are returned instead.
  if (!any) {
    bx = by = bw = bh = 0;
    return false;
  }
  bx = minX;
  by = minY;
  bw = maxX - minX;
  bh = maxY - minY;
  return true;
}

// ----------------------------------------------------------- attachments
void RegionAttachment::UpdateRegion() {
  float rw = width, rh = height, ow = width, oh = height, ox = 0, oy = 0;
  if (region && region->originalWidth > 0 && region->originalHeight > 0) {
    rw = static_cast<float>(region->width);
    rh = static_cast<float>(region->height);
    ow = static_cast<float>(region->originalWidth);
    oh = static_cast<float>(region->originalHeight);
    ox = static_cast<float>(region->offsetX);
    oy = static_cast<float>(region->offsetY);
  }
  // Size per pixel of the original image, so that a trimmed region keeps its place within the full
  // one. With width 100, original width 200, region width 120, offset 30 and scale 1, rsx is 0.5,
  // the left edge is -50 + 15 = -35 and the right edge -35 + 60 = 25.
  float rsx = width / ow * scaleX, rsy = height / oh * scaleY;
  float lx = -width / 2 * scaleX + ox * rsx, ly = -height / 2 * scaleY + oy * rsy;
  float lx2 = lx + rw * rsx, ly2 = ly + rh * rsy;
  float cs = CosDeg(rotation), sn = SinDeg(rotation);
  float lxc = lx * cs + x, lxs = lx * sn, lyc = ly * cs + y, lys = ly * sn;
  float lx2c = lx2 * cs + x, lx2s = lx2 * sn, ly2c = ly2 * cs + y, ly2s = ly2 * sn;
  offset[0] = lxc - lys;  offset[1] = lyc + lxs;    // bottom left
  offset[2] = lxc - ly2s; offset[3] = ly2c + lxs;   // upper left
  offset[4] = lx2c - ly2s; offset[5] = ly2c + lx2s; // upper right
  offset[6] = lx2c - lys; offset[7] = lyc + lx2s;   // bottom right
  // Image corners from its top-left: BL (0,1), UL (0,0), UR (1,0), BR (1,1).
  static const float kCorners[8] = {0, 1, 0, 0, 1, 0, 1, 1};
  // The corners follow the same order as the offsets, so each uv pair belongs to the vertex of the
  // same index.
  for (int i = 0; i < 4; ++i) {
    if (region) {
      region->MapUV(kCorners[i * 2], kCorners[i * 2 + 1], uvs[i * 2], uvs[i * 2 + 1]);
    } else {
      uvs[i * 2] = kCorners[i * 2];
      uvs[i * 2 + 1] = kCorners[i * 2 + 1];
    }
  }
}

// Writes four x, y pairs, each starting stride floats after the last. With off 0 and stride 4 they
// start at 0, 4, 8 and 12, leaving room for other data between them.
void RegionAttachment::ComputeWorldVertices(const Bone& bone, float* out, int off, int stride) const {
  for (int i = 0; i < 4; ++i) {
    float lx = offset[i * 2], ly = offset[i * 2 + 1];
    out[off] = lx * bone.a + ly * bone.b + bone.worldX;
    out[off + 1] = lx * bone.c + ly * bone.d + bone.worldY;
    off += stride;
  }
}

void VertexAttachment::ComputeWorldVertices(const Slot& slot, int start, int count, float* out, int offset,
                                            int stride) const {
  const Skeleton& sk = *slot.skeleton;
  // From here count is the end index in the output. Start and count are given in floats, two for
  // each vertex, so count 8 with offset 0 and stride 4 means four vertices and an end of 16.
  count = offset + (count >> 1) * stride;
  const std::vector<float>& deform = slot.deform;
  if (bones.empty()) {
    // Without weights the deform values are full positions that replace the vertices, and they are
    // used only if their number matches.
    const std::vector<float>& v = deform.size() == vertices.size() ? deform : vertices;
    const Bone& bone = *slot.bone;
    for (int i = start, w = offset; w < count && i + 1 < static_cast<int>(v.size()); i += 2, w += stride) {
      float vx = v[i], vy = v[i + 1];
      out[w] = vx * bone.a + vy * bone.b + bone.worldX;
      out[w + 1] = vx * bone.c + vy * bone.d + bone.worldY;
    }
    return;
  }
  // Indices were checked when the attachment was read.
  int v = 0, skip = 0;
  // Vertices can have different numbers of bones, so the start has to be found by walking the
  // list. With bones {2, 4, 7, 1, 4} and start 2, v moves to 3 and skip becomes 2, so reading
  // begins at vertices[6] and deform[4].
  for (int i = 0; i < start; i += 2) {
    int n = bones[v];
    v += n + 1;
    skip += n;
  }
  // Each bone influence has three floats in vertices (x, y, weight) but two in deform. Five
  // influences give 15 and 10, and 10 * 3 equals 15 * 2. Any other size is ignored.
  bool useDeform = !deform.empty() && deform.size() * 3 == vertices.size() * 2;
  for (int w = offset, b = skip * 3, f = skip * 2; w < count; w += stride) {
    float wx = 0, wy = 0;
    int n = bones[v++];
    n += v;
    for (; v < n; ++v, b += 3, f += 2) {
      const Bone& bone = *sk.bones[bones[v]];
      float vx = vertices[b], vy = vertices[b + 1], weight = vertices[b + 2];
      if (useDeform) {
        // With weights, deform values are offsets added in each bone's own space, before its
        // matrix is applied.
        vx += deform[f];
        vy += deform[f + 1];
      }
      wx += (vx * bone.a + vy * bone.b + bone.worldX) * weight;
      wy += (vx * bone.c + vy * bone.d + bone.worldY) * weight;
    }
    out[w] = wx;
    out[w + 1] = wy;
  }
}

// Works from regionUVs, which stay unchanged, so it can be run again after the region is replaced.
void MeshAttachment::UpdateRegion() {
  uvs.resize(regionUVs.size());
  for (size_t i = 0; i + 1 < regionUVs.size(); i += 2) {
    if (region) region->MapUV(regionUVs[i], regionUVs[i + 1], uvs[i], uvs[i + 1]);
    else {
      uvs[i] = regionUVs[i];
      uvs[i + 1] = regionUVs[i + 1];
    }
  }
}

}  // namespace skel
