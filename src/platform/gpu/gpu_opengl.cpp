// The OpenGL 3.3 core device. It draws into GL textures through one
// framebuffer object, in a context made with EGL without a display, and keeps
// the device's conventions: rows run top-down in memory, clip z runs over
// [0, w], clockwise triangles face the front, depth sits in the low 24 bits of
// a depth texel. Every texture also keeps its texels in Data(); the GL copy and
// that copy are kept in step by versions: a texture whose Version() moved past
// the one uploaded is uploaded again before GL uses it, and one GL wrote is
// read back before the device hands its texels out (maps, copies, presents).
// Buffers live in memory only; each draw streams what it needs.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gpu/gpu_bound_state.h"
#include "platform/gpu/gpu_device.h"
#include "platform/gpu/gpu_present.h"

namespace {

// ---------------------------------------------------------------------------
// The EGL display and contexts
// ---------------------------------------------------------------------------

// The one display of the process, made on first use and kept: Mesa's
// surfaceless platform when offered, else the default display.
EGLDisplay EglDisplay(std::string* why) {
  static EGLDisplay display = EGL_NO_DISPLAY;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (clientExts && std::strstr(clientExts, "EGL_MESA_platform_surfaceless") && getPlatformDisplay) {
      display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
      display = EGL_NO_DISPLAY;
      failure = "no EGL display";
    } else if (!eglBindAPI(EGL_OPENGL_API)) {
      display = EGL_NO_DISPLAY;
      failure = "EGL offers no desktop OpenGL";
    }
  }
  if (display == EGL_NO_DISPLAY && why) *why = failure;
  return display;
}

bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

struct GlFormat {
  GLenum internal = 0, format = 0, type = 0;
};

GlFormat GlFormatOf(GpuFormat f) {
  switch (f) {
    case GpuFormat::RGBA8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case GpuFormat::BGRA8: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case GpuFormat::RGBA32F: return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case GpuFormat::RGBA16F: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case GpuFormat::R32F: return {GL_R32F, GL_RED, GL_FLOAT};
    case GpuFormat::R16F: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case GpuFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case GpuFormat::RG8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case GpuFormat::BGRA4: return {GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV};
    case GpuFormat::R24G8Typeless:
    case GpuFormat::D24S8:
    case GpuFormat::R24X8: return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8};
    default: return {};
  }
}

// Depth texels: here depth is the low 24 bits and stencil the top byte; GL
// packs depth high and stencil low.
uint32_t DepthToGl(uint32_t v) { return v << 8 | v >> 24; }
uint32_t DepthFromGl(uint32_t v) { return v >> 8 | v << 24; }

GLenum GlCompare(uint32_t f) {
  switch (f) {
    case kGpuNever: return GL_NEVER;
    case kGpuLess: return GL_LESS;
    case kGpuEqual: return GL_EQUAL;
    case kGpuLessEqual: return GL_LEQUAL;
    case kGpuGreater: return GL_GREATER;
    case kGpuNotEqual: return GL_NOTEQUAL;
    case kGpuGreaterEqual: return GL_GEQUAL;
    default: return GL_ALWAYS;
  }
}

GLenum GlStencilOp(uint32_t op) {
  switch (op) {
    case kGpuStencilZero: return GL_ZERO;
    case kGpuStencilReplace: return GL_REPLACE;
    case kGpuStencilIncrSat: return GL_INCR;
    case kGpuStencilDecrSat: return GL_DECR;
    case kGpuStencilInvert: return GL_INVERT;
    case kGpuStencilIncr: return GL_INCR_WRAP;
    case kGpuStencilDecr: return GL_DECR_WRAP;
    default: return GL_KEEP;
  }
}

GLenum GlBlendFactor(uint32_t f) {
  switch (f) {
    case kGpuBlendZero: return GL_ZERO;
    case kGpuBlendSrcColor: return GL_SRC_COLOR;
    case kGpuBlendInvSrcColor: return GL_ONE_MINUS_SRC_COLOR;
    case kGpuBlendSrcAlpha: return GL_SRC_ALPHA;
    case kGpuBlendInvSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case kGpuBlendDestAlpha: return GL_DST_ALPHA;
    case kGpuBlendInvDestAlpha: return GL_ONE_MINUS_DST_ALPHA;
    case kGpuBlendDestColor: return GL_DST_COLOR;
    case kGpuBlendInvDestColor: return GL_ONE_MINUS_DST_COLOR;
    case kGpuBlendSrcAlphaSat: return GL_SRC_ALPHA_SATURATE;
    case kGpuBlendFactor: return GL_CONSTANT_COLOR;
    case kGpuBlendInvFactor: return GL_ONE_MINUS_CONSTANT_COLOR;
    default: return GL_ONE;
  }
}

GLenum GlBlendOp(uint32_t op) {
  switch (op) {
    case kGpuBlendOpSubtract: return GL_FUNC_SUBTRACT;
    case kGpuBlendOpRevSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case kGpuBlendOpMin: return GL_MIN;
    case kGpuBlendOpMax: return GL_MAX;
    default: return GL_FUNC_ADD;
  }
}

GLenum GlAddress(GpuAddress a) {
  switch (a) {
    case GpuAddress::Wrap: return GL_REPEAT;
    case GpuAddress::Mirror: return GL_MIRRORED_REPEAT;
    case GpuAddress::Border: return GL_CLAMP_TO_BORDER;
    default: return GL_CLAMP_TO_EDGE;
  }
}

// Vertex element formats: components, type, normalised.
bool GlVertexFormat(GpuFormat f, GLint* size, GLenum* type, GLboolean* normalised) {
  *normalised = GL_FALSE;
  *type = GL_FLOAT;
  switch (f) {
    case GpuFormat::R32F: *size = 1; return true;
    case GpuFormat::RG32F: *size = 2; return true;
    case GpuFormat::RGB32F: *size = 3; return true;
    case GpuFormat::RGBA32F: *size = 4; return true;
    case GpuFormat::RGBA8:
      *size = 4;
      *type = GL_UNSIGNED_BYTE;
      *normalised = GL_TRUE;
      return true;
    case GpuFormat::RGBA8UInt:
      *size = 4;
      *type = GL_UNSIGNED_BYTE;
      return true;
    default: return false;
  }
}

GLenum GlTopology(GpuTopology t) {
  switch (t) {
    case GpuTopology::PointList: return GL_POINTS;
    case GpuTopology::LineList: return GL_LINES;
    case GpuTopology::LineStrip: return GL_LINE_STRIP;
    case GpuTopology::TriangleStrip: return GL_TRIANGLE_STRIP;
    default: return GL_TRIANGLES;
  }
}

// ---------------------------------------------------------------------------
// Shader text
// ---------------------------------------------------------------------------

// Floats of a constant buffer the GLSL side sees per slot; the buffer is
// padded with zeros up to it, so short buffers read zeros.
constexpr int kCbVec4s = 256;
constexpr size_t kCbBytes = size_t(kCbVec4s) * 16;

// A program declares only the constant blocks its text names: a software GL
// driver copies every bound block into each batch of queued drawing, so
// blocks a program never reads stay unbound while it runs.
std::string Prelude(bool vertex, const char* glsl, bool lines = false) {
  std::string s = "#version 330 core\n#define CBF(b, i) b[(i) >> 2][(i) & 3]\n#define CBI(b, i) floatBitsToInt(CBF(b, i))\n";
  const char* stage = vertex ? "vs" : "ps";
  const char* block = vertex ? "VS" : "PS";
  for (int i = 0; i < kGpuConstantSlots; i++) {
    if (!glsl || !std::strstr(glsl, (stage + std::to_string(i)).c_str())) continue;
    s += "layout(std140) uniform " + std::string(block) + std::to_string(i) + " { vec4 " + stage + std::to_string(i) +
         "[" + std::to_string(kCbVec4s) + "]; };\n";
  }
  if (lines) {
    // Lines: the pixel stage gets both ends and finds the varyings itself.
    s += "flat in vec4 l_c0, l_c1, l_t0, l_t1, l_ends, l_wz;\nvec4 v_colour;\nvec2 v_uv;\nfloat v_fog;\n";
    return s;
  }
  const char* dir = vertex ? "out" : "in";
  s += std::string(dir) + " vec4 v_colour;\n" + dir + " vec2 v_uv;\n" + dir + " float v_fog;\n";
  return s;
}

// Lines are drawn as this device draws them, not as GL would: the geometry
// stage turns each line into a quad over its bounding box (a pixel wider
// all round) carrying both ends in window coordinates, and the pixel stage
// keeps the pixels of the rule below, with the varyings and depth at the
// pixel's point along the line.
const char* const kLineGeometry = R"(#version 330 core
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
uniform vec4 u_lineViewport;
uniform vec2 u_depthRange;
in vec4 v_colour[];
in vec2 v_uv[];
in float v_fog[];
flat out vec4 l_c0, l_c1, l_t0, l_t1, l_ends, l_wz;
void corner(float x, float y, vec4 vp) {
  gl_Position = vec4((x - vp.x) / (0.5 * vp.z) - 1.0, -(1.0 - (y - vp.y) / (0.5 * vp.w)), 0.0, 1.0);
  EmitVertex();
}
void main() {
  vec4 pa = gl_in[0].gl_Position, pb = gl_in[1].gl_Position;
  if (!(pa.w > 0.0) || !(pb.w > 0.0)) return;
  vec4 vp = u_lineViewport;
  float iwa = 1.0 / pa.w, iwb = 1.0 / pb.w;
  // Back from GL's clip space to this device's: y flips, z returns to [0, w].
  vec2 a = vec2(vp.x + (pa.x * iwa + 1.0) * 0.5 * vp.z, vp.y + (1.0 + pa.y * iwa) * 0.5 * vp.w);
  vec2 b = vec2(vp.x + (pb.x * iwb + 1.0) * 0.5 * vp.z, vp.y + (1.0 + pb.y * iwb) * 0.5 * vp.w);
  float za = u_depthRange.x + (pa.z + pa.w) * 0.5 * iwa * (u_depthRange.y - u_depthRange.x);
  float zb = u_depthRange.x + (pb.z + pb.w) * 0.5 * iwb * (u_depthRange.y - u_depthRange.x);
  l_c0 = v_colour[0] * iwa;
  l_c1 = v_colour[1] * iwb;
  l_t0 = vec4(v_uv[0], v_fog[0], 0.0) * iwa;
  l_t1 = vec4(v_uv[1], v_fog[1], 0.0) * iwb;
  l_ends = vec4(a, b);
  l_wz = vec4(iwa, iwb, za, zb);
  vec2 lo = floor(min(a, b)) - 1.0, hi = floor(max(a, b)) + 2.0;
  corner(lo.x, lo.y, vp);
  corner(hi.x, lo.y, vp);
  corner(lo.x, hi.y, vp);
  corner(hi.x, hi.y, vp);
  EndPrimitive();
}
)";

// The pixels of a line: those whose centre lies on the major axis within
// [start, end) (a strip's joint belongs to the next line), one per step, in
// the row or column its point on the line falls in.
const char* const kLinePixelMain = R"(
void main() {
  vec2 a = l_ends.xy, b = l_ends.zw;
  float dx = b.x - a.x, dy = b.y - a.y;
  bool xMajor = abs(dx) >= abs(dy);
  float major0 = xMajor ? a.x : a.y, major1 = xMajor ? b.x : b.y;
  float dmaj = major1 - major0;
  if (dmaj == 0.0) discard;
  vec2 pixel = floor(gl_FragCoord.xy);
  float m = xMajor ? pixel.x : pixel.y;
  if (dmaj > 0.0) {
    if (m < ceil(major0 - 0.5) || m > ceil(major1 - 0.5) - 1.0) discard;
  } else {
    if (m > floor(major0 - 0.5) || m < floor(major1 - 0.5) + 1.0) discard;
  }
  float t = (m + 0.5 - major0) / dmaj;
  float minor = xMajor ? a.y + dy * t : a.x + dx * t;
  if (floor(minor) != (xMajor ? pixel.y : pixel.x)) discard;
  float iw = l_wz.x + (l_wz.y - l_wz.x) * t;
  v_colour = (l_c0 + (l_c1 - l_c0) * t) / iw;
  vec4 rest = (l_t0 + (l_t1 - l_t0) * t) / iw;
  v_uv = rest.xy;
  v_fog = rest.z;
  gl_FragDepth = l_wz.z + (l_wz.w - l_wz.z) * t;
  vec4 c;
  if (!shadePixel(c)) discard;
)";

std::string VertexSource(const GpuShaderProgram& p) {
  std::string s = Prelude(true, p.glsl);
  for (size_t i = 0; i < p.inputs.size(); i++) {
    const GpuInputElement& in = p.inputs[i];
    s += "layout(location = " + std::to_string(i) + ") in vec4 in_" + in.semantic +
         (in.semanticIndex ? std::to_string(in.semanticIndex) : "") + ";\n";
  }
  s += "vec4 shadeVertex();\n";
  // A point lands on the pixel its position falls in (GL would take the
  // pixels whose centres lie within half a pixel): with u_pointViewport set
  // (x, y, width, height of the viewport) the position moves to that
  // pixel's centre.
  s += "uniform vec4 u_pointViewport;\n";
  // Rows run top-down in memory here and bottom-up in GL: y flips (which also
  // turns clockwise into GL's counter-clockwise), and z moves from [0, w] to
  // GL's [-w, w].
  s += R"(void main() {
  vec4 p = shadeVertex();
  if (u_pointViewport.z > 0.0 && p.w > 0.0) {
    vec4 vp = u_pointViewport;
    vec2 pixel = floor(vec2(vp.x + (p.x / p.w + 1.0) * 0.5 * vp.z, vp.y + (1.0 - p.y / p.w) * 0.5 * vp.w)) + 0.5;
    p.x = ((pixel.x - vp.x) / (0.5 * vp.z) - 1.0) * p.w;
    p.y = (1.0 - (pixel.y - vp.y) / (0.5 * vp.w)) * p.w;
  }
  gl_Position = vec4(p.x, -p.y, 2.0 * p.z - p.w, p.w);
}
)";
  s += "#line 1\n";
  s += p.glsl;
  return s;
}

// The built-in pixel programs with alpha test and fog both off, writing one
// target: the same colour with no branch and no discard, which a software
// GL driver can run on its fast path.
std::string PlainPixelSource(const GpuShaderProgram& p) {
  std::string s = "#version 330 core\nin vec4 v_colour;\nin vec2 v_uv;\nin float v_fog;\n";
  s += "uniform sampler2D tex0;\nlayout(location = 0) out vec4 o_colour0;\n";
  s += p.builtinPixelKind == 1 ? "void main() { o_colour0 = texture(tex0, v_uv) * v_colour; }\n"
                               : "void main() { o_colour0 = v_colour; }\n";
  return s;
}

std::string PixelSource(const GpuShaderProgram& p, bool lines) {
  std::string s = Prelude(false, p.glsl, lines);
  for (int i = 0; i < kGpuTextureSlots; i++) s += "uniform sampler2D tex" + std::to_string(i) + ";\n";
  for (int i = 0; i < 4; i++) s += "layout(location = " + std::to_string(i) + ") out vec4 o_colour" + std::to_string(i) + ";\n";
  s += "bool shadePixel(out vec4 colour);\n";
  s += lines ? kLinePixelMain : "void main() {\n  vec4 c;\n  if (!shadePixel(c)) discard;\n";
  for (int i = 0; i < 4; i++) s += "  o_colour" + std::to_string(i) + " = c;\n";
  s += "}\n#line 1\n";
  s += p.glsl;
  return s;
}

// ---------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------

struct GlTexture {
  GLuint name = 0;
  uint64_t version = 0;   // the Version() the GL texels match
  bool glNewer = false;   // GL holds level 0 texels Data() has not seen
  // The Version() at which Data() was known to be all zeros (a texture made
  // without initial texels), 0 when it never was: such a texture gets its GL
  // storage cleared by GL instead of filled with zeros sent from memory.
  uint64_t zeroVersion = 0;
  std::weak_ptr<GpuTexture> owner;
};

struct GlSamplerSlot {
  GLuint name = 0;
  GpuSamplerDesc applied;
  int levels = -1;
};

class OpenGLDevice;
thread_local const OpenGLDevice* t_current = nullptr;
std::atomic<uint64_t> g_texelBytesUploaded{0};

class OpenGLDevice final : public GpuBoundStateDevice {
 public:
  ~OpenGLDevice() override {
    if (m_context == EGL_NO_CONTEXT) return;
    MakeCurrent();
    for (auto& [serial, t] : m_textures) glDeleteTextures(1, &t.name);
    for (auto& [key, prog] : m_programs) glDeleteProgram(prog);
    for (auto& [text, shader] : m_shaders) glDeleteShader(shader);
    glDeleteShader(m_lineGeometry);
    for (GlSamplerSlot& s : m_samplers) glDeleteSamplers(1, &s.name);
    glDeleteBuffers(GLsizei(m_ubos.size()), m_ubos.data());
    glDeleteBuffers(1, &m_vbo);
    glDeleteVertexArrays(1, &m_vao);
    glDeleteFramebuffers(1, &m_fbo);
    glDeleteFramebuffers(1, &m_clearFbo);
    glDeleteTextures(1, &m_blank);
    eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    t_current = nullptr;
    if (m_surface != EGL_NO_SURFACE) eglDestroySurface(m_display, m_surface);
    eglDestroyContext(m_display, m_context);
  }

  bool Init(std::string* why) {
    m_display = EglDisplay(why);
    if (m_display == EGL_NO_DISPLAY) return false;
    const char* exts = eglQueryString(m_display, EGL_EXTENSIONS);
    EGLConfig config = nullptr;
    bool configless = HasExtension(exts, "EGL_KHR_no_config_context") &&
                      HasExtension(exts, "EGL_KHR_surfaceless_context");
    if (!configless) {
      const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
      EGLint n = 0;
      if (!eglChooseConfig(m_display, want, &config, 1, &n) || n < 1) {
        *why = "no EGL configuration for OpenGL";
        return false;
      }
    }
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    m_context = eglCreateContext(m_display, configless ? EGL_NO_CONFIG_KHR : config, EGL_NO_CONTEXT, attribs);
    if (m_context == EGL_NO_CONTEXT) {
      *why = "no OpenGL 3.3 context";
      return false;
    }
    if (!configless) {
      const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      m_surface = eglCreatePbufferSurface(m_display, config, size);
      if (m_surface == EGL_NO_SURFACE) {
        *why = "no EGL pbuffer";
        return false;
      }
    }
    if (!eglMakeCurrent(m_display, m_surface, m_surface, m_context)) {
      *why = "the OpenGL 3.3 context could not be made current";
      return false;
    }
    t_current = this;
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    m_description = std::string("OpenGL ") + (version ? version : "?") + " on " + (renderer ? renderer : "?");

    glGenFramebuffers(1, &m_fbo);
    glGenFramebuffers(1, &m_clearFbo);
    glGenVertexArrays(1, &m_vao);
    glBindVertexArray(m_vao);
    glGenBuffers(1, &m_vbo);
    m_ubos.resize(2 * kGpuConstantSlots);
    glGenBuffers(GLsizei(m_ubos.size()), m_ubos.data());
    std::vector<uint8_t> zeros(kCbBytes, 0);
    // Each block keeps its binding point for the life of the context
    // (binding again would make the driver take the constants again).
    for (size_t i = 0; i < m_ubos.size(); i++) {
      glBindBuffer(GL_UNIFORM_BUFFER, m_ubos[i]);
      glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(kCbBytes), zeros.data(), GL_DYNAMIC_DRAW);
      glBindBufferBase(GL_UNIFORM_BUFFER, GLuint(i), m_ubos[i]);
    }
    m_uboHeld.assign(m_ubos.size(), {});
    m_boundBlocks = (1u << m_ubos.size()) - 1;
    for (GlSamplerSlot& s : m_samplers) glGenSamplers(1, &s.name);
    // Sampling an empty slot reads (0, 0, 0, 0), as on the software device.
    glGenTextures(1, &m_blank);
    glBindTexture(GL_TEXTURE_2D, m_blank);
    const uint8_t clear[4] = {0, 0, 0, 0};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glEnable(GL_SCISSOR_TEST);
    if (glGetError() != GL_NO_ERROR) {
      *why = "the OpenGL 3.3 context failed its first calls";
      return false;
    }
    m_samplerSet.fill(GpuSamplerDesc{});
    return true;
  }

  int FeatureLevel() const override { return kGpuFeatureLevel11_0; }
  GpuAdapterDesc Adapter() const override { return {m_description, false}; }
  GpuResult DeviceRemovedReason() const override { return kGpuOk; }

  GpuResult CheckFormatSupport(GpuFormat f, uint32_t* bits) override {
    *bits = 0;
    if (Gpu_FormatBytes(f) == 0) return kGpuErrInvalidArg;
    *bits = Gpu_IsDepthFormat(f) ? kGpuSupportTexture2D | kGpuSupportShaderSample | kGpuSupportDepthStencil
                                 : kGpuSupportTexture2D | kGpuSupportShaderSample | kGpuSupportRenderTarget |
                                       kGpuSupportBlendable;
    return kGpuOk;
  }

  GpuResult CheckMultisampleQualityLevels(GpuFormat, int samples, uint32_t* levels) override {
    *levels = samples == 1 ? 1 : 0;
    return kGpuOk;
  }

  GpuResult CreateTexture2D(const GpuTextureDesc& desc, const void* initial, uint32_t pitch,
                            std::shared_ptr<GpuTexture>* out) override {
    out->reset();
    if (desc.width <= 0 || desc.height <= 0 || desc.width > 16384 || desc.height > 16384 ||
        desc.sampleCount != 1 || Gpu_FormatBytes(desc.format) == 0) {
      return kGpuErrInvalidArg;
    }
    if ((desc.bindFlags & kGpuBindDepthStencil) && !Gpu_IsDepthFormat(desc.format)) return kGpuErrInvalidArg;
    auto t = std::make_shared<GpuTexture>(desc);
    if (initial) {
      const uint8_t* src = static_cast<const uint8_t*>(initial);
      size_t row = size_t(t->RowPitch());
      for (int y = 0; y < t->Height(); y++) std::memcpy(t->Data() + row * size_t(y), src + size_t(pitch) * size_t(y), row);
    } else {
      GlTexture& g = m_textures[t->Serial()];
      g.zeroVersion = t->Version();
      g.owner = t;
    }
    if (++m_createdSinceSweep >= 256) Sweep();
    *out = std::move(t);
    return kGpuOk;
  }

  // The texels in memory are the source every upload reads, so a block
  // handed over becomes them instead of being copied beside itself.
  bool AdoptTexture2D(const GpuTextureDesc& desc, uint8_t* block, std::shared_ptr<GpuTexture>* out) override {
    out->reset();
    if (!block || desc.mipLevels != 1 || (desc.bindFlags & (kGpuBindRenderTarget | kGpuBindDepthStencil))) return false;
    if (CreateTexture2D(desc, nullptr, 0, out) != kGpuOk) return false;
    (*out)->AdoptLevel0(block);
    return true;
  }

  GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial, std::shared_ptr<GpuBuffer>* out) override {
    out->reset();
    if (desc.byteWidth == 0) return kGpuErrInvalidArg;
    auto b = std::make_shared<GpuBuffer>(desc);
    if (initial) std::memcpy(b->Data(), initial, desc.byteWidth);
    *out = std::move(b);
    return kGpuOk;
  }

  GpuResult CreateShader(const GpuShaderProgram& program, std::shared_ptr<GpuShader>* out) override {
    out->reset();
    bool vs = program.vertex != nullptr, ps = program.pixel != nullptr;
    if (vs == ps || program.varyings < 0 || program.varyings > kGpuMaxVaryings ||
        program.inputs.size() > size_t(kGpuMaxInputs)) {
      return kGpuErrInvalidArg;
    }
    if (!program.glsl) return kGpuErrUnsupported;
    MakeCurrent();
    if (CompiledShader(program) == 0) return kGpuErrInvalidArg;
    *out = std::make_shared<GpuShader>(program);
    return kGpuOk;
  }

  void Draw(uint32_t vertexCount, uint32_t startVertex) override;

  void ClearRenderTarget(GpuTexture* t, const float rgba[4]) override {
    if (!t || Gpu_IsDepthFormat(t->Desc().format)) return;
    MakeCurrent();
    GlTexture& g = Ensure(t);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_clearFbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g.name, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearBufferfv(GL_COLOR, 0, rgba);
    glEnable(GL_SCISSOR_TEST);
    m_sent.valid = false;
    WrittenByGl(t, g);
  }

  void ClearDepthStencil(GpuTexture* t, uint32_t flags, float depth, uint8_t stencil) override {
    if (!t || !Gpu_IsDepthFormat(t->Desc().format) || (flags & 3) == 0) return;
    MakeCurrent();
    GlTexture& g = Ensure(t);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_clearFbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, g.name, 0);
    glDrawBuffer(GL_NONE);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    float d = std::min(std::max(depth, 0.0f), 1.0f);
    GLint s = stencil;
    if ((flags & 3) == 3) {
      glClearBufferfi(GL_DEPTH_STENCIL, 0, d, s);
    } else if (flags & 1) {
      glClearBufferfv(GL_DEPTH, 0, &d);
    } else {
      glClearBufferiv(GL_STENCIL, 0, &s);
    }
    glEnable(GL_SCISSOR_TEST);
    m_sent.valid = false;
    WrittenByGl(t, g);
  }

  GpuResult MapTexture(GpuTexture* t, GpuMap how, GpuMapped* out) override {
    *out = {};
    if (!t) return kGpuErrInvalidArg;
    bool read = how == GpuMap::Read || how == GpuMap::ReadWrite;
    bool write = how != GpuMap::Read;
    const GpuTextureDesc& d = t->Desc();
    if ((read && !(d.cpuAccess & kGpuCpuRead)) || (write && !(d.cpuAccess & kGpuCpuWrite))) return kGpuErrInvalidArg;
    ReadBack(t);
    if (write) t->MarkWritten();
    out->data = t->Data();
    out->rowPitch = uint32_t(t->RowPitch());
    return kGpuOk;
  }
  void UnmapTexture(GpuTexture* t) override {
    if (t) t->MarkWritten();
  }

  GpuResult MapBuffer(GpuBuffer* b, GpuMap how, GpuMapped* out) override {
    *out = {};
    if (!b) return kGpuErrInvalidArg;
    bool write = how != GpuMap::Read;
    if (write && !(b->Desc().cpuAccess & kGpuCpuWrite)) return kGpuErrInvalidArg;
    if (!write && !(b->Desc().cpuAccess & kGpuCpuRead)) return kGpuErrInvalidArg;
    out->data = b->Data();
    out->rowPitch = uint32_t(b->Size());
    return kGpuOk;
  }
  void UnmapBuffer(GpuBuffer*) override {}

  void UpdateTexture(GpuTexture* t, int level, const GpuBox* box, const void* data, uint32_t rowPitch) override {
    if (!t || !data || level < 0 || level >= t->Levels()) return;
    int w = t->Width(level), h = t->Height(level);
    GpuBox b = box ? *box : GpuBox{0, 0, 0, w, h, 1};
    if (b.left < 0 || b.top < 0 || b.right > w || b.bottom > h || b.left >= b.right || b.top >= b.bottom) return;
    size_t bpp = size_t(t->BytesPerTexel());
    size_t row = size_t(b.right - b.left) * bpp;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for (int y = b.top; y < b.bottom; y++) {
      std::memcpy(t->Data(level) + (size_t(y) * size_t(w) + size_t(b.left)) * bpp,
                  src + size_t(y - b.top) * size_t(rowPitch), row);
    }
    // A GL copy that matches takes just the box; any other is uploaded whole
    // before its next use.
    MakeCurrent();
    auto it = m_textures.find(t->Serial());
    bool inStep = it != m_textures.end() && it->second.version == t->Version();
    t->MarkWritten();
    if (!inStep) return;
    GlTexture& g = it->second;
    GlFormat f = GlFormatOf(t->Desc().format);
    BindForTransfer(g.name);
    std::vector<uint32_t> converted;
    const void* pixels = t->Data(level) + (size_t(b.top) * size_t(w) + size_t(b.left)) * bpp;
    glPixelStorei(GL_UNPACK_ROW_LENGTH, w);
    if (Gpu_IsDepthFormat(t->Desc().format)) {
      converted.resize(size_t(b.right - b.left) * size_t(b.bottom - b.top));
      for (int y = b.top; y < b.bottom; y++) {
        for (int x = b.left; x < b.right; x++) {
          uint32_t v;
          std::memcpy(&v, t->Data(level) + (size_t(y) * size_t(w) + size_t(x)) * 4, 4);
          converted[size_t(y - b.top) * size_t(b.right - b.left) + size_t(x - b.left)] = DepthToGl(v);
        }
      }
      pixels = converted.data();
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    glTexSubImage2D(GL_TEXTURE_2D, level, b.left, b.top, b.right - b.left, b.bottom - b.top, f.format, f.type, pixels);
    g_texelBytesUploaded += uint64_t(b.right - b.left) * uint64_t(b.bottom - b.top) * bpp;
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    g.version = t->Version();
  }

  void UpdateBuffer(GpuBuffer* b, const GpuBox* box, const void* data) override {
    if (!b || !data) return;
    size_t left = box ? size_t(std::max(box->left, 0)) : 0;
    size_t right = box ? size_t(std::max(box->right, 0)) : b->Size();
    if (right > b->Size() || left >= right) return;
    std::memcpy(b->Data() + left, data, right - left);
  }

  // Copies go through the texels in memory: both sides are read back first,
  // and the destination is uploaded again when GL next uses it.
  void CopyResource(GpuTexture* dst, GpuTexture* src) override {
    if (!dst || !src || dst == src) return;
    const GpuTextureDesc &a = dst->Desc(), &b = src->Desc();
    if (a.width != b.width || a.height != b.height || a.mipLevels != b.mipLevels ||
        dst->BytesPerTexel() != src->BytesPerTexel()) {
      return;
    }
    ReadBack(src);
    for (int l = 0; l < dst->Levels(); l++) {
      std::memcpy(dst->Data(l), src->Data(l), size_t(dst->RowPitch(l)) * size_t(dst->Height(l)));
    }
    Overwritten(dst);
  }

  void CopySubresourceRegion(GpuTexture* dst, int dx, int dy, GpuTexture* src, const GpuBox* box) override {
    if (!dst || !src || dst->BytesPerTexel() != src->BytesPerTexel()) return;
    GpuBox b = box ? *box : GpuBox{0, 0, 0, src->Width(), src->Height(), 1};
    b.left = std::max(b.left, 0);
    b.top = std::max(b.top, 0);
    b.right = std::min(b.right, src->Width());
    b.bottom = std::min(b.bottom, src->Height());
    int w = b.right - b.left, h = b.bottom - b.top;
    if (w <= 0 || h <= 0 || dx < 0 || dy < 0 || dx + w > dst->Width() || dy + h > dst->Height()) return;
    ReadBackBox(src, b);
    ReadBack(dst);
    size_t bpp = size_t(dst->BytesPerTexel());
    for (int y = 0; y < h; y++) {
      std::memmove(dst->Data() + (size_t(dy + y) * size_t(dst->Width()) + size_t(dx)) * bpp,
                   src->Data() + (size_t(b.top + y) * size_t(src->Width()) + size_t(b.left)) * bpp, size_t(w) * bpp);
    }
    Overwritten(dst);
  }

  void Flush() override {
    MakeCurrent();
    glFlush();
  }

  GpuResult CreateSwapChain(const GpuSwapChainDesc& desc, std::shared_ptr<GpuSwapChain>* out) override {
    out->reset();
    if (desc.width <= 0 || desc.height <= 0 || desc.format != GpuFormat::BGRA8) return kGpuErrInvalidArg;
    auto sc = std::make_shared<GpuSwapChain>();
    sc->desc = desc;
    GpuResult r = MakeBackBuffer(sc.get(), desc.width, desc.height);
    if (Gpu_Failed(r)) return r;
    *out = std::move(sc);
    return kGpuOk;
  }

  GpuResult ResizeBuffers(GpuSwapChain* sc, int width, int height) override {
    if (!sc || width <= 0 || height <= 0) return kGpuErrInvalidCall;
    for (int i = 0; i < 4; i++) {
      if (m_rt[i] != sc->backBuffer.get()) continue;
      m_rt[i] = nullptr;
      m_rtHold[i].reset();
    }
    sc->desc.width = width;
    sc->desc.height = height;
    return MakeBackBuffer(sc, width, height);
  }

  GpuResult Present(GpuSwapChain* sc, int, uint32_t) override {
    if (!sc || !sc->backBuffer) return kGpuErrInvalidCall;
    sc->presentCount++;
    if (sc->desc.sink) {
      GpuTexture& b = *sc->backBuffer;
      ReadBack(&b);
      sc->desc.sink->PresentFrame(b.Data(), b.Width(), b.Height(), b.RowPitch());
    }
    Sweep();
    return kGpuOk;
  }

  GpuResult SetFullscreenState(GpuSwapChain* sc, bool fullscreen) override {
    if (!sc) return kGpuErrInvalidCall;
    sc->fullscreen = fullscreen;
    return kGpuOk;
  }

  GpuResult GetContainingOutput(GpuSwapChain* sc, int* display) override {
    *display = -1;
    if (!sc) return kGpuErrInvalidCall;
    auto displays = Gpu_GetDisplays();
    if (displays.empty()) return kGpuErrNotFound;
    *display = (sc->desc.output >= 0 && size_t(sc->desc.output) < displays.size()) ? sc->desc.output : 0;
    return kGpuOk;
  }

  GpuResult WaitForVBlank(int display) override {
    auto displays = Gpu_GetDisplays();
    if (display < 0 || size_t(display) >= displays.size()) return kGpuErrInvalidCall;
    return kGpuOk;
  }

 private:
  void MakeCurrent() const {
    if (t_current == this) return;
    eglMakeCurrent(m_display, m_surface, m_surface, m_context);
    t_current = this;
  }

  // Uploads and reads bind through a unit no draw samples, so they never
  // disturb the textures a draw has bound.
  static void BindForTransfer(GLuint name) {
    glActiveTexture(GLenum(GL_TEXTURE0 + kGpuTextureSlots));
    glBindTexture(GL_TEXTURE_2D, name);
  }

  GpuResult MakeBackBuffer(GpuSwapChain* sc, int w, int h) {
    GpuTextureDesc d;
    d.width = w;
    d.height = h;
    d.format = GpuFormat::BGRA8;
    d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
    std::shared_ptr<GpuTexture> t;
    GpuResult r = CreateTexture2D(d, nullptr, 0, &t);
    if (Gpu_Failed(r)) return r;
    sc->backBuffer = std::move(t);
    return kGpuOk;
  }

  // Uploads one level from Data() (whole).
  void UploadLevel(GpuTexture* t, int level, bool allocate) {
    GlFormat f = GlFormatOf(t->Desc().format);
    int w = t->Width(level), h = t->Height(level);
    const void* pixels = t->Data(level);
    std::vector<uint32_t> converted;
    if (Gpu_IsDepthFormat(t->Desc().format)) {
      converted.resize(size_t(w) * size_t(h));
      std::memcpy(converted.data(), pixels, converted.size() * 4);
      for (uint32_t& v : converted) v = DepthToGl(v);
      pixels = converted.data();
    }
    g_texelBytesUploaded += uint64_t(w) * uint64_t(h) * uint64_t(t->BytesPerTexel());
    if (allocate) {
      glTexImage2D(GL_TEXTURE_2D, level, GLint(f.internal), w, h, 0, f.format, f.type, pixels);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, w, h, f.format, f.type, pixels);
    }
  }

  // Gives the bound texture `name` storage for every level of `t` and
  // clears it to zeros through the clearing framebuffer: the screen, back
  // buffers and depth buffers are made blank and first written by drawing,
  // and sending their zeros from memory would cost more than drawing a
  // frame. False when a level cannot be cleared (it is then uploaded).
  bool ClearedStorage(GpuTexture* t, GLuint name) {
    GlFormat f = GlFormatOf(t->Desc().format);
    if (f.internal == 0) return false;
    const bool depth = Gpu_IsDepthFormat(t->Desc().format);
    for (int l = 0; l < t->Levels(); l++) {
      glTexImage2D(GL_TEXTURE_2D, l, GLint(f.internal), t->Width(l), t->Height(l), 0, f.format, f.type, nullptr);
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_clearFbo);
    bool ok = true;
    for (int l = 0; l < t->Levels() && ok; l++) {
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, depth ? 0 : name, l);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth ? name : 0, l);
      glDrawBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
      ok = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      if (!ok) break;
      glDisable(GL_SCISSOR_TEST);
      if (depth) {
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        glClearBufferfi(GL_DEPTH_STENCIL, 0, 0.0f, 0);
      } else {
        const float zero[4] = {0, 0, 0, 0};
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearBufferfv(GL_COLOR, 0, zero);
      }
      glEnable(GL_SCISSOR_TEST);
    }
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    m_sent.valid = false;
    return ok;
  }

  // The GL texture of `t`, made or brought up to date from Data().
  GlTexture& Ensure(GpuTexture* t) {
    GlTexture& g = m_textures[t->Serial()];
    if (g.name == 0) {
      glGenTextures(1, &g.name);
      BindForTransfer(g.name);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, t->Levels() - 1);
      if (g.zeroVersion != t->Version() || !ClearedStorage(t, g.name)) {
        for (int l = 0; l < t->Levels(); l++) UploadLevel(t, l, true);
      }
      g.version = t->Version();
      g.owner = t->weak_from_this();
    } else if (g.version != t->Version()) {
      BindForTransfer(g.name);
      for (int l = 0; l < t->Levels(); l++) UploadLevel(t, l, false);
      g.version = t->Version();
      g.glNewer = false;
    }
    return g;
  }

  void WrittenByGl(GpuTexture* t, GlTexture& g) {
    t->MarkWritten();
    g.version = t->Version();
    g.glNewer = true;
  }

  // Brings Data() level 0 up to date with what GL drew into it.
  void ReadBack(GpuTexture* t) {
    auto it = m_textures.find(t->Serial());
    if (it == m_textures.end() || !it->second.glNewer) return;
    MakeCurrent();
    GlTexture& g = it->second;
    GlFormat f = GlFormatOf(t->Desc().format);
    BindForTransfer(g.name);
    glGetTexImage(GL_TEXTURE_2D, 0, f.format, f.type, t->Data());
    if (Gpu_IsDepthFormat(t->Desc().format)) {
      uint8_t* p = t->Data();
      size_t n = size_t(t->Width()) * size_t(t->Height());
      for (size_t i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        v = DepthFromGl(v);
        std::memcpy(p + 4 * i, &v, 4);
      }
    }
    g.glNewer = false;
  }

  // Brings the box of Data() level 0 up to date: a small read (a pixel, a
  // region copy) waits for GL's drawing without reading the whole texture.
  void ReadBackBox(GpuTexture* t, const GpuBox& b) {
    auto it = m_textures.find(t->Serial());
    if (it == m_textures.end() || !it->second.glNewer) return;
    int w = b.right - b.left, h = b.bottom - b.top;
    if (int64_t(w) * h * 4 >= int64_t(t->Width()) * t->Height()) {
      ReadBack(t);
      return;
    }
    MakeCurrent();
    bool depth = Gpu_IsDepthFormat(t->Desc().format);
    GlFormat f = GlFormatOf(t->Desc().format);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_clearFbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, depth ? 0 : it->second.name, 0);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                           depth ? it->second.name : 0, 0);
    glReadBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
    size_t bpp = size_t(t->BytesPerTexel());
    uint8_t* at = t->Data() + (size_t(b.top) * size_t(t->Width()) + size_t(b.left)) * bpp;
    glPixelStorei(GL_PACK_ROW_LENGTH, t->Width());
    glReadPixels(b.left, b.top, w, h, f.format, f.type, at);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (depth) {
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          uint8_t* p = at + (size_t(y) * size_t(t->Width()) + size_t(x)) * 4;
          uint32_t v;
          std::memcpy(&v, p, 4);
          v = DepthFromGl(v);
          std::memcpy(p, &v, 4);
        }
      }
    }
    // The rest of Data() may still be behind: the texture stays marked.
  }

  // Data() of `t` was written whole by the device: GL's copy is stale.
  void Overwritten(GpuTexture* t) {
    t->MarkWritten();
    auto it = m_textures.find(t->Serial());
    if (it != m_textures.end()) it->second.glNewer = false;
  }

  // Drops GL textures whose owners are gone.
  void Sweep() {
    m_createdSinceSweep = 0;
    MakeCurrent();
    for (auto it = m_textures.begin(); it != m_textures.end();) {
      if (it->second.owner.expired()) {
        // A name GL may give again must not pass for the one attached.
        const GLuint name = it->second.name;
        for (GLuint& a : m_attached) {
          if (name && a == name) a = ~0u;
        }
        for (GLuint& b : m_bound) {
          if (name && b == name) b = ~0u;
        }
        if (name) glDeleteTextures(1, &name);
        it = m_textures.erase(it);
      } else {
        ++it;
      }
    }
  }

  GLuint Compile(GLenum stage, const std::string& text) {
    GLuint s = glCreateShader(stage);
    const char* src = text.c_str();
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      glDeleteShader(s);
      return 0;
    }
    return s;
  }

  // The compiled stage of a program; pixel programs have a second form for
  // lines.
  // `form`: 0 the program as given, 1 its line form (pixel programs), 2 its
  // plain form (built-in pixel programs, see PlainPixelSource).
  GLuint CompiledShader(const GpuShaderProgram& p, int form = 0) {
    auto key = std::make_pair(p.glsl, form);
    auto it = m_shaders.find(key);
    if (it != m_shaders.end()) return it->second;
    bool vertex = p.vertex != nullptr;
    GLuint s = Compile(vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER,
                       vertex ? VertexSource(p) : form == 2 ? PlainPixelSource(p) : PixelSource(p, form == 1));
    if (s) m_shaders[key] = s;
    return s;
  }

  GLuint LinkedProgram(const GpuShaderProgram& vs, const GpuShaderProgram& ps, bool lines, bool plain) {
    const int form = lines ? 1 : plain ? 2 : 0;
    auto key = std::make_tuple(vs.glsl, ps.glsl, form);
    auto it = m_programs.find(key);
    if (it != m_programs.end()) return it->second;
    if (lines && !m_lineGeometry) m_lineGeometry = Compile(GL_GEOMETRY_SHADER, kLineGeometry);
    GLuint v = CompiledShader(vs), f = CompiledShader(ps, form);
    GLuint prog = 0;
    if (v && f && (!lines || m_lineGeometry)) {
      prog = glCreateProgram();
      glAttachShader(prog, v);
      if (lines) glAttachShader(prog, m_lineGeometry);
      glAttachShader(prog, f);
      glLinkProgram(prog);
      GLint ok = 0;
      glGetProgramiv(prog, GL_LINK_STATUS, &ok);
      if (!ok) {
        glDeleteProgram(prog);
        prog = 0;
      } else {
        glUseProgram(prog);
        m_usedProgram = prog;
        for (int i = 0; i < kGpuConstantSlots; i++) {
          for (int stage = 0; stage < 2; stage++) {
            std::string name = (stage ? "PS" : "VS") + std::to_string(i);
            GLuint index = glGetUniformBlockIndex(prog, name.c_str());
            if (index != GL_INVALID_INDEX) glUniformBlockBinding(prog, index, GLuint(stage * kGpuConstantSlots + i));
          }
        }
        for (int i = 0; i < kGpuTextureSlots; i++) {
          GLint loc = glGetUniformLocation(prog, ("tex" + std::to_string(i)).c_str());
          if (loc >= 0) glUniform1i(loc, i);
        }
      }
    }
    m_programs[key] = prog;
    return prog;
  }

  // Sends a constant buffer to its uniform block when its bytes differ from
  // what the block holds. A changed block gets fresh storage (the whole
  // block, zero-padded, in one call), so a draw still queued with the old
  // values never makes the driver wait; sprites drawn one draw each under
  // the same matrices send nothing, and the driver copies no constants.
  void UploadConstants(int index, const GpuBuffer* b) {
    size_t bytes = b ? std::min(b->Size(), kCbBytes) : 0;
    std::vector<uint8_t>& held = m_uboHeld[size_t(index)];
    if (held.size() != bytes || (bytes && std::memcmp(held.data(), b->Data(), bytes) != 0)) {
      held.assign(b ? b->Data() : nullptr, b ? b->Data() + bytes : nullptr);
      m_uboStaging.assign(kCbBytes, 0);
      if (bytes) std::memcpy(m_uboStaging.data(), b->Data(), bytes);
      glBindBuffer(GL_UNIFORM_BUFFER, m_ubos[size_t(index)]);
      glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(kCbBytes), m_uboStaging.data(), GL_DYNAMIC_DRAW);
    }
  }

  void ApplySampler(int slot, const GpuTexture* t) {
    GlSamplerSlot& s = m_samplers[size_t(slot)];
    const GpuSamplerDesc& d = m_samplerSet[size_t(slot)];
    int levels = t ? t->Levels() : 1;
    if (s.levels == levels && std::memcmp(&s.applied, &d, sizeof d) == 0) return;
    s.applied = d;
    s.levels = levels;
    bool anisotropic = d.filter == 0x55;
    bool mag = anisotropic || (d.filter & 0x4), min = anisotropic || (d.filter & 0x10),
         mip = anisotropic || (d.filter & 0x1);
    GLenum minFilter = levels == 1 ? (min ? GL_LINEAR : GL_NEAREST)
                       : min       ? (mip ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                   : (mip ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    glSamplerParameteri(s.name, GL_TEXTURE_MIN_FILTER, GLint(minFilter));
    glSamplerParameteri(s.name, GL_TEXTURE_MAG_FILTER, mag ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(s.name, GL_TEXTURE_WRAP_S, GLint(GlAddress(d.addressU)));
    glSamplerParameteri(s.name, GL_TEXTURE_WRAP_T, GLint(GlAddress(d.addressV)));
    const float border[4] = {0, 0, 0, 0};
    glSamplerParameterfv(s.name, GL_TEXTURE_BORDER_COLOR, border);
    glSamplerParameterf(s.name, GL_TEXTURE_LOD_BIAS, d.mipLodBias);
    glSamplerParameterf(s.name, GL_TEXTURE_MIN_LOD, d.minLod);
    glSamplerParameterf(s.name, GL_TEXTURE_MAX_LOD, std::min(d.maxLod, 1000.0f));
  }

  // Whether the pixel program is a built-in one whose alpha test and fog
  // are both off (their switches in its first constant buffer read 0) and
  // only the first target is bound.
  bool PlainPixels() const {
    if (m_ps->program.builtinPixelKind != 1 && m_ps->program.builtinPixelKind != 2) return false;
    if (m_rt[1] || m_rt[2] || m_rt[3]) return false;
    const GpuBuffer* cb = m_psCb[0];
    auto flag = [cb](size_t i) {
      int32_t v = 0;
      if (cb && (i + 1) * 4 <= cb->Size()) std::memcpy(&v, cb->Data() + i * 4, 4);
      return v;
    };
    return flag(0) == 0 && flag(4) == 0;
  }

  void ApplyState() {
    // Targets.
    // Attachments change only when the targets do: a software GL driver
    // finishes the drawing queued so far whenever its framebuffer changes.
    std::array<GLuint, 5> names;
    for (int i = 0; i < 4; i++) names[size_t(i)] = m_rt[i] ? Ensure(m_rt[i]).name : 0;
    names[4] = m_depth ? Ensure(m_depth).name : 0;
    // Bound after them: making a blank texture clears it through another
    // framebuffer.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_fbo);
    if (names != m_attached) {
      GLenum buffers[4];
      for (int i = 0; i < 4; i++) {
        if (names[size_t(i)] != m_attached[size_t(i)]) {
          glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + i), GL_TEXTURE_2D,
                                 names[size_t(i)], 0);
        }
        buffers[i] = names[size_t(i)] ? GLenum(GL_COLOR_ATTACHMENT0 + i) : GL_NONE;
      }
      if (names[4] != m_attached[4]) {
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, names[4], 0);
      }
      glDrawBuffers(4, buffers);
      m_attached = names;
    }

    // Fixed-function state is sent only when it differs from what GL holds
    // (clears and uploads that touch it forget what was sent).
    if (!m_sent.valid || !(m_sent.vp == m_vp)) {
      glViewport(GLint(m_vp.x), GLint(m_vp.y), GLsizei(m_vp.width), GLsizei(m_vp.height));
      glDepthRange(m_vp.minDepth, m_vp.maxDepth);
    }
    if (!m_sent.valid || !(m_sent.rs == m_rs) || (m_rs.scissorEnable && !(m_sent.scissor == m_scissor))) {
      if (m_rs.scissorEnable) {
        int w = std::max(m_scissor.right - m_scissor.left, 0), h = std::max(m_scissor.bottom - m_scissor.top, 0);
        glEnable(GL_SCISSOR_TEST);
        glScissor(m_scissor.left, m_scissor.top, w, h);
      } else {
        glDisable(GL_SCISSOR_TEST);
      }
      if (m_rs.cull == GpuCull::None) {
        glDisable(GL_CULL_FACE);
      } else {
        glEnable(GL_CULL_FACE);
        glCullFace(m_rs.cull == GpuCull::Front ? GL_FRONT : GL_BACK);
      }
      // The y flip turns this device's clockwise into GL's counter-clockwise.
      glFrontFace(m_rs.frontCounterClockwise ? GL_CW : GL_CCW);
      glPolygonMode(GL_FRONT_AND_BACK, m_rs.fill == GpuFill::Wireframe ? GL_LINE : GL_FILL);
      if (m_rs.depthClip) {
        glDisable(GL_DEPTH_CLAMP);
      } else {
        glEnable(GL_DEPTH_CLAMP);
      }
    }

    // Depth and stencil.
    if (!m_sent.valid || !(m_sent.ds == m_ds) || m_sent.stencilRef != m_stencilRef) {
      if (m_ds.depthEnable) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GlCompare(m_ds.depthFunc));
        glDepthMask(m_ds.depthWrite ? GL_TRUE : GL_FALSE);
      } else {
        glDisable(GL_DEPTH_TEST);
      }
      if (m_ds.stencilEnable) {
        glEnable(GL_STENCIL_TEST);
        const GpuStencilFace* faces[2] = {&m_ds.front, &m_ds.back};
        const GLenum glFaces[2] = {GL_FRONT, GL_BACK};
        for (int i = 0; i < 2; i++) {
          glStencilFuncSeparate(glFaces[i], GlCompare(faces[i]->func), m_stencilRef, m_ds.stencilReadMask);
          glStencilOpSeparate(glFaces[i], GlStencilOp(faces[i]->failOp), GlStencilOp(faces[i]->depthFailOp),
                              GlStencilOp(faces[i]->passOp));
        }
        glStencilMask(m_ds.stencilWriteMask);
      } else {
        glDisable(GL_STENCIL_TEST);
      }
    }

    // Blending.
    const std::array<float, 4> factor{m_blendFactor[0], m_blendFactor[1], m_blendFactor[2], m_blendFactor[3]};
    if (!m_sent.valid || !(m_sent.blend == m_blend) || m_sent.blendFactor != factor) {
      if (m_blend.blendEnable) {
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GlBlendFactor(m_blend.srcBlend), GlBlendFactor(m_blend.destBlend),
                            GlBlendFactor(m_blend.srcBlendAlpha), GlBlendFactor(m_blend.destBlendAlpha));
        glBlendEquationSeparate(GlBlendOp(m_blend.blendOp), GlBlendOp(m_blend.blendOpAlpha));
        glBlendColor(factor[0], factor[1], factor[2], factor[3]);
      } else {
        glDisable(GL_BLEND);
      }
      uint8_t m = m_blend.writeMask;
      glColorMask(m & 1 ? GL_TRUE : GL_FALSE, m & 2 ? GL_TRUE : GL_FALSE, m & 4 ? GL_TRUE : GL_FALSE,
                  m & 8 ? GL_TRUE : GL_FALSE);
    }
    m_sent.valid = true;
    m_sent.vp = m_vp;
    m_sent.rs = m_rs;
    m_sent.scissor = m_scissor;
    m_sent.ds = m_ds;
    m_sent.stencilRef = m_stencilRef;
    m_sent.blend = m_blend;
    m_sent.blendFactor = factor;
  }

  // Puts a draw's vertices into the stream buffer after the previous draw's,
  // at a multiple of the stride, and returns the number of the first vertex.
  // Queued draws may still read the earlier ranges: the new range is written
  // without waiting for them, and a full buffer gets fresh storage instead of
  // being overwritten (a software GL driver would otherwise finish the
  // queued drawing first, or copy the buffer on every draw).
  GLint StreamVertices(const uint8_t* data, uint64_t bytes, uint64_t stride) {
    if (m_usedVao != m_vao) {
      glBindVertexArray(m_vao);
      glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
      m_usedVao = m_vao;
    }
    if (stride == 0) {
      // Every vertex reads the same bytes: they go alone at the start.
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), data, GL_STREAM_DRAW);
      m_streamSize = m_streamUsed = bytes;
      return 0;
    }
    uint64_t at = (m_streamUsed + stride - 1) / stride * stride;
    if (at + bytes > m_streamSize || at / stride > uint64_t(INT32_MAX)) {
      m_streamSize = std::max<uint64_t>(kStreamBytes, bytes);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(m_streamSize), nullptr, GL_STREAM_DRAW);
      at = 0;
    }
    void* to = glMapBufferRange(GL_ARRAY_BUFFER, GLintptr(at), GLsizeiptr(bytes),
                                GL_MAP_WRITE_BIT | GL_MAP_UNSYNCHRONIZED_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
    if (to) {
      std::memcpy(to, data, size_t(bytes));
      glUnmapBuffer(GL_ARRAY_BUFFER);
    } else {
      glBufferSubData(GL_ARRAY_BUFFER, GLintptr(at), GLsizeiptr(bytes), data);
    }
    m_streamUsed = at + bytes;
    return GLint(at / stride);
  }

  static constexpr uint64_t kStreamBytes = uint64_t(4) << 20;
  uint64_t m_streamSize = 0, m_streamUsed = 0;
  GLuint m_usedVao = 0;
  struct AttribLayout {
    uint32_t stride = ~0u, count = ~0u;
    std::array<uint32_t, kGpuMaxInputs> format{}, offset{};
    bool operator==(const AttribLayout&) const = default;
  };
  AttribLayout m_attribs;

  // The fixed-function state GL holds, as last sent by ApplyState.
  struct SentState {
    bool valid = false;
    GpuViewport vp;
    GpuRasterizerDesc rs;
    GpuRect scissor;
    GpuDepthStencilDesc ds;
    uint8_t stencilRef = 0;
    GpuBlendDesc blend;
    std::array<float, 4> blendFactor{};
  };
  SentState m_sent;

  EGLDisplay m_display = EGL_NO_DISPLAY;
  EGLContext m_context = EGL_NO_CONTEXT;
  EGLSurface m_surface = EGL_NO_SURFACE;
  std::string m_description;
  GLuint m_fbo = 0, m_clearFbo = 0, m_vao = 0, m_vbo = 0, m_blank = 0;
  std::array<GLuint, 5> m_attached{};  // names on m_fbo: colour 0-3, depth
  // Textures bound to the sampled units (transfers use a unit of their own);
  // samplers, once bound, stay bound (their settings change in place).
  std::array<GLuint, kGpuTextureSlots> m_bound{};
  struct ProgramUniforms {
    bool located = false;
    uint32_t blocks = 0;  // bit stage * kGpuConstantSlots + slot: the constant blocks it reads
    GLint lineViewport = -1, depthRange = -1, pointViewport = -1;
    // Values as last set; NaN never equals a value, so the first is always set.
    std::array<float, 4> lineViewportHeld{NAN, NAN, NAN, NAN}, depthRangeHeld{NAN, NAN, NAN, NAN},
        pointViewportHeld{NAN, NAN, NAN, NAN};
  };
  std::unordered_map<GLuint, ProgramUniforms> m_uniforms;
  GLuint m_usedProgram = 0;
  uint32_t m_boundBlocks = 0;  // binding points holding their block's buffer
  std::array<bool, kGpuTextureSlots> m_samplerBound{};
  std::vector<GLuint> m_ubos;
  std::vector<std::vector<uint8_t>> m_uboHeld;  // the bytes each block was last sent
  std::vector<uint8_t> m_uboStaging;
  std::array<GlSamplerSlot, kGpuTextureSlots> m_samplers;
  std::unordered_map<uint64_t, GlTexture> m_textures;
  std::map<std::pair<const char*, int>, GLuint> m_shaders;
  std::map<std::tuple<const char*, const char*, int>, GLuint> m_programs;
  GLuint m_lineGeometry = 0;
  int m_createdSinceSweep = 0;
};

void OpenGLDevice::Draw(uint32_t vertexCount, uint32_t startVertex) {
  if (!m_vs || !m_ps || !m_vs->program.vertex || !m_ps->program.pixel || !m_layout || !m_vb || vertexCount == 0) {
    return;
  }
  // The layout element feeding each input of the shader, by semantic.
  const GpuShaderProgram& vp = m_vs->program;
  const GpuInputElement* elements[kGpuMaxInputs] = {};
  uint32_t elementEnd = 0;
  for (size_t i = 0; i < vp.inputs.size(); i++) {
    for (const GpuInputElement& le : m_layout->elements) {
      if (le.semantic == vp.inputs[i].semantic && le.semanticIndex == vp.inputs[i].semanticIndex) {
        elements[i] = &le;
        break;
      }
    }
    GLint size = 0;
    GLenum type = 0;
    GLboolean norm = 0;
    if (!elements[i] || !GlVertexFormat(elements[i]->format, &size, &type, &norm)) return;
    elementEnd = std::max(elementEnd, elements[i]->offset + uint32_t(size) * (type == GL_FLOAT ? 4u : 1u));
  }
  // Only whole vertices inside the buffer are drawn.
  uint64_t stride = m_vbStride, first = uint64_t(m_vbOffset) + uint64_t(startVertex) * stride;
  if (first + elementEnd > m_vb->Size()) return;
  uint64_t fit = stride ? (m_vb->Size() - first - elementEnd) / stride + 1 : vertexCount;
  uint32_t count = uint32_t(std::min<uint64_t>(vertexCount, fit));
  uint64_t bytes = stride ? uint64_t(count - 1) * stride + elementEnd : elementEnd;

  MakeCurrent();
  bool lines = m_topology == GpuTopology::LineList || m_topology == GpuTopology::LineStrip;
  GLuint prog = LinkedProgram(m_vs->program, m_ps->program, lines, !lines && PlainPixels());
  if (!prog) return;
  if (prog != m_usedProgram) {
    glUseProgram(prog);
    m_usedProgram = prog;
  }
  // The device's own uniforms, set only when their values change: a
  // software GL driver sends a program's uniforms again after every change.
  ProgramUniforms& u = m_uniforms[prog];
  if (!u.located) {
    u.lineViewport = glGetUniformLocation(prog, "u_lineViewport");
    u.depthRange = glGetUniformLocation(prog, "u_depthRange");
    u.pointViewport = glGetUniformLocation(prog, "u_pointViewport");
    for (int i = 0; i < kGpuConstantSlots; i++) {
      for (int stage = 0; stage < 2; stage++) {
        std::string name = (stage ? "PS" : "VS") + std::to_string(i);
        if (glGetUniformBlockIndex(prog, name.c_str()) != GL_INVALID_INDEX) u.blocks |= 1u << (stage * kGpuConstantSlots + i);
      }
    }
    u.located = true;
  }
  if (u.blocks != m_boundBlocks) {
    for (uint32_t i = 0; i < uint32_t(m_ubos.size()); i++) {
      const uint32_t bit = 1u << i;
      if ((u.blocks & bit) != (m_boundBlocks & bit)) glBindBufferBase(GL_UNIFORM_BUFFER, i, (u.blocks & bit) ? m_ubos[i] : 0);
    }
    m_boundBlocks = u.blocks;
  }
  auto set4 = [](GLint at, std::array<float, 4>& held, const std::array<float, 4>& v) {
    if (at < 0 || held == v) return;
    held = v;
    glUniform4f(at, v[0], v[1], v[2], v[3]);
  };
  if (lines) {
    set4(u.lineViewport, u.lineViewportHeld, {m_vp.x, m_vp.y, m_vp.width, m_vp.height});
    const std::array<float, 4> range{m_vp.minDepth, m_vp.maxDepth, 0, 0};
    if (u.depthRange >= 0 && u.depthRangeHeld != range) {
      u.depthRangeHeld = range;
      glUniform2f(u.depthRange, range[0], range[1]);
    }
  }
  if (m_topology == GpuTopology::PointList) {
    set4(u.pointViewport, u.pointViewportHeld, {m_vp.x, m_vp.y, m_vp.width, m_vp.height});
  } else {
    set4(u.pointViewport, u.pointViewportHeld, {0, 0, 0, 0});
  }
  const GLint firstVertex = StreamVertices(m_vb->Data() + first, bytes, stride);
  // The attribute layout is sent only when it changes: the stream buffer
  // keeps its name when it gets fresh storage, so the pointers stay good.
  AttribLayout want;
  want.stride = uint32_t(stride);
  want.count = uint32_t(vp.inputs.size());
  for (size_t i = 0; i < vp.inputs.size(); i++) {
    want.format[i] = uint32_t(elements[i]->format);
    want.offset[i] = elements[i]->offset;
  }
  if (!(want == m_attribs)) {
    for (GLuint i = 0; i < GLuint(kGpuMaxInputs); i++) {
      if (i >= vp.inputs.size()) {
        glDisableVertexAttribArray(i);
        continue;
      }
      GLint size = 0;
      GLenum type = 0;
      GLboolean norm = 0;
      GlVertexFormat(elements[i]->format, &size, &type, &norm);
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, size, type, norm, GLsizei(stride),
                            reinterpret_cast<const void*>(uintptr_t(elements[i]->offset)));
    }
    m_attribs = want;
  }
  for (int i = 0; i < kGpuConstantSlots; i++) {
    UploadConstants(i, m_vsCb[i]);
    UploadConstants(kGpuConstantSlots + i, m_psCb[i]);
  }
  for (int i = 0; i < kGpuTextureSlots; i++) {
    GpuTexture* t = m_tex[i];
    bool usable = t && !(t == m_rt[0] || t == m_rt[1] || t == m_rt[2] || t == m_rt[3] || t == m_depth);
    GLuint name = usable ? Ensure(t).name : m_blank;
    if (m_bound[size_t(i)] != name) {
      glActiveTexture(GLenum(GL_TEXTURE0 + i));
      glBindTexture(GL_TEXTURE_2D, name);
      m_bound[size_t(i)] = name;
    }
    ApplySampler(i, usable ? t : nullptr);
    if (!m_samplerBound[size_t(i)]) {
      glBindSampler(GLuint(i), m_samplers[size_t(i)].name);
      m_samplerBound[size_t(i)] = true;
    }
  }
  glActiveTexture(GL_TEXTURE0);
  ApplyState();
  glDrawArrays(GlTopology(m_topology), firstVertex, GLsizei(count));
  for (GpuTexture* t : m_rt) {
    if (t && m_blend.writeMask) WrittenByGl(t, m_textures[t->Serial()]);
  }
  if (m_depth && (m_ds.depthEnable || m_ds.stencilEnable)) WrittenByGl(m_depth, m_textures[m_depth->Serial()]);
}

}  // namespace

uint64_t Gpu_OpenGLTexelBytesUploaded() { return g_texelBytesUploaded.load(); }

std::unique_ptr<GpuDevice> Gpu_CreateOpenGLDevice(std::string* whyNot) {
  std::string why;
  auto device = std::make_unique<OpenGLDevice>();
  if (!device->Init(&why)) {
    if (whyNot) *whyNot = why;
    return nullptr;
  }
  return device;
}
