// Starts the graphics layer for a test: the software device with no window,
// a display of w x h, presented frames going to `sink`, no frame pacing.
#pragma once

#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"

// False when the device did not start.
inline bool HeadlessGpu_Start(GpuPresentSink* sink, int width, int height) {
  Image_RegisterDecoders();
  GR_D3D_SetPresentSink(sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{width, height};
  GR_D3D_SetResetCountdown(0);
  GR_D3D_SetFrameRateLimit(false, 60);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
  return GR_D3D_Init(nullptr, width, height, 0);
}
