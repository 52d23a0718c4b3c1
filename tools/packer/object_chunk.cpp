// OBJT writer.
#include "packer/object_chunk.h"

#include <algorithm>
#include <map>

namespace packer {

namespace {
// Writes the OBJT chunk: a table with one offset per object index, then the records of the objects
// present. A record is a run of fixed fields, a physics block whose size depends on the bytecode
// version, and the events as nested offset tables from type to event to action. At each level the
// offsets go out first, and their labels are bound when the target is written.
constexpr int32_t kPhysicsBlockVersion = 6;
constexpr int32_t kPhysicsExtrasVersion = 9;
// The runner reads one word of an action record, its code index, at this offset.
constexpr uint32_t kActionCodeOffset = 32;
constexpr uint32_t kActionRecordBytes = 64;

void WriteRecord(Emitter& out, const ObjectDesc& o, int32_t version) {
  out.OptionalText(o.name);
  out.I32(o.sprite);
  out.U32(o.visible ? 1 : 0);
  out.U32(o.managed ? 1 : 0);
  out.U32(o.solid ? 1 : 0);
  out.I32(o.depth);
  out.U32(o.persistent ? 1 : 0);
  out.I32(o.parent);
  out.I32(o.mask);
  if (version >= kPhysicsBlockVersion) {
    const ObjectPhysicsDesc& p = o.physics;
    out.U32(p.usesPhysics ? 1 : 0);
    out.U32(p.sensor ? 1 : 0);
    out.I32(p.shape);
    out.F32(p.density);
    out.F32(p.restitution);
    out.I32(p.group);
    out.F32(p.linearDamping);
    out.F32(p.angularDamping);
    // The point count comes before the version 9 fields and the points after them, so the two
    // cannot be written together.
    out.U32(static_cast<uint32_t>(p.points.size()));
    if (version >= kPhysicsExtrasVersion) {
      out.F32(p.friction);
      out.U32(p.awake ? 1 : 0);
      out.U32(p.kinematic ? 1 : 0);
    }
    for (const auto& [x, y] : p.points) {
      out.F32(x);
      out.F32(y);
    }
  }
  // Events grouped by type, in the order given within a type.
  std::map<int32_t, std::vector<const ObjectEventDesc*>> byType;
  int32_t types = 0;
  for (const ObjectEventDesc& e : o.events) {
    byType[e.type].push_back(&e);
    // The table is indexed by type, so it reaches the highest type used: events of types 0 and 3
    // give four entries, with 1 and 2 as empty lists.
    types = std::max(types, e.type + 1);
  }
  std::vector<Label> typeLabels(static_cast<size_t>(types));
  out.U32(static_cast<uint32_t>(types));
  for (Label& l : typeLabels) {
    l = out.NewLabel();
    out.Offset(l);
  }
  for (int32_t t = 0; t < types; ++t) {
    out.Bind(typeLabels[static_cast<size_t>(t)]);
    // Indexing the map adds an empty list for a type without events, which then writes a count of
    // 0.
    const auto& list = byType[t];
    std::vector<Label> eventLabels(list.size());
    out.U32(static_cast<uint32_t>(list.size()));
    for (Label& l : eventLabels) {
      l = out.NewLabel();
      out.Offset(l);
    }
    for (size_t m = 0; m < list.size(); ++m) {
      out.Bind(eventLabels[m]);
      out.I32(list[m]->subtype);
      // This writes an action count of 0. An event whose codeIndex is -1 still gets a full action
      // holding -1.
      if (list[m]->noAction) {
        out.U32(0);
        continue;
      }
      Label action = out.NewLabel();
      out.U32(1);
      out.Offset(action);
      out.Bind(action);
      out.Zeros(kActionCodeOffset);
      out.I32(list[m]->codeIndex);
      // The record is 32 zero bytes, the 4-byte code index and 28 more zero bytes, 64 in total.
      out.Zeros(kActionRecordBytes - kActionCodeOffset - 4);
    }
  }
}

}  // namespace

bool Chunk_AddObjects(DataFile& file, const std::vector<std::optional<ObjectDesc>>& objects) {
  const int32_t version = file.BytecodeVersion();
  return file.AddCustomChunk("OBJT", [objects, version](Emitter& out) {
    out.U32(static_cast<uint32_t>(objects.size()));
    std::vector<Label> records(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!objects[i]) {
        out.U32(0);
        continue;
      }
      records[i] = out.NewLabel();
      out.Offset(records[i]);
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!objects[i]) continue;
      out.Bind(records[i]);
      WriteRecord(out, *objects[i], version);
    }
  });
}

}  // namespace packer
