// SPRT writer and the texture-page items its sprites point at.
#include "packer/sprite_chunk.h"

namespace packer {

// Writes sprites and the page items they use as two chunks that share one SpritePageItems. A frame
// is an index into that table, and the shared labels let a sprite entry hold the offset of a
// record that the other chunk binds. EnsureLabels adds only the labels still lacking, so either
// chunk may run first and both use the same ones. EmitSprite chooses the entry layout by version
// and type, then puts the sequence and nine-slice records behind it.
void SpritePageItems::EnsureLabels(Emitter& out) {
  while (labels.size() < items.size()) labels.push_back(out.NewLabel());
}

bool Chunk_AddSpritePageItems(DataFile& file, std::shared_ptr<SpritePageItems> pages) {
  // Captures the shared table and not a copy, so the labels made here are the ones the sprite
  // entries see.
  return file.AddCustomChunk("TPAG", [pages](Emitter& out) {
    pages->EnsureLabels(out);
    Emit_TexturePageItems(out, pages->items, pages->labels);
  });
}

namespace {

void EmitEntryList(Emitter& out, const SpriteDesc& s, SpritePageItems* pages, bool withCount) {
  if (withCount) out.U32(static_cast<uint32_t>(s.frames.size()));
  for (int32_t item : s.frames) {
    // A negative index is a deliberate empty entry, while one past the table is reported as a
    // failure. Both write 0, so the list keeps its length: with two labels, {1, -1, 5} gives an
    // offset, 0, and a failure with 0.
    if (item < 0 || !pages || size_t(item) >= pages->labels.size()) {
      if (item >= 0) out.Fail("sprite " + s.name + " names a missing page item");
      out.U32(0);
    } else {
      out.Offset(pages->labels[size_t(item)]);
    }
  }
}

void EmitSprite(Emitter& out, const SpriteDesc& s, SpritePageItems* pages) {
  out.Text(s.name);
  out.I32(s.width);
  out.I32(s.height);
  out.I32(s.bboxLeft);
  out.I32(s.bboxRight);
  out.I32(s.bboxBottom);
  out.I32(s.bboxTop);
  out.U32(s.transparent);
  out.U32(s.smooth);
  out.U32(s.preload);
  out.U32(s.bboxMode);
  out.U32(s.collisionKind);
  out.I32(s.xorigin);
  out.I32(s.yorigin);
  // Made here because the entry refers to both records before they are written.
  Label sequence = out.NewLabel(), nineSlice = out.NewLabel();
  if (s.version == 0) {
    // With three frames this gives 0, 3 and the offsets; without the flag it gives 3 and the
    // offsets.
    if (s.oldLayoutCountAfterZero) out.U32(0);
    EmitEntryList(out, s, pages, true);
  } else {
    // Stands where the old layout has its frame count or a zero, so -1 marks the versioned layout.
    out.I32(-1);
    out.I32(s.version);
    out.I32(s.type);
    out.F32(s.playbackSpeed);
    out.I32(s.playbackSpeedType);
    if (s.version >= 2) {
      if (s.sequence || s.ownSequence) out.Offset(sequence);
      else out.U32(0);
    }
    if (s.version >= 3) {
      if (s.nineSlice) out.Offset(nineSlice);
      else out.U32(0);
    }
    switch (s.type) {
      case 0:
        EmitEntryList(out, s, pages, true);
        break;
      case 1:
      case 3:
        out.I32(s.vectorWord);
        // Below the threshold even the count is left out: type 1 with word 7 goes straight to the
        // payload, with word 8 the list comes first.
        if (s.vectorWord >= (s.type == 1 ? 8 : 1)) EmitEntryList(out, s, pages, true);
        out.Bytes(s.payload.data(), s.payload.size());
        break;
      case 2:
        EmitEntryList(out, s, pages, true);
        out.Bytes(s.payload.data(), s.payload.size());
        break;
      default:
        break;
    }
  }
  // Version 0 has masks whatever its type says. The mask bytes carry no sizes of their own, just
  // the number of masks.
  if (s.version == 0 || s.type == 0) {
    out.I32(static_cast<int32_t>(s.masks.size()));
    for (const auto& m : s.masks) out.Bytes(m.data(), m.size());
  }
  out.Align(4);
  // The own sequence needs its leading word 1 written here; the raw bytes already contain theirs.
  if (s.ownSequence) {
    out.Bind(sequence);
    out.I32(1);
    Sequence_WriteRecord(out, *s.ownSequence);
    out.Align(4);
  } else if (s.sequence) {
    out.Bind(sequence);
    out.Bytes(s.sequence->data(), s.sequence->size());
    out.Align(4);
  }
  if (s.nineSlice) {
    out.Bind(nineSlice);
    const SpriteNineSliceDesc& n = *s.nineSlice;
    // The position is already aligned on every path to this point, and nine words follow, so the
    // next sprite can be bound without padding.
    for (int32_t v : {n.left, n.top, n.right, n.bottom, int32_t(n.enabled)}) out.I32(v);
    for (int32_t m : n.tileMode) out.I32(m);
  }
}

}  // namespace

bool Chunk_AddSprites(DataFile& file, const std::vector<SpriteDesc>& sprites, std::shared_ptr<SpritePageItems> pages) {
  return file.AddCustomChunk("SPRT", [sprites, pages](Emitter& out) {
    // The table may be null; a sprite that names a frame of 0 or more then fails in EmitEntryList.
    if (pages) pages->EnsureLabels(out);
    out.U32(static_cast<uint32_t>(sprites.size()));
    std::vector<Label> entries;
    for (const SpriteDesc& s : sprites) {
      entries.push_back(out.NewLabel());
      if (s.present) out.Offset(entries.back());
      else out.U32(0);
    }
    for (size_t i = 0; i < sprites.size(); i++) {
      if (!sprites[i].present) continue;
      out.Bind(entries[i]);
      EmitSprite(out, sprites[i], pages.get());
    }
  });
}

}  // namespace packer
