// The bus registry: the mixer's destination buffers and the bus graph that
// turns them into the final mix. Only the main bus exists so far; it passes its
// input through. Its lock is always taken before the context's.
#pragma once

#include <vector>

#include "audio/audio_buffer.h"
#include "audio/qzal_hooks.h"

struct AudioEmitter;

struct AudioBus {
  AudioBuffer input;                   // sources accumulate here during a block
  std::vector<AudioEmitter*> emitters;  // emitters whose voices feed this bus
};

class BusRegistry {
 public:
  // Resizes (and clears) the scratch to the widest source and the bus inputs
  // and the auxiliary buffer to the device's shape.
  void PrepareBuffers(int sourceChannels, int deviceChannels, int frames);
  // Runs the bus graph into `output`, already shaped and cleared by the caller.
  void Run(AudioBuffer& output);
  // New sample rate and channel count for every effect (none exist yet).
  void SetEffectFormat(int, int) {}
  // Moves an emitter to `bus` (nothing when it is there already) and points
  // the sources of its voices at it. Takes this lock, then the context's.
  void AttachEmitter(AudioEmitter* emitter, AudioBus* bus);
  void AttachEmitterToMain(AudioEmitter* emitter) { AttachEmitter(emitter, &mainBus); }
  // Takes the emitter off its bus's list (a record being deleted).
  void DetachEmitter(AudioEmitter* emitter);

  QZALMutex lock;
  AudioBus mainBus;
  AudioBuffer sourceScratch;
  AudioBuffer auxiliary;
  AudioBuffer output;
};

BusRegistry* BusRegistry_Get();
void BusRegistry_Create();   // when it does not exist
void BusRegistry_Destroy();
