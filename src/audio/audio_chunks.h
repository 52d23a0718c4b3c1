// The game's sounds from the data file: the SOND (sound assets), AGRP (audio
// groups) and AUDO (encoded sound data of group 0) chunk readers, the group
// files that `audio_group_load` reads for the other groups, and the group and
// asset-lookup bridge functions. Every offset, count, name and data length is
// checked against the image before anything is registered, so a damaged chunk
// registers nothing and refuses the file. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/chunk_view.h"

// The readers: false for a damaged chunk; true after registering every entry,
// and true without reading when audio is off.
bool Audio_ReadSoundChunk(const ChunkView& chunk);
bool Audio_ReadGroupChunk(const ChunkView& chunk);
bool Audio_ReadDataChunk(const ChunkView& chunk);

// A group file's AUDO entries, checked: entry i's image (u32 length and the
// bytes) or null for an empty slot, and its checked length. False when the
// file is not a non-empty AUDO chunk or a table or entry leaves the file.
struct AudioDataEntry {
  const uint8_t* image = nullptr;
  uint64_t bytes = 0;
};
bool Audio_ParseGroupFile(const uint8_t* data, uint64_t size, std::vector<AudioDataEntry>* entries);

// The group file loads asked for and not handed over yet (the tick finishes them).
void Audio_RunPendingGroupLoads();
void Audio_ClearPendingGroupLoads();

// Group bridge functions (guarded; the defaults of their built-ins).
bool Audio_GroupLoad(int32_t group);
bool Audio_GroupUnload(int32_t group);
bool Audio_GroupIsLoaded(int32_t group);
double Audio_GroupGetLoadProgress(int32_t group);
std::string Audio_GroupGetName(int32_t group);  // "<undefined>" when refused
void Audio_GroupStopAll(int32_t group);
void Audio_GroupSetGain(int32_t group, float gain, int32_t milliseconds);
float Audio_GroupGetGain(int32_t group);
std::vector<int32_t> Audio_GroupGetAssetIds(int32_t group);
int32_t Audio_SoundGetGroupId(int32_t sound);

// Asset lookups for the resource built-ins.
int32_t Audio_Find(const char* name);
bool Audio_SoundExists(int32_t sound);
// The sound's name, or null (no name, or refused).
const char* Audio_SoundGetName(int32_t sound);
// Assets without unused slots, then buffer sounds, queues and streams.
void Audio_SoundList(std::vector<int32_t>* ids);
