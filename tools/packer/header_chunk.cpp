// The game header writer (GEN8, and GEN7/GENL with the same layout). The
// layout grows with the bytecode version: the window fields appear at 8, the
// display name at 10, the feature mask at 12, the game speed at 14, and the
// room order follows whatever the version has.
#include "packer/chunk_writers.h"

namespace packer {

namespace {

// Reserved byte runs of the header, kept as zeros.
constexpr size_t kReservedBeforeWindow = 16;  // +0x2C (V >= 8)
constexpr size_t kReservedAfterFlags = 28;    // +0x48 (V >= 8)
constexpr size_t kReservedAt0x68 = 8;         // V >= 11
constexpr size_t kReservedBeforeSpeed = 40;   // after the room order (V >= 14)

}  // namespace

void Chunk_WriteHeader(const ChunkJob& job, Emitter& out) {
  const GameHeader& h = job.file.Header();
  const uint8_t v = h.bytecodeVersion;

  out.U8(h.quiet);
  out.U8(v);
  out.U16(0);
  out.OptionalText(h.name);
  out.OptionalText(h.configName);
  out.I32(h.lastInstanceId);
  out.I32(h.lastTileId);
  out.U32(h.gameId);
  out.Bytes(h.runnerBytes.data(), h.runnerBytes.size());
  out.OptionalText(h.gameName);
  if (v >= 8) {
    out.Zeros(kReservedBeforeWindow);
    out.U32(h.windowWidth);
    out.U32(h.windowHeight);
    out.U32(h.infoFlags);
    out.Zeros(kReservedAfterFlags);
  }
  if (v >= 10) out.OptionalText(h.displayName);
  if (v >= 11) out.Zeros(kReservedAt0x68);
  if (v >= 12) out.U64(h.featureMask);
  if (v >= 13) out.U32(0);
  if (v >= 14) out.U32(0);

  out.U32(static_cast<uint32_t>(h.roomOrder.size()));
  for (uint32_t room : h.roomOrder) out.U32(room);

  if (v >= 14) {
    out.Zeros(kReservedBeforeSpeed);
    out.F32(h.gameSpeed);
  }
}

}  // namespace packer
