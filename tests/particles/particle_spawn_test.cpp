// Types, particles and emitters: spawn counts, motion, look, schedules,
// region shapes and the bounds on runaway spawning.
#include <cmath>
#include <cstdint>

#include "drawing/draw_state.h"
#include "particles_fixture.h"

namespace {

using parttest::ParticlesTest;
using parttest::TheScript;

// Checks the particle engine through its id-based calls. Each test builds a system with an emitter
// and at least one type, sets type or emitter fields directly or through setters, then makes
// particles by burst, stream or Particles_CreateAt and reads the results through the emitter
// pointer. Random choices come from the values queued in TheScript, so these must be loaded before
// the call that draws them. Particle_ResetAll drops the earlier setup, so ids and pointers are
// taken again after it.
TEST_F(ParticlesTest, BurstAndStreamCountsFollowTheDraws) {
  struct Case {
    const char* what;
    bool relative;
    float w, h;
    // The whole part is made outright and the fraction is a chance: 2.5 makes 2, plus one more
    // when the draw is at most 0.5, so 0.51 stays at 2. A negative number is a chance of one
    // particle: -10 makes one on an int draw of 0 and none on 3.
    double number;
    std::vector<double> reals;
    std::vector<int32_t> ints;
    int32_t expected;
  };
  const Case cases[] = {
      {"2.5, draw at the fraction", false, 0, 0, 2.5, {0.5}, {}, 3},
      {"2.5, draw above the fraction", false, 0, 0, 2.5, {0.51}, {}, 2},
      {"-10, first int 0", false, 0, 0, -10, {}, {0}, 1},
      {"-10, first int 3", false, 0, 0, -10, {}, {3}, 0},
      {"relative 100x100 at 0.3", true, 100, 100, 1, {0.29}, {}, 1},
      {"relative 100x100 above 0.3", true, 100, 100, 1, {0.31}, {}, 0},
      {"NaN", false, 0, 0, std::nan(""), {}, {}, 0},
      {"-inf", false, 0, 0, -INFINITY, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Particle_ResetAll();
    ParticleEmitter* em = nullptr;
    const int32_t sys = SystemWithEmitter(&em);
    const int32_t type = ParticleType_Create();
    ParticleEmitter_SetRelative(sys, 0, c.relative);
    // The region's size counts only in the relative cases, where number 1 over 100 by 100 works
    // out at 0.3 of a particle: a draw of 0.29 makes one and 0.31 makes none.
    ParticleEmitter_SetRegion(sys, 0, 0, c.w, 0, c.h, 0, 0);
    // Loaded after the setup calls so that the burst's count draw is the first to use them.
    TheScript().reals.assign(c.reals.begin(), c.reals.end());
    TheScript().ints.assign(c.ints.begin(), c.ints.end());
    ParticleEmitter_Burst(sys, 0, type, c.number);
    EXPECT_EQ(em->count, c.expected);
  }
}

TEST_F(ParticlesTest, StreamWithDefaultIntervalFiresEveryUpdate) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  // With no interval or delay set, each update adds the full 2, so two updates give 4.
  ParticleEmitter_SetStream(sys, 0, type, 2);
  ParticleSystem_Update(sys);
  ParticleSystem_Update(sys);
  EXPECT_EQ(em->count, 4);
  // Stream calls on a missing system or emitter say so on the debug console.
  ParticleEmitter_SetStream(77, 0, type, 1);
  ParticleEmitter_SetStream(sys, 9, type, 1);
  EXPECT_TRUE(debug.Has("part_emitter_stream :: particle system does not exist!"));
  EXPECT_TRUE(debug.Has("part_emitter_stream :: specified emitter does not exist"));
}

TEST_F(ParticlesTest, DelayAndIntervalTimelines) {
  // Burst counts per update for a delay of 30 frames (burst and stream modes)
  // and an interval of 3 frames.
  struct Case {
    const char* what;
    int32_t mode;
    double delay, interval;
    // Holding the exact updates, not a total, tells a burst from a stream: after the same delay of
    // 30 the burst fires once, while the stream goes on at 31, 32 and so forth.
    std::vector<int32_t> firingUpdates;  // 1-based updates that added particles
  };
  const Case cases[] = {
      {"burst after delay", 1, 30, 0, {30}},
      {"stream after delay", 0, 30, 0, {30, 31, 32, 33, 34}},
      {"interval 3", 0, 0, 3, {3, 6, 9, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Particle_ResetAll();
    ParticleEmitter* em = nullptr;
    const int32_t sys = SystemWithEmitter(&em);
    const int32_t type = ParticleType_Create();
    // A life far beyond the 34 updates keeps deaths out of the count, which the loop below relies
    // on to see a firing.
    ParticleType_Get(type)->lifeMin = ParticleType_Get(type)->lifeMax = 1000;
    ParticleEmitter_SetStream(sys, 0, type, 1);
    // Written after SetStream so that the case's own mode is the one in force during the updates.
    em->mode = c.mode;
    // Equal minimum and maximum leave nothing to chance. An interval of 0 fires on each update
    // once the delay is over.
    ParticleEmitter_SetInterval(sys, 0, c.interval, c.interval, 1);
    ParticleEmitter_SetDelay(sys, 0, c.delay, c.delay, 1);
    std::vector<int32_t> fired;
    // Twelve updates cover four intervals of 3. Thirty-four run four updates past the delay,
    // enough to show that a burst does not repeat.
    for (int32_t u = 1; u <= (c.interval > 0 ? 12 : 34); ++u) {
      const int32_t before = em->count;
      ParticleSystem_Update(sys);
      if (em->count != before) fired.push_back(u);
    }
    EXPECT_EQ(fired, c.firingUpdates);
  }
  // Unit 0 counts seconds from the frame's elapsed time.
  ParticleHooks hooks;
  // A quarter is exact in binary, so four frames add up to exactly 1 second with no rounding to
  // blur which update fires.
  hooks.frameSeconds = [] { return 0.25; };
  Particle_SetHooks(hooks);
  Particle_ResetAll();
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  ParticleEmitter_SetStream(sys, 0, type, 1);
  em->mode = 1;
  // Three updates reach only 0.75 of the 1 second delay and add nothing; the fourth reaches 1.0
  // and fires.
  ParticleEmitter_SetDelay(sys, 0, 1, 1, 0);
  for (int i = 0; i < 3; ++i) ParticleSystem_Update(sys);
  EXPECT_EQ(em->count, 0);
  ParticleSystem_Update(sys);
  EXPECT_EQ(em->count, 1);
}

TEST_F(ParticlesTest, MotionAndLookTables) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the setup lambdas capture nothing.
    void (*setup)(ParticleType& t);
    int32_t steps;
    // State expected after the steps. Screen y grows downwards, so direction 90 gives a negative
    // y. Speed and gravity changes take effect before the move of the same step: from rest,
    // gravity 0.5 already shifts y by 0.5 in one step, and speed 1 with increment -3 is held at 0,
    // so x stays 0.
    float x, y, direction, speed;
  };
  const Case cases[] = {
      {"speed 2 right", [](ParticleType& t) { t.speedMin = t.speedMax = 2; }, 3, 6, 0, 0, 2},
      {"direction 90 moves up", [](ParticleType& t) { t.speedMin = t.speedMax = 1; t.dirMin = t.dirMax = 90; },
       2, 0, -2, 90, 1},
      {"gravity 0.5 at 270 from rest points down",
       [](ParticleType& t) { t.gravAmount = 0.5f; t.gravDir = 270; }, 1, 0, 0.5f, 270, 0.5f},
      {"gravity 0 changes nothing", [](ParticleType& t) { t.speedMin = t.speedMax = 1; t.dirMin = t.dirMax = 45; },
       0, 0, 0, 45, 1},
      {"negative increment stops at 0",
       [](ParticleType& t) { t.speedMin = t.speedMax = 1; t.speedIncr = -3; }, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Particle_ResetAll();
    ParticleEmitter* em = nullptr;
    const int32_t sys = SystemWithEmitter(&em);
    const int32_t type = ParticleType_Create();
    c.setup(*ParticleType_Get(type));
    Particles_CreateAt(sys, 0, 0, type, 1);
    for (int32_t s = 0; s < c.steps; ++s) ParticleSystem_Update(sys);
    // Must stop the test on failure, since the next line indexes the first particle.
    ASSERT_EQ(em->count, 1);
    const Particle& p = em->particles[0];
    EXPECT_NEAR(p.x, c.x, 1e-4);
    EXPECT_NEAR(p.y, c.y, 1e-4);
    EXPECT_NEAR(p.direction, c.direction, 1e-3);
    EXPECT_NEAR(p.speed, c.speed, 1e-4);
  }
}

TEST_F(ParticlesTest, ColourAndAlphaOverLife) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  ParticleType& t = *ParticleType_Get(type);
  t.lifeMin = t.lifeMax = 10;
  // This mode blends through three colours, placed at birth, half life and end of life, as the
  // checks on ages 2, 5 and 9 show.
  t.colourMode = 2;
  t.colour[0] = 0x0000FF, t.colour[1] = 0x00FF00, t.colour[2] = 0xFF0000;
  t.alpha[0] = 1, t.alpha[1] = 0.5f, t.alpha[2] = 0;
  Particles_CreateAt(sys, 0, 0, type, 1);
  EXPECT_EQ(em->particles[0].colour, 0x0000FFu);
  std::vector<uint32_t> colours;
  std::vector<float> alphas;
  // Entry s holds the state at age s + 1. The loop ends at 9 because the tenth update removes the
  // particle and leaves nothing to index.
  for (int s = 0; s < 9; ++s) {
    ParticleSystem_Update(sys);
    colours.push_back(em->particles[0].colour);
    alphas.push_back(em->particles[0].alpha);
  }
  // Age 5 of 10 is the middle colour and alpha; age 9 is most of the way on.
  EXPECT_EQ(colours[4], 0x00FF00u);
  // Age 2 is 2/5 of the way through the first half, hence 0.4; alpha there is 1 - 0.4 * 0.5 = 0.8.
  EXPECT_EQ(colours[1], Colour_Merge(0x0000FF, 0x00FF00, 0.4f));
  // Age 9 is 4/5 of the way through the second half, hence 0.8; alpha there is 0.5 - 0.8 * 0.5 =
  // 0.1.
  EXPECT_EQ(colours[8], Colour_Merge(0x00FF00, 0xFF0000, 0.8f));
  EXPECT_NEAR(alphas[4], 0.5f, 1e-6);
  EXPECT_NEAR(alphas[1], 0.8f, 1e-6);
  EXPECT_NEAR(alphas[8], 0.1f, 1e-6);
  ParticleSystem_Update(sys);
  EXPECT_EQ(em->count, 0);

  // A random-RGB colour is drawn at birth and kept.
  t.colourMode = 3;
  // The entries are minimum and maximum pairs for red, green and blue. Only red has any width, so
  // a draw of 0.5 gives 100, with green fixed at 10 and blue at 0. Red sits in the low byte.
  t.colour[0] = 0, t.colour[1] = 200, t.colour[2] = 10, t.colour[3] = 10, t.colour[4] = 0, t.colour[5] = 0;
  TheScript().reals = {0.5};
  Particles_CreateAt(sys, 0, 0, type, 1);
  EXPECT_EQ(em->particles[0].colour, 100u + 10u * 256u);
  ParticleSystem_Update(sys);
  EXPECT_EQ(em->particles[0].colour, 100u + 10u * 256u);

  // Bounds past the int range (-1 from a script reads as 0xFFFFFFFF) keep
  // the low 8 bits of the truncated draw, in both random modes.
  for (int32_t mode : {3, 4}) {
    SCOPED_TRACE(mode);
    Particle_ResetAll();
    em = nullptr;
    const int32_t sys2 = SystemWithEmitter(&em);
    const int32_t wide = ParticleType_Create();
    ParticleType& w = *ParticleType_Get(wide);
    w.colourMode = mode;
    w.colour[0] = w.colour[1] = 300;
    // The midpoint of this range becomes 3221225472 as a float, and 0xFFFFFFFF becomes 2^32.
    // Floats of this size are 256 apart, so the low byte is 0 in both cases.
    w.colour[2] = 0x80000000u, w.colour[3] = 0xFFFFFFFFu;
    w.colour[4] = w.colour[5] = 0xFFFFFFFFu;
    TheScript().reals = {0.5};
    Particles_CreateAt(sys2, 0, 0, wide, 1);
    // 300 keeps 44; both wide draws are multiples of 256 as floats.
    const uint32_t expected = mode == 3 ? 44u : ColourHSV_ToRGB(ColourHSV_Init(44, 0, 0));
    EXPECT_EQ(em->particles[0].colour, expected);
  }
}

TEST_F(ParticlesTest, LifeStepDeathsAndDestroyedTypes) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t spark = ParticleType_Create();
  const int32_t ember = ParticleType_Create();
  ParticleType_Get(spark)->lifeMin = ParticleType_Get(spark)->lifeMax = 0;
  ParticleType_Get(spark)->deathType = ember;
  ParticleType_Get(spark)->deathNumber = -3;
  // Life 0 dies in the first life step; -3 spawns one when the draw is 0.
  Particles_CreateAt(sys, 5, 6, spark, 2);
  TheScript().reals = {0.2, 0.0, 0.0, 0.0, 0.5};  // 0.2*3 -> 0: spawns; then the spawn's size draw...
  ParticleSystem_Update(sys);
  ASSERT_GE(em->count, 1);
  // The sparks are gone and the ember has taken the first place, at the x where its spark died.
  EXPECT_EQ(em->particles[0].type, ember);
  EXPECT_EQ(em->particles[0].age, 1);  // visited by the same pass
  EXPECT_FLOAT_EQ(em->particles[0].x, 5);

  // Particles of a destroyed type still age and die, but neither move nor spawn.
  Particle_ResetAll();
  em = nullptr;
  const int32_t sys2 = SystemWithEmitter(&em);
  const int32_t mover = ParticleType_Create();
  ParticleType_Get(mover)->lifeMin = ParticleType_Get(mover)->lifeMax = 3;
  ParticleType_Get(mover)->speedMin = ParticleType_Get(mover)->speedMax = 4;
  ParticleType_Get(mover)->stepType = 0;
  Particles_CreateAt(sys2, 0, 0, mover, 1);
  // Destroyed while its particle is alive. The particle carries its own life of 3, so it still
  // ages and goes on the third update, but its speed of 4 no longer moves it and x stays 0.
  ParticleType_Destroy(mover);
  ParticleSystem_Update(sys2);
  ASSERT_EQ(em->count, 1);
  EXPECT_EQ(em->particles[0].age, 1);
  EXPECT_FLOAT_EQ(em->particles[0].x, 0);
  ParticleSystem_Update(sys2);
  ParticleSystem_Update(sys2);
  EXPECT_EQ(em->count, 0);

  // Lives up to the top of the int range: the draw rounds to 2^31 as a
  // float, and the particle keeps the longest life rather than a wrapped one.
  Particle_ResetAll();
  em = nullptr;
  const int32_t sys3 = SystemWithEmitter(&em);
  const int32_t lasting = ParticleType_Create();
  ParticleType_Get(lasting)->lifeMin = INT32_MAX - 1;
  ParticleType_Get(lasting)->lifeMax = INT32_MAX;
  TheScript().reals = {0.5};
  Particles_CreateAt(sys3, 0, 0, lasting, 1);
  ASSERT_EQ(em->count, 1);
  // 2^31 is one more than an int32_t can hold, so the draw has to be capped before it is
  // converted.
  EXPECT_EQ(em->particles[0].life, INT32_MAX);
  // A life that had wrapped to a negative number would end in this update.
  ParticleSystem_Update(sys3);
  EXPECT_EQ(em->count, 1);
}

TEST_F(ParticlesTest, SelfSpawningStepRaisesOnlyWithANumber) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  // Naming itself as step type is harmless while the step number is 0; the error comes only once a
  // number asks for a spawn.
  ParticleType_Get(type)->stepType = type;
  Particles_CreateAt(sys, 0, 0, type, 1);
  ParticleSystem_Update(sys);
  EXPECT_TRUE(parttest::Raised().empty());
  ParticleType_Get(type)->stepNumber = 1;
  ParticleSystem_Update(sys);
  ASSERT_EQ(parttest::Raised().size(), 1u);
  EXPECT_NE(parttest::Raised()[0].find("a particle cannot spawn another of the same type"), std::string::npos);
  // The refused spawn adds nothing and the particle itself survives the error.
  EXPECT_EQ(em->count, 1);
}

TEST_F(ParticlesTest, RunawaySpawnsAndHugeCountsEndBounded) {
  // A type that dies into itself at once, ten at a time, and two types that
  // step-spawn each other: one update ends, with a bounded number made.
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t self = ParticleType_Create();
  // Spawned particles are visited by the pass that made them, so with life 1 each dies in the
  // update of its birth and leaves ten more. Without a limit this pass would never end.
  ParticleType_Get(self)->lifeMin = ParticleType_Get(self)->lifeMax = 1;
  ParticleType_Get(self)->deathType = self;
  ParticleType_Get(self)->deathNumber = 10;
  Particles_CreateAt(sys, 0, 0, self, 1);
  ParticleSystem_Update(sys);
  EXPECT_LE(em->count, kParticleSpawnPassMax);
  EXPECT_TRUE(debug.Has("spawns stopped"));

  Particle_ResetAll();
  const int32_t sys2 = SystemWithEmitter(&em);
  const int32_t a = ParticleType_Create(), b = ParticleType_Create();
  // Neither type spawns itself, so the same-type check does not catch this loop; only the limit
  // per pass does.
  ParticleType_Get(a)->stepType = b, ParticleType_Get(a)->stepNumber = 2;
  ParticleType_Get(b)->stepType = a, ParticleType_Get(b)->stepNumber = 2;
  Particles_CreateAt(sys2, 0, 0, a, 1);
  ParticleSystem_Update(sys2);
  // The extra one is the particle made before the update, which is still alive here. In the case
  // above the first particle died, so the limit alone was enough.
  EXPECT_LE(em->count, kParticleSpawnPassMax + 1);

  // A count too large for an emitter makes what fits and says so.
  Particle_ResetAll();
  // Emptied so that the message looked for below can only come from the calls that follow.
  debug.lines.clear();
  const int32_t sys3 = SystemWithEmitter(&em);
  const int32_t plain = ParticleType_Create();
  // 1e12 is beyond the int32_t range as well as the emitter's limit, so it must be bounded while
  // still a double.
  Particles_CreateAt(sys3, 0, 0, plain, 1e12);
  EXPECT_EQ(em->count, kParticleEmitterMax);
  Particles_CreateAt(sys3, 0, 0, plain, 5);
  EXPECT_EQ(em->count, kParticleEmitterMax);
  EXPECT_TRUE(debug.Has("holds at most"));
  // Starts from an empty emitter, so a count of 0 shows that NaN and minus infinity made nothing;
  // a full one would hide it.
  ParticleSystem_ClearParticles(sys3);
  Particles_CreateAt(sys3, 0, 0, plain, std::nan(""));
  Particles_CreateAt(sys3, 0, 0, plain, -INFINITY);
  EXPECT_EQ(em->count, 0);
}

TEST_F(ParticlesTest, RegionShapesHoldTheirParticles) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  Particle_SetRandomSource(nullptr, nullptr);  // the real generator: many draws
  struct Case {
    int32_t shape, distribution;
  };
  for (const Case c : {Case{3, 0}, Case{3, 2}, Case{1, 0}, Case{1, 1}, Case{2, 0}, Case{2, 2}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << "shape " << c.shape << " distribution " << c.distribution);
    // Removes the previous shape's particles, so the count is exactly 300 and each point checked
    // belongs to this case.
    ParticleSystem_ClearParticles(sys);
    ParticleEmitter_SetRegion(sys, 0, 0, 100, 0, 50, c.shape, c.distribution);
    ParticleEmitter_Burst(sys, 0, type, 300);
    ASSERT_EQ(em->count, 300);
    for (int32_t i = 0; i < em->count; ++i) {
      // Scales the 100 by 50 region to a unit square so one test per shape fits. Shape 3 is the
      // diagonal, shape 1 the inscribed ellipse and shape 2 the inscribed diamond; shape 0 has
      // only the bounds. For example, (85, 7.5) becomes (0.85, 0.15): the squares add to 0.245,
      // inside the ellipse, but the distances add to 0.7, outside the diamond. The small margins
      // allow for float coordinates.
      const double u = em->particles[i].x / 100.0, v = em->particles[i].y / 50.0;
      ASSERT_GE(u, 0);
      ASSERT_LE(u, 1);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 1);
      if (c.shape == 3) { ASSERT_NEAR(u, v, 1e-5); }
      if (c.shape == 1) { ASSERT_LE((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5), 0.25 + 1e-6); }
      if (c.shape == 2) { ASSERT_LE(std::fabs(u - 0.5) + std::fabs(v - 0.5), 0.5 + 1e-6); }
    }
  }
}

TEST_F(ParticlesTest, EmitterSlotsRetireOnlyWhenEmpty) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t type = ParticleType_Create();
  ParticleType_Get(type)->lifeMin = ParticleType_Get(type)->lifeMax = 2;
  ParticleEmitter_Burst(sys, 0, type, 3);
  // The emitter stops counting as live at once, but its slot stays taken until its three particles
  // have died.
  ParticleEmitter_Destroy(sys, 0);
  EXPECT_EQ(ParticleEmitter_LiveCount(), 0);
  // Still retiring: a new emitter takes a new slot.
  EXPECT_EQ(ParticleEmitter_Create(sys), 1);
  ParticleSystem_Update(sys);
  ParticleSystem_Update(sys);
  // Two updates use up the life of 2, so slot 0 is empty and, being the lowest free one, is handed
  // out again.
  EXPECT_EQ(ParticleEmitter_Create(sys), 0);
  // A disabled destroyed emitter keeps its particles and slot.
  ParticleEmitter_Burst(sys, 1, type, 2);
  ParticleEmitter_SetEnabled(sys, 1, false);
  ParticleEmitter_Destroy(sys, 1);
  // Five updates are well past the life of 2; the particles remain because a disabled emitter is
  // not stepped, so slot 1 never empties and the next emitter gets slot 2.
  for (int i = 0; i < 5; ++i) ParticleSystem_Update(sys);
  EXPECT_EQ(ParticleSystem_Get(sys)->emitters[1]->count, 2);
  EXPECT_EQ(ParticleEmitter_Create(sys), 2);
  // All disabled: particles go into a new emitter.
  ParticleEmitter_SetEnabled(sys, 0, false);
  // Slot 1 was disabled earlier, so no enabled emitter is left and the next call has to add slot
  // 3.
  ParticleEmitter_SetEnabled(sys, 2, false);
  Particles_CreateAt(sys, 1, 1, type, 1);
  ASSERT_EQ(ParticleSystem_Get(sys)->emitters.size(), 4u);
  EXPECT_EQ(ParticleSystem_Get(sys)->emitters[3]->count, 1);
}

}  // namespace
