// Sound chunk writers: SOND (the sound assets), AGRP (the audio groups and
// their file names) and AUDO (encoded sound files of group 0), and the group
// file that holds another group's sounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct SoundDesc {
  std::string name;
  uint32_t kind = 101;       // 100 streamed file, 101 in memory, 102/103 compressed
  std::string fileName;      // kind 100: the file beside the game
  float gain = 1.0f;
  int32_t group = 0;         // audio group index
  int32_t indexInGroup = 0;  // entry of the group's AUDO data
  float duration = -1.0f;    // seconds; -1 unknown
};

struct AudioGroupDesc {
  std::string name;
  std::string fileName;
};

// nullopt entries are empty slots (offset 0).
bool AddSoundChunk(DataFile& file, const std::vector<std::optional<SoundDesc>>& sounds);
bool AddAudioGroupChunk(DataFile& file, const std::vector<std::optional<AudioGroupDesc>>& groups);
bool AddAudioDataChunk(DataFile& file, const std::vector<std::optional<std::vector<uint8_t>>>& files);

// A group file: a container word and size, then one AUDO chunk whose offsets
// count from the start of the file.
std::vector<uint8_t> BuildAudioGroupFile(const std::vector<std::optional<std::vector<uint8_t>>>& files);

}  // namespace packer
