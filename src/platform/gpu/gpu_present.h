// Presentation: what a swap chain hands its back buffer to, and the list of
// displays (outputs) with their refresh rates. The window layer implements a
// sink for a real window and supplies the real display list; until then, and
// in headless runs, the headless sink counts presents and can write every
// presented frame as a PNG file, and one headless 60 Hz display stands in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Receives presented frames. `bgra` holds height rows of width BGRA8 texels,
// `pitch` bytes apart. Returns false when the frame could not be shown.
class GpuPresentSink {
 public:
  virtual ~GpuPresentSink() = default;
  virtual bool PresentFrame(const uint8_t* bgra, int width, int height, int pitch) = 0;
};

// Counts presents; when the environment variable kGpuFrameDirEnv names a folder
// (or a folder is given), writes frame N as "frame_NNNNNN.png" there.
class GpuHeadlessSink : public GpuPresentSink {
 public:
  GpuHeadlessSink();  // folder from the environment
  explicit GpuHeadlessSink(std::string folder) : m_folder(std::move(folder)) {}
  bool PresentFrame(const uint8_t* bgra, int width, int height, int pitch) override;
  int Presents() const { return m_presents; }
  const std::string& Folder() const { return m_folder; }

 private:
  std::string m_folder;  // empty: frames are only counted
  int m_presents = 0;
};

// Environment variable naming the folder headless frames are written to.
constexpr const char* kGpuFrameDirEnv = "VDK_FRAME_DIR";

// Writes straight RGBA8 rows as a PNG file; false on any failure.
bool Gpu_WritePngRgba(const char* path, const uint8_t* rgba, int width, int height, int pitch);

// One display (output): its desktop rectangle and refresh rate.
struct GpuDisplay {
  std::string name;
  int left = 0, top = 0, right = 0, bottom = 0;
  float refreshHz = 60.0f;
};

// The displays in order, the primary first. A provider installed by the window
// layer answers; without one there is a single headless 1920x1080 60 Hz display.
using GpuDisplayProvider = std::vector<GpuDisplay> (*)();
void Gpu_SetDisplayProvider(GpuDisplayProvider provider);
std::vector<GpuDisplay> Gpu_GetDisplays();
