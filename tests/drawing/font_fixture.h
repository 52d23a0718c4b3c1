// Fonts for the font and text tests: data files packed with the packer's FONT
// writer (glyph pages rendered from a Debian face at pack time), loaded into
// the font table, and a headless device that text is drawn on and read back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "drawing/font.h"
#include "drawing/sprite_table.h"
#include "drawing/text_layout.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/shader.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/data_file.h"
#include "packer/font_chunk.h"
#include "packer/shader_chunk.h"
#include "packer/texture_chunk.h"
#include "runner/texture_pages.h"
#include "sprite_fixture.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/build_paths.h"

namespace font_fixture {

constexpr const char* kSansFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kMonoFace = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A font rendered from a face at pack time, as its FontDesc with its page.
struct RenderedFont {
  packer::FontDesc desc;
  packer::TexturePageDesc page;
  packer::TexturePageItemDesc item;
};

inline RenderedFont Render(const char* name, const char* face, int pixels, uint32_t first, uint32_t last,
                           int32_t spread = 0) {
  RenderedFont r;
  r.desc.name = name;
  r.desc.faceName = face;
  r.desc.size = float(pixels);
  packer::FontRenderRequest req;
  req.facePath = face;
  req.pixelSize = pixels;
  req.first = first;
  req.last = last;
  req.sdfSpread = spread;
  std::string error;
  EXPECT_TRUE(packer::Font_RenderGlyphPage(req, 0, &r.desc, &r.page, &r.item, &error)) << error;
  return r;
}

// The stand-ins' shader entries (the device runs them natively).
inline std::vector<std::optional<packer::ShaderEntry>> SdfShaders() {
  packer::ShaderStage vs;
  vs.buffers = {{"Matrices", 0, 320}};
  vs.uniforms = {{"vd_Matrices", 0, 0, 320, 5, 4, 4, 5}};
  vs.inputs = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
  vs.bytecode = {0x44, 0x58, 0x42, 0x43};
  packer::ShaderStage ps;
  ps.buffers = {{"Sdf", 0, 256}};
  ps.uniforms = {{"vd_SDF_Dist_UV", 0, 0, 8, 1, 2, 1, 0},       {"vd_SDF_DrawGlow", 0, 16, 4, 0, 1, 1, 0},
                 {"vd_SDF_Glow_MinMax", 0, 32, 8, 1, 2, 1, 0},   {"vd_SDF_Glow_Col", 0, 48, 16, 1, 4, 1, 0},
                 {"vd_SDF_DrawOutline", 0, 64, 4, 0, 1, 1, 0},   {"vd_SDF_Outline_Thresh", 0, 80, 4, 0, 1, 1, 0},
                 {"vd_SDF_Outline_Col", 0, 96, 16, 1, 4, 1, 0},  {"vd_SDF_Core_Thresh", 0, 112, 4, 0, 1, 1, 0},
                 {"vd_SDF_Core_Col", 0, 128, 16, 1, 4, 1, 0},    {"vd_SDF_Blur_MinMax", 0, 144, 8, 1, 2, 1, 0},
                 {"vd_SDF_Blur_Col", 0, 160, 16, 1, 4, 1, 0}};
  ps.samplers = {{"sampler__vd_BaseTexture", 0}};
  ps.bytecode = {0x44, 0x58, 0x42, 0x43};
  std::vector<std::optional<packer::ShaderEntry>> out;
  for (const char* name : {"__qz_sdf_shader", "__qz_sdf_effect_shader", "__qz_sdf_blur_shader"})
    out.push_back(packer::ShaderEntry{name, 1, vs, ps, {}});
  return out;
}

// Packs fonts whose page items (and pages) are `items` / `pages`, item i on
// page i, with the SDF shaders when asked.
inline std::vector<uint8_t> Pack(const std::vector<packer::FontDesc>& fonts,
                                 const std::vector<packer::TexturePageItemDesc>& items,
                                 const std::vector<packer::TexturePageDesc>& pages, uint8_t version = 17,
                                 bool shaders = false) {
  packer::DataFile file;
  file.Header().bytecodeVersion = version;
  EXPECT_TRUE(file.AddChunk("STRG"));
  auto table = std::make_shared<packer::SpritePageItems>();
  table->items = items;
  EXPECT_TRUE(packer::Chunk_AddFonts(file, fonts, table));
  EXPECT_TRUE(packer::Chunk_AddSpritePageItems(file, table));
  if (!pages.empty()) {
    EXPECT_TRUE(packer::Chunk_AddTexturePages(file, pages));
  }
  if (shaders) {
    EXPECT_TRUE(packer::AddShaderChunk(file, SdfShaders()));
  }
  packer::PackResult packed = file.Build();
  EXPECT_TRUE(packed.Ok()) << packed.error;
  return packed.image;
}

inline int32_t AddPage(const TexturePage& page) { return Texture_AddPage(page.blob, page.blobSize); }

// Reads the chunks of a packed image into the engine (the image must live on).
inline bool Load(std::vector<uint8_t>& image, int32_t version = 17) {
  TexturePages_SetTextureHook(AddPage);
  if (sprite_fixture::View(image, "TPAG").body && !TPAG_Load(sprite_fixture::View(image, "TPAG"))) return false;
  if (sprite_fixture::View(image, "TXTR").body && !TXTR_Load(sprite_fixture::View(image, "TXTR"))) return false;
  ChunkView shdr = sprite_fixture::View(image, "SHDR");
  if (shdr.body) {
    Shader_LoadChunk(image.data(), image.size(), shdr.body, shdr.size);
    SDF_InitShaders();
  }
  return Font_LoadChunk(sprite_fixture::View(image, "FONT"), version);
}

// A headless device of w x h cleared to black; fonts and text state reset.
class DeviceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBlack = 0xFF000000u;
  DeviceTest(int w = 128, int h = 32) : m_w(w), m_h(h) {}
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, m_w, m_h));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    Font_Reset();
    Text_ResetState();
  }
  void TearDown() override {
    GR_D3D_EndFrame(false);
    Text_Shutdown();
    Font_Reset();
    Shader_Reset();
    Sprite_FreeAll();
    TexturePages_Reset();
    TexturePages_SetTextureHook(nullptr);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  void Clear() {
    VertexBuilder_Flush();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  }
  // The screen as rows of one letter per pixel: ' ' black, then by the
  // brightest channel ".:-=+*#%@" in ten steps; a pixel whose channels differ
  // by more than a quarter shows the strongest one: 'r', 'g' or 'b'.
  std::vector<std::string> Picture() {
    VertexBuilder_Flush();
    auto block = GR_D3D_ReadScreenPixels(0, 0, m_w, m_h, nullptr);
    std::vector<std::string> rows;
    static const char kRamp[] = " .:-=+*#%@";
    for (int y = 0; y < m_h; y++) {
      std::string row;
      for (int x = 0; x < m_w; x++) {
        const uint8_t* p = block.get() + (size_t(y) * size_t(m_w) + size_t(x)) * 4;
        int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
        if (hi - lo > 64) {
          row += p[0] == hi ? 'r' : p[1] == hi ? 'g' : 'b';
        } else {
          row += kRamp[hi == 0 ? 0 : 1 + (hi - 1) * 9 / 255];
        }
      }
      rows.push_back(row);
    }
    return rows;
  }
  // Lit-pixel bounds (left, top, right, bottom inclusive); all -1 when dark.
  std::array<int, 4> LitBox() {
    std::vector<std::string> pic = Picture();
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = 0; y < m_h; y++)
      for (int x = 0; x < m_w; x++) {
        if (pic[size_t(y)][size_t(x)] == ' ') continue;
        if (box[0] < 0 || x < box[0]) box[0] = x;
        if (box[1] < 0) box[1] = y;
        box[2] = std::max(box[2], x);
        box[3] = y;
      }
    return box;
  }
  // Compares the screen with tests/drawing/golden/<name>; with
  // FONT_GOLDEN_UPDATE set the file is written instead.
  void ExpectGolden(const std::string& name) {
    std::vector<std::string> pic = Picture();
    const std::string path = std::string(DRAWING_GOLDEN_DIR) + "/" + name;
    if (std::getenv("FONT_GOLDEN_UPDATE")) {
      std::ofstream out(path);
      for (const std::string& row : pic) out << '|' << row << "|\n";
      return;
    }
    std::ifstream in(path);
    std::vector<std::string> golden;
    for (std::string line; std::getline(in, line);)
      if (line.size() >= 2) golden.push_back(line.substr(1, line.size() - 2));
    ASSERT_EQ(golden.size(), pic.size()) << "golden " << name;
    for (size_t y = 0; y < pic.size(); y++) EXPECT_EQ(pic[y], golden[y]) << name << " row " << y;
  }
  int m_w, m_h;
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

}  // namespace font_fixture
