// Output device choice and fallback.
#include "audio/output_device.h"

#include <mutex>

#include "audio/mixer.h"
#include "audio/qzal_hooks.h"
#include "platform/audio_device/audio_device.h"
#include "platform/os/os.h"

namespace {

// Chooses, opens and starts the device that plays the mix, and gives the device layer its
// callbacks. OpenOutputDevice installs the services first, then takes one candidate through open,
// speaker layout, reset and start, checking the AL error state along the way. A failed candidate
// is deleted and the null device takes its place. Once started, a device asks for blocks through
// Render, which drives the mixer.
ALCdevice_struct* (*g_factory)() = nullptr;

// The order matters: catching up moves the positions this block is mixed from, and advancing must
// follow the mix by the same number of frames.
void Render(ALCdevice_struct* d, void* out, uint32_t frames, bool catchUp) {
  if (catchUp) CatchUpAfterDeviceChange(d, frames);
  MixBlock(d, out, frames);
  AdvanceSources(d, frames);
}

// The text goes in as an argument, so percent signs in it are not read as format directives.
void LogText(int level, const char* text) { QZAL_Log(level, "%s", text); }

ALCdevice_struct* FirstChoice() {
  if (g_factory) return g_factory();
  // A variable that is set but empty counts as unset and leads to the SDL device.
  if (auto path = os::GetEnv(kAudioWavEnv); path && !path->empty()) return new ALCdevice_wav(*path);
  return new ALCdevice_sdl;
}

// Runs one step of the open sequence: a failure is a device-layer error.
bool Step(bool ok) {
  if (!ok) AL_SetError(AL_INVALID_VALUE);
  // An AL error raised during the step fails it too, even when the call itself returned true.
  return AL_GetError() == AL_NO_ERROR;
}

}  // namespace

void OutputDevice_InstallServices() {
  // Once: device threads read the services without a lock.
  static std::once_flag once;
  std::call_once(once, [] {
    AudioDeviceServices s;
    s.log = LogText;
    s.threadCreate = [](void** h, int (*r)(void*), void* a) { QZAL_Threads().create(h, r, a); };
    s.threadJoin = [](void* h) { QZAL_Threads().join(h); };
    s.threadSleep = [](int ms) { QZAL_Threads().sleep(ms); };
    s.threadStopRequested = [](void* h) { return QZAL_Threads().stopRequested(h); };
    s.nowNanoseconds = ClockNanoseconds;
    s.render = Render;
    s.advance = AdvanceSources;
    AudioDevice_SetServices(s);
  });
}

void OutputDevice_SetFactory(ALCdevice_struct* (*factory)()) { g_factory = factory; }

ALCdevice_struct* OpenOutputDevice() {
  OutputDevice_InstallServices();
  // Discards an error left by earlier calls, which would otherwise fail the first Step.
  AL_GetError();
  ALCdevice_struct* d = FirstChoice();
  bool ok = Step(d->OpenPlayback("null"));
  if (ok) {
    // The panning table has to be complete before StartPlayback, after which blocks may be
    // requested.
    BuildSpeakerLayout(d);
    d->ResetPlayback();
    // Step(true) only collects an error that ResetPlayback may have raised, as its result is not
    // looked at.
    ok = Step(true) && Step(d->StartPlayback());
  }
  if (ok) return d;
  delete d;
  QZAL_Log(kQZALLogWarning, "Warning: Could not initialize audio output device. Falling back to dummy device.\n");
  QZAL_Log(kQZALLogWarning, "Note: No audio will be heard.\n");
  ALCdevice_struct* n = new ALCdevice_null;
  n->OpenPlayback("null");
  BuildSpeakerLayout(n);
  n->ResetPlayback();
  n->StartPlayback();
  // The null device's results are ignored and an error from it is dropped, so the caller starts
  // with a clear error state.
  AL_GetError();
  return n;
}

bool CloseDevice(ALCdevice_struct* d) {
  if (!d) return true;
  d->StopPlayback();
  d->ClosePlayback();
  delete d;
  return true;
}

void DeviceGetInteger(ALCdevice_struct* d, int32_t parameter, int32_t size, int32_t* out) {
  if (parameter == 0x312) {
    // Without a device the answer is 0; with no room in the output, nothing is written.
    if (out && size > 0) *out = d ? d->AvailableSamples() : 0;
    return;
  }
  QZAL_Log(kQZALLogUnsupported, "QZOpenAl qzalcGetIntegerv currently does not support parameter %d\n", parameter);
}

const char* DeviceGetString(ALCdevice_struct* d, int32_t parameter) {
  if (parameter == 0x310) {
    if (!d) return nullptr;  // the capture device list belongs to the capture layer
    QZAL_Log(kQZALLogUnsupported, "QZOpenAl qzalcGetString currently does not support getting the name of a device\n");
    return nullptr;
  }
  if (parameter == 0x1005) return d ? "QZOpenAL Device" : nullptr;
  QZAL_Log(kQZALLogUnsupported, "QZOpenAl qzalcGetIntegerv currently does not support parameter %d\n", parameter);
  return nullptr;
}
