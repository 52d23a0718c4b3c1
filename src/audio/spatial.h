// Source spatialisation: per-output gains and the Doppler pitch factor of one
// source for one block, from the listener, the distance model, the cone and the
// device's panning table. Runs on the mixer thread under the context lock.
#pragma once

#include "audio/al_types.h"

class AudioContext;
class ALCdevice_struct;

void ComputeSourceGains(const ALsource* source, const AudioContext* context, const ALCdevice_struct* device,
                        float gain, SourceGains* out);
int PanIndex(float a, float b);
void Normalize3(float v[3]);
