// TXTR chunk writer.
#include "packer/texture_chunk.h"

namespace packer {

bool AddTextureChunk(DataFile& file, const std::vector<TexturePage>& pages) {
  return file.AddCustomChunk("TXTR", [pages](Emitter& e) {
    std::vector<Label> records, images;
    for (size_t i = 0; i < pages.size(); i++) {
      records.push_back(e.NewLabel());
      images.push_back(e.NewLabel());
    }
    e.U32(uint32_t(pages.size()));
    for (const Label& l : records) e.Offset(l);
    for (size_t i = 0; i < pages.size(); i++) {
      const TexturePage& p = pages[i];
      e.Bind(records[i]);
      e.U32(p.flags);
      e.U32(p.generatedMips);
      e.U32(uint32_t(p.image.size()));
      e.U16(uint16_t(p.width));
      e.U16(0);
      e.U16(uint16_t(p.height));
      e.U16(0);
      e.U32(p.fileNumber);
      if (p.image.empty()) e.U32(0);
      else e.Offset(images[i]);
    }
    for (size_t i = 0; i < pages.size(); i++) {
      if (pages[i].image.empty()) continue;
      e.Align(16);
      e.Bind(images[i]);
      e.Bytes(pages[i].image.data(), pages[i].image.size());
    }
  });
}

}  // namespace packer
