// Dressing skeletons: skins built from the data's skins, custom attachments
// (added, replaced in every slot, destroyed) and which attachment a slot
// shows for a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/skeleton/skeleton.h"
#include "platform/skeleton/skeleton_dress.h"

namespace {

using namespace skel;

// Three slots on one bone; skins "default" (hat on slot a), "red" (hat and
// coat on a and b), "blue" (boots on c).
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "a", "bone": "root", "attachment": "hat"}, {"name": "b", "bone": "root"},
            {"name": "c", "bone": "root"}],
  "skins": [
    {"name": "default", "attachments": {"a": {"hat": {"width": 2, "height": 2}}}},
    {"name": "red", "attachments": {"a": {"hat": {"width": 4, "height": 4}}, "b": {"coat": {}}}},
    {"name": "blue", "attachments": {"c": {"boots": {}}}}]})";

std::vector<std::string> g_log;
void Capture(const char* text) { g_log.push_back(text); }

struct SkeletonDress : ::testing::Test {
  std::unique_ptr<SkeletonData> data;
  std::unique_ptr<Skeleton> sk;
  void SetUp() override {
    std::string err;
    data = SkeletonJson_Read(kJson, std::string(kJson).size(), nullptr, 1, &err);
    ASSERT_TRUE(data) << err;
    sk = std::make_unique<Skeleton>(*data);
    sk->SetSkin(data->defaultSkin);
    sk->SetSlotsToSetupPose();
    g_log.clear();
    SetLogSink(Capture);
  }
  void TearDown() override { SetLogSink(nullptr); }

  Slot& SlotNamed(const char* n) { return *sk->FindSlot(n); }

  static int g_disposed;
  CustomAttachmentDesc Desc(const std::string& name, float x = 0) {
    CustomAttachmentDesc s;
    s.name = name;
    s.pageName = "sprite";
    s.pageObject = new int(7);
    s.disposePage = [](AtlasPage& p, void*) {
      delete static_cast<int*>(p.rendererObject);
      ++g_disposed;
    };
    s.textureWidth = 64;
    s.textureHeight = 32;
    s.width = 16;
    s.height = 8;
    s.u = 0.25f;
    s.v = 0.5f;
    s.u2 = 0.5f;
    s.v2 = 0.75f;
    s.x = x;
    return s;
  }
};
int SkeletonDress::g_disposed = 0;

TEST_F(SkeletonDress, CreateSkinCopiesListedSkinsInOrderAndLogsUnknownOnce) {
  auto skin = Skin_CreateFrom(*data, "mix", {"red", "nosuch", "blue"});
  ASSERT_TRUE(skin);
  EXPECT_EQ(skin->name, "mix");
  EXPECT_NE(skin->GetAttachment(0, "hat"), nullptr);
  EXPECT_NE(skin->GetAttachment(1, "coat"), nullptr);
  EXPECT_NE(skin->GetAttachment(2, "boots"), nullptr);
  EXPECT_EQ(skin->GetAttachment(0, "hat"), data->FindSkin("red")->GetAttachment(0, "hat"));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Skin nosuch not found in skeleton\n");
}

TEST_F(SkeletonDress, SlotAttachmentRulesByName) {
  struct Case {
    const char* slot;
    const char* name;  // null clears
    bool customOnly;
    const char* shows;
  } cases[] = {
      {"a", "hat", false, "hat"},       // the current (default) skin's
      {"b", "coat", false, "coat"},     // only another skin has it
      {"b", "coat", true, ""},          // custom only: not a skin's
      {"c", "boots", false, "boots"},
      {"a", "nothing", false, ""},      // unknown name: unchanged (slot was cleared before)
      {"a", nullptr, false, ""},
      {"zz", "hat", false, ""},         // unknown slot
  };
  for (const Case& c : cases) {
    for (auto& s : sk->slots) s->SetAttachment(nullptr);
    std::string n = c.name ? c.name : "";
    Skeleton_SetSlotAttachment(*sk, c.slot, c.name ? &n : nullptr, c.customOnly);
    EXPECT_EQ(Skeleton_GetSlotAttachmentName(*sk, c.slot), c.shows) << c.slot << " " << n;
  }
  // From the default skin the width is 2; "red" is not asked while its name
  // is found in the current skin.
  std::string hat = "hat";
  Skeleton_SetSlotAttachment(*sk, "a", &hat, false);
  EXPECT_EQ(static_cast<RegionAttachment*>(SlotNamed("a").attachment)->width, 2);
}

TEST_F(SkeletonDress, NoSkinLogsAndChangesNothing) {
  sk->SetSkin(nullptr);
  Attachment* before = SlotNamed("a").attachment;
  Skeleton_SetSlotAttachment(*sk, "a", nullptr, false);
  EXPECT_EQ(SlotNamed("a").attachment, before);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Skeleton instance has no skin set so cannot set attachment \"\" on slot \"a\"\n");
}

TEST_F(SkeletonDress, CustomAttachmentsAddReplaceInEverySlotAndDestroy) {
  g_disposed = 0;
  ASSERT_EQ(Skeleton_AddCustomAttachment(*sk, Desc("badge", 1), false), CustomAddResult::Added);
  RegionAttachment* first = Skeleton_FindCustomAttachment(*sk, "badge");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width, 16);
  ASSERT_NE(first->region, nullptr);
  EXPECT_EQ(first->region->ownPage->width, 64);
  // Its texture corners are the rectangle given (upper left is u, v).
  EXPECT_FLOAT_EQ(first->uvs[2], 0.25f);
  EXPECT_FLOAT_EQ(first->uvs[3], 0.5f);
  EXPECT_FLOAT_EQ(first->uvs[6], 0.5f);
  EXPECT_FLOAT_EQ(first->uvs[7], 0.75f);

  for (const char* s : {"a", "b", "c"}) {
    std::string n = "badge";
    Skeleton_SetSlotAttachment(*sk, s, &n, true);
    EXPECT_EQ(SlotNamed(s).attachment, first);
  }
  // The same name again without replace is refused and its page let go.
  EXPECT_EQ(Skeleton_AddCustomAttachment(*sk, Desc("badge"), false), CustomAddResult::NameTaken);
  EXPECT_EQ(g_disposed, 1);
  EXPECT_EQ(Skeleton_FindCustomAttachment(*sk, "badge"), first);

  ASSERT_EQ(Skeleton_AddCustomAttachment(*sk, Desc("other"), false), CustomAddResult::Added);
  ASSERT_EQ(Skeleton_AddCustomAttachment(*sk, Desc("badge", 5), true), CustomAddResult::Replaced);
  EXPECT_EQ(g_disposed, 2);  // the old one's page
  RegionAttachment* second = Skeleton_FindCustomAttachment(*sk, "badge");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->x, 5);
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(SlotNamed(s).attachment, second) << s;
  EXPECT_EQ(sk->customAttachments[0].attachment->name, "badge");  // kept its place

  std::string badge = "badge";
  EXPECT_EQ(Skeleton_FindAttachment(*sk, nullptr, badge, true), &badge);
  EXPECT_TRUE(Skeleton_DestroyCustomAttachment(*sk, "badge"));
  EXPECT_FALSE(Skeleton_DestroyCustomAttachment(*sk, "badge"));
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(SlotNamed(s).attachment, nullptr) << s;
  EXPECT_EQ(Skeleton_FindAttachment(*sk, nullptr, badge, true), nullptr);
  EXPECT_EQ(sk->customAttachments.size(), 1u);
  sk.reset();
  EXPECT_EQ(g_disposed, 4);
}

TEST_F(SkeletonDress, FindAttachmentLooksInEverySkinThenCustom) {
  std::string slot = "b", coat = "coat", hat = "hat";
  EXPECT_EQ(Skeleton_FindAttachment(*sk, &slot, coat, false), &coat);
  EXPECT_EQ(Skeleton_FindAttachment(*sk, &slot, coat, true), nullptr);
  EXPECT_EQ(Skeleton_FindAttachment(*sk, &slot, hat, false), nullptr);  // hat is slot a's
  std::string nosuch = "zz";
  EXPECT_EQ(Skeleton_FindAttachment(*sk, &nosuch, coat, false), nullptr);
}

}  // namespace
