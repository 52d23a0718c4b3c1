// Video built-ins of the platform table. They check the script's requests and
// forward them to the video player, which is its own module and reaches these
// routines through VideoPlayerHooks; without a player every query answers as
// for a closed player, and video_draw answers [-1, surface -1, surface -1].
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define VIDEO_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

VIDEO_BUILTIN(F_VideoOpen);
VIDEO_BUILTIN(F_VideoClose);
VIDEO_BUILTIN(F_VideoDraw);
VIDEO_BUILTIN(F_VideoSetVolume);
VIDEO_BUILTIN(F_VideoPause);
VIDEO_BUILTIN(F_VideoResume);
VIDEO_BUILTIN(F_VideoEnableLoop);
VIDEO_BUILTIN(F_VideoSeekTo);
VIDEO_BUILTIN(F_VideoGetDuration);
VIDEO_BUILTIN(F_VideoGetPosition);
VIDEO_BUILTIN(F_VideoGetStatus);
VIDEO_BUILTIN(F_VideoGetFormat);
VIDEO_BUILTIN(F_VideoIsLooping);
VIDEO_BUILTIN(F_VideoGetVolume);

// The player's entry points. All or nothing: `open` null means no player.
struct VideoPlayerHooks {
  void (*open)(const char* path) = nullptr;
  void (*close)() = nullptr;
  void (*pause)() = nullptr;
  void (*resume)() = nullptr;
  void (*setLoop)(double flag) = nullptr;
  void (*seek)(double milliseconds) = nullptr;
  void (*setVolume)(double volume) = nullptr;
  double (*duration)() = nullptr;
  double (*position)() = nullptr;
  int32_t (*status)() = nullptr;  // 0 none or closed, 1 preparing, 2 playing, 3 paused
  double (*volume)() = nullptr;
  bool (*looping)() = nullptr;
  // video_draw's array of [state, frame surface, second surface].
  void (*draw)(RValue& result) = nullptr;
};
void Video_SetPlayerHooks(const VideoPlayerHooks& hooks);
