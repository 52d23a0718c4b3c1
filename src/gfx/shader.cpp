// Shaders: the SHDR chunk, device shaders, uniforms, input layouts, the
// pending/current pair, and the native stand-ins of the distance-field font
// shaders.
#include "gfx/shader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/frame.h"
#include "gfx/light.h"
#include "gfx/matrix.h"
#include "gfx/render_state.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_format.h"
#include "platform/gpu/gpu_builtin_shaders.h"
#include "platform/gpu/gpu_standin_glsl.h"

namespace {

// Longest uniform name that lookups build with a prefix.
constexpr size_t kNameScratch = 1024;
// Largest constant buffer: 4096 registers of 16 bytes.
constexpr int32_t kMaxConstantBufferBytes = 65536;

// The position in this table is the shader id. Entries may be null where the chunk has a zero
// offset, so lookups must test the pointer.
std::vector<std::unique_ptr<ShaderRecord>> g_records;
// Records refer to these by index. Entries are only appended, and a device release empties their
// GPU objects but keeps the entries, so stored indices stay valid.
std::vector<std::unique_ptr<DeviceShader>> g_devices;
// The shader last asked for. It takes effect only when Shader_CommitPending copies it to
// g_current, which lets several requests in a row cost one switch.
ShaderRecord* g_pending = nullptr;
ShaderRecord* g_current = nullptr;
// True while the requested and the active shader differ. Uniform setters test it to commit first,
// so that a handle is applied to the shader the script just selected.
bool g_changed = false;
// The vertex batcher is handed the address of this object, so it has to outlive the commit that
// fills it.
UserShaderDraw g_draw;

// The order must match the BU_ indexes: Compile looks up name i and stores the handle in
// builtin[i], and the rest of the code reads it back by BU_ constant.
const char* const kBuiltinNames[BU_Count] = {
    "vd_Matrices", "vd_Lights_Direction", "vd_Lights_PosRange", "vd_Lights_Colour", "vd_AmbientColour",
    "vd_LightingEnabled", "vd_VS_FogEnabled", "vd_PS_FogEnabled", "vd_FogStart", "vd_RcpFogRange",
    "vd_FogColour", "vd_AlphaTestEnabled", "vd_AlphaRefValue"};

const char* const kStandInNames[3] = {"__qz_sdf_shader", "__qz_sdf_effect_shader", "__qz_sdf_blur_shader"};
// Stand-in number of a registered program (the distance-field ones are 0..2).
constexpr int kRegisteredStandIn = 3;

// Held in a function-local static, so it exists whenever the first registration comes, even from
// another static initialiser.
std::vector<std::pair<std::string, const GpuShaderProgram*>>& Registered() {
  static std::vector<std::pair<std::string, const GpuShaderProgram*>> table;
  return table;
}

// Bounds-checked reads of the data file.
struct Reader {
  const uint8_t* base;
  size_t size;
  // Failure is sticky: a bad read returns zero and clears this, so a caller can do a run of reads
  // and test once at the end. Shader_LoadChunk sets it back to true before the next record.
  bool ok = true;
  uint32_t U32(size_t at) {
    // The size test comes first so that the subtraction cannot wrap. Writing at + 4 > size instead
    // could overflow for a huge offset.
    if (at > size || size - at < 4) {
      ok = false;
      return 0;
    }
    return uint32_t(base[at]) | uint32_t(base[at + 1]) << 8 | uint32_t(base[at + 2]) << 16 |
           uint32_t(base[at + 3]) << 24;
  }
  std::string Text(size_t at) {
    // Offset 0 means no string, and an offset past the end also reads as empty; neither counts as
    // failure. Only a string with no terminator inside the data clears ok.
    if (at == 0 || at >= size) return {};
    const void* end = std::memchr(base + at, 0, size - at);
    if (!end) {
      ok = false;
      return {};
    }
    return std::string(reinterpret_cast<const char*>(base + at));
  }
};

// Returns the 1-based position in the list, ignoring case: POSITION is 1, COLOR 2, NORMAL 3. An
// unknown name is treated as 4, the TEXCOORD number. DeviceShader_GetInputLayout compares against
// these numbers, so the order is fixed.
int32_t SemanticKind(const std::string& name) {
  static const char* const kinds[] = {"POSITION", "COLOR", "NORMAL", "TEXCOORD", "BLENDWEIGHT", "BLENDINDICES",
                                      "PSIZE", "TANGENT", "BINORMAL", "TESSFACTOR", "POSITIONT", "FOG"};
  for (int i = 0; i < 12; i++) {
    if (strcasecmp(name.c_str(), kinds[i]) == 0) return i + 1;
  }
  return 4;
}

// Parses a stage blob at `at` (file offset); false when it does not fit.
bool ParseStage(Reader& f, size_t at, ShaderReflection* out) {
  // A second reader whose base is the blob, so every offset inside a stage counts from the blob's
  // start and not from the file's. The caller must already have checked that `at` lies inside the
  // file, or the size would wrap.
  Reader b{f.base + at, f.size - at};
  int32_t nBuf = int32_t(b.U32(4)), nUni = int32_t(b.U32(8)), nSam = int32_t(b.U32(12)), nIn = int32_t(b.U32(20));
  int32_t codeSize = int32_t(b.U32(24));
  uint32_t tBuf = b.U32(28), tUni = b.U32(32), tSam = b.U32(36), tIn = b.U32(44), tCode = b.U32(48);
  // Counts come from the file: refuse what cannot fit in the blob's bytes.
  auto fits = [&](int32_t n, uint32_t table, size_t entry) {
    // Dividing the remaining bytes avoids the overflow that n * entry could have. With 100 bytes,
    // a table at 40 and 20-byte entries, up to 3 entries pass. An empty table passes whatever its
    // offset is.
    return n >= 0 && (n == 0 || (table < b.size && size_t(n) <= (b.size - table) / entry));
  };
  if (!b.ok || !fits(nBuf, tBuf, 20) || !fits(nUni, tUni, 32) || !fits(nSam, tSam, 12) || !fits(nIn, tIn, 20) ||
      codeSize < 0 || tCode > b.size || size_t(codeSize) > b.size - tCode) {
    return false;
  }
  for (int32_t i = 0; i < nBuf; i++) {
    size_t e = tBuf + size_t(i) * 20;
    int32_t slot = int32_t(b.U32(e + 4)), size = int32_t(b.U32(e + 16));
    // Sizes come from the file; a constant buffer holds at most 4096 registers.
    if (size < 0 || size > kMaxConstantBufferBytes || slot < 0 || slot >= kGpuConstantSlots) return false;
    out->buffers.push_back({slot, size});
  }
  for (int32_t i = 0; i < nUni; i++) {
    size_t e = tUni + size_t(i) * 32;
    ShaderReflectionUniform u;
    // Two steps: the entry holds the offset of the name, and the name itself sits elsewhere in the
    // blob.
    u.name = b.Text(b.U32(e));
    u.buffer = int32_t(b.U32(e + 4));
    u.offset = int32_t(b.U32(e + 8));
    u.size = int32_t(b.U32(e + 12));
    u.cls = int32_t(b.U32(e + 16));
    u.columns = int32_t(b.U32(e + 20));
    u.rows = int32_t(b.U32(e + 24));
    u.elements = int32_t(b.U32(e + 28));
    out->uniforms.push_back(u);
  }
  for (int32_t i = 0; i < nSam; i++) {
    size_t e = tSam + size_t(i) * 12;
    out->samplers.push_back({b.Text(b.U32(e)), int32_t(b.U32(e + 4))});
  }
  for (int32_t i = 0; i < nIn; i++) {
    size_t e = tIn + size_t(i) * 20;
    out->inputs.push_back({SemanticKind(b.Text(b.U32(e))), int32_t(b.U32(e + 4))});
  }
  out->bytecode.assign(b.base + tCode, b.base + tCode + codeSize);
  // Catches names that ran off the end during the loops. On false, `out` may already hold part of
  // the data and must be discarded.
  return b.ok;
}

// ---- native stand-ins ------------------------------------------------------

// Pixel constants of the stand-ins (pixel slot 1), as floats.
enum SdfConst {
  kDistUV = 0, kDrawGlow = 2, kGlowMinMax = 4, kGlowCol = 8, kDrawOutline = 12, kOutlineThresh = 13,
  kOutlineCol = 16, kCoreThresh = 20, kCoreCol = 24, kBlurMinMax = 28, kBlurCol = 32, kSdfFloats = 36
};

// Reads float number i of pixel slot 1. An absent or too short buffer gives 0, which switches the
// glow and outline off instead of reading past the end.
float Cb(const GpuShaderContext& ctx, int i) {
  const uint8_t* p = ctx.psConstants[1];
  if (!p || size_t(i + 1) * 4 > ctx.psConstantSize[1]) return 0.0f;
  float f;
  std::memcpy(&f, p + 4 * i, 4);
  return f;
}

// Cubic step from 0 to 1 with flat ends. For edges 0.4 and 0.6, x = 0.5 gives t = 0.5 and a result
// of 0.5. Equal or reversed edges become a hard step at e0, which also avoids dividing by zero.
float Smooth(float e0, float e1, float x) {
  if (e1 <= e0) return x >= e0 ? 1.0f : 0.0f;
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Half-width of the edge in distance units. Without screen-space derivatives
// the distance-per-pixel uniform stands in for them.
float EdgeWidth(const GpuShaderContext& ctx) {
  float w = std::fabs(Cb(ctx, kDistUV));
  // A zero or missing uniform gives 0.1. Other values are held in range: 0.001 rises to 0.005 and
  // 2 drops to 0.5.
  return w > 0.0f ? std::clamp(w, 0.005f, 0.5f) : 0.1f;
}

// The distance is the alpha channel of the texture at slot 0; its colour channels are ignored.
float Distance(const float* var, const GpuShaderContext& ctx) {
  float t[4];
  ctx.Sample(0, var[kGpuVaryingTexcoord], var[kGpuVaryingTexcoord + 1], t);
  return t[3];
}

// The glyph edge lies at distance 0.5, where coverage is one half. The vertex colour passes
// through and only its alpha is scaled.
bool SdfPlain(const float* var, const GpuShaderContext& ctx, float out[4]) {
  float d = Distance(var, ctx), w = EdgeWidth(ctx);
  for (int i = 0; i < 3; i++) out[i] = var[kGpuVaryingColour + i];
  out[3] = var[kGpuVaryingColour + 3] * Smooth(0.5f - w, 0.5f + w, d);
  return true;
}

// Layers a colour with coverage a over out (straight alpha).
void Over(float out[4], const float* c, float a) {
  // Two layers of alpha 0.5 give 0.5 + 0.5 * 0.5 = 0.75. The colour is then weighted 0.5 to 0.25
  // and divided by 0.75, because the output is not premultiplied. At zero total alpha the division
  // is skipped and the colour stays.
  float na = a + out[3] * (1.0f - a);
  if (na > 0.0f) {
    for (int i = 0; i < 3; i++) out[i] = (c[i] * a + out[i] * out[3] * (1.0f - a)) / na;
  }
  out[3] = na;
}

// Builds the pixel from back to front: glow, then outline, then core. Over puts each new layer on
// top of the result so far, so changing the order would hide the core. Glow and outline keep their
// own colours, while the core is tinted by the vertex colour.
bool SdfEffect(const float* var, const GpuShaderContext& ctx, float out[4]) {
  float d = Distance(var, ctx), w = EdgeWidth(ctx);
  out[0] = out[1] = out[2] = out[3] = 0.0f;
  if (Cb(ctx, kDrawGlow) != 0.0f) {
    float c[4] = {Cb(ctx, kGlowCol), Cb(ctx, kGlowCol + 1), Cb(ctx, kGlowCol + 2), Cb(ctx, kGlowCol + 3)};
    Over(out, c, c[3] * Smooth(Cb(ctx, kGlowMinMax), Cb(ctx, kGlowMinMax + 1), d));
  }
  if (Cb(ctx, kDrawOutline) != 0.0f) {
    float t = Cb(ctx, kOutlineThresh);
    float c[4] = {Cb(ctx, kOutlineCol), Cb(ctx, kOutlineCol + 1), Cb(ctx, kOutlineCol + 2), Cb(ctx, kOutlineCol + 3)};
    Over(out, c, c[3] * Smooth(t - w, t + w, d));
  }
  float t = Cb(ctx, kCoreThresh);
  float c[4];
  for (int i = 0; i < 4; i++) c[i] = Cb(ctx, kCoreCol + i) * var[kGpuVaryingColour + i];
  Over(out, c, c[3] * Smooth(t - w, t + w, d));
  return true;
}

// A single soft layer between two distances. Only the alpha of the vertex colour is used; the RGB
// comes from the uniform.
bool SdfBlur(const float* var, const GpuShaderContext& ctx, float out[4]) {
  float d = Distance(var, ctx);
  for (int i = 0; i < 3; i++) out[i] = Cb(ctx, kBlurCol + i);
  out[3] = Cb(ctx, kBlurCol + 3) * var[kGpuVaryingColour + 3] * Smooth(Cb(ctx, kBlurMinMax), Cb(ctx, kBlurMinMax + 1), d);
  return true;
}

// The table is built once, on first use, and lives until exit, so device shaders can keep plain
// pointers into it. `which` must be 0 to 2.
const GpuShaderProgram& StandInPixel(int which) {
  static const std::array<GpuShaderProgram, 3> programs = [] {
    std::array<GpuShaderProgram, 3> p;
    GpuPixelFn fns[3] = {SdfPlain, SdfEffect, SdfBlur};
    const char* names[3] = {"sdf plain", "sdf effect", "sdf blur"};
    for (int i = 0; i < 3; i++) {
      p[i].name = names[i];
      p[i].pixel = fns[i];
      p[i].varyings = kGpuBuiltinVaryings;
      p[i].lodVarying = kGpuVaryingTexcoord;
      p[i].glsl = kGpuSdfStandInGlsl[i];
    }
    return p;
  }();
  return programs[which];
}

// Reads a uniform of the device shader's CPU copies as floats (ints are
// converted), by script name; missing uniforms read as zeros.
void ReadUniform(DeviceShader* d, const ShaderRecord* r, const char* name, float* out, int n, bool isInt) {
  int32_t h = Shader_GetUniformHandle(r, name);
  for (int i = 0; i < n; i++) out[i] = 0.0f;
  if (h < 0) return;
  const DeviceShaderUniform& u = d->uniforms[size_t(h)];
  const DeviceShaderBuffer& b = d->buffers[size_t(u.buffer)];
  // Stops at the end of the CPU copy and at the uniform's own size, so a uniform shorter than n
  // leaves the remaining outputs at zero and does not pick up its neighbour's bytes.
  for (int i = 0; i < n && size_t(u.offset) + size_t(i + 1) * 4 <= b.cpu.size() && (i + 1) * 4 <= std::max(u.size, 4); i++) {
    if (isInt) {
      int32_t v;
      std::memcpy(&v, &b.cpu[size_t(u.offset) + size_t(i) * 4], 4);
      out[i] = float(v);
    } else {
      std::memcpy(&out[i], &b.cpu[size_t(u.offset) + size_t(i) * 4], 4);
    }
  }
}

// Runs at creation and again after a device restore. Without a device it does nothing, and the
// shader keeps its CPU-side data until a restore calls this again.
void MakeDeviceObjects(DeviceShader* d) {
  GpuDevice* dev = GR_D3D_Device;
  if (!dev) return;
  dev->CreateShader(*d->vsProgram, &d->vs);
  dev->CreateShader(*d->psProgram, &d->ps);
  for (DeviceShaderBuffer& b : d->buffers) {
    GpuBufferDesc desc;
    desc.byteWidth = uint32_t(std::max(b.size, 1));
    desc.bindFlags = kGpuBindConstantBuffer;
    GR_D3D_CheckHR(dev->CreateBuffer(desc, nullptr, &b.buffer), "GR_D3D_Device->CreateBuffer", __FILE__, __LINE__);
    // The new GPU buffer has no contents yet, so the CPU copy must be uploaded at the next bind.
    // This is how uniform values survive a device loss.
    b.dirty = true;
  }
  GpuBufferDesc desc;
  desc.bindFlags = kGpuBindConstantBuffer;
  // Three 4x4 float matrices of 64 bytes each: world, world-view and world-view-projection, as
  // filled in DeviceShader_BindConstantBuffers.
  desc.byteWidth = 192;
  dev->CreateBuffer(desc, nullptr, &d->nativeMatrices);
  desc.byteWidth = kSdfFloats * 4;
  dev->CreateBuffer(desc, nullptr, &d->nativePixel);
}

// Returns the device shader index, -1 when the vertex stage cannot run here.
int32_t DeviceShader_Create(const std::string& name, ShaderReflection vertex, ShaderReflection pixel) {
  int standIn = -1;
  const GpuShaderProgram* pixelProgram = nullptr;
  for (int i = 0; i < 3; i++) {
    if (name == kStandInNames[i]) {
      standIn = i;
      pixelProgram = &StandInPixel(i);
    }
  }
  // Runs after the built-in names, so a registered program with the same name takes precedence
  // over a distance-field one.
  for (const auto& [registered, program] : Registered()) {
    if (registered == name) {
      standIn = kRegisteredStandIn;
      pixelProgram = program;
    }
  }
  if (standIn < 0) return -1;  // compiled bytecode cannot run on this device
  auto d = std::make_unique<DeviceShader>();
  d->standIn = standIn;
  // Whatever the file's vertex stage holds, the built-in textured vertex shader runs. The file's
  // reflection data still supplies the uniforms, samplers and inputs.
  d->vsProgram = &Gpu_BuiltinShader(GpuBuiltinShader::TextureVS);
  d->psProgram = pixelProgram;
  // Vertex buffers go first and pixel buffers behind them, in one list. The pixel uniforms' buffer
  // numbers are shifted by the vertex count below to match: with 2 vertex buffers, pixel buffer 0
  // becomes index 2.
  for (const auto& b : vertex.buffers) d->buffers.push_back({b.slot, b.size, false, std::vector<uint8_t>(size_t(std::max(b.size, 0))), nullptr, true});
  for (const auto& b : pixel.buffers) d->buffers.push_back({b.slot, b.size, true, std::vector<uint8_t>(size_t(std::max(b.size, 0))), nullptr, true});
  for (const auto& s : vertex.samplers) d->samplers.push_back({s.name, s.slot, false});
  for (const auto& s : pixel.samplers) d->samplers.push_back({s.name, s.slot, true});
  auto addUniforms = [&](const ShaderReflection& r, int32_t shift) {
    for (const auto& u : r.uniforms) {
      int32_t index = u.buffer + shift;
      // A uniform without a valid buffer is dropped. Handles are positions in the filtered list,
      // so they need not equal the position in the file.
      if (u.buffer < 0 || size_t(index) >= d->buffers.size()) continue;
      // A uniform reaching past its buffer's copy would write outside it.
      if (u.offset < 0 || u.size < 0 || size_t(u.offset) + size_t(u.size) > d->buffers[size_t(index)].cpu.size()) continue;
      d->uniforms.push_back({u.name, index, u.offset, u.size, u.cls, u.columns, u.rows, u.elements});
    }
  };
  addUniforms(vertex, 0);
  addUniforms(pixel, int32_t(vertex.buffers.size()));
  // Copied before the move two lines below, which empties `vertex`.
  d->inputs = vertex.inputs;
  d->vertex = std::move(vertex);
  d->pixel = std::move(pixel);
  MakeDeviceObjects(d.get());
  g_devices.push_back(std::move(d));
  return int32_t(g_devices.size() - 1);
}

// Ends in one of two states: either deviceShader, the base texture slot and the builtin handles
// are set, or hasError is set with a text. The record stays in the table either way, and the error
// is raised only when the shader is committed.
void Compile(ShaderRecord* r, bool haveVertex, bool havePixel, const std::string& vertexError,
             const std::string& pixelError, ShaderReflection vertex, ShaderReflection pixel) {
  if (haveVertex && havePixel) {
    int32_t d = DeviceShader_Create(r->name, std::move(vertex), std::move(pixel));
    if (d == -1) {
      g_pDebugConsole->Output("Shader \"%s\" is compiled for another device and cannot run here\n", r->name.c_str());
      r->hasError = true;
      r->error = "Vertex shader not compatible with this device";
      r->errorIsPixel = false;
      return;
    }
    r->deviceShader = d;
  } else {
    if (!vertexError.empty() || !pixelError.empty()) {
      r->hasError = true;
      // When both stages report an error the vertex one wins, and errorIsPixel is false
      // accordingly.
      r->error = !vertexError.empty() ? vertexError : pixelError;
      r->errorIsPixel = vertexError.empty();
    } else {
      r->hasError = true;
      g_pDebugConsole->Output("Invalid shader (is it marked as incompatible type for this target?) \"%s\":\n",
                              r->name.c_str());
      r->error = "Invalid shader";
    }
    return;
  }
  r->baseTextureSlot = Shader_GetSamplerSlot(r, "vd_BaseTexture");
  // A builtin the shader does not declare gets -1, and Shader_CommitPending skips those.
  for (int i = 0; i < BU_Count; i++) r->builtin[i] = Shader_GetUniformHandle(r, kBuiltinNames[i]);
}

// Called with the five matrices when they change and once from the commit. It copies them into one
// block of 80 floats, since the shader declares them as a single array.
void UploadMatricesHook(const Matrix4* five) {
  if (!g_current || g_current->builtin[BU_Matrices] < 0) return;
  float m[80];
  for (int i = 0; i < 5; i++) std::memcpy(m + 16 * i, five[i].m, 64);
  Shader_SetUniformMatrices(g_current->builtin[BU_Matrices], 5, m);
}

// Uploads as late as the draw itself, so several uniform writes between two draws cause one update
// per changed buffer.
void BindForDraw() {
  if (!g_current) return;
  DeviceShader* d = Shader_Device(g_current);
  if (d) DeviceShader_BindConstantBuffers(d);
}

GpuInputLayout* LayoutForDraw(uint32_t format) {
  DeviceShader* d = g_current ? Shader_Device(g_current) : nullptr;
  return d ? DeviceShader_GetInputLayout(d, format) : nullptr;
}

}  // namespace

bool Shader_LoadChunk(const uint8_t* file, size_t fileSize, const uint8_t* chunk, size_t chunkSize) {
  // The raw pointers must be cleared together with the table, as they point at records that are
  // destroyed here.
  g_records.clear();
  g_pending = g_current = nullptr;
  g_changed = false;
  Reader f{file, fileSize};
  Reader c{chunk, chunkSize};
  uint32_t count = c.U32(0);
  // The check on ok comes first: it guarantees at least 4 bytes, so chunkSize - 4 cannot wrap. A
  // count that does not fit leaves the table empty, yet the call still returns true.
  if (!c.ok || count > (chunkSize - 4) / 4) return true;
  g_records.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = c.U32(4 + size_t(i) * 4);
    // A zero offset marks an unused id. The slot stays null so that later shaders keep their
    // numbers.
    if (at == 0) continue;
    auto r = std::make_unique<ShaderRecord>();
    std::fill(std::begin(r->builtin), std::end(r->builtin), -1);
    r->index = int32_t(i);
    r->name = f.Text(f.U32(at));
    r->kind = int32_t(f.U32(at + 4) & 0x7FFFFFFF);
    uint32_t vs = f.U32(at + 32), ps = f.U32(at + 36);
    int32_t n = int32_t(f.U32(at + 40));
    // A damaged attribute list costs only the attributes. The flag is reset so that the stages of
    // this record can still be tried.
    if (!f.ok || n < 0 || size_t(n) > (fileSize - at) / 4) {
      f.ok = true;
      n = 0;
    }
    for (int32_t k = 0; k < n; k++) r->attributes.push_back(f.Text(f.U32(at + 44 + size_t(k) * 4)));
    ShaderReflection vr, pr;
    bool both = vs != 0 && ps != 0;
    bool parsed = both && vs < fileSize && ps < fileSize && ParseStage(f, vs, &vr) && ParseStage(f, ps, &pr);
    if (both && !parsed) {
      // Stage blobs that do not fit their own counts are damage.
      r->hasError = true;
      r->error = "Invalid shader";
    } else {
      // With exactly one stage offset present, that offset leads to the text of an error message
      // instead of a blob. With neither, both texts are empty and Compile reports an invalid
      // shader.
      Compile(r.get(), both, both, vs != 0 && ps == 0 ? f.Text(vs) : std::string(),
              ps != 0 && vs == 0 ? f.Text(ps) : std::string(), std::move(vr), std::move(pr));
    }
    f.ok = true;
    g_records[i] = std::move(r);
  }
  return true;
}

ShaderRecord* Shader_Get(int32_t id) {
  return id >= 0 && size_t(id) < g_records.size() ? g_records[size_t(id)].get() : nullptr;
}
bool Shader_Exists(int32_t id) { return Shader_Get(id) != nullptr; }
int32_t Shader_Count() { return int32_t(g_records.size()); }

int32_t Shader_FindByName(const char* name) {
  for (size_t i = 0; i < g_records.size(); i++) {
    if (g_records[i] && g_records[i]->name == name) return int32_t(i);
  }
  return -1;
}

const char* Shader_GetName(int32_t id) {
  ShaderRecord* r = Shader_Get(id);
  return r ? r->name.c_str() : "<undefined>";
}

// The one step from a record to its device shader. Null covers a null record, one that failed to
// compile and an index out of range, so callers test only the result.
DeviceShader* Shader_Device(const ShaderRecord* r) {
  if (!r || r->deviceShader < 0 || size_t(r->deviceShader) >= g_devices.size()) return nullptr;
  return g_devices[size_t(r->deviceShader)].get();
}

// Returns the position in the uniform list, or -1. A declared name with one leading underscore
// also matches, so asking for "colour" finds "_colour". The first match in list order wins, even
// if an exact match comes later.
int32_t Shader_GetUniformHandle(const ShaderRecord* r, const char* name) {
  DeviceShader* d = Shader_Device(r);
  if (!d || !name) return -1;
  size_t len = std::strlen(name);
  bool underscoredFits = len + 2 <= kNameScratch;
  for (size_t i = 0; i < d->uniforms.size(); i++) {
    const std::string& n = d->uniforms[i].name;
    if (n == name) return int32_t(i);
    if (underscoredFits && n.size() == len + 1 && n[0] == '_' && n.compare(1, len, name) == 0) return int32_t(i);
  }
  return -1;
}

int32_t Shader_GetSamplerSlot(const ShaderRecord* r, const char* name) {
  DeviceShader* d = Shader_Device(r);
  if (!d || !name) return -1;
  // Accepts the bare name or the prefixed one: "mask" also finds "sampler__mask". The result is
  // the texture slot, not a position in the list.
  std::string prefixed = std::string("sampler__") + name;
  for (const DeviceShaderSampler& s : d->samplers) {
    if (s.name == name || (prefixed.size() < kNameScratch && s.name == prefixed)) return s.slot;
  }
  return -1;
}

// Writes to the CPU copy only and marks the buffer dirty; the GPU sees it at the next bind. Three
// layouts are handled: arrays with padded elements, matrices that need transposing, and plain
// bytes. The handle must be valid, as WritableCurrent ensures.
void DeviceShader_WriteUniform(DeviceShader* d, int32_t handle, const void* data, size_t bytes) {
  DeviceShaderUniform& u = d->uniforms[size_t(handle)];
  std::vector<uint8_t>& cpu = d->buffers[size_t(u.buffer)].cpu;
  uint8_t* dst = cpu.data() + u.offset;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  size_t S = size_t(u.size);
  // Constant buffers start each array element on a 16-byte register, while the caller's values are
  // packed tightly. Four-column elements already fill a register and need no spreading.
  if (u.columns != 4 && u.elements != 0 && u.rows == 1) {
    size_t elem = size_t(std::max(u.columns, 1)) * 4;
    size_t n = bytes / elem;
    if (n == 0) {
      g_pReleaseConsole->Output("Trying to set too little data for shader uniform %s...\n", u.name.c_str());
      return;
    }
    // The last element takes only its own bytes, not a full register. A float array of 4 has S = 3
    // * 16 + 4 = 52: n = 4 compares 68 with 68 and passes, n = 5 compares 68 with 84 and is
    // refused.
    if (S + 16 < 16 * n + elem) {
      g_pReleaseConsole->Output("Trying to set too much data for shader uniform %s...\n", u.name.c_str());
      return;
    }
    for (size_t i = 0; i < n; i++) std::memcpy(dst + 16 * i, src + elem * i, elem);
    // Bytes that do not fill a whole element go to the start of the next register, if they fit.
    // For 3-column elements, 16 bytes give one element and 4 bytes left over, written at offset
    // 16.
    size_t rest = bytes - n * elem;
    if (rest > 0 && 16 * n + rest <= S) std::memcpy(dst + 16 * n, src + n * elem, rest);
  } else if (g_current && g_current->kind == 1 && u.cls == 5 && u.columns == u.rows &&
             (u.columns == 4 || u.columns == 3 || u.columns == 2)) {
    int k = u.columns;
    size_t in = size_t(k) * size_t(k) * 4, out = size_t(k) * 16;
    // Whole matrices only, bounded by both the source and the uniform, so surplus matrices are
    // ignored.
    for (size_t m = 0; (m + 1) * in <= bytes && (m + 1) * out <= S; m++) {
      float v[16];
      std::memcpy(v, src + m * in, in);
      for (int r = 0; r < k; r++) {
        float reg[4] = {0, 0, 0, 0};
        // Register r collects component r of each input vector, which transposes the matrix. For k
        // = 2, the values 0 to 3 become registers (0, 2, 0, 0) and (1, 3, 0, 0).
        for (int c = 0; c < k; c++) reg[c] = v[c * k + r];
        std::memcpy(dst + m * out + size_t(r) * 16, reg, size_t(k == 4 ? 16 : 16));
      }
    }
  } else {
    // Surplus bytes are cut off without a message, and a short input leaves the rest of the
    // uniform as it was.
    std::memcpy(dst, src, std::min(bytes, S));
  }
  d->buffers[size_t(u.buffer)].dirty = true;
}

// Shared entry of the uniform setters. It commits a waiting shader first, then checks the handle
// against the shader now active. A non-null result means the handle is in range, so callers index
// uniforms without another test.
static DeviceShader* WritableCurrent(int32_t handle) {
  if (g_changed) Shader_CommitPending();
  DeviceShader* d = g_current ? Shader_Device(g_current) : nullptr;
  if (handle < 0 || !d || size_t(handle) >= d->uniforms.size()) return nullptr;
  return d;
}

bool Shader_SetUniformF(int32_t handle, int count, const double* values) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return false;
  float f[4];
  count = std::clamp(count, 0, 4);
  for (int i = 0; i < count; i++) f[i] = float(values[i]);
  DeviceShader_WriteUniform(d, handle, f, size_t(count) * 4);
  return true;
}

bool Shader_SetUniformI(int32_t handle, int count, const double* values) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return false;
  int32_t v[4];
  count = std::clamp(count, 0, 4);
  // The fraction is cut off, not rounded: 2.9 is stored as 2.
  for (int i = 0; i < count; i++) v[i] = int32_t(values[i]);
  DeviceShader_WriteUniform(d, handle, v, size_t(count) * 4);
  return true;
}

namespace {

void SetUniformValues(int32_t argc, RValue* args, bool integers) {
  // Vertices already batched must be drawn with the old uniform values, so they go out before the
  // write.
  VertexBuilder_Flush();
  if (Shader_PendingChanged()) Shader_CommitPending();
  if (argc < 2 || args == nullptr) return;
  int32_t handle = Arg_GetInt32(args, 0);
  // At most four values are used. Argument 0 is the handle, so five arguments give four values and
  // further ones are ignored.
  int n = std::min(argc - 1, 4);
  double values[4];
  for (int i = 0; i < n; i++) values[i] = Arg_GetReal(args, i + 1);
  if (integers) Shader_SetUniformI(handle, n, values);
  else Shader_SetUniformF(handle, n, values);
}

}  // namespace

void Shader_SetUniformFValues(int32_t argc, RValue* args) { SetUniformValues(argc, args, false); }
void Shader_SetUniformIValues(int32_t argc, RValue* args) { SetUniformValues(argc, args, true); }

bool Shader_SetUniformFArray(int32_t handle, int count, const float* values) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return false;
  const DeviceShaderUniform& u = d->uniforms[size_t(handle)];
  // The capacity is counted in single numbers: 5 elements of 1 row and 3 columns take up to 15.
  // The products are 64-bit because the factors come from the file. Zero elements means no array
  // and counts as one.
  if (int64_t(count) > int64_t(u.rows) * int64_t(u.columns) * int64_t(std::max(u.elements, 1))) {
    Error_Raise("shader_set_uniform_f_array: Array too large for shader");
    return false;
  }
  DeviceShader_WriteUniform(d, handle, values, size_t(std::max(count, 0)) * 4);
  return true;
}

bool Shader_SetUniformIArray(int32_t handle, int count, const int32_t* values) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return false;
  const DeviceShaderUniform& u = d->uniforms[size_t(handle)];
  if (int64_t(count) > int64_t(u.rows) * int64_t(u.columns) * int64_t(std::max(u.elements, 1))) {
    Error_Raise("shader_set_uniform_i_array: Array too large for shader");
    return false;
  }
  DeviceShader_WriteUniform(d, handle, values, size_t(std::max(count, 0)) * 4);
  return true;
}

// Each matrix is 16 floats. There is no capacity test here; DeviceShader_WriteUniform limits what
// is stored.
bool Shader_SetUniformMatrices(int32_t handle, int count, const float* matrices) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return false;
  DeviceShader_WriteUniform(d, handle, matrices, size_t(std::max(count, 0)) * 64);
  return true;
}

void DeviceShader_BindConstantBuffers(DeviceShader* d) {
  GpuDevice* dev = GR_D3D_Device;
  if (!dev) return;
  for (DeviceShaderBuffer& b : d->buffers) {
    if (!b.buffer) continue;
    if (b.dirty) {
      dev->UpdateBuffer(b.buffer.get(), nullptr, b.cpu.data());
      b.dirty = false;
    }
    if (b.pixel) dev->PSSetConstantBuffer(b.slot, b.buffer.get());
    else dev->VSSetConstantBuffer(b.slot, b.buffer.get());
  }
  // The native stand-ins read fixed layouts: the matrices at vertex slot 0
  // and the distance-field values at pixel slot 1, gathered by name.
  if (d->standIn >= 0 && d->nativeMatrices && d->nativePixel && g_current) {
    // This has to come after the loop above, because it replaces what the loop bound at vertex
    // slots 0 and 1. The matrices are read anew on each bind, so the built-in vertex shader sees
    // the present transform.
    float m[48];
    std::memcpy(m, GR_GetMatrixPtr(MATRIX_WORLD)->m, 64);
    std::memcpy(m + 16, GR_GetMatrixPtr(MATRIX_WORLD_VIEW)->m, 64);
    std::memcpy(m + 32, GR_GetMatrixPtr(MATRIX_WORLD_VIEW_PROJECTION)->m, 64);
    dev->UpdateBuffer(d->nativeMatrices.get(), nullptr, m);
    dev->VSSetConstantBuffer(0, d->nativeMatrices.get());
    dev->VSSetConstantBuffer(1, nullptr);
    // A registered program reads the shader's own pixel buffers.
    if (d->standIn == kRegisteredStandIn) return;
    // Starts at zero, so a value the shader does not declare reads as zero in the pixel functions.
    // The flags are integers in the shader and are converted to floats to fit the one float array.
    float p[kSdfFloats] = {};
    ReadUniform(d, g_current, "vd_SDF_Dist_UV", p + kDistUV, 2, false);
    ReadUniform(d, g_current, "vd_SDF_DrawGlow", p + kDrawGlow, 1, true);
    ReadUniform(d, g_current, "vd_SDF_Glow_MinMax", p + kGlowMinMax, 2, false);
    ReadUniform(d, g_current, "vd_SDF_Glow_Col", p + kGlowCol, 4, false);
    ReadUniform(d, g_current, "vd_SDF_DrawOutline", p + kDrawOutline, 1, true);
    ReadUniform(d, g_current, "vd_SDF_Outline_Thresh", p + kOutlineThresh, 1, false);
    ReadUniform(d, g_current, "vd_SDF_Outline_Col", p + kOutlineCol, 4, false);
    ReadUniform(d, g_current, "vd_SDF_Core_Thresh", p + kCoreThresh, 1, false);
    ReadUniform(d, g_current, "vd_SDF_Core_Col", p + kCoreCol, 4, false);
    ReadUniform(d, g_current, "vd_SDF_Blur_MinMax", p + kBlurMinMax, 2, false);
    ReadUniform(d, g_current, "vd_SDF_Blur_Col", p + kBlurCol, 4, false);
    dev->UpdateBuffer(d->nativePixel.get(), nullptr, p);
    dev->PSSetConstantBuffer(1, d->nativePixel.get());
  }
}

// One layout per vertex format, built on first use. The last hit is tested first because
// successive draws tend to share a format. The cache keeps ownership, so the returned pointer is
// valid until the device release clears the list.
GpuInputLayout* DeviceShader_GetInputLayout(DeviceShader* d, uint32_t format) {
  if (d->lastLayout >= 0 && d->layouts[size_t(d->lastLayout)].first == format) {
    return d->layouts[size_t(d->lastLayout)].second.get();
  }
  for (size_t i = 0; i < d->layouts.size(); i++) {
    if (d->layouts[i].first == format) {
      d->lastLayout = int(i);
      return d->layouts[i].second.get();
    }
  }
  std::vector<GpuInputElement> descs;
  for (auto [kind, index] : d->inputs) {
    if (format & kVertexFormatIdBit) {
      VertexFormat* f = VertexFormat_Find(int32_t(format));
      if (!f) continue;
      for (size_t e = 0; e < f->elements.size(); e++) {
        // elements and elementDescs are read in parallel: entry e of one describes the same field
        // as entry e of the other. Usage and index must both match, and the first match is taken.
        if (int32_t(f->elements[e].usage) == kind && int32_t(f->elementDescs[e].semanticIndex) == index) {
          descs.push_back(f->elementDescs[e]);
          break;
        }
      }
    } else if (format == 16) {
      if (kind == 1) descs.push_back({"POSITION", 0, GpuFormat::RGB32F, 0});
      if (kind == 2) descs.push_back({"COLOR", 0, GpuFormat::RGBA8, 12});
    } else if (format == 24) {
      if (kind == 4) descs.push_back({"TEXCOORD", 0, GpuFormat::RG32F, 0});
      if (kind == 2) descs.push_back({"COLOR", 0, GpuFormat::RGBA8, 8});
      if (kind == 1) descs.push_back({"POSITION", 0, GpuFormat::RGB32F, 12});
    } else if (format == 36) {
      if (kind == 1) descs.push_back({"POSITION", 0, GpuFormat::RGB32F, 0});
      if (kind == 3) descs.push_back({"NORMAL", 0, GpuFormat::RGB32F, 12});
      if (kind == 2) descs.push_back({"COLOR", 0, GpuFormat::RGBA8, 24});
      if (kind == 4) descs.push_back({"TEXCOORD", 0, GpuFormat::RG32F, 28});
    }
  }
  std::shared_ptr<GpuInputLayout> layout;
  if (!descs.empty() && d->vs && GR_D3D_Device) {
    if (Gpu_Failed(GR_D3D_Device->CreateInputLayout(descs.data(), int(descs.size()), *d->vs, &layout))) {
      g_pDebugConsole->Output("Could not generate input layout (is there a mismatch between your shader and vertex format?)\n");
      layout.reset();
    }
  }
  // A failed layout is stored too, as null, so the message above does not repeat for every draw
  // with that format.
  d->layouts.emplace_back(format, layout);
  d->lastLayout = int(d->layouts.size() - 1);
  return layout.get();
}

void Shader_SetPending(ShaderRecord* r) {
  if (r == g_pending) return;
  g_pending = r;
  // Compared with the active shader, so selecting another shader and then the original again
  // cancels the switch.
  g_changed = g_pending != g_current;
}

void Shader_CommitPending() {
  // Must precede the change of g_current: the draw callbacks read g_current, so batched vertices
  // would otherwise be drawn with the new shader's constants and layout.
  VertexBuilder_Flush();
  g_current = g_pending;
  // Has to be cleared before the setters below run. They go through WritableCurrent, which would
  // call this function again while the flag is set.
  g_changed = false;
  if (g_current && g_current->hasError) {
    Error_RaiseText(g_current->error.c_str());
  }
  DeviceShader* d = g_current ? Shader_Device(g_current) : nullptr;
  if (!g_current) {
    // With no shader both hooks are removed, so drawing and matrix changes return to the path
    // without a user shader.
    VertexBuilder_SetUserShader(nullptr);
    GR_SetMatrixUploadHook(nullptr);
    return;
  }
  g_draw = UserShaderDraw{};
  g_draw.vertexShader = d ? d->vs.get() : nullptr;
  g_draw.pixelShader = d ? d->ps.get() : nullptr;
  // A shader without a base texture sampler has slot -1, which becomes stage 0.
  g_draw.baseTextureStage = std::max(g_current->baseTextureSlot, 0);
  g_draw.bindConstants = BindForDraw;
  g_draw.inputLayout = LayoutForDraw;
  VertexBuilder_SetUserShader(&g_draw);
  GR_SetMatrixUploadHook(UploadMatricesHook);
  if (!d) return;
  const int32_t* h = g_current->builtin;
  const Matrix4* five = GR_GetMatrixPtr(0);
  // The hook otherwise runs only on later matrix changes, so the matrices already in force are
  // handed over here.
  UploadMatricesHook(five);
  // User shaders see the script light table; its ambient alpha is the
  // colour's own top byte.
  const LightTable& L = Lights();
  float ambient[4];
  // The lowest byte is the first component: 0xFF804020 gives about 0.125, 0.251, 0.502 and 1.0.
  for (int c = 0; c < 4; c++) ambient[c] = float((L.ambient >> (8 * c)) & 0xFF) / 255.0f;
  if (h[BU_AmbientColour] >= 0) Shader_SetUniformFArray(h[BU_AmbientColour], 4, ambient);
  float dirs[32], cols[32], pos[32];
  for (int i = 0; i < 8; i++) {
    for (int c = 0; c < 4; c++) {
      dirs[i * 4 + c] = L.direction[i][c];
      pos[i * 4 + c] = L.position[i][c];
      cols[i * 4 + c] = L.colour[i][c];
    }
    // A disabled light gets 0 as its fourth component in both the direction and position tables.
    // Its colour is passed on unchanged.
    dirs[i * 4 + 3] *= L.enabled[i];
    pos[i * 4 + 3] *= L.enabled[i];
  }
  if (h[BU_LightsDirection] >= 0) Shader_SetUniformFArray(h[BU_LightsDirection], 32, dirs);
  if (h[BU_LightsColour] >= 0) Shader_SetUniformFArray(h[BU_LightsColour], 32, cols);
  if (h[BU_LightsPosRange] >= 0) Shader_SetUniformFArray(h[BU_LightsPosRange], 32, pos);
  const RenderStateManager& rs = RenderState();
  auto setI = [&](int which, int32_t v) {
    if (h[which] >= 0) Shader_SetUniformIArray(h[which], 1, &v);
  };
  auto setF = [&](int which, float v) {
    if (h[which] >= 0) Shader_SetUniformFArray(h[which], 1, &v);
  };
  auto bitsToFloat = [](uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  setI(BU_LightingEnabled, L.lightingEnabled);
  setI(BU_VSFogEnabled, rs.GetState(RS_FOGENABLE) != 0);
  setI(BU_PSFogEnabled, rs.GetState(RS_FOGENABLE) != 0);
  // The fog distances are stored as float bits in integer states, so they are copied bit by bit
  // and not converted.
  float start = bitsToFloat(rs.GetState(RS_FOGSTART)), end = bitsToFloat(rs.GetState(RS_FOGEND));
  setF(BU_FogStart, start);
  // Start 100 and end 300 give 1 / 200 = 0.005. An empty or reversed range gives 1, which avoids a
  // division by zero.
  setF(BU_RcpFogRange, end - start > 0 ? 1.0f / (end - start) : 1.0f);
  uint32_t fc = rs.GetState(RS_FOGCOLOR);
  float fog[4] = {float(fc & 0xFF) / 255, float((fc >> 8) & 0xFF) / 255, float((fc >> 16) & 0xFF) / 255,
                  float(fc >> 24) / 255};
  if (h[BU_FogColour] >= 0) Shader_SetUniformFArray(h[BU_FogColour], 4, fog);
  setI(BU_AlphaTestEnabled, int32_t(rs.GetState(RS_ALPHATESTENABLE)));
  setF(BU_AlphaRefValue, float(rs.GetState(RS_ALPHAREF)) / 255.0f);
}

// An unknown id returns false and leaves the present shader selected.
bool Shader_SetByIndex(int32_t id) {
  ShaderRecord* r = Shader_Get(id);
  if (!r) return false;
  Shader_SetPending(r);
  if (g_changed) Shader_CommitPending();
  return true;
}

void Shader_Reset() {
  Shader_SetPending(nullptr);
  if (g_changed) Shader_CommitPending();
}

ShaderRecord* Shader_Pending() { return g_pending; }
bool Shader_PendingChanged() { return g_changed; }

// How many single numbers the uniform holds, or -1 for a bad handle or no active device shader.
// Asking commits a waiting shader, since the handle belongs to that one.
int64_t Shader_UniformCapacity(int32_t handle) {
  DeviceShader* d = WritableCurrent(handle);
  if (!d) return -1;
  const DeviceShaderUniform& u = d->uniforms[size_t(handle)];
  return int64_t(u.rows) * int64_t(u.columns) * int64_t(std::max(u.elements, 1));
}

// Removes an older entry of the same name first, so a name occurs once; a null program therefore
// only unregisters. The pointer is kept as it is and must outlive its use. Shaders already created
// are not affected, as the table is read only at creation.
void Shader_RegisterStandIn(const char* name, const GpuShaderProgram* pixel) {
  Shader_UnregisterStandIn(name);
  if (name && pixel) Registered().emplace_back(name, pixel);
}

void Shader_UnregisterStandIn(const char* name) {
  auto& t = Registered();
  t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return name && e.first == name; }), t.end());
}

// Reports the requested shader, even before it is committed, unlike Shader_Current.
int32_t Shader_GetCurrentIndex() { return g_pending ? g_pending->index : -1; }
ShaderRecord* Shader_Current() { return g_current; }

// Drops GPU objects but keeps the CPU copies and reflection data that Shader_RestoreAllDevice
// rebuilds from. The layouts go as well, since they were created against the old vertex shader.
void Shader_ReleaseAllDevice() {
  for (auto& d : g_devices) {
    d->vs.reset();
    d->ps.reset();
    for (DeviceShaderBuffer& b : d->buffers) b.buffer.reset();
    d->layouts.clear();
    d->lastLayout = -1;
    d->nativeMatrices.reset();
    d->nativePixel.reset();
  }
}

void Shader_RestoreAllDevice() {
  for (auto& d : g_devices) MakeDeviceObjects(d.get());
  if (g_current) {
    ShaderRecord* c = g_current;
    // Faking a switch from no shader forces a full commit. It is needed because g_draw still holds
    // raw pointers to the released vertex and pixel shaders.
    g_current = nullptr;
    g_pending = c;
    g_changed = true;
    Shader_CommitPending();
  }
}

void Shader_InstallHooks() {
  GraphicsModuleHooks hooks;
  hooks.shaderReleaseAll = Shader_ReleaseAllDevice;
  hooks.shaderRestoreAll = Shader_RestoreAllDevice;
  GR_D3D_SetModuleHooks(hooks);
}
