// Dressing a live skeleton: skins built out of the data's skins, attachments
// made from the user's own textures (custom attachments), and the rules that
// pick the attachment a slot shows. Messages go to the log sink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/skeleton/skeleton.h"

namespace skel {

// A new skin named name holding, in order, copies of the data's skins listed;
// a name that is no skin of the data logs "Skin %s not found in skeleton" and
// is skipped.
std::unique_ptr<Skin> Skin_CreateFrom(const SkeletonData& data, const std::string& name,
                                      const std::vector<std::string>& skinNames);

// Draw order to slot order; each slot's colours and setup attachment (the
// skeleton's skin first, then the default skin).
void Skeleton_SetSlotsToSetupPose(Skeleton& sk);

// A custom attachment: a region of a texture the user owns.
struct CustomAttachmentDesc {
  std::string name;
  std::string pageName;
  void* pageObject = nullptr;  // the page's renderer object (owned as the dispose hook says)
  AtlasPageDisposeHook disposePage = nullptr;
  int textureWidth = 0, textureHeight = 0;
  int width = 0, height = 0;   // the rectangle's size in texels
  float u = 0, v = 0, u2 = 0, v2 = 0;
  float x = 0, y = 0, scaleX = 1, scaleY = 1, rotation = 0;
  Color color;
};

enum class CustomAddResult { Added, Replaced, NameTaken };
// Adds (or with replace, replaces in place, moving every slot that showed the
// old one to the new one) a custom attachment. Without replace an existing
// name gives NameTaken and nothing changes; the description's page object is then
// disposed through its hook.
CustomAddResult Skeleton_AddCustomAttachment(Skeleton& sk, const CustomAttachmentDesc& desc, bool replace);
// Removes it, clearing every slot that shows it. False when there is none.
bool Skeleton_DestroyCustomAttachment(Skeleton& sk, const std::string& name);
RegionAttachment* Skeleton_FindCustomAttachment(const Skeleton& sk, const std::string& name);

// The attachment name when the slot (null: none) has it in any of the data's
// skins (unless customOnly) or a custom attachment has that name; else null.
const std::string* Skeleton_FindAttachment(const Skeleton& sk, const std::string* slot, const std::string& name,
                                           bool customOnly);
// Shows in the slot: the current skin's attachment of that name, else the
// first other skin's that has one (both unless customOnly), else the custom
// attachment of that name; nothing changes when none is found. A null name
// clears the slot. A skeleton without a skin logs and changes nothing.
void Skeleton_SetSlotAttachment(Skeleton& sk, const std::string& slot, const std::string* name, bool customOnly);
// The name of the slot's attachment; empty when none or the slot is unknown.
std::string Skeleton_GetSlotAttachmentName(const Skeleton& sk, const std::string& slot);
void Skeleton_ReplaceAttachmentInSlots(Skeleton& sk, const Attachment* oldAttachment, Attachment* newAttachment);

}  // namespace skel
