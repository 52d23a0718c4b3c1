// Sequence element drawing on the software device: the frame a graphic track
// shows, which node each track uses, colour and alpha, clip masks (their
// render states put back, a second sequence left unclipped) and nine-slice
// sprites stretched to the node's size.
#include <cmath>
#include <string>
#include <vector>

#include "rooms/layer_pool.h"
#include "rooms/view_fixture.h"
#include "sequence_fixture.h"
#include "sequences/sequence_draw.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"
#include "drawing/nine_slice.h"
#include "drawing/text_layout.h"

using namespace viewtest;

namespace {

// ---------------------------------------------------------------- frames

TEST(SequenceDrawFrame, FramesFollowIndexSpeedAndWrap) {
  struct Case {
    uint8_t overrides;
    float imageIndex;
    float imageSpeed;
    float framesOnKey;
    float speedFactor;
    float t;
    int32_t want;
  };
  const Case cases[] = {
      {0, 0, 1, -1, 1, 6, 2},                         // 6 frames into a key on 4 frames
      {0, 0, 1, -1, 1, -1, 3},                        // a position of -1 counts back from the end
      {0, 0, 1, -1, 0.5f, 7, 3},                      // half speed: frame 3.5 -> 3
      {kNodeOverrideImageIndex, 10, 1, -1, 1, 0, 3},  // image index held to the last frame
      {kNodeOverrideImageIndex, -2, 1, -1, 1, 5, 0},  // and to the first
      {kNodeOverrideImageSpeed, 0, 2, -1, 1, 3, 2},   // a script's speed scales the time: 6 -> 2
      {kNodeOverrideImageSpeed, 0, 2, 5, 1, 3, 1},    // a speed track's own count of frames: 5 -> 1
  };
  for (const Case& c : cases) {
    TrackEvalNode node;
    node.overrides = c.overrides;
    node.imageIndex = c.imageIndex;
    node.imageSpeed = c.imageSpeed;
    node.framesOnKey = c.framesOnKey;
    EXPECT_EQ(SequenceDraw_GraphicFrame(&node, 4, c.speedFactor, c.t), c.want) << c.t << " " << int(c.overrides);
  }
  TrackEvalNode node;
  EXPECT_EQ(SequenceDraw_GraphicFrame(&node, 1, 1, 9), 0);
}

// ------------------------------------------------------------- drawings

class SequenceDraw : public ViewTest {
 protected:
  void SetUp() override {
    SequenceTests_EnsureWorld();
    ViewTest::SetUp();
    Layer_InitPools();
    live = std::make_unique<CRoom>();
    Room_Table().current = live.get();
    layer = Layer_CreateLayer(live.get(), 0, "Sequences", kLayerKindRoom);
  }
  void TearDown() override {
    Text_Shutdown();  // the built-in font's texture goes with the device
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    ViewTest::TearDown();
  }

  static CSequence* NewSequence() {
    CSequence* s = SequenceManager::CreateSequence();
    s->length = 10;
    s->playbackSpeed = 30;
    return s;
  }
  static CSequenceBaseTrack* Add(QZObjectBase* parent, int32_t type) {
    CSequenceBaseTrack* t = Track_Create(type);
    if (parent->kind == kObjKindSequence) static_cast<CSequence*>(parent)->AddTrack(t, true);
    else static_cast<CSequenceBaseTrack*>(parent)->AddSubTrack(t, true);
    return t;
  }
  // A graphic track showing the sprite for the whole sequence, at (x, y).
  static CSequenceBaseTrack* Graphic(QZObjectBase* parent, int32_t sprite, float x = 0, float y = 0) {
    CSequenceBaseTrack* g = Add(parent, kTrackGraphic);
    auto* key = new CGraphicTrackKey();
    key->spriteIndex = sprite;
    g->store->AddKeyframe(0, 10, false, false, {{0, key}});
    if (x != 0 || y != 0) Pair(g, kParamPosition, x, y);
    return g;
  }
  // A two-channel parameter track holding (a, b).
  static void Pair(CSequenceBaseTrack* parent, int32_t kind, float a, float b) {
    CSequenceBaseTrack* t = Add(parent, kTrackReal);
    t->parameterKind = kind;
    auto* ka = new CRealTrackKey();
    ka->value = a;
    auto* kb = new CRealTrackKey();
    kb->value = b;
    t->store->AddKeyframe(0, 10, false, false, {{0, ka}, {1, kb}});
  }
  LayerSequenceElement* Place(CSequence* s) {
    auto* e = Layer_Take<LayerSequenceElement>();
    e->id = Layer_NextElementId();
    e->sequenceIndex = s->id;
    live->AddElementToLayer(layer, e);
    live->sequenceElements.push_back(e->id);
    e->instanceId = Sequence_CreateElementInstance(e);
    // Drawing evaluates an instance whose element changed since its last update.
    SequenceManager::GetInstance(e->instanceId)->elementChanged |= kElementChangedHead;
    return e;
  }
  void Draw(LayerSequenceElement* e) {
    VisibleRect rect{0, 0, float(kW), float(kH)};
    Layer_DrawSequenceElement(rect, layer, e);
    VertexBuilder_Flush();
  }
  // A w x h sprite of one colour whose pixels outside the circle inscribed in
  // it are clear (the circle holds the pixels whose centre lies inside).
  static int32_t Circle(int size, uint32_t colour) {
    std::vector<uint8_t> px;
    const float r = size / 2.0f;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const float dx = x + 0.5f - r, dy = y + 0.5f - r;
        const uint32_t c = dx * dx + dy * dy < r * r ? colour : 0u;
        px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
      }
    const int32_t index = Sprite_CreateNew(nullptr);
    Sprite_Get(index)->LoadFromPixels(px.data(), size, size, 1, COLLISION_PRECISE, false, false, 0, 0, true);
    return index;
  }
  uint32_t Pixel(int x, int y) {
    VertexBuilder_Flush();
    auto block = GR_D3D_ReadScreenPixels(x, y, 1, 1, nullptr);
    uint32_t c = 0;
    if (block) std::memcpy(&c, block.get(), 4);
    return c;
  }

  CLayer* layer = nullptr;
};

// A circle mask over a rectangle shows the rectangle only inside the circle;
// a second sequence drawn afterwards is not clipped; the stencil, the GPU
// state stack and the clip count are back where they were.
TEST_F(SequenceDraw, AClipMaskShowsItsSubjectOnlyInsideTheMask) {
  const int32_t circle = Circle(16, kWhite);
  const int32_t rect = Solid(32, 12, kRed);
  const int32_t block = Solid(4, 4, kGreen);
  CSequence* masked = NewSequence();
  CSequenceBaseTrack* clip = Add(masked, kTrackClipMask);
  Graphic(Add(clip, kTrackClipMaskMask), circle, 8, 8);
  Graphic(Add(clip, kTrackClipMaskSubject), rect, 0, 10);
  CSequence* plain = NewSequence();
  Graphic(plain, block, 40, 10);
  LayerSequenceElement* a = Place(masked);
  LayerSequenceElement* b = Place(plain);

  const uint32_t ids[] = {RS_STENCILREF, RS_STENCILENABLE, RS_STENCILFUNC, RS_STENCILPASS,
                          RS_COLORWRITEENABLE, RS_ZWRITEENABLE, RS_ALPHATESTENABLE, RS_ALPHAREF, RS_ALPHAFUNC};
  std::vector<uint32_t> before;
  for (uint32_t id : ids) before.push_back(RenderState().GetState(id));
  const int depth = RenderState().Depth();
  Draw(a);
  std::vector<uint32_t> after;
  for (uint32_t id : ids) after.push_back(RenderState().GetState(id));
  EXPECT_EQ(after, before);
  EXPECT_EQ(RenderState().Depth(), depth);
  EXPECT_EQ(SequenceDraw_ClipMaskDepth(), 0);
  Draw(b);

  // Worked out by hand: the circle covers (8..24, 8..24), the rectangle rows
  // 10..22 from x 0 to 32; red where a pixel centre is inside the circle.
  std::vector<std::string> want(kH, std::string(kW, '.'));
  for (int y = 10; y < 22; ++y)
    for (int x = 8; x < 24; ++x) {
      const float dx = x - 8 + 0.5f - 8, dy = y - 8 + 0.5f - 8;
      if (dx * dx + dy * dy < 64) want[y][x] = 'R';
    }
  for (int y = 10; y < 14; ++y)
    for (int x = 40; x < 44; ++x) want[y][x] = 'G';
  std::vector<std::string> got = Screen();
  std::string all;
  for (const std::string& r : got) all += r + "\n";
  EXPECT_EQ(got, want) << all;
}

// A nine-slice sprite on a track scaled by 2 in x is stretched to twice its
// width with borders of their own size.
TEST_F(SequenceDraw, ANineSliceSpriteStretchesToTheNodeSize) {
  // 8 x 4: a 2-pixel blue border left and right around a red centre.
  std::vector<uint8_t> px;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint32_t c = x < 2 || x >= 6 ? kBlue : kRed;
      px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
    }
  const int32_t sprite = Sprite_CreateNew(nullptr);
  Sprite_Get(sprite)->LoadFromPixels(px.data(), 8, 4, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  auto slices = std::make_shared<CNineSliceData>();
  slices->left = slices->right = 2;
  slices->enabled = true;
  Sprite_SetNineSlice(Sprite_Get(sprite), slices);
  CSequence* s = NewSequence();
  CSequenceBaseTrack* g = Graphic(s, sprite, 4, 4);
  Pair(g, kParamScale, 2, 1);
  Draw(Place(s));
  // By hand: x 4..20, y 4..8; blue 4..6 and 18..20, red between.
  std::vector<std::string> want(kH, std::string(kW, '.'));
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 20; ++x) want[y][x] = x < 6 || x >= 18 ? 'B' : 'R';
  std::vector<std::string> got = Screen();
  std::string all;
  for (const std::string& r : got) all += r + "\n";
  EXPECT_EQ(got, want) << all;
}

// An invisible track still takes its node; a disabled one has none.
TEST_F(SequenceDraw, InvisibleTracksTakeANodeAndDisabledOnesDoNot) {
  const int32_t red = Solid(2, 2, kRed), green = Solid(2, 2, kGreen), blue = Solid(2, 2, kBlue);
  CSequence* s = NewSequence();
  CSequenceBaseTrack* hidden = Graphic(s, red, 2, 2);
  hidden->SetTag(std::make_unique<TrackTag>(kTagInvisible));
  CSequenceBaseTrack* off = Graphic(s, blue, 30, 2);
  off->SetTag(std::make_unique<TrackTag>(kTagDisable));
  Graphic(s, green, 10, 2);
  Draw(Place(s));
  EXPECT_EQ(Pixel(2, 2), kBlack);   // the invisible track draws nothing
  EXPECT_EQ(Pixel(30, 2), kBlack);  // nor does the disabled one
  EXPECT_EQ(Pixel(10, 2), kGreen);  // the visible one uses its own node
}

// A text track draws its key's text at the origin of the track's space: the
// node's position places it; a key without text draws nothing.
TEST_F(SequenceDraw, TextTracksDrawTheirKeyTextWhereTheNodePlacesIt) {
  CSequence* s = NewSequence();
  CSequenceBaseTrack* t = Add(s, kTrackText);
  auto* key = new CTextTrackKey();
  key->text = "W";
  t->store->AddKeyframe(0, 5, false, false, {{0, key}});
  t->store->AddKeyframe(5, 5, false, false, {{0, new CTextTrackKey()}});
  Pair(t, kParamPosition, 20, 4);
  LayerSequenceElement* e = Place(s);
  Draw(e);
  std::vector<std::string> rows = Screen();
  int left = kW, top = kH, ink = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (rows[y][x] != '.') left = std::min(left, x), top = std::min(top, y), ++ink;
  EXPECT_GT(ink, 0);
  EXPECT_GE(left, 20);
  EXPECT_LT(left, 24);
  EXPECT_GE(top, 4);
  // At frame 6 the key has no text.
  VertexBuilder_Flush();
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  CSequenceInstance* si = SequenceManager::GetInstance(e->instanceId);
  si->headPosition = si->previousHeadPosition = 6;
  si->elementChanged |= kElementChangedHeadPosition;
  Draw(e);
  EXPECT_EQ(Screen(), std::vector<std::string>(kH, std::string(kW, '.')));
}

// Element alpha 0.5 with a multiply alpha of 1 and an add alpha of 0.25.
TEST_F(SequenceDraw, AlphaIsTheNodeColourSumTimesTheElementAlpha) {
  const int32_t white = Solid(4, 4, kWhite);
  CSequence* s = NewSequence();
  Graphic(s, white, 4, 4);
  LayerSequenceElement* e = Place(s);
  e->alpha = 0.5f;
  CSequenceInstance* si = SequenceManager::GetInstance(e->instanceId);
  SequenceManager::UpdateInstance(e, true);
  ASSERT_NE(si->rootNode, nullptr);
  si->rootNode->colourAdd[3] = 0.25f;
  Draw(e);
  const uint32_t c = Pixel(5, 5);
  const int channel = int(c & 0xFF);
  EXPECT_NEAR(channel, 255 * 0.625, 1.0) << std::hex << c;
  EXPECT_EQ(c & 0xFF, (c >> 8) & 0xFF);
}

}  // namespace
