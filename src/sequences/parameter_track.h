// Parameter tracks (real, colour and audio-effect tracks): each channel is
// sampled once into a sorted polyline of (position, value) points, rebuilt only
// when the track's keys, keyframes or the curves they use changed (change
// stamps); a read is one binary search. Also the integral of a channel (image
// speed turned into frames advanced) and the colour packing. Main thread only.
#pragma once

#include <cstdint>

class CSequenceBaseTrack;
class CSequenceParameterTrack;

// One effect parameter as the audio side describes it.
struct SequenceEffectParam {
  double minimum = 0, maximum = 1, defaultValue = 0;
  bool integer = false;
};

// Rebuilds row `row` of the track's samples for a sequence of length `length`.
void ParameterTrack_BuildChannelPoints(CSequenceParameterTrack* track, int32_t row, float length);
// Channel `row` at head `head`; false when there is nothing to read. Colour
// channels: 0 alpha, 1 red, 2 green, 3 blue, each in 0..1.
bool ParameterTrack_EvaluateChannel(CSequenceParameterTrack* track, int32_t row, float head, float length, float* out);
// EvaluateChannel unless the track is disabled or has no keyframes.
bool ParameterTrack_GetValue(CSequenceParameterTrack* track, int32_t row, float head, float length, float* out);
// A colour track's packed colour (red in bits 0-7 ... alpha 24-31); each
// channel is clamped into 0..255.
bool ColourTrack_GetValue(CSequenceParameterTrack* track, float head, float length, uint32_t* out);
// The value through the track's link chain (real and audio-effect tracks).
bool Track_EvaluateLinkedChannel(CSequenceBaseTrack* track, int32_t row, float head, float length, float* out);
bool Track_EvaluateLinkedColour(CSequenceBaseTrack* track, float head, float length, uint32_t* out);
// The integral of a sampled channel over [from, to] (never resamples).
bool RealTrack_IntegrateChannel(CSequenceParameterTrack* track, int32_t row, float from, float to, float* out);

// The parameter table of an audio-effect track's channel; the default (0..1,
// default 0) when the audio side gives none.
using SequenceEffectParamFn = bool (*)(int32_t parameterKind, int32_t index, SequenceEffectParam* out);
void ParameterTrack_SetEffectParamSource(SequenceEffectParamFn fn);
