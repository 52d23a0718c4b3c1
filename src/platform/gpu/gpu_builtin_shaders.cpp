// The built-in shader programs as native code.
#include "platform/gpu/gpu_builtin_shaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Reads float/int i of a constant buffer; a missing or short buffer reads 0.
float CbFloat(const uint8_t* cb, size_t size, size_t i) {
  // Value i fills bytes i*4 to i*4+3, so a 24-byte buffer serves 0 to 5 and a partly present value
  // counts as missing.
  if (!cb || (i + 1) * 4 > size) return 0.0f;
  float f;
  // Copied rather than read through a cast pointer, which would need an aligned buffer and break
  // C++ aliasing rules.
  std::memcpy(&f, cb + i * 4, 4);
  return f;
}
// Counts in the same four-byte steps as CbFloat, so whole numbers and floats can share a buffer
// under one numbering.
int32_t CbInt(const uint8_t* cb, size_t size, size_t i) {
  if (!cb || (i + 1) * 4 > size) return 0;
  int32_t v;
  std::memcpy(&v, cb + i * 4, 4);
  return v;
}

// Row vector (x, y, z, 1) times the matrix starting at float `base`. Every
// vertex runs this: a buffer that holds the whole matrix is read in one copy,
// and only a short one goes float by float (its missing floats read 0).
void Transform(const uint8_t* cb, size_t size, size_t base, const float* p, float out[4]) {
  float m[16];
  // With base 32 the whole matrix needs (32 + 16) * 4 = 192 bytes.
  if (cb && (base + 16) * 4 <= size) {
    std::memcpy(m, cb + base * 4, sizeof m);
  } else {
    for (size_t i = 0; i < 16; i++) m[i] = CbFloat(cb, size, base + i);
  }
  // The point's fourth component is taken as 1, so the last row, the translation, is added whole.
  for (int c = 0; c < 4; c++) out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
}

// Places of the three matrices in vertex constant buffer 0, counted in floats; each takes 16, so
// they start at bytes 0, 64 and 128.
constexpr size_t kWorld = 0, kWorldView = 16, kWorldViewProj = 32;

// Shared tail of every built-in vertex shader: clip position, colour, fog.
void CommonVertex(const float* pos, const float* colour, const float* uv,
                  const GpuShaderContext& ctx, float outPos[4], float* var) {
  const uint8_t* m = ctx.vsConstants[0];
  size_t ms = ctx.vsConstantSize[0];
  Transform(m, ms, kWorldViewProj, pos, outPos);
  for (int i = 0; i < 4; i++) var[kGpuVaryingColour + i] = colour[i];
  // ColourVertex passes no texture coordinates. Zeros are written so the varyings are always set.
  var[kGpuVaryingTexcoord] = uv ? uv[0] : 0.0f;
  var[kGpuVaryingTexcoord + 1] = uv ? uv[1] : 0.0f;
  const uint8_t* mat = ctx.vsConstants[1];
  size_t mats = ctx.vsConstantSize[1];
  float fog = 0.0f;
  // Buffer 1 holds the fog switch at 1, the start depth at 2 and the scale at 3. With start 10 and
  // scale 0.1, a view depth of 15 gives 0.5. The result is not clamped here; FinishPixel does that
  // after interpolation.
  if (CbInt(mat, mats, 1) != 0) {
    float wv[4];
    Transform(m, ms, kWorldView, pos, wv);
    fog = (wv[2] - CbFloat(mat, mats, 2)) * CbFloat(mat, mats, 3);
  }
  var[kGpuVaryingFog] = fog;
}

// Inputs: POSITION, NORMAL, COLOR, TEXCOORD.
void ModelVertex(const float (*in)[4], const GpuShaderContext& ctx, float outPos[4], float* var) {
  // The normal in in[1] goes unused, but it stays in the input list, which keeps the order the
  // same as for the lit model.
  CommonVertex(in[0], in[2], in[3], ctx, outPos, var);
}

// A zero vector is left as it is, since dividing by its length would spread NaN into the colour.
void Normalise(float v[3]) {
  float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (l > 0.0f) {
    v[0] /= l;
    v[1] /= l;
    v[2] /= l;
  }
}

// Runs CommonVertex first, then overwrites only red, green and blue with the lit result; alpha,
// fog and position stay as written there.
void LitModelVertex(const float (*in)[4], const GpuShaderContext& ctx, float outPos[4], float* var) {
  CommonVertex(in[0], in[2], in[3], ctx, outPos, var);
  const uint8_t* mat = ctx.vsConstants[1];
  // With the lighting switch off, or no buffer bound, the plain vertex colour stands.
  if (CbInt(mat, ctx.vsConstantSize[1], 0) == 0) return;
  const uint8_t* m = ctx.vsConstants[0];
  size_t ms = ctx.vsConstantSize[0];
  const uint8_t* L = ctx.vsConstants[2];
  size_t ls = ctx.vsConstantSize[2];
  float n[3];
  for (int c = 0; c < 3; c++) {
    // Uses only the first three rows of the world matrix: a normal is a direction, so translation
    // must not move it. Normalise then removes the length a scale adds.
    n[c] = in[1][0] * CbFloat(m, ms, kWorld + size_t(c)) + in[1][1] * CbFloat(m, ms, kWorld + 4 + size_t(c)) +
           in[1][2] * CbFloat(m, ms, kWorld + 8 + size_t(c));
  }
  Normalise(n);
  float p[4];
  Transform(m, ms, kWorld, in[0], p);
  float light[3] = {0, 0, 0};
  for (size_t i = 0; i < 8; i++) {  // directional lights: registers 1..16
    // A register is four floats and a light takes two of them. Light 0 has its direction at floats
    // 4 to 6 and its colour at 8 to 10; light 7 starts at float 60.
    size_t r = 4 + i * 8;
    // The stored direction is the way the light travels, so a surface facing the light gives a
    // negative dot product, and the sign is turned round.
    float d = -(n[0] * CbFloat(L, ls, r) + n[1] * CbFloat(L, ls, r + 1) + n[2] * CbFloat(L, ls, r + 2));
    d = std::max(d, 0.0f);
    for (size_t c = 0; c < 3; c++) light[c] += d * CbFloat(L, ls, r + 4 + c);
  }
  for (size_t i = 0; i < 8; i++) {  // point lights: registers 17..32
    // Skips register 0 and the eight directional lights, so point light 0 starts at float 68,
    // register 17. The fourth float of its position is the range.
    size_t r = 4 + 64 + i * 8;
    float dir[3] = {p[0] - CbFloat(L, ls, r), p[1] - CbFloat(L, ls, r + 1), p[2] - CbFloat(L, ls, r + 2)};
    float dist = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    // Written as a negation so that a NaN distance is skipped too. An unused light has range 0 and
    // never passes.
    if (!(dist < CbFloat(L, ls, r + 3))) continue;
    Normalise(dir);
    // Only the angle counts: inside its range a point light does not fade with distance.
    float d = std::max(-(n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2]), 0.0f);
    for (size_t c = 0; c < 3; c++) light[c] += d * CbFloat(L, ls, r + 4 + c);
  }
  for (int c = 0; c < 3; c++) {
    // Register 0 is added after the vertex colour is applied, so it is not tinted by it. Light
    // 0.5, colour 0.8 and 0.2 in register 0 give 0.6; sums above 1 are cut to 1.
    var[kGpuVaryingColour + c] =
        std::min(light[c] * in[2][c] + CbFloat(L, ls, size_t(c)), 1.0f);
  }
}

// Inputs: POSITION, COLOR.
void ColourVertex(const float (*in)[4], const GpuShaderContext& ctx, float outPos[4], float* var) {
  CommonVertex(in[0], in[1], nullptr, ctx, outPos, var);
}

// Inputs: POSITION, COLOR, TEXCOORD.
void TextureVertex(const float (*in)[4], const GpuShaderContext& ctx, float outPos[4], float* var) {
  CommonVertex(in[0], in[1], in[2], ctx, outPos, var);
}

// Alpha test and fog, shared by both pixel shaders.
bool FinishPixel(const GpuShaderContext& ctx, const float* var, float c[4]) {
  const uint8_t* pm = ctx.psConstants[0];
  size_t ps = ctx.psConstantSize[0];
  // Only alpha strictly above the reference passes: 0.5 against 0.5 is dropped.
  if (CbInt(pm, ps, 4) != 0 && CbFloat(pm, ps, 5) >= c[3]) return false;
  if (CbInt(pm, ps, 0) != 0) {
    float f = std::min(std::max(var[kGpuVaryingFog], 0.0f), 1.0f);
    // Blends towards the fog colour and leaves alpha alone. With f 0.25, a channel at 0.8 and fog
    // at 0.4 become 0.7.
    for (size_t i = 0; i < 3; i++) c[i] = c[i] + f * (CbFloat(pm, ps, 1 + i) - c[i]);
  }
  return true;
}

// The texture in slot 0 is multiplied by the vertex colour, alpha included, so the alpha test sees
// the product.
bool TexturedPixel(const float* var, const GpuShaderContext& ctx, float out[4]) {
  float t[4];
  ctx.Sample(0, var[kGpuVaryingTexcoord], var[kGpuVaryingTexcoord + 1], t);
  for (int i = 0; i < 4; i++) out[i] = t[i] * var[kGpuVaryingColour + i];
  return FinishPixel(ctx, var, out);
}

bool UntexturedPixel(const float* var, const GpuShaderContext& ctx, float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = var[kGpuVaryingColour + i];
  return FinishPixel(ctx, var, out);
}

// The same programs in GLSL. Matrices are row-vector style: float 4r+c of a
// matrix is row r, column c, so row r is one vec4 of the buffer.
const char* const kGlslVertexCommon = R"(
vec4 transform(vec3 p, int base) {
  int r = base / 4;
  return p.x * vs0[r] + p.y * vs0[r + 1] + p.z * vs0[r + 2] + vs0[r + 3];
}
vec4 commonVertex(vec3 pos, vec4 colour, vec2 uv) {
  v_colour = colour;
  v_uv = uv;
  v_fog = 0.0;
  if (CBI(vs1, 1) != 0) v_fog = (transform(pos, 16).z - CBF(vs1, 2)) * CBF(vs1, 3);
  return transform(pos, 32);
}
)";

const std::string kGlslModel = std::string(kGlslVertexCommon) + R"(
vec4 shadeVertex() { return commonVertex(in_POSITION.xyz, in_COLOR, in_TEXCOORD.xy); }
)";

// Must stay in step with LitModelVertex. Its float offsets become registers here: float 4 + 8i is
// vs2[1 + 2i], and float 68 + 8i is vs2[17 + 2i].
const std::string kGlslLitModel = std::string(kGlslVertexCommon) + R"(
vec4 shadeVertex() {
  vec4 clip = commonVertex(in_POSITION.xyz, in_COLOR, in_TEXCOORD.xy);
  if (CBI(vs1, 0) == 0) return clip;
  vec3 n = in_NORMAL.x * vs0[0].xyz + in_NORMAL.y * vs0[1].xyz + in_NORMAL.z * vs0[2].xyz;
  float len = length(n);
  if (len > 0.0) n /= len;
  vec3 p = transform(in_POSITION.xyz, 0).xyz;
  vec3 light = vec3(0.0);
  for (int i = 0; i < 8; i++) {  // directional lights: registers 1..16
    light += max(-dot(n, vs2[1 + 2 * i].xyz), 0.0) * vs2[2 + 2 * i].xyz;
  }
  for (int i = 0; i < 8; i++) {  // point lights: registers 17..32
    vec3 dir = p - vs2[17 + 2 * i].xyz;
    float dist = length(dir);
    if (!(dist < vs2[17 + 2 * i].w)) continue;
    if (dist > 0.0) dir /= dist;
    light += max(-dot(n, dir), 0.0) * vs2[18 + 2 * i].xyz;
  }
  v_colour.rgb = min(light * in_COLOR.rgb + vs2[0].xyz, vec3(1.0));
  return clip;
}
)";

// Carries its own copy of the transform and fog code instead of kGlslVertexCommon, so a change to
// one has to be made in both. No texture coordinate input is read.
const std::string kGlslColourText = R"(
vec4 transform(vec3 p, int base) {
  int r = base / 4;
  return p.x * vs0[r] + p.y * vs0[r + 1] + p.z * vs0[r + 2] + vs0[r + 3];
}
vec4 shadeVertex() {
  v_colour = in_COLOR;
  v_uv = vec2(0.0);
  v_fog = 0.0;
  if (CBI(vs1, 1) != 0) v_fog = (transform(in_POSITION.xyz, 16).z - CBF(vs1, 2)) * CBF(vs1, 3);
  return transform(in_POSITION.xyz, 32);
}
)";

const std::string kGlslTexture = std::string(kGlslVertexCommon) + R"(
vec4 shadeVertex() { return commonVertex(in_POSITION.xyz, in_COLOR, in_TEXCOORD.xy); }
)";

// The GLSL twin of FinishPixel: ps0[0].yzw is floats 1 to 3, the fog colour.
const char* const kGlslPixelCommon = R"(
bool finishPixel(inout vec4 c) {
  if (CBI(ps0, 4) != 0 && CBF(ps0, 5) >= c.a) return false;
  if (CBI(ps0, 0) != 0) c.rgb += clamp(v_fog, 0.0, 1.0) * (ps0[0].yzw - c.rgb);
  return true;
}
)";

const std::string kGlslTextured = std::string(kGlslPixelCommon) + R"(
bool shadePixel(out vec4 c) {
  c = texture(tex0, v_uv) * v_colour;
  return finishPixel(c);
}
)";

const std::string kGlslUntextured = std::string(kGlslPixelCommon) + R"(
bool shadePixel(out vec4 c) {
  c = v_colour;
  return finishPixel(c);
}
)";

// Only the semantic and its index matter here, because CreateInputLayout matches on those two; the
// format and last field are fillers.
GpuInputElement In(const char* semantic) { return GpuInputElement{semantic, 0, GpuFormat::Unknown, 0}; }

// The order of inputs decides which in[] entry the native function reads, so list and function
// must change together. The GLSL text comes by reference from a namespace-level string, so the
// pointer taken from it stays good while the program runs.
GpuShaderProgram MakeVS(const char* name, GpuVertexFn fn, std::vector<GpuInputElement> inputs,
                        const std::string& glsl) {
  GpuShaderProgram p;
  p.name = name;
  p.glsl = glsl.c_str();
  p.vertex = fn;
  p.inputs = std::move(inputs);
  p.varyings = kGpuBuiltinVaryings;
  return p;
}

GpuShaderProgram MakePS(const char* name, GpuPixelFn fn, bool textured, const std::string& glsl) {
  GpuShaderProgram p;
  p.name = name;
  p.glsl = glsl.c_str();
  p.pixel = fn;
  p.varyings = kGpuBuiltinVaryings;
  // -1 marks a program that samples no texture.
  p.lodVarying = textured ? kGpuVaryingTexcoord : -1;
  p.builtinPixelKind = textured ? 1 : 2;
  return p;
}

}  // namespace

// The table is built on the first call and then kept, so the returned reference stays valid. Its
// order must follow the values of GpuBuiltinShader, and which must be one of the six entries, as
// the index is used directly.
const GpuShaderProgram& Gpu_BuiltinShader(GpuBuiltinShader which) {
  static const GpuShaderProgram programs[] = {
      MakeVS("model", ModelVertex, {In("POSITION"), In("NORMAL"), In("COLOR"), In("TEXCOORD")}, kGlslModel),
      MakeVS("lit model", LitModelVertex, {In("POSITION"), In("NORMAL"), In("COLOR"), In("TEXCOORD")},
             kGlslLitModel),
      MakeVS("colour", ColourVertex, {In("POSITION"), In("COLOR")}, kGlslColourText),
      MakeVS("texture", TextureVertex, {In("POSITION"), In("COLOR"), In("TEXCOORD")}, kGlslTexture),
      MakePS("textured", TexturedPixel, true, kGlslTextured),
      MakePS("untextured", UntexturedPixel, false, kGlslUntextured),
  };
  return programs[int(which)];
}
