// Fuzzes the particle solver with operations taken from the input bytes
// (creation of particles and groups of every kind and group kind, removal
// singly, by region and by group, joins, flags and group flags, maximum and
// radius changes, steps against a static box) and checks after each that
// the buffers and group runs stay sound. A crash, a sanitizer report or a
// broken invariant is a fault.
#include <box2d/box2d.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/console.h"
#include "core/error.h"
#include "particle_ops.h"
#include "physics/physics_particles.h"

namespace {

class QuietConsole : public tagIConsole {
 public:
  void Output(const char*, ...) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietConsole quiet;
  g_pDebugConsole = &quiet;
  Error_SetObserver([](const char*) {});
  Error_SetSuppressed(true);
  b2World world(b2Vec2(0.0f, 10.0f));
  b2BodyDef def;
  b2Body* floor = world.CreateBody(&def);
  b2PolygonShape box;
  box.SetAsBox(5.0f, 0.5f, b2Vec2(0.0f, 4.5f), 0.0f);
  floor->CreateFixture(&box, 0.0f);
  CParticleSolver solver;
  phystest::OpSource in(data, size);
  while (in.More()) {
    phystest::ParticleRandomOp(in, solver, world);
    if (!phystest::ParticleInvariantFault(solver).empty()) std::abort();
  }
  Error_SetSuppressed(false);
  Error_SetPending(false);
  return 0;
}
