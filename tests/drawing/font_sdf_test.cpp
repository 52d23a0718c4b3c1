// Signed-distance fonts and font effects: thresholds at the documented
// spreads, effect settings read from structs with their ranges, the SDF
// switches that only file fonts take, the shader pass with its uniforms and
// filters, distance fields in a file font's cache, and a golden picture of
// distance-field text with an outline and a drop shadow.
#include <gtest/gtest.h>

#include <cstring>

#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "drawing/font.h"
#include "drawing/font_builtins.h"
#include "drawing/text_draw.h"
#include "font_fixture.h"
#include "gfx/gpu_texture.h"
#include "support/test_values.h"

namespace {

using testvalues::Num;

class FontSdfTest : public font_fixture::DeviceTest {
 protected:
  FontSdfTest() : DeviceTest(112, 40) {}
  // A distance-field font rendered at pack time, with the three shaders.
  void LoadSdfFont() {
    font_fixture::RenderedFont r =
        font_fixture::Render("vdk_sdf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 22, 32, 126, 4);
    image = font_fixture::Pack({r.desc}, {r.item}, {r.page}, 17, true);
    ASSERT_TRUE(font_fixture::Load(image));
    ASSERT_TRUE(Font_Get(0)->IsSDF());
  }
  // A plain struct the test owns.
  QZObjectBase* NewStruct(RValue* v) {
    *v = RValue{};
    RValue_NewStruct(v);
    Struct_InitGeneric(v);
    return v->obj;
  }
  float PixelUniform(int32_t offset) {
    DeviceShader* d = Shader_Device(Shader_Current());
    float f = 0;
    std::memcpy(&f, &d->buffers.back().cpu[size_t(offset)], 4);
    return f;
  }
  std::vector<uint8_t> image;
};

}  // namespace

TEST_F(FontSdfTest, ThresholdsAtTheDocumentedSpreads) {
  struct Case {
    float d, spread, threshold;
  };
  const Case cases[] = {{0, 8, 0.5f},     {4, 8, 0.25f},  {8, 8, 0.001f},  {-8, 8, 0.9999f},
                        {2, 4, 0.25f},    {-2, 4, 0.75f}, {16, 32, 0.25f}, {100, 2, 0.001f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(SDF_Threshold(c.d, c.spread), c.threshold) << c.d << " / " << c.spread;
}

TEST_F(FontSdfTest, EffectSettingsFromStructsAreClamped) {
  LoadSdfFont();
  RValue s;
  QZObjectBase* o = NewStruct(&s);
  o->AddReal("glowColor", 255);
  o->AddReal("outlineColour", 0x00FF00);
  o->AddReal("outlineColor", 0x0000FF);  // the "Colour" spelling wins
  o->AddReal("thickness", 50);
  o->AddReal("glowEnd", 100);
  o->AddReal("coreAlpha", -1);
  o->AddReal("dropShadowOffsetX", -500);
  o->AddBool("dropShadowEnable", true);
  RValue args[3] = {Num(0), Num(1), s};
  RValue result{};
  F_FontEnableEffects(result, nullptr, nullptr, 3, args);
  const FontEffectParams& p = Font_Get(0)->m_effects;
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.glowColour, 255u);
  EXPECT_EQ(p.outlineColour, 0x00FF00u);
  EXPECT_EQ(p.thickness, 32.0f);
  EXPECT_EQ(p.glowEnd, 64.0f);
  EXPECT_EQ(p.coreAlpha, 0.0f);
  EXPECT_EQ(p.dropShadowOffsetX, -500.0f);
  EXPECT_TRUE(p.dropShadowEnable);
  EXPECT_EQ(p.glowStart, 0.0f);  // absent keys stay
  EXPECT_EQ(p.coreColour, 0xFFFFFFFFu);
  RValue_Free(&s);

  RValue info{}, ref = testvalues::Ref(kRefFont, 0);
  F_FontGetInfo(info, nullptr, nullptr, 1, &ref);
  ASSERT_EQ(RValue_GetKind(&info), int32_t(kValueStruct));
  EXPECT_TRUE(RValue_ToBool(info.obj->FindMember("effectsEnabled")));
  EXPECT_TRUE(RValue_ToBool(info.obj->FindMember("sdfEnabled")));
  EXPECT_EQ(RValue_ToReal(info.obj->FindMember("sdfSpread")), 4.0);
  EXPECT_EQ(RValue_ToReal(info.obj->FindMember("effectParams")->obj->FindMember("thickness")), 32.0);
  RValue_Free(&info);
  auto raised = testvalues::RaisedDuring([&] {
    RValue none[2] = {Num(7), Num(1)};
    F_FontEnableEffects(result, nullptr, nullptr, 2, none);
  });
  EXPECT_EQ(raised, (std::vector<std::string>{"font_enable_effects() - font not found"}));
}

TEST_F(FontSdfTest, SdfSwitchesBelongToFileFonts) {
  LoadSdfFont();
  RValue result{};
  auto raised = testvalues::RaisedDuring([&] {
    RValue a[2] = {testvalues::Ref(kRefFont, 0), Num(1)};
    F_FontEnableSdf(result, nullptr, nullptr, 2, a);
    RValue b[2] = {testvalues::Ref(kRefFont, 0), Num(6)};
    F_FontSdfSpread(result, nullptr, nullptr, 2, b);
  });
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0],
            "font_enable_sdf() - SDF rendering mode can only be dynamically enabled\\disabled for freetype fonts added "
            "using font_add()");
  EXPECT_EQ(raised[1], "font_sdf_spread() - SDF spread value can only be changed for freetype fonts added using font_add()");

  const int32_t file = Font_AddFile("DejaVuSans.ttf", 12.0f, false, false, 32, 127);
  CFontVD* f = Font_Get(file);
  f->GetGlyph('a', true);
  const int64_t layouts = f->m_cache.layouts;
  RValue on[2] = {testvalues::Ref(kRefFont, file), Num(1)};
  F_FontEnableSdf(result, nullptr, nullptr, 2, on);
  EXPECT_TRUE(f->m_cache.sdf);
  EXPECT_EQ(f->m_cache.layouts, layouts + 1);  // every cached glyph is rendered again
  EXPECT_EQ(f->GetGlyph('a', false)->x, -1);
  F_FontEnableSdf(result, nullptr, nullptr, 2, on);
  EXPECT_EQ(f->m_cache.layouts, layouts + 1);  // no change of mode, no new layout
  F_FontGetSdfEnabled(result, nullptr, nullptr, 1, on);
  EXPECT_EQ(result.real, 1.0);

  for (int bad : {1, 33}) {
    debug.lines.clear();
    RValue spread[2] = {testvalues::Ref(kRefFont, file), Num(bad)};
    F_FontSdfSpread(result, nullptr, nullptr, 2, spread);
    ASSERT_EQ(debug.lines.size(), 1u);
    EXPECT_EQ(debug.lines[0], "font_sdf_spread() - specified spread value " + std::to_string(bad) +
                                  " out of range (must be between 2 and 32)\n");
  }
  EXPECT_EQ(f->m_sdfSpread, Font_CurrentSpread());
  RValue spread[2] = {testvalues::Ref(kRefFont, file), Num(12)};
  F_FontSdfSpread(result, nullptr, nullptr, 2, spread);
  EXPECT_EQ(f->m_cache.spread, 12);
  EXPECT_EQ(f->m_cache.layouts, layouts + 2);
  F_FontGetSdfSpread(result, nullptr, nullptr, 1, spread);
  EXPECT_EQ(result.real, 12.0);
}

TEST_F(FontSdfTest, FileFontCacheHoldsDistanceFieldsRenderedWithItsSpread) {
  const int32_t file = Font_AddFile("DejaVuSans.ttf", 16.0f, false, false, 32, 127);
  CFontVD* f = Font_Get(file);
  // Texels of a glyph's cell that are neither empty nor solid: a coverage
  // image has a one-texel fringe, a distance field a band as wide as the spread.
  auto partial = [&](int c) {
    const FontGlyph* g = f->GetGlyph(c, true);
    GPUTexture* t = GR_Texture_GetGPU(f->m_cache.texture);
    int n = 0;
    for (int y = g->y; y < g->y + g->h; y++)
      for (int x = g->x; x < g->x + g->w; x++) {
        uint8_t a = t->cpuCopy[(size_t(y) * size_t(t->width) + size_t(x)) * 4 + 3];
        n += a > 0 && a < 255;
      }
    return n;
  };
  const int coverage = partial('l');
  f->SetSDFEnabled(true);
  f->SetSpread(6);
  // The pass hands the font's spread to FreeType before the next cache miss.
  SDF_BeginDraw(f, false, nullptr);
  SDF_EndDraw();
  EXPECT_EQ(Font_CurrentSpread(), 6);
  const FontGlyph* g = f->GetGlyph('l', true);
  EXPECT_GT(g->w, 2 * 6);  // the field's margin on both sides
  EXPECT_GT(partial('l'), 3 * coverage);
}

TEST_F(FontSdfTest, BeginDrawSelectsTheShaderAndFillsItsUniforms) {
  LoadSdfFont();
  CFontVD* font = Font_Get(0);
  FontEffectParams p;
  p.enabled = true;
  p.thickness = 1.0f;
  p.outlineEnable = true;
  p.outlineDistance = 2.0f;
  p.outlineColour = 0x0000FF;
  p.outlineAlpha = 0.5f;
  RenderState().SetSamplerState(0, SS_MAGFILTER, 0);
  SDF_BeginDraw(font, false, &p);
  ASSERT_NE(Shader_Current(), nullptr);
  EXPECT_EQ(Shader_Current()->name, "__qz_sdf_effect_shader");
  EXPECT_EQ(SDF_ActiveKind(), 1);
  EXPECT_EQ(RenderState().GetSamplerState(0, SS_MAGFILTER), 1u);
  GPUTexture* t = GR_Texture_GetGPU(font->TextureIndex());
  EXPECT_FLOAT_EQ(PixelUniform(0), float(t->width) * (0.4f / 4.0f));  // vd_SDF_Dist_UV
  EXPECT_FLOAT_EQ(PixelUniform(80), SDF_Threshold(3.0f, 4.0f));      // outline at thickness + distance
  EXPECT_FLOAT_EQ(PixelUniform(96), 1.0f);                           // outline red
  EXPECT_FLOAT_EQ(PixelUniform(108), 0.5f);                          // outline alpha
  EXPECT_FLOAT_EQ(PixelUniform(112), SDF_Threshold(1.0f, 4.0f));     // core
  SDF_EndDraw();
  EXPECT_EQ(Shader_Current(), nullptr);
  EXPECT_EQ(SDF_ActiveKind(), -1);
  EXPECT_EQ(RenderState().GetSamplerState(0, SS_MAGFILTER), 0u);

  // The shadow pass takes the blur shader; a script shader suppresses both.
  p.dropShadowEnable = true;
  p.dropShadowSoftness = 4.0f;
  EXPECT_TRUE(SDF_HasShadowPass(font, &p));
  SDF_BeginDraw(font, true, &p);
  EXPECT_EQ(Shader_Current()->name, "__qz_sdf_blur_shader");
  EXPECT_FLOAT_EQ(PixelUniform(148), 1.0f - ((1.0f - 2.0f) / 8.0f + 0.5f));  // not clamped
  SDF_EndDraw();
  ASSERT_TRUE(Shader_SetByIndex(Shader_FindByName("__qz_sdf_shader")));
  EXPECT_FALSE(SDF_HasShadowPass(font, &p));
  SDF_BeginDraw(font, true, &p);
  EXPECT_EQ(SDF_ActiveKind(), -1);
  Shader_Reset();
}

TEST_F(FontSdfTest, OutlinedTextWithDropShadowMatchesGolden) {
  LoadSdfFont();
  CFontVD* font = Font_Get(0);
  FontEffectParams& p = font->m_effects;
  p.enabled = true;
  p.outlineEnable = true;
  p.outlineDistance = 1.5f;
  p.outlineColour = 0x0000FF;  // red
  p.dropShadowEnable = true;
  p.dropShadowOffsetX = 4;
  p.dropShadowOffsetY = 3;
  p.dropShadowSoftness = 1;
  p.dropShadowColour = 0xFF0000;  // blue
  GR_Text_SetFont(0);
  GR_Text_Draw(4, 4, "Sdf 8", -1, -1);
  EXPECT_EQ(SDF_ActiveKind(), -1);
  ExpectGolden("font_sdf_effects.txt");
  // The shadow lies below and right of the text: blue past the text's lit box.
  std::vector<std::string> pic = Picture();
  int blue = 0, red = 0;
  for (const std::string& row : pic)
    for (char c : row) blue += c == 'b', red += c == 'r';
  EXPECT_GT(blue, 20);
  EXPECT_GT(red, 20);
}
