// A packed game run headless by the real program: its controller builds a
// vertex buffer of two triangles (red on the left, green on the right),
// freezes it and submits it every Draw, to the screen and into a surface it
// records as GIF frames; the frames show the triangles and the saved GIF
// decodes to them.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
// Window, room, surface and GIF all take this size, so one pixel coordinate means the same place
// in a dumped frame and in the recording.
constexpr int kW = 32, kH = 16;
// The step that saves the GIF and ends the game; the test reads only the dumped frames before it,
// 1 to 3.
constexpr int kLastFrame = 4;
// Red sits in the low byte: 0x0000FF must read back as {255, 0, 0}.
constexpr int kRed = 0x0000FF, kGreen = 0x00FF00;

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Global(const char* name) { return std::string("    push.v global.") + name + "\n"; }
// A call whose arguments are given first to last (pushed last first).
std::string Call(const char* name, std::vector<std::string> args, const char* store = nullptr) {
  std::string s;
  // Testing before decrementing lets the unsigned index stop at 0, and an empty list adds nothing.
  for (size_t i = args.size(); i-- > 0;) s += args[i];
  s += "    call " + std::string(name) + " " + std::to_string(args.size()) + "\n";
  // A call leaves its result on the stack, so it is either stored in a global or popped; otherwise
  // the stack would grow with each call.
  s += store ? "    pop.v.v global." + std::string(store) + "\n" : "    popz.v\n";
  return s;
}

// Emits the Create, Step and Draw code in that order; BuildGame's event table refers to them by
// position, 0 to 2.
std::string Source() {
  std::string s = ".code vdk_Object_obj_ctrl_Create_0\n";
  s += Call("vertex_format_begin", {});
  s += Call("vertex_format_add_position", {});
  s += Call("vertex_format_add_colour", {});
  s += Call("vertex_format_end", {}, "fmt");
  s += Call("vertex_create_buffer", {}, "vb");
  s += Call("vertex_begin", {Global("vb"), Global("fmt")});
  // The slanted edges lie on x + y = 16 (red) and x + y = 32 (green). So (3, 3) with sum 6 is red,
  // (29, 13) with 42 is green, and (15, 12) with 27 and (17, 3) with 20 fall in the gap. The
  // triangles wind in opposite directions, so both show only if neither winding is culled.
  const int corners[6][3] = {{0, 0, kRed},  {16, 0, kRed},   {0, 16, kRed},
                             {16, 16, kGreen}, {32, 16, kGreen}, {32, 0, kGreen}};
  for (const auto& c : corners) {
    s += Call("vertex_position", {Global("vb"), Int(c[0]), Int(c[1])});
    s += Call("vertex_colour", {Global("vb"), Int(c[2]), Int(1)});
  }
  s += Call("vertex_end", {Global("vb")});
  s += Call("vertex_freeze", {Global("vb")});
  s += Call("surface_create", {Int(kW), Int(kH)}, "surf");
  s += Call("gif_open", {Int(kW), Int(kH)}, "gif");
  s += Int(0) + "    pop.v.v global.vdk_frame\n    exit\n";

  s += ".code vdk_Object_obj_ctrl_Step_0\n";
  s += "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n";
  // Steps 1 to 3 jump past the save; step 4 falls through to it.
  s += "    push.v global.vdk_frame\n" + Int(kLastFrame) + "    set.v.v ge\n    bf keep_going\n";
  s += "    push.s \"vb.gif\"\n    conv.s.v\n    pop.v.v global.name\n";
  // Saving comes before game_end and writes what earlier Draw events added.
  s += Call("gif_save", {Global("gif"), Global("name")});
  s += Call("game_end", {Int(0)});
  s += "keep_going:\n    exit\n";

  s += ".code vdk_Object_obj_ctrl_Draw_0\n";
  s += Call("vertex_submit", {Global("vb"), Int(4), Int(-1)});
  s += Call("surface_set_target", {Global("surf")});
  // Clearing to 0 gives the surface the black gap that the GIF check expects at (15, 12).
  s += Call("draw_clear", {Int(0)});
  s += Call("vertex_submit", {Global("vb"), Int(4), Int(-1)});
  // Drawing goes back to the screen before the finished surface is recorded.
  s += Call("surface_reset_target", {});
  s += Call("gif_add_surface", {Global("gif"), Global("surf"), Int(10)});
  s += "    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  // Also names the folder under XDG_DATA_HOME where the test looks for vb.gif.
  game.name = "vdk_vbuf";
  game.header.windowWidth = kW;
  game.header.windowHeight = kH;

  packer::ObjectDesc ctrl;
  ctrl.name = "obj_ctrl";
  ctrl.sprite = -1;
  // The third number of each entry is the index of its code block in Source().
  ctrl.events = {{0, 0, 0, false}, {3, 0, 1, false}, {8, 0, 2, false}};

  game.room.name = "rm_vbuf";
  game.room.width = kW;
  game.room.height = kH;
  game.room.speed = 60;
  game.objects = {ctrl};
  return OneInstanceGame_Pack(Source(), game, error);
}

// The colour of a GIF pixel through its frame's (or the global) palette.
FrameRgb GifPixel(const GifFileType* gif, int frame, int x, int y) {
  // Needs a GIF already read by DGifSlurp, which fills SavedImages.
  const SavedImage& image = gif->SavedImages[frame];
  const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
  // Each raster byte is a palette index, and rows are as wide as this frame's own image, so x and
  // y count from its corner.
  const GifColorType& c = map->Colors[image.RasterBits[y * image.ImageDesc.Width + x]];
  return {c.Red, c.Green, c.Blue};
}

// Allows 40 per channel, since a GIF palette may shift colours: 215 passes for 255, 214 does not.
bool Near(const FrameRgb& a, const FrameRgb& b) {
  for (int i = 0; i < 3; i++)
    if (std::abs(int(a[size_t(i)]) - int(b[size_t(i)])) > 40) return false;
  return true;
}

TEST(VertexBufferGameRun, AFrozenBufferDrawsItsTrianglesToTheScreenAndIntoARecordedGif) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  char saves[] = "/tmp/vdk_vbuf_saves_XXXXXX";
  // mkdtemp replaces the X's in place, so the array must be writable and afterwards holds the real
  // path.
  ASSERT_NE(mkdtemp(saves), nullptr);
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds,
                                           {{"XDG_DATA_HOME", saves}, {"VDK_FRAME_DIR", frames.Path()}});
  std::string all = run.stderrText;
  for (const std::string& line : run.stdoutLines) all += line + "\n";
  ASSERT_EQ(run.exitCode, 0) << all;

  const FrameRgb red{255, 0, 0}, green{0, 255, 0};
  for (int k = 1; k < kLastFrame; k++) {
    Picture got;
    ASSERT_TRUE(LoadPng(frames.Frame(k), &got)) << frames.Frame(k);
    ASSERT_EQ(got.width, kW);
    // Screen colours must match exactly, unlike the GIF's.
    EXPECT_EQ(FrameRgb_Name(got.At(3, 3)), FrameRgb_Name(red)) << "frame " << k;
    EXPECT_EQ(FrameRgb_Name(got.At(29, 13)), FrameRgb_Name(green)) << "frame " << k;
    // Between the two triangles neither colour shows.
    EXPECT_NE(got.At(15, 12), red);
    EXPECT_NE(got.At(17, 3), green);
  }

  const std::string path = std::string(saves) + "/vdk_vbuf/vb.gif";
  int status = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &status);
  ASSERT_NE(gif, nullptr) << path << "\n" << all;
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_EQ(gif->SWidth, kW);
  EXPECT_EQ(gif->SHeight, kH);
  ASSERT_GE(gif->ImageCount, 1);
  for (int f = 0; f < gif->ImageCount; f++) {
    EXPECT_TRUE(Near(GifPixel(gif, f, 3, 3), red)) << FrameRgb_Name(GifPixel(gif, f, 3, 3));
    EXPECT_TRUE(Near(GifPixel(gif, f, 29, 13), green)) << FrameRgb_Name(GifPixel(gif, f, 29, 13));
    EXPECT_TRUE(Near(GifPixel(gif, f, 15, 12), {0, 0, 0})) << FrameRgb_Name(GifPixel(gif, f, 15, 12));
  }
  // Closing frees the saved images, so it follows the last GifPixel call.
  DGifCloseFile(gif, &status);
  std::filesystem::remove_all(saves);
}

}  // namespace
