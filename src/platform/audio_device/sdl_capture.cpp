// SDL2 audio input.
#include "platform/audio_device/sdl_capture.h"

#include <SDL.h>

// Lists the capture devices by name and records from one of them through SDL's queue. The stream
// opens paused and without a callback, so Start has to run before SDL queues anything, and Read
// then takes what is there without waiting. The listing and the stream each hold their own
// reference on SDL's audio subsystem, so ending one does not shut it down for the other.
std::vector<std::string> SdlCapture_DeviceNames() {
  std::vector<std::string> names;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return names;
  const int n = SDL_GetNumAudioDevices(1);
  for (int i = 0; i < n; ++i)
    if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(name);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return names;
}

bool SdlCaptureStream::Open(const std::string& name, uint32_t frequency, std::string* error) {
  Close();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (error) *error = SDL_GetError();
    return false;
  }
  m_subsystem = true;
  SDL_AudioSpec want{}, have{};
  want.freq = int(frequency);
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 512;
  // No changes allowed: SDL converts whatever the device delivers to this.
  m_device = SDL_OpenAudioDevice(name.c_str(), 1, &want, &have, 0);
  if (m_device == 0) {
    // Copied before Close, whose SDL calls could replace the message.
    if (error) *error = SDL_GetError();
    Close();
    return false;
  }
  return true;
}

void SdlCaptureStream::Close() {
  if (m_device) SDL_CloseAudioDevice(m_device);
  m_device = 0;
  if (m_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  m_subsystem = false;
}

void SdlCaptureStream::Start() {
  if (m_device) SDL_PauseAudioDevice(m_device, 0);
}

void SdlCaptureStream::Stop() {
  if (m_device) SDL_PauseAudioDevice(m_device, 1);
}

uint32_t SdlCaptureStream::Read(void* destination, uint32_t bytes) {
  return m_device ? SDL_DequeueAudio(m_device, destination, bytes) : 0;
}
