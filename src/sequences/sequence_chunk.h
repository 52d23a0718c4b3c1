// Readers of the data file's sequence data: the ACRV chunk (animation curves),
// the SEQN chunk (sequences with their message and moment lanes and event
// functions), the keyframe sections that follow a track header and the curves
// embedded in tracks and keys. Every count, offset and text is checked
// against the image: a record that leads outside it leaves its slot empty
// with a log line, and nothing is ever written into the image.
#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_reader.h"
#include "base/chunk_view.h"

class CAnimCurve;
class CSequence;
class CSequenceBaseTrack;

// The ACRV chunk: the curve table is reset to the chunk's slots. Read it
// before SEQN and SPRT, whose tracks register their own curves in the table.
bool AnimCurve_LoadChunk(const ChunkView& chunk);
// The SEQN chunk: the sequence table is reset to the chunk's slots.
bool Sequence_LoadChunk(const ChunkView& chunk);

// One sequence record at the reader's cursor; false (with a log line) when it
// is damaged or holds what cannot be read yet.
bool Sequence_LoadFromData(CSequence* sequence, ByteReader& r);
// A sequence embedded in a sprite entry: the record at `offset` in the image.
// Null with a log line when damaged.
CSequence* Sequence_LoadEmbedded(const uint8_t* image, uint32_t imageSize, uint32_t offset);

// The keyframe section of a track at the cursor (aligned first), read into
// the store its link chain ends in. A real track's keys name their curve by
// the number of one of the track's own-curve entries; `curveIds` maps those
// numbers to curve ids (an index outside it, or of an entry without a curve,
// is kept as read).
bool Sequence_ReadKeyframeSection(CSequenceBaseTrack* track, ByteReader& r,
                                  const std::vector<int32_t>* curveIds = nullptr);
// A curve record (skipped word, channels) at the cursor; registered curves take
// a slot of the curve table. Null when damaged.
CAnimCurve* AnimCurve_ReadRecord(ByteReader& r, bool registered);

// Binds event functions and moment functions by name once all code is known.
bool Sequence_PrepareAll();

