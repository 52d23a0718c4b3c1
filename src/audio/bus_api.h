// The public bus and effect operations: buses (handle 0 is the main bus) with
// bypass, gain and eight effect slots, effects created by type from a
// parameter array, the emitters attached to a bus, and the decibel
// conversions. Main thread only; slot changes reach the mixer at its next block.
#pragma once

#include <cstdint>

#include "audio/qzal_hooks.h"

AudioResult QZAL_BusCreate(int32_t* handle);
AudioResult QZAL_BusDestroy(int32_t handle);
AudioResult QZAL_BusClearEmitters(int32_t handle);
// Writes at most `capacity` indexes of active emitters feeding the bus, in
// emitter-slot order, and their number in `written`.
AudioResult QZAL_BusGetEmitterIds(int32_t handle, int32_t* ids, int32_t capacity, int32_t* written);
AudioResult QZAL_BusGetNumEmitters(int32_t handle, int32_t* count);
AudioResult QZAL_BusGetParameter(int32_t handle, int32_t parameter, double* value);  // 0 bypass, 1 gain
AudioResult QZAL_BusSetParameter(int32_t handle, int32_t parameter, double value);
AudioResult QZAL_BusGetEffect(int32_t handle, int32_t slot, int32_t* effectId);  // -1 when empty
AudioResult QZAL_BusSetEffect(int32_t handle, int32_t slot, int32_t effectId);
AudioResult QZAL_BusClearEffect(int32_t handle, int32_t slot);

// `params` holds one value per entry of the type's parameter table.
AudioResult QZAL_EffectCreate(int32_t type, const double* params, int32_t* effectId);
AudioResult QZAL_EffectDestroy(int32_t effectId);
AudioResult QZAL_EffectSetParameter(int32_t effectId, int32_t parameter, double value);
// Child places 0-7 of an equaliser; a child id naming no effect empties the place.
AudioResult QZAL_EffectSetChild(int32_t effectId, int32_t slot, int32_t childId);

AudioResult QZAL_EmitterSetBus(int32_t emitterId, int32_t handle);
AudioResult QZAL_EmitterGetBus(int32_t emitterId, int32_t* handle);

AudioResult QZAL_DbToLin(double decibels, double* linear);
AudioResult QZAL_LinToDb(double linear, double* decibels);
AudioResult QZAL_DeviceGetSampleRate(int32_t* rate);
