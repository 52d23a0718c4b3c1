// The UILR reader over chunks the packer writes and chunks made by hand:
// element numbering, styles and units, the layer record, restarts, and the
// refusals of a damaged or hostile chunk.
#include <cstring>

#include "packer/description.h"
#include "packer/uilayer_chunk.h"
#include "sequences/packed_chunk.h"
#include "uilayers_fixture.h"

namespace {

using namespace packer;
using namespace vd::uilayer;

// Two routes feed the reader: PackLayers goes through the packer, so both sides must agree on the
// format, while the hand-made images further down hold offsets and counts chosen to be wrong. The
// base fixture empties layers, nodes and captured messages between tests, so absolute counts can
// be checked.
class UilrChunk : public uitest::UITest {
 protected:
  seqtest::Packed PackLayers(const std::vector<UILayerDesc>& layers) {
    // ASSERT_TRUE returns from the lambda only, so a failed add marks the test as failed but the
    // calling test still runs on.
    return seqtest::Pack([&](DataFile& f) { ASSERT_TRUE(Chunk_AddUILayers(f, layers)); });
  }
  // Type 5 becomes an element in its parent's list, not a flex node, so it never shows up in
  // ChildCount().
  static UINodeDesc Sprite(int32_t index) {
    UINodeDesc n;
    n.type = 5;
    n.index = index;
    return n;
  }
  // Type 1 becomes a flex node with a container of its own; elements among the children land in
  // that container.
  static UINodeDesc Panel(std::vector<UINodeDesc> children) {
    UINodeDesc n;
    n.type = 1;
    n.children = std::move(children);
    return n;
  }
  // Gives the orders as the container stores them, unsorted, so a comparison checks the sequence
  // as well as the numbers.
  static std::vector<int32_t> Orders(UILayerContainer* c) {
    std::vector<int32_t> out;
    for (auto& e : c->elements) out.push_back(e->order);
    return out;
  }
  // Goes from a flex node to its container by way of the node's context, which is not checked for
  // null.
  static UILayerContainer* UI(flex::Node* n) { return FlexNode_Context(n)->uiObject; }
};

// One counter runs through a whole layer and panels take no number: the first panel's sprite gets
// 10, the text 20 and the second panel's sprite 30. The next layer starts again at 10.
TEST_F(UilrChunk, ElementsAreNumberedByTensInReadingOrderPerLayer) {
  UINodeDesc text;
  text.type = 6;
  text.text = "score";
  UILayerDesc first;
  first.name = "hud";
  first.children = {Panel({Sprite(0)}), text, Panel({Sprite(1)})};
  UILayerDesc second;
  second.name = "menu";
  second.space = 2;
  second.visible = false;
  second.children = {Panel({Sprite(2)})};
  UILayerDesc gap;
  // An absent layer builds nothing and prints nothing, so "menu" ends up at index 1, not 2.
  gap.present = false;
  seqtest::Packed p = PackLayers({first, gap, second});
  ASSERT_TRUE(UILayer_ReadChunk(p.Chunk("UILR")));
  ASSERT_EQ(UILayer_All().size(), 2u);
  UILayer* hud = UILayer_All()[0];
  // Child(1) is the second panel although it is the third item described, because the text between
  // them has no node.
  EXPECT_EQ(Orders(UI(hud->node->Child(0))), std::vector<int32_t>{10});
  EXPECT_EQ(Orders(hud), std::vector<int32_t>{20});
  EXPECT_EQ(Orders(UI(hud->node->Child(1))), std::vector<int32_t>{30});
  EXPECT_EQ(static_cast<UILayerTextItem*>(hud->elements[0].get())->text, "score");
  UILayer* menu = UILayer_All()[1];
  EXPECT_EQ(Orders(UI(menu->node->Child(0))), std::vector<int32_t>{10});
  EXPECT_EQ(menu->name, "menu");
  EXPECT_EQ(menu->space, 2);
  EXPECT_FALSE(menu->visible);
  EXPECT_EQ(FlexNode_Context(menu->node)->name, "menu");
  EXPECT_TRUE(debug.lines.empty());

  // A restart builds the same layers again from the remembered body.
  UILayer_DestroyAll();
  UILayer_RecreateAll();
  ASSERT_EQ(UILayer_All().size(), 2u);
  EXPECT_EQ(Orders(UI(UILayer_All()[0]->node->Child(1))), std::vector<int32_t>{30});
}

// Value pairs are {number, unit}, where unit 2 arrives as percent and 3 as auto. In sizes and
// limits index 0 is the width and 1 the height; padding entry 0 reaches the left edge and entry 3
// the bottom.
TEST_F(UilrChunk, PanelStylesAndUnitsReachTheNodes) {
  UINodeDesc panel = Panel({});
  panel.name = "bar";
  panel.width = {0, 3};
  panel.height = {25, 2};
  panel.minWidth = {0, 3};  // auto does not exist for limits
  panel.maxHeight = {40, 1};
  panel.left = {3, 1};
  panel.marginTop = {0, 3};
  panel.grow = 2;
  panel.shrink = 1;
  panel.clip = true;
  panel.positionType = 2;
  panel.alignSelf = 2;
  panel.style.flexDirection = 2;
  panel.style.columnGap = 6;
  panel.style.padding[0] = {4, 1};
  panel.style.padding[3] = {10, 2};
  panel.style.justifyContent = 3;
  UINodeDesc unnamed = Panel({});
  UILayerDesc layer;
  layer.name = "hud";
  layer.style.direction = 2;
  layer.style.alignItems = 2;
  layer.children = {panel, unnamed};
  seqtest::Packed p = PackLayers({layer});
  UILayer_ReadChunk(p.Chunk("UILR"));
  ASSERT_EQ(UILayer_All().size(), 1u);
  UILayer* l = UILayer_All()[0];
  // The direction is kept on the layer itself, while the other style values go to its node.
  EXPECT_EQ(l->direction, flex::kRTL);
  EXPECT_EQ(l->node->style.alignItems, flex::kAlignCenter);
  flex::Node* n = l->node->Child(0);
  const flex::Style& s = n->style;
  EXPECT_EQ(s.size[0].unit, flex::kUnitAuto);
  EXPECT_EQ(s.size[1].unit, flex::kUnitPercent);
  EXPECT_EQ(s.minSize[0].unit, flex::kUnitUndefined);
  EXPECT_EQ(s.maxSize[1].value, 40);
  EXPECT_EQ(s.position[flex::kEdgeLeft].value, 3);
  EXPECT_EQ(s.margin[flex::kEdgeTop].unit, flex::kUnitAuto);
  EXPECT_EQ(s.flexGrow, 2);
  EXPECT_EQ(s.flexShrink, 1);
  EXPECT_EQ(s.positionType, flex::kAbsolute);
  EXPECT_EQ(s.alignSelf, flex::kAlignCenter);
  EXPECT_EQ(s.flexDirection, flex::kRow);
  EXPECT_EQ(s.gap[flex::kGutterColumn], 6);
  EXPECT_EQ(s.padding[flex::kEdgeLeft].value, 4);
  EXPECT_EQ(s.padding[flex::kEdgeBottom].unit, flex::kUnitPercent);
  EXPECT_EQ(s.justifyContent, flex::kJustifySpaceBetween);
  EXPECT_TRUE(UI(n)->clip);
  EXPECT_EQ(FlexNode_Context(n)->name, "bar");
  // A panel without a name is marked as having none.
  EXPECT_FALSE(FlexNode_Context(l->node->Child(1))->hasName);
}

// Two outcomes are told apart: an unknown node type drops the whole node, while a bad value drops
// only itself, leaving the node or element with its default.
TEST_F(UilrChunk, UnexpectedTypesAndBadValuesAreSkippedWithAMessage) {
  UINodeDesc odd;
  odd.type = 2;
  UINodeDesc badStyle = Panel({Sprite(0)});
  badStyle.style.flexDirection = 7;
  badStyle.alignSelf = 44;
  UINodeDesc badAnchor = Sprite(0);
  badAnchor.flex.anchor = 12;
  UILayerDesc layer;
  layer.name = "hud";
  layer.children = {odd, badStyle, badAnchor};
  seqtest::Packed p = PackLayers({layer});
  UILayer_ReadChunk(p.Chunk("UILR"));
  ASSERT_EQ(UILayer_All().size(), 1u);
  UILayer* l = UILayer_All()[0];
  EXPECT_TRUE(debug.Has("Unexpected node type 2 in UILR chunk\n"));
  EXPECT_TRUE(debug.Has("invalid flex direction 7"));
  EXPECT_TRUE(debug.Has("invalid align self 44"));
  EXPECT_TRUE(debug.Has("invalid anchor 12"));
  // Only badStyle made a node, so it is child 0 although it was described second. The one element
  // on the layer is badAnchor's sprite, since the other sprite belongs to the panel.
  ASSERT_EQ(l->node->ChildCount(), 1u);
  EXPECT_EQ(l->node->Child(0)->style.flexDirection, flex::kColumn);
  ASSERT_EQ(l->elements.size(), 1u);
  EXPECT_EQ(l->elements[0]->flex.anchor, 0);
}

// A hand-made image: a chunk body at offset 8, nodes after it.
struct Image {
  // The eight leading bytes stand where a tag and length would be, so the first Put returns 8.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
  // Appends words in the machine's byte order and returns the offset of the first, counted from
  // the start of the image, which is how nodes refer to each other.
  uint32_t Put(std::initializer_list<uint32_t> words) {
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    for (uint32_t w : words) {
      uint8_t b[4];
      std::memcpy(b, &w, 4);
      bytes.insert(bytes.end(), b, b + 4);
    }
    return at;
  }
  // Overwrites a word already put; this is how an offset to something appended later, or to the
  // node itself, gets filled in.
  void Set(uint32_t at, uint32_t w) { std::memcpy(&bytes[at], &w, 4); }
  // The view points into bytes, so take it after the last Put, which may move the storage. The
  // body can be much smaller than the image: nodes may lie outside the body but not outside the
  // image.
  ChunkView View(uint32_t bodyAt, uint32_t bodySize) {
    return ChunkView{Chunk_Tag("UILR"), bytes.data() + bodyAt, bodySize, bytes.data(),
                     static_cast<uint32_t>(bytes.size())};
  }
};

TEST_F(UilrChunk, HostileChunksAreCutWithoutHarm) {
  Image im;
  const uint32_t body = im.Put({1, 0});        // one layer, offset patched below
  const uint32_t name = im.Put({0x00647568});  // "hud"
  const uint32_t layerProps = im.Put({name, 1, 1, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint32_t> panelProps(50, 0);
  // Taken before the first word goes in, so it is the start of the block that both panels share.
  const uint32_t props = static_cast<uint32_t>(im.bytes.size());
  for (uint32_t w : panelProps) im.Put({w});
  // Panel A lists: itself (a cycle), an offset outside the file, panel B.
  const uint32_t a = im.Put({1, props, 3, 0, 0xFFFFFF00u, 0});
  const uint32_t b = im.Put({1, props, 1, a});  // B leads back to A
  im.Set(a + 12, a);
  im.Set(a + 20, b);
  const uint32_t layer = im.Put({0, layerProps, 2, a, 0});
  im.Set(body + 4, layer);
  UILayer_ReadChunk(im.View(body, 8));
  ASSERT_EQ(UILayer_All().size(), 1u);
  flex::Node* root = UILayer_All()[0]->node;
  ASSERT_EQ(root->ChildCount(), 1u);           // A
  ASSERT_EQ(root->Child(0)->ChildCount(), 1u);  // B; A's self-reference cut
  // B's only entry is A, its parent, so the check must cover the whole chain of ancestors and not
  // just the node itself.
  EXPECT_EQ(root->Child(0)->Child(0)->ChildCount(), 0u);
  EXPECT_TRUE(debug.Has("leads back to one of its ancestors"));
  EXPECT_TRUE(debug.Has("lies outside the file"));

  // A count beyond the chunk builds nothing; a properties offset outside
  // the file skips the layer.
  UILayer_DestroyAll();
  // Without this the messages of the first read would satisfy the check below.
  debug.lines.clear();
  // At four bytes an offset, 0x40000000 entries come to 2^32 bytes, which is 0 in 32 bits; a size
  // check done in 32 bits would let the count pass. The 8-byte body has room for one offset.
  im.Set(body, 0x40000000u);
  UILayer_ReadChunk(im.View(body, 8));
  EXPECT_TRUE(UILayer_All().empty());
  EXPECT_FALSE(debug.lines.empty());
  // The count is made valid again so that the reader gets as far as the layer and the properties
  // offset is the only fault. That offset is 16 short of 2^32, so adding a record length in 32
  // bits would wrap round to a small number.
  im.Set(body, 1);
  im.Set(layer + 4, 0xFFFFFFF0u);
  UILayer_ReadChunk(im.View(body, 8));
  EXPECT_TRUE(UILayer_All().empty());
}

// No node here leads back to an ancestor, so the cycle check cannot stop the growth; only the
// budget does.
TEST_F(UilrChunk, SharedChildrenCannotMultiplyPastWhatTheFileHolds) {
  // Each panel lists the next one twice: 2^40 paths, far more than the file
  // could describe; the reader stops at its node budget.
  Image im;
  const uint32_t body = im.Put({1, 0});
  const uint32_t layerProps = im.Put({0, 1, 1, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const uint32_t props = static_cast<uint32_t>(im.bytes.size());
  for (int i = 0; i < 50; ++i) im.Put({0});
  uint32_t next = im.Put({1, props, 0});
  // Both entries name the node made in the previous pass, so each pass adds 20 bytes to the file
  // but doubles the paths below.
  for (int i = 0; i < 40; ++i) next = im.Put({1, props, 2, next, next});
  const uint32_t layer = im.Put({0, layerProps, 1, next});
  im.Set(body + 4, layer);
  UILayer_ReadChunk(im.View(body, 8));
  ASSERT_EQ(UILayer_All().size(), 1u);
  // The smallest node is three words, 12 bytes. The image is 1120 bytes, so the limit is 1120 / 12
  // = 93, plus 1: 94 nodes.
  EXPECT_LE(FlexNode_Count(), static_cast<int32_t>(im.bytes.size() / 12 + 1));
  EXPECT_TRUE(debug.Has("beyond what the file can hold"));
}

TEST_F(UilrChunk, DescriptionLinesBuildTheLayersTheReaderSees) {
  // A panel's first number is its own depth, so "uipanel 2" goes inside the "uipanel 1" above it.
  // A sprite's first number is the depth of its holder, 0 being the layer, and its second is the
  // sprite index.
  const char* text =
      "uilayer hud 1 direction=row gap=10 padding=4\n"
      "uipanel 1 grow=1 width=50% name=left\n"
      "uipanel 2 height=auto clip=1\n"
      "uisprite 2 0 stretch=both anchor=4 keepaspect=1 x=-3\n"
      "uisprite 0 1\n"
      "uilayer menu 2 hidden\n"
      "chunk GEN8\n"
      "chunk UILR\n"
      "chunk STRG\n";
  packer::DataFile file;
  std::string error;
  ASSERT_TRUE(packer::Description_Parse(text, "", &file, &error)) << error;
  packer::PackResult r = file.Build();
  ASSERT_TRUE(r.Ok()) << r.error;
  seqtest::Packed p{std::move(r.image)};
  UILayer_ReadChunk(p.Chunk("UILR"));
  ASSERT_EQ(UILayer_All().size(), 2u);
  UILayer* hud = UILayer_All()[0];
  EXPECT_EQ(hud->node->style.flexDirection, flex::kRow);
  EXPECT_EQ(hud->node->style.gap[flex::kGutterColumn], 10);
  EXPECT_EQ(hud->node->style.padding[flex::kEdgeTop].value, 4);
  ASSERT_EQ(hud->node->ChildCount(), 1u);
  flex::Node* left = hud->node->Child(0);
  EXPECT_EQ(FlexNode_Context(left)->name, "left");
  EXPECT_EQ(left->style.size[0].unit, flex::kUnitPercent);
  EXPECT_EQ(left->style.flexGrow, 1);
  ASSERT_EQ(left->ChildCount(), 1u);
  UILayerContainer* inner = UI(left->Child(0));
  EXPECT_TRUE(inner->clip);
  EXPECT_EQ(left->Child(0)->style.size[1].unit, flex::kUnitAuto);
  ASSERT_EQ(inner->elements.size(), 1u);
  // The cast is unchecked; it holds because the line for this panel's only element is a uisprite.
  auto* s = static_cast<UILayerSpriteGraphic*>(inner->elements[0].get());
  EXPECT_TRUE(s->flex.stretchWidth && s->flex.stretchHeight && s->flex.keepAspect);
  EXPECT_EQ(s->flex.anchor, 4);
  EXPECT_EQ(s->offsetX, -3);
  ASSERT_EQ(hud->elements.size(), 1u);
  EXPECT_EQ(static_cast<UILayerSpriteGraphic*>(hud->elements[0].get())->sprite, 1);
  EXPECT_FALSE(UILayer_All()[1]->visible);
  EXPECT_EQ(UILayer_All()[1]->space, 2);

  // In turn: a panel with no layer, a panel that skips depth 1, an unknown stretch word, a width
  // that is no number and a layer space that is no number. Each must fail the parse, not be
  // skipped with a message as the chunk reader does.
  for (const char* bad : {"uipanel 1\n", "uilayer hud 1\nuipanel 2\n", "uilayer hud 1\nuisprite 0 0 stretch=diagonal\n",
                          "uilayer hud 1\nuipanel 1 width=wide\n", "uilayer hud x\n"}) {
    packer::DataFile f;
    EXPECT_FALSE(packer::Description_Parse(bad, "", &f, &error)) << bad;
  }
}

}  // namespace
