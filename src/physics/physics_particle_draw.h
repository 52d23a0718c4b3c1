// Drawing a world's fluid particles with a sprite frame: one textured quad per
// chosen particle into the immediate batch, in particle index order, with the
// sprite's origin on the particle. Callers: physics_particle_draw and
// physics_particle_draw_ext. Main thread only.
#pragma once

#include <cstdint>

class CParticleSolver;
class CSprite;

// How the quads look beyond their place: unscaled, unturned and in the
// particles' own colours unless ext is set.
struct ParticleDrawStyle {
  bool ext = false;
  float xscale = 1.0f, yscale = 1.0f;
  float angle = 0.0f;  // radians
  uint32_t colour = 0xFFFFFF;
  float alpha = 1.0f;
};

// Draws the particles whose flags are 0 or share a bit with typeMask and whose
// category matches (every category for 0); positions are metres divided by
// scale. The number of quads written.
int32_t Physics_DrawParticles(const CParticleSolver& solver, float scale, uint32_t typeMask, int32_t category,
                              const CSprite* sprite, int32_t frame, const ParticleDrawStyle& style);
