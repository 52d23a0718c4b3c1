// The wiring of video playback: the player behind the built-ins, and its tick
// once per frame with the frame's length.
#include "runner/module_wiring_video.h"

#include "input/video_player.h"
#include "runner/frame.h"

namespace {

void VideoFrame() { Video_Tick(Video_FrameAdvance(Frame_State().deltaTime)); }

}  // namespace

void ModuleWiring_Video() {
  Video_InstallPlayer();
  FrameSteps frame = Frame_Steps();
  frame.videoFrame = VideoFrame;
  Frame_SetSteps(frame);
}
