// A packed game run headless by the real program with its frames written as
// PNG: a sequence element on a room layer shows a generated white block moved
// by an animation curve, faded by a colour track and clipped by a circle
// mask. A script pauses the element at step 30; the sequence broadcasts a
// message at frame 15. The frames are checked against what the tracks give,
// worked out by hand below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gfx/image_decode.h"
#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sequence_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "platform/gpu/gpu_present.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kW = 64, kH = 32;

// obj_director: counts its steps; at step 30 pauses the only element of the
// layer "Seq"; ends the game at step 45; prints each broadcast message.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_director_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_director_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 30
    conv.i.v
    set.v.v eq
    bf not_yet
    push.i 0
    conv.i.v
    push.s "Seq"
    conv.s.v
    call layer_get_id 1
    call layer_get_all_elements 1
    call array_get 2
    call layer_sequence_pause 1
    popz.v
    push.s "paused"
    conv.s.v
    call show_debug_message 1
    popz.v
not_yet:
    push.v global.vdk_frame
    push.i 45
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_director_Other_76
    push.s "message "
    conv.s.v
    push.s "message"
    conv.s.v
    push.v builtin.async_load
    call ds_map_find_value 2
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
)";

// One 32 x 16 page: a white opaque block on the left, on the right a white
// circle of radius 8 (pixels whose centre lies inside), clear around it.
std::vector<uint8_t> PagePng() {
  std::vector<uint8_t> px(32 * 16 * 4, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++) {
      const float dx = float(x - 16) + 0.5f - 8, dy = float(y) + 0.5f - 8;
      const bool on = x < 16 || dx * dx + dy * dy < 64;
      uint8_t* p = &px[size_t(y * 32 + x) * 4];
      p[0] = p[1] = p[2] = on ? 255 : 0;
      p[3] = on ? 255 : 0;
    }
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 32, 16, &png);
  return png;
}

packer::TrackDesc GraphicTrack(int32_t sprite) {
  packer::TrackDesc t;
  t.model = "GraphicTrack";
  packer::KeyframeDesc k;
  k.frame = 0;
  k.length = 60;
  packer::KeyDesc key;
  key.i0 = sprite;
  k.keys = {key};
  t.keyframes = {k};
  return t;
}

// A position track: constant (x, y), or x and y from curve 0 over 48 frames.
packer::TrackDesc PositionTrack(float x, float y, bool curved) {
  packer::TrackDesc t;
  t.model = "RealTrack";
  t.name = "position";
  t.subType = 14;
  t.interpolation = 1;
  packer::KeyframeDesc k;
  k.frame = 0;
  k.length = curved ? 48 : 60;
  packer::KeyDesc cx, cy;
  cx.channel = 0;
  cx.value = x;
  cy.channel = 1;
  cy.value = y;
  if (curved) cx.curveIndex = cy.curveIndex = 0;
  k.keys = {cx, cy};
  t.keyframes = {k};
  return t;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_sequence_show";
  game.header.windowWidth = kW;
  game.header.windowHeight = kH;

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc blockItem;
  blockItem.width = blockItem.height = blockItem.targetWidth = blockItem.targetHeight = 16;
  blockItem.boundWidth = blockItem.boundHeight = 16;
  packer::TexturePageItemDesc circleItem = blockItem;
  circleItem.x = 16;
  pages->items = {blockItem, circleItem};
  packer::SpriteDesc block;
  block.name = "spr_block";
  block.width = block.height = 16;
  block.bboxRight = block.bboxBottom = 15;
  block.bboxMode = 2;
  block.frames = {0};
  packer::SpriteDesc circle = block;
  circle.name = "spr_circle";
  circle.frames = {1};
  packer::TexturePageDesc page;
  page.width = 32;
  page.height = 16;
  page.image = PagePng();

  // Curve 0: x from 0 to 48 and y held at 8, linear over the key: one pixel a frame.
  packer::CurveDesc curve;
  curve.name = "ac_slide";
  packer::CurveChannelDesc cx, cy;
  cx.name = "x";
  cx.points = {{0, 0}, {1, 48}};
  cy.name = "y";
  cy.points = {{0, 8}, {1, 8}};
  curve.channels = {cx, cy};

  // The block: moved by the curve, its multiply colour white until frame 20,
  // then at half alpha (held, not blended).
  packer::TrackDesc subjectBlock = GraphicTrack(0);
  packer::TrackDesc fade;
  fade.model = "ColourTrack";
  fade.name = "blend_multiply";
  fade.subType = 10;
  for (auto [frame, length, colour] : {std::tuple{0.0f, 20.0f, 0xFFFFFFFFu}, std::tuple{20.0f, 40.0f, 0x80FFFFFFu}}) {
    packer::KeyframeDesc k;
    k.frame = frame;
    k.length = length;
    packer::KeyDesc key;
    key.colour = colour;
    k.keys = {key};
    fade.keyframes.push_back(k);
  }
  subjectBlock.subTracks = {PositionTrack(0, 0, true), fade};
  packer::TrackDesc subject;
  subject.model = "ClipMask_Subject";
  subject.subTracks = {subjectBlock};
  // The mask: the circle at (24, 8), so its centre is (32, 16).
  packer::TrackDesc maskCircle = GraphicTrack(1);
  maskCircle.subTracks = {PositionTrack(24, 8, false)};
  packer::TrackDesc mask;
  mask.model = "ClipMask_Mask";
  mask.subTracks = {maskCircle};
  packer::TrackDesc clip;
  clip.model = "ClipMaskTrack";
  clip.subTracks = {mask, subject};

  packer::SequenceDesc seq;
  seq.name = "seq_show";
  seq.length = 60;
  seq.playbackSpeed = 60;
  seq.tracks = {clip};
  seq.messages = {{15, 0, 0, 0, {{0, {"ping"}}}}};

  packer::ObjectDesc director;
  director.name = "obj_director";
  director.visible = false;
  director.events = {{0, 0, 0, false}, {3, 0, 1, false}, {7, 76, 2, false}};

  game.room.name = "rm_show";
  game.room.caption = "rm_show";
  game.room.width = kW;
  game.room.height = kH;
  game.room.speed = 60;
  packer::RoomLayerDesc assets;
  assets.name = "Seq";
  assets.id = 2;
  assets.type = 3;
  assets.depth = 100;
  packer::RoomSpriteDesc element;
  element.name = "show";
  element.index = 0;
  assets.sequences = {element};
  // A black background under everything: each frame starts clean.
  packer::RoomLayerDesc backdrop;
  backdrop.name = "Backdrop";
  backdrop.id = 3;
  backdrop.type = 1;
  backdrop.depth = 200;
  backdrop.bgColour = 0xFF000000u;
  game.room.layers = {assets, backdrop};
  game.objects = {director};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {block, circle}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page}) &&
           packer::Chunk_AddAnimCurves(file, {curve}) &&
           packer::Chunk_AddSequences(file, {seq});
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  int Red(int x, int y) const { return rgba[size_t(y * width + x) * 4]; }
};

bool LoadFrame(const std::string& path, Frame* out) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  uint8_t* pixels = Image_DecodePNGOwned(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<int32_t>(bytes.size()), &out->width, &out->height, false);
  if (pixels == nullptr) return false;
  out->rgba.assign(pixels, pixels + size_t(out->width) * out->height * 4);
  Image_FreePixels(pixels);
  return true;
}

TEST(SequenceShowGame, TheClippedFadingBlockMovesUntilPausedAndTheMessageArrives) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  char pattern[] = "/tmp/vdk_frames_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string frames = pattern;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{kGpuFrameDirEnv, frames}});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(run, {"message ", "paused"}),
            (std::vector<std::string>{"message ping 15", "paused"}));

  auto load = [&](int n) {
    Frame f;
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.png", n);
    EXPECT_TRUE(LoadFrame(frames + name, &f)) << name;
    EXPECT_EQ(f.width, kW);
    EXPECT_EQ(f.height, kH);
    if (f.width != kW || f.height != kH) f.rgba.assign(size_t(kW) * kH * 4, 0), f.width = kW, f.height = kH;
    return f;
  };
  // Frame n shows the head near n (one either way): the block spans x from
  // n to n + 16, rows 8 to 24; the circle covers the pixel centres within 8
  // of (32, 16).
  struct Probe {
    int frame, x, y, red;  // red: 255 full, 128 half alpha, 0 none (clipped or uncovered)
  };
  const Probe probes[] = {
      {10, 24, 16, 255},  // covered, inside the circle, before the fade
      {10, 20, 16, 0},    // covered by the block, outside the circle: clipped
      {10, 32, 16, 0},    // inside the circle, not yet covered
      {12, 26, 9, 0},     // covered, but the circle's corner is clear
      {26, 32, 16, 128},  // after frame 20: half alpha
      {26, 39, 16, 128},
      {26, 41, 16, 0},    // covered, outside the circle
      {26, 20, 16, 0},    // behind the block
  };
  for (const Probe& p : probes) {
    const Frame f = load(p.frame);
    EXPECT_NEAR(f.Red(p.x, p.y), p.red, 3) << "frame " << p.frame << " at " << p.x << "," << p.y;
  }
  // Paused at step 30: every later frame is the same picture (playing on, the
  // block would have moved 11 pixels between frames 33 and 44).
  const Frame at33 = load(33), at40 = load(40), at44 = load(44);
  EXPECT_EQ(at33.rgba, at40.rgba);
  EXPECT_EQ(at33.rgba, at44.rgba);
  EXPECT_NE(load(20).rgba, at33.rgba);
  if (!HasFailure()) std::filesystem::remove_all(frames);
  else std::printf("frames kept in %s\n", frames.c_str());
}

}  // namespace
