// The OpenGL driver on its own, as the floor under the OpenGL device's
// whole-path figure: the same 10,000 textured, tinted, blended sprites a
// frame (64x64 and 4x4) drawn by a bare OpenGL 3.3 program in its own EGL
// context, with none of the engine in between: the vertices written once,
// sent with one buffer upload and one draw a frame, and the frame timed to
// one pixel read back; and the same with two textures in turn, a draw per
// sprite (the driver's own cost per draw). Where the device's figure is near
// these, the driver bounds it, not the device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080, kSprites = 10000;

const char* const kVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_colour;
out vec2 v_uv;
out vec4 v_colour;
void main() {
  v_uv = a_uv;
  v_colour = a_colour;
  gl_Position = vec4(a_pos.x / 960.0 - 1.0, 1.0 - a_pos.y / 540.0, 0.0, 1.0);
}
)";

const char* const kPixel = R"(#version 330 core
in vec2 v_uv;
in vec4 v_colour;
uniform sampler2D u_tex;
out vec4 o_colour;
void main() { o_colour = texture(u_tex, v_uv) * v_colour; }
)";

struct Vertex {
  float x, y, u, v;
  uint32_t colour;
};

// A surfaceless OpenGL 3.3 core context drawing into a 1920x1080 texture;
// `ok` false when this machine has none.
struct BareContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint fbo = 0, target = 0, textures[2] = {}, program = 0, vao = 0, vbo = 0;
  bool ok = false;

  explicit BareContext(int side) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return;
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    glViewport(0, 0, kW, kH);
    std::vector<uint32_t> px(size_t(side) * size_t(side), 0x80FFFFFFu);
    glGenTextures(2, textures);
    for (GLuint t : textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    program = glCreateProgram();
    for (auto [stage, text] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kPixel}}) {
      GLuint s = glCreateShader(stage);
      glShaderSource(s, 1, &text, nullptr);
      glCompileShader(s);
      glAttachShader(program, s);
      glDeleteShader(s);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) return;
    glUseProgram(program);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(8));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(16));
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    ok = glGetError() == GL_NO_ERROR;
  }

  ~BareContext() {
    if (context == EGL_NO_CONTEXT) return;
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
    glDeleteTextures(2, textures);
    glDeleteTextures(1, &target);
    glDeleteFramebuffers(1, &fbo);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
  }
};

// Sprites placed as the whole-path benchmark places them; `pages` 2 draws
// them one draw each, from two textures in turn.
void BM_Sprites_BareDriver(benchmark::State& state, int side, int pages = 1) {
  BareContext gl(side);
  if (!gl.ok) {
    state.SkipWithError("no OpenGL 3.3 context here");
    return;
  }
  std::vector<Vertex> v;
  v.reserve(size_t(kSprites) * 6);
  for (int i = 0; i < kSprites; i++) {
    const float x = float((i * 37) % (kW - 64)), y = float((i * 91) % (kH - 64)), s = float(side);
    const Vertex a{x, y, 0, 0, 0xFFFFFFFF}, b{x + s, y, 1, 0, 0xFFFFFFFF}, c{x, y + s, 0, 1, 0xFFFFFFFF},
        d{x + s, y + s, 1, 1, 0xFFFFFFFF};
    v.insert(v.end(), {a, b, c, b, d, c});
  }
  uint8_t pixel[4];
  for (auto _ : state) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(v.size() * sizeof(Vertex)), v.data(), GL_STREAM_DRAW);
    if (pages == 1) {
      glDrawArrays(GL_TRIANGLES, 0, GLsizei(v.size()));
    } else {
      for (int i = 0; i < kSprites; i++) {
        glBindTexture(GL_TEXTURE_2D, gl.textures[i % pages]);
        glDrawArrays(GL_TRIANGLES, i * 6, 6);
      }
    }
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    benchmark::DoNotOptimize(pixel);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSprites);
}
BENCHMARK_CAPTURE(BM_Sprites_BareDriver, Side64, 64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_BareDriver, Side4, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_BareDriver, DrawPerSprite, 64, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sprites_BareDriver, DrawPerSpriteSide4, 4, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
