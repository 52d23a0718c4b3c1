// What sequence playback asks of the subsystems beside it: the audio library
// (sounds on emitters, buses and effects for audio and audio-effect tracks)
// and the particle systems (particle tracks), through one table that the
// program's wiring fills. An empty entry means the service is absent: a
// creation gives -1 and everything else does nothing, so sequences still play
// without sound or particles. Tests put recording spies here. Main thread only.
#pragma once

#include <cstdint>

struct SequenceServiceHooks {
  // ---- audio: emitters ----
  int32_t (*emitterCreate)() = nullptr;  // a new emitter's id, or -1
  bool (*emitterExists)(int32_t emitter) = nullptr;
  void (*emitterFree)(int32_t emitter) = nullptr;
  void (*emitterSetPosition)(int32_t emitter, float x, float y, float z) = nullptr;
  void (*emitterSetGain)(int32_t emitter, float gain, float timeMs) = nullptr;
  void (*emitterSetPitch)(int32_t emitter, float pitch) = nullptr;
  void (*emitterSetFalloff)(int32_t emitter, float reference, float maximum, float factor) = nullptr;
  int32_t (*emitterGetBus)(int32_t emitter) = nullptr;
  void (*emitterSetBus)(int32_t emitter, int32_t bus) = nullptr;
  // ---- audio: sounds ----
  // Plays `sound` on the emitter (priority, loop, start offset in seconds);
  // the sound instance id, or -1.
  int32_t (*soundPlayOnEmitter)(int32_t emitter, int32_t sound, int32_t priority, bool loop,
                                double offsetSeconds) = nullptr;
  void (*soundStop)(int32_t sound) = nullptr;
  bool (*soundIsPaused)(int32_t sound) = nullptr;
  void (*soundPause)(int32_t sound) = nullptr;
  void (*soundResume)(int32_t sound) = nullptr;
  // ---- audio: buses and effects ----
  int32_t (*busMain)() = nullptr;
  int32_t (*busCreate)() = nullptr;  // a new bus's id, or -1
  void (*busClearEmitters)(int32_t bus) = nullptr;
  int32_t (*busGetEffect)(int32_t bus, int32_t slot) = nullptr;  // -1 for an empty slot
  void (*busSetEffect)(int32_t bus, int32_t slot, int32_t effect) = nullptr;  // -1 empties the slot
  int32_t (*busParameterCount)(int32_t bus) = nullptr;
  double (*busGetParameter)(int32_t bus, int32_t index) = nullptr;
  void (*busSetParameter)(int32_t bus, int32_t index, double value) = nullptr;  // clamped by the bus
  int32_t (*effectCreate)(int32_t effectType) = nullptr;  // a new effect's id, or -1
  int32_t (*effectParameterCount)(int32_t effect) = nullptr;
  double (*effectGetParameter)(int32_t effect, int32_t index) = nullptr;
  void (*effectSetParameter)(int32_t effect, int32_t index, double value) = nullptr;

  // ---- particles ----
  // A system of the asset with automatic drawing and updating off; its id, or -1.
  int32_t (*particleCreate)(int32_t asset) = nullptr;
  void (*particleDestroy)(int32_t system) = nullptr;
  void (*particleSetMatrix)(int32_t system, const float m[16]) = nullptr;
  // After the sequence wrapped: burst emitters whose fresh delay has run out fire again.
  void (*particleRewind)(int32_t system) = nullptr;
  void (*particleStep)(int32_t system) = nullptr;  // one update
};

SequenceServiceHooks& Sequence_ServiceHooks();
