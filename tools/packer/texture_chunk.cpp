// TPAG and TXTR writers.
#include "packer/texture_chunk.h"

namespace packer {

// Writes page items and texture pages, each chunk as a count, a table of offsets and the records.
// Chunk_AddTexturePageItems makes private labels, while a caller of Emit_TexturePageItems passes
// its own and can point at the records from elsewhere. Page images come after all the page records
// and are reached through a second set of labels.
void Emit_TexturePageItems(Emitter& out, const std::vector<TexturePageItemDesc>& items,
                           const std::vector<Label>& labels) {
  out.U32(static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) out.Offset(labels[i]);
  for (size_t i = 0; i < items.size(); ++i) {
    const TexturePageItemDesc& item = items[i];
    out.Bind(labels[i]);
    for (uint16_t v : {item.x, item.y, item.width, item.height, item.targetX, item.targetY, item.targetWidth,
                       item.targetHeight, item.boundWidth, item.boundHeight}) {
      out.U16(v);
    }
    // The cast keeps the bits, so page -1 is stored as 0xFFFF.
    out.U16(static_cast<uint16_t>(item.page));
    // Eleven 16-bit values make 22 bytes; padding to 24 keeps the next record on a four-byte
    // boundary.
    out.Align(4);
  }
}

bool Chunk_AddTexturePageItems(DataFile& file, const std::vector<TexturePageItemDesc>& items) {
  return file.AddCustomChunk("TPAG", [items](Emitter& out) {
    std::vector<Label> labels;
    for (size_t i = 0; i < items.size(); ++i) labels.push_back(out.NewLabel());
    Emit_TexturePageItems(out, items, labels);
  });
}

bool Chunk_AddTexturePages(DataFile& file, const std::vector<TexturePageDesc>& pages) {
  return file.AddCustomChunk("TXTR", [pages](Emitter& out) {
    out.U32(static_cast<uint32_t>(pages.size()));
    std::vector<Label> records, images;
    for (size_t i = 0; i < pages.size(); ++i) {
      records.push_back(out.NewLabel());
      images.push_back(out.NewLabel());
      out.Offset(records.back());
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      const TexturePageDesc& page = pages[i];
      out.Bind(records[i]);
      out.U32(page.flags);
      out.U32(page.value4);
      out.U32(static_cast<uint32_t>(page.image.size()));
      // Each size is a 16-bit value and a zero half-word, so a negative one is not sign-extended.
      out.U16(static_cast<uint16_t>(page.width));
      out.U16(0);
      out.U16(static_cast<uint16_t>(page.height));
      out.U16(0);
      out.U32(page.value20);
      // Must agree with the test in the image loop below: an offset written here needs its label
      // bound there.
      if (page.image.empty()) {
        out.U32(0);
      } else {
        out.Offset(images[i]);
      }
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].image.empty()) continue;
      out.Align(4);
      out.Bind(images[i]);
      out.Bytes(pages[i].image.data(), pages[i].image.size());
    }
  });
}

}  // namespace packer
