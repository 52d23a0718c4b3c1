// Signed-distance fonts: the distance thresholds, the three distance-field
// shaders found by name with their uniforms, the shader passes around each
// text, the SDF switches of file fonts and the effect settings with their
// struct form.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>

#include "base/console.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "drawing/font.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/shader.h"

namespace {

// Brackets text drawing with the right distance-field shader, its uniforms and its texture
// filters, and keeps the font settings those depend on. SDF_InitShaders fills the shader and
// uniform tables; until it has run, the shader indices are -1 and SDF_BeginDraw selects nothing. A
// successful SDF_BeginDraw records the kind, sampler stage and old filters in globals, and
// SDF_EndDraw reads them back, so one pass can be open at a time. The effect numbers come from the
// font or from an override passed by the caller, and the struct functions at the end convert them
// to and from script values.
enum SdfKind { kSdfNone = -1, kSdfPlain = 0, kSdfEffect = 1, kSdfBlur = 2 };

const char* const kShaderNames[3] = {"__qz_sdf_shader", "__qz_sdf_effect_shader", "__qz_sdf_blur_shader"};

enum Uniform {
  kDistUV, kDrawGlow, kGlowMinMax, kGlowCol, kDrawOutline, kOutlineThresh, kOutlineCol, kCoreThresh, kCoreCol,
  kBlurMinMax, kBlurCol, kUniformCount
};
const char* const kUniformNames[kUniformCount] = {
    "vd_SDF_Dist_UV",     "vd_SDF_DrawGlow",       "vd_SDF_Glow_MinMax", "vd_SDF_Glow_Col",
    "vd_SDF_DrawOutline", "vd_SDF_Outline_Thresh", "vd_SDF_Outline_Col", "vd_SDF_Core_Thresh",
    "vd_SDF_Core_Col",    "vd_SDF_Blur_MinMax",    "vd_SDF_Blur_Col"};

// Shader index per kind (-1 when the data file has none) and uniform handles.
int32_t g_shader[3] = {-1, -1, -1};
// Row per shader kind, column per Uniform; -1 marks a uniform that the shader lacks.
int32_t g_uniform[3][kUniformCount];
// The kind whose pass is open. Anything but kSdfNone means SDF_EndDraw has state to put back.
int32_t g_active = kSdfNone;
int32_t g_stage = 0;
uint32_t g_savedSampler[2] = {0, 0};

// Skips a uniform without a handle, so callers can send the full set for a kind even if its shader
// declares only some of them.
void Set(int32_t kind, Uniform u, std::initializer_list<double> values) {
  int32_t h = g_uniform[kind][u];
  if (h < 0) return;
  std::vector<double> v(values);
  Shader_SetUniformF(h, int(v.size()), v.data());
}

// Takes red from the low byte, so 0x0000FF becomes 1, 0, 0. Bits 24 and up are ignored because
// alpha is a separate setting.
void SetColour(int32_t kind, Uniform u, uint32_t colour, float alpha) {
  Set(kind, u, {double(colour & 0xFF) / 255.0, double(colour >> 8 & 0xFF) / 255.0, double(colour >> 16 & 0xFF) / 255.0,
                double(alpha)});
}

}  // namespace

// Maps a distance to the texture value at which it is found, with 0.5 as the glyph's edge. With
// spread 8, a distance of 4 gives 1 - (4/16 + 0.5) = 0.25, so a larger distance means a lower
// threshold and a fatter shape. The clamp keeps the result strictly between 0 and 1.
float SDF_Threshold(float d, float spread) {
  float t = 1.0f - (d / (2.0f * spread) + 0.5f);
  return std::clamp(t, 0.001f, 0.9999f);
}

void SDF_InitShaders() {
  for (int k = 0; k < 3; k++) {
    g_shader[k] = Shader_FindByName(kShaderNames[k]);
    const ShaderRecord* r = g_shader[k] >= 0 ? Shader_Get(g_shader[k]) : nullptr;
    // A missing shader gets -1 in its whole row, which also clears handles left by an earlier
    // call.
    for (int u = 0; u < kUniformCount; u++) g_uniform[k][u] = r ? Shader_GetUniformHandle(r, kUniformNames[u]) : -1;
  }
  g_active = kSdfNone;
}

int32_t SDF_ActiveKind() { return g_active; }

// A current script shader rules the extra pass out, since SDF_BeginDraw would not install the blur
// shader over it. Settings passed in replace the font's own entirely; they are not merged.
bool SDF_HasShadowPass(const CFontVD* font, const FontEffectParams* settings) {
  if (Shader_Current() || !font || !font->IsSDF()) return false;
  const FontEffectParams& p = settings ? *settings : font->m_effects;
  return p.enabled && p.dropShadowEnable;
}

void SDF_BeginDraw(CFontVD* font, bool shadowPass, const FontEffectParams* settings) {
  const int32_t texture = font->TextureIndex();
  if (texture < 0 || !GR_Texture_Get(texture, false, false, false, true)) return;
  GPUTexture* t = GR_Texture_GetGPU(texture);
  if (!t || t->width == 0 || t->height == 0) return;
  // FreeType renders the font's next cache misses with its spread.
  if (font->IsFreeType() && font->m_sdfSpread != Font_CurrentSpread()) {
    // The spread belongs to the FreeType library rather than to one face, so fonts with different
    // spreads must switch it. This happens before the script shader test because glyphs are
    // rendered into the cache whichever shader draws them.
    FT_UInt spread = FT_UInt(font->m_sdfSpread);
    if (!Font_FreeTypeLibrary() || FT_Property_Set(Font_FreeTypeLibrary(), "bsdf", "spread", &spread)) {
      g_pDebugConsole->Output("Could not set spread value of %d for SDF rendering of font %s\n", font->m_sdfSpread,
                              font->m_hasFaceName ? font->m_faceName.c_str() : "unknown");
    } else {
      // Recorded only on success, so after a failure the next draw tries again.
      Font_SetCurrentSpread(font->m_sdfSpread);
    }
  }
  const FontEffectParams& p = settings ? *settings : font->m_effects;
  if (Shader_Current()) return;  // a script's shader draws the glyphs
  // Disabled effects take the plain shader even in a shadow pass. A shadow pass without drop
  // shadow falls back to the effect shader.
  const int32_t kind = !p.enabled ? kSdfPlain : (shadowPass && p.dropShadowEnable) ? kSdfBlur : kSdfEffect;
  ShaderRecord* r = g_shader[kind] >= 0 ? Shader_Get(g_shader[kind]) : nullptr;
  // An already open pass is left alone; replacing it would overwrite the saved filters with this
  // file's own.
  if (!r || g_active != kSdfNone) return;
  Shader_SetPending(r);
  Shader_CommitPending();

  // Scales the texture size by 0.4 / spread: a texture 512 wide with spread 8 sends 512 * 0.05 =
  // 25.6.
  const float s = float(font->m_sdfSpread), k = 0.4f / s;
  Set(kind, kDistUV, {double(float(t->width) * k), double(float(t->height) * k)});
  if (kind == kSdfEffect) {
    Set(kind, kDrawGlow, {p.glowEnable ? 1.0 : 0.0});
    // The end of the glow lies further out and so has the lower threshold, which is why it goes
    // first as the minimum. With thickness 0, start 0, end 4 and spread 8 the pair is 0.25, 0.5.
    Set(kind, kGlowMinMax, {SDF_Threshold(p.thickness + p.glowEnd, s), SDF_Threshold(p.thickness + p.glowStart, s)});
    SetColour(kind, kGlowCol, p.glowColour, p.glowAlpha);
    Set(kind, kDrawOutline, {p.outlineEnable ? 1.0 : 0.0});
    // Outline and glow distances are measured from the thickened edge, so changing the thickness
    // moves them along with the core.
    Set(kind, kOutlineThresh, {SDF_Threshold(p.thickness + p.outlineDistance, s)});
    SetColour(kind, kOutlineCol, p.outlineColour, p.outlineAlpha);
    Set(kind, kCoreThresh, {SDF_Threshold(p.thickness, s)});
    SetColour(kind, kCoreCol, p.coreColour, p.coreAlpha);
  } else if (kind == kSdfBlur) {
    // Half the softness goes to each side of the edge, which keeps the blur centred on it.
    const float h = p.dropShadowSoftness * 0.5f;
    Set(kind, kBlurMinMax, {SDF_Threshold(p.thickness + h, s), 1.0 - ((p.thickness - h) / (2.0f * s) + 0.5f)});
    SetColour(kind, kBlurCol, p.dropShadowColour, p.dropShadowAlpha);
  }
  // Kept in a global because SDF_EndDraw must restore this same stage, and clamped so that the
  // slot is a valid sampler index.
  g_stage = std::clamp(r->baseTextureSlot, 0, kSamplerStageCount - 1);
  // Both filters must be read before they are overwritten below.
  g_savedSampler[0] = RenderState().GetSamplerState(uint32_t(g_stage), SS_MAGFILTER);
  g_savedSampler[1] = RenderState().GetSamplerState(uint32_t(g_stage), SS_MINFILTER);
  RenderState().SetSamplerState(uint32_t(g_stage), SS_MAGFILTER, 1);
  RenderState().SetSamplerState(uint32_t(g_stage), SS_MINFILTER, 1);
  // Set last, so that each early return above leaves SDF_EndDraw with nothing to undo.
  g_active = kind;
}

void SDF_EndDraw() {
  if (g_active == kSdfNone) return;
  RenderState().SetSamplerState(uint32_t(g_stage), SS_MAGFILTER, g_savedSampler[0]);
  RenderState().SetSamplerState(uint32_t(g_stage), SS_MINFILTER, g_savedSampler[1]);
  // Null is the right state to return to, because a pass opens only when no script shader is
  // current.
  Shader_SetPending(nullptr);
  Shader_CommitPending();
  g_active = kSdfNone;
}

// ===========================================================================
// SDF switches of file fonts
// ===========================================================================

void CFontVD::SetSDFEnabled(bool enable) {
  if (!IsFreeType()) return;
  m_sdfEnabled = enable;
  // The layout is redone only on a real change.
  if (enable != m_cache.sdf) {
    m_cache.sdf = enable;
    GlyphCache_Layout(&m_cache);
  }
}

void CFontVD::SetSpread(int32_t spread) {
  if (!IsFreeType()) return;
  m_sdfSpread = spread;
  if (spread != m_cache.spread) {
    m_cache.spread = spread;
    // Without SDF the new spread is merely stored; SetSDFEnabled lays the cache out when it turns
    // SDF on later.
    if (m_cache.sdf) GlyphCache_Layout(&m_cache);
  }
}

// ===========================================================================
// Effect settings as structs
// ===========================================================================

namespace {

// Ties a struct member name to a field and its allowed range, so a new number needs a row here and
// a line in FontEffects_ToStruct.
struct FloatKey {
  const char* name;
  float FontEffectParams::*field;
  float lo, hi;
};
// Just under the largest float, so offsets are free in practice but an infinity still becomes
// finite.
constexpr float kUnclamped = 3.4e38f;
const FloatKey kFloatKeys[] = {
    {"thickness", &FontEffectParams::thickness, -32, 32},
    {"coreAlpha", &FontEffectParams::coreAlpha, 0, 1},
    {"glowStart", &FontEffectParams::glowStart, 0, 64},
    {"glowEnd", &FontEffectParams::glowEnd, 0, 64},
    {"glowAlpha", &FontEffectParams::glowAlpha, 0, 1},
    {"outlineDistance", &FontEffectParams::outlineDistance, 0, 64},
    {"outlineAlpha", &FontEffectParams::outlineAlpha, 0, 1},
    {"dropShadowSoftness", &FontEffectParams::dropShadowSoftness, 0, 64},
    {"dropShadowOffsetX", &FontEffectParams::dropShadowOffsetX, -kUnclamped, kUnclamped},
    {"dropShadowOffsetY", &FontEffectParams::dropShadowOffsetY, -kUnclamped, kUnclamped},
    {"dropShadowAlpha", &FontEffectParams::dropShadowAlpha, 0, 1},
};
struct ColourKey {
  const char* british;
  const char* american;
  uint32_t FontEffectParams::*field;
};
const ColourKey kColourKeys[] = {
    {"coreColour", "coreColor", &FontEffectParams::coreColour},
    {"glowColour", "glowColor", &FontEffectParams::glowColour},
    {"outlineColour", "outlineColor", &FontEffectParams::outlineColour},
    {"dropShadowColour", "dropShadowColor", &FontEffectParams::dropShadowColour},
};
struct BoolKey {
  const char* name;
  bool FontEffectParams::*field;
};
const BoolKey kBoolKeys[] = {
    {"glowEnable", &FontEffectParams::glowEnable},
    {"outlineEnable", &FontEffectParams::outlineEnable},
    {"dropShadowEnable", &FontEffectParams::dropShadowEnable},
};

}  // namespace

// Changes only the fields whose members are present, so a partial struct keeps the other settings.
// The `enabled` flag has no key and is left as it was.
void FontEffects_FromStruct(FontEffectParams* params, QZObjectBase* object) {
  if (!object) return;
  for (const FloatKey& k : kFloatKeys) {
    if (const RValue* v = object->FindMember(k.name)) {
      float f = float(RValue_ToReal(v));
      // NaN would pass through the clamp, since its comparisons are all false. Zero lies inside
      // each range of the table.
      if (f != f) f = 0.0f;
      params->*k.field = std::clamp(f, k.lo, k.hi);
    }
  }
  for (const ColourKey& k : kColourKeys) {
    const RValue* v = object->FindMember(k.british);
    // The American spelling counts only when the British one is absent.
    if (!v) v = object->FindMember(k.american);
    if (v) params->*k.field = uint32_t(RValue_ToInt64(v));
  }
  for (const BoolKey& k : kBoolKeys) {
    if (const RValue* v = object->FindMember(k.name)) params->*k.field = RValue_ToBool(v);
  }
}

// Writes British colour names only; FontEffects_FromStruct looks for those first, so the struct
// can be read back.
void FontEffects_ToStruct(const FontEffectParams& p, RValue* result) {
  // Releases whatever the result held before it is overwritten with a new struct.
  RValue_Free(result);
  RValue_NewStruct(result);
  Struct_InitGeneric(result);
  QZObjectBase* o = result->obj;
  o->AddReal("thickness", p.thickness);
  // A 32-bit colour fits a double exactly, so no bits are lost.
  o->AddReal("coreColour", p.coreColour);
  o->AddReal("coreAlpha", p.coreAlpha);
  o->AddBool("glowEnable", p.glowEnable);
  o->AddReal("glowStart", p.glowStart);
  o->AddReal("glowEnd", p.glowEnd);
  o->AddReal("glowColour", p.glowColour);
  o->AddReal("glowAlpha", p.glowAlpha);
  o->AddBool("outlineEnable", p.outlineEnable);
  o->AddReal("outlineDistance", p.outlineDistance);
  o->AddReal("outlineColour", p.outlineColour);
  o->AddReal("outlineAlpha", p.outlineAlpha);
  o->AddBool("dropShadowEnable", p.dropShadowEnable);
  o->AddReal("dropShadowSoftness", p.dropShadowSoftness);
  o->AddReal("dropShadowOffsetX", p.dropShadowOffsetX);
  o->AddReal("dropShadowOffsetY", p.dropShadowOffsetY);
  o->AddReal("dropShadowColour", p.dropShadowColour);
  o->AddReal("dropShadowAlpha", p.dropShadowAlpha);
}
