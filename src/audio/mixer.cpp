// Software mixer: layout, resampling, gains, block mixing and source advance.
#include "audio/mixer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/audio_context.h"
#include "audio/audio_records.h"
#include "audio/buffer_queue.h"
#include "audio/bus_registry.h"
#include "audio/source_ops.h"
#include "audio/spatial.h"
#include "platform/audio_device/audio_device.h"

namespace {

// Renders one block of device samples and keeps source positions in step with it. MixBlock walks
// the positions on a local copy, so the stored position only moves when AdvanceSources runs
// afterwards with the same frame count; the two follow the same loop and queue rules and must
// change together. Between them they share blockPitchFactor, delayedFrames and currentGain, which
// MixBlock writes and AdvanceSources reads. Times of the last and next block live in atomics here,
// where zero means that no time has been recorded yet. CatchUpAfterDeviceChange uses the
// next-block time to skip the frames lost while a device was replaced.
std::atomic<int64_t (*)()> g_fakeClock{nullptr};
std::atomic<int64_t> g_lastMix{0};
std::atomic<int64_t> g_nextBlock{0};
double g_carry = 0.0;  // mixer thread only

constexpr float kPi = 3.14159265358979f;
constexpr uint32_t kFractionBits = 14;
constexpr uint32_t kFractionMask = (1u << kFractionBits) - 1;
constexpr float kFractionScale = 0.00006103515625f;  // 1 / 16384
// Steps beyond this (2^26 frames per output frame) cannot be told apart for any
// real buffer; the cap keeps the 64-bit position arithmetic far from overflow.
constexpr uint64_t kMaxStep = uint64_t(1) << 40;

// ---- Speaker layouts -----------------------------------------------------

struct SpeakerAngle {
  int speaker;
  float degrees;
};
enum { FL = 0, FR = 1, FC = 2, LFE = 3, BL = 4, BR = 5, BC = 6, SL = 7, SR = 8 };

// Lists run clockwise by rising angle, because BuildSpeakerLayout looks for the pair of neighbours
// that encloses a direction. An unknown format returns 0 and leaves *list unset.
int LayoutFor(int32_t format, const SpeakerAngle** list) {
  static const SpeakerAngle mono[] = {{FC, 0}};
  static const SpeakerAngle stereo[] = {{FL, -90}, {FR, 90}};
  static const SpeakerAngle quad[] = {{BL, -135}, {FL, -45}, {FR, 45}, {BR, 135}};
  static const SpeakerAngle s51[] = {{BL, -110}, {FL, -30}, {FC, 0}, {FR, 30}, {BR, 110}, {LFE, 0}};
  static const SpeakerAngle s61[] = {{SL, -90}, {FL, -30}, {FC, 0}, {FR, 30}, {SR, 90}, {BC, 180}, {LFE, 0}};
  static const SpeakerAngle s71[] = {{BL, -150}, {SL, -90}, {FL, -30}, {FC, 0}, {FR, 30}, {SR, 90}, {BR, 150}, {LFE, 0}};
  switch (format) {
    case 0x1100: case 0x1101: case 0x10010: *list = mono; return 1;
    case 0x1102: case 0x1103: case 0x10011: *list = stereo; return 2;
    case 0x1204: case 0x1205: case 0x1206: *list = quad; return 4;
    case 0x120A: case 0x120B: case 0x120C: *list = s51; return 6;
    case 0x120D: case 0x120E: case 0x120F: *list = s61; return 7;
    case 0x1210: case 0x1211: case 0x1212: *list = s71; return 8;
    default: return 0;
  }
}

// ---- Resampling ----------------------------------------------------------

struct U8 {
  // Unsigned 8-bit is centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes 0.9921875.
  static float Get(const void* d, uint64_t i) { return (float(static_cast<const uint8_t*>(d)[i]) - 128.0f) * 0.0078125f; }
};
struct S16 {
  static float Get(const void* d, uint64_t i) { return float(static_cast<const int16_t*>(d)[i]) * 0.000030517578125f; }
};
struct F32 {
  // A NaN would poison its neighbours through the interpolation (NaN x 0 is NaN).
  static float Get(const void* d, uint64_t i) {
    float v = static_cast<const float*>(d)[i];
    return v == v ? v : 0.0f;
  }
};

// The loop region the source wraps in while it plays `b`; false when it does not loop there.
bool Loops(const ALsource* s, const ALbuffer* b, LoopSpan* span) {
  if (!s->looping) return false;
  *span = SourceLoopSpan(s, b);
  // An empty or reversed region counts as no loop; the callers divide by end - start, so this test
  // also keeps them from a modulo by zero.
  return span->end > span->start;
}

// The walk of a position over a source's buffers.
struct Walk {
  const ALsource* source;
  const ALbuffer* buffer;
  uint64_t pos;
  uint32_t fraction;

  // Maps the position after a move from `prev`: a loop crossing wraps (with the
  // modulo, so a step longer than the loop still lands inside it), a position
  // at or past the end moves into the next queued buffer. False at the end.
  bool Settle(uint64_t prev) {
    // Only a move that starts before the loop end wraps; a position already beyond it plays on to
    // the end of the buffer. With a loop of 100 to 200, a move to 450 gives (450 - 200) % 100 +
    // 100 = 150.
    LoopSpan l;
    if (Loops(source, buffer, &l) && prev < l.end && pos >= l.end) {
      pos = (pos - l.end) % (l.end - l.start) + l.start;
      return true;
    }
    // A while loop, since one step can pass over several short buffers. The frames left over carry
    // into the next buffer, so no time is lost at the joint.
    while (pos >= buffer->length) {
      const ALbuffer* next = buffer->queueNext;
      if (!next || !next->data) return false;
      pos -= buffer->length;
      buffer = next;
    }
    return true;
  }
};

// Works on a copy of the position and returns how many frames it wrote, fewer than asked when the
// data ends. Buffers reached through queueNext are read with the same C and D as the first one, so
// a queue has to hold a single sample format.
template <int C, typename D>
uint32_t Resample(const ALsource* s, uint64_t step, float* out, uint32_t frames) {
  Walk w{s, s->currentBuffer, s->positionFrames, s->positionFraction};
  // Passing the position as its own predecessor cannot trigger a loop wrap; it only moves a
  // position at or past the end into the queued buffers, or finds that nothing is left.
  if (!w.Settle(w.pos)) return 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const ALbuffer* b = w.buffer;
    const ALbuffer* nb = b;
    uint64_t next = w.pos + 1;
    LoopSpan l;
    // Picks the right-hand neighbour for the interpolation. At the last frame of a loop it is the
    // loop start, and at the end of a buffer it is the first frame of the queued one, so neither
    // joint clicks for lack of a neighbour.
    if (Loops(s, b, &l) && w.pos < l.end && next >= l.end) {
      next = l.start + (next - l.end);
    } else if (next >= b->length) {
      const ALbuffer* q = b->queueNext;
      if (q && q->data && next - b->length < q->length) {
        nb = q;
        next -= b->length;
      } else {
        // With nothing to follow, the last frame is its own neighbour, which holds its value and
        // avoids a read past the buffer.
        next = w.pos;
      }
    }
    const float f = float(w.fraction) * kFractionScale;
    for (int c = 0; c < C; ++c)
      out[i * C + c] = D::Get(b->data, w.pos * C + c) * (1.0f - f) + D::Get(nb->data, next * C + c) * f;
    uint64_t prev = w.pos;
    // Adds in 1/16384 frames and splits the sum again. With a step of 15052, the first two outputs
    // take the fraction from 0 to 15052 and then to 30104, which is one whole frame and a fraction
    // of 13720.
    uint64_t t = w.fraction + step;
    w.fraction = uint32_t(t & kFractionMask);
    w.pos += t >> kFractionBits;
    if (!w.Settle(prev)) return i + 1;  // frame i was written: it is the last one
  }
  return frames;
}

using ResampleFn = uint32_t (*)(const ALsource*, uint64_t, float*, uint32_t);
// Returns null for a combination without an instance; MixBlock then logs it and leaves the source
// out of the block.
ResampleFn ResamplerFor(int channels, int bytes) {
  if (channels == 1 && bytes == 1) return Resample<1, U8>;
  if (channels == 1 && bytes == 2) return Resample<1, S16>;
  if (channels == 1 && bytes == 4) return Resample<1, F32>;
  if (channels == 2 && bytes == 1) return Resample<2, U8>;
  if (channels == 2 && bytes == 2) return Resample<2, S16>;
  if (channels == 2 && bytes == 4) return Resample<2, F32>;
  return nullptr;
}

void HandStoppedIds(AudioContext*) { EndOfPlaybackTracker_TakeContextStops(); }

}  // namespace

int64_t ClockNanoseconds() {
  // The pointer is loaded once, so a reset to null between the test and the call cannot lead to a
  // null call.
  if (auto fake = g_fakeClock.load()) return fake();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void Mixer_SetFakeClock(int64_t (*clock)()) { g_fakeClock.store(clock); }
int64_t Mixer_LastMixTime() { return g_lastMix.load(); }
void Mixer_SetLastMixTime(int64_t ns) { g_lastMix.store(ns); }
int64_t Mixer_NextBlockTime() { return g_nextBlock.load(); }
// g_carry is a plain double owned by the mixer thread, so this must not run while that thread is
// mixing.
void Mixer_ResetTiming() {
  g_lastMix.store(0);
  g_nextBlock.store(0);
  g_carry = 0.0;
}

void SetChannelOrder(ALCdevice_struct* d) {
  static const int quad[] = {FL, FR, BL, BR};
  static const int s51[] = {FL, FR, FC, LFE, BL, BR};
  static const int s61[] = {FL, FR, FC, LFE, BC, SL, SR};
  static const int s71[] = {FL, FR, FC, LFE, BL, BR, SL, SR};
  const int* order = nullptr;
  int n = 0;
  switch (d->outputFormat) {
    case 0x1204: case 0x1205: case 0x1206: order = quad; n = 4; break;
    case 0x120A: case 0x120B: case 0x120C: order = s51; n = 6; break;
    case 0x120D: case 0x120E: case 0x120F: order = s61; n = 7; break;
    case 0x1210: case 0x1211: case 0x1212: order = s71; n = 8; break;
    // Mono, stereo and unknown formats keep their list; for mono and stereo the angle order
    // already equals the output order.
    default: return;
  }
  std::copy(order, order + n, d->speakers);
}

void BuildSpeakerLayout(ALCdevice_struct* d) {
  const SpeakerAngle* list = nullptr;
  int count = LayoutFor(d->outputFormat, &list);
  memset(d->panning, 0, sizeof d->panning);
  // An unknown format leaves a panning table of zeros and the earlier speaker count and list.
  if (count == 0) return;
  d->speakerCount = count;
  for (int i = 0; i < count; ++i) {
    d->speakers[i] = list[i].speaker;
    d->speakerAngles[i] = list[i].degrees * (kPi / 180.0f);
  }
  const float* ang = d->speakerAngles;
  for (int k = 0; k < 512; ++k) {
    float a;
    // The 512 rows cover the circle in four quadrants of 128, starting at the front: row 64 is
    // atan(64/64), 45 degrees right, row 128 is 90, row 256 is -180 and row 384 is -90. The
    // divisor never falls below 1 within a quadrant.
    if (k < 128) a = std::atan(float(k) / float(128 - k));
    else if (k < 256) a = kPi / 2 + std::atan(float(k - 128) / float(256 - k));
    else if (k < 384) a = std::atan(float(k - 256) / float(384 - k)) - kPi;
    else a = std::atan(float(k - 384) / float(512 - k)) - kPi / 2;
    float* row = d->panning[k];
    if (count == 1) {
      row[d->speakers[0]] = 1.0f;
      continue;
    }
    int i = 0;
    for (; i < count - 1; ++i)
      if (ang[i] <= a && a < ang[i + 1]) break;
    if (i < count - 1) {
      // Maps the place between two speakers onto a quarter turn, so the squares of the two gains
      // add up to 1 and loudness stays even. In stereo, straight ahead lies midway between -90 and
      // 90 and gives 0.707 to each side.
      float t = (a - ang[i]) * (kPi / 2) / (ang[i + 1] - ang[i]);
      row[d->speakers[i]] = std::cos(t);
      row[d->speakers[i + 1]] = std::sin(t);
    } else {
      int last = count - 1;
      // Directions behind the listener fall between the last and the first speaker, across the
      // -180/180 seam. For quad, -180 becomes 180, which is 45 of the 90 degrees from 135 to 225,
      // so both rear speakers get 0.707.
      if (a < ang[0]) a += 2 * kPi;
      float t = (a - ang[last]) * (kPi / 2) / (ang[0] + 2 * kPi - ang[last]);
      row[d->speakers[last]] = std::cos(t);
      row[d->speakers[0]] = std::sin(t);
    }
  }
  // Must come last: the table above pairs speakers[i] with speakerAngles[i], and after the
  // reordering the two arrays no longer match by index.
  SetChannelOrder(d);
}

// Routing factor that ApplyGains multiplies with the source gains. A mono source gets 1 everywhere
// and is placed by those gains alone; otherwise channel 0 counts as left and any other as right. A
// centre output takes 0.707 of each side, about half the power.
float ChannelGain(const ALCdevice_struct* d, int sourceChannels, int deviceChannels, int j, int k) {
  if (sourceChannels == 1) return 1.0f;
  const int sp = d->speakers[k];
  const bool left = j == 0;
  const bool side = left ? (sp == FL || sp == BL) : (sp == FR || sp == BR);
  switch (deviceChannels) {
    case 1: return 0.707f;
    case 2: return (left ? sp == FL : sp == FR) ? 1.0f : 0.0f;
    case 4: return side ? 1.0f : 0.0f;
    case 6: return side ? 1.0f : (sp == FC ? 0.707f : 0.0f);
    case 7: return side ? 1.0f : ((sp == FC || sp == BC) ? 0.707f : 0.0f);
    case 8:
      if (side) return 1.0f;
      if (sp == FC) return 0.707f;
      return sp == (left ? SL : SR) ? 0.5f : 0.0f;
    default: return 0.0f;
  }
}

void ApplyGains(const ALCdevice_struct* d, int srcCh, const float* src, int devCh, float* dst, const SourceGains& start,
                const SourceGains& target, uint32_t ramp, uint32_t count) {
  for (int j = 0; j < srcCh; ++j) {
    for (int k = 0; k < devCh && k < 9; ++k) {
      const float cg = ChannelGain(d, srcCh, devCh, j, k);
      const float g0 = cg * start.gains[k];
      const float g1 = cg * target.gains[k];
      // A ramp of 0 gives a step of 0, so the start gains hold for the whole block and the target
      // is not used.
      const float step = ramp > 0 ? (g1 - g0) / float(ramp) : 0.0f;
      const float* in = src + j;
      float* out = dst + k;
      // Steps this small are mixed at the constant start gain. Over 1024 frames the gain ignored
      // is at most about 0.00012, and the next block starts from the target anyway.
      if (std::fabs(step) > 1.1920929e-7f) {
        float g = g0;
        for (uint32_t f = 0; f < count; ++f, g += step) out[size_t(f) * devCh] += g * in[size_t(f) * srcCh];
      } else if (g0 != 0.0f) {
        for (uint32_t f = 0; f < count; ++f) out[size_t(f) * devCh] += g0 * in[size_t(f) * srcCh];
      }
    }
  }
}

uint64_t SourceStep(const ALsource* s, const ALbuffer* b, const ALCdevice_struct* d) {
  float step = s->blockPitchFactor * s->pitch * float(b->frequency) / float(d->frequency) * 16384.0f;
  // Written as a negation so that NaN is caught along with zero and negative values. Converting
  // NaN or a value too large for the integer type is undefined, hence this test and the cap below.
  // A result of 0 leaves the source standing still.
  if (!(step > 0.0f)) return 0;
  if (step >= float(kMaxStep)) return kMaxStep;
  // The fraction is cut off: a 44100 Hz buffer on a 48000 Hz device at pitch 1 gives 15052.8,
  // stored as 15052.
  return uint64_t(step);
}

void MixBlock(ALCdevice_struct* d, void* out, uint32_t frames) {
  const int devCh = d->channels;
  // Silence comes first, so a missing context or registry, or a sample size not handled below,
  // still yields a defined block.
  memset(out, 0, size_t(frames) * size_t(devCh) * size_t(d->bytesPerSample));
  AudioContext* ctx = AudioContext_GetCurrent();
  BusRegistry* reg = BusRegistry_Get();
  if (!ctx || !reg || frames == 0) return;
  // The registry lock is taken before the context lock and kept until the block is converted,
  // while the context lock ends before the bus graph runs. Code that needs both must take them in
  // this order or risk a deadlock.
  QZALLockGuard registryGuard(reg->lock);
  {
    QZALLockGuard contextGuard(ctx->lock);
    for (size_t i = 0; i < ctx->sources.size(); ++i) {
      ALsource* s = ctx->sources[i];
      if (s->state != AL_INITIAL && s->state != AL_STOPPED) BufferNewData(ctx, s);
    }
    // The scratch buffer has to fit the widest source of the block, because Resample writes toMix
    // * C floats without a bounds check.
    int maxCh = 1;
    for (ALsource* s : ctx->playing)
      if ((s->listenerMask & d->listenerMask) && s->currentBuffer)
        maxCh = std::max(maxCh, FormatChannels(s->currentBuffer->format));
    reg->PrepareBuffers(maxCh, devCh, int(frames));
    const int64_t lastMix = g_lastMix.load();
    for (ALsource* s : ctx->playing) {
      if (!(s->listenerMask & d->listenerMask)) continue;
      if (!s->bus) s->bus = reg->MainBus();
      AudioBuffer& dest = d->listenerMask == 1 ? s->bus->input : reg->auxiliary;
      const ALbuffer* b = s->currentBuffer;
      if (!b || !b->data || b->length == 0) continue;
      uint32_t offset = 0;
      s->delayedFrames = 0;
      // A source at its very beginning is placed inside the block by its start time. Started 5 ms
      // after the last mix at 48000 Hz, it begins at frame 240; in a block of 1024 that leaves
      // delayedFrames at 784. A time outside the block starts it at frame 0.
      if (s->positionFrames == 0 && s->positionFraction == 0 && lastMix > 0) {
        int64_t o = int64_t(double(s->startTime - lastMix) / 1e9 * double(d->frequency));
        if (o > 0 && o < int64_t(frames)) {
          offset = uint32_t(o);
          s->delayedFrames = int32_t(frames - offset);
        }
      }
      const uint32_t toMix = frames - offset;
      const bool firstMix = s->firstMix != 0;
      // A first block has no earlier gains to ramp from, so it starts directly at the target gain;
      // this is also why the ramp length passed below is 0.
      if (firstMix) {
        s->currentGain = s->targetGain;
        ComputeSourceGains(s, ctx, d, s->currentGain, &s->previousGains);
        s->firstMix = 0;
      }
      SourceGains gains;
      ComputeSourceGains(s, ctx, d, s->targetGain, &gains);
      const int C = FormatChannels(b->format), B = FormatBytesPerSample(b->format);
      ResampleFn fn = ResamplerFor(C, B);
      if (!fn) {
        QZAL_Log(kQZALLogError, "no mixing function for %d source channels %d source bytes\n", C, B);
        continue;
      }
      // Set before SourceStep, which reads it, and kept on the source so that AdvanceSources works
      // out its step from the same factor.
      s->blockPitchFactor = gains.pitchFactor;
      uint32_t produced = fn(s, SourceStep(s, b, d), reg->sourceScratch.Data(), toMix);
      // The ramp spans toMix even if the source ran out earlier, so a short source keeps the slope
      // and merely stops partway.
      ApplyGains(d, C, reg->sourceScratch.Data(), devCh, dest.Data() + size_t(offset) * devCh, s->previousGains, gains,
                 firstMix ? 0 : toMix, std::min(toMix, produced));
      s->previousGains = gains;
      // AdvanceSources takes a currentGain of 0 on a stopping source as the sign that its fade has
      // been mixed.
      s->currentGain = s->targetGain;
    }
  }
  const AudioBuffer* mix = &reg->auxiliary;
  if (d->listenerMask == 1) {
    reg->output.Resize(devCh, int(frames));
    reg->Process(reg->output.Data(), devCh, int(frames));
    AudioSystem* sys = AudioSystem_Get();
    if (sys && sys->debug.load()) OutputTapWrite(&sys->tap, reg->output);
    mix = &reg->output;
  }
  const float* in = mix->Data();
  const size_t n = size_t(frames) * size_t(devCh);
  if (d->bytesPerSample == 2) {
    int16_t* o = static_cast<int16_t*>(out);
    for (size_t i = 0; i < n; ++i) {
      float v = in[i] * 32768.0f;
      // Clamping lets NaN through and its conversion to an integer is undefined, so it becomes
      // silence. A full-scale 1.0 scales to 32768 and is clamped to 32767.
      if (std::isnan(v)) v = 0.0f;
      o[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
    }
  } else if (d->bytesPerSample == 4) {
    float* o = static_cast<float*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = std::isnan(in[i]) ? 0.0f : in[i];
  }
  // Only the device with mask 1 sets the shared times. A block of 480 frames at 48000 Hz puts the
  // next one 10,000,000 ns ahead.
  if (d->listenerMask == 1) {
    int64_t now = ClockNanoseconds();
    g_lastMix.store(now);
    g_nextBlock.store(now + int64_t(frames) * 1000000000 / int64_t(d->frequency));
  }
}

void AdvanceSources(ALCdevice_struct* d, uint64_t frames) {
  AudioContext* ctx = AudioContext_GetCurrent();
  if (!ctx) return;
  {
    QZALLockGuard g(ctx->lock);
    for (size_t i = 0; i < ctx->sources.size(); ++i) {
      ALsource* s = ctx->sources[i];
      if (s->state == AL_STOPPING && s->currentGain == 0.0f) {
        ctx->StopSource(s);
        continue;
      }
      if (s->state != AL_PLAYING || !s->currentBuffer) continue;
      // A source that began partway through the block has only played delayedFrames, so it moves
      // by those. The count is cleared at once and applies to a single block.
      const uint64_t n = s->delayedFrames > 0 ? uint64_t(s->delayedFrames) : frames;
      s->delayedFrames = 0;
      const uint64_t t = n * SourceStep(s, s->currentBuffer, d) + s->positionFraction;
      uint64_t prev = s->positionFrames;
      uint64_t pos = prev + (t >> kFractionBits);
      s->positionFraction = uint32_t(t & kFractionMask);
      bool stopped = false;
      // Each pass handles one loop wrap or one finished buffer, until the position lies inside a
      // buffer or the source stops or waits.
      for (;;) {
        const ALbuffer* b = s->currentBuffer;
        LoopSpan l;
        if (Loops(s, b, &l) && prev < l.end && pos >= l.end) {
          pos = (pos - l.end) % (l.end - l.start) + l.start;
          prev = pos;
        } else if (pos < b->length) {
          break;
        } else if (s->type != AL_STREAMING) {
          ctx->StopSource(s);
          stopped = true;
          break;
        } else {
          pos -= b->length;
          // The move now enters the next buffer at its start, so that a loop region there is
          // tested from 0.
          prev = 0;
          ALbuffer* next = b->queueNext;
          s->processed++;
          if (next) {
            s->currentBuffer = next;
            ctx->UnqueueProcessed(s);
            continue;
          }
          // No next buffer means the end only if the source has no queue object or that queue is
          // drained; otherwise the decoder is merely late.
          if (!s->bufferQueue || s->bufferQueue->Drained()) {
            ctx->StopSource(s);
            stopped = true;
            break;
          }
          // More data is coming: wait for it at the start of the next buffer.
          ctx->UnqueueProcessed(s);
          pos = 0;
          Source_Suspend(ctx, s);
          break;
        }
      }
      // For a stopped source the position is left alone, so the value computed here does not
      // overwrite what StopSource left.
      if (!stopped) s->positionFrames = uint32_t(pos);
    }
  }
  // Called after the context lock has been released.
  HandStoppedIds(ctx);
}

void CatchUpAfterDeviceChange(ALCdevice_struct* d, uint32_t frames) {
  if (!d->catchUp) return;
  d->catchUp = 0;
  // Before a first block there is no time to catch up on.
  const int64_t next = g_nextBlock.load();
  if (next == 0) return;
  double x;
  int64_t c;
  for (;;) {
    // Frames elapsed since the next block was due, plus the part of a frame left over from the
    // previous catch-up. The loop sleeps until at least one block's worth has passed.
    x = double(ClockNanoseconds() - next) / 1e9 * double(d->frequency) + g_carry;
    c = int64_t(x);
    if (c >= int64_t(frames)) break;
    AudioDevice_Services().threadSleep(1);
  }
  g_carry = x - double(c);
  // The coming MixBlock accounts for one block itself, so only the rest is skipped. At 48000 Hz,
  // 30.01 ms late is 1440.48 frames: with blocks of 1024 the sources move by 416 and 0.48 is
  // carried.
  if (c - int64_t(frames) > 0) AdvanceSources(d, uint64_t(c - int64_t(frames)));
}
