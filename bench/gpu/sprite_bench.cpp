// The whole drawing path and page decoding:
// - sprites per second: 10,000 64x64 sprites from one texture page per frame
//   (and from two pages in turn, a draw per sprite) into a 1920x1080 screen (texture draw primitive -> batch -> device), the
//   frame begun and ended without presenting, on each device (every frame
//   ends by reading one screen pixel back, so the OpenGL device is timed to
//   the end of its drawing);
// - PNG page decode: the engine's decoder against libpng's own simplified
//   read of the same file (the ratio is the figure).
#include <benchmark/benchmark.h>
#include <png.h>

#include <vector>

#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "platform/gpu/gpu_present.h"

namespace {

constexpr int kW = 1920, kH = 1080, kSprites = 10000;

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void PngFlush(png_structp) {}

// A 1024x1024 page of noisy RGBA, as a texture page would be.
std::vector<uint8_t> MakePage(int size) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(size) * 4);
  uint32_t seed = 1;
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size * 4; x++) {
      seed = seed * 1103515245u + 12345u;
      row[size_t(x)] = uint8_t((x / 4 + y) & 0xF0) | uint8_t(seed >> 28);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Reads one pixel of the screen texture back through the device.
void FinishScreen(GpuTexture* staging) {
  GpuBox box{0, 0, 0, 1, 1, 1};
  GR_D3D_Device->CopySubresourceRegion(staging, 0, 0, GR_D3D_ScreenTexture->resources->texture.get(), &box);
  GpuMapped m;
  GR_D3D_Device->MapTexture(staging, GpuMap::Read, &m);
  benchmark::DoNotOptimize(m.data);
  GR_D3D_Device->UnmapTexture(staging);
}

// `pages` textures drawn in turn: 1 batches the frame into a few draws, 2
// breaks it into a draw per sprite (the per-draw cost of the device).
// `side` 4 makes the driver's filling small beside the cost per sprite on
// our side (the bare driver's own figures are in bare_driver_bench.cpp).
void BM_Sprites_WholePath(benchmark::State& state, GpuDeviceChoice device, int pages = 1, int side = 64) {
  static GpuHeadlessSink sink("");
  GR_D3D_SetDeviceChoice(device);
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
  GR_D3D_SetFrameRateLimit(false, 60);
  GR_D3D_SetTimingMethod(0);
  GR_D3D_Init(nullptr, kW, kH, 0);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
  if (!GR_D3D_Device) {
    state.SkipWithError("the device cannot be made here");
    return;
  }
  GpuTextureDesc one;
  one.width = one.height = 1;
  one.usage = GpuUsage::Staging;
  one.bindFlags = 0;
  one.cpuAccess = kGpuCpuRead;
  std::shared_ptr<GpuTexture> staging;
  GR_D3D_Device->CreateTexture2D(one, nullptr, 0, &staging);
  std::vector<uint32_t> px(size_t(side) * size_t(side), 0x80FFFFFF);
  int tex[2];
  for (int& t : tex) {
    t = GR_Texture_CreateFromPixels(side, side, reinterpret_cast<uint8_t*>(px.data()), px.size() * 4, 6, 0);
  }
  RenderState().SetAllTexFilters(false);
  for (auto _ : state) {
    GR_D3D_BeginFrame();
    for (int i = 0; i < kSprites; i++) {
      float x = float((i * 37) % (kW - 64)), y = float((i * 91) % (kH - 64));
      GR_Texture_DrawExt(tex[i % pages], 0, 0, x, y, 1, 1, 0, 0xFFFFFF, 1.0f);
    }
    GR_D3D_EndFrame(false);
    FinishScreen(staging.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSprites);
  staging.reset();
  GR_Texture_FreeAll();
  GR_D3D_Shutdown();
}
BENCHMARK_CAPTURE(BM_Sprites_WholePath, Software, GpuDeviceChoice::Software)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, OpenGL, GpuDeviceChoice::OpenGL)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, SoftwareDrawPerSprite, GpuDeviceChoice::Software, 2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, OpenGLDrawPerSprite, GpuDeviceChoice::OpenGL, 2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, SoftwareSide4, GpuDeviceChoice::Software, 1, 4)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, OpenGLSide4, GpuDeviceChoice::OpenGL, 1, 4)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, SoftwareDrawPerSpriteSide4, GpuDeviceChoice::Software, 2, 4)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_WholePath, OpenGLDrawPerSpriteSide4, GpuDeviceChoice::OpenGL, 2, 4)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PngDecode_Engine(benchmark::State& state) {
  std::vector<uint8_t> page = MakePage(1024);
  for (auto _ : state) {
    int w, h;
    uint8_t* p = Image_DecodePNGOwned(page.data(), int32_t(page.size()), &w, &h, false);
    benchmark::DoNotOptimize(p);
    Image_FreePixels(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(BM_PngDecode_Engine)->Unit(benchmark::kMillisecond);

void BM_PngDecode_LibpngBaseline(benchmark::State& state) {
  std::vector<uint8_t> page = MakePage(1024);
  std::vector<uint8_t> out(1024 * 1024 * 4);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, page.data(), page.size());
    image.format = PNG_FORMAT_RGBA;
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(BM_PngDecode_LibpngBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
