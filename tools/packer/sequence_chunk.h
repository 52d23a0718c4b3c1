// The SEQN and ACRV chunk writers: sequences (event lanes, tracks with their
// tags, own curves, sub-tracks and keyframes, event functions) and animation
// curves. The keyframe-section and curve-record writers are exposed for
// fixtures that read one record alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/emitter.h"

namespace packer {

struct CurvePointDesc {
  float posx = 0, value = 0, inX = 0, inY = 0, outX = 0, outY = 0;
};
struct CurveChannelDesc {
  std::optional<std::string> name;
  int32_t type = 0;
  int32_t iterations = 16;
  std::vector<CurvePointDesc> points;
};
struct CurveDesc {
  bool present = true;  // false: an empty slot (offset 0)
  std::optional<std::string> name;
  std::vector<CurveChannelDesc> channels;
};

// One channel's key; which fields count depends on the track type.
struct KeyDesc {
  int32_t channel = 0;
  int32_t i0 = 0, i1 = 0, i2 = 0;  // sprite/sound/object/... index, emitter, mode; bool value; sequence id
  float value = 0;                 // real and audio-effect value
  uint32_t colour = 0;
  int32_t embeddedFlag = 0;  // with a curve: the embedded curve follows
  int32_t curveIndex = -1;
  std::optional<CurveDesc> curve;
  std::optional<std::string> text;  // string value, text
  int32_t wrap = 0, alignment = 0, fontIndex = -1, wrapMode = 0, origin = 0;
};
struct KeyframeDesc {
  float frame = 0, length = 1;
  uint32_t stretch = 0, disabled = 0;
  std::vector<KeyDesc> keys;
};

struct TrackTagDesc {
  int32_t kind = 0;
  int32_t linkedId = 0;  // kind 0 only
};
// An own-curve entry: a curve, or an entry text that carries none.
struct OwnCurveDesc {
  std::optional<CurveDesc> curve;
  std::optional<std::string> otherText;  // used when there is no curve; nullopt writes offset 0
};

struct TrackDesc {
  std::string model;  // the name after the two-letter prefix, e.g. "RealTrack"
  std::optional<std::string> name;
  int32_t subType = 0, traits = 0, creationFlag = 0;
  std::vector<TrackTagDesc> tags;
  std::vector<OwnCurveDesc> ownCurves;
  std::vector<TrackDesc> subTracks;
  int32_t interpolation = 0;  // real, colour and audio-effect tracks
  std::vector<KeyframeDesc> keyframes;
};

struct MessageChannelDesc {
  int32_t channel = 0;
  std::vector<std::optional<std::string>> messages;
};
struct MessageKeyframeDesc {
  float frame = 0, length = 0;
  int32_t stretch = 0, disabled = 0;
  std::vector<MessageChannelDesc> channels;
};
struct MomentChannelDesc {
  int32_t channel = 0;
  int32_t count = 1;                    // > 0: one function name follows
  std::optional<std::string> function;  // nullopt writes offset 0
};
struct MomentKeyframeDesc {
  float frame = 0, length = 0;
  int32_t stretch = 0, disabled = 0;
  std::vector<MomentChannelDesc> channels;
};
struct EventFunctionDesc {
  int32_t event = 0;
  std::optional<std::string> function;
};

struct SequenceDesc {
  bool present = true;
  std::optional<std::string> name;
  int32_t playbackMode = 0;
  float playbackSpeed = 30;
  int32_t playbackSpeedType = 0;
  float length = 60;
  int32_t xorigin = 0, yorigin = 0;
  float volume = 1;
  float width = 0, height = 0;
  std::vector<MessageKeyframeDesc> messages;
  std::vector<TrackDesc> tracks;
  std::vector<EventFunctionDesc> eventFunctions;
  std::vector<MomentKeyframeDesc> moments;
};

// Track type of a model name (0 for none), as the runner maps it.
int32_t Sequence_ModelType(const std::string& model);

bool Chunk_AddSequences(DataFile& file, const std::vector<SequenceDesc>& sequences);
bool Chunk_AddAnimCurves(DataFile& file, const std::vector<CurveDesc>& curves);

// Record writers (used by the chunks and by fixtures).
void Sequence_WriteRecord(Emitter& out, const SequenceDesc& s);
void Sequence_WriteTrack(Emitter& out, const TrackDesc& t);
void Sequence_WriteKeyframeSection(Emitter& out, int32_t type, const TrackDesc& t);
void Curve_WriteRecord(Emitter& out, const CurveDesc& c, bool withName);

}  // namespace packer
