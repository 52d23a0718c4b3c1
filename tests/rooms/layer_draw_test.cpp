// The layer drawing pass and the draw-event passes: layer order by depth, the
// layer bracket around the elements, the forced depth, tile culling by the
// tile's own position, the Pre Draw clear, and the quick path of the event
// passes against the full walk.
#include "view_fixture.h"

using namespace viewtest;

namespace {

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

class LayerDrawTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    Log().clear();
    ASSERT_EQ(Solid(4, 4, kRed), 0);
    ASSERT_EQ(Solid(4, 4, kGreen), 1);
  }
  void TearDown() override {
    Layer_SetDrawHooks(LayerDrawHooks{});
    Room_SetWindowHooks(RoomWindowHooks{});
    ViewTest::TearDown();
  }
  static void Bracket() {
    LayerDrawHooks h;
    h.layerBegin = [](CLayer* l, int32_t type, int32_t subtype, bool script) {
      Log().push_back("begin " + l->name + " " + std::to_string(type) + "/" + std::to_string(subtype) +
                      (script ? " script" : ""));
    };
    h.layerEnd = [](CLayer* l, int32_t, int32_t, bool) { Log().push_back("end " + l->name); };
    Layer_SetDrawHooks(h);
  }
  static packer::RoomLayerDesc Layer(const char* name, int32_t id, int32_t type, int32_t depth) {
    packer::RoomLayerDesc l;
    l.name = name, l.id = id, l.type = type, l.depth = depth;
    return l;
  }
  static packer::ObjectDesc Object(const char* name, int32_t sprite, std::vector<packer::ObjectEventDesc> ev = {}) {
    packer::ObjectDesc o;
    o.name = name;
    o.sprite = sprite;
    o.events = std::move(ev);
    return o;
  }
  static packer::RoomInstanceDesc Inst(int32_t object, int32_t id, int x, int y) {
    packer::RoomInstanceDesc i;
    i.object = object, i.id = id, i.x = x, i.y = y;
    return i;
  }
  packer::RoomDesc Room() {
    packer::RoomDesc r;
    r.name = "rm_layers";
    r.width = kW, r.height = kH;
    return r;
  }
};

}  // namespace

TEST_F(LayerDrawTest, DeeperLayersFirstAndEachBracketedAroundItsElements) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc near = Layer("near", 1, 2, -100), far = Layer("far", 2, 2, 100);
  near.instanceIds = {100001};
  far.instanceIds = {100002};
  room.instances = {Inst(0, 100001, 0, 0), Inst(0, 100002, 8, 0)};
  room.layers = {near, far};
  Enter({Object("obj_draw", 0, {Ev(kEventDraw, kDrawNormal, 0)})}, room);
  Action(0) = [](CInstance* self) { Log().push_back("draw " + std::to_string(self->id)); };
  Bracket();
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  EXPECT_EQ(Log(), std::vector<std::string>({"begin far 8/0 script", "draw 100002", "end far",
                                             "begin near 8/0 script", "draw 100001", "end near"}));
}

TEST_F(LayerDrawTest, ForcedDepthReplacesEveryLayersDepth) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc l = Layer("inst", 1, 2, 250);
  l.instanceIds = {100001};
  room.instances = {Inst(0, 100001, 0, 0)};
  room.layers = {l};
  Enter({Object("obj_draw", 0, {Ev(kEventDraw, kDrawNormal, 0)})}, room);
  float seen = 0;
  Action(0) = [&](CInstance*) { seen = GR_GetDepth(); };
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  EXPECT_FLOAT_EQ(seen, 250);
  LayerDrawHooks h;
  h.forcedDepth = [](float* d) {
    *d = -7;
    return true;
  };
  Layer_SetDrawHooks(h);
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  EXPECT_FLOAT_EQ(seen, -7);
}

TEST_F(LayerDrawTest, TilesAreCulledByTheirOwnPositionNotTheLayerOffset) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc assets = Layer("assets", 1, 3, 0);
  assets.xoffset = -20;
  packer::RoomTileDesc inside, outside;
  inside.x = 30, inside.y = 0, inside.sprite = 0, inside.width = 4, inside.height = 4;  // overlaps the rect
  outside.x = 40, outside.y = 8, outside.sprite = 1, outside.width = 4, outside.height = 4;
  assets.tiles = {inside, outside};
  room.layers = {assets};
  Enter({Object("obj_none", -1)}, room);
  GR_D3D_SetDefaultView(0, 0, kW, kH, 0);
  Layer_DrawLayers(VisibleRect{0, 0, 32, 32}, kLayerMaskRoom);
  std::vector<std::string> s = Screen();
  EXPECT_EQ(s[1][11], 'R');  // own x 30 is inside: drawn at 10
  EXPECT_EQ(s[9][21], '.');  // own x 40 is outside: not drawn at 20
}

TEST_F(LayerDrawTest, PreDrawClearsToTheWindowColourJustBeforeTheFirstEvent) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc l = Layer("inst", 1, 2, 0);
  l.instanceIds = {100001};
  room.instances = {Inst(0, 100001, 0, 0)};
  room.layers = {l};
  Enter({Object("obj_pre", -1, {Ev(kEventDraw, kDrawPre, 0)})}, room);
  RoomWindowHooks w;
  w.windowColour = []() -> uint32_t { return 0x00FF00; };
  Room_SetWindowHooks(w);
  uint32_t before = 0;
  Action(0) = [&](CInstance*) {
    VertexBuilder_Flush();
    GR_D3D_GetScreenPixel(5, 5, &before);
  };
  EXPECT_TRUE(Room_PreDrawPass(VisibleRect{0, 0, kW, kH}, kEventDraw, kDrawPre, true));
  EXPECT_EQ(before, kGreen);
  // Without a Pre Draw event nothing clears.
  GR_D3D_Clear(kBlack, 1, 0, 1);
  EXPECT_FALSE(Room_PreDrawPass(VisibleRect{0, 0, kW, kH}, kEventDraw, kDrawPost, true));
  EXPECT_EQ(Screen()[5][5], '.');
}

TEST_F(LayerDrawTest, QuickPathBracketsOnlyTheSingleInstancesLayer) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc a = Layer("a", 1, 2, 10), b = Layer("b", 2, 2, 20);
  a.instanceIds = {100001};
  b.instanceIds = {100002};
  room.instances = {Inst(0, 100001, 0, 0), Inst(1, 100002, 0, 0)};
  room.layers = {a, b};
  Enter({Object("obj_gui", -1, {Ev(kEventDraw, kDrawGuiBegin, 0)}), Object("obj_plain", -1)}, room);
  Action(0) = [](CInstance* self) { Log().push_back("event " + std::to_string(self->id)); };
  Bracket();
  Room_DrawEventPass(VisibleRect{0, 0, kW, kH}, kEventDraw, kDrawGuiBegin, kLayerMaskRoom);
  EXPECT_EQ(Log(), std::vector<std::string>({"begin a 8/74", "event 100001", "end a"}));
  // With a layer script somewhere every visible layer is bracketed, scripts on.
  Log().clear();
  LayerDrawHooks h = Layer_DrawHooks();
  h.scriptHolderExists = []() { return true; };
  Layer_SetDrawHooks(h);
  Room_DrawEventPass(VisibleRect{0, 0, kW, kH}, kEventDraw, kDrawGuiBegin, kLayerMaskRoom);
  EXPECT_EQ(Log(), std::vector<std::string>({"begin b 8/74 script", "end b", "begin a 8/74 script", "event 100001",
                                             "end a"}));
  // No instance with the event: nothing at all.
  Log().clear();
  h.scriptHolderExists = nullptr;
  Layer_SetDrawHooks(h);
  Room_DrawEventPass(VisibleRect{0, 0, kW, kH}, kEventDraw, kDrawGuiEnd, kLayerMaskRoom);
  EXPECT_TRUE(Log().empty());
}

TEST_F(LayerDrawTest, HiddenLayersAndOtherSpacesAreSkipped) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc shown = Layer("shown", 1, 2, 10), hidden = Layer("hidden", 2, 2, 20);
  hidden.visible = false;
  shown.instanceIds = {100001};
  hidden.instanceIds = {100002};
  room.instances = {Inst(0, 100001, 0, 0), Inst(0, 100002, 0, 0)};
  room.layers = {shown, hidden};
  Enter({Object("obj_draw", 0, {Ev(kEventDraw, kDrawNormal, 0)})}, room);
  Action(0) = [](CInstance* self) { Log().push_back("draw " + std::to_string(self->id)); };
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskRoom);
  EXPECT_EQ(Log(), std::vector<std::string>({"draw 100001"}));
  Log().clear();
  Layer_DrawLayers(VisibleRect{0, 0, kW, kH}, kLayerMaskGui);  // no GUI-space layers
  EXPECT_TRUE(Log().empty());
}

// An instance whose event moves it off the dynamic layer it had to itself
// empties that layer while the pass stands on it: the layer goes when the pass
// ends, and the pass goes on to the layers in front of it. Each pass shape is
// tried: the drawing pass, the full event walk and the single-instance path.
TEST_F(LayerDrawTest, InstanceLeavingItsDynamicLayerMidPassKeepsThePassGoing) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc front = Layer("front", 1, 2, -100);
  front.instanceIds = {100009};
  room.instances = {Inst(1, 100009, 0, 0)};
  room.layers = {front};
  Enter({Object("obj_mover", -1,
                {Ev(kEventDraw, kDrawNormal, 0), Ev(kEventDraw, kDrawGuiBegin, 0), Ev(kEventDraw, kDrawGuiEnd, 0)}),
         Object("obj_still", -1, {Ev(kEventDraw, kDrawNormal, 1), Ev(kEventDraw, kDrawGuiBegin, 1)})},
        room);
  CRoom* r = live.get();
  CLayer* frontLayer = Layer_FindLayerByName(r, "front");
  ASSERT_NE(frontLayer, nullptr);
  CInstance* mover = r->CreateInstanceAtDepth(0, 0, 50, 0);
  Bracket();
  // The mover leaves for the front layer the first time its event runs.
  bool moved = false;
  Action(0) = [&](CInstance* self) {
    Log().push_back("mover");
    if (moved) return;
    moved = true;
    r->RemoveInstanceFromLayer(self);
    Layer_AddInstance(r, frontLayer, self, 0);
  };
  Action(1) = [](CInstance* self) { Log().push_back("still " + std::to_string(self->id)); };
  const auto backToADynamicLayer = [&]() {
    r->RemoveInstanceFromLayer(mover);
    mover->depth = 50;
    Layer_AddInstanceByDepth(r, mover);
    moved = false;
    Log().clear();
    return mover->layerId;
  };

  struct Case {
    const char* pass;
    std::function<void()> run;
    std::vector<std::string> log;
  };
  const VisibleRect all{0, 0, kW, kH};
  const Case cases[] = {
      {"draw", [&] { Layer_DrawLayers(all, kLayerMaskRoom); },
       {"begin  8/0 script", "mover", "end ", "begin front 8/0 script", "mover", "still 100009", "end front"}},
      {"full walk", [&] { Room_DrawEventPass(all, kEventDraw, kDrawGuiBegin, kLayerMaskRoom); },
       {"begin  8/74", "mover", "end ", "begin front 8/74", "mover", "still 100009", "end front"}},
      {"single instance", [&] { Room_DrawEventPass(all, kEventDraw, kDrawGuiEnd, kLayerMaskRoom); },
       {"begin  8/75", "mover", "end "}},
  };
  for (const Case& c : cases) {
    const int32_t dynamicId = backToADynamicLayer();
    ASSERT_NE(Layer_FindLayer(r, dynamicId), nullptr) << c.pass;
    ASSERT_TRUE(Layer_FindLayer(r, dynamicId)->dynamic) << c.pass;
    c.run();
    EXPECT_EQ(Log(), c.log) << c.pass;
    EXPECT_EQ(Layer_FindLayer(r, dynamicId), nullptr) << c.pass;
    EXPECT_EQ(r->layerCount, 1) << c.pass;
    EXPECT_EQ(r->firstLayer, frontLayer) << c.pass;
    EXPECT_EQ(mover->layerId, frontLayer->id) << c.pass;
  }
}

// An event that moves the next instance of the layer being walked to another
// layer, or removes the walked layer whole: the walk goes on with what is
// still on its own layer, never follows an element into another list, and
// never reads an element that was freed. Both the drawing pass and the full
// event walk.
TEST_F(LayerDrawTest, EventsChangingTheWalkedLayerNeitherSkipNorRepeatElements) {
  packer::RoomDesc room = Room();
  packer::RoomLayerDesc front = Layer("front", 1, 2, -100), mid = Layer("mid", 2, 2, 0);
  mid.instanceIds = {100001, 100002, 100003};
  room.instances = {Inst(0, 100001, 0, 0), Inst(0, 100002, 4, 0), Inst(0, 100003, 8, 0)};
  room.layers = {front, mid};
  Enter({Object("obj_draw", -1, {Ev(kEventDraw, kDrawNormal, 0), Ev(kEventDraw, kDrawGuiBegin, 0)}),
         Object("obj_other", -1)},
        room);
  CRoom* r = live.get();
  CLayer* frontLayer = Layer_FindLayerByName(r, "front");
  ASSERT_NE(frontLayer, nullptr);
  std::function<void(CInstance*)> change;
  Action(0) = [&](CInstance* self) {
    Log().push_back(std::to_string(self->id));
    // The layer lists its instances last made first: 100003 is walked first.
    if (self->id == 100003 && change) std::exchange(change, nullptr)(self);
  };
  const auto moveTheSecond = [&](CInstance*) {
    CInstance* second = Instance_FindById(100002);
    r->RemoveInstanceFromLayer(second);
    Layer_AddInstance(r, frontLayer, second, 0);
  };
  const auto removeTheLayer = [&](CInstance* self) { Layer_RemoveLayer(r, self->layerId); };
  const VisibleRect all{0, 0, kW, kH};
  const struct {
    const char* pass;
    std::function<void(CInstance*)> change;
    std::function<void()> run;
    std::vector<std::string> log;
  } cases[] = {
      {"draw, move", moveTheSecond, [&] { Layer_DrawLayers(all, kLayerMaskRoom); },
       {"100003", "100001", "100002"}},
      {"full walk, move", moveTheSecond,
       [&] { Room_DrawEventPass(all, kEventDraw, kDrawGuiBegin, kLayerMaskRoom); },
       {"100003", "100001", "100002"}},
      {"draw, remove", removeTheLayer, [&] { Layer_DrawLayers(all, kLayerMaskRoom); }, {"100003"}},
  };
  for (const auto& c : cases) {
    Log().clear();
    change = c.change;
    c.run();
    EXPECT_EQ(Log(), c.log) << c.pass;
    // Back to the three on "mid", in their first order, for the next case.
    if (Layer_FindLayerByName(r, "mid") == nullptr) continue;
    for (int32_t id : {100001, 100002, 100003}) {
      CInstance* i = Instance_FindById(id);
      r->RemoveInstanceFromLayer(i);
      Layer_AddInstance(r, Layer_FindLayerByName(r, "mid"), i, 0);
    }
    ASSERT_EQ(Layer_FindLayerByName(r, "mid")->first, Layer_FindElement(r, r->instanceElementMap[100003]->id, nullptr))
        << "the walk order the cases assume";
  }
}
