// TGIN writer.
#include "packer/texture_group_chunk.h"

#include "packer/emitter.h"

namespace packer {

// Writes a version word, the group count and a table of offsets, then the group records, each
// followed directly by its four id lists.
bool Chunk_AddTextureGroups(DataFile& file, const std::vector<TextureGroupDesc>& groups, int32_t version) {
  return file.AddCustomChunk("TGIN", [groups, version](Emitter& out) {
    out.I32(version);
    out.U32(static_cast<uint32_t>(groups.size()));
    std::vector<Label> records;
    for (size_t i = 0; i < groups.size(); i++) {
      records.push_back(out.NewLabel());
      out.Offset(records.back());
    }
    for (size_t i = 0; i < groups.size(); i++) {
      const TextureGroupDesc& g = groups[i];
      out.Bind(records[i]);
      out.Text(g.name);
      out.OptionalText(g.directory);
      out.Text(g.extension);
      out.I32(g.loadType);
      // The four offsets come before the lists, so their labels are needed first. Both arrays must
      // keep the same order: textures, sprites, fonts, tile sets.
      Label lists[4] = {out.NewLabel(), out.NewLabel(), out.NewLabel(), out.NewLabel()};
      for (const Label& l : lists) out.Offset(l);
      const std::vector<int32_t>* values[4] = {&g.textures, &g.sprites, &g.fonts, &g.tilesets};
      for (int k = 0; k < 4; k++) {
        out.Bind(lists[k]);
        // An empty list still writes its count of 0, so its offset points at a real word.
        out.U32(static_cast<uint32_t>(values[k]->size()));
        for (int32_t v : *values[k]) out.I32(v);
      }
    }
  });
}

}  // namespace packer
