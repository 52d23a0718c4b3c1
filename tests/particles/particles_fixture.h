// Shared set-up of the particle tests: a current room, captured consoles and
// errors, a scripted random source, and everything particles own emptied
// before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "particles/particle_asset.h"
#include "particles/particles.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

namespace parttest {

// The draws tests script: reals are fractions of the range asked for; an
// empty queue answers 0.
struct Script {
  std::deque<double> reals;
  std::deque<int32_t> ints;
  int32_t realDraws = 0, intDraws = 0;
};
inline Script& TheScript() {
  static Script s;
  return s;
}
inline double ScriptedReal(double x) {
  Script& s = TheScript();
  ++s.realDraws;
  if (s.reals.empty()) return 0;
  const double f = s.reals.front();
  s.reals.pop_front();
  return f * x;
}
inline int32_t ScriptedInt(int32_t n) {
  Script& s = TheScript();
  ++s.intDraws;
  if (s.ints.empty() || n == 0) return 0;
  const int32_t v = s.ints.front();
  s.ints.pop_front();
  return v;
}

inline std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

class ParticlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved[0] = g_pReleaseConsole;
    m_saved[1] = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    Raised().clear();
    TheScript() = Script{};
    Particle_SetRandomSource(ScriptedReal, ScriptedInt);
    Layer_InitPools();
    Layer_ResetDynamicIds();
    Room_Table().current = &room;
    Particle_ResetAll();
    ParticleAsset_ResetAll();
    Particle_SetHooks(ParticleHooks{});
  }
  void TearDown() override {
    Particle_ResetAll();
    ParticleAsset_ResetAll();
    room.Clear();
    Room_Table().current = nullptr;
    Particle_SetRandomSource(nullptr, nullptr);
    Particle_SetHooks(ParticleHooks{});
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_pReleaseConsole = m_saved[0];
    g_pDebugConsole = m_saved[1];
  }

  // A system with one existing emitter; the emitter's index is 0.
  int32_t SystemWithEmitter(ParticleEmitter** em = nullptr) {
    const int32_t id = ParticleSystem_CreateOnLayer(-1, true, -1);
    EXPECT_GE(id, 0);
    EXPECT_EQ(ParticleEmitter_Create(id), 0);
    if (em != nullptr) *em = ParticleEmitter_Get(id, 0);
    return id;
  }
  // A named room layer of the current room.
  CLayer* NamedLayer(const char* name, int32_t depth) { return Layer_CreateLayer(&room, depth, name, kLayerKindRoom); }

  CRoom room;
  CaptureConsole release, debug;

 private:
  tagIConsole* m_saved[2] = {};
};

}  // namespace parttest
