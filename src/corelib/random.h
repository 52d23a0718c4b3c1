// Random numbers: the one process-wide pseudo-random generator, a WELL512a over
// 16 words seeded by a linear congruential step, and the random built-ins. It
// serves random, irandom, choose and their kin, the shuffles of arrays, lists and
// grids, particles, move_random and the temporary names of extension files. It is
// deterministic from its seed, so input playback and rollback multiplayer
// reproduce a game exactly by saving and restoring its whole state.
//
// The module owns the generator state (the words, the index, the last seed), the
// seed lock that the rollback subsystem sets while a rollback game runs, and the
// clock wiring that randomize reads. The state starts as Random_SetSeed(0) leaves
// it and lives for the whole run: room changes and game restarts keep it.
// Main thread only, no lock.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// Words of generator state.
constexpr int kRandomStateWords = 16;

// The whole generator state, as rollback and input playback save it.
struct RandomState {
  uint32_t words[kRandomStateWords];
  uint32_t index;  // next word to step, 0..15
  uint32_t seed;   // last seed set, reported by random_get_seed
};

// Seeds the generator and stores the seed; returns it.
uint32_t Random_SetSeed(uint32_t seed);
// The stored seed.
uint32_t Random_GetSeed();
// One generator step: the next unsigned 32-bit value.
uint32_t Random_Next();
// Random_Next * 2^-32 * x: in [0, x).
double Random_Real(double x);
// Random_Next modulo |n| in unsigned 32-bit arithmetic: in [0, |n|).
// n = 0 gives 0 without a draw.
int32_t Random_Int(int32_t n);
// Two steps (low word first) make a 63-bit value v; the result is v modulo |n|
// with the sign of n: in [0, n) for positive n, in (n, 0] for negative n.
// n = 0 gives 0 without a draw.
int64_t Random_Int64(int64_t n);

// Copy the state out and back in. A restored index is taken modulo 16, so a
// damaged record cannot step outside the words.
void Random_SaveState(RandomState* out);
void Random_RestoreState(const RandomState* in);

// While locked, scripts may not reseed: random_set_seed, randomize and randomise
// report "The random number seed is set to be read-only".
void Random_SetSeedLock(bool locked);
bool Random_IsSeedLocked();

// The body of choose: the argument at index Random_Int(count), or null (without
// a draw) when count <= 0. Compiled scripts call it directly.
const RValue* Math_Choose(int32_t count, const RValue* args);

// ---------------------------------------------------------------------------
// Wiring points for the runner's clock (randomize seeds from elapsed time plus
// the raw clock reading taken when the runner's clock started).
// ---------------------------------------------------------------------------

// Elapsed microseconds; os::NowMicros until the runner installs its own. Null
// restores the default.
using RandomElapsedSource = int64_t (*)();
void Random_SetElapsedSource(RandomElapsedSource source);
// The raw clock reading at the runner's clock start; 0 until set.
void Random_SetClockStart(int64_t rawMicros);

// Registers the random built-ins (Math_RegisterBuiltins calls it).
void Random_RegisterBuiltins();

// Built-in routines (result, self, other, argument count, arguments).
void F_Random(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RandomRange(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Irandom(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IrandomRange(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Choose(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RandomSetSeed(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RandomGetSeed(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Randomize(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
