// EMBI writer.
#include "packer/embedded_image_chunk.h"

#include "packer/emitter.h"

namespace packer {

// Writes a version, a count and one name and page-item offset per image; the writer is stored for
// later, so it holds its own copy of the images and shares ownership of the pages.
bool Chunk_AddEmbeddedImages(DataFile& file, const std::vector<EmbeddedImageDesc>& images,
                             std::shared_ptr<SpritePageItems> pages, int32_t version) {
  return file.AddCustomChunk("EMBI", [images, pages, version](Emitter& out) {
    if (pages) pages->EnsureLabels(out);
    out.I32(version);
    out.U32(static_cast<uint32_t>(images.size()));
    for (const EmbeddedImageDesc& image : images) {
      out.Text(image.name);
      // A negative item means no page item and is written as offset 0.
      if (image.pageItem < 0) {
        out.U32(0);
      } else if (!pages || size_t(image.pageItem) >= pages->labels.size()) {
        out.Fail("embedded image " + image.name + " names a missing page item");
        out.U32(0);
      } else {
        out.Offset(pages->labels[size_t(image.pageItem)]);
      }
    }
  });
}

}  // namespace packer
