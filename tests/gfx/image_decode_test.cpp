// Image decoders: each format from generated fixtures, the quick image
// format's chunks, the size guards and damaged input.
#include "gfx/image_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "core/error.h"
#include "core/memory_manager.h"
#include "image_fixtures.h"
#include "support/capture_console.h"

namespace {

struct Decoded {
  uint8_t* pixels = nullptr;
  int w = 0, h = 0;
  ~Decoded() { Image_FreePixels(pixels); }
  uint32_t At(int x, int y) const {
    uint32_t v;
    std::memcpy(&v, pixels + (y * w + x) * 4, 4);
    return v;
  }
};

class ImageDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
    Image_SetTextureScale(1);
  }
  void TearDown() override {
    g_pDebugConsole = saved;
    Image_FreePNGReader();
  }
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

// 0xAABBGGRR of the given channels.
constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

}  // namespace

TEST_F(ImageDecodeTest, PngColourTypesBecomeRgba) {
  struct Case {
    const char* name;
    fixture::PngOptions opts;
    std::vector<std::vector<uint8_t>> rows;
    uint32_t first, second;
  };
  fixture::PngOptions rgb;
  rgb.colourType = PNG_COLOR_TYPE_RGB;
  fixture::PngOptions palette;
  palette.colourType = PNG_COLOR_TYPE_PALETTE;
  palette.palette = {{10, 20, 30}, {40, 50, 60}};
  palette.trns = {0};  // entry 0 fully transparent, entry 1 opaque
  fixture::PngOptions grey1;
  grey1.colourType = PNG_COLOR_TYPE_GRAY;
  grey1.depth = 1;
  fixture::PngOptions grey16;
  grey16.colourType = PNG_COLOR_TYPE_GRAY;
  grey16.depth = 16;
  fixture::PngOptions greyAlpha;
  greyAlpha.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
  const Case cases[] = {
      {"rgb", rgb, {{1, 2, 3, 4, 5, 6}}, Rgba(1, 2, 3, 255), Rgba(4, 5, 6, 255)},
      {"palette with transparency", palette, {{0, 1}}, Rgba(10, 20, 30, 0), Rgba(40, 50, 60, 255)},
      {"grey 1 bit", grey1, {{0x40}}, Rgba(0, 0, 0, 255), Rgba(255, 255, 255, 255)},
      {"grey 16 bit", grey16, {{0x00, 0x80, 0xFF, 0xFF}}, Rgba(128, 128, 128, 255), Rgba(255, 255, 255, 255)},
      {"grey alpha", greyAlpha, {{7, 9, 200, 100}}, Rgba(7, 7, 7, 9), Rgba(200, 200, 200, 100)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> png = fixture::Png(2, 1, c.rows, c.opts);
    ASSERT_FALSE(png.empty()) << c.name;
    Decoded d;
    d.pixels = Image_DecodePNGOwned(png.data(), int32_t(png.size()), &d.w, &d.h, false);
    ASSERT_NE(d.pixels, nullptr) << c.name;
    EXPECT_EQ(d.w, 2);
    EXPECT_EQ(d.h, 1);
    EXPECT_EQ(d.At(0, 0), c.first) << c.name;
    EXPECT_EQ(d.At(1, 0), c.second) << c.name;
  }
}

TEST_F(ImageDecodeTest, InterlacedPngMatchesThePlainOne) {
  std::vector<std::vector<uint8_t>> rows;
  for (int y = 0; y < 9; y++) {
    std::vector<uint8_t> r;
    for (int x = 0; x < 9; x++) {
      r.insert(r.end(), {uint8_t(x * 20), uint8_t(y * 20), uint8_t(x ^ y), 255});
    }
    rows.push_back(r);
  }
  fixture::PngOptions plain, interlaced;
  interlaced.interlace = true;
  auto a = fixture::Png(9, 9, rows, plain), b = fixture::Png(9, 9, rows, interlaced);
  Decoded da, db;
  da.pixels = Image_DecodePNGOwned(a.data(), int32_t(a.size()), &da.w, &da.h, false);
  db.pixels = Image_DecodePNGOwned(b.data(), int32_t(b.size()), &db.w, &db.h, false);
  ASSERT_NE(da.pixels, nullptr);
  ASSERT_NE(db.pixels, nullptr);
  EXPECT_EQ(std::memcmp(da.pixels, db.pixels, 9 * 9 * 4), 0);
  EXPECT_EQ(db.At(8, 3), Rgba(160, 60, 8 ^ 3, 255));
}

TEST_F(ImageDecodeTest, HeldPngReaderReturnsTheFirstImageUntilFreed) {
  fixture::PngOptions o;
  auto a = fixture::Png(1, 1, {{1, 2, 3, 4}}, o);
  auto b = fixture::Png(2, 1, {{5, 6, 7, 8, 9, 9, 9, 9}}, o);
  int w, h;
  uint8_t* p1 = Image_DecodePNG(a.data(), int32_t(a.size()), &w, &h, false);
  uint8_t* p2 = Image_DecodePNG(b.data(), int32_t(b.size()), &w, &h, false);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(w, 1);
  Image_FreePNGReader();
  uint8_t* p3 = Image_DecodePNG(b.data(), int32_t(b.size()), &w, &h, false);
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(w, 2);
}

TEST_F(ImageDecodeTest, TextureScaleDownsamplesWhileTheFactorLasts) {
  struct Case {
    int scale, w, h, wantW, wantH;
  };
  const Case cases[] = {{4, 256, 100, 64, 25}, {8, 16, 2, 8, 1}, {1, 4, 4, 4, 4}};
  for (const Case& c : cases) {
    Image_SetTextureScale(c.scale);
    std::vector<std::vector<uint8_t>> rows(size_t(c.h), std::vector<uint8_t>(size_t(c.w) * 4, 200));
    fixture::PngOptions o;
    auto png = fixture::Png(c.w, c.h, rows, o);
    Decoded d;
    d.pixels = Image_DecodePNGOwned(png.data(), int32_t(png.size()), &d.w, &d.h, true);
    ASSERT_NE(d.pixels, nullptr);
    EXPECT_EQ(d.w, c.wantW) << c.scale;
    EXPECT_EQ(d.h, c.wantH) << c.scale;
    EXPECT_EQ(d.At(0, 0), Rgba(200, 200, 200, 200));
  }
}

TEST_F(ImageDecodeTest, DamagedPngFailsCleanly) {
  fixture::PngOptions o;
  auto png = fixture::Png(4, 4, std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(16, 9)), o);
  for (size_t cut : {size_t(4), size_t(20), png.size() / 2, png.size() - 13}) {
    int w, h;
    EXPECT_EQ(Image_DecodePNGOwned(png.data(), int32_t(cut), &w, &h, false), nullptr) << cut;
    EXPECT_EQ(w, -1);
  }
  EXPECT_TRUE(console.Has("ReadPNG :: a PNG error occured\n"));
  // A header claiming 20000 x 10 is refused before any pixels are allocated.
  auto big = png;
  big[16] = 0;
  big[17] = 0;
  big[18] = 0x4E;
  big[19] = 0x20;
  int w, h;
  EXPECT_FALSE(Image_GetPNGSize(big.data(), int32_t(big.size()), &w, &h));
}

TEST_F(ImageDecodeTest, JpegGreyColourCmykAndProgressive) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 8; i++) rgb.insert(rgb.end(), {200, 100, 50});
  for (bool progressive : {false, true}) {
    auto jpg = fixture::Jpeg(16, 8, 3, JCS_RGB, progressive, rgb);
    Decoded d;
    d.pixels = Image_DecodeJPEG(jpg.data(), int32_t(jpg.size()), &d.w, &d.h);
    ASSERT_NE(d.pixels, nullptr) << progressive;
    EXPECT_EQ(d.w, 16);
    const uint8_t* p = d.pixels + 4 * 20;
    EXPECT_NEAR(p[0], 200, 3);
    EXPECT_NEAR(p[1], 100, 3);
    EXPECT_NEAR(p[2], 50, 3);
    EXPECT_EQ(p[3], 255);
  }
  std::vector<uint8_t> grey(8 * 8, 77);
  auto g = fixture::Jpeg(8, 8, 1, JCS_GRAYSCALE, false, grey);
  Decoded dg;
  dg.pixels = Image_DecodeJPEG(g.data(), int32_t(g.size()), &dg.w, &dg.h);
  ASSERT_NE(dg.pixels, nullptr);
  EXPECT_EQ(dg.At(3, 3), Rgba(77, 77, 77, 255));
  std::vector<uint8_t> cmyk;
  for (int i = 0; i < 8 * 8; i++) cmyk.insert(cmyk.end(), {10, 60, 110, 160});
  auto c = fixture::Jpeg(8, 8, 4, JCS_CMYK, false, cmyk);
  Decoded dc;
  dc.pixels = Image_DecodeJPEG(c.data(), int32_t(c.size()), &dc.w, &dc.h);
  ASSERT_NE(dc.pixels, nullptr);
  EXPECT_NEAR(dc.pixels[3], 160, 3);  // the fourth component is copied unchanged
  int w, h;
  EXPECT_TRUE(Image_GetJPEGSize(c.data(), int32_t(c.size()), &w, &h));
  EXPECT_EQ(w, 8);
}

TEST_F(ImageDecodeTest, TruncatedJpegFinishesWithoutReadingPastTheData) {
  // Every cut of a baseline, a progressive and a grey image is refused, down
  // to the lone missing end marker; the whole images decode. Decoding copies
  // of exactly the cut length lets the sanitizer catch a read past the data.
  std::vector<uint8_t> rgb(32 * 32 * 3), grey(24 * 16);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 7 % 251);
  for (size_t i = 0; i < grey.size(); i++) grey[i] = uint8_t(i * 13 % 253);
  const std::vector<uint8_t> images[] = {fixture::Jpeg(32, 32, 3, JCS_RGB, false, rgb),
                                         fixture::Jpeg(32, 32, 3, JCS_RGB, true, rgb),
                                         fixture::Jpeg(24, 16, 1, JCS_GRAYSCALE, false, grey)};
  ErrorSuppressScope quiet;
  for (size_t k = 0; k < std::size(images); k++) {
    const std::vector<uint8_t>& jpg = images[k];
    Decoded whole;
    whole.pixels = Image_DecodeJPEG(jpg.data(), int32_t(jpg.size()), &whole.w, &whole.h);
    ASSERT_NE(whole.pixels, nullptr) << k;
    for (size_t len = 1; len < jpg.size(); len++) {
      std::unique_ptr<uint8_t[]> cut(new uint8_t[len]);
      std::memcpy(cut.get(), jpg.data(), len);
      int w = -2, h = -2;
      uint8_t* px = Image_DecodeJPEG(cut.get(), int32_t(len), &w, &h);
      EXPECT_EQ(px, nullptr) << "image " << k << " cut at " << len << " of " << jpg.size();
      if (px) Image_FreePixels(px);
    }
  }
  std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  int w, h;
  EXPECT_EQ(Image_DecodeJPEG(junk.data(), int32_t(junk.size()), &w, &h), nullptr);
}

// No LZW code yields more than about 341 pixels a bit, so a GIF whose image
// claims 16384 x 16384 over 20 KB cannot fill it: it is refused before its
// 256 MiB raster exists. A flat image, the densest a GIF gets, still decodes.
TEST_F(ImageDecodeTest, GifRasterIsBoundByWhatItsDataCanYield) {
  auto gif = fixture::Gif(1, 1, {{1, 2, 3}, {4, 5, 6}}, {{1}}, -1);
  const uint8_t desc[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0};
  const size_t at = size_t(std::search(gif.begin(), gif.end(), std::begin(desc), std::end(desc)) - gif.begin()) + 5;
  ASSERT_LT(at, gif.size());
  for (size_t k : {size_t(6), at}) {  // the screen, then the image
    gif[k] = gif[k + 2] = uint8_t(kImageMaxSide);
    gif[k + 1] = gif[k + 3] = uint8_t(kImageMaxSide >> 8);
  }
  gif.resize(gif.size() + 20000, 0);
  int64_t used0, free0, peak0, used1, free1, peak1;
  MemoryManager_ComputeUsage(&used0, &free0, &peak0);
  int w, h;
  EXPECT_EQ(Image_DecodeGIF(gif.data(), int32_t(gif.size()), &w, &h, false), nullptr);
  MemoryManager_ComputeUsage(&used1, &free1, &peak1);
  EXPECT_LE(peak1, std::max(peak0, used0 + (int64_t(64) << 20)));

  constexpr int kFlat = 2048;
  auto flat = fixture::Gif(kFlat, kFlat, {{1, 2, 3}, {4, 5, 6}}, {std::vector<uint8_t>(kFlat * kFlat, 1)}, -1);
  Decoded d;
  d.pixels = Image_DecodeGIF(flat.data(), int32_t(flat.size()), &d.w, &d.h, false);
  ASSERT_NE(d.pixels, nullptr) << flat.size() << " bytes";
  EXPECT_EQ(d.At(kFlat - 1, kFlat - 1), Rgba(4, 5, 6, 255));
}

TEST_F(ImageDecodeTest, GifFirstFrameTransparencyAndFringe) {
  std::vector<GifColorType> palette = {{0, 0, 0}, {200, 100, 0}, {0, 0, 255}, {9, 9, 9}};
  // Frame 0: left column transparent (index 0), the rest colour 1 and 2.
  std::vector<uint8_t> f0 = {0, 1, 1, 0, 2, 2};
  std::vector<uint8_t> f1 = {3, 3, 3, 3, 3, 3};
  auto gif = fixture::Gif(3, 2, palette, {f0, f1}, 0);
  Decoded plain;
  plain.pixels = Image_DecodeGIF(gif.data(), int32_t(gif.size()), &plain.w, &plain.h, false);
  ASSERT_NE(plain.pixels, nullptr);
  EXPECT_EQ(plain.w, 3);
  EXPECT_EQ(plain.At(0, 0), Rgba(0, 0, 0, 0));
  EXPECT_EQ(plain.At(1, 0), Rgba(200, 100, 0, 255));
  EXPECT_EQ(plain.At(2, 1), Rgba(0, 0, 255, 255));
  Decoded fringe;
  fringe.pixels = Image_DecodeGIF(gif.data(), int32_t(gif.size()), &fringe.w, &fringe.h, true);
  ASSERT_NE(fringe.pixels, nullptr);
  // (0, 0) sees (1, 0) and (1, 1): the average of (200, 100, 0) and (0, 0, 255).
  EXPECT_EQ(fringe.At(0, 0), Rgba(100, 50, 127, 0));
  int w, h;
  EXPECT_TRUE(Image_GetGIFSize(gif.data(), int32_t(gif.size()), &w, &h));
  EXPECT_EQ(h, 2);
  std::vector<uint8_t> cut(gif.begin(), gif.begin() + 20);
  EXPECT_EQ(Image_DecodeGIF(cut.data(), int32_t(cut.size()), &w, &h, false), nullptr);
}

TEST_F(ImageDecodeTest, QuickImageChunks) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> expect;  // first pixels
  };
  const Case cases[] = {
      {"colour then run", 2, 1, {0xFF, 10, 20, 30, 40, 0x40}, {Rgba(10, 20, 30, 40), Rgba(10, 20, 30, 40)}},
      // 0x80 stores (0, 0, 0, 255) at (0 ^ 0 ^ 0 ^ 255) & 63 = 63; 0x3F reads it back.
      {"zero difference stores", 2, 1, {0x80, 0x3F}, {Rgba(0, 0, 0, 255), Rgba(0, 0, 0, 255)}},
      {"difference -2 and +1", 2, 1, {0xAA, 0x95}, {Rgba(254, 254, 254, 255), Rgba(255, 255, 255, 255)}},
      // red +1, green +1, blue -1.
      {"two-byte difference", 1, 1, {0xC1, 0x1F}, {Rgba(1, 1, 255, 255)}},
      // red -16, green +1, blue +8, alpha -1.
      {"four-channel difference", 1, 1, {0xE8, 0x05, 0x1F}, {Rgba(240, 1, 8, 254)}},
      // (9, 0, 0, 255) is stored at (9 ^ 255) & 63 = 54 (0x36).
      {"table lookup", 3, 1, {0xF8, 9, 0xF4, 50, 0x36},
       {Rgba(9, 0, 0, 255), Rgba(9, 50, 0, 255), Rgba(9, 0, 0, 255)}},
  };
  for (const Case& c : cases) {
    auto img = fixture::QuickHeader("fioq", c.w, c.h, 0);
    img.insert(img.end(), c.stream.begin(), c.stream.end());
    Decoded d;
    d.pixels = Image_DecodeQOI(img.data(), int32_t(img.size()), &d.w, &d.h);
    ASSERT_NE(d.pixels, nullptr) << c.name;
    for (size_t i = 0; i < c.expect.size(); i++) EXPECT_EQ(d.At(int(i), 0), c.expect[i]) << c.name << " pixel " << i;
  }
}

TEST_F(ImageDecodeTest, QuickImageLongRunStopsAtTheLastPixel) {
  // 0x7F 0xFF asks for 8224 copies; a 10 x 10 image takes 100 and no more.
  auto img = fixture::QuickHeader("fioq", 10, 10, 0);
  img.insert(img.end(), {0xFF, 1, 2, 3, 4, 0x7F, 0xFF});
  Decoded d;
  d.pixels = Image_DecodeQOI(img.data(), int32_t(img.size()), &d.w, &d.h);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_EQ(d.At(9, 9), Rgba(1, 2, 3, 4));
  // A stream that ends early fails.
  auto shortImg = fixture::QuickHeader("fioq", 10, 10, 0);
  shortImg.insert(shortImg.end(), {0xFF, 1, 2});
  int w, h;
  EXPECT_EQ(Image_DecodeQOI(shortImg.data(), int32_t(shortImg.size()), &w, &h), nullptr);
  EXPECT_EQ(w, -1);
}

TEST_F(ImageDecodeTest, PackedQuickImage) {
  auto plain = fixture::QuickHeader("fioq", 4, 2, 0);
  plain.insert(plain.end(), {0xFF, 5, 6, 7, 8, 0x46});
  auto packed = fixture::Packed(plain, 4, 2);
  Decoded d;
  d.pixels = Image_DecodeQOI(packed.data(), int32_t(packed.size()), &d.w, &d.h);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_EQ(d.At(3, 1), Rgba(5, 6, 7, 8));
  // Outer and inner sizes must agree.
  auto mismatched = fixture::Packed(plain, 2, 2);
  int w, h;
  EXPECT_EQ(Image_DecodeQOI(mismatched.data(), int32_t(mismatched.size()), &w, &h), nullptr);
  // An unpacked size past what the pixels can need is refused before allocating.
  auto huge = packed;
  huge[8] = huge[9] = huge[10] = 0xFF;
  huge[11] = 0x7F;
  EXPECT_EQ(Image_DecodeQOI(huge.data(), int32_t(huge.size()), &w, &h), nullptr);
  // Damaged bzip2 data fails.
  auto broken = packed;
  broken[broken.size() / 2] ^= 0x55;
  broken.resize(broken.size() - 3);
  EXPECT_EQ(Image_DecodeQOI(broken.data(), int32_t(broken.size()), &w, &h), nullptr);
}

TEST_F(ImageDecodeTest, JobsDecodeOnAWorkerAndReportFailure) {
  EXPECT_FALSE(Image_StartDecodeQOIJob(nullptr, 4, nullptr, 0, -1, false));
  static std::vector<std::thread> workers;
  Image_SetJobSubmitter([](void (*run)(void*), void* job, int) {
    workers.emplace_back(run, job);
    return true;
  });
  static std::atomic<int> ok{0}, failed{0};
  ok = 0;
  failed = 0;
  auto good = fixture::QuickHeader("fioq", 1, 1, 0);
  good.insert(good.end(), {0xFF, 1, 2, 3, 4});
  std::vector<uint8_t> bad = {'f', 'i', 'o', 'q', 1, 0, 1, 0, 0, 0, 0, 0};
  auto done = [](uint8_t* p, int w, int, uint64_t user) {
    if (p && w == 1 && user == 7) ok++;
    if (!p && w == -1 && user == 8) failed++;
    Image_FreePixels(p);
  };
  EXPECT_TRUE(Image_StartDecodeQOIJob(good.data(), uint32_t(good.size()), done, 7, -1, false));
  EXPECT_TRUE(Image_StartDecodeQOIJob(bad.data(), uint32_t(bad.size()), done, 8, -1, false));
  for (auto& t : workers) t.join();
  workers.clear();
  Image_SetJobSubmitter(nullptr);
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(failed.load(), 1);
}

TEST_F(ImageDecodeTest, QuickImageWithAnEmptySideHasNoSize) {
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    auto img = fixture::QuickHeader("fioq", w, h, 0);
    int gw = 7, gh = 7;
    EXPECT_FALSE(Image_GetAnySize(img.data(), int32_t(img.size()), &gw, &gh)) << w << " x " << h;
    EXPECT_EQ(gw, -1);
    EXPECT_EQ(Image_DecodeAny(img.data(), int32_t(img.size()), &gw, &gh, true), nullptr);
  }
  auto ok = fixture::QuickHeader("fioq", 3, 2, 0);
  int gw = 0, gh = 0;
  EXPECT_TRUE(Image_GetAnySize(ok.data(), int32_t(ok.size()), &gw, &gh));
  EXPECT_EQ(gw * 10 + gh, 32);
}

// A header may claim the largest image over a handful of bytes; the decoders
// must find out that the data cannot fill it before the 1 GiB block exists.
TEST_F(ImageDecodeTest, HugeHeaderOverTinyDataAllocatesNoPixelBlock) {
  constexpr int kSide = kImageMaxSide;
  auto quick = fixture::QuickHeader("fioq", kSide, kSide, 0);
  quick.insert(quick.end(), {0xFF, 1, 2, 3, 4, 0x7F, 0xFF});  // 8225 of 268 million pixels
  // Packed, with a size word that claims 1 GiB unpacked over the same short stream.
  auto packed = fixture::Packed(quick, kSide, kSide);
  packed[8] = packed[9] = packed[10] = 0;
  packed[11] = 0x40;
  // A PNG whose header says 16384 x 16384 RGBA over one 1 x 1 row.
  fixture::PngOptions o;
  auto png = fixture::Png(1, 1, {{9, 9, 9, 9}}, o);
  for (int at : {16, 20}) {
    png[at] = 0;
    png[at + 1] = 0;
    png[at + 2] = uint8_t(kSide >> 8);
    png[at + 3] = uint8_t(kSide);
  }
  const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; i++) png[29 + i] = uint8_t(crc >> (24 - 8 * i));
  // A GIF whose screen and image descriptor both say 16384 x 16384 over one 1 x 1 raster.
  auto gif = fixture::Gif(1, 1, {{1, 2, 3}, {4, 5, 6}}, {{1}}, -1);
  for (size_t at : {size_t(6), gif.size()}) {
    if (at == gif.size()) {  // the image descriptor: ',' then left, top, width, height
      const uint8_t desc[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0};
      at = size_t(std::search(gif.begin(), gif.end(), std::begin(desc), std::end(desc)) - gif.begin()) + 5;
      ASSERT_LT(at, gif.size());
    }
    gif[at] = uint8_t(kSide);
    gif[at + 1] = uint8_t(kSide >> 8);
    gif[at + 2] = uint8_t(kSide);
    gif[at + 3] = uint8_t(kSide >> 8);
  }
  const struct {
    const char* name;
    const std::vector<uint8_t>& bytes;
  } cases[] = {{"quick", quick}, {"packed quick", packed}, {"png", png}, {"gif", gif}};
  constexpr int64_t kAllowance = 64 << 20;  // far below the 1 GiB block
  for (const auto& c : cases) {
    int64_t used0, free0, peak0, used1, free1, peak1;
    MemoryManager_ComputeUsage(&used0, &free0, &peak0);
    int w, h;
    EXPECT_EQ(Image_DecodeAny(c.bytes.data(), int32_t(c.bytes.size()), &w, &h, true), nullptr) << c.name;
    MemoryManager_ComputeUsage(&used1, &free1, &peak1);
    EXPECT_LE(peak1, std::max(peak0, used0 + kAllowance)) << c.name;
  }
  // The same short stream decodes when the header is honest.
  auto small = fixture::QuickHeader("fioq", 90, 90, 0);
  small.insert(small.end(), quick.begin() + 12, quick.end());
  Decoded d;
  d.pixels = Image_DecodeQOI(small.data(), int32_t(small.size()), &d.w, &d.h);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_EQ(d.At(89, 89), Rgba(1, 2, 3, 4));
  auto honest = fixture::Packed(small, 90, 90);
  Decoded p;
  p.pixels = Image_DecodeQOI(honest.data(), int32_t(honest.size()), &p.w, &p.h);
  ASSERT_NE(p.pixels, nullptr);
  EXPECT_EQ(p.At(89, 89), Rgba(1, 2, 3, 4));
}

// The refusal of a stream too short for its header must not refuse the
// densest honest stream: nothing but long runs, 8224 pixels per two bytes.
TEST_F(ImageDecodeTest, QuickImageOfOnlyLongRunsDecodes) {
  auto img = fixture::QuickHeader("fioq", 8224, 3, 0);
  img.insert(img.end(), {0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF});  // runs of the starting pixel
  Decoded d;
  d.pixels = Image_DecodeQOI(img.data(), int32_t(img.size()), &d.w, &d.h);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_EQ(d.At(8223, 2), Rgba(0, 0, 0, 255));
  // One pixel more than the stream yields is refused, not left unfilled.
  img[6] = 4;
  int w = 0, h = 0;
  EXPECT_EQ(Image_DecodeQOI(img.data(), int32_t(img.size()), &w, &h), nullptr);
  EXPECT_EQ(w, -1);
}

namespace {
// What `run` did in a child process: whether it returned true, and how far the
// process's peak address space grew meanwhile (an untouched block counts).
// The child starts its own peak, so earlier tests' peaks hide nothing.
struct ChildOutcome {
  bool result = false;
  int64_t peakGrowth = -1;
};
ChildOutcome RunInChild(const std::function<bool()>& run) {
  auto peak = [] {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    int64_t kb = -1;
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmPeak: %" SCNd64, &kb) == 1) break;
    }
    if (f) std::fclose(f);
    return kb;
  };
  ChildOutcome out;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return out;
  const pid_t child = fork();
  if (child == 0) {
    const int64_t before = peak();
    ChildOutcome got;
    got.result = run();
    got.peakGrowth = (peak() - before) * 1024;
    (void)!write(pipeEnds[1], &got, sizeof got);
    _exit(0);
  }
  close(pipeEnds[1]);
  if (read(pipeEnds[0], &out, sizeof out) != sizeof out) out = {};
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}
}  // namespace

// A JPEG header may claim 16384 x 16384 over a few hundred bytes (the entropy
// decoder would fill the missing blocks with grey); neither the pixel block
// nor a progressive image's coefficient store may be made for it.
TEST_F(ImageDecodeTest, JpegClaimingAHugeImageOverTinyDataReservesNoMemory) {
  std::vector<uint8_t> rgb(16 * 16 * 3, 0x80);
  ErrorSuppressScope quiet;
  const struct {
    const char* name;
    bool progressive, arithmetic;
    uint8_t sof;  // the frame marker's second byte
  } cases[] = {{"baseline", false, false, 0xC0},
               {"progressive", true, false, 0xC2},
               {"arithmetic progressive", true, true, 0xCA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpg = fixture::Jpeg(16, 16, 3, JCS_RGB, c.progressive, rgb, c.arithmetic);
    const uint8_t sof = c.sof;
    size_t at = 2;
    while (at + 9 < jpg.size() && !(jpg[at] == 0xFF && jpg[at + 1] == sof)) at++;
    ASSERT_LT(at + 9, jpg.size());
    for (size_t k : {at + 5, at + 7}) {  // height, then width
      jpg[k] = uint8_t(kImageMaxSide >> 8);
      jpg[k + 1] = uint8_t(kImageMaxSide);
    }
    int w = 0, h = 0;
    EXPECT_TRUE(Image_GetJPEGSize(jpg.data(), int32_t(jpg.size()), &w, &h));
    EXPECT_EQ(w, kImageMaxSide);
    const ChildOutcome decoded = RunInChild([&] {
      int dw, dh;
      return Image_DecodeJPEG(jpg.data(), int32_t(jpg.size()), &dw, &dh) != nullptr;
    });
    EXPECT_FALSE(decoded.result);
    ASSERT_GE(decoded.peakGrowth, 0);
    EXPECT_LT(decoded.peakGrowth, int64_t(64) << 20);
  }
  // A flat progressive image, the fewest bits a block, still decodes.
  std::vector<uint8_t> flat(512 * 512 * 3, 0x40);
  auto jpg = fixture::Jpeg(512, 512, 3, JCS_RGB, true, flat);
  Decoded d;
  d.pixels = Image_DecodeJPEG(jpg.data(), int32_t(jpg.size()), &d.w, &d.h);
  ASSERT_NE(d.pixels, nullptr) << jpg.size() << " bytes";
  EXPECT_EQ(d.At(511, 511) & 0xFFFFFF, Rgba(0x40, 0x40, 0x40, 0) & 0xFFFFFF);
}
