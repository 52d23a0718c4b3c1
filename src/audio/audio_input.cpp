// Audio input devices.
#include "audio/audio_input.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "audio/audio_records.h"
#include "audio/capture.h"

namespace {

struct AudioInput {
  std::string name;
  std::unique_ptr<CaptureDevice> device;  // none when opening failed
  bool capturing = false;
};

// Handles are the keys of active. Given-back ones wait in freeHandles, and nextHandle is the
// lowest number not yet used in this run.
struct Inputs {
  std::map<int32_t, AudioInput> active;
  std::deque<int32_t> freeHandles;
  int32_t nextHandle = 0;
};
Inputs& State() {
  static Inputs inputs;
  return inputs;
}

AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }
AudioResult NoActiveInput() {
  return QZAL_Fail(AudioResult_InvalidHandle, "Handle did not map to an active audio input\n");
}

// A new list replaces the stored one only when the devices differ, so the
// indices the host holds stay valid while the same devices are present.
void RefreshNames() {
  std::vector<std::string> fresh = CaptureDeviceList();
  std::vector<std::string>& stored = QZAL_State().inputNames;
  std::vector<std::string> a = fresh, b = stored;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Sorted copies are compared, so order alone does not count: with A, B stored, a report of B, A
  // changes nothing and index 0 is still A. If C appears, the fresh list and its order take over.
  if (a != b || fresh.empty()) stored = std::move(fresh);
}

int32_t TakeHandle() {
  Inputs& s = State();
  if (!s.freeHandles.empty()) {
    // The handle freed longest ago goes first: after 0 and 1 were handed out and 0 was stopped,
    // the next input gets 0, not 2.
    const int32_t h = s.freeHandles.front();
    s.freeHandles.pop_front();
    return h;
  }
  return s.nextHandle++;
}

void RemoveInput(int32_t handle) {
  // Erasing the entry also destroys its capture device, so references and pointers to the input
  // are dead after this call.
  State().active.erase(handle);
  State().freeHandles.push_back(handle);
}

bool StartInput(AudioInput& in) {
  if (in.capturing) {
    QZAL_Log(kQZALLogError, "Error: Audio input device '%s' is already capturing\n", in.name.c_str());
    return false;
  }
  if (!in.device) {
    QZAL_Log(kQZALLogError, "Error: Unable to capture from audio input device '%s'\n", in.name.c_str());
    return false;
  }
  in.device->StartCapture();
  in.capturing = true;
  return true;
}

bool StopInput(AudioInput& in) {
  if (!in.capturing) {
    QZAL_Log(kQZALLogError, "Error: Audio input device '%s' is not currently capturing\n", in.name.c_str());
    return false;
  }
  in.device->StopCapture();
  in.device->CloseCapture();
  in.capturing = false;
  return true;
}

// The one gate for stopping, polling and reading: an unknown handle and an input that is not
// capturing both give null. The pointer stays good until the entry is erased, as map entries do
// not move.
AudioInput* Capturing(int32_t handle) {
  auto it = State().active.find(handle);
  return it != State().active.end() && it->second.capturing ? &it->second : nullptr;
}

}  // namespace

AudioResult QZAL_InputGetCount(int32_t* count) {
  if (!count) return NullArgument();
  RefreshNames();
  *count = int32_t(QZAL_State().inputNames.size());
  return AudioResult_Ok;
}

// The pointer handed out belongs to the stored list. It is valid only until a later refresh
// replaces that list, so a caller that keeps the name has to copy it.
AudioResult QZAL_InputGetName(int32_t index, const char** name) {
  if (!name) return NullArgument();
  RefreshNames();
  const auto& names = QZAL_State().inputNames;
  if (index < 0 || size_t(index) >= names.size())
    return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio input device\n");
  *name = names[size_t(index)].c_str();
  return AudioResult_Ok;
}

AudioResult QZAL_InputStart(int32_t index, int32_t* handle) {
  if (!handle) return NullArgument();
  RefreshNames();
  const auto& names = QZAL_State().inputNames;
  if (index < 0 || size_t(index) >= names.size())
    return QZAL_Fail(AudioResult_InvalidHandle, "Index does not map to an existing audio input device\n");
  // Inputs are matched by device name and not by index, because an index may mean another device
  // once the list has changed.
  const std::string name = names[size_t(index)];
  Inputs& s = State();
  int32_t h = -1;
  // A device has at most one input. Starting it a second time finds the existing entry and is
  // refused below as already active.
  for (auto& [id, in] : s.active)
    if (in.name == name) {
      h = id;
      break;
    }
  if (h < 0) {
    h = TakeHandle();
    AudioInput& in = s.active[h];
    in.name = name;
    in.device = CaptureOpenDevice(name);
    if (!in.device) {
      QZAL_Log(kQZALLogError, "Error: Unable to open audio input device '%s'\n", name.c_str());
      // Takes the half-made entry out again and gives its handle back. The reference in is dead
      // from here on.
      RemoveInput(h);
      return QZAL_Fail(AudioResult_Failed, "Failed to open audio input device\n");
    }
  }
  AudioInput& in = s.active[h];
  if (in.capturing) return QZAL_Fail(AudioResult_InvalidOperation, "Audio input device is already active\n");
  if (!StartInput(in)) return QZAL_Fail(AudioResult_Failed, "Failed to start audio input device\n");
  *handle = h;
  return AudioResult_Ok;
}

AudioResult QZAL_InputStop(int32_t handle) {
  AudioInput* in = Capturing(handle);
  if (!in) return NoActiveInput();
  if (!StopInput(*in)) return QZAL_Fail(AudioResult_Failed, "Failed to close audio input device\n");
  // Must come after StopInput, which still uses the entry. The handle can then be given to another
  // input, so the caller must not use it again.
  RemoveInput(handle);
  return AudioResult_Ok;
}

AudioResult QZAL_InputGetNumActive(int32_t* count) {
  if (!count) return NullArgument();
  *count = int32_t(State().active.size());
  return AudioResult_Ok;
}

AudioResult QZAL_InputGetAvailable(int32_t handle, int32_t* bytes) {
  if (!bytes) return NullArgument();
  AudioInput* in = Capturing(handle);
  if (!in) return NoActiveInput();
  *bytes = int32_t(in->device->AvailableSamples() * 2);
  return AudioResult_Ok;
}

AudioResult QZAL_InputRead(int32_t handle, void* destination, int32_t bytes) {
  if (!destination) return NullArgument();
  if (bytes < 0) return QZAL_Fail(AudioResult_InvalidValue, "Requested audio input data size cannot be less than 0\n");
  if (bytes % 2) return QZAL_Fail(AudioResult_InvalidValue, "Requested audio input data size must be a multiple of 2\n");
  AudioInput* in = Capturing(handle);
  if (!in) return NoActiveInput();
  // Bytes become samples: 3200 bytes ask for 1600 samples, a tenth of a second at 16 kHz. The
  // result does not say how many were waiting, so ask QZAL_InputGetAvailable first.
  in->device->CaptureSamples(destination, uint32_t(bytes / 2));
  return AudioResult_Ok;
}

void AudioInput_Shutdown() {
  Inputs& s = State();
  // Calls StopInput and not RemoveInput, because erasing an entry would invalidate the iterator of
  // this loop. The clear below destroys the devices.
  for (auto& [id, in] : s.active)
    if (in.capturing) StopInput(in);
  s.active.clear();
  // The handles of a run end with it; the next run numbers from 0.
  s.freeHandles.clear();
  s.nextHandle = 0;
}
