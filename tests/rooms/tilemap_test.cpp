// Tilemaps on the software device: tiles drawn against an image composed from
// the tile sheet's own pixels with the word's flags applied (own texture and
// trimmed page), culling, masks, animation, bad tile words and tile sets;
// the tilemap, tile-word and tile-element built-ins with their messages; and
// collision of every form against a tilemap.
#include <cmath>
#include <cstring>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "drawing/draw_state.h"
#include "drawing/resource_builtins.h"
#include "objects/instance_collision.h"
#include "packer/background_chunk.h"
#include "rooms/background.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"
#include "core/array.h"
#include "rooms/tilemap.h"
#include "support/test_values.h"
#include "view_fixture.h"

using namespace viewtest;
using namespace testvalues;

namespace {

// Tile sheet: 2 x 2 tile images of 4 x 4 pixels, each ringed by a one-pixel
// border of a colour no tile uses; image n pixel (i, j) takes palette entry
// (i + 2j + n) mod 6, so every turn and flip of a tile looks different.
constexpr int kTile = 4, kBorder = 1, kCols = 2, kPitch = kTile + 2 * kBorder, kSheet = kCols * kPitch;
// The six entries have to stay distinct, because TilePixel tells positions apart by colour alone.
constexpr uint32_t kPalette[6] = {kRed, kGreen, kBlue, kWhite, kYellow, kNavy};
// Sampling even one pixel outside a tile picks up this colour, which no expected image contains,
// so the comparison fails.
constexpr uint32_t kBorderColour = 0xFF336699u;

// For image 1 at (2, 3) the sum is 2 + 6 + 1 = 9, and 9 mod 6 is 3, so the pixel is white. Adding
// the image number shifts the whole pattern, which keeps the four images different from one
// another.
uint32_t TilePixel(uint32_t image, int i, int j) { return kPalette[(uint32_t(i + 2 * j) + image) % 6]; }

// Image n sits in column n % 2 and row n / 2 of a 12 x 12 sheet. With a pitch of 6 and a border of
// 1, image 3 has its first pixel at (7, 7). Pixels that belong to no image keep the border colour.
std::vector<uint32_t> SheetPixels() {
  std::vector<uint32_t> px(kSheet * kSheet, kBorderColour);
  for (uint32_t n = 0; n < 4; ++n)
    for (int j = 0; j < kTile; ++j)
      for (int i = 0; i < kTile; ++i)
        px[(n / kCols * kPitch + kBorder + j) * kSheet + n % kCols * kPitch + kBorder + i] = TilePixel(n, i, j);
  return px;
}

// The pixel a word's tile shows at (sx, sy) of its cell: a quarter turn
// clockwise after mirror and flip.
uint32_t ExpectedPixel(uint32_t image, uint32_t word, int sx, int sy) {
  // Works backwards from the cell pixel to the image pixel, so the turn is undone first and mirror
  // and flip after it. With rotate alone, cell pixel (0, 0) reads image pixel (0, 3): the
  // lower-left corner has moved to the upper left, which is a clockwise quarter turn. Undoing them
  // in another order would give a different picture when flags are combined.
  int i = sx, j = sy;
  if ((word & kTileRotate) != 0) i = sy, j = kTile - 1 - sx;
  if ((word & kTileMirror) != 0) i = kTile - 1 - i;
  if ((word & kTileFlip) != 0) j = kTile - 1 - j;
  return TilePixel(image, i, j);
}

// Set-up for the tilemap tests: a running room with one layer named "ground", the layer built-ins
// registered by name, and helpers that create tile sets and maps, call built-ins and compare the
// window with an image computed from the sheet. Masks, culling and the draw colour are global
// state, so SetUp puts them to known values.
class TilemapTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The table is emptied before registering, so that Call finds the layer built-ins in a fresh
    // table whatever ran before.
    Function_FreeTable();
    Layer_RegisterBuiltins();
    Layer_ResetBuiltinState();
    Tilemap_InstallHooks();
    Tilemap_SetGlobalMask(0x7FFFFFFFu);
    GR_SetSpriteCullingOff(false);
    GR_Draw_Set_Colour(0xFFFFFF);
    GR_Draw_Set_Alpha(1);
    packer::RoomDesc room;
    room.name = "rm_tiles";
    room.width = kW, room.height = kH;
    packer::RoomLayerDesc l;
    l.name = "ground", l.id = 1, l.type = 5, l.depth = 0;
    room.layers = {l};
    Enter({}, room);
    ASSERT_NE(live->firstLayer, nullptr);
  }
  void TearDown() override {
    // Takes out the draw and animation hooks that were installed for these tests, so later tests
    // do not run tilemap code through them.
    Layer_SetDrawHooks(LayerDrawHooks{});
    Layer_SetTilemapAnimateHook(nullptr);
    Tilemap_SetGlobalMask(0x7FFFFFFFu);
    GR_SetSpriteCullingOff(false);
    Layer_ResetBuiltinState();
    Function_FreeTable();
    ViewTest::TearDown();
    BackgroundTable_Free();
  }

  // Tile set 0: tile index t at frame f shows frames[t * framesPerTile + f].
  // With `ownTexture` it draws from a texture of its own; the caller may give
  // it a page entry instead.
  CBackground* MakeTileSet(std::vector<uint32_t> frames, int32_t framesPerTile, int32_t tileCount,
                           bool ownTexture = true, int32_t version = 2, int32_t maskSprite = -1) {
    // Builds the tile set through the packer and the BGND reader instead of filling in a
    // CBackground, so the tests use the values the reader produces. Every call reloads the table
    // and returns entry 0, which can be null if loading failed.
    packer::BackgroundDesc d;
    d.name = "vdk_ts_tiles";
    d.version = version;
    // A border of 1 and a separation of 2 give the sheet's pitch of 4 + 2 = 6 between neighbouring
    // images.
    d.tileWidth = kTile, d.tileHeight = kTile, d.borderX = kBorder, d.borderY = kBorder;
    d.separationX = 2 * kBorder, d.separationY = 2 * kBorder;
    d.columns = kCols, d.framesPerTile = framesPerTile, d.tileCount = tileCount;
    d.frameLength = 100000;  // ten frames a second
    d.maskSprite = maskSprite;
    d.frames = std::move(frames);
    packer::DataFile file;
    file.AddChunk("GEN8");
    EXPECT_TRUE(packer::Chunk_AddBackgrounds(file, {d}, nullptr));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    // Held in a member so the packed image outlives this call. Another call in the same test
    // replaces it and loads the table anew.
    m_sets = std::move(packed.image);
    uint32_t size = 0;
    const uint8_t* body = FindChunk(m_sets, "BGND", &size);
    EXPECT_TRUE(Background_LoadChunk(body, size, m_sets.data(), uint32_t(m_sets.size())));
    CBackground* b = Background_Get(0);
    if (b != nullptr && ownTexture) {
      // The texture and the sheet's size are set by hand after loading, as the description carries
      // no pixels. Without ownTexture the caller has to supply both a page entry and the size.
      b->texture = SheetTexture(SheetPixels(), kSheet, kSheet);
      b->width = b->height = kSheet;
    }
    return b;
  }
  static int SheetTexture(const std::vector<uint32_t>& px, int w, int h) {
    return GR_Texture_CreateFromPixels(w, h, reinterpret_cast<const uint8_t*>(px.data()), px.size() * 4, 6, 0);
  }
  // The sheet's four images as tiles 1..3 (tile 0 is empty), one frame each.
  CBackground* PlainTileSet(bool ownTexture = true) { return MakeTileSet({0, 1, 2, 3}, 1, 4, ownTexture); }

  // A tilemap made by layer_tilemap_create on the "ground" layer.
  LayerTilemapElement* NewMap(int32_t w, int32_t h, float x = 0, float y = 0) {
    RValue r = Call("layer_tilemap_create", {Str("ground"), Num(x), Num(y), Num(0), Num(w), Num(h)});
    // The built-in returns a reference with the element id in its low 32 bits and the reference
    // kind in the high 32. The cast keeps the id.
    const int32_t id = int32_t(r.i64);
    RValue_Free(&r);
    LayerElementBase* e = Layer_FindElement(live.get(), id);
    // The kind is checked before the downcast, so a failed creation or an element of another kind
    // gives null instead of a wrongly typed pointer.
    return e != nullptr && e->kind == uint32_t(LayerElementKind::kTilemap) ? static_cast<LayerTilemapElement*>(e)
                                                                          : nullptr;
  }

  // Runs a built-in by its script name. The arguments are freed here after the call, so a caller
  // must not use them again, while the result belongs to the caller. The result starts as
  // undefined, which is also what comes back for an unknown name, along with a test failure.
  static RValue Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    if (id >= 0) {
      // The current built-in is set for the length of the call and then restored, so a call leaves
      // this global as it found it.
      BuiltinFunction* saved = g_pCurrentBuiltin;
      g_pCurrentBuiltin = &g_BuiltinFunctions[id];
      g_BuiltinFunctions[id].routine(result, self, nullptr, int32_t(args.size()), args.data());
      g_pCurrentBuiltin = saved;
    }
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  static double Real(const char* name, std::vector<RValue> args) {
    RValue r = Call(name, std::move(args));
    EXPECT_EQ(RValue_GetKind(&r), kValueNumber) << name;
    const double d = r.real;
    RValue_Free(&r);
    return d;
  }
  // Reading also empties the list, so every check sees just the errors raised since the previous
  // one.
  static std::vector<std::string> Messages() {
    std::vector<std::string> m = Raised();
    Raised().clear();
    return m;
  }
  // The texts of the warnings printed since the last call (the release
  // console's "Warning! - <script>(<line>) : " prefix and closing line break
  // taken off).
  std::string Warnings() {
    // One line break is removed per line, the one the console added. A warning whose own text ends
    // in a line break keeps it, which is why the expected strings end in \n. Several warnings are
    // joined in the order they were printed, and other console lines are dropped.
    std::string all;
    for (const std::string& line : release.lines) {
      const size_t at = line.find(" : ");
      if (line.rfind("Warning!", 0) != 0 || at == std::string::npos) continue;
      std::string text = line.substr(at + 3);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      all += text;
    }
    release.lines.clear();
    return all;
  }
  // Takes over the value and frees it. A bool keeps its truth in the real field, hence the
  // comparison with 0.
  static bool Bool(RValue r) {
    EXPECT_EQ(RValue_GetKind(&r), kValueBool);
    const bool b = r.real != 0;
    RValue_Free(&r);
    return b;
  }

  void DrawLayers(const VisibleRect& rect = VisibleRect{0, 0, kW, kH}) {
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    Layer_DrawLayers(rect, kLayerMaskRoom);
  }
  std::vector<uint32_t> Pixels() {
    // Vertices may still be waiting in the batch. Without the flush the read would miss the last
    // tiles drawn.
    VertexBuilder_Flush();
    auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
    std::vector<uint32_t> px(kW * kH, 0);
    if (block) std::memcpy(px.data(), block.get(), px.size() * 4);
    return px;
  }
  // Compares the screen with cells drawn from the sheet: `words` row by row
  // on a grid `cols` wide with its top-left corner at (ox, oy).
  // `tint` is ANDed into every tile pixel (a draw colour of pure channels).
  void ExpectCells(const std::vector<uint32_t>& words, int cols, int ox, int oy,
                   uint32_t (*image)(uint32_t word) = nullptr, uint32_t tint = 0xFFFFFFFFu) {
    // The expected window starts black, the colour DrawLayers clears to, and the whole window is
    // compared. A stray pixel outside the cells fails the test just as a wrong pixel inside one
    // does.
    std::vector<uint32_t> want(kW * kH, kBlack);
    for (size_t k = 0; k < words.size(); ++k) {
      // By default the word's index doubles as the image number, which holds for PlainTileSet,
      // where tile n shows image n. Sets with animation frames pass their own mapping. Image 0
      // means that nothing is drawn.
      const uint32_t n = image != nullptr ? image(words[k]) : (words[k] & kTileIndexMask);
      if (n == 0) continue;
      for (int sy = 0; sy < kTile; ++sy)
        for (int sx = 0; sx < kTile; ++sx) {
          // With 8 columns and an origin of (5, 5), word 9 falls in column 1, row 1, so its first
          // pixel is at (9, 9). Pixels that fall outside the window are skipped by the test that
          // follows.
          const int x = ox + int(k % cols) * kTile + sx, y = oy + int(k / cols) * kTile + sy;
          if (x >= 0 && x < kW && y >= 0 && y < kH) want[y * kW + x] = ExpectedPixel(n, words[k], sx, sy) & tint;
        }
    }
    const std::vector<uint32_t> got = Pixels();
    int wrong = 0;
    // Stops after eight differences, so a wholly wrong picture does not flood the log with one
    // failure per pixel.
    for (int p = 0; p < kW * kH && wrong < 8; ++p)
      if (got[p] != want[p]) {
        ADD_FAILURE() << "pixel (" << p % kW << ", " << p / kW << "): got " << std::hex << got[p] << " want "
                      << want[p];
        ++wrong;
      }
  }

  std::vector<uint8_t> m_sets;
};

// Every mirror, flip and rotate combination of two tiles, in a row each.
std::vector<uint32_t> AllFlagWords() {
  // The three flags occupy bits 28 to 30, so shifting 0 to 7 by 28 runs through every combination.
  // Two tiles with eight combinations each give 16 words, which fill a map of 8 by 2.
  std::vector<uint32_t> words;
  for (uint32_t tile : {1u, 2u})
    for (uint32_t flags = 0; flags < 8; ++flags) words.push_back(tile | flags << 28);
  return words;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

TEST_F(TilemapTest, TilesDrawTheirImagesTurnedByTheirFlagsFromAnOwnTexture) {
  PlainTileSet();
  LayerTilemapElement* map = NewMap(8, 2, 3, 5);
  ASSERT_NE(map, nullptr);
  const std::vector<uint32_t> words = AllFlagWords();
  map->cells = words;
  // The map stands at x 3 and the layer adds 2, so the cells are expected from x 5. There is no
  // vertical offset, so y stays 5.
  live->firstLayer->xoffset = 2;  // the layer's offset adds to the element's place
  DrawLayers();
  ExpectCells(words, 8, 5, 5);
}

TEST_F(TilemapTest, TrimmedPageDrawsTileByTileAndMatchesTheSameImage) {
  CBackground* b = PlainTileSet(false);
  ASSERT_NE(b, nullptr);
  // The page holds the sheet without its top border row and right border
  // column; the entry places it back inside the full frame.
  std::vector<uint32_t> full = SheetPixels(), page;
  // Leaves out row 0 and the last column, so the page is 11 x 11 and its pixel (0, 0) is the
  // sheet's (0, 1).
  for (int y = 1; y < kSheet; ++y)
    for (int x = 0; x < kSheet - 1; ++x) page.push_back(full[y * kSheet + x]);
  TPE tpe{};
  tpe.x = 0, tpe.y = 0, tpe.w = kSheet - 1, tpe.h = kSheet - 1;
  // The vertical offset of 1 accounts for the missing top row: a pixel in sheet row 1 is found in
  // page row 0. Getting it wrong by one would shift every tile and bring border pixels into view.
  tpe.xoffset = 0, tpe.yoffset = 1, tpe.CropWidth = kSheet - 1, tpe.CropHeight = kSheet - 1;
  tpe.ow = kSheet, tpe.oh = kSheet;
  TPE_SetTexture(&tpe, SheetTexture(page, kSheet - 1, kSheet - 1));
  b->pageEntry = &tpe;
  b->width = b->height = kSheet;
  LayerTilemapElement* map = NewMap(8, 2, 1, 2);
  ASSERT_NE(map, nullptr);
  const std::vector<uint32_t> words = AllFlagWords();
  map->cells = words;
  DrawLayers();
  ExpectCells(words, 8, 1, 2);
  // The entry is a local variable while the tile set stays in the table until TearDown, so the
  // pointer is taken out before it would dangle.
  b->pageEntry = nullptr;
}

// Counts the tiles (six vertices each) the batch receives.
int32_t& SeenVertices() {
  static int32_t n = 0;
  return n;
}

TEST_F(TilemapTest, CullingSubmitsOnlyTheVisibleRowsAndColumnsUnlessSwitchedOff) {
  PlainTileSet();
  LayerTilemapElement* map = NewMap(100, 100, -40, -40);
  ASSERT_NE(map, nullptr);
  std::fill(map->cells.begin(), map->cells.end(), 1u);
  map->cells[0] = 0;  // an empty cell is never submitted
  // Flushes whatever is already in the batch before the observer is installed, so those vertices
  // are not counted.
  VertexBuilder_Flush();
  VertexBuilder_SetObserver([](int32_t, uint32_t, const uint8_t*, int32_t count) { SeenVertices() += count; });
  // The ranges are half open. For the first case the rows run from (0 + 40) / 4 = 10 up to (20 +
  // 40 + 4) / 4 = 16, so 5 columns by 6 rows make 30 tiles. Huge and NaN rectangles are included
  // because turning such floats into cell numbers needs clamping; the NaN one has to select
  // nothing. With culling off, the same small rectangle yields every non-empty cell.
  struct Case {
    VisibleRect rect;
    bool cullingOff;
    int32_t tiles;
  } cases[] = {
      // Columns from (8 + 40) / 4 = 12 to (24 + 40 + 4) / 4 = 17; rows 10 to 16.
      {{8, 0, 24, 20}, false, 5 * 6},
      {{-1e30f, -1e30f, 1e30f, 1e30f}, false, 100 * 100 - 1},
      {{1e30f, 1e30f, 2e30f, 2e30f}, false, 0},
      {{NAN, NAN, NAN, NAN}, false, 0},
      {{8, 0, 24, 20}, true, 100 * 100 - 1},
  };
  for (const Case& c : cases) {
    GR_SetSpriteCullingOff(c.cullingOff);
    SeenVertices() = 0;
    Layer_DrawLayers(c.rect, kLayerMaskRoom);
    // The observer sees vertices when the batch is flushed, so the count is complete only after
    // this call. Thirty tiles arrive as 180 vertices.
    VertexBuilder_Flush();
    EXPECT_EQ(SeenVertices(), c.tiles * 6) << c.rect.left << " " << c.cullingOff;
  }
  VertexBuilder_SetObserver(nullptr);
}

TEST_F(TilemapTest, MasksHideIndexBitsAndFlagsWhileTheStoredWordsStay) {
  PlainTileSet();
  LayerTilemapElement* map = NewMap(3, 1);
  ASSERT_NE(map, nullptr);
  const uint32_t words[] = {3u | kTileMirror, 2u | kTileRotate, 1u};
  // The words are stored before either mask is set, so what the masks change afterwards is how the
  // words are read.
  for (int c = 0; c < 3; ++c) Call("tilemap_set", {Num(map->id), Num(words[c]), Num(c), Num(0)});
  // The data mask clears index bit 1 (3 shows as 1, 2 as empty); the global
  // mask clears the flags.
  Call("tilemap_set_mask", {Num(map->id), Num(double(0x7FFFFFFDu))});
  Call("tilemap_set_global_mask", {Num(double(0x0FFFFFFFu))});
  DrawLayers();
  ExpectCells({1u, 0u, 1u}, 3, 0, 0);
  // The getter returns the stored word, index 3 with its mirror flag, although both masks are in
  // force and the cell was drawn as a plain tile 1.
  EXPECT_EQ(Real("tilemap_get", {Num(map->id), Num(0), Num(0)}), double(3u | kTileMirror));
  EXPECT_EQ(Real("tilemap_get_global_mask", {}), double(0x0FFFFFFFu));
  EXPECT_EQ(Real("tilemap_get_mask", {Num(map->id)}), double(0x7FFFFFFDu));
}

TEST_F(TilemapTest, AnimationAdvancesByTheTileSetsRateAndDrawsTheFramesImage) {
  // Tile 1 shows images 1, 2, 0 (nothing), 3 in turn.
  MakeTileSet({0, 0, 0, 0, 1, 2, 0, 3}, 4, 2);
  LayerTilemapElement* map = NewMap(1, 1);
  ASSERT_NE(map, nullptr);
  map->cells[0] = 1;
  const uint32_t shown[] = {1, 2, 0, 3, 1};
  for (uint32_t want : shown) {
    DrawLayers();
    // The mapping returns its argument, so the image number wanted is passed as if it were the
    // tile word. The cell itself holds tile 1 throughout.
    ExpectCells({want}, 1, 0, 0, [](uint32_t w) { return w; });
    // At 20 frames a second and 10 animation frames a second: two steps a frame.
    Room_UpdateLayers(live.get(), [] { return 20.0; });
    Room_UpdateLayers(live.get(), [] { return 20.0; });
  }
  // Every update adds 10 / 20 = 0.5 frames, so five rounds of two updates add 5. Wrapped at four
  // frames per tile, that leaves 1.
  EXPECT_FLOAT_EQ(Real("tilemap_get_frame", {Num(map->id)}), 1.0f);
}

TEST_F(TilemapTest, BadWordsAndTileSetsDrawNothingAndReadNoFrameTableOutsideItsEntries) {
  // Index 4 is at the tile count; a format-1 set has no frame table; a set
  // with no columns has no image places.
  struct Case {
    // The word 0x7FFFF would reach far beyond the four entries of the frame table, while 4 is just
    // one past them. Both have to be turned away by the tile count before the table is read.
    int32_t version, framesPerTile, columns;
    uint32_t word;
  } cases[] = {{2, 1, kCols, 4}, {2, 1, kCols, 0x7FFFF}, {1, 1, kCols, 1}, {2, 1, 0, 1}};
  for (const Case& c : cases) {
    CBackground* b = MakeTileSet({0, 1, 2, 3}, c.framesPerTile, 4, true, c.version);
    ASSERT_NE(b, nullptr);
    // The column count is overwritten on the loaded set, because MakeTileSet always packs two
    // columns. This way the zero reaches the drawing code directly, where it would otherwise serve
    // as a divisor for the image's place.
    b->tileColumns = c.columns;
    LayerTilemapElement* map = NewMap(1, 1);
    ASSERT_NE(map, nullptr);
    map->cells[0] = c.word;
    DrawLayers();
    ExpectCells({0}, 1, 0, 0);
    Call("tilemap_clear", {Num(map->id), Num(0)});
    // Removes this round's map, so that the next round draws a single map against its newly loaded
    // tile set.
    Layer_DestroyElement(live.get(), map->id, false, false);
  }
}

TEST_F(TilemapTest, DrawTileReducesAnyFrameAndUsesTheDrawColour) {
  // Tile 1 owns entries 2 and 3 of the table, so its frame 0 shows image 1 and its frame 1 shows
  // image 2.
  MakeTileSet({0, 0, 1, 2}, 2, 2);
  // Frames -1, -3 and 5 are all frame 1 of two: image 2.
  for (int32_t frame : {-1, -3, 5}) {
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    Call("draw_tile", {Num(0), Num(1 | kTileFlip), Num(frame), Num(4), Num(8)});
    ExpectCells({1u | kTileFlip}, 1, 4, 8, [](uint32_t) { return 2u; });
  }
  EXPECT_EQ(Messages(), std::vector<std::string>{});
  GR_Draw_Set_Colour(0x0000FF);  // red: every tile pixel keeps only its red channel
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  Call("draw_tile", {Num(0), Num(1 | kTileRotate), Num(0), Num(4), Num(8)});
  ExpectCells({1u | kTileRotate}, 1, 4, 8, [](uint32_t) { return 1u; }, 0xFF0000FFu);
  GR_Draw_Set_Colour(0xFFFFFF);
  // Index 2 equals the tile count, so it is the first index refused. The next call names tile set
  // 3, which does not exist; its warning speaks of a tilemap all the same, and the expected text
  // keeps that wording.
  Call("draw_tile", {Num(0), Num(2), Num(0), Num(0), Num(0)});
  Call("draw_tile", {Num(3), Num(1), Num(0), Num(0), Num(0)});
  EXPECT_EQ(Warnings(),
            "draw_tile() - tile index outside tile set count\ndraw_tile() - couldn't find specified tilemap\n");
}

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

TEST_F(TilemapTest, TileWordBuiltins) {
  // Index 5 with the four top bits set. It shows which bits a built-in leaves alone: setting index
  // 9 gives 0xF0000009, and clearing flip takes out bit 29 and leaves 0xD0000005. A double holds
  // any 32-bit word exactly, so the comparisons need no tolerance.
  const double all = double(0xF0000005u);
  // The flag setters switch on above one half: 0.6 sets mirror, while exactly 0.5 clears flip. A
  // word with nothing but the mirror flag still counts as empty, because its index is 0.
  struct Case {
    const char* name;
    std::vector<double> args;
    double want;
  } cases[] = {
      {"tile_set_index", {all, 9}, double(0xF0000009u)},
      {"tile_set_index", {0, double(0x80001u)}, double(0x80001u)},  // the index is not masked
      {"tile_set_empty", {all}, double(0xF0000000u)},
      {"tile_get_empty", {double(kTileMirror)}, 1},
      {"tile_get_empty", {all}, 0},
      {"tile_get_index", {all}, 5},
      {"tile_set_mirror", {5, 0.6}, double(5u | kTileMirror)},
      {"tile_set_flip", {all, 0.5}, double(0xD0000005u)},
      {"tile_set_rotate", {5, 1}, double(5u | kTileRotate)},
      {"tile_get_mirror", {all}, 1},
      {"tile_get_flip", {double(kTileMirror)}, 0},
      {"tile_get_rotate", {double(kTileRotate)}, 1},
  };
  for (const Case& c : cases) {
    std::vector<RValue> args;
    for (double a : c.args) args.push_back(Num(a));
    EXPECT_EQ(Real(c.name, args), c.want) << c.name;
  }
}

TEST_F(TilemapTest, CellsAtPixelsCountFromTheLayersOffset) {
  PlainTileSet();
  LayerTilemapElement* map = NewMap(10, 10);
  ASSERT_NE(map, nullptr);
  // The map stands at 0, so the layer's offset alone moves its left edge to x 100. Ten cells of 4
  // pixels then cover x from 100 up to, but not including, 140.
  live->firstLayer->xoffset = 100;
  map->cells[3 * 10 + 0] = 2;
  map->cells[3 * 10 + 9] = 3;
  const double id = map->id;
  EXPECT_EQ(Real("tilemap_get_at_pixel", {Num(id), Num(99), Num(13)}), -1);
  EXPECT_EQ(Real("tilemap_get_at_pixel", {Num(id), Num(100), Num(13)}), 2);
  // The x gives (139.9 - 100) / 4 = 9.975, cut to column 9, and the y gives 12 / 4 = row 3, the
  // cell that was given tile 3. At x 140 the column would be 10, one past the last, so the answer
  // is -1.
  EXPECT_EQ(Real("tilemap_get_at_pixel", {Num(id), Num(139.9), Num(12)}), 3);
  EXPECT_EQ(Real("tilemap_get_at_pixel", {Num(id), Num(140), Num(12)}), -1);
  EXPECT_EQ(Real("tilemap_get_cell_x_at_pixel", {Num(id), Num(107), Num(0)}), 1);
  EXPECT_EQ(Real("tilemap_get_cell_y_at_pixel", {Num(id), Num(107), Num(39.5)}), 9);
  // NaN fits no cell and has to be caught before it is converted to an integer, where its value
  // would be undefined.
  EXPECT_EQ(Real("tilemap_get_cell_y_at_pixel", {Num(id), Num(NAN), Num(0)}), -1);
  EXPECT_TRUE(Bool(Call("tilemap_set_at_pixel", {Num(id), Num(1), Num(104), Num(0)})));
  EXPECT_EQ(map->cells[1], 1u);
  EXPECT_EQ(Real("tilemap_get", {Num(id), Num(10), Num(0)}), -1);  // outside, no message
  EXPECT_EQ(Messages(), std::vector<std::string>{});
  EXPECT_EQ(Warnings(), "");
}

TEST_F(TilemapTest, SetRefusesIndicesOutsideTheTileSetAsTheMasksSeeThem) {
  PlainTileSet();  // four tiles
  LayerTilemapElement* map = NewMap(2, 2);
  ASSERT_NE(map, nullptr);
  const double id = map->id;
  EXPECT_FALSE(Bool(Call("tilemap_set", {Num(id), Num(4), Num(0), Num(0)})));
  EXPECT_EQ(Warnings(), "tilemap_set() - tile index outside tile set size\n");
  Call("tilemap_set_mask", {Num(id), Num(3)});
  // Under the mask 3 the word 5 counts as tile 1, which the set has, so it is accepted. It lands
  // at row 1, column 1, which is index 1 * 2 + 1 = 3.
  EXPECT_TRUE(Bool(Call("tilemap_set", {Num(id), Num(4 | 1), Num(1), Num(1)})));
  EXPECT_EQ(map->cells[3], 5u);  // stored unmasked
  // Column 2 of a map two wide is outside. The call returns false without a warning, as the next
  // check of the warnings shows.
  EXPECT_FALSE(Bool(Call("tilemap_set", {Num(id), Num(1), Num(2), Num(0)})));
  EXPECT_TRUE(Bool(Call("tilemap_set_at_pixel", {Num(id), Num(7), Num(0), Num(0)})));  // 7 & 3 is inside
  // The mask -1 lets the index bits through again, so the 7 accepted just before is now measured
  // against four tiles and refused.
  Call("tilemap_set_mask", {Num(id), Num(-1)});
  EXPECT_FALSE(Bool(Call("tilemap_set_at_pixel", {Num(id), Num(7), Num(0), Num(0)})));
  EXPECT_EQ(Warnings(), "tilemap_set_at_pixel() - tile index outside tile set count\n");
}

TEST_F(TilemapTest, EmptyAndHugeMapsAndResizing) {
  PlainTileSet();
  // If either size is 0 the map becomes 0 by 0, so the 7 is not kept as a height. Reads then give
  // -1, writes are refused with a warning, and even a huge rectangle meets nothing.
  LayerTilemapElement* empty = NewMap(0, 7);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->height, 0);
  EXPECT_EQ(Real("tilemap_get", {Num(empty->id), Num(0), Num(0)}), -1);
  EXPECT_EQ(Real("tilemap_get_at_pixel", {Num(empty->id), Num(0), Num(0)}), -1);
  EXPECT_FALSE(Bool(Call("tilemap_set", {Num(empty->id), Num(1), Num(0), Num(0)})));
  EXPECT_EQ(Warnings(), "tilemap_set() - tilemap is 0 by 0, not setting anything\n");
  EXPECT_FALSE(Tilemap_CollisionRect(empty->id, -1e9f, -1e9f, 1e9f, 1e9f, false, false));
  EXPECT_EQ(Messages(), std::vector<std::string>{});

  // The sizes multiply to 2 to the power 40, a cell count that 32 bits cannot hold. The map must
  // be refused by its size instead of being allocated with a wrapped count, so the result is -1
  // and an error is raised.
  RValue r = Call("layer_tilemap_create", {Str("ground"), Num(0), Num(0), Num(0), Num(1 << 20), Num(1 << 20)});
  EXPECT_EQ(int32_t(r.i64), -1);
  RValue_Free(&r);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "layer_tilemap_create() - a tilemap of 1048576 by 1048576 tiles is too large\n"});

  // 4 x 3 to 2 x 5 keeps the upper-left 2 x 3; 0 wide becomes 1 wide.
  LayerTilemapElement* map = NewMap(4, 3);
  // Numbering the cells shows where each one ends up. In the 4-wide map, row r starts at 4r, so
  // narrowing to 2 keeps 0 1, 4 5 and 8 9. Rows have to be copied one by one; cutting the array
  // short would keep 0 to 5 instead. The two rows added by the new height are empty.
  for (uint32_t k = 0; k < 12; ++k) map->cells[k] = k;
  Call("tilemap_set_width", {Num(map->id), Num(2)});
  Call("tilemap_set_height", {Num(map->id), Num(5)});
  EXPECT_EQ(map->cells, (std::vector<uint32_t>{0, 1, 4, 5, 8, 9, 0, 0, 0, 0}));
  Call("tilemap_set_width", {Num(map->id), Num(0)});
  EXPECT_EQ(map->cells, (std::vector<uint32_t>{0, 4, 8, 0, 0}));
  EXPECT_EQ(Real("tilemap_get_width", {Num(map->id)}), 1);
}

TEST_F(TilemapTest, FindingDestroyingAndTheFieldBuiltins) {
  PlainTileSet();
  CLayer* ground = live->firstLayer;
  LayerTilemapElement* first = NewMap(1, 1);
  LayerTilemapElement* named = NewMap(1, 1);
  LayerTilemapElement* last = NewMap(1, 1);
  ASSERT_TRUE(first && named && last);
  RValue id = Call("layer_tilemap_get_id", {Str("ground")});
  EXPECT_EQ(int32_t(id.i64), first->id);  // the layer's last (new elements go to the front)
  // A map whose name equals the layer's name, ignoring case, is preferred to the one at the end of
  // the list.
  named->name = "GROUND";
  id = Call("layer_tilemap_get_id", {Str("ground")});
  EXPECT_EQ(int32_t(id.i64), named->id);
  EXPECT_EQ(int32_t(id.i64 >> 32), kRefTilemap);
  EXPECT_EQ(Real("layer_tilemap_exists", {Str("ground"), Num(first->id)}), 1);

  Call("tilemap_x", {Num(first->id), Num(12.5)});
  // Tile set 7 does not exist. The field takes the number anyway and reads back as 7; the error
  // comes later, when a tile size is asked for.
  Call("tilemap_tileset", {Num(first->id), Num(7)});
  EXPECT_EQ(Real("tilemap_get_x", {Num(first->id)}), 12.5);
  RValue ts = Call("tilemap_get_tileset", {Num(first->id)});
  EXPECT_EQ(int32_t(ts.i64), 7);
  EXPECT_EQ(Real("tilemap_get_tile_width", {Num(first->id)}), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"tilemap_get_tile_width() - could not find tileset for this map"});
  // The other map still uses tile set 0, so the missing set affects just the map that names it.
  EXPECT_EQ(Real("tilemap_get_tile_height", {Num(named->id)}), kTile);

  // Destroyed in the running room: no longer a tilemap, gone after the step.
  const int32_t gone = first->id;
  Call("layer_tilemap_destroy", {Num(gone)});
  // The destroyed map already answers as missing to the tilemap built-ins, although its removal is
  // still pending. Processing the removals takes it out of the layer, and the count drops from 3
  // to 2.
  EXPECT_EQ(Real("layer_tilemap_exists", {Str("ground"), Num(gone)}), 0);
  EXPECT_EQ(Real("tilemap_get_width", {Num(gone)}), -1);
  Layer_ProcessPendingRemovals();
  EXPECT_EQ(Layer_FindElement(live.get(), gone), nullptr);
  EXPECT_EQ(ground->count, 2);
}

TEST_F(TilemapTest, WrongCountsAndMissingTilemapsReportTheirTexts) {
  // Either text may be null, meaning that nothing may appear on that channel. Both channels are
  // checked for every row, so a message that moves from error to warning fails. The channels do
  // differ: a missing layer is an error for layer_tilemap_create and a warning for
  // layer_tile_create.
  struct Case {
    const char* name;
    int32_t argc;
    const char* raised;  // or null
    const char* warned;  // or null
  } cases[] = {
      {"layer_tilemap_create", 5, "layer_tilemap_create() - wrong number of arguments", nullptr},
      {"tilemap_set", 3, "tilemap_set() - wrong number of arguments\n", nullptr},
      {"tilemap_set_width", 1, "tilemap_set_width() - wrong number of arguments", nullptr},
      {"tile_get_index", 2, "tilemap_tile_get_index() - wrong number of arguments", nullptr},
      {"tile_get_rotate", 0, "tilemap_tile_get_rotate() - wrong number of arguments", nullptr},
      {"tile_set_mirror", 1, "tile_set_mirror() - wrong number of arguments", nullptr},
      {"tilemap_get", 3, nullptr, "tilemap_get() - couldn't find specified tilemap\n"},
      {"tilemap_set", 4, nullptr, "tilemap_set() - couldn't find specified tilemap\n"},
      {"tilemap_get_at_pixel", 3, nullptr, "tilemap_get_at_pixel() - couldn't find specified tilemap\n"},
      {"tilemap_set_at_pixel", 4, nullptr, "tilemap_set_at_pixel() - couldn't find specified tilemap\n"},
      {"tilemap_get_frame", 1, nullptr, "tilemap_get_frame() - couldn't find specified tilemap\n"},
      {"tilemap_set_mask", 2, nullptr, "tilemap_set_mask() - couldn't find specified tilemap\n"},
      {"draw_tilemap", 3, nullptr, "draw_tilemap() - couldn't find specified tilemap\n"},
      {"layer_tilemap_get_id", 1, nullptr, "layer_tilemap_get_id() - specified tilemap not found\n"},
      {"layer_tilemap_create", 6, "layer_tilemap_create() - could not find specified layer in current room\n",
       nullptr},
      {"layer_tile_create", 8, nullptr, "layer_tile_create() - could not find specified layer in current room\n"},
      {"layer_tile_x", 1, "\"layer_tile_x\"() - wrong number of arguments", nullptr},
      {"layer_tile_region", 4, "layer_tile_region() - wrong number of arguments", nullptr},
      {"layer_tile_exists", 3, "layer_tile_exists() - takes one or two parameters", nullptr},
  };
  for (const Case& c : cases) {
    // Element 999999 and layer "nowhere" do not exist.
    std::vector<RValue> args;
    // The creating built-ins take a layer name first and the others an element id, so the first
    // argument is a name or a number that matches nothing. The remaining arguments are zeros.
    for (int32_t k = 0; k < c.argc; ++k)
      args.push_back(k == 0 && std::strstr(c.name, "create") ? Str("nowhere") : Num(k == 0 ? 999999 : 0));
    if (std::strcmp(c.name, "layer_tilemap_get_id") == 0) args[0] = Str("nowhere");
    RValue r = Call(c.name, std::move(args));
    RValue_Free(&r);
    EXPECT_EQ(Messages(), c.raised ? std::vector<std::string>{c.raised} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Warnings(), c.warned ? c.warned : "") << c.name;
  }
}

// Goes through the registered table itself, so a newly added row is checked too and has to follow
// the wording rules here or be given an exception. Rows belonging to another owner are skipped.
TEST_F(TilemapTest, EveryTileRowReportsAWrongCountInItsOwnWords) {
  for (const LayerBuiltinEntry& row : Layer_TileBuiltins()) {
    const std::string name = row.name;
    if (row.owner != LayerBuiltinOwner::kRooms) continue;
    std::string want = name + "() - wrong number of arguments";
    if (name == "tilemap_set") want += "\n";
    if (name.rfind("tile_get_", 0) == 0) want = "tilemap_" + want;
    if (name.rfind("layer_tile_", 0) == 0 && name != "layer_tile_region" && name != "layer_tile_get_region" &&
        name != "layer_tile_create" && name != "layer_tile_destroy")
      want = "\"" + name + "\"() - wrong number of arguments";
    // This name also matches the quoted form just above, so its assignment has to come after that
    // one to win.
    if (name == "layer_tile_exists") want = "layer_tile_exists() - takes one or two parameters";
    // The tile-set queries read their one argument and check no count.
    const bool unchecked = name == "layer_tilemap_get_colmask" || name == "layer_tilemap_set_colmask" ||
                           name == "tilemap_get_global_mask" || name.rfind("tileset_get_", 0) == 0;
    // Nine arguments are a wrong count for every row that checks its count. They are all 0, a
    // value without storage of its own.
    std::vector<RValue> args(9);
    for (RValue& a : args) a = Num(0);
    RValue r = Call(row.name, std::move(args));
    RValue_Free(&r);
    EXPECT_EQ(Messages(), unchecked ? std::vector<std::string>{} : std::vector<std::string>{want}) << name;
    // The rows that accept any count may go on and print warnings. Reading them here empties the
    // list between rows.
    Warnings();
  }
}

TEST_F(TilemapTest, TileElementsDrawUntintedUntilHidden) {
  const int32_t sprite = Solid(4, 4, kRed);
  const double id =
      Real("layer_tile_create", {Str("ground"), Num(8), Num(4), Num(sprite), Num(0), Num(0), Num(4), Num(4)});
  ASSERT_GE(id, 0);
  DrawLayers();
  // Screen is indexed by row, then column. The tile covers x 8 to 11 and y 4 to 7, so row 5,
  // column 9 is inside it.
  EXPECT_EQ(Screen()[5][9], 'R');
  Call("layer_tile_visible", {Num(id), Num(0)});
  DrawLayers();
  EXPECT_EQ(Screen()[5][9], '.');
}

TEST_F(TilemapTest, TileElementFieldsDefaultsAndExistence) {
  const double id =
      Real("layer_tile_create", {Str("ground"), Num(3), Num(4), Num(9), Num(16), Num(32), Num(8), Num(4)});
  ASSERT_GE(id, 0);
  // The last four arguments of the creation come back as left, top, width and height, in that
  // order.
  RValue region = Call("layer_tile_get_region", {Num(id)});
  std::vector<double> got;
  for (int32_t k = 0; k < 4; ++k) got.push_back(Array_ElementAt(&region, k)->real);
  RValue_Free(&region);
  EXPECT_EQ(got, (std::vector<double>{16, 32, 8, 4}));
  EXPECT_EQ(Real("layer_tile_get_blend", {Num(id)}), 4294967295.0);
  EXPECT_EQ(Real("layer_tile_get_sprite", {Num(id)}), 9);
  EXPECT_EQ(Real("layer_tile_get_visible", {Num(id)}), 1);
  // Exactly 0 hides the tile, while 0.3, -1 and NaN show it. A conversion to an integer would lose
  // the 0.3, and a test for above one half would lose all three.
  struct Visible {
    double value, want;
  } visible[] = {{0, 0}, {0.3, 1}, {-1, 1}, {NAN, 1}};
  for (const Visible& v : visible) {
    Call("layer_tile_visible", {Num(id), Num(v.value)});
    EXPECT_EQ(Real("layer_tile_get_visible", {Num(id)}), v.want) << v.value;
  }
  // The blend is kept as an unsigned 32-bit value, so -1 reads back as 4294967295.
  Call("layer_tile_blend", {Num(id), Num(-1)});
  EXPECT_EQ(Real("layer_tile_get_blend", {Num(id)}), 4294967295.0);
  Call("layer_tile_region", {Num(id), Num(-1), Num(2), Num(3), Num(4)});
  EXPECT_EQ(static_cast<LayerTileElement*>(Layer_FindElement(live.get(), int32_t(id)))->left, -1);
  // Missing elements: the getters' defaults.
  EXPECT_EQ(Real("layer_tile_get_xscale", {Num(999999)}), 1);
  // The defaults differ from field to field: a missing tile has scale 1 but alpha 0, and its
  // region is the number -1 instead of an array.
  EXPECT_EQ(Real("layer_tile_get_alpha", {Num(999999)}), 0);
  EXPECT_EQ(Real("layer_tile_get_region", {Num(999999)}), -1);
  // A sprite element's id: any element for the one-argument form, and the
  // one-argument form still sees an element pending removal.
  const double sprite = Real("layer_sprite_create", {Str("ground"), Num(0), Num(0), Num(0)});
  EXPECT_EQ(Real("layer_tile_exists", {Num(sprite)}), 1);
  // The form with a layer wants a tile element, so it denies the sprite that the one-argument form
  // has just confirmed.
  EXPECT_EQ(Real("layer_tile_exists", {Str("ground"), Num(sprite)}), 0);
  EXPECT_EQ(Real("layer_tile_exists", {Str("ground"), Num(id)}), 1);
  Call("layer_tile_destroy", {Num(sprite)});
  EXPECT_EQ(Real("layer_tile_exists", {Num(sprite)}), 1);
  Layer_ProcessPendingRemovals();
  EXPECT_EQ(Real("layer_tile_exists", {Num(sprite)}), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{});
}

TEST_F(TilemapTest, RoomInfoReportsTheTilemapsPlaceAndMaskAndTheTilesAngle) {
  const int32_t index = Room_Add();
  CRoom* room = Room_Get(index);
  CLayer* layer = Layer_CreateLayer(room, 0, "Ground", kLayerKindRoom);
  ASSERT_NE(layer, nullptr);
  // Both elements are taken from the layer pool and handed to the room with Layer_AddElement, so
  // the test does not free them.
  auto* map = Layer_Take<LayerTilemapElement>();
  map->x = 12, map->y = -3, map->dataMask = 0x7FFF;
  Layer_AddElement(room, layer, map);
  auto* tile = Layer_Take<LayerTileElement>();
  tile->angle = 30;
  Layer_AddElement(room, layer, tile);
  RValue room_ref{};
  BuiltinVar_SetRef(&room_ref, kRefRoom, index);
  RValue info{};
  info.kind = kValueUndefined;
  F_RoomGetInfo(info, nullptr, nullptr, 1, &room_ref);
  ASSERT_EQ(RValue_GetKind(&info), kValueStruct);
  RValue* elements = Array_ElementAt(info.obj->FindMember("layers"), 0)->obj->FindMember("elements");
  // New elements go to the front: the tile first, then the tilemap.
  EXPECT_EQ(Array_ElementAt(elements, 0)->obj->FindMember("image_angle")->real, 30);
  RValue* tilemap = Array_ElementAt(elements, 1);
  EXPECT_EQ(tilemap->obj->FindMember("x")->real, 12);
  EXPECT_EQ(tilemap->obj->FindMember("y")->real, -3);
  EXPECT_EQ(tilemap->obj->FindMember("data_mask")->real, 0x7FFF);
  // Freed after the last read, since the element and field pointers above all lead into this
  // structure.
  RValue_Free(&info);
}

// ---------------------------------------------------------------------------
// Collision
// ---------------------------------------------------------------------------

class TilemapCollisionTest : public TilemapTest {
 protected:
  // A collision sheet laid out like the tile sheet (tiles 4 apart plus the
  // two-pixel separation): every tile pixel solid except image 2's left half.
  int32_t Sheet(uint32_t kind) {
    // Unlike the tile sheet this one has no leading border, so image n starts at column n % 2 * 6
    // and row n / 2 * 6. Image 2 begins at (0, 6) with its columns 0 and 1 clear. Image 0 is left
    // fully clear.
    std::vector<uint8_t> px(kSheet * kSheet * 4, 0);
    for (uint32_t n = 1; n < 4; ++n)
      for (int j = 0; j < kTile; ++j)
        for (int i = 0; i < kTile; ++i) {
          if (n == 2 && i < kTile / 2) continue;
          const int x = int(n % kCols) * kPitch + i, y = int(n / kCols) * kPitch + j;
          std::memset(&px[size_t(y * kSheet + x) * 4], 0xFF, 4);
        }
    const int32_t index = Sprite_CreateNew(nullptr);
    Sprite_Get(index)->LoadFromPixels(px.data(), kSheet, kSheet, 1, kind, true, false, 0, 0, true);
    return index;
  }
  // Tiles 1..3 show images 1..3 at frame 0; tile 1 shows nothing at frame 1.
  LayerTilemapElement* Map(uint32_t sheetKind = COLLISION_PRECISE) {
    // Two frames per tile: tile 1 shows image 1 and then nothing, while tiles 2 and 3 show their
    // own image in both. The tile count is 4, so the empty tile 0 is included.
    MakeTileSet({0, 0, 1, 0, 2, 2, 3, 3}, 2, 4, true, 2, Sheet(sheetKind));
    LayerTilemapElement* map = NewMap(4, 2, 2, 0);
    // Together with the map's own x of 2 this puts the four columns at x 10, 14, 18 and 22, with
    // the right edge at 26. The coordinates in the collision tests rest on these numbers.
    live->firstLayer->xoffset = 8;  // cells start at x 10
    // Row 0: empty-with-flags, 1, 2 (left half clear), 3 mirrored; row 1 empty.
    map->cells = {kTileMirror | kTileFlip | kTileRotate, 1, 2, 3 | kTileMirror, 0, 0, 0, 0};
    return map;
  }
};

TEST_F(TilemapCollisionTest, RectanglesLinesAndEllipsesMeetSolidCellsOnly) {
  LayerTilemapElement* map = Map();
  ASSERT_NE(map, nullptr);
  const int32_t id = map->id;
  // A precise test looks at the sheet's pixels, while the other form accepts any cell that shows
  // an image. Cell 2 starts at x 18 and is clear up to 20, so the span from 18 to 19.4 separates
  // the two forms. The reversed rectangle has its corners swapped and must still count as covering
  // the map.
  struct Case {
    const char* what;
    float x1, y1, x2, y2;
    bool precise, want;
  } rects[] = {
      {"cell 0 is empty whatever its flags", 10, 0, 13.9f, 3.9f, true, false},
      {"cell 1", 14, 0, 17, 3, true, true},
      {"cell 2's clear left half, precise", 18, 0, 19.4f, 3, true, false},
      {"cell 2's clear left half, not precise", 18, 0, 19.4f, 3, false, true},
      {"cell 2's right half", 20.1f, 0, 21, 3, true, true},
      {"left of the map", -100, 0, 9.9f, 3, false, false},
      {"reaching past the right edge", 23, 1, 500, 2, true, true},
      {"the empty second row", 10, 4.1f, 30, 7, false, false},
      {"far and reversed", 1e30f, 1e30f, -1e30f, -1e30f, false, true},
  };
  for (const Case& c : rects) {
    EXPECT_EQ(Tilemap_CollisionRect(id, c.x1, c.y1, c.x2, c.y2, false, c.precise), c.want) << c.what;
  }
  // Ellipses: the one inscribed in a box whose corner alone reaches cell 1
  // meets nothing, though its box does.
  EXPECT_TRUE(Tilemap_CollisionRect(id, 5, -5, 14.5f, 0.5f, false, false));
  // The ellipse has its centre at (9.75, -2.25) and radii 4.75 and 2.75. For the nearest corner of
  // cell 1, (14, 0), the squared ratios are about 0.80 and 0.67. Their sum is above 1, so the
  // corner lies outside.
  EXPECT_FALSE(Tilemap_CollisionRect(id, 5, -5, 14.5f, 0.5f, true, false));
  EXPECT_FALSE(Tilemap_CollisionRect(id, 5, -5, 14.5f, 0.5f, true, true));
  EXPECT_TRUE(Tilemap_CollisionRect(id, 14, 0, 17, 3, true, true));
  EXPECT_FALSE(Tilemap_CollisionRect(id, 18, 0, 19.4f, 3, true, true));
  EXPECT_TRUE(Tilemap_CollisionRect(id, 18, 0, 19.4f, 3, true, false));
  EXPECT_TRUE(Tilemap_CollisionLine(id, 10, 1.5f, 30, 1.5f, true));
  // The vertical line at x 18.5 runs wholly through the clear half of cell 2, so it hits without
  // the precise test and misses with it.
  EXPECT_FALSE(Tilemap_CollisionLine(id, 18.5f, 0, 18.5f, 3.5f, true));
  EXPECT_TRUE(Tilemap_CollisionLine(id, 18.5f, 0, 18.5f, 3.5f, false));
  EXPECT_FALSE(Tilemap_CollisionLine(id, 10, 5, 30, 7, false));
  // Masks take tiles away without touching the cells.
  Tilemap_SetGlobalMask(0x7FFFFFFCu);  // 1, 2 and 3 all lose their low bits
  EXPECT_FALSE(Tilemap_CollisionRect(id, -1e9f, -1e9f, 1e9f, 1e9f, false, false));
  Tilemap_SetGlobalMask(0x7FFFFFFFu);
  map->dataMask = 0x7FFFFFFEu;  // 1 and 3 become 0 and 2
  EXPECT_FALSE(Tilemap_CollisionRect(id, 14, 0, 17, 3, false, false));
  // Cell 3 now reads as tile 2, which is solid when the test is not precise, whereas cell 1 has
  // become empty.
  EXPECT_TRUE(Tilemap_CollisionRect(id, 22, 0, 25, 3, false, false));
  map->dataMask = 0x7FFFFFFFu;
  // Frame 1: tile 1 shows nothing.
  map->frame = 1.7f;
  // The frame 1.7 is cut down to 1, where tile 1 shows nothing. Rounded up to 2 it would wrap to
  // frame 0 and hit, so this value tells the two apart. Tile 3 shows its image in both frames and
  // still hits.
  EXPECT_FALSE(Tilemap_CollisionRect(id, 14, 0, 17, 3, false, false));
  EXPECT_TRUE(Tilemap_CollisionRect(id, 22, 0, 25, 3, false, false));
  EXPECT_EQ(Messages(), std::vector<std::string>{});
}

TEST_F(TilemapCollisionTest, PointsMapIntoTheTurnedSheetAndTheRightEdgeIsOutside) {
  LayerTilemapElement* map = Map();
  ASSERT_NE(map, nullptr);
  const int32_t id = map->id;
  EXPECT_TRUE(Tilemap_CollisionPoint(id, 15, 1));
  EXPECT_FALSE(Tilemap_CollisionPoint(id, 18.5f, 1));  // image 2's clear half
  EXPECT_TRUE(Tilemap_CollisionPoint(id, 21.5f, 1));
  EXPECT_FALSE(Tilemap_CollisionPoint(id, 26, 1));  // x = origin + 4 x 4: outside
  EXPECT_FALSE(Tilemap_CollisionPoint(id, 9.9f, 1));
  // Mirrored, image 2's clear half moves right.
  map->cells[2] = 2 | kTileMirror;
  // Cell 2 starts at x 18, so 18.5 is its first pixel column. Mirrored, that column reads the
  // image's last one, which is solid, and 21.5 reads the first, which is clear.
  EXPECT_TRUE(Tilemap_CollisionPoint(id, 18.5f, 1));
  EXPECT_FALSE(Tilemap_CollisionPoint(id, 21.5f, 1));
  // Turned a quarter clockwise, the clear half is on top.
  map->cells[2] = 2 | kTileRotate;
  EXPECT_FALSE(Tilemap_CollisionPoint(id, 20, 0.5f));
  // Turned, the cell's row picks the image's column: row 3 reads column 3, which is solid, while
  // row 0 reads the clear column 0.
  EXPECT_TRUE(Tilemap_CollisionPoint(id, 20, 3.5f));
}

TEST_F(TilemapCollisionTest, InstancePlaceMeetsCellsAndPutsTheInstanceBack) {
  LayerTilemapElement* map = Map(COLLISION_RECTANGLE);
  ASSERT_NE(map, nullptr);
  const int32_t sprite = Solid(2, 2, kWhite);
  Sprite_Get(sprite)->m_collisionKind = COLLISION_RECTANGLE;
  CInstance* inst = live->CreateInstance(50, 50, -1);
  ASSERT_NE(inst, nullptr);
  inst->sprite_index = sprite;
  // The box is brought up to date for the new sprite before it is saved. A stale box would make
  // the comparison after each placement meaningless.
  inst->ComputeBoundingBox(true);
  const float box[4] = {inst->bbox_left, inst->bbox_top, inst->bbox_right, inst->bbox_bottom};
  // The 2 x 2 instance at x 11 lies inside the empty cell 0, and at 8 it ends where the map
  // begins. At 24 it is within cell 3, and at 26 it is past the right edge. At y 4 it stands in
  // the empty second row.
  struct Case {
    float x, y;
    bool want;
  } cases[] = {{14, 0, true}, {11, 0, false}, {8, 0, false}, {24, 2, true}, {26, 0, false}, {14, 4, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Tilemap_InstancePlace(map->id, inst, c.x, c.y), c.want) << c.x << ", " << c.y;
    EXPECT_EQ(inst->x, 50);
    EXPECT_EQ(inst->y, 50);
    // The box is compared as well as the position, because trying a place moves both and a box
    // left behind would spoil later collision tests.
    EXPECT_EQ((std::vector<float>{inst->bbox_left, inst->bbox_top, inst->bbox_right, inst->bbox_bottom}),
              (std::vector<float>(box, box + 4)));
  }
  // No tile set: the error, and the instance still put back.
  map->tileSet = 5;
  EXPECT_FALSE(Tilemap_InstancePlace(map->id, inst, 14, 0));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Tilemap_InstancePlace() - could not find tileset for this map"});
  EXPECT_EQ(inst->x, 50);
}

TEST_F(TilemapCollisionTest, ATilemapsOwnMaskOfTheSameSizeReplacesTheTileSets) {
  LayerTilemapElement* map = Map();
  ASSERT_NE(map, nullptr);
  const double id = map->id;
  const int32_t setMask = Background_Get(0)->maskSprite;
  RValue mask = Call("layer_tilemap_get_colmask", {Num(id)});
  EXPECT_EQ(int32_t(mask.i64), setMask);
  EXPECT_EQ(int32_t(mask.i64 >> 32), kRefSprite);
  // A sheet of the same size with only image 0's corner set: tiles 1 to 3 are
  // clear in it.
  std::vector<uint8_t> clear(kSheet * kSheet * 4, 0);
  // Four bytes are one pixel, so just (0, 0) is solid. It belongs to image 0, and the places of
  // images 1 to 3 stay clear.
  std::memset(clear.data(), 0xFF, 4);
  const int32_t own = Sprite_CreateNew(nullptr);
  Sprite_Get(own)->LoadFromPixels(clear.data(), kSheet, kSheet, 1, COLLISION_PRECISE, true, false, 0, 0, true);
  EXPECT_EQ(Real("layer_tilemap_set_colmask", {Num(id), Num(own)}), 0);
  mask = Call("layer_tilemap_get_colmask", {Num(id)});
  EXPECT_EQ(int32_t(mask.i64), own);
  // The tile set's own mask would make tile 1 hit here, so the miss shows that the map's mask has
  // taken over for the precise test.
  EXPECT_FALSE(Tilemap_CollisionRect(map->id, 14, 0, 17, 3, false, true));
  EXPECT_TRUE(Tilemap_CollisionRect(map->id, 14, 0, 17, 3, false, false));  // not precise: any solid cell
  const int32_t small = Solid(8, 8, kWhite);
  EXPECT_EQ(Real("layer_tilemap_set_colmask", {Num(id), Num(small)}), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "layer_tilemap_set_colmask size mismatch, expecting 12 by 12 and received 8 by 8\n"});
  // The refused sprite of 8 by 8 leaves the earlier mask in place.
  EXPECT_EQ(map->maskSprite, own);
}

// tileset_get_info lists a tile's frames only when it animates: its first
// frame is not 0 and it is not only itself up to the first 0.
TEST_F(TilemapTest, TileSetInfoListsTheAnimatedTilesFrames) {
  // Tile 0: empty; tile 1: 1, 1 (itself); tile 2: 3, 1, 0, 2 (animated up to
  // the 0); tile 3: 0 first (skipped).
  MakeTileSet({0, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 2, 0, 3, 3, 3}, 4, 4);
  // An index without a tile set gives the text <undefined> as its name, not an error.
  for (const auto& [index, name] : {std::pair{0, "vdk_ts_tiles"}, std::pair{5, "<undefined>"}}) {
    RValue r = Call("tileset_get_name", {Num(index)});
    EXPECT_STREQ(RValue_GetStringOrEmpty(&r), name);
    RValue_Free(&r);
  }
  RValue info = Call("tileset_get_info", {Num(0)});
  ASSERT_EQ(RValue_GetKind(&info), kValueStruct);
  // The frame length is packed as 100000 and reported as 100, so the packed unit is a thousandth
  // of a millisecond.
  const struct {
    const char* key;
    double value;
  } fields[] = {{"tile_width", kTile},       {"tile_height", kTile},      {"tile_border_x", kBorder},
                {"tile_horizontal_separator", 2 * kBorder},              {"tile_columns", kCols},
                {"tile_count", 4},           {"frame_count", 4},          {"frame_length_ms", 100}};
  for (const auto& f : fields) {
    const RValue* v = info.obj->FindMember(f.key);
    ASSERT_NE(v, nullptr) << f.key;
    EXPECT_EQ(v->real, f.value) << f.key;
  }
  const RValue* frames = info.obj->FindMember("frames");
  ASSERT_NE(frames, nullptr);
  ASSERT_EQ(RValue_GetKind(frames), kValueStruct);
  EXPECT_EQ(frames->obj->FindMember("1"), nullptr);
  EXPECT_EQ(frames->obj->FindMember("3"), nullptr);
  const RValue* two = frames->obj->FindMember("2");
  ASSERT_NE(two, nullptr);
  // Tile 2 has the entries 3, 1, 0 and 2. The list stops at the first 0, so it holds 3 and 1, and
  // the 2 behind the 0 is not reported.
  ASSERT_EQ(two->arr->length, 2);
  EXPECT_EQ(two->arr->items[0].real, 3.0);
  EXPECT_EQ(two->arr->items[1].real, 1.0);
  RValue_Free(&info);
  RValue none = Call("tileset_get_info", {Num(5)});
  EXPECT_EQ(RValue_GetKind(&none), kValueUndefined);
}
