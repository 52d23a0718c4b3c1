// ROOM writer.
#include "packer/room_chunk.h"

#include <cstring>

namespace packer {

namespace {

// Writes the ROOM chunk as a tree of offsets: a table of rooms, each room's fixed 100-byte entry,
// and the lists that entry points to. Layers are one of those lists, and an asset layer opens a
// further level with five lists of its own. Labels tie the levels together: an offset is written
// while its target is still ahead, and the label is bound just before the target's first byte.
// Tile grids are the exception, packed into a byte buffer first and copied in whole.
constexpr size_t kMaxRepeat = 128;  // a repeat record stands for n + 1 tiles
// A literal count is stored as it is and must fit in 7 bits, while a repeat stores its length less
// one and so reaches 128.
constexpr size_t kMaxLiteral = 127;

// A list of records: count, one offset per record, and a label per record
// that the caller binds where the record is written.
std::vector<Label> ListHead(Emitter& out, size_t count) {
  // The whole table goes out before any record, so callers bind the labels one by one in index
  // order. With a count of 0 just the count word is written and the result is empty.
  std::vector<Label> labels(count);
  out.U32(static_cast<uint32_t>(count));
  for (Label& l : labels) {
    l = out.NewLabel();
    out.Offset(l);
  }
  return labels;
}

// Sprites and sequences both use this, so a change to the field order affects both lists.
void WriteSpriteLike(Emitter& out, const RoomSpriteDesc& s) {
  out.OptionalText(s.name);
  out.I32(s.index);
  out.I32(s.x);
  out.I32(s.y);
  out.F32(s.xscale);
  out.F32(s.yscale);
  out.U32(s.colour);
  out.F32(s.speed);
  out.I32(s.speedType);
  out.F32(s.frame);
  out.F32(s.angle);
}

void WriteAssets(Emitter& out, const RoomLayerDesc& l) {
  // The five offsets follow the layer's common fields directly, and a list is known by its place:
  // tiles, sprites, sequences, particles, texts. An empty list still gets an offset, to a count of
  // 0.
  Label lists[5];
  for (Label& x : lists) {
    x = out.NewLabel();
    out.Offset(x);
  }
  out.Bind(lists[0]);
  std::vector<Label> rec = ListHead(out, l.tiles.size());
  for (size_t i = 0; i < l.tiles.size(); ++i) {
    const RoomTileDesc& t = l.tiles[i];
    out.Bind(rec[i]);
    out.I32(t.x);
    out.I32(t.y);
    out.I32(t.sprite);
    out.I32(t.left);
    out.I32(t.top);
    out.I32(t.width);
    out.I32(t.height);
    out.Zeros(8);
    out.F32(t.xscale);
    out.F32(t.yscale);
    out.U32(t.colour);
  }
  out.Bind(lists[1]);
  rec = ListHead(out, l.sprites.size());
  for (size_t i = 0; i < l.sprites.size(); ++i) {
    out.Bind(rec[i]);
    WriteSpriteLike(out, l.sprites[i]);
  }
  out.Bind(lists[2]);
  rec = ListHead(out, l.sequences.size());
  for (size_t i = 0; i < l.sequences.size(); ++i) {
    out.Bind(rec[i]);
    WriteSpriteLike(out, l.sequences[i]);
  }
  out.Bind(lists[3]);
  rec = ListHead(out, l.particles.size());
  for (size_t i = 0; i < l.particles.size(); ++i) {
    const RoomParticleDesc& p = l.particles[i];
    out.Bind(rec[i]);
    out.OptionalText(p.name);
    out.I32(p.instanceId);
    out.I32(p.system);
    out.I32(p.x);
    out.I32(p.y);
    out.F32(p.xscale);
    out.F32(p.yscale);
    out.U32(p.colour);
    out.F32(p.angle);
  }
  out.Bind(lists[4]);
  rec = ListHead(out, l.texts.size());
  for (size_t i = 0; i < l.texts.size(); ++i) {
    const RoomTextDesc& t = l.texts[i];
    out.Bind(rec[i]);
    out.OptionalText(t.name);
    out.I32(t.x);
    out.I32(t.y);
    out.I32(t.font);
    out.F32(t.xscale);
    out.F32(t.yscale);
    out.F32(t.angle);
    out.U32(t.colour);
    out.F32(t.xorigin);
    out.F32(t.yorigin);
    out.Text(t.text);
    // Both alignments share one word, horizontal in the low byte and vertical in the next: 1 and 2
    // give 0x0201. The masks keep a negative value from spilling into the other bits.
    out.U32(static_cast<uint32_t>(t.halign & 0xFF) | static_cast<uint32_t>(t.valign & 0xFF) << 8);
    out.F32(t.charSpacing);
    out.F32(t.lineSpacing);
    out.F32(t.paragraphSpacing);
    out.F32(t.frameWidth);
    out.F32(t.frameHeight);
    out.U32(t.wrap ? 1 : 0);
    out.I32(t.wrapMode);
    out.I32(t.originAnchor);
  }
}

// The fields up to the effect properties are the same for each layer type. The type then decides
// what follows, with no size or offset written for that part, so the type word must agree with the
// body.
void WriteLayer(Emitter& out, const RoomLayerDesc& l) {
  out.Text(l.name);
  out.I32(l.id);
  out.I32(l.type);
  out.I32(l.depth);
  out.F32(l.xoffset);
  out.F32(l.yoffset);
  out.F32(l.hspeed);
  out.F32(l.vspeed);
  out.U32(l.visible ? 1 : 0);
  out.U32(l.effectEnabled ? 1 : 0);
  out.OptionalText(l.effectType);
  out.U32(static_cast<uint32_t>(l.effectProps.size()));
  for (const RoomEffectPropDesc& p : l.effectProps) {
    out.I32(p.type);
    out.Text(p.name);
    out.OptionalText(p.value);
  }
  switch (l.type) {
    case 1:
      out.U32(l.bgVisible ? 1 : 0);
      out.U32(l.bgSpare ? 1 : 0);
      out.I32(l.bgSprite);
      out.U32(l.bgHtiled ? 1 : 0);
      out.U32(l.bgVtiled ? 1 : 0);
      out.U32(l.bgStretch ? 1 : 0);
      out.U32(l.bgColour);
      out.F32(l.bgImageIndex);
      out.F32(l.bgImageSpeed);
      out.I32(l.bgSpeedType);
      break;
    case 2:
      out.U32(static_cast<uint32_t>(l.instanceIds.size()));
      for (int32_t id : l.instanceIds) out.I32(id);
      break;
    case 3:
      WriteAssets(out, l);
      break;
    case 4: {
      out.I32(l.tileSet);
      out.I32(l.tilesWide);
      out.I32(l.tilesHigh);
      std::vector<uint8_t> packed = Tilemap_Pack(l.cells);
      out.Bytes(packed.data(), packed.size());
      // Each packed record is one byte plus whole 4-byte words, so the data can end off a word
      // boundary; padding restores it for what comes next.
      out.Align(4);
      break;
    }
    // Types 5 and 6 have no body and end after the effect properties.
    default:
      break;
  }
}

void WriteEntry(Emitter& out, const RoomDesc& r) {
  out.OptionalText(r.name);
  out.OptionalText(r.caption);
  out.I32(r.width);
  out.I32(r.height);
  out.I32(r.speed);
  out.U32(r.persistent ? 1 : 0);
  out.Zeros(8);
  out.I32(r.creationCode);
  // The flags and the format version are two 16-bit halves filling one 4-byte slot. Views enabled
  // together with keepDisplayBuffer gives 1 | 4 = 5.
  out.U16(static_cast<uint16_t>((r.viewsEnabled ? 1 : 0) | (r.clearViewBackground ? 2 : 0) |
                                (r.keepDisplayBuffer ? 4 : 0)));
  out.U16(static_cast<uint16_t>(r.formatVersion));
  // The labels are made up front because their offsets belong to the fixed entry, ahead of the
  // lists. Each one has to be bound once further down.
  Label backgrounds = out.NewLabel(), views = out.NewLabel(), instances = out.NewLabel(),
        tiles = out.NewLabel(), order = out.NewLabel(), layers = out.NewLabel(), sequences = out.NewLabel();
  out.Offset(backgrounds);
  out.Offset(views);
  out.Offset(instances);
  out.Offset(tiles);
  out.Offset(order);
  out.U32(r.physics ? 1 : 0);
  out.Zeros(16);
  out.F32(r.gravityX);
  out.F32(r.gravityY);
  out.F32(r.pixelsToMetres);
  out.Offset(layers);
  // This is the last word of the fixed entry, at bytes 96 to 99; the lists start after it.
  out.Offset(sequences);

  // Legacy lists point at a zeroed placeholder record.
  auto legacy = [&](Label head, uint32_t count, uint32_t recordBytes) {
    // The head is bound even for a count of 0, so its offset leads to an empty list and not to
    // nothing.
    out.Bind(head);
    std::vector<Label> rec = ListHead(out, count);
    for (Label& l : rec) {
      out.Bind(l);
      out.Zeros(recordBytes);
    }
  };
  legacy(backgrounds, r.legacyBackgrounds, 16);

  out.Bind(views);
  std::vector<Label> rec = ListHead(out, r.views.size());
  for (size_t i = 0; i < r.views.size(); ++i) {
    const RoomViewDesc& v = r.views[i];
    out.Bind(rec[i]);
    out.U32(v.visible ? 1 : 0);
    // The order of this list is the layout on disk. With the visible word it makes 14 words, or 56
    // bytes, per view.
    for (int32_t x : {v.xview, v.yview, v.wview, v.hview, v.xport, v.yport, v.wport, v.hport, v.hborder,
                      v.vborder, v.hspeed, v.vspeed, v.object})
      out.I32(x);
  }

  out.Bind(instances);
  rec = ListHead(out, r.instances.size());
  for (size_t i = 0; i < r.instances.size(); ++i) {
    const RoomInstanceDesc& d = r.instances[i];
    out.Bind(rec[i]);
    out.I32(d.x);
    out.I32(d.y);
    out.I32(d.object);
    out.I32(d.id);
    out.I32(d.creationCode);
    out.F32(d.xscale);
    out.F32(d.yscale);
    out.F32(d.imageSpeed);
    out.I32(d.imageIndex);
    out.U32(d.colour);
    out.F32(d.angle);
    out.I32(d.preCreateCode);
  }

  legacy(tiles, r.legacyTiles, 48);

  out.Bind(order);
  // The creation order is a count and plain ids, with no offset table between them.
  out.U32(static_cast<uint32_t>(r.creationOrder.size()));
  for (int32_t id : r.creationOrder) out.I32(id);

  out.Bind(layers);
  rec = ListHead(out, r.layers.size());
  for (size_t i = 0; i < r.layers.size(); ++i) {
    out.Bind(rec[i]);
    WriteLayer(out, r.layers[i]);
  }

  out.Bind(sequences);
  // Sequences are plain numbers too, written straight after their count.
  out.U32(static_cast<uint32_t>(r.sequences.size()));
  for (int32_t s : r.sequences) out.I32(s);
}

}  // namespace

std::vector<uint8_t> Tilemap_Pack(const std::vector<uint32_t>& cells) {
  std::vector<uint8_t> out;
  // Appends the cell's four bytes in the host's memory order.
  auto word = [&](uint32_t w) {
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    out.insert(out.end(), b, b + 4);
  };
  size_t i = 0;
  while (i < cells.size()) {
    size_t run = 1;
    while (i + run < cells.size() && run < kMaxRepeat && cells[i + run] == cells[i]) ++run;
    if (run >= 2) {
      // The top bit marks a repeat and the low 7 bits hold the length less one, so runs of 2 to
      // 128 give 0x81 to 0xFF. Cells 5 5 5 7 8 8 pack as 0x82 and 5, 0x01 and 7, 0x81 and 8: 15
      // bytes instead of 24.
      out.push_back(static_cast<uint8_t>(0x80u | (run - 1)));
      word(cells[i]);
      i += run;
      continue;
    }
    // Literal: up to the next pair of equal words.
    size_t n = 1;
    // A literal takes at least one cell and stops before a pair, leaving the pair for the next
    // round to code as a repeat. The i + n + 1 test keeps the look-ahead inside the grid, so a
    // last lone cell joins the literal.
    while (i + n < cells.size() && n < kMaxLiteral &&
           !(i + n + 1 < cells.size() && cells[i + n] == cells[i + n + 1]))
      ++n;
    // The count is 1 to 127, which leaves the top bit clear and tells a literal from a repeat.
    out.push_back(static_cast<uint8_t>(n));
    for (size_t k = 0; k < n; ++k) word(cells[i + k]);
    i += n;
  }
  return out;
}

// Rooms keep their index: an empty slot writes offset 0 instead of being left out, so later rooms
// do not shift. The callback holds its own copy of the list.
bool Chunk_AddRooms(DataFile& file, const std::vector<std::optional<RoomDesc>>& rooms) {
  return file.AddCustomChunk("ROOM", [rooms](Emitter& out) {
    out.U32(static_cast<uint32_t>(rooms.size()));
    std::vector<Label> entries(rooms.size());
    for (size_t i = 0; i < rooms.size(); ++i) {
      if (!rooms[i]) {
        out.U32(0);
        continue;
      }
      entries[i] = out.NewLabel();
      out.Offset(entries[i]);
    }
    for (size_t i = 0; i < rooms.size(); ++i) {
      // The same slots are skipped as in the table loop, since their labels were not created
      // there.
      if (!rooms[i]) continue;
      out.Bind(entries[i]);
      WriteEntry(out, *rooms[i]);
    }
  });
}

}  // namespace packer
