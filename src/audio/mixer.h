// The software mixer. Once per device period, on the device's thread, MixBlock
// resamples every playing source of the current context (linear interpolation,
// 14-bit fixed-point positions), applies per-speaker gains ramped from the
// previous block, accumulates into the source's bus, runs the bus graph and
// converts to the device's sample format; AdvanceSources then moves every
// source by the same step. Also: the speaker layout and panning table of a
// device, the catch-up after a device change and the monotonic clock.
#pragma once

#include <cstdint>

#include "audio/al_types.h"

class ALCdevice_struct;
class AudioContext;

// Monotonic nanoseconds; a test may install a fake clock (null restores).
int64_t ClockNanoseconds();
void Mixer_SetFakeClock(int64_t (*clock)());

// Timing shared by the mixer and the tick.
int64_t Mixer_LastMixTime();
void Mixer_SetLastMixTime(int64_t ns);
int64_t Mixer_NextBlockTime();
void Mixer_ResetTiming();

void BuildSpeakerLayout(ALCdevice_struct* device);
// Rewrites the speaker list into the output interleaving for quad, 5.1, 6.1, 7.1.
void SetChannelOrder(ALCdevice_struct* device);
float ChannelGain(const ALCdevice_struct* device, int sourceChannels, int deviceChannels, int sourceChannel,
                  int outputPosition);
void ApplyGains(const ALCdevice_struct* device, int sourceChannels, const float* scratch, int deviceChannels,
                float* destination, const SourceGains& start, const SourceGains& target, uint32_t rampLength,
                uint32_t count);
// Resampling step of a source on a buffer, 1/16384 frames per output frame.
uint64_t SourceStep(const ALsource* source, const ALbuffer* buffer, const ALCdevice_struct* device);

void MixBlock(ALCdevice_struct* device, void* out, uint32_t frames);
void AdvanceSources(ALCdevice_struct* device, uint64_t frames);
void CatchUpAfterDeviceChange(ALCdevice_struct* device, uint32_t frames);

