// PSEM and PSYS writers.
#include "packer/particle_chunks.h"

#include "packer/emitter.h"

namespace packer {

namespace {

// The shared framing: an unused word, the count, then one offset per record.
template <typename T, typename Write>
void WriteRecords(Emitter& out, const std::vector<std::optional<T>>& records, Write write) {
  // Both particle chunks pass through here, so a change to this framing alters PSEM and PSYS
  // alike. The write callback gets a present record and writes its fields from the position just
  // bound.
  out.U32(1);
  out.U32(static_cast<uint32_t>(records.size()));
  std::vector<Label> labels;
  for (const auto& r : records) {
    if (!r) {
      out.U32(0);
      // The placeholder keeps labels in step with records, since the second loop uses one index
      // for both. It is not bound, because that loop skips the same empty entries.
      labels.push_back(Label{});
      continue;
    }
    labels.push_back(out.NewLabel());
    out.Offset(labels.back());
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    out.Bind(labels[i]);
    write(*records[i]);
  }
}

}  // namespace

bool Chunk_AddParticleEmitters(DataFile& file, const std::vector<std::optional<ParticleEmitterDesc>>& emitters) {
  return file.AddCustomChunk("PSEM", [emitters](Emitter& out) {
    WriteRecords(out, emitters, [&](const ParticleEmitterDesc& e) {
      out.Text(e.name);
      // Bools widen to a full word holding 0 or 1, here and for the other flags of this record.
      out.U32(e.enabled);
      out.I32(e.mode);
      out.F32(e.number);
      out.U32(e.relative);
      out.F32(e.delayMin);
      out.F32(e.delayMax);
      out.I32(e.delayUnit);
      out.F32(e.intervalMin);
      out.F32(e.intervalMax);
      out.I32(e.intervalUnit);
      out.I32(e.distribution);
      out.I32(e.regionShape);
      out.F32(e.centreX);
      out.F32(e.centreY);
      out.F32(e.width);
      out.F32(e.height);
      // This zero word holds a place between the height and the sprite; dropping it would move
      // each later field up by 4 bytes.
      out.U32(0);
      out.I32(e.sprite);
      out.I32(e.shape);
      out.F32(e.frame);
      out.U32(e.animate);
      out.U32(e.stretch);
      out.U32(e.random);
      // The arrays have fixed lengths, so no count precedes them: 3 colour words here, then 8
      // sizes and 4 floats each for speed, direction and angle.
      for (uint32_t c : e.colours) out.U32(c);
      out.U32(e.additive);
      out.F32(e.lifeMin);
      out.F32(e.lifeMax);
      out.F32(e.xScale);
      out.F32(e.yScale);
      for (float f : e.sizes) out.F32(f);
      for (float f : e.speed) out.F32(f);
      out.F32(e.gravAmount);
      out.F32(e.gravDir);
      for (float f : e.direction) out.F32(f);
      for (float f : e.angle) out.F32(f);
      out.U32(e.angleRelative);
      out.I32(e.deathType);
      out.I32(e.deathNumber);
      out.I32(e.stepType);
      out.I32(e.stepNumber);
    });
  });
}

bool Chunk_AddParticleSystems(DataFile& file, const std::vector<std::optional<ParticleSystemDesc>>& systems) {
  return file.AddCustomChunk("PSYS", [systems](Emitter& out) {
    WriteRecords(out, systems, [&](const ParticleSystemDesc& s) {
      out.OptionalText(s.name);
      out.I32(s.xOrigin);
      out.I32(s.yOrigin);
      out.I32(s.drawOrder);
      out.U32(s.globalSpace);
      // The emitters follow their count as plain numbers rather than offsets. Each is a position
      // in the PSEM list, so reordering the emitters there changes what a system refers to.
      out.I32(static_cast<int32_t>(s.emitters.size()));
      for (int32_t e : s.emitters) out.I32(e);
    });
  });
}

}  // namespace packer
