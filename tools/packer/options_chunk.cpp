// OPTN writer.
#include "packer/options_chunk.h"

namespace packer {

namespace {
// Writes OPTN as one flat run of fields without offsets, stopping after the marker word when the
// marker is not negative.
constexpr size_t kUnreadAfterFlags = 4;
constexpr size_t kUnreadAfterColour = 36;
}  // namespace

bool Chunk_AddOptions(DataFile& file, const OptionsDesc& options) {
  return file.AddCustomChunk("OPTN", [options](Emitter& out) {
    out.I32(options.marker);
    if (options.marker >= 0) return;
    out.I32(options.version);
    out.U64(options.flags);
    out.Zeros(kUnreadAfterFlags);
    out.U32(options.windowColour);
    // The two zero gaps fix the positions: the colour sits at byte 20 and the constant count at
    // byte 60.
    out.Zeros(kUnreadAfterColour);
    out.I32(static_cast<int32_t>(options.constants.size()));
    for (const auto& [name, value] : options.constants) {
      out.Text(name);
      out.Text(value);
    }
  });
}

}  // namespace packer
