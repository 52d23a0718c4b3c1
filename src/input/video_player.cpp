// The video player, its audio ring and video_draw's surface.
#include "input/video_player.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "base/console.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "drawing/surface_builtins.h"
#include "gfx/surface.h"
#include "input/video_builtins.h"
#include "io/async_request.h"
#include "platform/video/video_decoder.h"

namespace {

// 100-ns units per millisecond.
constexpr int64_t kTicksPerMs = 10000;
// The volume value that means "none"; Video_SetVolume refuses it.
constexpr double kUnsetVolume = -1.0;
// The surface format of the frames.
constexpr int kSurfaceRgba8 = 6;
// video_draw's "nothing yet" ids.
constexpr int32_t kNoId = -4;

// The audio ring: chunks of at most 4096 bytes, 16 of them in the play queue
// at a time; the rest waits in order.
struct AudioRing {
  int32_t rate = 0, channels = 0;
  int32_t queue = -1;           // the sink's queue; -1 until the first chunk
  double gain = 1.0;
  std::vector<uint8_t> partial;             // bytes short of a whole sample frame
  std::deque<std::vector<uint8_t>> waiting;  // chunks not in the queue yet
};

struct Player {
  std::atomic<int32_t> state{kVideoCreated};
  int64_t duration = 0;
  bool loop = false;
  double volume = 1.0;
  int32_t width = 1280, height = 720;
  bool seekable = false;
  bool clockStarted = false;
  int64_t position = 0;  // end of the last frame read
  int64_t clock = 0;
  std::unique_ptr<video::Decoder> decoder;
  std::unique_ptr<AudioRing> audio;  // only for a video with sound
  video::Frame frame;                // the frame that is due
  bool haveFrame = false;
  bool delivered = true;             // the frame was written out already
};

std::unique_ptr<Player> g_player;
// Time the main thread spent opening files and waiting for the decoder since
// the last Video_FrameAdvance, and when that was (-1 before the first).
int64_t g_stallMicros = 0;
int64_t g_lastAdvanceMicros = -1;
// When the clock of the playing video started, if it started since the last
// Video_FrameAdvance; -1 otherwise.
int64_t g_clockStartMicros = -1;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
VideoAudioSink g_sink;

struct DrawState {
  int32_t surface = kNoId;
  int32_t buffer = kNoId;
  int32_t width = kNoId, height = kNoId;
};
DrawState g_draw;

void Log(const char* text) { g_pReleaseConsole->Output("%s", text); }

void PostEvent(const char* type) {
  AsyncMapPair pair;
  pair.key = "type";
  pair.isText = true;
  pair.text = type;
  const int32_t map = AsyncMap_Create(&pair, 1);
  if (map >= 0) Async_PostEvent(map, kAsyncEventSocial);
}

bool HaveSink() { return g_sink.create != nullptr && g_sink.submit != nullptr && g_sink.queued != nullptr; }

// Moves waiting chunks into the play queue while it has room.
void FeedQueue(AudioRing* ring) {
  if (ring->waiting.empty() || !HaveSink()) return;
  if (ring->queue < 0) {
    ring->queue = g_sink.create(ring->rate, ring->channels);
    if (ring->queue < 0) {
      ring->waiting.clear();  // no queue to play into: the video stays silent
      return;
    }
  }
  int32_t free = kVideoAudioRing - g_sink.queued(ring->queue);
  while (free > 0 && !ring->waiting.empty()) {
    const std::vector<uint8_t>& chunk = ring->waiting.front();
    g_sink.submit(ring->queue, chunk.data(), static_cast<int32_t>(chunk.size()), ring->gain);
    ring->waiting.pop_front();
    --free;
  }
}

// Cuts new PCM into whole-sample chunks of at most 4096 bytes.
void AddAudio(AudioRing* ring, std::vector<uint8_t>&& pcm) {
  if (!HaveSink()) return;
  ring->partial.insert(ring->partial.end(), pcm.begin(), pcm.end());
  const size_t frameBytes = static_cast<size_t>(ring->channels) * 2;
  const size_t chunk = kVideoAudioChunkBytes / frameBytes * frameBytes;
  size_t at = 0;
  const size_t whole = ring->partial.size() / frameBytes * frameBytes;
  while (at < whole) {
    const size_t n = std::min(chunk, whole - at);
    ring->waiting.emplace_back(ring->partial.begin() + at, ring->partial.begin() + at + n);
    at += n;
  }
  ring->partial.erase(ring->partial.begin(), ring->partial.begin() + at);
  FeedQueue(ring);
}

void DissolveAudio(Player* p) {
  if (p->audio == nullptr) return;
  if (p->audio->queue >= 0 && g_sink.free != nullptr) g_sink.free(p->audio->queue);
  p->audio.reset();
}

void TakeAudio(Player* p) {
  if (p->decoder == nullptr) return;
  std::vector<uint8_t> pcm;
  p->decoder->TakeAudio(&pcm);
  if (p->audio != nullptr && !pcm.empty()) AddAudio(p->audio.get(), std::move(pcm));
}

bool AudioPlaying(const Player* p) {
  return p->audio != nullptr && p->audio->queue >= 0 && g_sink.playing != nullptr && g_sink.playing(p->audio->queue);
}

void SetArray(RValue& result, double state, int32_t surface) {
  RValue first{}, second{}, third{};
  RValue_SetReal(&first, state);
  BuiltinVar_SetRef(&second, kRefSurface, surface);
  BuiltinVar_SetRef(&third, kRefSurface, -1);
  RValue_Free(&result);
  Array_SetElement(&result, &first, nullptr, 0);
  Array_SetElement(&result, &second, nullptr, 1);
  Array_SetElement(&result, &third, nullptr, 2);
}

void FreeDrawTargets() {
  if (g_draw.surface >= 0 && GR_Surface_Exists(g_draw.surface)) GR_Surface_Free(g_draw.surface, true);
  if (g_draw.buffer >= 0) Buffer_Free(g_draw.buffer);
  g_draw.surface = g_draw.buffer = -1;
}

// A surface and a buffer of the size; false when either cannot be made.
bool MakeDrawTargets(int32_t width, int32_t height) {
  FreeDrawTargets();
  g_draw.width = width;
  g_draw.height = height;
  g_draw.surface = GR_Surface_Create(width, height, -1, kSurfaceRgba8);
  g_draw.buffer = Buffer_Create(width * height * 4, buffer_fixed, 1);
  return g_draw.surface >= 0 && g_draw.buffer >= 0;
}

}  // namespace

void Video_SetAudioSink(const VideoAudioSink& sink) { g_sink = sink; }

void Video_Open(const char* path) {
  if (g_player != nullptr && g_player->state.load() != kVideoClosed) {
    Log("Please close video player before attempting to play a new one\n");
    return;
  }
  if (g_player == nullptr) g_player = std::make_unique<Player>();
  Player* p = g_player.get();
  p->volume = 1.0;
  p->state.store(kVideoPreparing);
  std::string error;
  const int64_t started = NowMicros();
  p->decoder = video::Decoder::Open(path != nullptr ? path : "", &error);
  g_stallMicros += NowMicros() - started;
  if (p->decoder == nullptr) {
    g_pReleaseConsole->Output("%s\n", error.c_str());
    Log("Video player being freed\n");
    g_player.reset();
    return;
  }
  const video::StreamInfo& info = p->decoder->Info();
  p->width = info.width;
  p->height = info.height;
  p->duration = info.duration;
  p->seekable = info.seekable;
  p->audio.reset();
  if (info.hasAudio) {
    p->audio = std::make_unique<AudioRing>();
    p->audio->rate = info.audioRate;
    p->audio->channels = info.audioChannels;
    p->audio->gain = p->volume;
  }
  p->haveFrame = false;
  p->delivered = true;
  PostEvent("video_start");
  p->clock = p->position = 0;
  p->clockStarted = false;
  p->state.store(kVideoPlaying);
}

int32_t Video_ReadFrame(uint8_t* pixels, int32_t width, int32_t height) {
  Player* p = g_player.get();
  if (p == nullptr || p->decoder == nullptr) return 0;
  const int32_t state = p->state.load();
  if (state == kVideoPaused) return 2;
  if (state == kVideoPlaying && p->clock >= p->position) {
    bool restarted = false;
    for (;;) {
      video::Frame next;
      const int64_t waitStart = NowMicros();
      const bool got = p->decoder->NextFrame(&next);
      g_stallMicros += NowMicros() - waitStart;
      if (got) {
        if (!p->clockStarted) g_clockStartMicros = NowMicros();
        p->clockStarted = true;
        p->position = next.end;
        p->decoder->Recycle(std::move(p->frame.rgba));
        p->frame = std::move(next);
        p->haveFrame = true;
        p->delivered = false;
        p->width = p->frame.width;
        p->height = p->frame.height;
        TakeAudio(p);
        if (p->clock < p->position) break;
        continue;
      }
      TakeAudio(p);
      // The end of the media: start again, or close. A media that gives no
      // frame at all after a restart is closed rather than restarted forever.
      if (p->loop && !restarted) {
        restarted = true;
        p->decoder->Seek(0);
        p->clock = p->position = 0;
        continue;
      }
      int32_t playing = kVideoPlaying;
      p->state.compare_exchange_strong(playing, kVideoClosing);
      break;
    }
  }
  if (!p->haveFrame || p->delivered) return 2;
  // A frame of another size waits for a buffer of its size.
  if (p->frame.width != width || p->frame.height != height || pixels == nullptr) return 2;
  std::memcpy(pixels, p->frame.rgba.data(), p->frame.rgba.size());
  p->delivered = true;
  return 1;
}

void Video_Tick(int64_t elapsedMicros) {
  Player* p = g_player.get();
  if (p == nullptr) return;
  if (p->audio != nullptr) {
    p->audio->gain = p->volume;
    if (AudioPlaying(p) && g_sink.setGain != nullptr) g_sink.setGain(p->audio->queue, p->volume);
    FeedQueue(p->audio.get());
  }
  if (p->state.load() == kVideoPlaying && p->clockStarted && elapsedMicros > 0) p->clock += elapsedMicros * 10;
  if (p->state.load() == kVideoClosing) {
    p->state.store(kVideoClosed);
    DissolveAudio(p);
    p->decoder.reset();
    p->haveFrame = false;
    p->frame = video::Frame{};
    PostEvent("video_end");
  }
}

int64_t Video_FrameAdvance() {
  const int64_t now = NowMicros();
  int64_t advance = (g_lastAdvanceMicros >= 0 ? now - g_lastAdvanceMicros : 0) - g_stallMicros;
  if (g_clockStartMicros >= 0) advance = std::min(advance, now - g_clockStartMicros);
  g_lastAdvanceMicros = now;
  g_stallMicros = 0;
  g_clockStartMicros = -1;
  return std::max<int64_t>(advance, 0);
}

int32_t Video_GetState() { return g_player != nullptr ? g_player->state.load() : -1; }

int32_t Video_GetStatus() {
  switch (Video_GetState()) {
    case kVideoPreparing: return 1;
    case kVideoPlaying: return 2;
    case kVideoPaused: return 3;
    default: return 0;
  }
}

double Video_IsClosed() { return g_player == nullptr || g_player->state.load() == kVideoClosed ? -1.0 : 0.0; }
double Video_GetDuration() { return g_player != nullptr ? static_cast<double>(g_player->duration / kTicksPerMs) : 0.0; }
double Video_GetPosition() { return g_player != nullptr ? static_cast<double>(g_player->position / kTicksPerMs) : 0.0; }
int32_t Video_GetWidth() { return g_player != nullptr ? g_player->width : 0; }
int32_t Video_GetHeight() { return g_player != nullptr ? g_player->height : 0; }

void Video_SetLoop(double flag) {
  if (g_player != nullptr) g_player->loop = flag > 0.5;
}
bool Video_IsLooping() { return g_player != nullptr && g_player->loop; }

double Video_GetVolume() {
  Player* p = g_player.get();
  if (p == nullptr || p->audio == nullptr) return 1.0;
  return AudioPlaying(p) ? p->audio->gain : 0.0;
}

void Video_SetVolume(double volume) {
  Player* p = g_player.get();
  if (p == nullptr || volume == kUnsetVolume) return;
  p->volume = volume;
  if (p->audio != nullptr) {
    p->audio->gain = volume;
    if (AudioPlaying(p) && g_sink.setGain != nullptr) g_sink.setGain(p->audio->queue, volume);
  }
}

void Video_Seek(double milliseconds) {
  Player* p = g_player.get();
  if (p == nullptr || p->decoder == nullptr || !p->seekable || !(milliseconds >= 0) ||
      milliseconds > 9.2e11) {
    Log("Error seeking video (No capability)\n");
    return;
  }
  const int64_t target = static_cast<int64_t>(milliseconds) * kTicksPerMs;
  p->decoder->Seek(target);
  if (p->audio != nullptr) {
    p->audio->waiting.clear();
    p->audio->partial.clear();
  }
  // The next read decodes forward to the target and shows the frame there.
  p->clock = p->position = target;
}

void Video_Close() {
  if (g_player == nullptr) return;
  int32_t s = g_player->state.load();
  while (s != kVideoClosed && !g_player->state.compare_exchange_weak(s, kVideoClosing)) {
  }
}
void Video_Pause() {
  if (g_player == nullptr) return;
  int32_t playing = kVideoPlaying;
  g_player->state.compare_exchange_strong(playing, kVideoPaused);
}
void Video_Resume() {
  if (g_player == nullptr) return;
  int32_t paused = kVideoPaused;
  g_player->state.compare_exchange_strong(paused, kVideoPlaying);
}

void Video_Draw(RValue& result) {
  const bool surfaceExists = g_draw.surface >= 0 && GR_Surface_Exists(g_draw.surface);
  if (Video_GetStatus() == 3) {
    SetArray(result, Video_IsClosed(), surfaceExists ? g_draw.surface : -1);
    return;
  }
  if (Video_IsClosed() != 0) {
    FreeDrawTargets();
    g_draw.width = g_draw.height = -1;
    SetArray(result, Video_IsClosed(), -1);
    return;
  }
  if (!surfaceExists) MakeDrawTargets(1, 1);
  // A frame of a new size is read once the targets have its size: the read
  // leaves it waiting, and the second pass makes the targets and takes it.
  int32_t read = 0;
  IBuffer* buffer = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t w = Video_GetWidth(), h = Video_GetHeight();
    if (w != 0 && h != 0 && (w != g_draw.width || h != g_draw.height)) {
      // The frame surface never needs a depth buffer; the script's setting is
      // put back after.
      RValue disabled{};
      F_SurfaceGetDepthDisable(disabled, nullptr, nullptr, 0, nullptr);
      GR_Surface_SetDepthEnabled(false);
      MakeDrawTargets(w, h);
      GR_Surface_SetDepthEnabled(disabled.real == 0.0);
    }
    buffer = Buffer_Get(g_draw.buffer);
    read = buffer != nullptr && buffer->m_size >= static_cast<uint32_t>(g_draw.width * g_draw.height * 4)
               ? Video_ReadFrame(buffer->m_data, g_draw.width, g_draw.height)
               : 0;
    if (read != 2 || (Video_GetWidth() == g_draw.width && Video_GetHeight() == g_draw.height)) break;
  }
  if (read == 0) {
    SetArray(result, -1.0, -1);
    return;
  }
  if (read == 1) {
    buffer->m_usedSize = buffer->m_size;
    buffer->SetSurface(g_draw.surface, 0);
  }
  SetArray(result, Video_IsClosed(), g_draw.surface);
}

void Video_InstallPlayer() {
  VideoPlayerHooks hooks;
  hooks.open = Video_Open;
  hooks.close = Video_Close;
  hooks.pause = Video_Pause;
  hooks.resume = Video_Resume;
  hooks.setLoop = Video_SetLoop;
  hooks.seek = Video_Seek;
  hooks.setVolume = Video_SetVolume;
  hooks.duration = Video_GetDuration;
  hooks.position = Video_GetPosition;
  hooks.status = Video_GetStatus;
  hooks.volume = Video_GetVolume;
  hooks.looping = Video_IsLooping;
  hooks.draw = Video_Draw;
  Video_SetPlayerHooks(hooks);
}

void Video_Shutdown() {
  if (g_player != nullptr) DissolveAudio(g_player.get());
  g_player.reset();
  FreeDrawTargets();
  g_draw = DrawState{};
}
