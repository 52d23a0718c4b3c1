// PSEM and PSYS writers: particle emitters (each with the particle type it
// emits) and particle system assets naming them by PSEM position.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct ParticleEmitterDesc {
  std::string name = "emitter";
  bool enabled = true;
  int32_t mode = 0;  // 0 stream, 1 burst
  float number = 1;
  bool relative = false;
  float delayMin = 0, delayMax = 0;
  int32_t delayUnit = 1;
  float intervalMin = 0, intervalMax = 0;
  int32_t intervalUnit = 1;
  int32_t distribution = 0, regionShape = 0;
  float centreX = 0, centreY = 0, width = 0, height = 0;
  int32_t sprite = -1, shape = 0;
  float frame = 0;
  bool animate = true, stretch = false, random = false;
  std::array<uint32_t, 3> colours = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};  // alpha in the top byte
  bool additive = false;
  float lifeMin = 100, lifeMax = 100, xScale = 1, yScale = 1;
  std::array<float, 8> sizes = {1, 1, 1, 1, 0, 0, 0, 0};  // x min/max, y min/max, x/y incr, x/y wiggle
  std::array<float, 4> speed = {0, 0, 0, 0};
  float gravAmount = 0, gravDir = 270;
  std::array<float, 4> direction = {0, 0, 0, 0};
  std::array<float, 4> angle = {0, 0, 0, 0};
  bool angleRelative = false;
  int32_t deathType = 0, deathNumber = 0, stepType = 0, stepNumber = 0;
};

struct ParticleSystemDesc {
  std::optional<std::string> name;
  int32_t xOrigin = 0, yOrigin = 0;
  int32_t drawOrder = 0;
  bool globalSpace = false;
  std::vector<int32_t> emitters;  // PSEM positions
};

// nullopt entries write offset 0 (an empty position).
bool Chunk_AddParticleEmitters(DataFile& file, const std::vector<std::optional<ParticleEmitterDesc>>& emitters);
bool Chunk_AddParticleSystems(DataFile& file, const std::vector<std::optional<ParticleSystemDesc>>& systems);

}  // namespace packer
