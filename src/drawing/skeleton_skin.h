// Skin objects scripts hold (object kind 23) and the dressing of a skeleton
// instance: skins by object or by name, and custom attachments made from
// sprite frames.
//
// A skin object in use by skeleton instances is a collector root, so it lives
// while applied even when no script value holds it; the skeleton keeps a
// holder that drops the use when the skeleton switches skins or goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/object.h"
#include "platform/skeleton/skeleton.h"

class CSprite;
class CSkeletonInstance;

class CSkeletonSkin : public QZObjectBase {
 public:
  // Registered with the collector; owns the skin.
  explicit CSkeletonSkin(std::unique_ptr<skel::Skin> skin);
  ~CSkeletonSkin() override;

  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  void PreFree() override;

  skel::Skin* skin = nullptr;
  bool ownsSkin = false;
  int32_t userCount = 0;

  void AddUser();     // a root from the first user on
  void RemoveUser();  // the root goes with the last user
};

// The skin object a value holds, or null.
CSkeletonSkin* SkeletonSkin_FromValue(const RValue* value);

// A new skin object copying the named skins of the instance's data, in order.
CSkeletonSkin* Skeleton_CreateSkin(CSkeletonInstance& inst, const std::string& name,
                                   const std::vector<std::string>& skinNames);
void Skeleton_SetSkinObject(CSkeletonInstance& inst, CSkeletonSkin* object);
// Null name: the default skin. An unknown name changes nothing.
void Skeleton_SetSkinByName(CSkeletonInstance& inst, const char* name);
std::string Skeleton_GetSkinName(CSkeletonInstance& inst);

// The texture record of a custom attachment's page: the sprite frame it was
// made from. The texture is borrowed from the sprite.
struct SkeletonCustomPage {
  int texture = -1;
  int spriteIndex = -1;
  const CSprite* sprite = nullptr;
  const struct TPE* tpe = nullptr;
  int frame = 0;
};
// The texture a custom attachment's page draws with; -1 once its sprite was
// deleted or its frame replaced (the index may have been reused since).
int SkeletonCustomPage_Texture(const skel::AtlasPage& page);

// Frame (frame mod count) of the sprite as a custom attachment at offset
// (x, y) less the frame's target position; colour is a BGR word. False (and a
// release-console message) when the sprite has no frames. A taken name
// without replace raises a run-time error.
bool Skeleton_AddAttachmentFromSprite(CSkeletonInstance& inst, const std::string& name, const CSprite& sprite,
                                      int frame, float x, float y, float xscale, float yscale, float rotation,
                                      uint32_t colour, float alpha, bool replace);
