// Image decoders over libpng, libjpeg and giflib, and the quick image format.
#include "gfx/image_decode.h"

#include <bzlib.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "gfx/compressed_image.h"
#include "gfx/gpu_texture.h"
#include "platform/os/os.h"

namespace {

std::atomic<int> g_textureScale{1};
ImageJobSubmit g_submit = nullptr;

// Owns a memory-manager block until handed on with release().
struct FreeBlock {
  void operator()(uint8_t* p) const { MemoryManager::Free(p); }
};
using OwnedBlock = std::unique_ptr<uint8_t, FreeBlock>;

// Size check done before any pixel block is allocated.
bool SizeOk(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= kImageMaxSide && h <= kImageMaxSide; }

uint8_t* AllocPixels(int w, int h) {
  return static_cast<uint8_t*>(MemoryManager::Alloc(size_t(w) * size_t(h) * 4, __FILE__, __LINE__, true));
}

uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Fail(int* w, int* h) {
  *w = -1;
  *h = -1;
}

// ---------------------------------------------------------------------------
// PNG
// ---------------------------------------------------------------------------

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > s->size - s->at) png_error(png, "read past the end");  // truncated data ends here
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
}

void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Reads the header (and with `pixels` the image into it, width x height x 4
// bytes). The transforms turn every colour type and depth into 8-bit RGBA.
bool ReadPng(const uint8_t* data, int32_t size, int* width, int* height, uint8_t** pixels) {
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    g_pDebugConsole->Output("Not a PNG\n");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  PngSource src{data, size_t(size), 8};
  uint8_t* volatile block = nullptr;  // freed here when libpng jumps out mid-image
  if (!info || !end || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr);
    if (block) MemoryManager::Free(block);
    g_pDebugConsole->Output("ReadPNG :: a PNG error occured\n");
    return false;
  }
  png_set_user_limits(png, kImageMaxSide, kImageMaxSide);
  png_set_read_fn(png, &src, PngRead);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  int colour = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // Deflate inflates at most 1032 bytes per input byte, so a file shorter than
  // its rows' stored bits / 1032 cannot hold them: a header claiming a huge
  // image over a few bytes is refused before its pixel block exists.
  constexpr uint64_t kDeflateMaxRatio = 1032;
  const uint64_t storedBytes = uint64_t(png_get_image_width(png, info)) * png_get_image_height(png, info) *
                               png_get_channels(png, info) * uint64_t(depth) / 8;
  if (pixels && storedBytes > uint64_t(size) * kDeflateMaxRatio) {
    png_destroy_read_struct(&png, &info, &end);
    g_pDebugConsole->Output("ReadPNG :: a PNG error occured\n");
    return false;
  }
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_expand(png);
  if (trns && colour != PNG_COLOR_TYPE_PALETTE) png_set_tRNS_to_alpha(png);
  if (!trns && (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_PALETTE)) {
    png_set_filler(png, 255, PNG_FILLER_AFTER);
  }
  if (depth == 16) png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!SizeOk(w, h) || png_get_rowbytes(png, info) != size_t(w) * 4) {
    png_destroy_read_struct(&png, &info, &end);
    g_pDebugConsole->Output("ReadPNG :: a PNG error occured\n");
    return false;
  }
  *width = int(w);
  *height = int(h);
  if (pixels) {
    block = AllocPixels(int(w), int(h));
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) rows[y] = block + size_t(y) * size_t(w) * 4;
    png_read_image(png, rows.data());
    *pixels = block;
  }
  png_destroy_read_struct(&png, &info, &end);
  return true;
}

struct HeldPng {
  uint8_t* pixels = nullptr;
  int width = 0, height = 0;
};
HeldPng g_held;

void DownsampleByScale(uint8_t* pixels, int* w, int* h) {
  int factor = g_textureScale.load();
  while (factor >= 2 && *w >= 2 && *h >= 2) {
    Image_Downsample2x2(*w / 2, *h / 2, pixels, *w, *h, pixels);
    *w /= 2;
    *h /= 2;
    factor /= 2;
  }
}

// ---------------------------------------------------------------------------
// JPEG
// ---------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  cinfo->err->format_message(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void JpegOutput(j_common_ptr) {}

void JpegInit(j_decompress_ptr) {}
void JpegTerm(j_decompress_ptr) {}
// The whole image is in memory from the start: asking for more means the
// data ended before the image did. That is a damaged image, refused like any
// other (decoding on with an invented end marker would pass grey rows off
// as the picture).
boolean JpegFill(j_decompress_ptr cinfo) {
  ERREXIT(cinfo, JERR_INPUT_EOF);
  return FALSE;
}
void JpegSkip(j_decompress_ptr cinfo, long n) {
  if (n <= 0) return;
  size_t skip = size_t(n);
  if (skip > cinfo->src->bytes_in_buffer) {
    JpegFill(cinfo);
    return;
  }
  cinfo->src->next_input_byte += skip;
  cinfo->src->bytes_in_buffer -= skip;
}

// Decodes (or with header only, reads the size of) a JPEG; errors end in the
// raised report on the main thread and a debug line elsewhere, or only the
// debug line when quiet.
uint8_t* ReadJpeg(const uint8_t* data, int32_t size, int* width, int* height, bool headerOnly, bool quiet = false) {
  Fail(width, height);
  if (!data || size <= 0) return nullptr;
  jpeg_decompress_struct cinfo;
  JpegError err;
  jpeg_source_mgr src;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.output_message = JpegOutput;
  uint8_t* volatile pixels = nullptr;
  std::vector<uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (pixels) MemoryManager::Free(pixels);
    if (!quiet && os::IsMainThread()) Error_Raise("%s", err.message);
    else g_pDebugConsole->Output("%s\n", err.message);
    Fail(width, height);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  src.next_input_byte = data;
  src.bytes_in_buffer = size_t(size);
  src.init_source = JpegInit;
  src.fill_input_buffer = JpegFill;
  src.skip_input_data = JpegSkip;
  src.resync_to_restart = jpeg_resync_to_restart;
  src.term_source = JpegTerm;
  cinfo.src = &src;
  int r;
  do {
    r = jpeg_read_header(&cinfo, TRUE);
  } while (r == JPEG_HEADER_TABLES_ONLY);
  if (r != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_calc_output_dimensions(&cinfo);
  int w = int(cinfo.output_width), h = int(cinfo.output_height);
  if (!SizeOk(w, h)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  if (headerOnly) {
    jpeg_destroy_decompress(&cinfo);
    *width = w;
    *height = h;
    static uint8_t marker;
    return &marker;
  }
  // Every Huffman-coded block costs at least one bit of the data (its first DC
  // code), so a header claiming more blocks than the data has bits is damage,
  // refused before the decoder sizes a multi-scan image's coefficient store
  // (128 bytes a block) or the pixel block is made. Arithmetic coding can beat
  // a bit a block, so those images have a fixed ceiling instead.
  constexpr uint64_t kHuffmanBlocksPerByte = 8;
  constexpr uint64_t kArithmeticMaxBlocks = uint64_t(1) << 21;  // 256 MiB of coefficients
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; c++) {
    blocks += uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
  }
  const uint64_t blockLimit = cinfo.arith_code ? kArithmeticMaxBlocks : uint64_t(size) * kHuffmanBlocksPerByte;
  if (blocks > blockLimit) {
    std::snprintf(err.message, sizeof err.message, "JPEG of %d x %d is larger than its %d bytes of data can hold", w,
                  h, int(size));
    std::longjmp(err.jump, 1);
  }
  jpeg_start_decompress(&cinfo);
  int comps = cinfo.output_components;
  row.resize(size_t(w) * size_t(std::max(comps, 1)));
  pixels = AllocPixels(w, h);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rp = row.data();
    int y = int(cinfo.output_scanline);
    if (jpeg_read_scanlines(&cinfo, &rp, 1) != 1) {
      // No row without more data: only a source that suspends does this.
      jpeg_destroy_decompress(&cinfo);
      MemoryManager::Free(pixels);
      Fail(width, height);
      return nullptr;
    }
    uint8_t* out = pixels + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; x++) {
      const uint8_t* p = row.data() + size_t(x) * size_t(comps);
      if (comps == 1) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = p[0];
        out[4 * x + 3] = 255;
      } else if (comps == 3) {
        out[4 * x] = p[0];
        out[4 * x + 1] = p[1];
        out[4 * x + 2] = p[2];
        out[4 * x + 3] = 255;
      } else if (comps == 4) {
        std::memcpy(out + 4 * x, p, 4);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *width = w;
  *height = h;
  return pixels;
}

// ---------------------------------------------------------------------------
// GIF
// ---------------------------------------------------------------------------

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int GifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  if (n < 0 || size_t(n) > s->size - s->at) return 0;
  std::memcpy(out, s->data + s->at, size_t(n));
  s->at += size_t(n);
  return n;
}

// Reads the first image record by record: its raster (placed on the logical
// screen), colour map and transparent index.
uint8_t* ReadGif(const uint8_t* data, int32_t size, int* width, int* height, bool fringe, bool headerOnly) {
  Fail(width, height);
  if (!data || size < 6) return nullptr;
  GifSource src{data, size_t(size), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &error);
  if (!gif) return nullptr;
  int w = gif->SWidth, h = gif->SHeight;
  if (!SizeOk(w, h)) {
    DGifCloseFile(gif, &error);
    return nullptr;
  }
  if (headerOnly) {
    DGifCloseFile(gif, &error);
    *width = w;
    *height = h;
    static uint8_t marker;
    return &marker;
  }
  int transparent = -1;
  bool ok = false;
  OwnedBlock raster;
  int iw = 0, ih = 0, il = 0, it = 0;
  std::vector<GifColorType> colours;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
      bool broken = false;
      while (ext) {
        if (code == 0xF9 && ext[0] == 4 && (ext[1] & 1)) transparent = ext[4];
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
          broken = true;
          break;
        }
      }
      if (broken) break;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) break;
      const GifImageDesc& d = gif->Image;
      iw = d.Width;
      ih = d.Height;
      il = d.Left;
      it = d.Top;
      if (!SizeOk(iw, ih)) break;
      // An LZW code's string is at most a few entries shorter than the table
      // it indexes, and codes are as wide as that table: 12 bits by the time
      // strings near 4096 pixels exist. So no code yields more than 4096 / 12
      // pixels a bit, and data too short for the raster is refused before the
      // raster exists.
      constexpr uint64_t kLzwPixelsPerBit = 342;
      if (uint64_t(iw) * uint64_t(ih) > uint64_t(src.size - src.at) * 8 * kLzwPixelsPerBit) break;
      raster.reset(static_cast<uint8_t*>(MemoryManager::Alloc(size_t(iw) * size_t(ih), __FILE__, __LINE__, true)));
      bool rowsOk = true;
      if (d.Interlace) {
        static const int offsets[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4 && rowsOk; pass++) {
          for (int y = offsets[pass]; y < ih && rowsOk; y += steps[pass]) {
            rowsOk = DGifGetLine(gif, raster.get() + size_t(y) * size_t(iw), iw) != GIF_ERROR;
          }
        }
      } else {
        for (int y = 0; y < ih && rowsOk; y++) {
          rowsOk = DGifGetLine(gif, raster.get() + size_t(y) * size_t(iw), iw) != GIF_ERROR;
        }
      }
      if (!rowsOk) break;
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (map && map->Colors) colours.assign(map->Colors, map->Colors + map->ColorCount);
      ok = true;
      break;
    } else {
      break;  // terminator before any image, or an unknown record
    }
  }
  DGifCloseFile(gif, &error);
  if (!ok) {
    g_pDebugConsole->Output("ReadGIF :: a GIF error occured\n");
    return nullptr;
  }
  uint8_t* pixels = AllocPixels(w, h);
  *width = w;
  *height = h;
  if (colours.empty()) return pixels;
  // Only the part of the image that lies on the screen is copied; the rest
  // of the screen stays transparent.
  for (int y = 0; y < ih; y++) {
    int sy = it + y;
    if (sy < 0 || sy >= h) continue;
    for (int x = 0; x < iw; x++) {
      int sx = il + x;
      if (sx < 0 || sx >= w) continue;
      int index = raster.get()[size_t(y) * size_t(iw) + size_t(x)];
      uint8_t* p = pixels + (size_t(sy) * size_t(w) + size_t(sx)) * 4;
      if (size_t(index) < colours.size()) {
        p[0] = colours[size_t(index)].Red;
        p[1] = colours[size_t(index)].Green;
        p[2] = colours[size_t(index)].Blue;
      }
      p[3] = index == transparent ? 0 : 255;
    }
  }
  if (fringe) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t* p = pixels + (size_t(y) * size_t(w) + size_t(x)) * 4;
        if (p[3] != 0) continue;
        int r = 0, g = 0, b = 0, n = 0;
        for (int dy = -1; dy <= 1; dy++) {
          for (int dx = -1; dx <= 1; dx++) {
            int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            const uint8_t* q = pixels + (size_t(ny) * size_t(w) + size_t(nx)) * 4;
            if (q[3] == 0) continue;
            r += q[0];
            g += q[1];
            b += q[2];
            n++;
          }
        }
        if (n > 0) {
          p[0] = uint8_t(r / n);
          p[1] = uint8_t(g / n);
          p[2] = uint8_t(b / n);
        }
      }
    }
  }
  return pixels;
}

// ---------------------------------------------------------------------------
// Quick image format
// ---------------------------------------------------------------------------

// Decodes the chunk stream of a plain image into w x h pixels; false when the
// stream ends before every pixel is produced. Runs never write past the block.
bool DecodeChunks(const uint8_t* in, size_t size, uint8_t* out, size_t pixelCount) {
  uint8_t px[4] = {0, 0, 0, 255};
  uint8_t table[64][4] = {};
  size_t at = 0, n = 0;
  auto emit = [&](size_t times) {
    times = std::min(times, pixelCount - n);
    for (size_t i = 0; i < times; i++) std::memcpy(out + 4 * (n + i), px, 4);
    n += times;
  };
  auto store = [&]() { std::memcpy(table[(px[0] ^ px[1] ^ px[2] ^ px[3]) & 63], px, 4); };
  auto need = [&](size_t k) { return size - at >= k; };
  while (n < pixelCount) {
    if (!need(1)) return false;
    uint8_t b = in[at++];
    if ((b & 0xC0) == 0x00) {
      std::memcpy(px, table[b & 63], 4);
      emit(1);
    } else if ((b & 0xE0) == 0x40) {
      emit(size_t(b & 31) + 1);
    } else if ((b & 0xE0) == 0x60) {
      if (!need(1)) return false;
      emit(((size_t(b & 31) << 8) | in[at++]) + 33);
    } else if ((b & 0xC0) == 0x80) {
      px[0] = uint8_t(px[0] + (((b >> 4) & 3) ^ 2) - 2);
      px[1] = uint8_t(px[1] + (((b >> 2) & 3) ^ 2) - 2);
      px[2] = uint8_t(px[2] + ((b & 3) ^ 2) - 2);
      store();
      emit(1);
    } else if ((b & 0xE0) == 0xC0) {
      if (!need(1)) return false;
      uint8_t c = in[at++];
      px[0] = uint8_t(px[0] + ((b & 31) ^ 16) - 16);
      px[1] = uint8_t(px[1] + ((c >> 4) ^ 8) - 8);
      px[2] = uint8_t(px[2] + ((c & 15) ^ 8) - 8);
      store();
      emit(1);
    } else if ((b & 0xF0) == 0xE0) {
      if (!need(2)) return false;
      uint8_t c = in[at++], d = in[at++];
      int r = ((b & 15) << 1) | (c >> 7);
      int g = (c >> 2) & 31;
      int bl = ((c & 3) << 3) | (d >> 5);
      int a = d & 31;
      px[0] = uint8_t(px[0] + (r ^ 16) - 16);
      px[1] = uint8_t(px[1] + (g ^ 16) - 16);
      px[2] = uint8_t(px[2] + (bl ^ 16) - 16);
      px[3] = uint8_t(px[3] + (a ^ 16) - 16);
      store();
      emit(1);
    } else {
      for (int ch = 0; ch < 4; ch++) {
        if (b & (8 >> ch)) {
          if (!need(1)) return false;
          px[ch] = in[at++];
        }
      }
      store();
      emit(1);
    }
  }
  return true;
}

// Unpacks a bzip2 stream of at most `limit` bytes into a memory-manager block
// that grows with the output, so a size word that lies costs no more memory
// than the data really unpacks to. Null on damaged data or output past the
// limit; `got` is the unpacked length.
uint8_t* UnpackBzip2(const uint8_t* in, size_t inSize, size_t limit, size_t* got) {
  constexpr size_t kFirstBlock = 64 * 1024;  // most packed images fit in the first block
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return nullptr;
  size_t capacity = std::min(limit, kFirstBlock), used = 0;
  auto* out = static_cast<uint8_t*>(MemoryManager::Alloc(capacity, __FILE__, __LINE__, false));
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  bz.avail_in = unsigned(std::min<size_t>(inSize, 0xFFFFFFFFu));
  int r = BZ_OK;
  while (r == BZ_OK) {
    if (used == capacity) {
      if (capacity == limit) break;  // more output than the header allows
      capacity = std::min(limit, capacity * 2);
      out = static_cast<uint8_t*>(MemoryManager::ReAlloc(out, capacity, __FILE__, __LINE__, false));
    }
    bz.next_out = reinterpret_cast<char*>(out + used);
    bz.avail_out = unsigned(capacity - used);
    r = BZ2_bzDecompress(&bz);
    used = capacity - bz.avail_out;
    if (r == BZ_OK && bz.avail_in == 0 && used < capacity) break;  // input ended mid-stream
  }
  BZ2_bzDecompressEnd(&bz);
  if (r != BZ_STREAM_END) {
    MemoryManager::Free(out);
    return nullptr;
  }
  *got = used;
  return out;
}

// ---------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------

enum class JobKind { Png, Qoi, Jpeg, Gif };

struct ImageDecodeJob {
  const uint8_t* data;
  uint32_t size;
  bool flag;
  ImageDecodeDone done;
  uint64_t user;
  JobKind kind;
};

void RunJob(void* p) {
  auto* job = static_cast<ImageDecodeJob*>(p);
  int w = -1, h = -1;
  uint8_t* pixels = nullptr;
  int32_t size = int32_t(std::min<uint32_t>(job->size, 0x7FFFFFFF));
  switch (job->kind) {
    case JobKind::Png: pixels = Image_DecodePNGOwned(job->data, size, &w, &h, job->flag); break;
    case JobKind::Qoi: pixels = Image_DecodeQOI(job->data, size, &w, &h); break;
    case JobKind::Jpeg: pixels = Image_DecodeJPEG(job->data, size, &w, &h); break;
    case JobKind::Gif: pixels = Image_DecodeGIF(job->data, size, &w, &h, true); break;
  }
  if (!pixels) w = h = -1;
  job->done(pixels, w, h, job->user);
  delete job;
}

bool StartJob(JobKind kind, const uint8_t* data, uint32_t size, ImageDecodeDone done, uint64_t user, int token,
              bool flag) {
  if (!data || size == 0 || !done || !g_submit) return false;
  auto* job = new ImageDecodeJob{data, size, flag, done, user, kind};
  if (!g_submit(RunJob, job, token)) {
    delete job;
    return false;
  }
  return true;
}

}  // namespace

void Image_SetTextureScale(int scale) { g_textureScale = scale < 1 ? 1 : scale; }
int Image_GetTextureScale() { return g_textureScale.load(); }
void Image_FreePixels(uint8_t* pixels) {
  if (pixels) MemoryManager::Free(pixels);
}

uint8_t* Image_DecodePNGOwned(const uint8_t* data, int32_t size, int* width, int* height, bool downsample) {
  uint8_t* out = nullptr;
  int w = 0, h = 0;
  if (!ReadPng(data, size, &w, &h, &out)) {
    Fail(width, height);
    return nullptr;
  }
  if (downsample) DownsampleByScale(out, &w, &h);
  *width = w;
  *height = h;
  return out;
}

uint8_t* Image_DecodePNG(const uint8_t* data, int32_t size, int* width, int* height, bool downsample) {
  if (!g_held.pixels) {
    int w = 0, h = 0;
    uint8_t* p = Image_DecodePNGOwned(data, size, &w, &h, downsample);
    if (!p) {
      Fail(width, height);
      return nullptr;
    }
    g_held = {p, w, h};
  }
  *width = g_held.width;
  *height = g_held.height;
  return g_held.pixels;
}

void Image_FreePNGReader() {
  Image_FreePixels(g_held.pixels);
  g_held = {};
}

uint8_t* Image_DecodeQOI(const uint8_t* data, int32_t size, int* width, int* height) {
  Fail(width, height);
  if (!data || size < 12) return nullptr;
  bool packed = std::memcmp(data, "2zoq", 4) == 0;
  if (!packed && std::memcmp(data, "fioq", 4) != 0) return nullptr;
  int w = data[4] | data[5] << 8, h = data[6] | data[7] << 8;
  if (!SizeOk(w, h)) return nullptr;
  OwnedBlock unpacked;
  const uint8_t* image = data;
  size_t imageSize = size_t(size);
  if (packed) {
    uint32_t want = ReadU32(data + 8);
    // The unpacked image is a header and a chunk stream of at most 5 bytes per
    // pixel; anything larger is damage, refused before allocating.
    uint64_t limit = 12 + uint64_t(w) * uint64_t(h) * 5 + 8;
    if (want < 12 || want > limit) return nullptr;
    size_t got = 0;
    uint8_t* block = UnpackBzip2(data + 12, size_t(size - 12), want, &got);
    if (!block) return nullptr;
    unpacked.reset(block);
    if (got < 12) return nullptr;
    image = block;
    imageSize = got;
    if (std::memcmp(image, "fioq", 4) != 0) return nullptr;
    int iw = image[4] | image[5] << 8, ih = image[6] | image[7] << 8;
    if (iw != w || ih != h) return nullptr;  // the two headers must agree
  }
  // The most pixels one stream byte can yield is the long run: two bytes for
  // up to 8224 pixels. A header claiming more than the stream could ever
  // produce (16384 x 16384 over a few bytes) is refused before the block exists.
  constexpr uint64_t kMaxPixelsPerByte = 8224 / 2;
  const size_t pixelCount = size_t(w) * size_t(h);
  if (uint64_t(pixelCount) > uint64_t(imageSize - 12) * kMaxPixelsPerByte) return nullptr;
  OwnedBlock pixels(AllocPixels(w, h));
  if (!DecodeChunks(image + 12, imageSize - 12, pixels.get(), pixelCount)) return nullptr;
  *width = w;
  *height = h;
  return pixels.release();
}

uint8_t* Image_DecodeJPEG(const uint8_t* data, int32_t size, int* width, int* height) {
  return ReadJpeg(data, size, width, height, false);
}

uint8_t* Image_DecodeJPEGQuiet(const uint8_t* data, int32_t size, int* width, int* height) {
  return ReadJpeg(data, size, width, height, false, true);
}

uint8_t* Image_DecodeGIF(const uint8_t* data, int32_t size, int* width, int* height, bool fringe) {
  return ReadGif(data, size, width, height, fringe, false);
}

bool Image_GetPNGSize(const uint8_t* data, int32_t size, int* width, int* height) {
  if (ReadPng(data, size, width, height, nullptr)) return true;
  Fail(width, height);
  return false;
}

bool Image_GetQOISize(const uint8_t* header, int* width, int* height) {
  const int w = header[4] | header[5] << 8, h = header[6] | header[7] << 8;
  // An empty side is no image: the texture made from it would have no texels.
  if (!SizeOk(w, h)) {
    Fail(width, height);
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

bool Image_GetJPEGSize(const uint8_t* data, int32_t size, int* width, int* height) {
  return ReadJpeg(data, size, width, height, true) != nullptr;
}

bool Image_GetGIFSize(const uint8_t* data, int32_t size, int* width, int* height) {
  return ReadGif(data, size, width, height, false, true) != nullptr;
}

void Image_Downsample2x2(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  int64_t stepX = (int64_t(sw) << 16) / dw, stepY = (int64_t(sh) << 16) / dh;
  for (int y = 0; y < dh; y++) {
    int sy = int((y * stepY) >> 16);
    int sy1 = std::min(sy + 1, sh - 1);
    for (int x = 0; x < dw; x++) {
      int sx = int((x * stepX) >> 16);
      int sx1 = std::min(sx + 1, sw - 1);
      const uint8_t* a = src + (size_t(sy) * size_t(sw) + size_t(sx)) * 4;
      const uint8_t* b = src + (size_t(sy) * size_t(sw) + size_t(sx1)) * 4;
      const uint8_t* c = src + (size_t(sy1) * size_t(sw) + size_t(sx)) * 4;
      const uint8_t* d = src + (size_t(sy1) * size_t(sw) + size_t(sx1)) * 4;
      uint8_t out[4];
      for (int ch = 0; ch < 4; ch++) out[ch] = uint8_t((a[ch] + b[ch] + c[ch] + d[ch]) >> 2);
      std::memcpy(dst + (size_t(y) * size_t(dw) + size_t(x)) * 4, out, 4);
    }
  }
}

namespace {

// Block-compressed pages are expanded here: the devices sample plain formats
// only. The header is read once and each 4 x 4 block goes straight into the
// pixel block, so a large page never exists twice.
uint8_t* Image_DecodeDDS(const uint8_t* data, int32_t size, int* width, int* height) {
  DDSHeader header;
  if (!DDS_ReadHeader(data, size_t(size), &header) ||
      (header.format != kTexFormatDXT5 && header.format != kTexFormatBC7) || !SizeOk(header.width, header.height)) {
    return nullptr;
  }
  const int w = header.width, h = header.height;
  constexpr int kBlockSide = 4;
  constexpr size_t kBlockBytes = 16;  // DXT5 and BC7 alike
  const int blocksWide = (w + kBlockSide - 1) / kBlockSide, blocksHigh = (h + kBlockSide - 1) / kBlockSide;
  // The header check made sure the data holds every block.
  const uint8_t* blocks = data + header.dataOffset;
  uint8_t* pixels = AllocPixels(w, h);
  if (pixels == nullptr) return nullptr;
  std::vector<uint8_t> texels;  // one block's 4 x 4 RGBA8
  for (int by = 0; by < blocksHigh; by++) {
    for (int bx = 0; bx < blocksWide; bx++) {
      const uint8_t* block = blocks + (size_t(by) * size_t(blocksWide) + size_t(bx)) * kBlockBytes;
      if (!Texture_DecodeCompressed(header.format, kBlockSide, kBlockSide, block, kBlockBytes, &texels)) {
        MemoryManager::Free(pixels);
        return nullptr;
      }
      const int x = bx * kBlockSide, columns = std::min(kBlockSide, w - x);
      for (int row = 0; row < kBlockSide && by * kBlockSide + row < h; row++) {
        std::memcpy(pixels + (size_t(by * kBlockSide + row) * size_t(w) + size_t(x)) * 4,
                    texels.data() + size_t(row) * kBlockSide * 4, size_t(columns) * 4);
      }
    }
  }
  *width = w;
  *height = h;
  return pixels;
}

}  // namespace

uint8_t* Image_DecodeAny(const uint8_t* data, int32_t size, int* width, int* height, bool fullSize) {
  Fail(width, height);
  if (!data || size < 4) return nullptr;
  if (std::memcmp(data, "\x89PNG", 4) == 0) return Image_DecodePNGOwned(data, size, width, height, !fullSize);
  if (std::memcmp(data, "fioq", 4) == 0 || std::memcmp(data, "2zoq", 4) == 0) return Image_DecodeQOI(data, size, width, height);
  if (std::memcmp(data, "GIF8", 4) == 0) return Image_DecodeGIF(data, size, width, height, false);
  if (std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) return Image_DecodeJPEG(data, size, width, height);
  if (std::memcmp(data, "DDS ", 4) == 0) return Image_DecodeDDS(data, size, width, height);
  return nullptr;
}

bool Image_GetAnySize(const uint8_t* data, int32_t size, int* width, int* height) {
  Fail(width, height);
  if (!data || size < 4) return false;
  if (std::memcmp(data, "\x89PNG", 4) == 0) return Image_GetPNGSize(data, size, width, height);
  if ((std::memcmp(data, "fioq", 4) == 0 || std::memcmp(data, "2zoq", 4) == 0) && size >= 12) {
    return Image_GetQOISize(data, width, height);
  }
  if (std::memcmp(data, "GIF8", 4) == 0) return Image_GetGIFSize(data, size, width, height);
  if (std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) return Image_GetJPEGSize(data, size, width, height);
  if (std::memcmp(data, "DDS ", 4) == 0) return DDS_DecodeImage(data, size_t(size), width, height, nullptr);
  return false;
}

uint8_t* Image_DecodeRaw(const uint8_t* data, int32_t size, int* width, int* height) {
  Fail(width, height);
  if (!data || size < kImageRawHeaderBytes || std::memcmp(data, "RAW ", 4) != 0) return nullptr;
  const uint32_t w = ReadU32(data + 4), h = ReadU32(data + 8);
  if (!SizeOk(w, h) || uint64_t(size - kImageRawHeaderBytes) < uint64_t(w) * h * 4) return nullptr;
  uint8_t* pixels = AllocPixels(int(w), int(h));
  std::memcpy(pixels, data + kImageRawHeaderBytes, size_t(w) * h * 4);
  *width = int(w);
  *height = int(h);
  return pixels;
}

uint8_t* Image_DecodePageImage(const uint8_t* data, int32_t size, int* width, int* height) {
  Fail(width, height);
  if (!data || size < 4) return nullptr;
  if (std::memcmp(data, "RAW ", 4) == 0) return Image_DecodeRaw(data, size, width, height);
  if (ASTC_HasMagic(data, size_t(size))) {
    // The header's size is checked against the blocks before anything is expanded.
    ASTCHeader header;
    std::vector<uint8_t> rgba;
    if (!ASTC_ReadHeader(data, size_t(size), &header) || !SizeOk(header.width, header.height) ||
        !Texture_DecodeCompressed(kTexFormatASTC, header.width, header.height, data, size_t(size), &rgba))
      return nullptr;
    uint8_t* pixels = AllocPixels(header.width, header.height);
    std::memcpy(pixels, rgba.data(), rgba.size());
    *width = header.width;
    *height = header.height;
    return pixels;
  }
  // A damaged JPEG inside a skeleton's folder only logs: the loader reports the page.
  if (std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) return Image_DecodeJPEGQuiet(data, size, width, height);
  return Image_DecodeAny(data, size, width, height, true);
}

void Image_RegisterDecoders() { GR_Texture_SetDecoder(Image_DecodeAny, Image_GetAnySize); }

void Image_SetJobSubmitter(ImageJobSubmit submit) { g_submit = submit; }
bool Image_StartDecodePNGJob(const uint8_t* d, uint32_t s, ImageDecodeDone f, uint64_t u, int t, bool flag) {
  return StartJob(JobKind::Png, d, s, f, u, t, flag);
}
bool Image_StartDecodeQOIJob(const uint8_t* d, uint32_t s, ImageDecodeDone f, uint64_t u, int t, bool flag) {
  return StartJob(JobKind::Qoi, d, s, f, u, t, flag);
}
bool Image_StartDecodeJPEGJob(const uint8_t* d, uint32_t s, ImageDecodeDone f, uint64_t u, int t, bool flag) {
  return StartJob(JobKind::Jpeg, d, s, f, u, t, flag);
}
bool Image_StartDecodeGIFJob(const uint8_t* d, uint32_t s, ImageDecodeDone f, uint64_t u, int t, bool flag) {
  return StartJob(JobKind::Gif, d, s, f, u, t, flag);
}
