// Skins built at run time, custom attachments and the slot attachment rules.
#include "platform/skeleton/skeleton_dress.h"

#include <algorithm>

namespace skel {

namespace {
// Add refuses or replaces a name already taken, so at most one entry matches. The iterator goes
// stale once customAttachments grows or loses an entry.
std::vector<Skeleton::CustomAttachment>::iterator FindCustom(Skeleton& sk, const std::string& name) {
  return std::find_if(sk.customAttachments.begin(), sk.customAttachments.end(),
                      [&](const Skeleton::CustomAttachment& c) { return c.attachment->name == name; });
}

// The rectangle is its own original size, with no trimmed border. Width and height are set apart
// from the texture coordinates, which are taken as given, so the caller has to keep the two in
// step.
std::unique_ptr<Atlas> MakeOnePageAtlas(const CustomAttachmentDesc& desc) {
  auto atlas = std::make_unique<Atlas>();
  atlas->disposeHook = desc.disposePage;
  AtlasPage page;
  page.name = desc.pageName;
  page.width = desc.textureWidth;
  page.height = desc.textureHeight;
  page.rendererObject = desc.pageObject;
  atlas->pages.push_back(std::move(page));
  AtlasRegion region;
  region.name = desc.name;
  region.page = 0;
  region.width = region.originalWidth = desc.width;
  region.height = region.originalHeight = desc.height;
  region.u = desc.u;
  region.v = desc.v;
  region.u2 = desc.u2;
  region.v2 = desc.v2;
  region.degrees = 0;
  region.index = 0;
  atlas->regions.push_back(std::move(region));
  // Taken only after both pushes, because the pointer aims into the pages vector. Adding another
  // page to this atlas could move the vector's storage and leave ownPage dangling.
  atlas->regions[0].ownPage = &atlas->pages[0];
  return atlas;
}
}  // namespace

// Missing names don't stop the build: if none of them is found, the result is an empty skin, not
// null.
std::unique_ptr<Skin> Skin_CreateFrom(const SkeletonData& data, const std::string& name,
                                      const std::vector<std::string>& skinNames) {
  auto skin = std::make_unique<Skin>(name);
  for (const std::string& n : skinNames) {
    if (const Skin* s = data.FindSkin(n)) {
      skin->CopySkin(*s);
    } else {
      Log("Skin %s not found in skeleton\n", n.c_str());
    }
  }
  return skin;
}

void Skeleton_SetSlotsToSetupPose(Skeleton& sk) { sk.SetSlotsToSetupPose(); }

CustomAddResult Skeleton_AddCustomAttachment(Skeleton& sk, const CustomAttachmentDesc& desc, bool replace) {
  auto existing = FindCustom(sk, desc.name);
  if (existing != sk.customAttachments.end() && !replace) {
    if (desc.disposePage) {
      // The hook expects a page, so a temporary one carries just the renderer object. No atlas
      // exists yet, hence the null second argument.
      AtlasPage page;
      page.rendererObject = desc.pageObject;
      desc.disposePage(page, nullptr);
    }
    return CustomAddResult::NameTaken;
  }
  Skeleton::CustomAttachment made;
  made.atlas = MakeOnePageAtlas(desc);
  auto region = std::make_shared<RegionAttachment>();
  region->name = desc.name;
  region->path = desc.name;
  // Points into the atlas held by the same CustomAttachment. Moving that struct moves only the
  // owning pointer, so the region stays where it is.
  region->region = &made.atlas->regions[0];
  region->width = static_cast<float>(desc.width);
  region->height = static_cast<float>(desc.height);
  region->x = desc.x;
  region->y = desc.y;
  region->scaleX = desc.scaleX;
  region->scaleY = desc.scaleY;
  region->rotation = desc.rotation;
  region->color = desc.color;
  region->color.Clamp();
  region->UpdateRegion();
  made.attachment = std::move(region);
  if (existing != sk.customAttachments.end()) {
    // Slots hold plain pointers, so they must move to the new attachment before the assignment
    // below releases the old one.
    Skeleton_ReplaceAttachmentInSlots(sk, existing->attachment.get(), made.attachment.get());
    *existing = std::move(made);  // the old atlas and attachment go here
    return CustomAddResult::Replaced;
  }
  sk.customAttachments.push_back(std::move(made));
  return CustomAddResult::Added;
}

bool Skeleton_DestroyCustomAttachment(Skeleton& sk, const std::string& name) {
  auto it = FindCustom(sk, name);
  if (it == sk.customAttachments.end()) return false;
  // Clear the slots first; after the erase they would point at a freed attachment.
  Skeleton_ReplaceAttachmentInSlots(sk, it->attachment.get(), nullptr);
  sk.customAttachments.erase(it);
  return true;
}

// The skeleton keeps ownership: the result lasts until that custom attachment is replaced or
// destroyed.
RegionAttachment* Skeleton_FindCustomAttachment(const Skeleton& sk, const std::string& name) {
  for (const auto& c : sk.customAttachments)
    if (c.attachment->name == name) return c.attachment.get();
  return nullptr;
}

// A hit returns the address of the caller's own name argument, so the pointer is good only as long
// as that string. Don't pass a temporary and keep the result.
const std::string* Skeleton_FindAttachment(const Skeleton& sk, const std::string* slot, const std::string& name,
                                           bool customOnly) {
  if (!customOnly) {
    // An unknown slot name ends up as -1, just like a null slot.
    int slotIndex = slot ? sk.data->FindSlot(*slot) : -1;
    for (const auto& skin : sk.data->skins)
      if (skin->GetAttachment(slotIndex, name)) return &name;
  }
  if (Skeleton_FindCustomAttachment(sk, name)) return &name;
  return nullptr;
}

// A custom attachment is the last choice, so a skin attachment of the same name hides it unless
// customOnly is set.
void Skeleton_SetSlotAttachment(Skeleton& sk, const std::string& slotName, const std::string* name,
                                bool customOnly) {
  if (!sk.skin) {
    Log("Skeleton instance has no skin set so cannot set attachment \"%s\" on slot \"%s\"\n",
        name ? name->c_str() : "", slotName.c_str());
    return;
  }
  Slot* slot = sk.FindSlot(slotName);
  if (!slot) return;
  if (!name) {
    slot->SetAttachment(nullptr);
    return;
  }
  int index = slot->data->index;
  if (!customOnly) {
    if (Attachment* a = sk.skin->GetAttachment(index, *name)) {
      slot->SetAttachment(a);
      return;
    }
    for (const auto& skin : sk.data->skins) {
      // The current skin was already tried above.
      if (skin.get() == sk.skin) continue;
      if (Attachment* a = skin->GetAttachment(index, *name)) {
        slot->SetAttachment(a);
        return;
      }
    }
  }
  if (RegionAttachment* custom = Skeleton_FindCustomAttachment(sk, *name)) slot->SetAttachment(custom);
}

std::string Skeleton_GetSlotAttachmentName(const Skeleton& sk, const std::string& slotName) {
  const Slot* slot = sk.FindSlot(slotName);
  if (!slot || !slot->attachment) return std::string();
  return slot->attachment->name;
}

// Matches by address, not by name. A null oldAttachment would match the empty slots and fill them.
void Skeleton_ReplaceAttachmentInSlots(Skeleton& sk, const Attachment* oldAttachment, Attachment* newAttachment) {
  for (auto& s : sk.slots)
    if (s->attachment == oldAttachment) s->SetAttachment(newAttachment);
}

}  // namespace skel
