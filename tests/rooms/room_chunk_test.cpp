// The ROOM reader against packer-built rooms: template fields at every room
// format version, the room table and order, layers and their elements, effect
// parameters, tile data, legacy lists and damaged chunks.
#include <climits>
#include <cmath>

#include "rooms_fixture.h"

using namespace roomtest;
using packer::RoomDesc;
using packer::RoomLayerDesc;

namespace {

// Builds the room description that most tests here start from and then adjust. Its fields are
// given recognisable values so that a field read from the wrong place shows up. Layer id 5 and the
// two-entry sequence list matter to callers: the list yields an extra layer from format 3 on, so
// tests that count or order layers clear it first.
RoomDesc FullRoom(const char* name, int16_t format) {
  RoomDesc r;
  r.name = name;
  r.caption = std::string("Caption of ") + name;
  r.width = 1024;
  r.height = 768;
  r.speed = 45;
  r.persistent = true;
  r.creationCode = 7;
  r.viewsEnabled = true;
  r.keepDisplayBuffer = true;
  r.formatVersion = format;
  r.views[1].visible = true;
  r.views[1].xview = 10;
  r.views[1].wview = 320;
  r.views[1].hport = 240;
  r.views[1].hborder = 5;
  r.views[1].object = 3;
  packer::RoomInstanceDesc a;
  a.x = 16;
  a.y = 32;
  a.object = 2;
  a.id = 100001;
  a.creationCode = 4;
  a.colour = 0x80112233u;
  a.angle = 90.0f;
  packer::RoomInstanceDesc b;
  // A record without an object stays in the room's record list, and its id is still listed on the
  // instance layer below. The tests rely on both, so dropping it here would change their counts.
  b.object = -1;
  b.id = 100002;
  r.instances = {a, b};
  // The order is the reverse of the record order, so a reader that rebuilt it from the records
  // would give a different list and fail.
  r.creationOrder = {100002, 100001};
  RoomLayerDesc inst;
  inst.name = "Instances";
  inst.id = 5;
  inst.type = 2;
  inst.depth = 100;
  inst.instanceIds = {100001, 100002};
  r.layers = {inst};
  r.sequences = {0, 1};
  return r;
}

}  // namespace

// Packs and loads the same room at formats 1 to 4. Plain fields must read the same each time,
// while layers appear from format 2, sequences from 3 and the creation order from 4.
TEST_F(RoomsTest, TemplateFieldsAndFormatVersions) {
  struct Case {
    int16_t format;
    bool layers, sequences, order;
  };
  for (const Case c : {Case{1, false, false, false}, Case{2, true, false, false}, Case{3, true, true, false},
                       Case{4, true, true, true}}) {
    SCOPED_TRACE(c.format);
    // Emptying the table before each pass means the room fetched below can only come from this
    // pass's load, not from the format tried before it.
    RoomTable_Clear();
    ASSERT_TRUE(Pack({FullRoom("rm_a", c.format)}));
    ASSERT_TRUE(Load());
    CRoom* room = Room_Get(0);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->name, "rm_a");
    EXPECT_EQ(room->caption, "Caption of rm_a");
    EXPECT_EQ(room->width, 1024);
    EXPECT_EQ(room->height, 768);
    EXPECT_EQ(room->speed, 45);
    EXPECT_TRUE(room->persistent);
    EXPECT_EQ(room->creationCodeId, 7);
    EXPECT_EQ(room->creationCode, nullptr);  // the game has no code
    EXPECT_FALSE(room->hasSecondText);
    EXPECT_TRUE(room->viewsEnabled);
    EXPECT_FALSE(room->clearViewBackground);
    // The description sets keepDisplayBuffer while the room stores the opposite sense, so true
    // going in comes out as false here.
    EXPECT_FALSE(room->clearDisplayBuffer);
    EXPECT_EQ(room->formatVersion, c.format);
    // Views as stored; the view rectangle becomes floats.
    EXPECT_FALSE(room->views[0].visible);
    EXPECT_TRUE(room->views[1].visible);
    EXPECT_EQ(room->views[1].xview, 10.0f);
    EXPECT_EQ(room->views[1].wview, 320.0f);
    EXPECT_EQ(room->views[1].hport, 240);
    EXPECT_EQ(room->views[1].hborder, 5);
    EXPECT_EQ(room->views[1].object, 3);
    EXPECT_EQ(room->views[1].cameraId, -1);
    // Instance records, in file order, including the one that makes no instance.
    ASSERT_TRUE(room->hasInstanceRecords);
    ASSERT_EQ(room->instanceRecords.size(), 2u);
    const InstanceRecord& a = room->instanceRecords[0];
    EXPECT_EQ(a.x, 16);
    EXPECT_EQ(a.y, 32);
    EXPECT_EQ(a.objectIndex, 2);
    EXPECT_EQ(a.id, 100001);
    EXPECT_EQ(a.creationCode, 4);
    EXPECT_EQ(a.colour, 0x80112233u);
    EXPECT_EQ(a.angle, 90.0f);
    EXPECT_EQ(room->instanceRecords[1].objectIndex, -1);

    // Format 2 gives one layer, the instance layer. Formats 3 and 4 give two, because the sequence
    // list adds a layer of its own. Format 1 gives none, although the description holds the same
    // data.
    EXPECT_EQ(room->layerCount, c.layers ? (c.sequences ? 2 : 1) : 0);
    EXPECT_EQ(room->sequenceIndices.empty(), !c.sequences);
    // Below format 4 the template's order stays empty; it is not filled in from the instance
    // records at this stage.
    EXPECT_EQ(room->creationOrder, c.order ? std::vector<int32_t>({100002, 100001}) : std::vector<int32_t>());
  }
}

// Loads two rooms in compiled mode, one with creation code 7 and one with -1. The code pointer
// depends on the room's own value, but hasSecondText is true for both and false in the test above,
// so it follows the mode and not the room.
TEST_F(RoomsTest, GamesWithCodeGiveRoomsTheirCreationCode) {
  RoomDesc none = FullRoom("rm_none", 4);
  none.creationCode = -1;
  ASSERT_TRUE(Pack({FullRoom("rm_c", 4), none}));
  Code_SetCompiledMode(true);
  // The result is held back until the mode is switched off again. ASSERT_TRUE returns from the
  // test when it fails, and asserting directly on Load would then leave compiled mode on for the
  // tests that follow.
  const bool loaded = Load();
  Code_SetCompiledMode(false);
  ASSERT_TRUE(loaded);
  ASSERT_NE(Room_Get(0)->creationCode, nullptr);
  EXPECT_EQ(Room_Get(0)->creationCode->index, 7);
  EXPECT_TRUE(Room_Get(0)->hasSecondText);
  EXPECT_EQ(Room_Get(1)->creationCode, nullptr);
  EXPECT_TRUE(Room_Get(1)->hasSecondText);
}

// The image is packed once and loaded twice, so the difference comes from the version handed to
// Load: version 5 leaves physics off and gravity at zero, version 6 takes the fields over.
TEST_F(RoomsTest, PhysicsFieldsFollowTheBytecodeVersion) {
  RoomDesc r = FullRoom("rm_p", 4);
  r.physics = true;
  r.gravityX = -9.8f;
  r.gravityY = 9.8f;
  r.pixelsToMetres = 0.25f;
  ASSERT_TRUE(Pack({r}, 5));
  ASSERT_TRUE(Load(5, 60.0f));
  EXPECT_FALSE(Room_Get(0)->physicsEnabled);
  EXPECT_EQ(Room_Get(0)->gravityY, 0);

  ASSERT_TRUE(Load(6, 59.9f));
  CRoom* room = Room_Get(0);
  EXPECT_TRUE(room->physicsEnabled);
  // Gravity is cut towards zero. -9.8 becomes -9, where rounding down would give -10, and 9.8
  // becomes 9, where rounding to nearest would give 10. The update speed is cut the same way, from
  // 59.9 to 59.
  EXPECT_EQ(room->gravityX, -9);
  EXPECT_EQ(room->gravityY, 9);
  EXPECT_EQ(room->pixelToMetre, 0.25f);
  EXPECT_EQ(room->physicsUpdateSpeed, 59);
}

// An empty entry in the chunk keeps its slot: the count is 3 and the second real room has index 2,
// not 1. Lookups of the empty slot and of indices outside the table give null or a placeholder
// name instead of failing.
TEST_F(RoomsTest, TableLookupsAndEmptySlots) {
  RoomDesc b = FullRoom("rm_b", 4);
  b.instances.clear();
  ASSERT_TRUE(Pack({FullRoom("rm_a", 4), std::nullopt, b}));
  ASSERT_TRUE(Load());
  EXPECT_EQ(Room_Count(), 3);
  EXPECT_NE(Room_Get(0), nullptr);
  EXPECT_EQ(Room_Get(1), nullptr);
  EXPECT_EQ(Room_Get(3), nullptr);
  EXPECT_EQ(Room_Get(-1), nullptr);
  EXPECT_TRUE(Room_Exists(2));
  EXPECT_FALSE(Room_Exists(1));
  EXPECT_STREQ(Room_GetName(2), "rm_b");
  EXPECT_STREQ(Room_GetName(1), "<undefined>");
  EXPECT_STREQ(Room_GetName(9), "<undefined>");
  EXPECT_EQ(Room_FindByName("rm_b"), 2);
  // Room names are matched with case, unlike layer names, where Layer_FindLayerByName finds "Beta"
  // when asked for "beta".
  EXPECT_EQ(Room_FindByName("RM_B"), -1);
  EXPECT_EQ(Room_FindByName(""), -1);
  std::vector<int32_t> ids;
  RoomTable_ListIds(ids);
  EXPECT_EQ(ids, std::vector<int32_t>({0, 2}));
  // An empty instance list leaves the room without records at all.
  EXPECT_FALSE(Room_Get(2)->hasInstanceRecords);
  EXPECT_EQ(Room_Get(2)->index, 2);
}

// Next and previous go by position in the order list, not by room number: in {3, 1, 2} the room
// after 3 is 1. Both ends give -1, and so does a room that is not in the list, such as 5. The test
// fills the list by hand and loads no rooms.
TEST_F(RoomsTest, RoomOrderNextAndPrevious) {
  Room_Table().order = {3, 1, 2};
  EXPECT_EQ(Room_Next(1), 2);
  EXPECT_EQ(Room_Next(2), -1);
  EXPECT_EQ(Room_Next(3), 1);
  EXPECT_EQ(Room_Previous(1), 3);
  EXPECT_EQ(Room_Previous(3), -1);
  EXPECT_EQ(Room_Next(5), -1);
  EXPECT_EQ(Room_Previous(5), -1);
  Room_Table().order = {4};
  EXPECT_EQ(Room_Next(4), -1);
  EXPECT_EQ(Room_Previous(4), -1);
}

TEST_F(RoomsTest, TwoRoomsLoadAndTheFirstIsKnown) {
  ASSERT_TRUE(Pack({FullRoom("rm_one", 4), FullRoom("rm_two", 4)}));
  ASSERT_TRUE(Load());
  // The order is reversed on purpose: the first room is the one at the head of the order, here
  // slot 1, not the room in slot 0.
  Room_Table().order = {1, 0};
  EXPECT_TRUE(Room_IsFirst(Room_Get(1)));
  EXPECT_FALSE(Room_IsFirst(Room_Get(0)));
  EXPECT_FALSE(Room_IsFirst(nullptr));
  EXPECT_EQ(Room_Table().rooms.size(), 2u);
  EXPECT_EQ(Room_Table().rooms[1], Room_Get(1));
}

// Layers are linked by rising depth, so the file order 300, -50, 100, 100 becomes -50, 100, 100,
// 300. The two layers at 100 keep their file order although the later one has the smaller id, so
// ids play no part in the sorting.
TEST_F(RoomsTest, LayersAreOrderedByDepthWithLaterEqualsAfter) {
  RoomDesc r = FullRoom("rm_l", 4);
  r.sequences.clear();
  auto layer = [](const char* name, int32_t id, int32_t depth) {
    RoomLayerDesc l;
    l.name = name;
    l.id = id;
    l.depth = depth;
    return l;
  };
  r.layers = {layer("deep", 3, 300), layer("front", 9, -50), layer("mid_a", 4, 100), layer("mid_b", 2, 100)};
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CRoom* room = Room_Get(0);
  EXPECT_EQ(LayerNames(room), std::vector<std::string>({"front", "mid_a", "mid_b", "deep"}));
  EXPECT_EQ(Layer_GetHighestDataLayerId(), 9);
  // A layer that belongs to a UI layer goes before every room layer.
  CLayer* ui = new CLayer();
  ui->name = "ui";
  // By depth alone 1000 would put this layer last, behind "deep" at 300. Finding it at the front
  // shows that spaceKind is compared before depth.
  ui->depth = 1000;
  ui->spaceKind = 2;
  room->InsertLayer(ui);
  EXPECT_EQ(LayerNames(room).front(), "ui");
  EXPECT_EQ(room->layerCount, 5);
}

// Loads a background layer, an instance layer and an asset layer holding five kinds of element,
// then checks how stored fields map onto element fields, the order in the list and that ids are
// distinct.
TEST_F(RoomsTest, ElementsOfEveryLayerKind) {
  RoomDesc r = FullRoom("rm_e", 4);
  r.sequences.clear();
  RoomLayerDesc bg;
  bg.name = "Background";
  bg.id = 1;
  bg.type = 1;
  bg.bgSprite = 6;
  bg.bgHtiled = true;
  bg.bgColour = 0x7F0000FFu;
  bg.bgImageSpeed = 2.0f;
  RoomLayerDesc assets;
  assets.name = "Assets";
  assets.id = 2;
  assets.type = 3;
  packer::RoomSpriteDesc s1;
  s1.name = "spr_first";
  s1.index = 3;
  s1.x = 7;
  s1.frame = 2.5f;
  // The second sprite is a copy that differs only in its name, so the name is what tells the two
  // apart when their order is checked below.
  packer::RoomSpriteDesc s2 = s1;
  s2.name = "spr_second";
  assets.sprites = {s1, s2};
  packer::RoomTextDesc t;
  t.name = "txt";
  t.text = "Hello";
  t.halign = 2;
  t.valign = 1;
  t.wrap = true;
  assets.texts = {t};
  packer::RoomTileDesc tile;
  tile.sprite = 8;
  tile.width = 16;
  tile.colour = 0xFF00FF00u;
  assets.tiles = {tile};
  packer::RoomParticleDesc ps;
  ps.system = 2;
  ps.instanceId = 77;
  assets.particles = {ps};
  packer::RoomSpriteDesc seq;
  seq.index = 4;
  seq.speed = 0.5f;
  seq.frame = 3.0f;
  assets.sequences = {seq};
  r.layers.push_back(bg);
  r.layers.push_back(assets);
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CRoom* room = Room_Get(0);

  CLayer* b = LayerNamed(room, "Background");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->count, 1);
  ASSERT_EQ(b->first->Kind(), LayerElementKind::kBackground);
  auto* be = static_cast<LayerBackgroundElement*>(b->first);
  EXPECT_EQ(be->name, "Background");
  EXPECT_EQ(be->background->spriteIndex, 6);
  EXPECT_TRUE(be->background->htiled);
  // A stored colour is split in two. 0x7F0000FF gives the low 24 bits, 0x0000FF, as the blend, and
  // the top byte, 0x7F or 127, over 255 as the alpha. The tile's 0xFF00FF00 below gives blend
  // 0x00FF00 and alpha 1 in the same way.
  EXPECT_EQ(be->background->blend, 0x0000FFu);
  EXPECT_NEAR(be->background->alpha, 127.0f / 255.0f, 1e-6);
  EXPECT_EQ(be->background->xScale, 1.0f);
  EXPECT_EQ(be->background->imageSpeed, 2.0f);

  // Instance elements: one per id, no instance yet.
  CLayer* il = LayerNamed(room, "Instances");
  // The count follows the layer's id list, not the objects: record 100002 has no object and still
  // gets an element. The instance pointers stay null because a template makes no instances; a live
  // copy of the room fills them in.
  ASSERT_EQ(il->count, 2);
  for (LayerElementBase* e = il->first; e; e = e->next) {
    ASSERT_EQ(e->Kind(), LayerElementKind::kInstance);
    EXPECT_EQ(static_cast<LayerInstanceElement*>(e)->instance, nullptr);
  }

  // Asset elements come out in the reverse of file order.
  CLayer* a = LayerNamed(room, "Assets");
  std::vector<LayerElementKind> kinds;
  for (LayerElementBase* e = a->first; e; e = e->next) kinds.push_back(e->Kind());
  EXPECT_EQ(kinds, std::vector<LayerElementKind>({LayerElementKind::kTextItem, LayerElementKind::kParticleSystem,
                                                  LayerElementKind::kSequence, LayerElementKind::kSprite,
                                                  LayerElementKind::kSprite, LayerElementKind::kTile}));
  // The casts from here on walk the list through next and depend on the exact order of kinds
  // compared above. Adding an asset to the layer means changing that list and this chain together.
  auto* text = static_cast<LayerTextItemElement*>(a->first);
  EXPECT_EQ(text->text, "Hello");
  // Both alignments share one word, the vertical one in the second byte and the horizontal one in
  // the lowest: valign 1 and halign 2 give 0x100 + 2 = 0x102.
  EXPECT_EQ(text->alignment, 0x102u);
  EXPECT_TRUE(text->wrap);
  auto* particle = static_cast<LayerParticleSystemElement*>(text->next);
  EXPECT_EQ(particle->instanceId, 77);
  EXPECT_EQ(particle->systemIndex, 2);
  EXPECT_EQ(particle->name, "");
  auto* sequence = static_cast<LayerSequenceElement*>(particle->next);
  EXPECT_EQ(sequence->sequenceIndex, 4);
  EXPECT_EQ(sequence->speedScale, 0.5f);
  EXPECT_EQ(sequence->headPosition, 3.0f);
  auto* sprite = static_cast<LayerSpriteElement*>(sequence->next);
  EXPECT_EQ(sprite->name, "spr_second");
  EXPECT_EQ(sprite->x, 7.0f);
  EXPECT_EQ(sprite->imageIndex, 2.5f);
  // The stored frame fills two fields, the image index and the sequence head position, so both
  // read 2.5.
  EXPECT_EQ(sprite->seqHeadPos, 2.5f);
  auto* tileElement = static_cast<LayerTileElement*>(a->last);
  EXPECT_EQ(tileElement->spriteIndex, 8);
  EXPECT_EQ(tileElement->width, 16);
  EXPECT_EQ(tileElement->blend, 0x00FF00u);
  EXPECT_EQ(tileElement->alpha, 1.0f);

  // Element ids are distinct across the room.
  std::vector<int32_t> ids;
  for (CLayer* l = room->firstLayer; l; l = l->next)
    for (LayerElementBase* e = l->first; e; e = e->next) ids.push_back(e->id);
  // Sorting puts equal ids side by side, so adjacent_find reaches the end only when there are no
  // duplicates.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Instance elements go to the very front, others right behind the last instance element. Step by
// step the list is sprite; i1, sprite; i2, i1, sprite; and finally i2, i1, sprite2, sprite. Both
// groups therefore run newest first.
TEST_F(RoomsTest, InstanceElementsStayAheadOfOthers) {
  CRoom room;
  CLayer* layer = new CLayer();
  room.InsertLayer(layer);
  auto* sprite = new LayerSpriteElement();
  auto* i1 = new LayerInstanceElement();
  auto* i2 = new LayerInstanceElement();
  auto* sprite2 = new LayerSpriteElement();
  room.AddElementToLayer(layer, sprite);
  room.AddElementToLayer(layer, i1);
  room.AddElementToLayer(layer, i2);
  room.AddElementToLayer(layer, sprite2);
  std::vector<LayerElementBase*> order;
  for (LayerElementBase* e = layer->first; e; e = e->next) order.push_back(e);
  EXPECT_EQ(order, std::vector<LayerElementBase*>({i2, i1, sprite2, sprite}));
  EXPECT_EQ(layer->last, sprite);
  EXPECT_EQ(layer->count, 4);
  EXPECT_EQ(sprite->prev, sprite2);
}

TEST_F(RoomsTest, EffectParameters) {
  RoomDesc r = FullRoom("rm_fx", 4);
  r.sequences.clear();
  RoomLayerDesc fx;
  fx.name = "Effect";
  fx.id = 8;
  fx.type = 6;
  fx.effectEnabled = false;
  fx.effectType = "fx_tint";
  fx.effectProps = {{1, "g_Colour", std::string("#FF0000FF")},
                    {0, "g_Amount", std::string("0.5")},
                    {2, "g_Texture", std::string("pic.png")},
                    {0, "g_Unset", std::nullopt},
                    {0, "g_Pair", std::string("1")},
                    {0, "g_Pair", std::string("2")},
                    {2, "g_Name", std::string("label")},
                    {1, "g_Bad", std::string("FF00")}};
  RoomLayerDesc plain;
  plain.name = "Plain";
  plain.id = 9;
  plain.effectType = "fx_blur";
  r.layers = {fx, plain};
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CLayer* layer = LayerNamed(Room_Get(0), "Effect");
  ASSERT_NE(layer->effect, nullptr);
  EXPECT_FALSE(layer->effectEnabled);
  EXPECT_FALSE(layer->effectToBeEnabled);
  EXPECT_EQ(layer->effect->typeName, "fx_tint");
  EXPECT_FALSE(layer->effect->singleLayer);
  const auto& p = layer->effect->params;
  // Eight stored properties become five parameters. g_Texture with its file name and g_Unset
  // without a value are left out, and the two g_Pair entries merge into one with two floats.
  // g_Name has the same stored type as g_Texture but stays, as text.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].name, "g_Colour");
  EXPECT_EQ(p[0].floats, std::vector<float>({1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(p[1].floats, std::vector<float>({0.5f}));
  EXPECT_EQ(p[2].name, "g_Pair");
  EXPECT_EQ(p[2].floats, std::vector<float>({1.0f, 2.0f}));
  EXPECT_EQ(p[3].type, EffectParam::kText);
  EXPECT_EQ(p[3].texts, std::vector<std::string>({"label"}));
  // The text for g_Bad has no leading # and too few digits, yet the parameter is kept with four
  // zeros, so later parameters do not move and a reader still finds four components.
  EXPECT_EQ(p[4].floats, std::vector<float>({0, 0, 0, 0}));
  // A non-effect layer with an effect keeps it for itself alone.
  EXPECT_TRUE(LayerNamed(Room_Get(0), "Plain")->effect->singleLayer);
}

// Checks the tile decoder on small hand-written runs, on short or impossible input, and then
// against the packer's own coding.
TEST_F(RoomsTest, TileDataRuns) {
  const uint8_t repeat[] = {0x83, 0x11, 0x22, 0x33, 0x44};
  std::vector<uint32_t> cells;
  ASSERT_TRUE(Tilemap_Unpack(repeat, sizeof repeat, 4, 1, cells));
  // In a repeat run one word follows the header byte and fills the cells. It is stored low byte
  // first, so 11 22 33 44 reads as 0x44332211.
  EXPECT_EQ(cells, std::vector<uint32_t>(4, 0x44332211u));
  const uint8_t literal[] = {0x02, 1, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_TRUE(Tilemap_Unpack(literal, sizeof literal, 2, 1, cells));
  EXPECT_EQ(cells, std::vector<uint32_t>({1, 2}));
  // The decoder stops at width x height words even inside a run.
  size_t used = 0;
  ASSERT_TRUE(Tilemap_Unpack(repeat, sizeof repeat, 3, 1, cells, &used));
  EXPECT_EQ(cells.size(), 3u);
  // The grid takes three cells, but the whole run counts as consumed: one header byte and four
  // bytes of the word make 5.
  EXPECT_EQ(used, 5u);
  // Data that ends early is refused and the grid is still width x height.
  EXPECT_FALSE(Tilemap_Unpack(literal, 5, 2, 1, cells));
  // Five bytes hold the header and the first word only. That word is kept and the cell without
  // data is zero, so a caller that goes on after a refusal still has a grid of the full size.
  EXPECT_EQ(cells, std::vector<uint32_t>({1, 0}));
  EXPECT_FALSE(Tilemap_Unpack(repeat, 3, 1, 1, cells));
  // 100000 x 100000 is ten thousand million cells, more than 32 bits can count, so the size must
  // be refused before anything is allocated for it.
  EXPECT_FALSE(Tilemap_Unpack(repeat, sizeof repeat, 100000, 100000, cells));
  EXPECT_FALSE(Tilemap_Unpack(repeat, sizeof repeat, -1, 1, cells));

  // The packer's coding round-trips through the decoder, long runs included.
  std::vector<uint32_t> grid;
  // The header byte holds both the kind of run and its length, so neither 300 equal words nor 200
  // differing ones fit in a single run and the packer has to split both. The pair and the single
  // word at the end cover short runs after long ones.
  for (int i = 0; i < 300; ++i) grid.push_back(7);
  for (int i = 0; i < 200; ++i) grid.push_back(static_cast<uint32_t>(i));
  grid.push_back(9);
  grid.push_back(9);
  grid.push_back(1);
  std::vector<uint8_t> packed = packer::Tilemap_Pack(grid);
  ASSERT_TRUE(Tilemap_Unpack(packed.data(), packed.size(), static_cast<int32_t>(grid.size()), 1, cells, &used));
  EXPECT_EQ(cells, grid);
  // Equal sizes mean that the decoder filled the grid exactly when the data ran out, with no
  // leftover run at the end.
  EXPECT_EQ(used, packed.size());
}

TEST_F(RoomsTest, TilemapLayers) {
  RoomDesc r = FullRoom("rm_t", 4);
  r.sequences.clear();
  RoomLayerDesc tm;
  tm.name = "Tiles";
  tm.id = 3;
  tm.type = 4;
  tm.tileSet = 2;
  tm.tilesWide = 3;
  tm.tilesHigh = 2;
  tm.cells = {5, 5, 5, 1, 2, 3};
  RoomLayerDesc none = tm;
  none.name = "NoSet";
  none.id = 4;
  none.tileSet = -1;
  r.layers = {tm, none};
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CLayer* layer = LayerNamed(Room_Get(0), "Tiles");
  ASSERT_EQ(layer->count, 1);
  auto* e = static_cast<LayerTilemapElement*>(layer->first);
  ASSERT_EQ(e->Kind(), LayerElementKind::kTilemap);
  EXPECT_EQ(e->name, "Tiles");
  EXPECT_EQ(e->tileSet, 2);
  EXPECT_EQ(e->width, 3);
  EXPECT_EQ(e->height, 2);
  EXPECT_TRUE(e->cells.empty());  // templates keep the coded data only
  std::vector<uint32_t> cells;
  ASSERT_TRUE(Tilemap_Unpack(e->packed.data(), e->packed.size(), 3, 2, cells));
  EXPECT_EQ(cells, tm.cells);
  // With tile set -1 the layer itself is still made, but it gets no tilemap element.
  EXPECT_EQ(LayerNamed(Room_Get(0), "NoSet")->count, 0);
}

TEST_F(RoomsTest, SequenceListMakesALayerForKnownSequences) {
  // The hook has to be in place before Load, since the sequence layer is built during loading. It
  // accepts even indices, so of 0, 1, 2 and 5 only 0 and 2 become elements.
  Room_SetSequenceExistsHook([](int32_t index) { return index % 2 == 0; });
  RoomDesc r = FullRoom("rm_s", 4);
  r.sequences = {0, 1, 2, 5};
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CRoom* room = Room_Get(0);
  CLayer* seq = LayerNamed(room, "Sequence");
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->depth, 0);
  EXPECT_EQ(seq->id, 6);  // above the highest data layer id (5)
  EXPECT_EQ(Layer_GetHighestDataLayerId(), 6);
  std::vector<int32_t> indices;
  for (LayerElementBase* e = seq->first; e; e = e->next) {
    auto* s = static_cast<LayerSequenceElement*>(e);
    indices.push_back(s->sequenceIndex);
    EXPECT_EQ(s->instanceId, -1);
  }
  // Sorted first, so the check does not depend on the order in which elements are linked into the
  // layer.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, std::vector<int32_t>({0, 2}));
  // The sequence layer (depth 0) sits before the instances layer (depth 100).
  EXPECT_EQ(LayerNames(room), std::vector<std::string>({"Sequence", "Instances"}));
}

// Old background and tile lists raise an error but do not stop the load. The message comes once
// per list, not once per entry: two tiles give a single line.
TEST_F(RoomsTest, LegacyListsRaiseAndLoadingGoesOn) {
  RoomDesc r = FullRoom("rm_old", 4);
  r.legacyBackgrounds = 1;
  r.legacyTiles = 2;
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  EXPECT_EQ(Raised(), std::vector<std::string>({"Background found", "Room tiles found\n"}));
  EXPECT_EQ(Room_Get(0)->instanceRecords.size(), 2u);
}

TEST_F(RoomsTest, DamagedChunksAreRefused) {
  RoomDesc r = FullRoom("rm_d", 4);
  RoomLayerDesc tm;
  tm.name = "Tiles";
  tm.type = 4;
  tm.tileSet = 0;
  tm.tilesWide = 2;
  tm.tilesHigh = 2;
  tm.cells = {1, 2, 3, 4};
  r.layers.push_back(tm);
  ASSERT_TRUE(Pack({r, FullRoom("rm_e", 4)}));
  // Later Pack calls replace the fixture's image, and the cuts below need an undamaged source, so
  // a copy is taken here.
  const std::vector<uint8_t> good = image;
  const uint32_t bodyAt = static_cast<uint32_t>(body - image.data());
  // This load must succeed for two reasons: it shows that the uncut image is good, and it fills
  // the table, so the first refused load below also has to empty it.
  ASSERT_TRUE(Load());

  // Cutting the image anywhere inside the chunk refuses the load and leaves
  // the table empty (the chunk's records lie inside the cut part).
  for (uint32_t cut = bodyAt; cut < bodyAt + bodySize; cut += 3) {
    std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    // On the first pass cut equals bodyAt, so the body is zero bytes long and not even the entry
    // count can be read. Later passes let the body grow by three bytes at a time.
    const uint32_t size = std::min(bodySize, cut - bodyAt);
    EXPECT_FALSE(Room_LoadChunk(part.data() + bodyAt, size, part.data(), cut, 17, 60.0f)) << cut;
    EXPECT_EQ(Room_Count(), 0);
    EXPECT_TRUE(Room_Table().rooms.empty());
  }

  // A views list of more than eight.
  RoomDesc many = FullRoom("rm_v", 4);
  many.views.resize(9);
  ASSERT_TRUE(Pack({many}));
  EXPECT_FALSE(Load());

  // Two layers of one room with one id: the second would shadow the first in
  // the room's id map while both keep their elements.
  RoomDesc twice = FullRoom("rm_t", 4);
  // The copy keeps layer id 5 but gets its own name, depth and instance, and the instance ids are
  // divided between the two layers. The repeated layer id is then the one thing that can cause the
  // refusal.
  RoomLayerDesc again = twice.layers[0];
  again.name = "Again";
  again.depth = 200;
  again.instanceIds = {100002};
  twice.layers[0].instanceIds = {100001};
  twice.layers.push_back(again);
  ASSERT_TRUE(Pack({twice}));
  EXPECT_FALSE(Load());
  EXPECT_EQ(Room_Count(), 0);
  // The same ids in two different rooms are fine.
  ASSERT_TRUE(Pack({FullRoom("rm_f", 4), FullRoom("rm_g", 4)}));
  EXPECT_TRUE(Load());

  // A layer id at the top of the range leaves no id for the sequence layer.
  RoomDesc top = FullRoom("rm_top", 4);
  top.layers[0].id = INT32_MAX;
  ASSERT_TRUE(Pack({top}));
  EXPECT_FALSE(Load());
  // The sequence layer takes the highest layer id plus one, which does not exist above INT32_MAX.
  // Without sequences no new id is needed, so the same layer id loads.
  top.sequences.clear();
  ASSERT_TRUE(Pack({top}));
  EXPECT_TRUE(Load());
  EXPECT_EQ(Layer_GetHighestDataLayerId(), INT32_MAX);

  // An entry offset that points outside the image.
  ASSERT_TRUE(Pack({FullRoom("rm_x", 4)}));
  std::vector<uint8_t> bad = image;
  // The offset lies ten bytes before the end of the image, too close for a room record to fit
  // behind it.
  const uint32_t far = static_cast<uint32_t>(bad.size()) - 10;
  // The body starts with the 32-bit entry count and the offsets follow, so + 4 is the first room's
  // offset. The damage is done in a copy, which leaves the image intact for the next case.
  std::memcpy(bad.data() + (body - image.data()) + 4, &far, 4);
  EXPECT_FALSE(Room_LoadChunk(bad.data() + (body - image.data()), bodySize, bad.data(),
                              static_cast<uint32_t>(bad.size()), 17, 60.0f));
  // An entry count far beyond the body.
  bad = image;
  // Four bytes per entry times 0x40000000 is 0x100000000, which wraps to 0 in 32 bits. A bounds
  // check that multiplied in 32 bits would let this count through.
  const uint32_t huge = 0x40000000u;
  std::memcpy(bad.data() + (body - image.data()), &huge, 4);
  EXPECT_FALSE(Room_LoadChunk(bad.data() + (body - image.data()), bodySize, bad.data(),
                              static_cast<uint32_t>(bad.size()), 17, 60.0f));
}

// The first entry reserves room for at least 256, and 300 more go past that, so growth is covered
// too. The id 5 is added twice and both count, giving 301: the list does not filter duplicates.
TEST_F(RoomsTest, CreationOrderAndClearReset) {
  CRoom room;
  room.AddCreationOrder(5, 0);
  EXPECT_GE(room.creationOrder.capacity(), 256u);
  for (int i = 0; i < 300; ++i) room.AddCreationOrder(i, 0);
  EXPECT_EQ(room.creationOrder.size(), 301u);
  room.width = 5;
  room.views[3].visible = true;
  // Clear puts back the defaults of a new room, not zeros: width 640, speed 30, and views with a
  // 640 wide rectangle, a border of 32 and a speed of -1.
  room.Clear();
  EXPECT_TRUE(room.creationOrder.empty());
  EXPECT_EQ(room.width, 640);
  EXPECT_EQ(room.speed, 30);
  EXPECT_FALSE(room.views[3].visible);
  EXPECT_EQ(room.views[3].wview, 640.0f);
  EXPECT_EQ(room.views[3].hborder, 32);
  EXPECT_EQ(room.views[3].hspeed, -1);
  EXPECT_EQ(room.firstLayer, nullptr);
}
