// Reading atlas texts and skeleton JSON: what the fields become, and that bad
// input gives no result and says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/skeleton/skeleton.h"

namespace {

using namespace skel;

// Callers that don't care about the reason may leave err out: the message then goes to the local
// string, so Atlas_Read is handed a real string either way. No page hook is given, so these tests
// need no renderer.
std::unique_ptr<Atlas> ReadAtlas(const std::string& text, std::string* err = nullptr) {
  std::string e;
  return Atlas_Read(text.data(), text.size(), "art/", nullptr, nullptr, err ? err : &e);
}

// The old keys split a region over xy, size, orig and offset. The new ones pack the same numbers
// in fours: bounds is x, y, width, height, and offsets is the two offsets followed by the original
// size. So "offsets:1,2,20,10" has to match "offset: 1, 2" with "orig: 20, 10".
TEST(SkeletonAtlas, OldAndNewKeysGiveTheSameRegions) {
  const std::string oldStyle =
      "\npage.png\nsize: 64,32\nformat: RGBA8888\nfilter: Linear,Linear\nrepeat: none\n"
      "arm\n  rotate: false\n  xy: 8, 4\n  size: 16, 8\n  orig: 20, 10\n  offset: 1, 2\n  index: -1\n"
      "leg\n  rotate: true\n  xy: 32, 0\n  size: 10, 20\n  orig: 10, 20\n  offset: 0, 0\n  index: 3\n";
  const std::string newStyle =
      "page.png\nsize:64,32\nfilter:Linear,Linear\npma:true\n"
      "arm\nbounds:8,4,16,8\noffsets:1,2,20,10\n"
      "leg\nbounds:32,0,10,20\nrotate:90\nindex:3\n";
  // Both texts run through one set of expectations, so a field that only one key style fills in
  // shows up as a failure here.
  for (const std::string* text : {&oldStyle, &newStyle}) {
    std::string err;
    auto atlas = ReadAtlas(*text, &err);
    ASSERT_TRUE(atlas) << err;
    ASSERT_EQ(atlas->pages.size(), 1u);
    EXPECT_EQ(atlas->pages[0].width, 64);
    EXPECT_EQ(atlas->pages[0].magFilter, "Linear");
    // The size is asserted, not just expected, because the lines below index both regions.
    ASSERT_EQ(atlas->regions.size(), 2u);
    const AtlasRegion& arm = atlas->regions[0];
    EXPECT_EQ(arm.x, 8);
    EXPECT_EQ(arm.originalWidth, 20);
    EXPECT_EQ(arm.offsetY, 2);
    // Texture coordinates are pixels divided by the page size. The arm starts at x 8 on a page 64
    // wide, and its bottom edge is y 4 plus height 8, giving 12 of 32.
    EXPECT_FLOAT_EQ(arm.u, 8 / 64.0f);
    EXPECT_FLOAT_EQ(arm.v2, 12 / 32.0f);
    const AtlasRegion& leg = atlas->regions[1];
    // The old "rotate: true" and the new "rotate:90" both end up as 90 degrees.
    EXPECT_EQ(leg.degrees, 90);
    EXPECT_EQ(leg.index, 3);
    // Packed turned: the texture rectangle is 20 wide and 10 high.
    EXPECT_FLOAT_EQ(leg.u2, 52 / 64.0f);
    // The leg is 10 by 20 upright, so turned it spans x 32 to 52 and y 0 to 10. Using the unturned
    // size would give 42 and 20 instead.
    EXPECT_FLOAT_EQ(leg.v2, 10 / 32.0f);
  }
  // Checked outside the loop because only the new text has a pma line.
  EXPECT_TRUE(ReadAtlas(newStyle)->pages[0].pma);
}

// A blank line ends a page, and the next line names a new one. The last page, c.png, has no
// regions but must still reach the hook.
TEST(SkeletonAtlas, PagesReachTheHookWithTheFolderInOrder) {
  const std::string text = "a.png\nsize:8,8\nr1\nbounds:0,0,2,2\n\nb.png\nsize:16,16\nr2\nbounds:0,0,4,4\n\nc.png\nsize:4,4\n";
  std::vector<std::string> seen;
  std::string err;
  auto atlas = Atlas_Read(
      text.data(), text.size(), "dir/",
      [](AtlasPage& page, const std::string& path, void* user) {
        // The lambda captures nothing; the vector comes back through the user pointer passed after
        // the hook.
        static_cast<std::vector<std::string>*>(user)->push_back(path);
        page.rendererObject = &page;
        return true;
      },
      &seen, &err);
  ASSERT_TRUE(atlas) << err;
  // The folder is put straight in front of the page name, which is why "dir/" carries its own
  // slash.
  EXPECT_EQ(seen, (std::vector<std::string>{"dir/a.png", "dir/b.png", "dir/c.png"}));
  // A region refers to its page by index, and b.png is the second page, so 1.
  EXPECT_EQ(atlas->FindRegion("r2")->page, 1);
}

// Bounds give the upright size, 30 by 40, so the turned rectangle is 40 wide and 30 high: x 10 to
// 50 and y 20 to 50 on a page of 100. The expected values are those edges divided by 100.
TEST(SkeletonAtlas, RotatedRegionMapsImageCornersToTurnedPositions) {
  auto atlas = ReadAtlas("p.png\nsize:100,100\nr\nbounds:10,20,30,40\nrotate:90\n");
  ASSERT_TRUE(atlas);
  const AtlasRegion& r = atlas->regions[0];
  float u, v;
  r.MapUV(0, 0, u, v);  // image top-left lands at the packed top-right
  EXPECT_FLOAT_EQ(u, 0.5f);
  EXPECT_FLOAT_EQ(v, 0.2f);
  r.MapUV(1, 1, u, v);  // bottom-right at the packed bottom-left
  EXPECT_FLOAT_EQ(u, 0.1f);
  EXPECT_FLOAT_EQ(v, 0.5f);
}

// Each text must give a null atlas and also a message. Most break one thing in an otherwise
// readable page, so the refusal comes from the value named beside it.
TEST(SkeletonAtlas, BadTextsAreRefused) {
  const char* cases[] = {
      "",                                          // no page
      "size: 10,10\n",                             // value before any page
      "p.png\nsize: 10\n",                         // one number
      "p.png\nsize: ten,10\n",                     // not a number
      "p.png\nsize: 10,10\nr\nbounds: 0,0,4\n",    // short bounds
      "p.png\nsize: 10,10\nr\nxy: 0, 99999999\n",  // beyond any texture
      "p.png\nsize: 10,10\nr\nrotate: 45\n",       // a turn we cannot draw
      "p.png\nsize: 10,10\nr\nsize: -4, 4\n",      // negative size
  };
  for (const char* text : cases) {
    std::string err;
    EXPECT_FALSE(ReadAtlas(text, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// One page turned down by the hook is enough to lose the whole atlas, even though the text itself
// is well formed.
TEST(SkeletonAtlas, RefusingHookFailsTheAtlas) {
  const std::string text = "p.png\nsize:8,8\nr\nbounds:0,0,2,2\n";
  std::string err;
  EXPECT_FALSE(Atlas_Read(text.data(), text.size(), "", [](AtlasPage&, const std::string&, void*) { return false; },
                          nullptr, &err));
}

// The atlas may be null when the JSON has no attachments that look up a region, as in the draw
// order test below.
std::unique_ptr<SkeletonData> ReadJson(const std::string& json, const Atlas* atlas = nullptr, std::string* err = nullptr) {
  std::string e;
  return SkeletonJson_Read(json.data(), json.size(), atlas, 1, err ? err : &e);
}

TEST(SkeletonJson, ReadsBonesSlotsSkinsAttachmentsAndEvents) {
  auto atlas = ReadAtlas("p.png\nsize:64,64\nhead\nbounds:0,0,32,32\n");
  const std::string json = R"({
    "skeleton": {"width": 40, "height": 50},
    "bones": [{"name": "root"}, {"name": "neck", "parent": "root", "x": 5, "rotation": 30, "transform": "noScale"},
              {"name": "hat", "parent": "neck", "skin": true}],
    "slots": [{"name": "head", "bone": "neck", "attachment": "head", "color": "ff000080", "dark": "00ff00", "blend": "additive"},
              {"name": "box", "bone": "root", "attachment": "hit"}],
    "ik": [{"name": "reach", "bones": ["neck"], "target": "root"}],
    "skins": [{"name": "default", "attachments": {
                 "head": {"head": {"width": 32, "height": 32},
                          "mesh": {"type": "mesh", "path": "head", "uvs": [0,0, 1,0, 1,1], "triangles": [0,1,2],
                                   "vertices": [0,0, 10,0, 10,10], "hull": 3},
                          "copy": {"type": "linkedmesh", "path": "head", "parent": "mesh"}},
                 "box": {"hit": {"type": "boundingbox", "vertexCount": 3,
                                 "vertices": [1, 0, 0, 0, 1.0, 1, 2, 10, 0, 1, 1, 1, 0, 10, 1]}}}},
              {"name": "fancy", "bones": ["hat"], "attachments": {"head": {"head": {"width": 16, "height": 16}}}}],
    "events": {"step": {"int": 3, "string": "left"}},
    "animations": {"walk": {"events": [{"time": 0.5, "name": "step"}]}}
  })";
  std::string err;
  auto d = ReadJson(json, atlas.get(), &err);
  ASSERT_TRUE(d) << err;
  ASSERT_EQ(d->bones.size(), 3u);
  // Parents are stored as indices into bones, so "root" becomes 0.
  EXPECT_EQ(d->bones[1].parent, 0);
  EXPECT_EQ(d->bones[1].mode, TransformMode::NoScale);
  EXPECT_TRUE(d->bones[2].skinRequired);
  const SlotData& head = d->slots[0];
  // Colours are hex in the order red, green, blue, alpha. The last pair of ff000080 is 0x80, which
  // is 128 of 255.
  EXPECT_FLOAT_EQ(head.color.a, 128 / 255.0f);
  EXPECT_TRUE(head.hasDark);
  EXPECT_FLOAT_EQ(head.dark.g, 1);
  EXPECT_EQ(head.blend, BlendMode::Additive);
  ASSERT_EQ(d->constraints.size(), 1u);
  ASSERT_TRUE(d->defaultSkin);
  // This attachment has neither a type nor a path: it reads as a region, and its own name serves
  // to find the atlas region. The first argument is the slot index.
  auto* region = dynamic_cast<RegionAttachment*>(d->defaultSkin->GetAttachment(0, "head"));
  ASSERT_TRUE(region);
  // The attachment points at the atlas's own region, not at a copy, so the atlas has to stay alive
  // as long as the region is used.
  EXPECT_EQ(region->region, atlas->FindRegion("head"));
  auto* linked = dynamic_cast<MeshAttachment*>(d->defaultSkin->GetAttachment(0, "copy"));
  auto* mesh = dynamic_cast<MeshAttachment*>(d->defaultSkin->GetAttachment(0, "mesh"));
  ASSERT_TRUE(linked && mesh);
  EXPECT_EQ(linked->type, AttachmentType::LinkedMesh);
  // The linked mesh gives no geometry of its own; it finds "mesh" by name in the same skin and
  // slot and takes its triangles from there.
  EXPECT_EQ(linked->parentMesh, mesh);
  EXPECT_EQ(linked->triangles, mesh->triangles);
  EXPECT_EQ(linked->timelineAttachment, mesh);
  auto* box = dynamic_cast<BoundingBoxAttachment*>(d->defaultSkin->GetAttachment(1, "hit"));
  ASSERT_TRUE(box);
  // Weighted vertices are read as a bone count, then bone, x, y and weight for each bone. The list
  // keeps only counts and bones: 1,0 then 1,2 then 1,1, while positions and weights are left out.
  EXPECT_EQ(box->bones, (std::vector<int>{1, 0, 1, 2, 1, 1}));
  EXPECT_EQ(d->FindSkin("fancy")->bones, std::vector<int>{2});
  // Constraints are applied: making skeletons logs nothing about them.
  static int lines;
  // The counter is static so that the lambda can reach it without a capture. It therefore keeps
  // its value between runs of the test and must be reset.
  lines = 0;
  SetLogSink([](const char*) { ++lines; });
  Skeleton first(*d), second(*d);
  // The sink is taken away before the check so that later tests don't log into this counter.
  SetLogSink(nullptr);
  EXPECT_EQ(lines, 0);
  const EventData* step = d->FindEvent("step");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->intValue, 3);
  ASSERT_TRUE(d->FindAnimation("walk"));
  // The only key is the event at 0.5, and that sets the duration.
  EXPECT_FLOAT_EQ(d->FindAnimation("walk")->duration, 0.5f);
}

TEST(SkeletonJson, BadSkeletonsGiveNoDataAndAReason) {
  auto atlas = ReadAtlas("p.png\nsize:64,64\nhead\nbounds:0,0,32,32\n");
  const std::string bones = R"("bones": [{"name": "root"}, {"name": "b", "parent": "root"}], "slots": [{"name": "s", "bone": "b"}])";
  // Wraps one attachment in a complete skeleton, so a case differs only in that attachment. The
  // bones text has no outer braces; they are added here.
  auto skin = [&](const std::string& att) {
    return "{" + bones + R"(, "skins": [{"name": "default", "attachments": {"s": {"a": )" + att + "}}}]}";
  };
  // Some numbers to follow: the skeleton has two bones, so a weight on bone 7 is out of range;
  // three vertices allow triangle indices 0 to 2, so 3 is refused; and a deform of two values from
  // offset 5 ends at 7, past the six coordinates of three vertices.
  struct Case {
    const char* why;
    std::string json;
  } cases[] = {
      {"not JSON", "{\"bones\": ["},
      {"not an object", "[1, 2]"},
      {"parent after child", R"({"bones": [{"name": "b", "parent": "root"}, {"name": "root"}]})"},
      {"unknown transform", R"({"bones": [{"name": "root", "transform": "sideways"}]})"},
      {"slot on missing bone", R"({"bones": [{"name": "root"}], "slots": [{"name": "s", "bone": "nope"}]})"},
      {"bad colour", R"({"bones": [{"name": "root"}], "slots": [{"name": "s", "bone": "root", "color": "zz"}]})"},
      {"region not in atlas", skin(R"({"path": "missing"})")},
      {"unknown attachment type", skin(R"({"type": "sound"})")},
      {"weight bone out of range", skin(R"({"type": "boundingbox", "vertexCount": 1, "vertices": [1, 7, 0, 0, 1]})")},
      {"weight count beyond the data", skin(R"({"type": "boundingbox", "vertexCount": 1, "vertices": [2, 0, 0, 0, 1]})")},
      {"weights left over", skin(R"({"type": "boundingbox", "vertexCount": 1, "vertices": [1, 0, 0, 0, 1, 5]})")},
      {"fractional bone index", skin(R"({"type": "boundingbox", "vertexCount": 1, "vertices": [1, 0.5, 0, 0, 1]})")},
      {"triangle index beyond vertices", skin(R"({"type": "mesh", "path": "head", "uvs": [0,0,1,0,1,1], "vertices": [0,0,1,0,1,1], "triangles": [0,1,3]})")},
      {"odd uvs", skin(R"({"type": "mesh", "path": "head", "uvs": [0,0,1], "vertices": [0,0,1], "triangles": []})")},
      {"hull beyond vertices", skin(R"({"type": "mesh", "path": "head", "uvs": [0,0,1,0,1,1], "vertices": [0,0,1,0,1,1], "triangles": [0,1,2], "hull": 9})")},
      {"linked mesh without parent", skin(R"({"type": "linkedmesh", "path": "head", "parent": "ghost"})")},
      {"negative vertex count", skin(R"({"type": "clipping", "vertexCount": -2})")},
      {"timeline on missing bone", "{" + bones + R"(, "animations": {"a": {"bones": {"ghost": {"rotate": [{"value": 1}]}}}}})"},
      {"unknown bone timeline", "{" + bones + R"(, "animations": {"a": {"bones": {"b": {"spin": [{"value": 1}]}}}}})"},
      {"event not declared", "{" + bones + R"(, "animations": {"a": {"events": [{"name": "boom"}]}}})"},
      {"draw order offset past the end", "{" + bones + R"(, "animations": {"a": {"drawOrder": [{"offsets": [{"slot": "s", "offset": 4}]}]}}})"},
      {"deform beyond the vertices", "{" + bones + R"(, "skins": [{"name": "default", "attachments": {"s": {"c": {"type": "clipping", "vertexCount": 3, "vertices": [0,0,1,0,1,1]}}}}],
          "animations": {"a": {"deform": {"default": {"s": {"c": [{"offset": 5, "vertices": [1, 2]}]}}}}}})"},
  };
  // Every case gets the atlas, so "missing" fails because the region isn't in it, not because
  // there is no atlas.
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(ReadJson(c.json, atlas.get(), &err)) << c.why;
    EXPECT_FALSE(err.empty()) << c.why;
  }
}

// An offset moves a slot from its setup position: "a" goes from 0 to 2, and the slots not named
// fill the remaining places in their old order.
TEST(SkeletonJson, DrawOrderOffsetsMoveSlots) {
  const std::string json = R"({"bones": [{"name": "root"}],
    "slots": [{"name": "a", "bone": "root"}, {"name": "b", "bone": "root"}, {"name": "c", "bone": "root"}],
    "animations": {"shuffle": {"drawOrder": [{"time": 0, "offsets": [{"slot": "a", "offset": 2}]}, {"time": 1}]}}})";
  auto d = ReadJson(json);
  ASSERT_TRUE(d);
  Skeleton sk(*d);
  const Animation* a = d->FindAnimation("shuffle");
  // Reads the live draw order through the reference, so each call shows the state after the latest
  // Apply.
  auto names = [&] {
    std::string s;
    for (Slot* slot : sk.drawOrder) s += slot->data->name;
    return s;
  };
  // Time 0.5 lies between the keys at 0 and 1, so the first key holds.
  a->Apply(sk, -1, 0.5f, false, nullptr, 1, MixBlend::Replace, MixDirection::In);
  EXPECT_EQ(names(), "bca");
  // A key counts from its exact time on. The one at 1 has no offsets, which puts the slots back in
  // setup order.
  a->Apply(sk, 0.5f, 1, false, nullptr, 1, MixBlend::Replace, MixDirection::In);
  EXPECT_EQ(names(), "abc");
}

}  // namespace
