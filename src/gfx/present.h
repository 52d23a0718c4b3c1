// Frame presentation and pacing: the screen texture is drawn over the back
// buffer and the swap chain presented under one of four timing methods (plain
// present; soft vertical sync sleeping towards a target time; waiting for
// vertical blanks; vertical-blank pacing with a phase correction). Refresh
// rates come from the display list; the present result decides recovery.
// Main thread only.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu_device.h"

bool GR_D3D_PresentFrame();
void GR_D3D_BlitScreenTexture();
void GR_D3D_Present();
bool GR_D3D_PaceFrame();
bool GR_D3D_PaceFrameToVBlank();
bool GR_D3D_WaitVBlanks(int count);
int64_t GR_D3D_GetPresentInterval();
void GR_D3D_HandlePresentResult(GpuResult hr);

// Pacing settings written by the runner host before each frame.
void GR_D3D_SetTimingMethod(int method);
int GR_D3D_GetTimingMethod();
void GR_D3D_SetFrameRateLimit(bool active, int targetFps);
void GR_D3D_SetSyncInterval(int interval);
int GR_D3D_GetSyncInterval();
float GR_D3D_RefreshRate();
float GR_D3D_CompositionRate();
int GR_D3D_PresentCount();
int64_t GR_D3D_LastPresentWait();
bool GR_D3D_VBlankTimingDisabled();
void GR_D3D_EnableVBlankTiming();
void GR_D3D_ClearPresentInProgress();
bool GR_D3D_PresentInProgress();
void GR_D3D_ResetPresentMeasurements();
// Hook run after the first counted present (uncloak the window, hand-over).
void GR_D3D_SetFirstPresentHook(void (*hook)());
// Runs queued idle jobs for at most the given microseconds (the job manager
// installs it); without it the whole wait is slept.
void GR_D3D_SetIdleJobsHook(void (*hook)(int64_t micros));
