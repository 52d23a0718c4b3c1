// The PNG writer over libpng (see png_writer.h).
#include "gfx/png_writer.h"

#include <png.h>

#include <csetjmp>

#include "base/console.h"
#include "io/load_save.h"

namespace {

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void PngFlush(png_structp) {}
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Runs the libpng steps. Only plain values live in this frame, so the error
// trap's long jump skips no destructor; `stage` names the step that failed.
bool EncodeSteps(png_structp png, png_infop info, const uint8_t* pixels, int width, int height,
                 png_bytep* rows, std::vector<uint8_t>* out, const char* volatile* stage) {
  *stage = "[write_png_file] Error during init_io\n";
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, PngWrite, PngFlush);

  *stage = "[write_png_file] Error during writing header\n";
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);

  *stage = "[write_png_file] Error during writing bytes";
  for (int i = 0; i < height; i++)
    rows[i] = const_cast<png_bytep>(pixels + size_t(i) * size_t(width) * 4);
  png_write_image(png, rows);

  *stage = "[write_png_file] Error during end of write";
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool Png_Encode(const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out) {
  out->clear();
  // libpng refuses sizes of 0 and above 2^31 - 1 itself; asking first keeps
  // the row table small and the arithmetic in range.
  if (!pixels || width <= 0 || height <= 0 || int64_t(width) * 4 > 0x7FFFFFFF) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!png) {
    g_pDebugConsole->Output("[write_png_file] png_create_write_struct failed\n");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    g_pDebugConsole->Output("[write_png_file] png_create_info_struct failed\n");
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height), nullptr);
  const char* volatile stage = nullptr;
  bool ok = EncodeSteps(png, info, pixels, width, height, rows.data(), out, &stage);
  if (!ok) g_pDebugConsole->Output("%s", stage);
  png_destroy_write_struct(&png, &info);
  if (!ok) out->clear();
  return ok;
}

bool write_png_file(const char* fileName, const uint8_t* pixels, int width, int height) {
  char path[kLoadSavePathBytes];
  if (!fileName || LoadSave_ResolveSavePath(path, sizeof path, fileName) != 0 || path[0] == '\0') return false;
  std::vector<uint8_t> encoded;
  if (!Png_Encode(pixels, width, height, &encoded)) return false;
  // Parent folders are made and the bytes land under a temporary name first.
  return LoadSave_WriteSaveFile(fileName, encoded.data(), int64_t(encoded.size()));
}
