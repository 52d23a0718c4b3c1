// The particle solver's worker pool: threads started once, on the first step
// that asks for more than one, and kept for the life of the process. A step
// hands the pool one batch of one task per thread (each task works the step's
// phases in turn); the calling thread works on the batch too, tasks go out
// one at a time to whichever thread asks next, and Run returns when every
// task of the batch is done. Only the workers a batch asks for hear of it:
// the caller posts the first, and each posted worker the next two. Between
// batches they spin for a moment (the next step of a frame follows within
// microseconds) and then sleep each on its own futex word, so an idle pool
// costs nothing between frames and a batch for two threads wakes no third.
//
// A batch's task may run on any thread in any order; a caller that needs a
// fixed result makes each task write only its own records. One batch at a
// time: concurrent callers take turns.
#pragma once

#include <cstdint>

// Threads a particle step uses at most, the caller included.
constexpr int32_t kParticleMaxThreads = 8;
// Threads a step uses by default at most: a step's phases last tens of
// microseconds, and past four threads the hand-offs between them cost about
// what another thread saves.
constexpr int32_t kParticleDefaultThreads = 4;

// Threads a step uses when a solver does not say: the machine's cores, at
// most kParticleDefaultThreads, at least 1.
int32_t ParticlePool_DefaultThreads();

// Runs task(context, k) for every k in [0, count) on at most `threads`
// threads (the caller being one of them) and returns when all have finished.
// Task 0 always runs on the calling thread (and first there), so a batch of
// one long task per thread has the caller among its takers, whatever workers
// the pool has.
void ParticlePool_Run(int32_t threads, int32_t count, void (*task)(void* context, int32_t k), void* context);

// Which of the pool's threads this is: w + 1 on worker w, 0 on any other
// thread (a caller). A batch's task may use it to take the same share of its
// work on the same thread batch after batch, so that what a thread wrote in
// one batch is still in its cache in the next.
int32_t ParticlePool_ThreadIndex();

// For tests: a batch posts at most this many workers (kParticleMaxThreads
// again restores the usual pool), standing in for a pool that has fewer
// workers than a step asks for or whose workers are all busy.
void ParticlePool_SetHelperLimit(int32_t helpers);

// Runs f(k) for every k in [0, count) as ParticlePool_Run does.
template <typename F>
void ParticlePool_For(int32_t threads, int32_t count, F&& f) {
  ParticlePool_Run(threads, count, [](void* c, int32_t k) { (*static_cast<F*>(c))(k); }, &f);
}
