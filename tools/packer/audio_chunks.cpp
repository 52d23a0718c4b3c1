// SOND, AGRP and AUDO writers and group files.
#include "packer/audio_chunks.h"

#include <cstring>

namespace packer {

namespace {

// Entry offsets for the present slots (0 for the empty ones), then the entries.
template <typename T, typename Write>
void OffsetTable(Emitter& e, const std::vector<std::optional<T>>& slots, Write write) {
  // The first pass writes the slot table through labels, because entry positions are not known
  // yet. An empty slot gets a label too, so labels and slots share one index.
  std::vector<Label> labels;
  e.U32(uint32_t(slots.size()));
  for (const auto& slot : slots) {
    labels.push_back(e.NewLabel());
    if (slot) {
      e.Offset(labels.back());
    } else {
      e.U32(0);
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    // Padding comes before the bind, so the offset names the entry itself.
    e.Align(4);
    e.Bind(labels[i]);
    write(*slots[i]);
  }
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

bool AddSoundChunk(DataFile& file, const std::vector<std::optional<SoundDesc>>& sounds) {
  // The list is captured by value because the callback runs later, in DataFile::Build.
  return file.AddCustomChunk("SOND", [sounds](Emitter& e) {
    OffsetTable(e, sounds, [&](const SoundDesc& s) {
      e.Text(s.name);
      e.U32(s.kind);
      e.U32(0);
      // The field is written for every kind, so the fields after it keep their place.
      if (s.kind == 100) {
        e.Text(s.fileName);
      } else {
        e.U32(0);
      }
      e.U32(0);
      e.F32(s.gain);
      e.U32(0);
      e.I32(s.group);
      e.I32(s.indexInGroup);
      e.F32(s.duration);
    });
  });
}

bool AddAudioGroupChunk(DataFile& file, const std::vector<std::optional<AudioGroupDesc>>& groups) {
  return file.AddCustomChunk("AGRP", [groups](Emitter& e) {
    OffsetTable(e, groups, [&](const AudioGroupDesc& g) {
      e.Text(g.name);
      e.Text(g.fileName);
    });
  });
}

bool AddAudioDataChunk(DataFile& file, const std::vector<std::optional<std::vector<uint8_t>>>& files) {
  return file.AddCustomChunk("AUDO", [files](Emitter& e) {
    OffsetTable(e, files, [&](const std::vector<uint8_t>& bytes) {
      e.U32(uint32_t(bytes.size()));
      e.Bytes(bytes.data(), bytes.size());
    });
  });
}

std::vector<uint8_t> BuildAudioGroupFile(const std::vector<std::optional<std::vector<uint8_t>>>& files) {
  // Layout: container (8 bytes), AUDO header (8), count, offsets, entries.
  const size_t tableEnd = 16 + 4 + 4 * files.size();
  // Offsets are planned before any byte is written. With entries of 5 bytes, none and 3 bytes, the
  // table ends at 32 and the offsets are 32, 0 and 44: the first entry ends at 41, which rounds up
  // to 44.
  std::vector<uint32_t> offsets(files.size(), 0);
  size_t at = tableEnd;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i]) continue;
    at = (at + 3) & ~size_t(3);
    offsets[i] = uint32_t(at);
    at += 4 + files[i]->size();
  }
  std::vector<uint8_t> out;
  out.insert(out.end(), {'F', 'O', 'R', 'M'});
  Put32(out, 0);
  out.insert(out.end(), {'A', 'U', 'D', 'O'});
  Put32(out, 0);
  Put32(out, uint32_t(files.size()));
  for (uint32_t o : offsets) Put32(out, o);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i]) continue;
    // Zero-fills the gap up to the planned offset. Sizes and order match the planning loop, so
    // this never cuts written data.
    out.resize(offsets[i], 0);
    Put32(out, uint32_t(files[i]->size()));
    out.insert(out.end(), files[i]->begin(), files[i]->end());
  }
  // Each size leaves out its own tag and size word and all before them.
  const uint32_t chunk = uint32_t(out.size() - 16);
  const uint32_t container = uint32_t(out.size() - 8);
  std::memcpy(out.data() + 4, &container, 4);
  std::memcpy(out.data() + 12, &chunk, 4);
  return out;
}

}  // namespace packer
