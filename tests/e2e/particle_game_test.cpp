// A packed game run headless by the real program, its frames written as PNG:
// a room layer holds a particle-system element whose system streams green
// disks from a small rectangle. Every green pixel must lie within the
// rectangle grown by how far a particle can travel in its life plus the
// disk's half size, and the stream must have grown after some frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/particle_chunks.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomSide = 96;
constexpr int kLastFrame = 24;

// The region: centre (48, 48), 10 x 10. Particles move 0.5 px a step for 30
// steps at most (15 px), and a disk is the 64 x 64 shape at a quarter scale:
// 8 px each side of its centre.
constexpr int kCentre = 48;
constexpr double kReach = 5 + 0.5 * 30 + 8;

constexpr const char kSource[] = R"(
.code vdk_Object_obj_clock_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_clock_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 24
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
)";

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_particles";
  game.header.windowWidth = kRoomSide;
  game.header.windowHeight = kRoomSide;

  packer::ParticleEmitterDesc stream;
  stream.name = "em_stream";
  stream.mode = 0;
  stream.number = 2;
  stream.regionShape = 0;
  stream.centreX = stream.centreY = kCentre;
  stream.width = stream.height = 10;
  stream.shape = 1;  // disk
  stream.colours = {0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u};
  stream.lifeMin = stream.lifeMax = 30;
  stream.sizes = {0.25f, 0.25f, 0.25f, 0.25f, 0, 0, 0, 0};
  stream.speed = {0.5f, 0.5f, 0, 0};
  stream.direction = {0, 360, 0, 0};
  packer::ParticleSystemDesc system;
  system.name = "ps_fountain";
  system.emitters = {0};

  packer::ObjectDesc clock;
  clock.name = "obj_clock";
  clock.sprite = -1;
  clock.visible = false;
  clock.events = {{0, 0, 0, false}, {3, 0, 1, false}};

  game.room.name = "rm_fountain";
  game.room.caption = "rm_fountain";
  game.room.width = kRoomSide;
  game.room.height = kRoomSide;
  game.room.speed = 60;
  packer::RoomLayerDesc effects;
  effects.name = "Effects";
  effects.id = 2;
  effects.type = 3;
  effects.depth = 100;
  packer::RoomParticleDesc element;
  element.name = "fountain";
  element.system = 0;
  effects.particles = {element};
  game.room.layers = {effects};
  game.objects = {clock};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddParticleEmitters(file, {stream}) && packer::Chunk_AddParticleSystems(file, {system});
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

TEST(ParticleGameRun, TheStreamStaysWithinItsReachAndGrows) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  // The child inherits the frame folder through the environment.
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  std::vector<int> green;  // green pixels per frame
  for (int k = 1; k <= kLastFrame - 1; k++) {
    Picture got;
    ASSERT_TRUE(LoadPng(frames.Frame(k), &got)) << frames.Frame(k);
    ASSERT_EQ(got.width, kRoomSide);
    int count = 0;
    for (int y = 0; y < got.height; y++)
      for (int x = 0; x < got.width; x++) {
        const FrameRgb c = got.At(x, y);
        if (c == FrameRgb{0, 0, 0}) continue;
        // Only the stream's colour, blended over black, is drawn.
        ASSERT_EQ(c[0], 0) << x << "," << y << " frame " << k;
        ASSERT_EQ(c[2], 0) << x << "," << y << " frame " << k;
        const double dx = x + 0.5 - kCentre, dy = y + 0.5 - kCentre;
        ASSERT_LE(std::abs(dx), kReach) << x << "," << y << " frame " << k;
        ASSERT_LE(std::abs(dy), kReach) << x << "," << y << " frame " << k;
        count++;
      }
    green.push_back(count);
  }
  EXPECT_GT(green.front(), 0);
  EXPECT_GT(green.back(), green.front());
}

}  // namespace
