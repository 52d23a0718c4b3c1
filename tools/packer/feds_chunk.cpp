// FEDS chunk writer.
#include "packer/feds_chunk.h"

namespace packer {

// Writes a header word of 1, the count and a row of entry offsets, then binds each label at its
// entry, which holds two text offsets, name before JSON.
bool AddEffectChunk(DataFile& file, const std::vector<EffectDescriptionEntry>& entries) {
  return file.AddCustomChunk("FEDS", [entries](Emitter& e) {
    std::vector<Label> records;
    for (size_t i = 0; i < entries.size(); i++) records.push_back(e.NewLabel());
    e.U32(1);
    e.U32(uint32_t(entries.size()));
    for (const Label& l : records) e.Offset(l);
    for (size_t i = 0; i < entries.size(); i++) {
      e.Bind(records[i]);
      e.Text(entries[i].name);
      e.Text(entries[i].json);
    }
  });
}

}  // namespace packer
