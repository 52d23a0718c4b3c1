// Particle system assets: the emitter templates read from the PSEM chunk, the
// assets read from PSYS (or made by particle_add), turning an asset into a
// live system, and deleting run-time assets. The chunk dispatcher calls the
// readers once per full pass; the built-ins and room elements call the rest.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"

struct ParticleEmitter;
struct LayerParticleSystemElement;

struct ParticleSystemAsset {
  std::string name;
  bool hasName = false;
  int32_t xOrigin = 0, yOrigin = 0;
  int32_t drawOrder = 0;  // 0 old to new, else new to old
  bool globalSpace = false;
  std::vector<int32_t> ownedTemplates;  // made by particle_add, freed with it
  std::vector<int32_t> ownedTypes;
  int32_t index = -1;
  std::vector<int32_t> emitters;  // template indices
};

// A PSEM record's size in bytes.
constexpr uint32_t kPsemRecordSize = 0xEC;

bool PSEM_Load(const ChunkView& chunk);
bool PSYS_Load(const ChunkView& chunk);

ParticleSystemAsset* ParticleSystemAsset_Get(int32_t index);  // null when empty
bool ParticleSystemAsset_Exists(int32_t index);
int32_t ParticleSystemAsset_Count();
// Appends an asset (particle_add); its index.
int32_t ParticleSystemAsset_Add(std::unique_ptr<ParticleSystemAsset> asset);
void ParticleSystemAsset_Delete(int32_t index);
int32_t ParticleSystemAsset_CreateInstance(int32_t asset, int32_t layerId, bool persistent,
                                           LayerParticleSystemElement* element, int32_t id);

ParticleEmitter* ParticleTemplate_Get(int32_t index);
int32_t ParticleTemplate_Count();
// Stores a template in the first empty slot, else at the end; its index.
int32_t ParticleTemplate_Add(std::unique_ptr<ParticleEmitter> emitter);
void ParticleTemplate_Free(int32_t index);

// Forgets every asset and template (game end, start of a new pass).
void ParticleAsset_ResetAll();
