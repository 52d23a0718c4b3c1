// The video player: one video at a time, decoded by the video layer
// (platform/video), shown through video_draw's surface and heard through an
// audio play queue. The playback clock moves once per frame by the frame's
// length while the video plays; video_draw takes the frame that is due. The
// start and the end of a video are posted as asynchronous events (70) with
// "type" = "video_start" or "video_end".
//
// States: 0 created, 1 preparing, 2 playing, 5 paused, 8 closing, 9 closed; the
// state word is atomic. A closed player stays for the next open; a failed open
// frees it.
//
// Audio: the decoder delivers s16 PCM at 8..48 kHz, mono or stereo. It is cut
// into chunks of at most 4096 bytes held in a ring of 16; chunks wait (never
// cut or dropped) while the ring is full. The play queue behind the ring is
// reached through VideoAudioSink; without a sink the video plays silent and
// its audio is not kept.
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rvalue.h"

enum VideoState : int32_t {
  kVideoCreated = 0,
  kVideoPreparing = 1,
  kVideoPlaying = 2,
  kVideoPaused = 5,
  kVideoClosing = 8,
  kVideoClosed = 9,
};

// Chunk size and ring length of the audio queue.
constexpr int32_t kVideoAudioChunkBytes = 4096;
constexpr int32_t kVideoAudioRing = 16;

// The audio system's play queue for the video's sound.
struct VideoAudioSink {
  // A queue of s16 PCM at the rate with 1 or 2 channels; its id, or -1.
  int32_t (*create)(int32_t rate, int32_t channels) = nullptr;
  // Chunks the queue holds that have not finished playing.
  int32_t (*queued)(int32_t queue) = nullptr;
  // Queues a copy of the bytes and starts the sound when it is not playing.
  void (*submit)(int32_t queue, const uint8_t* pcm, int32_t bytes, double gain) = nullptr;
  bool (*playing)(int32_t queue) = nullptr;
  void (*setGain)(int32_t queue, double gain) = nullptr;
  // Stops the sound and frees the queue.
  void (*free)(int32_t queue) = nullptr;
};
void Video_SetAudioSink(const VideoAudioSink& sink);

void Video_Open(const char* path);
// Writes the frame that is due as RGBA rows into pixels (width * height * 4
// bytes): 1 when a new frame was written, 2 when none is new, 0 without a
// player (or one whose decoder is gone).
int32_t Video_ReadFrame(uint8_t* pixels, int32_t width, int32_t height);
// Once per frame, with the frame's length.
void Video_Tick(int64_t elapsedMicros);
// How far this frame's tick moves the video's clock: the time since the last
// tick, less the time the main thread spent opening the video and waiting for
// pictures since then, and no more than the time since the clock started when
// it started since then. A frame made long by loading or by the video itself
// must not move the video on, or the first pictures would be skipped, and
// their sound cut at the end. The interval is measured here: the runner's
// frame time describes an earlier frame than the waits counted here.
int64_t Video_FrameAdvance();
int32_t Video_GetState();  // -1 without a player
int32_t Video_GetStatus();  // 0 none or closed, 1 preparing, 2 playing, 3 paused
double Video_IsClosed();    // -1 without a player or closed, else 0
double Video_GetDuration();
double Video_GetPosition();
int32_t Video_GetWidth();
int32_t Video_GetHeight();
void Video_SetLoop(double flag);
bool Video_IsLooping();
double Video_GetVolume();
void Video_SetVolume(double volume);
void Video_Seek(double milliseconds);
void Video_Close();
void Video_Pause();
void Video_Resume();
// video_draw's answer (see video_builtins.h).
void Video_Draw(RValue& result);

// Installs the player behind the video built-ins.
void Video_InstallPlayer();
// Frees the player, the draw surface and buffer (game end, tests).
void Video_Shutdown();
