// A full-screen 1920 x 1080 frame of 16 x 16 tiles (120 x 68 cells, every
// cell a tile with mixed mirror, flip and rotate bits) put into the vertex
// batch with culling, against the same tiles drawn one by one as texture
// parts (the sprite path) and against memcpy of the frame's bytes, timed in
// the same run. The batch is filled and emptied without a device, so the
// figures are the CPU side of submitting a tilemap, which is what the batched
// path changes. Counters: x_sprite_path (sprite-path time over tilemap time)
// and of_memcpy (memcpy time of the frame's bytes over tilemap time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../gpu/memcpy_ratio.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/background_chunk.h"
#include "packer/data_file.h"
#include "rooms/background.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "rooms/tilemap.h"

namespace {

constexpr int kW = 1920, kH = 1080, kTile = 16, kSheetTiles = 16;
constexpr int kCols = kW / kTile, kRows = (kH + kTile - 1) / kTile;

struct Scene {
  std::vector<uint8_t> image;  // the tile set's chunk (its frame table is read in place)
  CBackground* tileSet = nullptr;
  int texture = -1;
  CLayer layer;
  LayerTilemapElement map;
};

Scene& TheScene() {
  static std::unique_ptr<Scene> scene = [] {
    auto s = std::make_unique<Scene>();
    packer::BackgroundDesc d;
    d.name = "ts_bench";
    d.tileWidth = d.tileHeight = kTile;
    d.columns = kSheetTiles;
    d.framesPerTile = 1;
    d.tileCount = kSheetTiles * kSheetTiles;
    for (uint32_t t = 0; t < uint32_t(d.tileCount); ++t) d.frames.push_back(t);
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::Chunk_AddBackgrounds(file, {d}, nullptr);
    file.AddChunk("STRG");
    s->image = file.Build().image;
    // The chunk follows the header: find it by its tag.
    for (size_t at = 8; at + 8 <= s->image.size();) {
      uint32_t size = 0;
      std::memcpy(&size, &s->image[at + 4], 4);
      if (std::memcmp(&s->image[at], "BGND", 4) == 0) {
        Background_LoadChunk(&s->image[at + 8], size, s->image.data(), uint32_t(s->image.size()));
        break;
      }
      at += 8 + size;
    }
    s->tileSet = Background_Get(0);
    const int side = kTile * kSheetTiles;
    std::vector<uint8_t> px(size_t(side) * side * 4, 0x80);
    s->texture = GR_Texture_CreateFromPixels(side, side, px.data(), px.size(), 6, 0);
    if (s->tileSet != nullptr) {
      s->tileSet->texture = s->texture;
      s->tileSet->width = s->tileSet->height = side;
    }
    s->map.tileSet = 0;
    s->map.width = kCols;
    s->map.height = kRows;
    s->map.cells.resize(size_t(kCols) * kRows);
    uint32_t seed = 7;
    for (uint32_t& c : s->map.cells) {
      seed = seed * 1103515245u + 12345u;
      c = (1 + (seed >> 8) % 255) | ((seed >> 24) & 7) << 28;
    }
    return s;
  }();
  return *scene;
}

const VisibleRect kScreen{0, 0, float(kW), float(kH)};

int64_t g_seenVertices = 0;
void CountVertices(int32_t, uint32_t, const uint8_t*, int32_t count) { g_seenVertices += count; }

// False (and the benchmark skipped) unless one frame of each path submits
// six vertices per cell: a path that draws nothing must not look fast.
bool Submits(benchmark::State& state, void (*draw)(Scene&), Scene& s) {
  g_seenVertices = 0;
  VertexBuilder_SetObserver(CountVertices);
  draw(s);
  VertexBuilder_SetObserver(nullptr);
  if (g_seenVertices == int64_t(kCols) * kRows * 6) return true;
  state.SkipWithError("a frame did not submit every tile");
  return false;
}

void DrawTilemap(Scene& s) {
  Tilemap_Draw(kScreen, &s.layer, &s.map, 0, 0, 0);
  VertexBuilder_Flush();
}

// The same cells as texture parts, one draw each, turned by their flags.
void DrawAsParts(Scene& s) {
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      const uint32_t w = s.map.cells[size_t(r) * kCols + c];
      const uint32_t n = w & kTileIndexMask;
      const float xs = (w & kTileMirror) != 0 ? -1.0f : 1.0f, ys = (w & kTileFlip) != 0 ? -1.0f : 1.0f;
      GR_Texture_DrawPart(s.texture, float(n % kSheetTiles * kTile), float(n / kSheetTiles * kTile), kTile, kTile,
                          float(c * kTile + (xs < 0 ? kTile : 0)), float(r * kTile + (ys < 0 ? kTile : 0)), xs, ys,
                          (w & kTileRotate) != 0 ? -1.5707964f : 0.0f, 0xFFFFFF, 1.0f);
    }
  VertexBuilder_Flush();
}

void BM_TilemapFrame(benchmark::State& state) {
  Scene& s = TheScene();
  if (!Submits(state, DrawTilemap, s)) return;
  for (auto _ : state) DrawTilemap(s);
  state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_TilemapFrame)->Unit(benchmark::kMicrosecond);

void BM_TilesAsSpriteParts(benchmark::State& state) {
  Scene& s = TheScene();
  if (!Submits(state, DrawAsParts, s)) return;
  for (auto _ : state) DrawAsParts(s);
  state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_TilesAsSpriteParts)->Unit(benchmark::kMicrosecond);

// Both paths and memcpy, frame for frame in one run.
void BM_TilemapRatios(benchmark::State& state) {
  Scene& s = TheScene();
  if (!Submits(state, DrawTilemap, s) || !Submits(state, DrawAsParts, s)) return;
  double tilemapSeconds = 0, spriteSeconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const WallClock a;
    DrawTilemap(s);
    tilemapSeconds += a.Seconds();
    const WallClock b;
    DrawAsParts(s);
    spriteSeconds += b.Seconds();
    ++frames;
  }
  const double frameBytes = double(kW) * kH * 4;
  state.counters["x_sprite_path"] = spriteSeconds / tilemapSeconds;
  state.counters["of_memcpy"] =
      (frameBytes * double(frames) / tilemapSeconds) / MemcpyBytesPerSecond(size_t(frameBytes));
}
BENCHMARK(BM_TilemapRatios)->Unit(benchmark::kMicrosecond);

}  // namespace
