// Skin objects and the dressing of skeleton instances.
#include "drawing/skeleton_skin.h"

#include <algorithm>

#include "base/console.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/rvalue.h"
#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "platform/skeleton/skeleton_dress.h"

// Ties the lifetime of a skin to the garbage collector and to the skeletons wearing it. A
// CSkeletonSkin registers itself here and owns the skin it is given. Applying it to an instance
// counts a user, which makes it a collector root, and the holder kept in the skeleton gives that
// use back when it is dropped. The other functions change what an instance's skeleton wears: a
// skin object, a skin found by name, or an attachment built from a sprite frame.
CSkeletonSkin::CSkeletonSkin(std::unique_ptr<skel::Skin> s) : QZObjectBase(0, kValueUnset) {
  kind = kObjKindSkeletonSkin;
  className = "SkeletonSkin";
  skin = s.release();
  ownsSkin = true;
  GC_RegisterObject(this);
}

// Deletes the skin only if PreFree has not already done so. ThreadFree relies on this, because it
// does not call PreFree itself.
CSkeletonSkin::~CSkeletonSkin() {
  if (ownsSkin) delete skin;
  skin = nullptr;
}

void CSkeletonSkin::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void CSkeletonSkin::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

// Clearing both the pointer and the ownership flag keeps the destructor from deleting the skin a
// second time when Free runs on to delete this.
void CSkeletonSkin::PreFree() {
  QZObjectBase::PreFree();
  if (ownsSkin) delete skin;
  skin = nullptr;
  ownsSkin = false;
}

void CSkeletonSkin::AddUser() {
  if (userCount++ == 0) GC_AddRoot(this);
}

// A surplus call is ignored, so the count never drops below zero and the root is removed only on
// the step from 1 to 0.
void CSkeletonSkin::RemoveUser() {
  if (userCount <= 0) return;
  if (--userCount == 0) GC_RemoveRoot(this);
}

// The type test looks at the low 24 bits of the value's kind only. The object's own kind is
// checked before the cast, so other structs give null.
CSkeletonSkin* SkeletonSkin_FromValue(const RValue* value) {
  if (!value || (value->kind & 0xFFFFFF) != kValueStruct || !value->obj || value->obj->kind != kObjKindSkeletonSkin)
    return nullptr;
  return static_cast<CSkeletonSkin*>(value->obj);
}

CSkeletonSkin* Skeleton_CreateSkin(CSkeletonInstance& inst, const std::string& name,
                                   const std::vector<std::string>& skinNames) {
  skel::Skeleton* sk = inst.Skeleton();
  if (!sk) return nullptr;
  return new CSkeletonSkin(skel::Skin_CreateFrom(*sk->data, name, skinNames));
}

namespace {
// Clears the skeleton's skin and lets go of a held skin object.
void DropHeldSkin(skel::Skeleton& sk) {
  if (!sk.skinHolder) return;
  // The skeleton must stop pointing at the skin before the holder goes: dropping the holder can
  // remove the last root, after which the collector may free the object and its skin.
  sk.SetSkin(nullptr);
  sk.skinHolder.reset();
}
}  // namespace

void Skeleton_SetSkinObject(CSkeletonInstance& inst, CSkeletonSkin* object) {
  skel::Skeleton* sk = inst.Skeleton();
  if (!sk || !object || !object->skin) return;
  // Applying the skin already worn returns early, so the slots keep their present attachments and
  // the user count does not move.
  if (object->skin == sk->skin) return;
  DropHeldSkin(*sk);
  object->AddUser();
  // The holder does not own the object. Its deleter only calls RemoveUser, which pairs with the
  // AddUser above, and the deletion itself is left to the collector.
  sk->skinHolder = std::shared_ptr<void>(object, [](void* p) { static_cast<CSkeletonSkin*>(p)->RemoveUser(); });
  sk->SetSkin(object->skin);
  skel::Skeleton_SetSlotsToSetupPose(*sk);
  inst.SetDirty();
}

void Skeleton_SetSkinByName(CSkeletonInstance& inst, const char* name) {
  skel::Skeleton* sk = inst.Skeleton();
  if (!sk) return;
  DropHeldSkin(*sk);
  std::string wanted;
  if (name) {
    wanted = name;
  } else {
    if (!sk->data->defaultSkin || sk->data->defaultSkin->name.empty()) return;
    wanted = sk->data->defaultSkin->name;
  }
  if (sk->skin && sk->skin->name == wanted) return;
  if (!sk->SetSkinByName(wanted)) return;
  skel::Skeleton_SetSlotsToSetupPose(*sk);
  inst.SetDirty();
}

std::string Skeleton_GetSkinName(CSkeletonInstance& inst) {
  skel::Skeleton* sk = inst.Skeleton();
  if (!sk || !sk->skin) return std::string();
  return sk->skin->name;
}

int SkeletonCustomPage_Texture(const skel::AtlasPage& page) {
  const auto* rec = static_cast<const SkeletonCustomPage*>(page.rendererObject);
  if (!rec) return -1;
  const CSprite* now = Sprite_Get(rec->spriteIndex);
  // The stored pointers are compared, never followed, since the sprite or its frame entry may be
  // gone. A null lookup also differs from the stored sprite, so the calls after the first test
  // have a live sprite.
  if (now != rec->sprite || !now->HasTPEs() || now->FrameTPE(rec->frame) != rec->tpe) return -1;
  return rec->texture;
}

bool Skeleton_AddAttachmentFromSprite(CSkeletonInstance& inst, const std::string& name, const CSprite& sprite,
                                      int frame, float x, float y, float xscale, float yscale, float rotation,
                                      uint32_t colour, float alpha, bool replace) {
  skel::Skeleton* sk = inst.Skeleton();
  if (!sk) return false;
  const char* spriteName = sprite.m_name ? sprite.m_name : "";
  const int frames = static_cast<int>(sprite.m_tpes.size());
  if (frames <= 0) {
    g_pReleaseConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment\n", spriteName);
    return false;
  }
  // The remainder takes the sign of frame, so negatives are moved up: with 4 frames, 6 gives 2 and
  // -1 gives 3.
  int f = frame % frames;
  if (f < 0) f += frames;
  const TPE* tpe = sprite.FrameTPE(f);
  const int texture = tpe ? TPE_Texture(tpe) : -1;
  const TextureEntry* entry = texture >= 0 ? GR_Texture_Exists(texture) : nullptr;
  // A non-null entry implies a non-null tpe, because the texture stays -1 without one. Positive
  // texture sizes are also needed for the divisions below.
  if (!entry || entry->width <= 0 || entry->height <= 0 || tpe->w <= 0 || tpe->h <= 0) {
    g_pReleaseConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment\n", spriteName);
    return false;
  }
  const float tw = entry->width, th = entry->height;
  if (tpe->w != tpe->ow || tpe->h != tpe->oh)
    g_pDebugConsole->Output("WARNING: Sprite '%s' is cropped, sprites used as skeletal attachments must be uncropped\n", spriteName);

  skel::CustomAttachmentDesc desc;
  desc.name = name;
  desc.pageName = spriteName;
  // The page takes this record through desc, and disposePage deletes it. The texture is not freed
  // there, as it belongs to the sprite.
  auto* rec = new SkeletonCustomPage{texture, sprite.m_index, &sprite, tpe, f};
  desc.pageObject = rec;
  desc.disposePage = [](skel::AtlasPage& page, void*) {
    delete static_cast<SkeletonCustomPage*>(page.rendererObject);
    page.rendererObject = nullptr;
  };
  desc.textureWidth = entry->width;
  desc.textureHeight = entry->height;
  desc.width = tpe->w;
  desc.height = tpe->h;
  // Texture coordinates are fractions of the whole texture: a frame at x 64, 32 wide, on a 256
  // wide texture gives u 0.25 and u2 0.375.
  desc.u = tpe->x / tw;
  desc.v = tpe->y / th;
  desc.u2 = (tpe->x + tpe->w) / tw;
  desc.v2 = (tpe->y + tpe->h) / th;
  desc.x = x - tpe->xoffset;
  desc.y = y - tpe->yoffset;
  desc.scaleX = xscale;
  desc.scaleY = yscale;
  desc.rotation = rotation;
  // Red sits in the low byte, so the word 0x0000FF becomes (1, 0, 0). Alpha comes from its own
  // argument, and the word's top byte is ignored.
  desc.color.Set((colour & 255) / 255.0f, ((colour >> 8) & 255) / 255.0f, ((colour >> 16) & 255) / 255.0f,
                 std::clamp(alpha, 0.0f, 1.0f));
  if (skel::Skeleton_AddCustomAttachment(*sk, desc, replace) == skel::CustomAddResult::NameTaken) {
    Error_Raise("Custom attachment with name '%s' already exists", name.c_str());
    return false;
  }
  inst.SetDirty();
  return true;
}
