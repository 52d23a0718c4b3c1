// The UI layer tree: attaching elements to a room layer, sizing leaves from
// their elements, placing elements in their boxes (anchors, stretching,
// aspect, clips), the layout's space gating, and what destroying a layer
// leaves behind.
#include <memory>

#include "core/array.h"
#include "io/json.h"
#include "rooms/room_render.h"
#include "runner/module_wiring_uilayers.h"
#include "runner/room_sequence.h"
#include "runner/shutdown.h"
#include "rooms/layer_builtins.h"
#include "uilayers/flex_description.h"
#include "uilayers_fixture.h"

namespace {

using namespace testvalues;
using namespace vd::uilayer;
using uitest::Raised;

// Attaches UI elements to room layers, lays them out in a given box and reads the results off the
// nodes and the room's own elements. Single sprites are attached and placed by hand, which tests
// anchors and scaling without any layout. Whole trees come from JSON and must be attached before
// they are laid out, since a layout moves the room elements that attaching made. Boxes given to
// Place hold their last pixel, so 0 to 99 is 100 wide, whereas a layout takes right minus left as
// its width.
class UILayerTest : public uitest::UITest {
 protected:
  // A sprite element of sprite `spr` attached to a fresh UI room layer.
  UILayerSpriteGraphic* AttachedSprite(int32_t spr, std::unique_ptr<UILayerSpriteGraphic>* hold) {
    // Made on first use and then shared, so a test that loops over rows keeps adding its elements
    // to the same room layer.
    if (layer_ == nullptr) layer_ = Layer_CreateLayer(&room, 0, "ui", kLayerKindUIGui);
    auto e = std::make_unique<UILayerSpriteGraphic>();
    e->sprite = spr;
    e->Attach(layer_, false);
    *hold = std::move(e);
    // The plain pointer is valid only as long as the caller's holder keeps the element; the loops
    // below drop it at the end of each row.
    return hold->get();
  }
  // The cast is right only for sprite elements. An element that made nothing in the room gives
  // null, which is why the first test asserts on it.
  static LayerSpriteElement* Room(UILayerElement* e) { return static_cast<LayerSpriteElement*>(e->RoomElement()); }

  // A GUI-space layer whose root holds panels described by JSON entries.
  UILayer* LayerWith(const char* rootJson) {
    // Only the "nodes" entry of the JSON is used. Any style for the root itself has to be set on
    // the layer's node afterwards, as the clipping test does.
    UILayer* l = UILayer_Create();
    l->name = "hud";
    RValue v{};
    std::string error;
    EXPECT_TRUE(Json_TextToRValue(&v, rootJson, &error)) << error;
    // Children come from "nodes" as script nodes; they get panels on joining.
    RValue nodes{};
    if (const RValue* n = v.obj->FindMember("nodes")) RValue_CopyConstruct(&nodes, n);
    if (RValue_GetKind(&nodes) == kValueArray) {
      for (int32_t i = 0; i < Array_GetLength(nodes.arr); ++i) {
        flex::Node* child = FlexNode_Create(nullptr);
        FlexNode_FromStruct(child, Array_GetItem(nodes.arr, i));
        // Inserting straight into the node skips the built-in that scripts use, so the panels have
        // to be made here, before the child joins.
        FlexNode_EnsurePanels(child);
        // Inserting at the current count appends, which keeps the children in the order of the
        // JSON array.
        l->node->InsertChild(child, l->node->ChildCount());
      }
    }
    v.obj->AddRValue("nodes", &nodes);  // keep the member table as it was
    RValue_Free(&nodes);
    RValue_Free(&v);
    return l;
  }

  CLayer* layer_ = nullptr;
};

TEST_F(UILayerTest, AnchorsPlaceElementsByTheirOffsets) {
  const int32_t spr = MakeSprite(8, 8);
  const Rect box{0, 0, 99, 49};
  struct Row {
    int32_t anchor;
    float ox, oy, x, y;
  };
  // The box is 100 by 50. Anchors 0 to 8 run row by row: the remainder by 3 picks x from 0, 50 and
  // 99, the quotient picks y from 0, 25 and 49. Anchor 4 with offsets 1 and 2 gives 50 + 1 = 51
  // and 25 + 2 = 27. Anchor 9 uses the offsets alone.
  const Row rows[] = {
      {0, 0, 0, 0, 0},     {1, 0, 0, 50, 0},      {2, 0, 0, 99, 0},  {3, 0, 0, 0, 25},
      {4, 1, 2, 51, 27},   {5, 0, 0, 99, 25},     {6, 0, 0, 0, 49},  {7, 0, 0, 50, 49},
      {8, -10, -10, 89, 39}, {9, 5, 6, 5, 6},
  };
  for (const Row& r : rows) {
    std::unique_ptr<UILayerSpriteGraphic> hold;
    UILayerSpriteGraphic* e = AttachedSprite(spr, &hold);
    e->flex.anchor = r.anchor;
    e->offsetX = r.ox;
    e->offsetY = r.oy;
    e->Place(box, box, false);
    ASSERT_NE(Room(e), nullptr);
    EXPECT_FLOAT_EQ(Room(e)->x, r.x) << "anchor " << r.anchor;
    EXPECT_FLOAT_EQ(Room(e)->y, r.y) << "anchor " << r.anchor;
  }
}

TEST_F(UILayerTest, StretchingScalesSpritesToTheBoxKeepingAspectWhenAsked) {
  const int32_t spr = MakeSprite(32, 16);
  struct Row {
    bool w, h, keep;
    Rect box;
    float sx, sy;
  };
  // Each scale is the box side divided by the sprite side, so a right edge of 63 gives 64 / 32 =
  // 2. When the aspect is kept, a single stretched side sets both scales. With both sides
  // stretched the smaller one wins: 64 by 64 gives 2 and 4, so 2; 128 by 16 gives 4 and 1, so 1.
  const Row rows[] = {
      {true, false, true, {0, 0, 63, 9}, 2, 2},
      {true, false, false, {0, 0, 63, 9}, 2, 1},
      {false, true, false, {0, 0, 9, 31}, 1, 2},
      {false, true, true, {0, 0, 9, 31}, 2, 2},
      {true, true, false, {0, 0, 63, 63}, 2, 4},
      {true, true, true, {0, 0, 63, 63}, 2, 2},   // width rules: 64 wide, 32 high
      {true, true, true, {0, 0, 127, 15}, 1, 1},  // height rules: 32 wide, 16 high
  };
  for (const Row& r : rows) {
    std::unique_ptr<UILayerSpriteGraphic> hold;
    UILayerSpriteGraphic* e = AttachedSprite(spr, &hold);
    e->flex.stretchWidth = r.w;
    e->flex.stretchHeight = r.h;
    e->flex.keepAspect = r.keep;
    e->Place(r.box, r.box, false);
    EXPECT_FLOAT_EQ(Room(e)->xScale, r.sx) << r.w << r.h << r.keep << " " << r.box.right;
    EXPECT_FLOAT_EQ(Room(e)->yScale, r.sy) << r.w << r.h << r.keep << " " << r.box.right;
  }
}

TEST_F(UILayerTest, ALeafSizesFromItsLargestElementAndPanelsClipTheirSubtrees) {
  const int32_t tall = MakeSprite(10, 40), wide = MakeSprite(30, 20);
  const std::string t = std::to_string(tall), w = std::to_string(wide);
  UILayer* l = LayerWith((R"({"nodes":[
      {"clipContent":true,"layerElements":[],"width":50,"height":30,"left":5,"top":5,"positionType":"absolute","nodes":[{"width":80,"height":80,
         "layerElements":[{"type":"Sprite","spriteIndex":)" + t + R"(,"flexTileHorizontal":true}]}]},
      {"layerElements":[{"type":"Sprite","spriteIndex":)" + t + R"(},{"type":"Sprite","spriteIndex":)" + w + R"(}]}]})")
                             .c_str());
  // Set directly because the helper does not read root styles. With the default stretch the leaf
  // would be as wide as the root, 200, and not as wide as its sprites.
  l->node->style.alignItems = flex::kAlignFlexStart;
  ASSERT_TRUE(Raised().empty()) << Raised()[0];
  l->Attach(1);
  l->Layout({0, 0, 200, 100}, kLayerKindUIGui);
  flex::Node* clipPanel = l->node->Child(0);
  flex::Node* leaf = l->node->Child(1);
  // The two sides are chosen separately and come from different sprites: width 30 from the 30 by
  // 20 one, height 40 from the 10 by 40 one.
  EXPECT_FLOAT_EQ(leaf->layout.width, 30);
  EXPECT_FLOAT_EQ(leaf->layout.height, 40);
  // The nested sprite is clipped to the clipping panel's box (5..54, 5..34)
  // and, being tiled across, to its own box's columns (5..84) as well.
  UILayerElement* inner = FlexNode_Context(clipPanel->Child(0))->uiObject->elements[0].get();
  EXPECT_TRUE(inner->clipped);
  EXPECT_FLOAT_EQ(inner->clipRect.left, 5);
  EXPECT_FLOAT_EQ(inner->clipRect.top, 5);
  // The panel starts at 5 and is 50 wide, so its last column is 5 + 50 - 1 = 54. That is tighter
  // than the 84 of the sprite's own box, and the clip keeps the smaller.
  EXPECT_FLOAT_EQ(inner->clipRect.right, 54);
  EXPECT_FLOAT_EQ(inner->clipRect.bottom, 34);
  UILayerElement* free = FlexNode_Context(leaf)->uiObject->elements[0].get();
  // This leaf is a sibling of the clipping panel and its sprites are not tiled, so neither source
  // of a clip applies.
  EXPECT_FALSE(free->clipped);
  EXPECT_GE(free->elementId, 0);
}

TEST_F(UILayerTest, LayoutsFollowTheirSpaceAndSkipHiddenLayersOnceLaidOut) {
  UILayer* l = LayerWith(R"({"nodes":[{"width":"50%","height":10}]})");
  l->Attach(1);
  CLayer* rl = l->RoomLayer();
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->spaceKind, kLayerKindUIGui);
  l->Layout({0, 0, 200, 100}, kLayerKindUIView);  // the view pass leaves a GUI layer alone
  // A width of NaN marks a node that has never been laid out. Attaching alone does not lay out
  // either, so any number here would mean the view pass had run.
  EXPECT_TRUE(std::isnan(l->node->layout.width));
  UILayer_LayoutAll({0, 0, 200, 100}, kLayerKindUIGui);
  EXPECT_FLOAT_EQ(l->node->Child(0)->layout.width, 100);
  // The hidden layer has been laid out once, so the wider box must pass it by and the child stays
  // at 100. After it is shown again, the same box gives 50% of 400 = 200.
  rl->visible = false;
  UILayer_LayoutAll({0, 0, 400, 100}, kLayerKindUIGui);
  EXPECT_FLOAT_EQ(l->node->Child(0)->layout.width, 100);
  rl->visible = true;
  UILayer_LayoutAll({0, 0, 400, 100}, kLayerKindUIGui);
  EXPECT_FLOAT_EQ(l->node->Child(0)->layout.width, 200);
  // The layer offset moves the origin box.
  l->xOffset = 7;
  l->Relayout();
  // The stored box is the one passed in, without the layer's offset: 400 and not 407. If it took
  // in the offset, each further relayout would shift the layer again.
  EXPECT_FLOAT_EQ(l->lastRect.right, 400);
}

TEST_F(UILayerTest, JoiningALayerAttachesTheSubtreeBelowTheAncestorsOrders) {
  const int32_t spr = MakeSprite(10, 10);
  const std::string s = std::to_string(spr);
  UILayer* l = LayerWith((R"({"nodes":[{"layerElements":[{"type":"Sprite","spriteIndex":)" + s +
                          R"(,"elementOrder":60}]}]})")
                             .c_str());
  // This element belongs to the layer's own root and not to one of its panels, so its order of 40
  // is the one the joining subtree is measured against.
  auto own = std::make_unique<UILayerSpriteGraphic>();
  own->sprite = spr;
  own->order = 40;
  l->AddElement(std::move(own));
  l->Attach(1);
  RValue text = Str((R"({"layerElements":[{"type":"Sprite","spriteIndex":)" + s +
                     R"(,"elementOrder":3}],"nodes":[{"layerElements":[{"type":"Sprite","spriteIndex":)" + s +
                     R"(,"elementOrder":5}]}]})")
                        .c_str());
  const int32_t sub = Index(Call("flexpanel_create_node", {text}));
  RValue_Free(&text);
  // The move is 40 - 5 - 1 = 34, which takes the child's 3 to 37. Using the subtree's largest
  // order as the base means that even 5 would land at 39, one below the parent's 40.
  Call("flexpanel_node_insert_child", {Node(l->node), Node(sub), Num(1)});
  ASSERT_TRUE(Raised().empty()) << Raised()[0];
  UILayerContainer* subUI = FlexNode_Context(FlexNode_At(sub))->uiObject;
  ASSERT_NE(subUI, nullptr);
  // B = 40 (the parent's own elements; its panels' 60 does not count), M = 5
  // (the subtree's largest): the child's own elements move by 34.
  EXPECT_EQ(subUI->elements[0]->order, 37);
  EXPECT_GE(subUI->elements[0]->elementId, 0);  // attached to the layer's room layer
  UILayerElement* nested = FlexNode_Context(FlexNode_At(sub)->Child(0))->uiObject->elements[0].get();
  EXPECT_GE(nested->elementId, 0);
  EXPECT_EQ(nested->RoomElement()->layer, l->RoomLayer());
  // The test never asks for a layout, and attaching does not do one, so the insert itself must
  // have laid out the live layer.
  EXPECT_TRUE(l->laidOut);

  // display none through the built-in hides the subtree's room elements.
  Call("flexpanel_node_style_set_display", {Node(sub), Num(1)});
  // Display is set on the subtree's top node only, yet the nested panel's element must follow,
  // since each room element carries its own visible flag.
  EXPECT_FALSE(subUI->elements[0]->RoomElement()->visible);
  EXPECT_FALSE(nested->RoomElement()->visible);
  Call("flexpanel_node_style_set_display", {Node(sub), Num(0)});
  EXPECT_TRUE(nested->RoomElement()->visible);
}

TEST_F(UILayerTest, DestroyingLayersReleasesTheirNodesAndRoomLayers) {
  const int32_t spr = MakeSprite(10, 10);
  UILayer* l = LayerWith((R"({"nodes":[{"layerElements":[{"type":"Sprite","spriteIndex":)" + std::to_string(spr) +
                          R"(}]}]})")
                             .c_str());
  l->Attach(1);
  // The ids are copied first, because the layer is destroyed below and its pointer must not be
  // read after that.
  const int32_t roomLayer = l->roomLayerId;
  const int32_t root = FlexNode_GetIndex(l->node);
  const int32_t panel = FlexNode_GetIndex(l->node->Child(0));
  EXPECT_EQ(Room_Table().current, &room);
  UILayer_DestroyAll();
  EXPECT_TRUE(UILayer_All().empty());
  EXPECT_EQ(Layer_FindLayer(&room, roomLayer), nullptr);
  // The root is included although scripts may not delete it while its layer lives. Now it must
  // answer as already deleted, which shows that the layer's protection went with it.
  for (int32_t n : {root, panel}) {
    Raised().clear();
    Call("flexpanel_delete_node", {Node(n)});
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0], "Flexpanel node has already been deleted");
  }
}

TEST_F(UILayerTest, WiringFillsTheSeamsAndTheLayerHooksReachTheUILayers) {
  ModuleWiring_UILayers();
  EXPECT_EQ(Run_RoomSequenceHooks().uiLayersRoomStart, UILayer_AttachAll);
  EXPECT_EQ(Run_RoomSequenceHooks().uiLayersRestart, UILayer_RecreateAll);
  EXPECT_EQ(EndGame_Steps().uiLayersEnd, UILayer_DestroyAll);
  EXPECT_NE(Shutdown_Steps().flexPanels, nullptr);
  EXPECT_NE(Room_RenderHooks().uiLayoutAll, nullptr);

  const int32_t spr = MakeSprite(10, 10);
  UILayer* l = LayerWith((R"({"nodes":[{"width":20,"height":20,"layerElements":[{"type":"Sprite","spriteIndex":)" +
                          std::to_string(spr) + R"(}]}]})")
                             .c_str());
  l->Attach(1);
  // A first layout gives the element a position at 0, from which the moves made through the hooks
  // can be counted.
  l->Layout({0, 0, 100, 100}, kLayerKindUIGui);
  const LayerUIHooks& hooks = Layer_UIHooks();
  RValue node{};
  // The lookup goes by the layer's name, which the helper sets to "hud". An unknown name answers
  // false and raises nothing to the caller.
  ASSERT_TRUE(hooks.flexpanelNode("hud", &node));
  EXPECT_EQ(Index(node), FlexNode_GetIndex(l->node));
  EXPECT_FALSE(hooks.flexpanelNode("nothing", &node));

  // layer_x on the UI layer's room layer moves the whole layout.
  CLayer* rl = l->RoomLayer();
  // False picks the x axis. The hook has to place the elements again itself, as the sprite is
  // expected at 12 with no layout call in between.
  hooks.setOffset(rl, false, 12);
  float x = 0, y = 0;
  ASSERT_TRUE(hooks.getOffset(rl, &x, &y));
  EXPECT_FLOAT_EQ(x, 12);
  UILayerElement* e = FlexNode_Context(l->node->Child(0))->uiObject->elements[0].get();
  auto* re = static_cast<LayerSpriteElement*>(e->RoomElement());
  EXPECT_FLOAT_EQ(re->x, 12);
  // layer_sprite_x on its element moves the element's offset so it lands there.
  ASSERT_TRUE(hooks.moveElement(re, false, 30));
  EXPECT_FLOAT_EQ(re->x, 30);
  // The target is a room position, so the part that comes from the layer is taken off first: 30 -
  // 12 = 18. Storing 30 would put the sprite at 42 on the next layout.
  EXPECT_FLOAT_EQ(static_cast<UILayerSpriteGraphic*>(e)->offsetX, 18);
  // The hooks are shared by the whole program, so they are emptied again to keep later tests from
  // reaching into UI layers.
  Layer_SetUIHooks(LayerUIHooks{});
}

TEST_F(UILayerTest, AnInstanceOfAMissingObjectIsSkippedWithAMessage) {
  CLayer* layer = Layer_CreateLayer(&room, 0, "ui", kLayerKindUIGui);
  UILayerInstance e;
  // No object with this index is loaded. Attaching must then leave both ids at -1 and only log it,
  // so that one bad element does not stop the rest of a layer.
  e.object = 99;
  e.Attach(layer, true);
  EXPECT_EQ(e.elementId, -1);
  EXPECT_EQ(e.madeInstanceId, -1);
  EXPECT_TRUE(debug.Has("object 99 skipped"));
  EXPECT_TRUE(Raised().empty());
  e.Place({0, 0, 9, 9}, {0, 0, 9, 9}, false);  // nothing to place
  flex::Node* n = FlexNode_Create(nullptr);
  // Without an instance there is no image to take a size from, so the element adds nothing to the
  // width of its leaf.
  EXPECT_EQ(e.Measure(n, 10, 10).width, 0);
}

}  // namespace
