// The BGND chunk writer (see background_chunk.h).
#include "packer/background_chunk.h"

#include "packer/emitter.h"

namespace packer {

// Registers a callback that writes the tile set table when DataFile builds. It holds a copy of the
// list and a share of the page table, so both live until then. Slot offsets go through labels that
// are bound as the present records are written. EnsureLabels runs before the page labels are read,
// and a missing table or an index out of range gives offset 0.
bool Chunk_AddBackgrounds(DataFile& file, const std::vector<BackgroundDesc>& backgrounds,
                          std::shared_ptr<SpritePageItems> pages) {
  return file.AddCustomChunk("BGND", [backgrounds, pages](Emitter& out) {
    if (pages) pages->EnsureLabels(out);
    out.U32(static_cast<uint32_t>(backgrounds.size()));
    std::vector<Label> entries;
    for (const BackgroundDesc& b : backgrounds) {
      entries.push_back(out.NewLabel());
      if (b.present) out.Offset(entries.back());
      else out.U32(0);
    }
    for (size_t i = 0; i < backgrounds.size(); i++) {
      const BackgroundDesc& b = backgrounds[i];
      if (!b.present) continue;
      out.Bind(entries[i]);
      out.Text(b.name);
      out.U32(b.transparent ? 1 : 0);
      out.U32(b.smooth ? 1 : 0);
      out.U32(b.preload ? 1 : 0);
      if (pages && b.pageItem >= 0 && size_t(b.pageItem) < pages->labels.size()) {
        out.Offset(pages->labels[size_t(b.pageItem)]);
      } else {
        out.U32(0);
      }
      out.I32(b.version);
      // Records below version 2 end here, without grid or frame fields.
      if (b.version < 2) continue;
      for (int32_t v : {b.tileWidth, b.tileHeight, b.separationX, b.separationY, b.borderX, b.borderY, b.columns,
                        b.framesPerTile, b.tileCount, b.maskSprite})
        out.I32(v);
      out.U64(static_cast<uint64_t>(b.frameLength));
      for (uint32_t f : b.frames) out.U32(f);
    }
  });
}

}  // namespace packer
