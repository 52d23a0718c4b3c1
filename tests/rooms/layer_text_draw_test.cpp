// Text items and text in a frame on the software device: placement by origin
// anchor and position (never by the layer's offsets), clipping of wrapping
// text that overflows its frame, and the render states and draw colour left
// as they were.
#include "drawing/draw_state.h"
#include "drawing/text_layout.h"
#include "rooms/layer_pool.h"
#include "view_fixture.h"

using namespace viewtest;

namespace {

struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // right and bottom exclusive
  bool Empty() const { return right < 0; }
};

class TextDrawTest : public ViewTest {
 protected:
  void TearDown() override {
    Layer_SetDrawHooks(LayerDrawHooks{});
    Text_Shutdown();  // the built-in font's texture goes with the device
    ViewTest::TearDown();
  }
  // The box of every pixel that is not black.
  Box Ink() {
    Box b;
    std::vector<std::string> rows = Screen();
    for (int y = 0; y < int(rows.size()); ++y)
      for (int x = 0; x < int(rows[y].size()); ++x)
        if (rows[y][x] != '.') {
          b.left = std::min(b.left, x), b.top = std::min(b.top, y);
          b.right = std::max(b.right, x + 1), b.bottom = std::max(b.bottom, y + 1);
        }
    return b;
  }
  static void ClearColour() {
    VertexBuilder_Flush();
    GR_D3D_Clear(kBlack, 1.0f, 0, 1);
  }
  static void Draw(const char* text, float w, float h, bool wrap) {
    Text_DrawInFrame(text, -1, 0xFFFFFF, 1.0f, w, h, 0, wrap, 0, 0, 0, 0, nullptr);
    VertexBuilder_Flush();
  }
  static void Measure(const char* text, float* w, float* h) { GR_Text_MeasureWithFont(text, -1, 0, 0, 0, w, h); }
  static std::vector<std::string> Masked(std::vector<std::string> rows, int w, int h) {
    for (int y = 0; y < int(rows.size()); ++y)
      for (int x = 0; x < int(rows[y].size()); ++x)
        if (x >= w || y >= h) rows[y][x] = '.';
    return rows;
  }
};

// A word wider than its frame cannot wrap: overflowing by 1 pixel it draws
// whole, by 3 it is cut at the frame's edge (one pixel past it, the mask's).
TEST_F(TextDrawTest, OnlyTextOverflowingByMoreThanTwoPixelsIsClipped) {
  float w = 0, h = 0;
  Measure("WWW", &w, &h);
  ASSERT_GT(w, 8);
  Draw("WWW", 200, 200, true);
  const std::vector<std::string> whole = Screen();
  ASSERT_NE(Masked(whole, int(w) - 2, kH), whole) << "the last columns must hold ink for this test";

  ClearColour();
  Draw("WWW", w - 1, h, true);
  EXPECT_EQ(Screen(), whole);

  ClearColour();
  Draw("WWW", w - 3, h, true);
  EXPECT_EQ(Screen(), Masked(whole, int(w) - 2, kH));

  ClearColour();
  Draw("WWW", 4, h, false);  // no wrap: never clipped
  EXPECT_EQ(Screen(), whole);
}

TEST_F(TextDrawTest, ClippingPutsTheStatesAndTheDrawColourBack) {
  const uint32_t ids[] = {RS_STENCILREF,       RS_STENCILENABLE, RS_STENCILFUNC, RS_STENCILPASS, RS_COLORWRITEENABLE,
                          RS_ZWRITEENABLE,     RS_ALPHATESTENABLE, RS_ALPHAREF,  RS_ALPHAFUNC};
  const uint32_t values[] = {9, 0, 8, 1, 15, 1, 0, 17, 7};
  for (int i = 0; i < 9; ++i) RenderState().SetState(ids[i], values[i]);
  GR_Draw_Set_Colour(0x123456);
  GR_Draw_Set_Alpha(0.5f);
  const uint32_t colour = GR_Draw_Get_Colour();
  Draw("WWW WWW WWW", 4, 4, true);
  EXPECT_FALSE(Ink().Empty());
  for (int i = 0; i < 9; ++i) EXPECT_EQ(RenderState().GetState(ids[i]), values[i]) << "state " << ids[i];
  EXPECT_EQ(GR_Draw_Get_Colour(), colour);
  EXPECT_EQ(GR_Draw_Get_AlphaByte(), colour >> 24);
}

// The first clip's pixels under its glyphs must not let the next clipped text
// through outside its own frame.
TEST_F(TextDrawTest, AClippedTextLeavesNothingForTheNextOne) {
  Draw("WWWWWW", 6, 100, true);
  ASSERT_FALSE(Ink().Empty());
  ClearColour();
  Draw("WWWWWW", 1, 100, true);
  const Box b = Ink();
  ASSERT_FALSE(b.Empty());
  EXPECT_LE(b.right, 2);
}

TEST_F(TextDrawTest, TextItemsArePlacedByAnchorAndPositionNotByTheLayerOffsets) {
  packer::RoomDesc r;
  r.name = "rm_text";
  r.width = kW, r.height = kH;
  packer::RoomLayerDesc l;
  l.name = "words", l.id = 1, l.type = 3, l.depth = 0;
  r.layers = {l};
  Enter({}, r);
  CLayer* layer = Layer_FindLayer(live.get(), 1);
  ASSERT_NE(layer, nullptr);
  layer->xoffset = 50, layer->yoffset = 20;
  LayerDrawHooks hooks;
  hooks.drawTextItem = Layer_DrawTextItem;
  Layer_SetDrawHooks(hooks);
  auto* t = Layer_Take<LayerTextItemElement>();
  t->id = Layer_NextElementId();
  live->AddElementToLayer(layer, t);
  t->text = "WW";
  float w = 0, h = 0;
  Measure("WW", &w, &h);

  // Anchor 8, no wrap: the measured text's bottom-right corner at (x, y).
  t->originAnchor = 8, t->x = 40, t->y = 20;
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  Box b = Ink();
  ASSERT_FALSE(b.Empty());
  EXPECT_LE(b.right, 40);
  EXPECT_LE(b.bottom, 20);
  EXPECT_GE(b.left, 40 - int(w));
  EXPECT_GE(b.top, 20 - int(h));
  EXPECT_GE(b.right, 40 - 3);

  // Anchor 4 with a wrapping 20 x 10 frame, doubled: scaled about the frame's
  // centre, which sits at (x, y).
  ClearColour();
  t->originAnchor = 4, t->wrap = true, t->frameWidth = 20, t->frameHeight = 10;
  t->xScale = 2, t->yScale = 2, t->x = 32, t->y = 16;
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  b = Ink();
  ASSERT_FALSE(b.Empty());
  EXPECT_GE(b.left, 32 - 20);
  EXPECT_LE(b.left, 32 - 20 + 2);
  EXPECT_GE(b.top, 16 - 10);
  EXPECT_LE(b.right, 32 + 20 + 2);
  EXPECT_LE(b.bottom, 16 + 10 + 2);
}

}  // namespace
