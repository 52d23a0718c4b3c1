// Encoders for decoder tests: small images written in memory with libpng,
// libjpeg and giflib, and quick images built by hand.
#pragma once

#include <bzlib.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fixture {

// Defaults give a plain 8-bit RGBA image. An empty palette or trns leaves that chunk out, and a
// trns shorter than the palette leaves the remaining entries opaque.
struct PngOptions {
  int colourType = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trns;
};

// libpng hands over the file in pieces, so each call appends to the vector that Png registered as
// the io pointer.
inline void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Nothing is buffered, but a null flush callback would make libpng use its default, which treats
// the io pointer as a FILE*.
inline void PngFlush(png_structp) {}

// rows: packed sample bytes per row as libpng expects for the colour type.
inline std::vector<uint8_t> Png(int w, int h, const std::vector<std::vector<uint8_t>>& rows, const PngOptions& o) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a failed encode comes out as an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), o.depth, o.colourType,
               o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!o.palette.empty()) png_set_PLTE(png, info, o.palette.data(), int(o.palette.size()));
  if (!o.trns.empty()) png_set_tRNS(png, info, o.trns.data(), int(o.trns.size()), nullptr);
  png_write_info(png, info);
  // This has to follow png_write_info, because the swap is ignored until the bit depth is set
  // there. The bytes 0x00, 0x80 then mean 0x8000.
  if (o.depth == 16) png_set_swap(png);  // rows are given little-endian
  std::vector<png_bytep> rp;
  for (auto& r : rows) rp.push_back(const_cast<png_bytep>(r.data()));
  // Reads h row pointers, so rows needs at least h entries. For Adam7 it goes over them once per
  // pass.
  png_write_image(png, rp.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Samples are tightly packed, w * components bytes a row. A libjpeg error ends the process, since
// the standard error manager exits.
inline std::vector<uint8_t> Jpeg(int w, int h, int components, J_COLOR_SPACE space, bool progressive,
                                 const std::vector<uint8_t>& samples, bool arithmetic = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null and zero makes libjpeg allocate the output buffer, which is then ours to
  // free.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = components;
  c.in_color_space = space;
  // The defaults depend on in_color_space and reset the coding choices, so the colour space is set
  // before this call and quality, progression and arithmetic coding after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  c.arith_code = arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(c.next_scanline) * size_t(w) * size_t(components));
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Only after this call do mem and size describe the complete file.
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

// giflib takes a count other than n as a write failure.
inline int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// An animated GIF: each frame a full-screen raster of palette indexes; the
// first frame gets a graphic control block with the transparent index.
inline std::vector<uint8_t> Gif(int w, int h, const std::vector<GifColorType>& palette,
                                const std::vector<std::vector<uint8_t>>& frames, int transparent) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  // giflib accepts only power-of-two colour counts and returns null for others.
  ColorMapObject* map = GifMakeMapObject(int(palette.size()), palette.data());
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  for (size_t f = 0; f < frames.size(); f++) {
    if (f == 0 && transparent >= 0) {
      // Flag bit 0 marks the last byte as a transparent index; the two middle bytes are a zero
      // delay. The block applies to the image that follows, so it is written before the
      // descriptor.
      GifByteType gce[4] = {1, 0, 0, GifByteType(transparent)};
      EGifPutExtension(gif, 0xF9, 4, gce);
    }
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; y++) {
      EGifPutLine(gif, const_cast<GifPixelType*>(frames[f].data() + size_t(y) * size_t(w)), w);
    }
  }
  EGifCloseFile(gif, &err);
  // The screen descriptor took its own copy of the map, so this one is freed separately.
  GifFreeMapObject(map);
  return out;
}

// Builds 12 bytes: magic, 16-bit width and height, then 32-bit extra, all little-endian. A width
// of 300 becomes 0x2C, 0x01.
inline std::vector<uint8_t> QuickHeader(const char* magic, int w, int h, uint32_t extra) {
  std::vector<uint8_t> v(magic, magic + 4);
  v.push_back(uint8_t(w));
  v.push_back(uint8_t(w >> 8));
  v.push_back(uint8_t(h));
  v.push_back(uint8_t(h >> 8));
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(extra >> (8 * i)));
  return v;
}

inline std::vector<uint8_t> Packed(const std::vector<uint8_t>& plain, int w, int h) {
  // bzip2 may expand its input by 1% plus 600 bytes, so this always has room.
  std::vector<uint8_t> body(plain.size() * 2 + 600);
  unsigned int n = unsigned(body.size());
  BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(body.data()), &n,
                           const_cast<char*>(reinterpret_cast<const char*>(plain.data())), unsigned(plain.size()), 9, 0, 0);
  // The extra word holds the unpacked length, inner header included. The outer w and h are not
  // checked against the inner ones, which lets a test make them disagree.
  std::vector<uint8_t> out = QuickHeader("2zoq", w, h, uint32_t(plain.size()));
  out.insert(out.end(), body.begin(), body.begin() + n);
  return out;
}

}  // namespace fixture
