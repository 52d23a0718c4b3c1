// Opening and closing the output device for the library: SDL first (or the
// WAV-file device when VDK_AUDIO_WAV names a file), the null device when that
// fails, each followed by its speaker layout; device-level queries.
#pragma once

#include <cstdint>

class ALCdevice_struct;

// An opened, started device; never fails (falls back to the null device).
ALCdevice_struct* OpenOutputDevice();
// StopPlayback, ClosePlayback, destroy; returns true.
bool CloseDevice(ALCdevice_struct* device);
// Installs the library's services into the device layer (log, threads, clock,
// render); idempotent.
void OutputDevice_InstallServices();
// Replaces the first choice of device (tests); null restores SDL / WAV.
void OutputDevice_SetFactory(ALCdevice_struct* (*factory)());

void DeviceGetInteger(ALCdevice_struct* device, int32_t parameter, int32_t size, int32_t* out);
const char* DeviceGetString(ALCdevice_struct* device, int32_t parameter);
