// A packed game run headless by the real program with the debug overlay open:
// the FPS and Log windows and a debug view whose check box is bound to one of
// the game's variables through a debug reference. A presented frame is compared
// with a checked-in picture, and a click from the window's event script on the
// check box must reach the variable, which the game reports in its log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "debug/overlay/overlay.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/host_process.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunTimeoutSeconds = 120;
constexpr int kFrames = 60;
// Where the game puts its debug view, and the check box inside it (the first
// control of the view's first section, below the title and section header).
constexpr int kViewX = 330, kViewY = 300, kViewW = 280, kViewH = 150;
constexpr int kBoxX = 487, kBoxY = 360;
// The compared frame comes after the click, with the box ticked.
constexpr int kComparedPresent = 50;

// Object 0 shows the overlay, binds "lamp" to a check box, reports every change
// of "lamp" and draws a block for the overlay to sit over.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_panel_Create_0
    push.i 0
    conv.i.v
    pop.v.v self.lamp
    push.i 0
    conv.i.v
    pop.v.v self.reported
    push.i 0
    conv.i.v
    pop.v.v self.frame
    push.i 0
    conv.i.v
    push.i 1
    conv.i.v
    call show_debug_overlay 2
    popz.v
    push.i 1
    conv.i.v
    call show_debug_log 1
    popz.v
    push.i VIEW_H
    conv.i.v
    push.i VIEW_W
    conv.i.v
    push.i VIEW_Y
    conv.i.v
    push.i VIEW_X
    conv.i.v
    push.i 1
    conv.i.v
    push.s "Lamp panel"
    conv.s.v
    call dbg_view 6
    popz.v
    push.s "lamp"
    conv.s.v
    push.i 100001
    conv.i.v
    call ref_create 2
    pop.v.v self.lamp_ref
    push.s "Lamp on"
    conv.s.v
    push.v self.lamp_ref
    call dbg_checkbox 2
    popz.v
    push.s "panel ready"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_panel_Step_0
    push.v self.lamp
    push.v self.reported
    set.v.v ne
    bf unchanged
    push.s "lamp "
    conv.s.v
    push.v self.lamp
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.v self.lamp
    pop.v.v self.reported
unchanged:
    push.v self.frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v self.frame
    push.v self.frame
    push.i FRAMES
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_panel_Draw_0
    push.i 0
    conv.i.v
    push.i 440
    conv.i.v
    push.i 600
    conv.i.v
    push.i 280
    conv.i.v
    push.i 20
    conv.i.v
    call draw_rectangle 5
    popz.v
    exit
)";

std::vector<uint8_t> BuildGame(std::string* error) {
  std::string source = kSource;
  source = OneInstanceGame_Fill(source, "VIEW_X", std::to_string(kViewX));
  source = OneInstanceGame_Fill(source, "VIEW_Y", std::to_string(kViewY));
  source = OneInstanceGame_Fill(source, "VIEW_W", std::to_string(kViewW));
  source = OneInstanceGame_Fill(source, "VIEW_H", std::to_string(kViewH));
  source = OneInstanceGame_Fill(source, "FRAMES", std::to_string(kFrames));
  OneInstanceGame game;
  game.name = "vdk_overlay";
  packer::ObjectDesc panel;
  panel.name = "obj_panel";
  panel.events = {{0, 0, 0, false}, {3, 0, 1, false}, {8, 0, 2, false}};
  game.room.name = "rm_panel";
  game.room.caption = "rm_panel";
  game.room.speed = 60;
  game.objects = {panel};
  return OneInstanceGame_Pack(source, game, error);
}

// The headless window's event script: move to (x, y), press, release.
std::string ClickAt(int present, int x, int y) {
  const std::string at = std::to_string(x) + "," + std::to_string(y);
  return std::to_string(present) + " mousemove 0 " + at + "\n" + std::to_string(present + 2) + " lbuttondown 1 " +
         at + "\n" + std::to_string(present + 4) + " lbuttonup 0 " + at + "\n";
}

struct OverlayRun {
  PackedGameRun run;
  FrameFolder frames;
};

// Runs the game on the software device with every frame written, the overlay's
// fixed clock (so the FPS window's figures and plot are the same each run)
// and `events` as the window's event script.
void Play(const std::string& events, OverlayRun* out) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  ASSERT_FALSE(out->frames.Path().empty());
  const std::string script = out->frames.Path() + "/events.txt";
  std::ofstream(script) << events;
  out->run = PackedGame_Run(
      image, "-software", kRunTimeoutSeconds,
      {{"VDK_WINDOW_EVENTS", script}, {"VDK_FRAME_DIR", out->frames.Path()}, {kOverlayFixedClockEnv, "1"}});
}

std::string Printed(const PackedGameRun& run) {
  std::string printed;
  for (const std::string& line : run.stdoutLines) printed += line + "\n";
  return printed;
}

TEST(OverlayGameRun, AClickOnTheViewsCheckBoxSetsTheGamesVariable) {
  OverlayRun played;
  Play(ClickAt(30, kBoxX, kBoxY), &played);
  ASSERT_EQ(played.run.exitCode, 0) << played.run.stderrText << Printed(played.run);
  EXPECT_EQ(PackedGame_LinesWith(played.run, {"panel ", "lamp "}),
            (std::vector<std::string>{"panel ready", "lamp 1"}))
      << Printed(played.run);

  // VDK_UPDATE_GOLDEN=1 writes the picture instead of comparing with it.
  const std::string golden = testhosts::SourceDir() + "/tests/e2e/golden/overlay_lamp_panel.png";
  const std::string frame = played.frames.Frame(kComparedPresent);
  ASSERT_TRUE(fs::exists(frame)) << frame;
  if (std::getenv("VDK_UPDATE_GOLDEN") != nullptr) {
    fs::copy_file(frame, golden, fs::copy_options::overwrite_existing);
    return;
  }
  Picture got, want;
  ASSERT_TRUE(LoadPng(frame, &got));
  ASSERT_TRUE(LoadPng(golden, &want)) << golden;
  // The fixed clock makes the frame the same run to run; the share allows
  // only for rounding at edges, far below one changed word of text.
  EXPECT_LT(Picture_DifferentShare(got, want), 0.001) << frame << " against " << golden;
}

// A click on the view beside the box leaves the variable as it was: the change
// above came from the press landing on the box, not from any click or from
// binding the reference.
TEST(OverlayGameRun, AClickBesideTheCheckBoxLeavesTheVariable) {
  OverlayRun played;
  Play(ClickAt(30, kViewX + kViewW - 20, kViewY + kViewH - 20), &played);
  ASSERT_EQ(played.run.exitCode, 0) << played.run.stderrText << Printed(played.run);
  EXPECT_EQ(PackedGame_LinesWith(played.run, {"panel ", "lamp "}), (std::vector<std::string>{"panel ready"}))
      << Printed(played.run);
}

}  // namespace
