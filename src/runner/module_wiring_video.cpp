// The wiring of video playback: the player behind the built-ins, its sound
// through an audio play queue, and its tick once per frame with the frame's
// length.
#include "runner/module_wiring_video.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_play.h"
#include "audio/voice_api.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "input/video_player.h"
#include "runner/frame.h"

namespace {

// A video's sound never asks for a queue from an audio library that is off or
// not started: the player would ask again with every chunk, and each refused
// call would warn.
bool AudioUp() { return !Audio_NoAudio() && Audio_LibraryState() == kAudioUp; }

int32_t SinkCreate(int32_t rate, int32_t channels) {
  if (!AudioUp()) return -1;
  // Channel kinds: 0 mono, 1 stereo. No queue events: the player counts the
  // queued chunks itself.
  return Audio_QueueCreate(buffer_s16, rate, channels == 2 ? 1 : 0, false);
}

// The play queue reads each chunk's bytes in place until the chunk has
// played, so the bytes of every chunk still in a queue are held here, oldest
// first. A queue plays its chunks in order, and a voice fading out after a
// stop holds older chunks than the voice that took over: when fewer are held
// by the queue's voices, fading ones included, than are kept here, the oldest
// ones are done and go.
std::map<int32_t, std::deque<std::vector<uint8_t>>> g_held;

void ReleasePlayedChunks(int32_t queue) {
  auto it = g_held.find(queue);
  if (it == g_held.end()) return;
  const size_t held = static_cast<size_t>(std::max(0, Audio_QueueGetHeldBuffers(queue)));
  while (it->second.size() > held) it->second.pop_front();
}

int32_t SinkQueued(int32_t queue) {
  if (!AudioUp()) return 0;
  ReleasePlayedChunks(queue);
  return Audio_QueueGetNumBuffers(queue);
}

bool SinkPlaying(int32_t queue) {
  if (!AudioUp()) return false;
  return Audio_Bridged<int32_t>("Audio_SoundIsPlaying", 0,
                                [&](int32_t* out) { return QZAL_AudioIsPlaying(queue, out); }) != 0;
}

void SinkSetGain(int32_t queue, double gain) {
  if (!AudioUp()) return;
  Audio_BridgedVoid("Audio_SoundSetGain", [&] { return QZAL_AudioSetGain(queue, static_cast<float>(gain), 0); });
}

void SinkSubmit(int32_t queue, const uint8_t* pcm, int32_t bytes, double gain) {
  if (!AudioUp() || pcm == nullptr || bytes <= 0) return;
  ReleasePlayedChunks(queue);
  std::deque<std::vector<uint8_t>>& held = g_held[queue];
  std::vector<uint8_t> copy(pcm, pcm + bytes);
  // A script buffer over the held copy serves for the call and goes at once:
  // with queue events off nothing names it afterwards.
  const int32_t buffer = Buffer_CreateFromMemory(copy.data(), bytes, false, buffer_fixed, 1);
  const int32_t voice = Audio_QueueBuffer(queue, buffer, 0, bytes);
  if (voice >= 0) Audio_ReleaseBufferUser(buffer);
  Buffer_Free(buffer);
  if (voice < 0) return;
  held.push_back(std::move(copy));  // the vector's bytes stay where they are
  if (SinkPlaying(queue)) return;
  AudioPlayParams play;
  play.sound = queue;
  play.priority = 10.0;
  play.gain = gain;
  Audio_SoundPlay(play);
}

void SinkFree(int32_t queue) {
  // Freeing the queue stops it: nothing reads the held bytes after.
  if (AudioUp()) Audio_QueueFree(queue);
  g_held.erase(queue);
}

void VideoFrame() { Video_Tick(Video_FrameAdvance()); }

}  // namespace

void ModuleWiring_Video() {
  Video_InstallPlayer();
  VideoAudioSink sink;
  sink.create = SinkCreate;
  sink.queued = SinkQueued;
  sink.submit = SinkSubmit;
  sink.playing = SinkPlaying;
  sink.setGain = SinkSetGain;
  sink.free = SinkFree;
  Video_SetAudioSink(sink);
  FrameSteps frame = Frame_Steps();
  frame.videoFrame = VideoFrame;
  Frame_SetSteps(frame);
}
