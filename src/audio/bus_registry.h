// The bus registry: the buses every source mixes into, the registry of effect
// objects, and the work buffers of one mixed block. Each bus runs up to eight
// effects and its gain stage over its input; the other buses are summed into
// the main bus, which is processed into the final mix.
//
// Threads: the mixer holds `lock` for a whole block; bus creation and removal,
// slot changes, emitter moves and format changes take it on the main thread,
// so lists and slots never change during a block. Gain and bypass are atomics
// the mixer reads at its next block. The effect registry is main-thread only.
// Lock order: this lock before the context's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "audio/audio_buffer.h"
#include "audio/audio_effect.h"
#include "audio/qzal_hooks.h"

struct AudioEmitter;

class AudioBusRecord {
 public:
  static constexpr int kSlots = 8;
  explicit AudioBusRecord(uint32_t id) : m_id(id) {}

  uint32_t GetId() const { return m_id; }
  // Slot 0-7 (an unsigned compare), else empty.
  std::shared_ptr<AudioEffect> GetEffect(uint32_t slot) const;
  // Slot 0-7 takes the reference under the registry lock; other slots drop it.
  void SetEffect(uint32_t slot, std::shared_ptr<AudioEffect> effect);
  // Applies at once; limited to [0, largest double].
  void SetGain(double gain) { m_gain.SetGain(gain); }
  double GetGain() const { return m_gain.GetGain(); }
  void SetBypass(uint8_t value) { m_bypass.store(value, std::memory_order_relaxed); }
  uint8_t GetBypass() const { return m_bypass.load(std::memory_order_relaxed); }
  // Runs the chain (unless bypassed, or a non-main bus nobody feeds) over the
  // input, then adds the input into `destination` (channels x frames).
  void Process(float* destination, int channels, int frames, bool isMain);

  AudioBuffer input;                    // sources accumulate here during a block
  std::vector<AudioEmitter*> emitters;  // emitters attached to this bus

 private:
  const uint32_t m_id;
  std::atomic<uint8_t> m_bypass{0};
  GainEffect m_gain;
  std::shared_ptr<AudioEffect> m_slots[kSlots];
};

class BusRegistry {
 public:
  BusRegistry();
  ~BusRegistry();
  BusRegistry(const BusRegistry&) = delete;
  BusRegistry& operator=(const BusRegistry&) = delete;

  // Appends a new bus; ids count from 1 over the whole process (the main bus is 0).
  uint32_t CreateBus();
  // Not for the main bus. Its emitters, and every source still pointing at it,
  // move to the main bus (the emitters are not entered in its list).
  void DestroyBus(AudioBusRecord* bus);
  AudioBusRecord* FindBus(uint32_t id);
  AudioBusRecord* MainBus() { return m_main.get(); }
  const std::vector<std::unique_ptr<AudioBusRecord>>& Buses() const { return m_buses; }

  // Builds an effect for the current output format and registers it; returns
  // its id, or -1 (nothing registered) for a type outside 0-11.
  int64_t CreateEffect(int32_t type, const double* params);
  // Drops the registry's reference; a bus slot holding the effect keeps it running.
  void DestroyEffect(uint32_t id);
  std::shared_ptr<AudioEffect> FindEffect(uint32_t id) const;
  size_t EffectCount() const { return m_effects.size(); }
  // Prepares every registered effect for a new output format.
  void SetEffectFormat(int sampleRate, int channels);
  EffectFormat Format() const { return m_format; }

  // Moves an emitter to `bus` (nothing when it is there already) and points
  // the sources of its voices at it. Takes this lock, then the context's.
  void AttachEmitter(AudioEmitter* emitter, AudioBusRecord* bus);
  void AttachEmitterToMain(AudioEmitter* emitter) { AttachEmitter(emitter, MainBus()); }
  // Takes the emitter off its bus's list (a record being deleted).
  void DetachEmitter(AudioEmitter* emitter);

  // Resizes (and clears) the source scratch to source channels and every bus
  // input and the auxiliary buffer to the output's channels.
  void PrepareBuffers(int sourceChannels, int outputChannels, int frames);
  // Runs the bus graph into `output` (channels x frames, already cleared).
  void Process(float* output, int channels, int frames);

  // Which library run made this registry (a restart makes a new one).
  uint32_t Generation() const { return m_generation; }

  QZALMutex lock;
  AudioBuffer sourceScratch;  // one source resampled; afterwards the final mix
  AudioBuffer auxiliary;      // outputs whose listener mask is not 1 bypass the buses
  AudioBuffer output;

 private:
  std::unique_ptr<AudioBusRecord> m_main;
  std::vector<std::unique_ptr<AudioBusRecord>> m_buses;
  std::unordered_map<uint32_t, std::shared_ptr<AudioEffect>> m_effects;
  EffectFormat m_format;
  uint32_t m_generation;
};

BusRegistry* BusRegistry_Get();
void BusRegistry_Create();   // when it does not exist
void BusRegistry_Destroy();
