// A packed game run headless by the real program with a skeletal sprite from
// the data file: an instance plays its animation, which moves a red square
// across the room (its keyed event is logged); the frames show the square
// move. The same game loads a second skeleton pair from the save area with
// sprite_add_ext and logs its image-loaded event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/skeleton_payload.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomWidth = 64, kRoomHeight = 32;
constexpr int32_t kEventCreate = 0, kEventStep = 3, kEventOther = 7;
constexpr int32_t kOtherSkeletonEvent = 59, kOtherImageLoaded = 60;
constexpr int kLastStep = 20;
// The animation lasts 0.2 s, 6 frames at the sprite's 30 frames a second; its
// event is keyed at frame 3.
constexpr double kAnimationFrames = 6, kEventFrame = 3;
constexpr const char kGameName[] = "vdk_skeleton";

// An 8 × 8 square on the root bone, which moves 24 pixels right over a fifth
// of a second, with a keyed event "step" half-way; it loops.
constexpr const char kJson[] = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "square"}],
  "skins": [{"name": "default", "attachments": {"body": {"square": {"width": 8, "height": 8}}}}],
  "events": {"step": {}},
  "animations": {"move": {"bones": {"root": {"translate": [{"x": 0}, {"time": 0.2, "x": 24}]}},
                          "events": [{"time": 0.1, "name": "step"}]}}})";
constexpr const char kAtlas[] = "hero.png\nsize:8,8\nsquare\nbounds:0,0,8,8\n";

std::vector<uint8_t> RedPng() {
  std::vector<uint8_t> px(8 * 8 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = 255, px[i + 3] = 255;
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 8, 8, &png);
  return png;
}

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Find(const char* map, const char* key) {
  return Text(key) + "    push.v builtin." + map + "\n    call ds_map_find_value 2\n    call string 1\n";
}
std::string Say(const std::string& parts) { return parts + "    call show_debug_message 1\n    popz.v\n"; }

std::string Source() {
  std::string s = ".code vdk_Object_obj_hero_Create_0\n";
  s += Int(0) + "    pop.v.v global.vdk_frame\n";
  s += Text("move") + "    call skeleton_animation_set 1\n    popz.v\n";
  // sprite_add_ext(name, frames, xorigin, yorigin, prefetch)
  s += Int(0) + Int(0) + Int(0) + Int(1) + Text("hero.json") + "    call sprite_add_ext 5\n    popz.v\n";
  s += "    exit\n";
  s += ".code vdk_Object_obj_hero_Step_0\n";
  s += "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n";
  s += Say(Text("step ") + "    push.v self.image_index\n    call string 1\n    add.v.v\n");
  s += "    push.v global.vdk_frame\n" + Int(kLastStep) + "    set.v.v ge\n    bf keep_going\n";
  s += Int(0) + "    call game_end 1\n    popz.v\nkeep_going:\n    exit\n";
  s += ".code vdk_Object_obj_hero_Other_59\n" + Say(Text("skeleton event ") + Find("event_data", "name") + "    add.v.v\n");
  s += "    exit\n";
  s += ".code vdk_Object_obj_hero_Other_60\n" +
       Say(Text("image loaded ") + Find("async_load", "status") + "    add.v.v\n" + Text(" ") + "    add.v.v\n" +
           Find("async_load", "filename") + "    add.v.v\n");
  s += "    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = kGameName;
  game.header.windowWidth = kRoomWidth;
  game.header.windowHeight = kRoomHeight;

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 8;
  pages->items.push_back(item);
  packer::TexturePageDesc page;
  page.width = page.height = 8;
  page.image = RedPng();

  packer::SkeletonPayloadDesc payload;
  payload.version = 3;
  payload.json = kJson;
  payload.atlas = kAtlas;
  payload.pages = {{8, 8}};
  packer::SpriteDesc hero;
  hero.name = "spr_hero";
  hero.type = 2;
  hero.width = hero.height = 8;
  hero.bboxRight = hero.bboxBottom = 7;
  hero.collisionKind = 0;
  hero.frames = {0};
  hero.payload = packer::SkeletonPayload_Write(payload);

  packer::ObjectDesc object;
  object.name = "obj_hero";
  object.sprite = 0;
  object.events = {{kEventCreate, 0, 0, false},
                   {kEventStep, 0, 1, false},
                   {kEventOther, kOtherSkeletonEvent, 2, false},
                   {kEventOther, kOtherImageLoaded, 3, false}};

  game.room.name = "rm_skeleton";
  game.room.caption = "rm_skeleton";
  game.room.width = kRoomWidth;
  game.room.height = kRoomHeight;
  game.room.speed = 30;
  game.instances[0].x = 8;
  game.instances[0].y = 16;
  game.objects = {object};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page}) &&
           packer::Chunk_AddSprites(file, {hero}, pages);
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The mean column of a frame's red pixels; -1 when it shows none.
double RedCentre(const Picture& p) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) {
      const FrameRgb c = p.At(x, y);
      if (c[0] > 200 && c[1] < 60 && c[2] < 60) sum += x, count++;
    }
  return count ? sum / count : -1;
}

// How many times the logged image indexes ("step <index>" lines) pass the
// event's frame, the animation wrapping every kAnimationFrames: the event is
// due once for each.
int EventPasses(const std::vector<std::string>& lines) {
  int passes = 0;
  double previous = 0;
  for (const std::string& line : lines) {
    if (line.rfind("step ", 0) != 0) continue;
    const double index = std::atof(line.c_str() + 5);
    // Event frames kEventFrame + k * kAnimationFrames in (previous, index].
    for (double f = kEventFrame; f <= index; f += kAnimationFrames)
      if (f > previous) passes++;
    previous = index;
  }
  return passes;
}

int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) n++;
  return n;
}

TEST(SkeletonGameRun, AnAnimatedSkeletalSpriteMovesAndAnAsyncPairFromTheSaveAreaLoads) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  // The save area is $XDG_DATA_HOME/<game name>/; the child inherits it.
  const std::string dataHome = frames.Path() + "/data";
  const std::string save = dataHome + "/" + kGameName + "/";
  std::filesystem::create_directories(save);
  Write(save + "hero.json", kJson);
  Write(save + "hero.atlas", kAtlas);
  const std::vector<uint8_t> png = RedPng();
  Write(save + "hero.png", std::string(png.begin(), png.end()));
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds,
                                           {{"XDG_DATA_HOME", dataHome}, {"VDK_FRAME_DIR", frames.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  std::string log;
  for (const std::string& line : run.stdoutLines) log += line + "\n";
  EXPECT_EQ(CountLines(run.stdoutLines, "image loaded 0 hero.json"), 1) << log;
  EXPECT_EQ(CountLines(run.stdoutLines, "skeleton event step"), EventPasses(run.stdoutLines)) << log;

  // The square starts at the instance (x 8) and has moved right by the tenth frame.
  Picture early, late;
  ASSERT_TRUE(LoadPng(frames.Frame(2), &early)) << frames.Frame(2);
  ASSERT_TRUE(LoadPng(frames.Frame(10), &late)) << frames.Frame(10);
  const double from = RedCentre(early), to = RedCentre(late);
  ASSERT_GE(from, 0.0);
  ASSERT_GE(to, 0.0);
  EXPECT_LT(from, 12.0);
  EXPECT_GT(to - from, 4.0);
}

}  // namespace
