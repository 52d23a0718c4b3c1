// PATH and TMLN writers.
#include "packer/path_chunk.h"

namespace packer {

namespace {

// The runner reads one word of an action record, its code index, at this offset.
constexpr uint32_t kActionCodeOffset = 32;
constexpr uint32_t kActionRecordBytes = 64;

// The slot table: a count, then an offset per slot (0 for an empty one),
// then each record at its label.
template <typename T, typename Write>
void WriteTable(Emitter& out, const std::vector<std::optional<T>>& items, Write write) {
  out.U32(static_cast<uint32_t>(items.size()));
  // Labels has one element per slot, empty ones included, so both loops can share the index. An
  // empty slot's label stays unused.
  std::vector<Label> labels(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      out.U32(0);
      continue;
    }
    labels[i] = out.NewLabel();
    out.Offset(labels[i]);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) continue;
    out.Bind(labels[i]);
    write(*items[i]);
  }
}

}  // namespace

bool Chunk_AddPaths(DataFile& file, const std::vector<std::optional<PathDesc>>& paths) {
  return file.AddCustomChunk("PATH", [paths](Emitter& out) {
    WriteTable(out, paths, [&](const PathDesc& p) {
      out.Text(p.name);
      out.I32(p.kind);
      out.I32(p.closed ? 1 : 0);
      out.I32(p.precision);
      // The points follow inline as three floats each, 12 bytes per point, so they need no
      // offsets.
      out.I32(static_cast<int32_t>(p.points.size()));
      for (const PathPointDesc& point : p.points) {
        out.F32(point.x);
        out.F32(point.y);
        out.F32(point.speed);
      }
    });
  });
}

bool Chunk_AddTimeLines(DataFile& file, const std::vector<std::optional<TimeLineDesc>>& lines) {
  return file.AddCustomChunk("TMLN", [lines](Emitter& out) {
    WriteTable(out, lines, [&](const TimeLineDesc& t) {
      out.Text(t.name);
      out.I32(static_cast<int32_t>(t.moments.size()));
      std::vector<Label> records(t.moments.size());
      for (size_t m = 0; m < t.moments.size(); ++m) {
        // The moment table holds pairs of step and record offset, in the order given and without
        // sorting. The records come after the whole table, which keeps the pairs at a fixed 8-byte
        // spacing.
        out.I32(t.moments[m].step);
        if (t.moments[m].noRecord) {
          out.U32(0);
          continue;
        }
        records[m] = out.NewLabel();
        out.Offset(records[m]);
      }
      for (size_t m = 0; m < t.moments.size(); ++m) {
        // This must test the same flag as the loop above, since a moment without a record has no
        // label made for it.
        if (t.moments[m].noRecord) continue;
        out.Bind(records[m]);
        Label action = out.NewLabel();
        // An action count of 1 is written even when codeIndex is -1; the action then holds -1.
        out.U32(1);
        out.Offset(action);
        out.Bind(action);
        out.Zeros(kActionCodeOffset);
        out.I32(t.moments[m].codeIndex);
        // The code index takes 4 bytes after the 32 zeros, so 28 remain to fill the 64-byte
        // record.
        out.Zeros(kActionRecordBytes - kActionCodeOffset - 4);
      }
    });
  });
}

}  // namespace packer
