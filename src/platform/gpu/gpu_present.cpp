// Presentation sinks, the PNG frame writer and the display list.
#include "platform/gpu/gpu_present.h"

#include <png.h>

#include <cstdio>
#include <vector>

#include "platform/os/atomic_file.h"
#include "platform/os/os.h"

// The environment is read once, here, so changing the variable later does not affect an existing
// sink.
GpuHeadlessSink::GpuHeadlessSink() {
  if (auto dir = os::GetEnv(kGpuFrameDirEnv)) m_folder = *dir;
}

bool GpuHeadlessSink::PresentFrame(const uint8_t* bgra, int width, int height, int pitch) {
  // Counted before the early return, so a skipped frame still uses up a number and leaves a gap in
  // the file names.
  m_presents++;
  if (m_folder.empty() || !bgra || width <= 0 || height <= 0) return true;
  std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; y++) {
    // Source rows are pitch bytes apart and may carry padding, while the copy is packed at width *
    // 4. Widening to size_t first keeps the offset from overflowing int.
    const uint8_t* s = bgra + size_t(y) * size_t(pitch);
    uint8_t* d = rgba.data() + size_t(y) * size_t(width) * 4;
    for (int x = 0; x < width; x++) {
      // Swaps blue and red for PNG's channel order: bytes 10, 20, 30, 255 become 30, 20, 10, 255.
      d[4 * x + 0] = s[4 * x + 2];
      d[4 * x + 1] = s[4 * x + 1];
      d[4 * x + 2] = s[4 * x + 0];
      d[4 * x + 3] = s[4 * x + 3];
    }
  }
  char name[64];
  std::snprintf(name, sizeof name, "/frame_%06d.png", m_presents);
  return Gpu_WritePngRgba((m_folder + name).c_str(), rgba.data(), width, height, width * 4);
}

namespace {

void WriteToAtomicFile(png_structp png, png_bytep data, png_size_t length) {
  static_cast<os::AtomicFile*>(png_get_io_ptr(png))->Write(data, length);
}

// Passing null instead would make libpng fall back to its stdio flush, which treats the io pointer
// as a FILE*.
void FlushNothing(png_structp) {}

}  // namespace

bool Gpu_WritePngRgba(const char* path, const uint8_t* rgba, int width, int height, int pitch) {
  if (width <= 0 || height <= 0) return false;
  // Written under a temporary name and renamed when whole, so a reader (or a
  // run cut short while a frame is written) never finds half an image.
  os::AtomicFile file;
  if (!file.BeginPath(path)) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Constructed before setjmp, so an error jump does not bypass its destructor.
  std::vector<png_bytep> rows(size_t(height), nullptr);
  // libpng reports errors by jumping back here with a nonzero value, which skips Commit.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &file, WriteToAtomicFile, FlushNothing);
  // Frames are dumped while the program runs: fast beats small.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Rows point into the caller's pixels without copying.
  for (int y = 0; y < height; y++) rows[size_t(y)] = const_cast<png_bytep>(rgba + size_t(y) * size_t(pitch));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return file.Commit();
}

static GpuDisplayProvider s_displayProvider = nullptr;

void Gpu_SetDisplayProvider(GpuDisplayProvider provider) { s_displayProvider = provider; }

// The provider is asked on each call; setting it to null brings back the single built-in display.
std::vector<GpuDisplay> Gpu_GetDisplays() {
  if (s_displayProvider) return s_displayProvider();
  return {GpuDisplay{"Headless display", 0, 0, 1920, 1080, 60.0f}};
}
