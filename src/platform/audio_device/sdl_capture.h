// Audio input through SDL2: the names of the capture devices and a capture
// stream opened by name at 16 kHz mono signed 16-bit (SDL converts from what
// the device delivers). Captured bytes wait in SDL's queue until read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Capture-device names in SDL's order; empty when SDL audio cannot start.
std::vector<std::string> SdlCapture_DeviceNames();

class SdlCaptureStream {
 public:
  ~SdlCaptureStream() { Close(); }
  // False (with SDL's reason in `error`) when the device cannot be opened.
  bool Open(const std::string& name, uint32_t frequency, std::string* error);
  void Close();
  void Start();
  void Stop();
  // Up to `bytes` bytes of SDL's queue.
  uint32_t Read(void* destination, uint32_t bytes);

 private:
  uint32_t m_device = 0;
  bool m_subsystem = false;
};
