// The track factory: builds one track (and, recursively, its sub-tracks) from
// a track record of the data file — class by model name, header, tags, own
// curves, sub-tracks, then the keyframe section of its type. Called by the
// sequence reader for each top-level track (sequences of SEQN and the ones
// embedded in sprites). Main thread only.
#pragma once

#include <cstdint>

#include "base/byte_reader.h"

class CSequenceBaseTrack;

// Sub-tracks nested deeper than this are damage: the reader recurses once per
// level and a crafted record must not exhaust the stack.
constexpr int32_t kTrackMaxNesting = 64;

// Reads one track record at the cursor and leaves the cursor after the whole
// record. Null (with a log line naming the model) when the model names no
// class or the record is damaged; the cursor is then unusable.
CSequenceBaseTrack* Track_CreateFromData(ByteReader& r, int32_t depth = 0);

// The parameter kind a track name selects (case-insensitive, 0 for none).
int32_t Track_ParameterKindFromName(const char* name);
