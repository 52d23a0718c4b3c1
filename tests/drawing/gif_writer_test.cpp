// The GIF writer over the software device: handles, the 3-3-2 palette and
// the quantiser, frames read back by giflib's decoder with their looping and
// delay blocks, and the errors; and surface pixels through buffers.
#include "drawing/gif_writer.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ref_kind.h"
#include "corelib/buffer_table.h"
#include "corelib/misc_builtins.h"
#include "drawing/surface_transfer.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "platform/gpu/gpu_present.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// A decoded GIF file.
struct Decoded {
  // Stays null when the helper stops before DGifOpen succeeds, so the destructor closes only a
  // file that was really opened.
  GifFileType* file = nullptr;
  ~Decoded() {
    // Closing also frees the SavedImages array, so references to frames taken from the file are
    // valid only while this object lives.
    if (file != nullptr) DGifCloseFile(file, nullptr);
  }
};

// A read position over bytes owned by the caller; the bytes must stay alive until decoding is
// done.
struct Reader {
  const uint8_t* data;
  size_t size, at;
};

int ReadBytes(GifFileType* f, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(f->UserData);
  // Cut to what is left, so a truncated file gives a short count instead of a read past the end:
  // asked for 16 bytes with 10 left, it copies and returns 10, which giflib treats as a failed
  // read.
  const size_t take = std::min(size_t(n), r->size - r->at);
  std::memcpy(out, r->data + r->at, take);
  r->at += take;
  return int(take);
}

class GifWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HeadlessGpu_Start(&sink, 64, 64));
    GR_D3D_BeginFrame();
    // The tests reach the GIF routines only through Misc_BuiltinHooks(), so the installs run
    // before any test body.
    Gif_Install();
    SurfaceTransfer_Install();
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    // The capture console is a member of the fixture; the global must stop pointing at it before
    // the fixture is destroyed.
    g_pDebugConsole = saved;
    Gif_ResetAll();
    Buffer_FreeAll();
    // The frame is closed first, then surfaces and textures are released while the device still
    // exists, and the device goes down last.
    GR_D3D_EndFrame(false);
    GR_Surface_FreeAll();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    ErrorReport_Reset();
  }

  // Calls a built-in with no self or other instance. The arguments are taken by value, so the
  // routine gets a mutable array that lives for the whole call.
  static RValue Run(BuiltinRoutine routine, std::vector<RValue> args) {
    RValue result{};
    result.kind = kValueUndefined;
    routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    return result;
  }
  static int32_t Open(int w, int h) { return int32_t(Run(Misc_BuiltinHooks().gifOpen, {Num(w), Num(h)}).real); }
  static double Add(std::vector<RValue> args) { return Run(Misc_BuiltinHooks().gifAddSurface, std::move(args)).real; }

  // A w x h surface whose pixels are `colour(x, y)` (0xAABBGGRR).
  template <typename F>
  static int32_t Surface(int w, int h, F colour, int format = 6) {
    // Both formats used here, 6 and 10, take four bytes a pixel, so one uint32_t per pixel is the
    // right upload size for either.
    const int32_t id = GR_Surface_Create(w, h, -1, format);
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) px[size_t(y) * size_t(w) + size_t(x)] = colour(x, y);
    // The low byte comes first in memory, so 0xAABBGGRR is uploaded as R, G, B, A; rows are packed
    // with no padding.
    GR_D3D_WriteTexturePixels(reinterpret_cast<const uint8_t*>(px.data()), GR_Texture_GetGPU(GR_Surface_GetTexture(id)),
                              0, 0, w, h);
    return id;
  }

  // Saves a GIF into a buffer and returns the file's bytes.
  static std::vector<uint8_t> SaveToBytes(int32_t gif) {
    RValue ref = Run(Misc_BuiltinHooks().gifSaveBuffer, {Num(gif)});
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value; a missing buffer then gives an empty vector below.
    EXPECT_EQ(ref.kind, kValueRef);
    IBuffer* b = Buffer_Get(int32_t(ref.i64));
    if (b == nullptr) return {};
    // Copies only the used bytes, so spare room in the buffer is not mistaken for part of the
    // file.
    return std::vector<uint8_t>(b->m_data, b->m_data + b->m_usedSize);
  }
  // Saves a GIF into a buffer and decodes the file (giflib's decoder wants
  // at least one frame).
  void SaveAndDecode(int32_t gif, Decoded* out, std::vector<uint8_t>* bytes) {
    *bytes = SaveToBytes(gif);
    // The decoder keeps this address as its user data after the helper returns, so the reader is a
    // fixture member and not a local.
    reader = Reader{bytes->data(), bytes->size(), 0};
    int error = 0;
    out->file = DGifOpen(&reader, ReadBytes, &error);
    ASSERT_NE(out->file, nullptr);
    // DGifOpen has read only the header and screen description; this call reads all the frames and
    // their extension blocks into SavedImages.
    ASSERT_EQ(DGifSlurp(out->file), GIF_OK) << out->file->Error;
  }

  // Looks a pixel up through the frame's own palette if it has one, else the file's. The result is
  // 0xBBGGRR without alpha, so it compares directly with the low 24 bits of a surface colour.
  static uint32_t ColourOf(const SavedImage& image, const GifFileType* file, int x, int y) {
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
    const GifColorType c = map->Colors[image.RasterBits[size_t(y) * size_t(image.ImageDesc.Width) + size_t(x)]];
    return uint32_t(c.Red) | uint32_t(c.Green) << 8 | uint32_t(c.Blue) << 16;
  }

  GpuHeadlessSink sink{""};
  CaptureConsole console;
  tagIConsole* saved = nullptr;
  Reader reader{};
};

TEST_F(GifWriterTest, HandlesTakeTheFirstFreeSlotAndSizesMustFitTheFormat) {
  EXPECT_EQ(Open(8, 8), 0);
  EXPECT_EQ(Open(8, 8), 1);
  // Saving closes the GIF and frees slot 0, which is why the next open gets 0 while handle 1 is
  // still in use.
  Run(Misc_BuiltinHooks().gifSave, {Num(0), Str("first.gif")});
  EXPECT_EQ(Open(8, 8), 0);
  EXPECT_EQ(Open(0, 8), -1);
  // GIF stores width and height in 16 bits, so 65535 is the largest size and 65536 is the first
  // refused.
  EXPECT_EQ(Open(8, 65536), -1);
  std::vector<std::string> raised = RaisedDuring([] { Run(Misc_BuiltinHooks().gifOpen, {Num(8)}); });
  EXPECT_EQ(raised, std::vector<std::string>{"gif_open: must specify dimensions for gif"});
  // A GIF without frames: header, screen, the 256-entry table, the trailer.
  const std::vector<uint8_t> bytes = SaveToBytes(1);
  // The table is 256 entries of 3 bytes, 768 in all, so the file has 782 bytes.
  ASSERT_EQ(bytes.size(), 6u + 7u + 768u + 1u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
  EXPECT_EQ(bytes.back(), 0x3B);
  // SaveToBytes above already closed handle 1, so both kinds of save now answer -1.
  EXPECT_EQ(Run(Misc_BuiltinHooks().gifSave, {Num(1), Str("again.gif")}).real, -1);
  EXPECT_EQ(Run(Misc_BuiltinHooks().gifSaveBuffer, {Num(1)}).real, -1);
}

// Quality 0: every pixel takes its 3-3-2 entry; frame pixels beyond the
// surface keep the background's entry. Each frame loops and carries its delay.
TEST_F(GifWriterTest, FixedPaletteFramesShowTheSurfaceAndTheBackgroundBeyondIt) {
  const int32_t red = Surface(8, 8, [](int, int) { return 0xFF0000FFu; });
  const int32_t gif = int32_t(Run(Misc_BuiltinHooks().gifOpen, {Num(8), Num(8), Num(0xFF0000)}).real);  // blue
  ASSERT_EQ(gif, 0);
  // The offset is added to the frame position to find the surface pixel: with (4, -2), frame (0,
  // 2) reads surface (4, 0). This call passes a surface reference and the next a plain number;
  // both are accepted.
  EXPECT_EQ(Add({Num(gif), Ref(kRefSurface, red), Num(7), Num(4), Num(-2), Num(0)}), 0);
  EXPECT_EQ(Add({Num(gif), Num(red), Num(250), Num(0), Num(0), Num(0)}), 0);
  Decoded d;
  std::vector<uint8_t> bytes;
  SaveAndDecode(gif, &d, &bytes);
  ASSERT_EQ(d.file->ImageCount, 2);
  // Red and green keep their top 3 bits and blue its top 2, so blue 255 becomes 255 >> 6 = 3 and
  // red 255 becomes 7 << 5 = 224.
  EXPECT_EQ(d.file->SBackGroundColor, 3);  // pure blue in 3-3-2
  const SavedImage& first = d.file->SavedImages[0];
  EXPECT_EQ(first.RasterBits[2 * 8 + 0], 224);  // (0, 2) shows surface (4, 0): red
  // The decoded colour is not the exact red: it lies mid-band, 224 + 15 for red, 0 + 15 for green
  // and 0 + 31 for blue, whose bands are twice as wide.
  EXPECT_EQ(ColourOf(first, d.file, 0, 2), 239u | 15u << 8 | 31u << 16);
  EXPECT_EQ(first.RasterBits[0], 3);       // row 0 shows surface row -2: background
  EXPECT_EQ(first.RasterBits[2 * 8 + 4], 3);  // column 4 shows surface column 8: background
  for (int i = 0; i < 2; i++) {
    const SavedImage& image = d.file->SavedImages[i];
    // giflib stores each data sub-block separately, so the looping extension counts as two blocks
    // and the graphics control as the third.
    ASSERT_EQ(image.ExtensionBlockCount, 3);
    EXPECT_EQ(image.ExtensionBlocks[0].Function, APPLICATION_EXT_FUNC_CODE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.ExtensionBlocks[0].Bytes), 11), "NETSCAPE2.0");
    // Sub-block id 1, then a 16-bit loop count of 0, which means loop forever.
    EXPECT_EQ(std::vector<uint8_t>(image.ExtensionBlocks[1].Bytes, image.ExtensionBlocks[1].Bytes + 3),
              (std::vector<uint8_t>{1, 0, 0}));
    GraphicsControlBlock control{};
    ASSERT_EQ(DGifSavedExtensionToGCB(d.file, i, &control), GIF_OK);
    // Delays are in hundredths of a second and arrive in the file unscaled.
    EXPECT_EQ(control.DelayTime, i == 0 ? 7 : 250);
    EXPECT_EQ(control.TransparentColor, NO_TRANSPARENT_COLOR);
  }
}

// Quantised frames: four flat quarters come back within a few levels.
TEST_F(GifWriterTest, QuantisedFramesKeepTheirColoursClose) {
  const uint32_t quarters[4] = {0xFF2060C0u, 0xFFC06020u, 0xFF40A040u, 0xFFF0F0F0u};
  // Each quarter is 20 x 20: x picks the column and y the row, so (25, 5) gives index 1 and (5,
  // 25) gives index 2.
  const int32_t s = Surface(40, 40, [&](int x, int y) { return quarters[(x / 20) + 2 * (y / 20)]; });
  for (int quality : {1, 2, 3}) {
    const int32_t gif = Open(40, 40);
    EXPECT_EQ(Add({Num(gif), Num(s), Num(1), Num(0), Num(0), Num(quality)}), 0);
    // Declared inside the loop so that each file is closed before the next quality overwrites the
    // shared reader.
    Decoded d;
    std::vector<uint8_t> bytes;
    SaveAndDecode(gif, &d, &bytes);
    ASSERT_EQ(d.file->ImageCount, 1);
    for (int q = 0; q < 4; q++) {
      // Samples the middle of each quarter, away from the edges; q = 3 reads (30, 30).
      const uint32_t got = ColourOf(d.file->SavedImages[0], d.file, (q % 2) * 20 + 10, (q / 2) * 20 + 10);
      for (int shift : {0, 8, 16})
        EXPECT_NEAR(int((got >> shift) & 0xFF), int((quarters[q] >> shift) & 0xFF), 8)
            << "quality " << quality << " quarter " << q;
    }
  }
}

TEST_F(GifWriterTest, RefusalsOfFramesThatCannotBeAdded) {
  const int32_t small = Open(20, 20);
  const int32_t s = Surface(20, 20, [](int, int) { return 0xFFFFFFFFu; });
  // The size limit belongs to the quantiser: 20 x 20 is refused at quality 1, while the fixed
  // palette takes even 8 x 8.
  std::vector<std::string> raised = RaisedDuring([&] { Add({Num(small), Num(s), Num(1), Num(0), Num(0), Num(1)}); });
  EXPECT_EQ(raised, std::vector<std::string>{"Gif too small"});
  const int32_t floats = Surface(20, 20, [](int, int) { return 0u; }, 10);
  // Quality 0 avoids the size refusal above, so the surface format is what stops this frame. The
  // message goes to the console and is not raised.
  EXPECT_EQ(Add({Num(small), Num(floats), Num(1), Num(0), Num(0), Num(0)}), -1);
  EXPECT_TRUE(console.Has("gif_add_surface - can't add surface with format surface_r32float, must be surface_rgba8unorm"));
  EXPECT_EQ(Add({Num(5), Num(s), Num(1)}), -1);       // no such GIF
  EXPECT_EQ(Add({Num(small), Num(999), Num(1)}), -1);  // no such surface
  // The GIF stays open after refusals and still saves to the same 782 bytes as an empty one.
  EXPECT_EQ(SaveToBytes(small).size(), 6u + 7u + 768u + 1u);  // no frame was added
}

// buffer_get_surface then buffer_set_surface into another surface copies it;
// a buffer one byte short uploads nothing.
TEST_F(GifWriterTest, SurfacePixelsRoundTripThroughABuffer) {
  // The steps keep both channels within a byte and make each pixel different, so a swapped row or
  // column would show: (4, 2) is 0xFF008CA0.
  const int32_t from = Surface(5, 3, [](int x, int y) { return 0xFF000000u | uint32_t(x * 40) | uint32_t(y * 70) << 8; });
  const int32_t to = Surface(5, 3, [](int, int) { return 0u; });
  // Starts with no bytes, so GetSurface has to grow it to 5 * 3 * 4 = 60.
  const int32_t b = Buffer_Create(0, buffer_grow, 1);
  Buffer_Get(b)->GetSurface(from);
  ASSERT_EQ(Buffer_Get(b)->m_usedSize, 60u);
  const int32_t shortOne = Buffer_Create(59, buffer_fixed, 1);
  Buffer_Get(shortOne)->SetSurface(to, 0);
  // Read before the full upload below: all 60 bytes still zero shows that the short buffer did not
  // upload even its complete rows.
  auto untouched = GR_D3D_ReadTexturePixels(GR_Texture_GetGPU(GR_Surface_GetTexture(to)), 0, 0, 5, 3);
  EXPECT_EQ(std::vector<uint8_t>(untouched.get(), untouched.get() + 60), std::vector<uint8_t>(60, 0));
  Buffer_Get(b)->SetSurface(to, 0);
  auto a = GR_D3D_ReadTexturePixels(GR_Texture_GetGPU(GR_Surface_GetTexture(from)), 0, 0, 5, 3);
  auto c = GR_D3D_ReadTexturePixels(GR_Texture_GetGPU(GR_Surface_GetTexture(to)), 0, 0, 5, 3);
  EXPECT_EQ(std::memcmp(a.get(), c.get(), 60), 0);
}

}  // namespace
