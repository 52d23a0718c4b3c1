// The software device: resources, state, transfers, swap chains, and the draw
// pipeline (vertex fetch and shading, clipping, triangle/line/point
// rasterisation, depth and stencil, blending).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

// GCC 12's AVX-512 header leaves the placeholder of its "undefined" vectors
// uninitialised on purpose and then warns about it wherever one is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <emmintrin.h>
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "platform/gpu/gpu_bound_state.h"
#include "platform/gpu/gpu_builtin_shaders.h"
#include "platform/gpu/gpu_device.h"
#include "platform/gpu/gpu_frame_reuse.h"
#include "platform/gpu/gpu_present.h"
#include "platform/gpu/gpu_texel.h"

// ---------------------------------------------------------------------------
// Formats and textures
// ---------------------------------------------------------------------------

int Gpu_FormatBytes(GpuFormat f) {
  switch (f) {
    case GpuFormat::RGBA32F: return 16;
    case GpuFormat::RGBA16F: return 8;
    case GpuFormat::RGBA8:
    case GpuFormat::BGRA8:
    case GpuFormat::R32F:
    case GpuFormat::R24G8Typeless:
    case GpuFormat::D24S8:
    case GpuFormat::R24X8: return 4;
    case GpuFormat::RG8:
    case GpuFormat::R16F:
    case GpuFormat::BGRA4: return 2;
    case GpuFormat::R8: return 1;
    default: return 0;
  }
}

bool Gpu_IsDepthFormat(GpuFormat f) {
  return f == GpuFormat::R24G8Typeless || f == GpuFormat::D24S8 || f == GpuFormat::R24X8;
}

static int LevelSize(int size, int level) { return std::max(size >> level, 1); }

// Serials and versions come from one counter, so no two textures or writes
// ever share a number.
static std::atomic<uint64_t> g_textureStamps{0};
static std::atomic<bool> g_frameReuse{false};

void Gpu_SetFrameReuse(bool on) { g_frameReuse = on; }

void GpuTexture::FreeBlock::operator()(uint8_t* p) const { std::free(p); }

void GpuTexture::MarkWritten() { m_version = ++g_textureStamps; }

void GpuTexture::AdoptLevel0(uint8_t* block) {
  m_levels[0].reset(block);
  MarkWritten();
}

GpuTexture::GpuTexture(const GpuTextureDesc& desc)
    : m_desc(desc), m_bpp(Gpu_FormatBytes(desc.format)), m_serial(++g_textureStamps), m_version(++g_textureStamps) {
  int levels = desc.mipLevels;
  if (levels <= 0) {
    levels = 1;
    for (int s = std::max(desc.width, desc.height); s > 1; s >>= 1) levels++;
  }
  m_desc.mipLevels = levels;
  m_levels.reserve(size_t(levels));
  for (int l = 0; l < levels; l++) {
    size_t bytes = size_t(LevelSize(desc.width, l)) * size_t(LevelSize(desc.height, l)) * size_t(m_bpp);
    auto* block = static_cast<uint8_t*>(std::calloc(std::max<size_t>(bytes, 1), 1));
    if (!block) throw std::bad_alloc();
    m_levels.emplace_back(block);
  }
}

int GpuTexture::Width(int level) const { return LevelSize(m_desc.width, level); }
int GpuTexture::Height(int level) const { return LevelSize(m_desc.height, level); }

// ---------------------------------------------------------------------------
// Sampling
// ---------------------------------------------------------------------------

static int Address(int i, int size, GpuAddress mode) {
  switch (mode) {
    case GpuAddress::Wrap: {
      int m = i % size;
      return m < 0 ? m + size : m;
    }
    case GpuAddress::Mirror: {
      int period = 2 * size;
      int m = i % period;
      if (m < 0) m += period;
      return m < size ? m : period - 1 - m;
    }
    case GpuAddress::Border:
      return (i < 0 || i >= size) ? -1 : i;
    default:
      return i < 0 ? 0 : (i >= size ? size - 1 : i);
  }
}

static void FetchTexel(const GpuTexture& t, int level, int x, int y, const GpuSamplerDesc& s,
                       float out[4]) {
  int w = t.Width(level), h = t.Height(level);
  int ax = Address(x, w, s.addressU), ay = Address(y, h, s.addressV);
  if (ax < 0 || ay < 0) {  // border colour (0, 0, 0, 0)
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return;
  }
  Gpu_LoadTexel(t.Desc().format, t.Data(level) + (size_t(ay) * size_t(w) + size_t(ax)) * size_t(t.BytesPerTexel()), out);
}

// Texel and pixel coordinates are kept within this distance of zero before
// they become integers: far enough out that every address mode still sees a
// coordinate outside the texture and every viewport edge still lies past the
// target, near enough that no conversion overflows.
constexpr float kMaxCoord = float(1 << 30);

// NaN comes out as the low bound.
static float BoundCoord(float f) { return f > -kMaxCoord ? (f < kMaxCoord ? f : kMaxCoord) : -kMaxCoord; }

static void SampleLevel(const GpuTexture& t, int level, float u, float v, bool linear,
                        const GpuSamplerDesc& s, float out[4]) {
  float fu = BoundCoord(u * float(t.Width(level))), fv = BoundCoord(v * float(t.Height(level)));
  if (!linear) {
    FetchTexel(t, level, int(std::floor(fu)), int(std::floor(fv)), s, out);
    return;
  }
  fu -= 0.5f;
  fv -= 0.5f;
  float x0f = std::floor(fu), y0f = std::floor(fv);
  float ax = fu - x0f, ay = fv - y0f;
  int x0 = int(x0f), y0 = int(y0f);
  float c00[4], c10[4], c01[4], c11[4];
  FetchTexel(t, level, x0, y0, s, c00);
  FetchTexel(t, level, x0 + 1, y0, s, c10);
  FetchTexel(t, level, x0, y0 + 1, s, c01);
  FetchTexel(t, level, x0 + 1, y0 + 1, s, c11);
  for (int i = 0; i < 4; i++) {
    float top = c00[i] + (c10[i] - c00[i]) * ax;
    float bottom = c01[i] + (c11[i] - c01[i]) * ax;
    out[i] = top + (bottom - top) * ay;
  }
}

void GpuShaderContext::Sample(int slot, float u, float v, float out[4]) const {
  const GpuTexture* t = (slot >= 0 && slot < kGpuTextureSlots) ? textures[slot] : nullptr;
  if (!t || t->Width() <= 0 || t->Height() <= 0 || !std::isfinite(u) || !std::isfinite(v)) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return;
  }
  const GpuSamplerDesc& s = samplers[slot];
  bool anisotropic = s.filter == 0x55;
  float l = lod[slot] + s.mipLodBias;
  l = std::max(l, s.minLod);
  l = std::min(l, s.maxLod);
  l = std::min(l, float(t->Levels() - 1));
  if (!(l > 0.0f)) l = 0.0f;
  bool magnify = !(lod[slot] + s.mipLodBias > 0.0f);
  bool linear = anisotropic || (magnify ? (s.filter & 0x4) : (s.filter & 0x10));
  bool linearMip = anisotropic || (s.filter & 0x1);
  if (!linearMip || t->Levels() == 1) {
    int level = int(std::floor(l + 0.5f));
    level = std::min(level, t->Levels() - 1);
    SampleLevel(*t, level, u, v, linear, s, out);
    return;
  }
  int l0 = int(std::floor(l));
  int l1 = std::min(l0 + 1, t->Levels() - 1);
  float f = l - float(l0);
  float a[4], b[4];
  SampleLevel(*t, l0, u, v, linear, s, a);
  if (f <= 0.0f || l1 == l0) {
    std::memcpy(out, a, sizeof a);
    return;
  }
  SampleLevel(*t, l1, u, v, linear, s, b);
  for (int i = 0; i < 4; i++) out[i] = a[i] + (b[i] - a[i]) * f;
}

// ---------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------

namespace {

// Guard band of the clipper, in multiples of w: geometry inside it is never
// cut at the viewport edges (so edge pixels keep exact coverage), and fixed
// point coordinates stay far from overflow.
constexpr float kGuardBand = 16.0f;
// Sub-pixel precision of the rasteriser: 8 bits.
constexpr int kSubBits = 8;
constexpr int64_t kSubOne = 1 << kSubBits;
// Screen coordinates the fixed-point rasteriser accepts, in pixels: 2^22 with
// 8 sub-pixel bits keeps edge-function products below 2^63. Clipped geometry
// stays far inside (the guard band times the largest viewport); only an
// absurd viewport reaches it, and such a primitive is dropped.
constexpr float kMaxScreenCoord = float(1 << 22);

// A vertex after the vertex shader (clip space) or after projection (screen).
struct ShadedVertex {
  float pos[4];
  float var[kGpuMaxVaryings];
};

// What one rasterising thread works with: the shader context (whose mip
// levels change per triangle) and the rows it may write.
struct RasterJob {
  GpuShaderContext ctx;
  GpuRect bounds;
};
thread_local RasterJob* t_job = nullptr;

// Draws smaller than this stay on the calling thread: starting threads costs
// more than they save.
constexpr uint32_t kMinThreadedVertices = 3;
constexpr int64_t kMinThreadedPixels = 256 * 256;
constexpr int kMinBandRows = 32;
// Most threads one draw uses.
constexpr int kMaxRasterThreads = 4;
// Bands per thread: more bands than threads let a thread that runs sooner
// take over the bands of one that runs later.
constexpr int kBandsPerThread = 4;
std::atomic<int> g_rasterThreads{-1};

// Cores no runnable thread is using, from the kernel's count of runnable
// threads (the caller's included), sampled at most every 50 ms; every core
// when the count cannot be read. A draw split over more threads than there
// are idle cores loses: a helper the system preempts while it holds a band
// keeps the draw waiting for a whole time slice, many times what a band
// costs, so on a busy machine the pool only adds that wait.
int IdleCores() {
  static std::atomic<int64_t> sampledAt{-1000};  // the clock starts at 0 or later: the first call samples
  static std::atomic<int> idle{0};
  const int cores = std::max(int(std::thread::hardware_concurrency()), 1);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - sampledAt.load(std::memory_order_relaxed) < 50) return idle.load(std::memory_order_relaxed);
  sampledAt.store(now, std::memory_order_relaxed);
  int found = cores;
  // "load1 load5 load15 runnable/threads last-pid"
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got > 0) {
      text[got] = 0;
      int runnable = 0;
      if (std::sscanf(text, "%*f %*f %*f %d/", &runnable) == 1 && runnable >= 1) {
        found = std::clamp(cores - (runnable - 1), 0, cores);
      }
    }
  }
  idle.store(found, std::memory_order_relaxed);
  return found;
}

// The rasterising threads, started once on the first banded draw and kept
// for the life of the process. A draw posts its bands; the workers and the
// drawing thread take bands one at a time until none is left, so a worker
// the system leaves waiting costs the draw only its band in progress. One
// draw at a time uses the pool; a draw that finds it busy (another device on
// another thread) runs its bands itself.
class RasterPool {
 public:
  static RasterPool& Get() {
    static RasterPool pool;
    return pool;
  }
  ~RasterPool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  // Runs task(k) for every k in [0, count) over the calling thread and up
  // to `workers` pool threads. Returns when all have finished.
  void Run(int count, int workers, const std::function<void(int)>& task) {
    std::unique_lock<std::mutex> busy(m_dispatch, std::try_to_lock);
    if (!busy.owns_lock()) {
      for (int k = 0; k < count; k++) task(k);
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    while (int(m_threads.size()) < workers) m_threads.emplace_back([this] { Work(); });
    m_task = &task;
    m_count = count;
    m_next = 0;
    m_pending = count;
    m_wake.notify_all();
    RunBands(lock);
    m_done.wait(lock, [this] { return m_pending == 0; });
    m_task = nullptr;
    m_count = 0;
  }

 private:
  // Takes and runs bands until none is left; `lock` holds m_mutex.
  void RunBands(std::unique_lock<std::mutex>& lock) {
    while (m_next < m_count) {
      int k = m_next++;
      const std::function<void(int)>* task = m_task;
      lock.unlock();
      (*task)(k);
      lock.lock();
      if (--m_pending == 0) m_done.notify_all();
    }
  }
  void Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || m_next < m_count; });
      if (m_stop) return;
      RunBands(lock);
    }
  }

  std::mutex m_dispatch;  // held by the draw using the pool
  std::mutex m_mutex;     // guards everything below
  std::condition_variable m_wake, m_done;
  std::vector<std::thread> m_threads;
  const std::function<void(int)>* m_task = nullptr;
  int m_count = 0;    // bands of the draw in progress
  int m_next = 0;     // the next band to take
  int m_pending = 0;  // bands not finished
  bool m_stop = false;
};

struct ScreenVertex {
  float x, y, z, invW;
  float var[kGpuMaxVaryings];  // varyings already multiplied by invW
};

bool OnScreenGrid(const ScreenVertex& v) {
  return std::fabs(v.x) < kMaxScreenCoord && std::fabs(v.y) < kMaxScreenCoord;  // false for NaN
}

// A screen coordinate that passed OnScreenGrid on the sub-pixel grid,
// rounded half away from zero (std::llround's rule without its call): the
// product, the truncation and the remainder are all exact in doubles.
inline int64_t ToSubPixel(float v) {
  const double x = double(v) * double(kSubOne);
  int64_t i = int64_t(x);
  const double rest = x - double(i);
  if (rest >= 0.5) i++;
  else if (rest <= -0.5) i--;
  return i;
}

// A clear or a draw waiting for the present under frame reuse. A draw keeps,
// by value, everything rasterising reads: its vertices after the vertex
// shader, the pixel stage's constants and state, and its textures alive.
struct Deferred {
  enum Kind { kDraw, kClearColour, kClearDepth } kind = kDraw;
  std::shared_ptr<GpuTexture> target;
  float rgba[4] = {};               // colour clears
  uint32_t depthFlags = 0;          // depth clears: 1 depth, 2 stencil
  float depth = 0.0f;
  uint8_t stencil = 0;
  std::array<std::shared_ptr<GpuTexture>, kGpuTextureSlots> textures;
  std::shared_ptr<GpuShader> pixelShader;
  std::array<std::vector<uint8_t>, kGpuConstantSlots> psConstants;
  std::array<GpuSamplerDesc, kGpuTextureSlots> samplers;
  GpuBlendDesc blend;
  float blendFactor[4] = {};
  GpuRasterizerDesc rs;
  GpuViewport vp;
  GpuTopology topology = GpuTopology::PointList;
  RasterJob job;
  int varyings = 0;
  bool fast = false, fastTextured = false;
  std::vector<ShadedVertex> shaded;
  std::vector<uint8_t> shadedOk;
};

// Recorded work beyond this is executed at once: a program that never
// presents must not grow without bound.
constexpr size_t kMaxDeferredBytes = size_t(64) << 20;

// Fills every texel of a target with one colour.
void ClearTexels(GpuTexture* t, const float rgba[4]) {
  int bpp = t->BytesPerTexel();
  uint8_t texel[16];
  Gpu_StoreTexel(t->Desc().format, rgba, texel);
  uint8_t* p = t->Data();
  size_t n = size_t(t->Width()) * size_t(t->Height());
  if (bpp == 4) {
    uint32_t word;
    std::memcpy(&word, texel, 4);
    std::fill_n(reinterpret_cast<uint32_t*>(p), n, word);  // calloc blocks are aligned
    return;
  }
  for (size_t i = 0; i < n; i++) std::memcpy(p + i * size_t(bpp), texel, size_t(bpp));
}

class SoftwareDevice final : public GpuBoundStateDevice {
 public:
  SoftwareDevice() : m_reuse(g_frameReuse.load()) {
    m_samplerSet.fill(GpuSamplerDesc{});
  }

  int FeatureLevel() const override { return kGpuFeatureLevel11_0; }
  GpuAdapterDesc Adapter() const override { return {"Software rasteriser", true}; }
  GpuResult DeviceRemovedReason() const override { return kGpuOk; }

  GpuResult CheckFormatSupport(GpuFormat f, uint32_t* bits) override {
    *bits = 0;
    int bpp = Gpu_FormatBytes(f);
    if (bpp == 0) return kGpuErrInvalidArg;
    if (Gpu_IsDepthFormat(f)) {
      *bits = kGpuSupportTexture2D | kGpuSupportShaderSample | kGpuSupportDepthStencil;
    } else {
      *bits = kGpuSupportTexture2D | kGpuSupportShaderSample | kGpuSupportRenderTarget |
              kGpuSupportBlendable;
    }
    return kGpuOk;
  }

  GpuResult CheckMultisampleQualityLevels(GpuFormat, int samples, uint32_t* levels) override {
    *levels = samples == 1 ? 1 : 0;  // no multisampling
    return kGpuOk;
  }

  GpuResult CreateTexture2D(const GpuTextureDesc& desc, const void* initial, uint32_t pitch,
                            std::shared_ptr<GpuTexture>* out) override {
    out->reset();
    if (desc.width <= 0 || desc.height <= 0 || desc.width > 16384 || desc.height > 16384 ||
        desc.sampleCount != 1 || Gpu_FormatBytes(desc.format) == 0) {
      return kGpuErrInvalidArg;
    }
    if ((desc.bindFlags & kGpuBindDepthStencil) && !Gpu_IsDepthFormat(desc.format)) {
      return kGpuErrInvalidArg;
    }
    auto t = std::make_shared<GpuTexture>(desc);
    if (initial) {
      const uint8_t* src = static_cast<const uint8_t*>(initial);
      size_t row = size_t(t->RowPitch());
      for (int y = 0; y < t->Height(); y++) std::memcpy(t->Data() + row * size_t(y), src + size_t(pitch) * size_t(y), row);
    }
    *out = std::move(t);
    return kGpuOk;
  }

  bool AdoptTexture2D(const GpuTextureDesc& desc, uint8_t* block, std::shared_ptr<GpuTexture>* out) override {
    out->reset();
    if (!block || desc.mipLevels != 1 || (desc.bindFlags & (kGpuBindRenderTarget | kGpuBindDepthStencil))) return false;
    if (CreateTexture2D(desc, nullptr, 0, out) != kGpuOk) return false;
    (*out)->AdoptLevel0(block);
    return true;
  }

  GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial,
                         std::shared_ptr<GpuBuffer>* out) override {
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
    *out = std::make_shared<GpuShader>(program);
    return kGpuOk;
  }

  void Draw(uint32_t vertexCount, uint32_t startVertex) override;

  void ClearRenderTarget(GpuTexture* t, const float rgba[4]) override {
    if (!t) return;
    Deferred d;
    d.kind = Deferred::kClearColour;
    std::memcpy(d.rgba, rgba, sizeof d.rgba);
    if (DeferClear(t, std::move(d))) return;
    ClearTexels(t, rgba);
    t->MarkWritten();
  }

  void ClearDepthStencil(GpuTexture* t, uint32_t flags, float depth, uint8_t stencil) override {
    if (!t || !Gpu_IsDepthFormat(t->Desc().format)) return;
    Deferred d;
    d.kind = Deferred::kClearDepth;
    d.depthFlags = flags;
    d.depth = depth;
    d.stencil = stencil;
    if (DeferClear(t, std::move(d))) return;
    ClearDepthTexels(t, flags, depth, stencil);
    t->MarkWritten();
  }

  static void ClearDepthTexels(GpuTexture* t, uint32_t flags, float depth, uint8_t stencil) {
    uint32_t d = Gpu_ToUnorm(depth, 0xFFFFFF);
    uint8_t* p = t->Data();
    size_t n = size_t(t->Width()) * size_t(t->Height());
    for (size_t i = 0; i < n; i++) {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      if (flags & 1) v = (v & 0xFF000000u) | d;
      if (flags & 2) v = (v & 0x00FFFFFFu) | uint32_t(stencil) << 24;
      std::memcpy(p + 4 * i, &v, 4);
    }
  }

  GpuResult MapTexture(GpuTexture* t, GpuMap how, GpuMapped* out) override {
    *out = {};
    if (!t) return kGpuErrInvalidArg;
    bool read = how == GpuMap::Read || how == GpuMap::ReadWrite;
    bool write = how != GpuMap::Read;
    const GpuTextureDesc& d = t->Desc();
    if ((read && !(d.cpuAccess & kGpuCpuRead)) || (write && !(d.cpuAccess & kGpuCpuWrite))) {
      return kGpuErrInvalidArg;
    }
    Settle();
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

  void UpdateTexture(GpuTexture* t, int level, const GpuBox* box, const void* data,
                     uint32_t rowPitch) override {
    if (!t || !data || level < 0 || level >= t->Levels()) return;
    int w = t->Width(level), h = t->Height(level);
    GpuBox b = box ? *box : GpuBox{0, 0, 0, w, h, 1};
    if (b.left < 0 || b.top < 0 || b.right > w || b.bottom > h || b.left >= b.right ||
        b.top >= b.bottom) {
      return;  // an invalid box is ignored, as the real call does
    }
    Settle();
    t->MarkWritten();
    size_t bpp = size_t(t->BytesPerTexel());
    size_t row = size_t(b.right - b.left) * bpp;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for (int y = b.top; y < b.bottom; y++) {
      std::memcpy(t->Data(level) + (size_t(y) * size_t(w) + size_t(b.left)) * bpp,
                  src + size_t(y - b.top) * size_t(rowPitch), row);
    }
  }

  void UpdateBuffer(GpuBuffer* b, const GpuBox* box, const void* data) override {
    if (!b || !data) return;
    size_t left = box ? size_t(std::max(box->left, 0)) : 0;
    size_t right = box ? size_t(std::max(box->right, 0)) : b->Size();
    if (right > b->Size() || left >= right) return;
    std::memcpy(b->Data() + left, data, right - left);
  }

  void CopyResource(GpuTexture* dst, GpuTexture* src) override {
    if (!dst || !src || dst == src) return;
    const GpuTextureDesc &a = dst->Desc(), &b = src->Desc();
    if (a.width != b.width || a.height != b.height || a.mipLevels != b.mipLevels ||
        dst->BytesPerTexel() != src->BytesPerTexel()) {
      return;
    }
    Settle();
    dst->MarkWritten();
    for (int l = 0; l < dst->Levels(); l++) {
      std::memcpy(dst->Data(l), src->Data(l),
                  size_t(dst->RowPitch(l)) * size_t(dst->Height(l)));
    }
  }

  void CopySubresourceRegion(GpuTexture* dst, int dx, int dy, GpuTexture* src,
                             const GpuBox* box) override {
    if (!dst || !src || dst->BytesPerTexel() != src->BytesPerTexel()) return;
    GpuBox b = box ? *box : GpuBox{0, 0, 0, src->Width(), src->Height(), 1};
    b.left = std::max(b.left, 0);
    b.top = std::max(b.top, 0);
    b.right = std::min(b.right, src->Width());
    b.bottom = std::min(b.bottom, src->Height());
    int w = b.right - b.left, h = b.bottom - b.top;
    if (w <= 0 || h <= 0 || dx < 0 || dy < 0 || dx + w > dst->Width() || dy + h > dst->Height()) {
      return;
    }
    Settle();
    dst->MarkWritten();
    size_t bpp = size_t(dst->BytesPerTexel());
    for (int y = 0; y < h; y++) {
      std::memmove(dst->Data() + (size_t(dy + y) * size_t(dst->Width()) + size_t(dx)) * bpp,
                   src->Data() + (size_t(b.top + y) * size_t(src->Width()) + size_t(b.left)) * bpp,
                   size_t(w) * bpp);
    }
  }

  void Flush() override {}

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
    Settle();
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
    if (m_reuse) {
      if (m_frames.FrameRepeats()) {
        m_pending.clear();
        m_pendingBytes = 0;
      } else {
        Execute();
      }
    }
    sc->presentCount++;
    if (sc->desc.sink) {
      GpuTexture& b = *sc->backBuffer;
      sc->desc.sink->PresentFrame(b.Data(), b.Width(), b.Height(), b.RowPitch());
    }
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
    return kGpuOk;  // no real scan-out: the blank is "now"
  }

 private:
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

  // Frame reuse (below): recording a draw, running what was recorded, and
  // running it before any other kind of access to textures.
  bool Defer();
  // Records a clear of `t` (its kind and value set in `d`); false when the
  // clear must be done at once, after what was recorded.
  bool DeferClear(GpuTexture* t, Deferred d);
  void Queue(Deferred d, size_t bytes);
  void Execute();
  void Run(Deferred& d);
  void Settle() {
    if (!m_reuse) return;
    Execute();
    m_frames.Forget();
  }

  // Pipeline pieces (below).
  // The layout element feeding each input of the vertex shader, found once a
  // draw; false when an input has none (the draw then shades nothing).
  bool ResolveInputs(const GpuInputElement** elements) const;
  bool FetchAndShade(const GpuInputElement* const* elements, uint32_t index, ShadedVertex* out);
  void Rasterize(uint32_t vertexCount);
  void DrawTriangle(const ShadedVertex& a, const ShadedVertex& b, const ShadedVertex& c);
  void RasterTriangle(const ScreenVertex* v, bool frontFacing);
  // Screen-aligned white textured rectangles of the draw (below).
  struct RectQuad {
    int64_t xa, xb, ya, yb;  // sides, in sub-pixels
    float u[2], v[2];        // texture coordinates of the left/right and top/bottom sides, times 1/w
    float rw;                // w
    float colour[4];         // the colour of every pixel (vertex order: red, green, blue, alpha)
  };
  bool FindRectangle(const uint32_t* index, RectQuad* out) const;
  void FindRectangles(uint32_t vertexCount);
  bool FillRectangle(const RectQuad& q);
  std::vector<int32_t> m_rectAt;  // per first vertex: its rectangle in m_rects, or -1
  std::vector<RectQuad> m_rects;
  bool m_rectangles = false;
  void DrawLine(const ShadedVertex& a, const ShadedVertex& b);
  void DrawPoint(const ShadedVertex& a);
  void ToScreen(const ShadedVertex& in, ScreenVertex* out) const;
  void ShadePixel(int x, int y, float z, const float* var, bool frontFacing);
  void RasterPrimitives(uint32_t vertexCount);
  int64_t CoveredArea(const GpuRect& b) const;
  bool PixelInBounds(int x, int y) const {
    const GpuRect& b = t_job->bounds;
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  }
  void ComputeLod(const ScreenVertex* v);

  // Per-draw working state.
  RasterJob m_job;  // the draw's shader context and writable pixels
  int m_varyings = 0;
  // Fast span path for the built-in pixel shaders over one 8-bit target with
  // no depth or stencil work and plain or source-alpha blending.
  bool m_fast = false;
  bool m_fastTextured = false;
  void FastSpans(const ScreenVertex* v, const int64_t* A, const int64_t* B, const int64_t* C,
                 const int64_t* bias, double invArea, int px0, int px1, int py0, int py1);
  std::vector<ShadedVertex> m_shaded;
  std::vector<uint8_t> m_shadedOk;

  const bool m_reuse;
  GpuFrameReuse m_frames;
  std::vector<Deferred> m_pending;
  size_t m_pendingBytes = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The draw pipeline
// ---------------------------------------------------------------------------

namespace {

int VertexElementBytes(GpuFormat f) {
  switch (f) {
    case GpuFormat::R32F:
    case GpuFormat::RGBA8:
    case GpuFormat::RGBA8UInt: return 4;
    case GpuFormat::RG32F: return 8;
    case GpuFormat::RGB32F: return 12;
    case GpuFormat::RGBA32F: return 16;
    default: return 0;
  }
}

bool DecodeVertexElement(GpuFormat f, const uint8_t* p, float out[4]) {
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
  switch (f) {
    case GpuFormat::R32F: std::memcpy(out, p, 4); return true;
    case GpuFormat::RG32F: std::memcpy(out, p, 8); return true;
    case GpuFormat::RGB32F: std::memcpy(out, p, 12); return true;
    case GpuFormat::RGBA32F: std::memcpy(out, p, 16); return true;
    case GpuFormat::RGBA8:
      for (int i = 0; i < 4; i++) out[i] = p[i] * (1.0f / 255.0f);
      return true;
    case GpuFormat::RGBA8UInt:
      for (int i = 0; i < 4; i++) out[i] = float(p[i]);
      return true;
    default: return false;
  }
}

bool Compare(uint32_t func, uint32_t src, uint32_t dst) {
  switch (func) {
    case kGpuNever: return false;
    case kGpuLess: return src < dst;
    case kGpuEqual: return src == dst;
    case kGpuLessEqual: return src <= dst;
    case kGpuGreater: return src > dst;
    case kGpuNotEqual: return src != dst;
    case kGpuGreaterEqual: return src >= dst;
    default: return true;
  }
}

uint8_t StencilOp(uint32_t op, uint8_t s, uint8_t ref) {
  switch (op) {
    case kGpuStencilZero: return 0;
    case kGpuStencilReplace: return ref;
    case kGpuStencilIncrSat: return s == 255 ? 255 : uint8_t(s + 1);
    case kGpuStencilDecrSat: return s == 0 ? 0 : uint8_t(s - 1);
    case kGpuStencilInvert: return uint8_t(~s);
    case kGpuStencilIncr: return uint8_t(s + 1);
    case kGpuStencilDecr: return uint8_t(s - 1);
    default: return s;
  }
}

float BlendFactor(uint32_t f, const float* s, const float* d, const float* k, int i) {
  switch (f) {
    case kGpuBlendZero: return 0.0f;
    case kGpuBlendOne: return 1.0f;
    case kGpuBlendSrcColor: return s[i];
    case kGpuBlendInvSrcColor: return 1.0f - s[i];
    case kGpuBlendSrcAlpha: return s[3];
    case kGpuBlendInvSrcAlpha: return 1.0f - s[3];
    case kGpuBlendDestAlpha: return d[3];
    case kGpuBlendInvDestAlpha: return 1.0f - d[3];
    case kGpuBlendDestColor: return d[i];
    case kGpuBlendInvDestColor: return 1.0f - d[i];
    case kGpuBlendSrcAlphaSat: return i == 3 ? 1.0f : std::min(s[3], 1.0f - d[3]);
    case kGpuBlendFactor: return k[i];
    case kGpuBlendInvFactor: return 1.0f - k[i];
    default: return 0.0f;
  }
}

float BlendOp(uint32_t op, float s, float d) {
  switch (op) {
    case kGpuBlendOpSubtract: return s - d;
    case kGpuBlendOpRevSubtract: return d - s;
    case kGpuBlendOpMin: return std::min(s, d);
    case kGpuBlendOpMax: return std::max(s, d);
    default: return s + d;
  }
}

bool IsUnorm(GpuFormat f) {
  return f == GpuFormat::RGBA8 || f == GpuFormat::BGRA8 || f == GpuFormat::R8 ||
         f == GpuFormat::RG8 || f == GpuFormat::BGRA4;
}

// Clip planes as (x, y, z, w) coefficients; a point is inside when the dot
// product is >= 0.
struct Plane {
  float a, b, c, d;
};

// In double: a float sum of positions near the float limit would overflow.
double PlaneDistance(const Plane& p, const float* pos) {
  return double(p.a) * pos[0] + double(p.b) * pos[1] + double(p.c) * pos[2] + double(p.d) * pos[3];
}

// The point where the edge from `in` (distance dIn >= 0 to a plane) to `out`
// (dOut < 0) crosses the plane. The step is taken from the inside vertex: from
// a vertex near 1e30 the same point is lost to cancellation and lands far
// from the plane.
void ClipVertex(const ShadedVertex& in, const ShadedVertex& out, double dIn, double dOut, int varyings,
                ShadedVertex* r) {
  const double t = dIn / (dIn - dOut);
  ShadedVertex v;
  for (int i = 0; i < 4; i++) v.pos[i] = float(in.pos[i] + (double(out.pos[i]) - in.pos[i]) * t);
  for (int i = 0; i < varyings; i++) v.var[i] = float(in.var[i] + (double(out.var[i]) - in.var[i]) * t);
  *r = v;
}

}  // namespace

void SoftwareDevice::ToScreen(const ShadedVertex& in, ScreenVertex* out) const {
  float invW = 1.0f / in.pos[3];
  out->invW = invW;
  out->x = m_vp.x + (in.pos[0] * invW + 1.0f) * 0.5f * m_vp.width;
  out->y = m_vp.y + (1.0f - in.pos[1] * invW) * 0.5f * m_vp.height;
  out->z = m_vp.minDepth + in.pos[2] * invW * (m_vp.maxDepth - m_vp.minDepth);
  for (int i = 0; i < m_varyings; i++) out->var[i] = in.var[i] * invW;
}

bool SoftwareDevice::ResolveInputs(const GpuInputElement** elements) const {
  const GpuShaderProgram& p = m_vs->program;
  for (size_t i = 0; i < p.inputs.size(); i++) {
    elements[i] = nullptr;
    for (const GpuInputElement& le : m_layout->elements) {
      if (le.semantic == p.inputs[i].semantic && le.semanticIndex == p.inputs[i].semanticIndex) {
        elements[i] = &le;
        break;
      }
    }
    if (!elements[i]) return false;
  }
  return true;
}

bool SoftwareDevice::FetchAndShade(const GpuInputElement* const* elements, uint32_t index, ShadedVertex* out) {
  const GpuShaderProgram& p = m_vs->program;
  float in[kGpuMaxInputs][4];
  for (size_t i = 0; i < p.inputs.size(); i++) {
    const GpuInputElement* e = elements[i];
    size_t at = size_t(m_vbOffset) + size_t(index) * size_t(m_vbStride) + e->offset;
    size_t bytes = size_t(VertexElementBytes(e->format));
    if (bytes == 0 || at + bytes > m_vb->Size()) return false;  // reads past the buffer draw nothing
    DecodeVertexElement(e->format, m_vb->Data() + at, in[i]);
  }
  std::memset(out, 0, sizeof *out);
  p.vertex(in, t_job->ctx, out->pos, out->var);
  // A position that is not a number has no place on screen: the primitives
  // using this vertex are dropped.
  for (float c : out->pos) {
    if (!std::isfinite(c)) return false;
  }
  return true;
}

void SoftwareDevice::Draw(uint32_t vertexCount, uint32_t startVertex) {
  if (!m_vs || !m_ps || !m_layout || !m_vb || m_vbStride == 0 || vertexCount == 0) return;
  if (!m_rt[0] && !m_rt[1] && !m_rt[2] && !m_rt[3] && !m_depth) return;
  m_varyings = m_vs->program.varyings;
  t_job = &m_job;

  for (int i = 0; i < kGpuConstantSlots; i++) {
    t_job->ctx.vsConstants[i] = m_vsCb[i] ? m_vsCb[i]->Data() : nullptr;
    t_job->ctx.vsConstantSize[i] = m_vsCb[i] ? m_vsCb[i]->Size() : 0;
    t_job->ctx.psConstants[i] = m_psCb[i] ? m_psCb[i]->Data() : nullptr;
    t_job->ctx.psConstantSize[i] = m_psCb[i] ? m_psCb[i]->Size() : 0;
  }
  for (int i = 0; i < kGpuTextureSlots; i++) {
    t_job->ctx.textures[i] = m_tex[i];
    t_job->ctx.samplers[i] = m_samplerSet[size_t(i)];
    t_job->ctx.lod[i] = 0.0f;
  }

  // Writable pixels: the viewport, the scissor rectangle and every target.
  GpuRect b{int(std::floor(BoundCoord(m_vp.x))), int(std::floor(BoundCoord(m_vp.y))),
            int(std::ceil(BoundCoord(m_vp.x + m_vp.width))), int(std::ceil(BoundCoord(m_vp.y + m_vp.height)))};
  if (m_rs.scissorEnable) {
    b.left = std::max(b.left, m_scissor.left);
    b.top = std::max(b.top, m_scissor.top);
    b.right = std::min(b.right, m_scissor.right);
    b.bottom = std::min(b.bottom, m_scissor.bottom);
  }
  b.left = std::max(b.left, 0);
  b.top = std::max(b.top, 0);
  for (GpuTexture* t : m_rt) {
    if (!t) continue;
    b.right = std::min(b.right, t->Width());
    b.bottom = std::min(b.bottom, t->Height());
  }
  if (m_depth) {
    b.right = std::min(b.right, m_depth->Width());
    b.bottom = std::min(b.bottom, m_depth->Height());
  }
  t_job->bounds = b;
  if (b.left >= b.right || b.top >= b.bottom) return;
  m_fast = false;
  const GpuShaderProgram& pp = m_ps->program;
  if (pp.builtinPixelKind && m_rt[0] && !m_rt[1] && !m_rt[2] && !m_rt[3] && m_blend.writeMask == 0xF &&
      (m_rt[0]->Desc().format == GpuFormat::RGBA8 || m_rt[0]->Desc().format == GpuFormat::BGRA8) &&
      (!m_depth || (!m_ds.depthEnable && !m_ds.stencilEnable))) {
    const GpuBlendDesc& bl = m_blend;
    bool blendOk = !bl.blendEnable ||
                   (bl.srcBlend == kGpuBlendSrcAlpha && bl.destBlend == kGpuBlendInvSrcAlpha &&
                    bl.blendOp == kGpuBlendOpAdd && bl.blendOpAlpha == kGpuBlendOpAdd &&
                    bl.destBlendAlpha == kGpuBlendInvSrcAlpha &&
                    (bl.srcBlendAlpha == kGpuBlendSrcAlpha || bl.srcBlendAlpha == kGpuBlendOne));
    int32_t fog = 0, alphaTest = 0;
    if (m_psCb[0] && m_psCb[0]->Size() >= 20) {
      std::memcpy(&fog, m_psCb[0]->Data(), 4);
      std::memcpy(&alphaTest, m_psCb[0]->Data() + 16, 4);
    }
    bool texOk = true;
    if (pp.builtinPixelKind == 1) {
      const GpuTexture* t = m_tex[0];
      const GpuSamplerDesc& sd = m_samplerSet[0];
      texOk = t && t->Desc().format == GpuFormat::RGBA8 && t->Levels() == 1 && sd.filter != 0x55 &&
              (sd.filter & 0x14) == 0 && sd.addressU != GpuAddress::Border && sd.addressV != GpuAddress::Border;
    }
    m_fast = blendOk && fog == 0 && alphaTest == 0 && texOk;
    m_fastTextured = pp.builtinPixelKind == 1;
  }

  m_shaded.resize(vertexCount);
  m_shadedOk.assign(vertexCount, 0);
  const GpuInputElement* elements[kGpuMaxInputs];
  const bool resolved = ResolveInputs(elements);
  for (uint32_t i = 0; i < vertexCount; i++) {
    m_shadedOk[i] = resolved && FetchAndShade(elements, startVertex + i, &m_shaded[i]) ? 1 : 0;
  }
  if (m_reuse) {
    if (Defer()) return;
    Settle();
  }
  Rasterize(vertexCount);
  for (GpuTexture* t : m_rt) {
    if (t) t->MarkWritten();
  }
  if (m_depth) m_depth->MarkWritten();
}

void SoftwareDevice::Rasterize(uint32_t vertexCount) {
  FindRectangles(vertexCount);
  const GpuRect b = t_job->bounds;
  // Large draws are split into bands of rows over the pool: every band runs
  // all primitives in order, so each pixel still sees them in order.
  int bands = 1;
  int threads = Gpu_RasterThreads();
  // Left to choose, a draw takes only helpers that find a core to run on.
  if (g_rasterThreads.load() < 0) threads = std::min(threads, 1 + IdleCores());
  if (threads > 1 && vertexCount >= kMinThreadedVertices && CoveredArea(b) >= kMinThreadedPixels) {
    bands = std::min(threads * kBandsPerThread, (b.bottom - b.top) / kMinBandRows);
  }
  if (bands <= 1) {
    RasterPrimitives(vertexCount);
    return;
  }
  std::vector<RasterJob> jobs(size_t(bands), m_job);
  int rows = b.bottom - b.top;
  for (int k = 0; k < bands; k++) {
    jobs[size_t(k)].bounds.top = b.top + rows * k / bands;
    jobs[size_t(k)].bounds.bottom = b.top + rows * (k + 1) / bands;
  }
  RasterPool::Get().Run(bands, threads - 1, [this, &jobs, vertexCount](int k) {
    RasterJob* saved = t_job;
    t_job = &jobs[size_t(k)];
    RasterPrimitives(vertexCount);
    t_job = saved;
  });
  t_job = &m_job;
}

int64_t SoftwareDevice::CoveredArea(const GpuRect& b) const {
  // Screen box of the shaded vertices, clipped to the writable pixels; a
  // vertex behind the eye makes the box the whole area.
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  for (size_t i = 0; i < m_shaded.size(); i++) {
    if (!m_shadedOk[i]) continue;
    const float* p = m_shaded[i].pos;
    if (!(p[3] > 0.0f)) return int64_t(b.right - b.left) * int64_t(b.bottom - b.top);
    float x = m_vp.x + (p[0] / p[3] + 1.0f) * 0.5f * m_vp.width;
    float y = m_vp.y + (1.0f - p[1] / p[3]) * 0.5f * m_vp.height;
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  float w = std::min(x1, float(b.right)) - std::max(x0, float(b.left));
  float h = std::min(y1, float(b.bottom)) - std::max(y0, float(b.top));
  return w > 0 && h > 0 ? int64_t(w) * int64_t(h) : 0;
}

void SoftwareDevice::RasterPrimitives(uint32_t vertexCount) {
  auto ok = [&](uint32_t i) { return m_shadedOk[i] != 0; };
  bool wire = m_rs.fill == GpuFill::Wireframe;
  auto tri = [&](uint32_t i0, uint32_t i1, uint32_t i2) {
    if (!ok(i0) || !ok(i1) || !ok(i2)) return;
    if (wire) {
      DrawLine(m_shaded[i0], m_shaded[i1]);
      DrawLine(m_shaded[i1], m_shaded[i2]);
      DrawLine(m_shaded[i2], m_shaded[i0]);
    } else {
      DrawTriangle(m_shaded[i0], m_shaded[i1], m_shaded[i2]);
    }
  };
  switch (m_topology) {
    case GpuTopology::LineList:
      for (uint32_t i = 0; i + 1 < vertexCount; i += 2) {
        if (ok(i) && ok(i + 1)) DrawLine(m_shaded[i], m_shaded[i + 1]);
      }
      break;
    case GpuTopology::LineStrip:
      for (uint32_t i = 0; i + 1 < vertexCount; i++) {
        if (ok(i) && ok(i + 1)) DrawLine(m_shaded[i], m_shaded[i + 1]);
      }
      break;
    case GpuTopology::TriangleList:
      for (uint32_t i = 0; i + 2 < vertexCount; i += 3) {
        // A rectangle that comes out near a texel edge in these rows goes
        // as its two triangles.
        if (m_rectangles && m_rectAt[i] >= 0 && FillRectangle(m_rects[size_t(m_rectAt[i])])) {
          i += 3;
          continue;
        }
        tri(i, i + 1, i + 2);
      }
      break;
    case GpuTopology::TriangleStrip:
      // Odd triangles swap their first two vertices so every triangle of the
      // strip keeps the winding of the first.
      for (uint32_t i = 0; i + 2 < vertexCount; i++) {
        if (m_rectangles && m_rectAt[i] >= 0 && FillRectangle(m_rects[size_t(m_rectAt[i])])) {
          i++;
          continue;
        }
        if (i & 1) tri(i + 1, i, i + 2);
        else tri(i, i + 1, i + 2);
      }
      break;
    default:
      for (uint32_t i = 0; i < vertexCount; i++) {
        if (ok(i)) DrawPoint(m_shaded[i]);
      }
      break;
  }
}

static const Plane kClipPlanes[] = {
    {1, 0, 0, kGuardBand}, {-1, 0, 0, kGuardBand}, {0, 1, 0, kGuardBand}, {0, -1, 0, kGuardBand},
    {0, 0, 0, 1},  // w > 0 (with an epsilon below)
    {0, 0, 1, 0},  // near: z >= 0
    {0, 0, -1, 1}, // far: z <= w
};
constexpr int kClipPlaneCount = 7;
constexpr int kDepthPlaneFirst = 5;
constexpr float kMinW = 1e-6f;

// Whether a vertex is inside every clip plane, by the planes' dot products.
static bool InsideAllPlanes(const float* pos, bool depthClip) {
  for (int p = 0; p < kClipPlaneCount; p++) {
    if (p >= kDepthPlaneFirst && !depthClip) break;
    double d = PlaneDistance(kClipPlanes[p], pos);
    if (p == 4 ? !(d > kMinW) : !(d >= 0.0)) return false;
  }
  return true;
}

// The same for finite coordinates with the distances written out: every
// coefficient is 0 or +-1 but the guard band's, so each distance is the
// same double sum as the plane's dot product. An infinite or NaN coordinate
// (where a zero coefficient gives NaN) takes the dot products.
static bool InsideAll(const float* pos, bool depthClip) {
  const double x = pos[0], y = pos[1], z = pos[2], w = pos[3];
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w))) {
    return InsideAllPlanes(pos, depthClip);
  }
  const double g = double(kGuardBand) * w;
  if (!(x + g >= 0.0) || !(g - x >= 0.0) || !(y + g >= 0.0) || !(g - y >= 0.0) || !(w > double(kMinW))) {
    return false;
  }
  return !depthClip || (z >= 0.0 && w - z >= 0.0);
}

void SoftwareDevice::DrawTriangle(const ShadedVertex& a, const ShadedVertex& b,
                                  const ShadedVertex& c) {
  bool depthClip = m_rs.depthClip;
  if (InsideAll(a.pos, depthClip) && InsideAll(b.pos, depthClip) && InsideAll(c.pos, depthClip)) {
    ScreenVertex s[3];
    ToScreen(a, &s[0]);
    ToScreen(b, &s[1]);
    ToScreen(c, &s[2]);
    RasterTriangle(s, true);
    return;
  }
  // Sutherland-Hodgman against each plane.
  ShadedVertex bufA[16], bufB[16];
  int n = 3;
  bufA[0] = a;
  bufA[1] = b;
  bufA[2] = c;
  ShadedVertex* in = bufA;
  ShadedVertex* out = bufB;
  for (int p = 0; p < kClipPlaneCount && n > 0; p++) {
    if (p >= kDepthPlaneFirst && !depthClip) break;
    const Plane& pl = kClipPlanes[p];
    double bias = p == 4 ? kMinW : 0.0;
    int m = 0;
    for (int i = 0; i < n; i++) {
      const ShadedVertex& cur = in[i];
      const ShadedVertex& nxt = in[(i + 1) % n];
      double dc = PlaneDistance(pl, cur.pos) - bias, dn = PlaneDistance(pl, nxt.pos) - bias;
      bool ic = dc >= 0.0, inx = dn >= 0.0;
      if (ic && m < 16) out[m++] = cur;
      if (ic != inx && m < 16) {
        if (ic) ClipVertex(cur, nxt, dc, dn, m_varyings, &out[m++]);
        else ClipVertex(nxt, cur, dn, dc, m_varyings, &out[m++]);
      }
    }
    std::swap(in, out);
    n = m;
  }
  if (n < 3) return;
  ScreenVertex s[16];
  for (int i = 0; i < n; i++) ToScreen(in[i], &s[i]);
  for (int i = 1; i + 1 < n; i++) {
    ScreenVertex t[3] = {s[0], s[i], s[i + 1]};
    RasterTriangle(t, true);
  }
}

void SoftwareDevice::ComputeLod(const ScreenVertex* v) {
  int lv = m_ps->program.lodVarying;
  if (lv < 0 || lv + 1 >= kGpuMaxVaryings) return;
  float u[3], w[3];
  for (int i = 0; i < 3; i++) {
    u[i] = v[i].var[lv] / v[i].invW;
    w[i] = v[i].var[lv + 1] / v[i].invW;
  }
  float x1 = v[1].x - v[0].x, y1 = v[1].y - v[0].y, x2 = v[2].x - v[0].x, y2 = v[2].y - v[0].y;
  float det = x1 * y2 - x2 * y1;
  if (det == 0.0f) return;
  float du1 = u[1] - u[0], du2 = u[2] - u[0], dv1 = w[1] - w[0], dv2 = w[2] - w[0];
  float dudx = (du1 * y2 - du2 * y1) / det, dudy = (du2 * x1 - du1 * x2) / det;
  float dvdx = (dv1 * y2 - dv2 * y1) / det, dvdy = (dv2 * x1 - dv1 * x2) / det;
  for (int s = 0; s < kGpuTextureSlots; s++) {
    const GpuTexture* t = t_job->ctx.textures[s];
    if (!t) continue;
    float W = float(t->Width()), H = float(t->Height());
    float rx = std::hypot(dudx * W, dvdx * H), ry = std::hypot(dudy * W, dvdy * H);
    float rho = std::max(rx, ry);
    t_job->ctx.lod[s] = rho > 0.0f && std::isfinite(rho) ? std::log2(rho) : -32.0f;
  }
}

void SoftwareDevice::RasterTriangle(const ScreenVertex* vin, bool) {
  ScreenVertex v[3] = {vin[0], vin[1], vin[2]};
  if (!OnScreenGrid(v[0]) || !OnScreenGrid(v[1]) || !OnScreenGrid(v[2])) return;
  int64_t X[3], Y[3];
  for (int i = 0; i < 3; i++) {
    X[i] = ToSubPixel(v[i].x);
    Y[i] = ToSubPixel(v[i].y);
  }
  int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  if (area == 0) return;
  // With y pointing down, a positive area is a clockwise triangle on screen.
  bool clockwise = area > 0;
  bool front = clockwise != m_rs.frontCounterClockwise;
  if ((m_rs.cull == GpuCull::Back && !front) || (m_rs.cull == GpuCull::Front && front)) return;
  if (area < 0) {
    std::swap(v[1], v[2]);
    std::swap(X[1], X[2]);
    std::swap(Y[1], Y[2]);
    area = -area;
  }
  ComputeLod(v);

  // Edge i is opposite vertex i: 0 = v1->v2, 1 = v2->v0, 2 = v0->v1.
  int64_t A[3], B[3], C[3], bias[3];
  for (int e = 0; e < 3; e++) {
    int a = (e + 1) % 3, b = (e + 2) % 3;
    int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
    A[e] = -dy;
    B[e] = dx;
    C[e] = dy * X[a] - dx * Y[a];
    bool topLeft = dy < 0 || (dy == 0 && dx > 0);
    bias[e] = topLeft ? 0 : -1;
  }
  int64_t minX = std::min({X[0], X[1], X[2]}), maxX = std::max({X[0], X[1], X[2]});
  int64_t minY = std::min({Y[0], Y[1], Y[2]}), maxY = std::max({Y[0], Y[1], Y[2]});
  int px0 = int(std::max<int64_t>(t_job->bounds.left, (minX >> kSubBits) - 1));
  int px1 = int(std::min<int64_t>(t_job->bounds.right - 1, (maxX >> kSubBits) + 1));
  int py0 = int(std::max<int64_t>(t_job->bounds.top, (minY >> kSubBits) - 1));
  int py1 = int(std::min<int64_t>(t_job->bounds.bottom - 1, (maxY >> kSubBits) + 1));
  if (px0 > px1 || py0 > py1) return;

  double invArea = 1.0 / double(area);
  bool perspective = !(v[0].invW == v[1].invW && v[1].invW == v[2].invW);
  if (m_fast && !perspective) {
    FastSpans(v, A, B, C, bias, invArea, px0, px1, py0, py1);
    return;
  }
  float var[kGpuMaxVaryings];
  int nv = m_varyings;
  // A varying equal at the three vertices is that value everywhere: it is
  // taken as it stands, not rebuilt from barycentrics that sum to 1 only
  // within rounding. So a flat colour is the same float on every path (the
  // span and rectangle paths take it the same way).
  bool flat[kGpuMaxVaryings];
  for (int i = 0; i < nv; i++) flat[i] = v[0].var[i] == v[1].var[i] && v[1].var[i] == v[2].var[i];
  for (int py = py0; py <= py1; py++) {
    int64_t yc = int64_t(py) * kSubOne + kSubOne / 2;
    int64_t xc = int64_t(px0) * kSubOne + kSubOne / 2;
    int64_t E[3];
    for (int e = 0; e < 3; e++) E[e] = A[e] * xc + B[e] * yc + C[e];
    for (int px = px0; px <= px1; px++) {
      if (E[0] + bias[0] >= 0 && E[1] + bias[1] >= 0 && E[2] + bias[2] >= 0) {
        float b0 = float(double(E[0]) * invArea), b1 = float(double(E[1]) * invArea);
        float b2 = 1.0f - b0 - b1;
        float z = b0 * v[0].z + b1 * v[1].z + b2 * v[2].z;
        if (perspective) {
          float iw = b0 * v[0].invW + b1 * v[1].invW + b2 * v[2].invW;
          float rw = 1.0f / iw;
          for (int i = 0; i < nv; i++)
            var[i] = (flat[i] ? v[0].var[i] : b0 * v[0].var[i] + b1 * v[1].var[i] + b2 * v[2].var[i]) * rw;
        } else {
          float rw = 1.0f / v[0].invW;
          for (int i = 0; i < nv; i++)
            var[i] = (flat[i] ? v[0].var[i] : b0 * v[0].var[i] + b1 * v[1].var[i] + b2 * v[2].var[i]) * rw;
        }
        ShadePixel(px, py, z, var, front);
      }
      for (int e = 0; e < 3; e++) E[e] += A[e] * kSubOne;
    }
  }
}


// Floor division for a positive divisor.
static int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Pixels per chunk of a span: the texel addresses of a chunk are found
// first, then its stores run as one loop.
constexpr int kSpanChunk = 256;

// Whether at[k] == at[0] + k for every k < n.
static bool Consecutive(const uint32_t* at, int n) {
  const __m128i first = _mm_add_epi32(_mm_set1_epi32(int(at[0])), _mm_setr_epi32(0, 1, 2, 3));
  __m128i differ = _mm_setzero_si128();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    __m128i want = _mm_add_epi32(first, _mm_set1_epi32(k));
    differ = _mm_or_si128(differ, _mm_xor_si128(want, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k))));
  }
  bool same = _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
  for (; k < n; k++) same &= at[k] == at[0] + uint32_t(k);
  return same;
}

// An RGBA8 texel as a pixel of the target: BGRA8 swaps red and blue.
static inline uint32_t Swizzle(uint32_t t, bool bgra) {
  return bgra ? (t & 0xFF00FF00u) | ((t & 0xFFu) << 16) | ((t >> 16) & 0xFFu) : t;
}

static inline __m128i SwizzleFour(__m128i t, bool bgra) {
  if (!bgra) return t;
  const __m128i keep = _mm_set1_epi32(int(0xFF00FF00u)), low = _mm_set1_epi32(0xFF);
  return _mm_or_si128(_mm_and_si128(t, keep), _mm_or_si128(_mm_slli_epi32(_mm_and_si128(t, low), 16),
                                                           _mm_and_si128(_mm_srli_epi32(t, 16), low)));
}

// Consecutive texels stored into a row of the target.
static void CopyTexels(uint32_t* out, const uint32_t* in, int n, bool bgra) {
  if (!bgra) {
    std::memcpy(out, in, size_t(n) * 4);
    return;
  }
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), SwizzleFour(t, true));
  }
  for (; k < n; k++) out[k] = Swizzle(in[k], true);
}

// Source-alpha blending of white texels (already in the target's channel
// order) over the target. The general pipeline does it in floats: c = t/255,
// a = ta/255, r = c*a + d*(1 - a), stored as int(min(r, 1)*255 + 0.5), and
// alpha as a*a + d*(1 - a) (a + d*(1 - a) when the alpha source factor is
// one). For every texel, alpha and target byte those floats round to the
// nearest integer to (t*ta + d*(255 - ta)) / 255, which is what these
// compute in 16-bit lanes (checked over all 2^24 cases, and for colours
// within eight units in the last place of 1, which is as far as the span
// path's interpolated white strays). Opaque texels come out as they are,
// transparent ones leave the target as it is.
static inline __m128i BlendWhiteHalf(__m128i t, __m128i d, __m128i alphaLane255, __m128i colourLanes) {
  // Two pixels, one channel per 16-bit lane.
  __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(t, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
  const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), a);
  a = _mm_or_si128(_mm_and_si128(a, colourLanes), alphaLane255);
  const __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(t, a), _mm_mullo_epi16(d, inv)), _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
}

static inline __m128i BlendWhiteFour(__m128i texels, __m128i dst, bool alphaOne) {
  const __m128i zero = _mm_setzero_si128();
  // Lanes 3 and 7 are alpha: with a source factor of one it is multiplied
  // by 255, not by itself.
  const __m128i alphaLane255 = alphaOne ? _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255) : zero;
  const __m128i colourLanes = alphaOne ? _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0) : _mm_set1_epi16(-1);
  const __m128i lo = BlendWhiteHalf(_mm_unpacklo_epi8(texels, zero), _mm_unpacklo_epi8(dst, zero), alphaLane255,
                                    colourLanes);
  const __m128i hi = BlendWhiteHalf(_mm_unpackhi_epi8(texels, zero), _mm_unpackhi_epi8(dst, zero), alphaLane255,
                                    colourLanes);
  return _mm_packus_epi16(lo, hi);
}

// Four pixels of a tinted texture: each texel channel times the pixel's own
// interpolated colour (`colour[j]` holds channel j, in the target's channel
// order, of the four pixels), clamped, then stored or source-alpha blended
// over the target, in the float steps of the general pipeline.
static inline void TintFour(const float* const* colour, __m128i texels, uint32_t* out, bool blend, bool alphaOne) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 inv255 = _mm_set1_ps(1.0f / 255.0f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  __m128 c[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    __m128 t = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(texels, 8 * j), byte));
    // max(x, 0) gives 0 for NaN.
    c[j] = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(colour[j]), _mm_mul_ps(t, inv255)), zero), one);
  }
  __m128i result = _mm_setzero_si128();
  if (!blend) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      result = _mm_or_si128(result, _mm_slli_epi32(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c[j], scale), half)), 8 * j));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
    return;
  }
  const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  const __m128 a = c[3], ia = _mm_sub_ps(one, a);
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    __m128 d = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(dst, 8 * j), byte)), inv255);
    __m128 m = (j == 3 && alphaOne) ? one : a;
    __m128 r = _mm_add_ps(_mm_mul_ps(c[j], m), _mm_mul_ps(d, ia));
    r = _mm_add_ps(_mm_mul_ps(_mm_min_ps(r, one), scale), half);
    result = _mm_or_si128(result, _mm_slli_epi32(_mm_cvttps_epi32(r), 8 * j));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

// Eight-pixel forms for processors with AVX2 (TintFour's in the same float
// steps, with no fused multiply-add, so every result rounds as the four-pixel
// form rounds). Each runs whole groups of eight from the start of a row and
// returns how many pixels it did; the caller finishes the rest.
static int g_spanLanesCap = 0;  // 0: as wide as the processor goes

// Pixels the widest span loop handles at once: 16 with AVX-512 (F and BW), 8
// with AVX2 and FMA, else 4.
static int SpanLanes() {
  static const int offered =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")  ? 16
      : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 8
                                                                          : 4;
  return g_spanLanesCap > 0 ? std::min(offered, g_spanLanesCap) : offered;
}

__attribute__((target("avx2"))) static inline __m256i SwizzleEight(__m256i t, bool bgra) {
  if (!bgra) return t;
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  return _mm256_shuffle_epi8(t, order);
}

// BlendWhiteHalf on four pixels.
__attribute__((target("avx2"))) static inline __m256i BlendWhiteHalfAvx2(__m256i t, __m256i d, __m256i alphaLane255,
                                                                         __m256i colourLanes) {
  const __m256i alphaOrder = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,
                                              6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  __m256i a = _mm256_shuffle_epi8(t, alphaOrder);
  const __m256i inv = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
  a = _mm256_or_si256(_mm256_and_si256(a, colourLanes), alphaLane255);
  const __m256i x = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(t, a), _mm256_mullo_epi16(d, inv)),
                                     _mm256_set1_epi16(128));
  return _mm256_srli_epi16(_mm256_add_epi16(x, _mm256_srli_epi16(x, 8)), 8);
}

// BlendWhiteFour eight pixels at a time; `texels` in the texture's order.
__attribute__((target("avx2"))) static int BlendWhiteRowAvx2(const uint32_t* texels, uint32_t* out, int n,
                                                             bool alphaOne, bool bgra) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alphaLane255 = alphaOne ? _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255)
                                        : zero;
  const __m256i colourLanes = alphaOne ? _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0)
                                       : _mm256_set1_epi16(-1);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i t = SwizzleEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + k)), bgra);
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + k));
    const __m256i lo = BlendWhiteHalfAvx2(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(d, zero), alphaLane255,
                                          colourLanes);
    const __m256i hi = BlendWhiteHalfAvx2(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(d, zero), alphaLane255,
                                          colourLanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packus_epi16(lo, hi));
  }
  return k;
}

// `planes[j]` holds channel j (target order) of every pixel's colour. With
// kFlat every pixel has the colour planes[j][0], each channel within [0, 1]:
// a texel channel over 255 is within [0, 1] too, so their product needs no
// clamp (and cannot be NaN).
template <bool kFlat>
__attribute__((target("avx2"))) static int TintRowAvx2(const float* const* planes, const uint32_t* texels,
                                                       uint32_t* out, int n, bool blend, bool alphaOne, bool bgra) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 inv255 = _mm256_set1_ps(1.0f / 255.0f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 scale = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  __m256 flat[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) flat[j] = _mm256_set1_ps(planes[j][0]);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i t = SwizzleEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + k)), bgra);
    __m256 c[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      const __m256i bits = j == 3 ? _mm256_srli_epi32(t, 24) : _mm256_and_si256(_mm256_srli_epi32(t, 8 * j), byte);
      const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(bits), inv255);
      if constexpr (kFlat) {
        c[j] = _mm256_mul_ps(flat[j], f);
      } else {
        c[j] = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(planes[j] + k), f), zero), one);
      }
    }
    __m256i result = _mm256_setzero_si256();
    if (!blend) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        result = _mm256_or_si256(
            result, _mm256_slli_epi32(_mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c[j], scale), half)), 8 * j));
      }
    } else {
      const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + k));
      const __m256 a = c[3], ia = _mm256_sub_ps(one, a);
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        const __m256i bits =
            j == 3 ? _mm256_srli_epi32(dst, 24) : _mm256_and_si256(_mm256_srli_epi32(dst, 8 * j), byte);
        const __m256 d = _mm256_mul_ps(_mm256_cvtepi32_ps(bits), inv255);
        const __m256 m = (j == 3 && alphaOne) ? one : a;
        __m256 r = _mm256_add_ps(_mm256_mul_ps(c[j], m), _mm256_mul_ps(d, ia));
        r = _mm256_add_ps(_mm256_mul_ps(_mm256_min_ps(r, one), scale), half);
        result = _mm256_or_si256(result, _mm256_slli_epi32(_mm256_cvttps_epi32(r), 8 * j));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), result);
  }
  return k;
}

// Sixteen-pixel forms for processors with AVX-512: the eight-pixel forms'
// steps lane for lane (unpacking and packing stay within 128-bit lanes, so
// pixels keep their places), each product rounded on its own as there.
__attribute__((target("avx512f,avx512bw"))) static inline __m512i SwizzleSixteen(__m512i t, bool bgra) {
  if (!bgra) return t;
  const __m512i order = _mm512_broadcast_i32x4(_mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
  return _mm512_shuffle_epi8(t, order);
}

__attribute__((target("avx512f,avx512bw"))) static inline __m512i BlendWhiteHalfAvx512(__m512i t, __m512i d,
                                                                                     __m512i alphaLane255,
                                                                                     __m512i colourLanes) {
  const __m512i alphaOrder =
      _mm512_broadcast_i32x4(_mm_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15));
  __m512i a = _mm512_shuffle_epi8(t, alphaOrder);
  const __m512i inv = _mm512_sub_epi16(_mm512_set1_epi16(255), a);
  a = _mm512_or_si512(_mm512_and_si512(a, colourLanes), alphaLane255);
  const __m512i x = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(t, a), _mm512_mullo_epi16(d, inv)),
                                     _mm512_set1_epi16(128));
  return _mm512_srli_epi16(_mm512_add_epi16(x, _mm512_srli_epi16(x, 8)), 8);
}

__attribute__((target("avx512f,avx512bw"))) static int BlendWhiteRowAvx512(const uint32_t* texels, uint32_t* out,
                                                                         int n, bool alphaOne, bool bgra) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i alphaLane255 = alphaOne ? _mm512_set1_epi64(int64_t(255) << 48) : zero;
  const __m512i colourLanes = alphaOne ? _mm512_set1_epi64(0x0000FFFFFFFFFFFFll) : _mm512_set1_epi16(-1);
  int k = 0;
  const __m512i alphaBits = _mm512_set1_epi32(int(0xFF000000u));
  for (; k + 16 <= n; k += 16) {
    const __m512i raw = _mm512_loadu_si512(texels + k);
    // Transparent texels leave the target as it is (blended, each byte
    // comes back whole), so a run of them is skipped.
    if (_mm512_test_epi32_mask(raw, alphaBits) == 0) continue;
    const __m512i t = SwizzleSixteen(raw, bgra);
    const __m512i d = _mm512_loadu_si512(out + k);
    const __m512i lo = BlendWhiteHalfAvx512(_mm512_unpacklo_epi8(t, zero), _mm512_unpacklo_epi8(d, zero),
                                            alphaLane255, colourLanes);
    const __m512i hi = BlendWhiteHalfAvx512(_mm512_unpackhi_epi8(t, zero), _mm512_unpackhi_epi8(d, zero),
                                            alphaLane255, colourLanes);
    _mm512_storeu_si512(out + k, _mm512_packus_epi16(lo, hi));
  }
  return k;
}

// Four vectors of channel values 0..255 (channel j of sixteen pixels in
// v[j]) back into pixels: the packs keep 128-bit lanes apart, each then
// holding the channel-major bytes of its four pixels.
__attribute__((target("avx512f,avx512bw"))) static inline __m512i PackSixteen(const __m512i* v) {
  const __m512i interleave =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  const __m512i rg = _mm512_packus_epi32(v[0], v[1]), ba = _mm512_packus_epi32(v[2], v[3]);
  return _mm512_shuffle_epi8(_mm512_packus_epi16(rg, ba), interleave);
}

template <bool kFlat>
__attribute__((target("avx512f,avx512bw"))) static int TintRowAvx512(const float* const* planes,
                                                                   const uint32_t* texels, uint32_t* out, int n,
                                                                   bool blend, bool alphaOne, bool bgra) {
  const __m512 inv255 = _mm512_set1_ps(1.0f / 255.0f), one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
  const __m512 scale = _mm512_set1_ps(255.0f), half = _mm512_set1_ps(0.5f);
  __m512 flat[4];
  for (int j = 0; j < 4; j++) flat[j] = _mm512_set1_ps(planes[j][0]);
  // Byte j of every pixel into its own 32-bit lane, in one shuffle.
  const __m512i channel[4] = {
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1))};
  int k = 0;
  const __m512i alphaBits = _mm512_set1_epi32(int(0xFF000000u));
  for (; k + 16 <= n; k += 16) {
    const __m512i raw = _mm512_loadu_si512(texels + k);
    // Blended, a texel of alpha 0 gives alpha 0 whatever its tint (a NaN
    // tint clamps to 0 too), and the target's bytes come back whole: a
    // run of them is skipped.
    if (blend && _mm512_test_epi32_mask(raw, alphaBits) == 0) continue;
    const __m512i t = SwizzleSixteen(raw, bgra);
    __m512 c[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(t, channel[j])), inv255);
      if constexpr (kFlat) {
        c[j] = _mm512_mul_ps(flat[j], f);
      } else {
        c[j] = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(planes[j] + k), f), zero), one);
      }
    }
    __m512i bytes[4];
    if (!blend) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) bytes[j] = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(c[j], scale), half));
    } else {
      const __m512i dst = _mm512_loadu_si512(out + k);
      const __m512 a = c[3], ia = _mm512_sub_ps(one, a);
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        const __m512 d = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(dst, channel[j])), inv255);
        const __m512 m = (j == 3 && alphaOne) ? one : a;
        __m512 r = _mm512_add_ps(_mm512_mul_ps(c[j], m), _mm512_mul_ps(d, ia));
        // With every factor within [0, 1], r is at most 1 + 2^-23, whose
        // 255 + 0.5 still truncates to 255: the clamp changes nothing.
        if constexpr (!kFlat) r = _mm512_min_ps(r, one);
        bytes[j] = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(r, scale), half));
      }
    }
    _mm512_storeu_si512(out + k, PackSixteen(bytes));
  }
  return k;
}

// The tinted row in its widest forms: sixteen, then eight pixels at a time,
// as far as the processor goes; returns how many pixels were done (the
// caller finishes the rest four at a time). `flat`: every pixel has the
// colour planes[j][0], each channel within [0, 1].
static int TintRowWide(const float* const* planes, const uint32_t* texels, uint32_t* out, int n, bool blend,
                       bool alphaOne, bool bgra, bool flat = false) {
  const int lanes = SpanLanes();
  int k = 0;
  if (lanes >= 16) {
    k = flat ? TintRowAvx512<true>(planes, texels, out, n, blend, alphaOne, bgra)
             : TintRowAvx512<false>(planes, texels, out, n, blend, alphaOne, bgra);
  }
  if (lanes >= 8 && n - k >= 8) {
    const float* rest[4] = {planes[0] + k, planes[1] + k, planes[2] + k, planes[3] + k};
    k += flat ? TintRowAvx2<true>(rest, texels + k, out + k, n - k, blend, alphaOne, bgra)
              : TintRowAvx2<false>(rest, texels + k, out + k, n - k, blend, alphaOne, bgra);
  }
  return k;
}

// BlendWhiteFour over a row: sixteen or eight pixels at a time as far as the
// processor goes, then four, then the last few through a scratch group of
// four.
static void BlendWhiteRow(const uint32_t* texels, uint32_t* out, int n, bool alphaOne, bool bgra) {
  const int lanes = SpanLanes();
  int k = lanes >= 16 ? BlendWhiteRowAvx512(texels, out, n, alphaOne, bgra) : 0;
  if (lanes >= 8) k += BlendWhiteRowAvx2(texels + k, out + k, n - k, alphaOne, bgra);
  for (; k + 4 <= n; k += 4) {
    const __m128i t = SwizzleFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + k)), bgra);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), BlendWhiteFour(t, d, alphaOne));
  }
  if (k < n) {
    uint32_t t4[4] = {}, d4[4] = {};
    std::memcpy(t4, texels + k, size_t(n - k) * 4);
    std::memcpy(d4, out + k, size_t(n - k) * 4);
    const __m128i r = BlendWhiteFour(SwizzleFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t4)), bgra),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(d4)), alphaOne);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d4), r);
    std::memcpy(out + k, d4, size_t(n - k) * 4);
  }
}

// The texel side of a one-colour sprite whose colour channels all lie within
// [0, 1], worked out once per texel and kept while the texture, the colour
// and the blend stay the same: every sprite of a batch drawn from one
// texture in one colour then does only the target's side per pixel. The
// values are the very floats the tinted row functions compute per pixel
// (c = colour * (texel / 255), and for blending c * a per colour channel and
// a itself), so the bytes stay the same. The alpha term (a * a, or a when
// alpha is added whole) and 1 - a are worked out again per pixel from the
// kept a with the same operations: two cheap operations cost less than
// carrying two more floats per texel through the caches. Texels are worked out in
// blocks of 64 (in the order of the texture's memory) when first touched,
// so a sprite from a large sheet costs only its own texels.
struct TintedTexels {
  // Per texel row, kPlanes planes of a row's width: blended, c0 * a,
  // c1 * a, c2 * a and a; copied, plane 0 holds the pixels.
  static constexpr int kPlanes = 4;
  static constexpr int kBlockShift = 6;
  static constexpr size_t kMaxTexels = size_t(1) << 19;

  uint64_t serial = 0, version = 0;
  uint32_t tintBits[4] = {};
  bool blend = false, alphaOne = false, bgra = false, known = false;
  int width = 0, height = 0;
  std::unique_ptr<float[]> planes;
  size_t capacity = 0;
  std::vector<uint8_t> done;  // per block
  size_t undone = 0;          // blocks not worked out yet

  void Prepare(const GpuTexture& t, const float* tint, bool blendOn, bool alphaOneOn, bool bgraOn) {
    uint32_t bits[4];
    std::memcpy(bits, tint, sizeof bits);
    const int tw = t.Width(), th = t.Height();
    if (known && serial == t.Serial() && version == t.Version() && std::memcmp(bits, tintBits, sizeof bits) == 0 &&
        blend == blendOn && alphaOne == alphaOneOn && bgra == bgraOn && width == tw && height == th) {
      return;
    }
    serial = t.Serial();
    version = t.Version();
    std::memcpy(tintBits, bits, sizeof bits);
    blend = blendOn;
    alphaOne = alphaOneOn;
    bgra = bgraOn;
    width = tw;
    height = th;
    const size_t texels = size_t(tw) * size_t(th);
    if (texels * kPlanes > capacity) {
      planes.reset(new float[texels * kPlanes]);
      capacity = texels * kPlanes;
    }
    done.assign(((texels - 1) >> kBlockShift) + 1, 0);
    undone = done.size();
    known = true;
  }

  // Works out the texels from column `x` on for `n` texels of each of
  // `count` rows (`rows` holds each row's first texel index); the planes of
  // the texel at row start s and column x are then at Planes() +
  // s * kPlanes + x, plane j a further j * width on. Once every block is
  // worked out nothing is looked at.
  void Ready(const GpuTexture& t, const uint32_t* rows, int count, uint32_t x, int n) {
    if (undone == 0) return;
    for (int i = 0; i < count; i++) {
      const size_t first = size_t(rows[i]) + x;
      for (size_t b = first >> kBlockShift; b <= (first + size_t(n) - 1) >> kBlockShift; b++) {
        if (!done[b]) Work(t, b);
      }
    }
  }
  const float* Planes() const { return planes.get(); }

  __attribute__((noinline)) void Work(const GpuTexture& t, size_t b) {
    done[b] = 1;
    undone--;
    const uint32_t* texels = reinterpret_cast<const uint32_t*>(t.Data());
    const size_t w = size_t(width);
    const size_t end = std::min(size_t(width) * size_t(height), (b + 1) << kBlockShift);
    float tint[4];
    std::memcpy(tint, tintBits, sizeof tint);
    for (size_t i = b << kBlockShift; i < end; i++) {
      const size_t x = i % w;
      float* row = planes.get() + (i - x) * kPlanes + x;
      const uint32_t texel = Swizzle(texels[i], bgra);
      float c[4];
      for (int j = 0; j < 4; j++) c[j] = tint[j] * (float((texel >> (8 * j)) & 0xFF) * (1.0f / 255.0f));
      if (!blend) {
        uint32_t pixel = 0;
        for (int j = 0; j < 4; j++) pixel |= uint32_t(int(c[j] * 255.0f + 0.5f)) << (8 * j);
        std::memcpy(row, &pixel, 4);
        continue;
      }
      const float a = c[3];
      row[0] = c[0] * a;
      row[w] = c[1] * a;
      row[2 * w] = c[2] * a;
      row[3 * w] = a;
    }
  }
};

thread_local TintedTexels t_tinted;

// One pixel of a blended tinted row from its worked-out texel side: r = the
// texel's term + d * (1 - a) per channel, stored as int(r * 255 + 0.5)
// (with every factor within [0, 1] r stays at most 1 + 2^-23, which still
// gives 255). The alpha channel's term is a * a, or a when `alphaOne`.
template <bool alphaOne>
static inline uint32_t TintedBlendPixel(const float* p, size_t pitch, uint32_t dst) {
  uint32_t pixel = 0;
  const float a = p[3 * pitch], ia = 1.0f - a;
  for (int j = 0; j < 4; j++) {
    const float d = float((dst >> (8 * j)) & 0xFF) * (1.0f / 255.0f);
    const float term = j < 3 ? p[size_t(j) * pitch] : alphaOne ? a : a * a;
    const float r = term + d * ia;
    pixel |= uint32_t(std::min(int(r * 255.0f + 0.5f), 255)) << (8 * j);
  }
  return pixel;
}

// Four pixels at a time; returns how many pixels it did.
template <bool alphaOne>
static int TintedBlendRowSse(const float* p, size_t pitch, uint32_t* out, int n) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 inv255 = _mm_set1_ps(1.0f / 255.0f), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + k));
    const __m128 a = _mm_loadu_ps(p + 3 * pitch + k), ia = _mm_sub_ps(one, a);
    const __m128 alphaTerm = alphaOne ? a : _mm_mul_ps(a, a);
    __m128i result = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      const __m128 d = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(dst, 8 * j), byte)), inv255);
      const __m128 term = j < 3 ? _mm_loadu_ps(p + size_t(j) * pitch + k) : alphaTerm;
      __m128 r = _mm_add_ps(term, _mm_mul_ps(d, ia));
      r = _mm_add_ps(_mm_mul_ps(_mm_min_ps(r, one), scale), half);
      result = _mm_or_si128(result, _mm_slli_epi32(_mm_cvttps_epi32(r), 8 * j));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), result);
  }
  return k;
}

// The constants of the eight-pixel blend.
struct TintedBlendEightConstants {
  __m256 inv255, zero, one, scale, half;
  __m256i channel[4];  // byte j of every pixel into its own 32-bit lane
  __m256i interleave;  // channel-major bytes of four pixels back into pixels
};

__attribute__((target("avx2,fma"))) static inline TintedBlendEightConstants TintedBlendEightSetUp() {
  TintedBlendEightConstants c;
  c.inv255 = _mm256_set1_ps(1.0f / 255.0f);
  c.zero = _mm256_setzero_ps();
  c.one = _mm256_set1_ps(1.0f);
  c.scale = _mm256_set1_ps(255.0f);
  c.half = _mm256_set1_ps(0.5f);
  for (int j = 0; j < 4; j++) {
    const char b = char(j);
    c.channel[j] = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(b, -1, -1, -1, char(b + 4), -1, -1, -1, char(b + 8), -1, -1, -1, char(b + 12), -1, -1, -1));
  }
  c.interleave = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  return c;
}

// Whole groups of eight pixels of one row from the start; returns how many
// pixels it did. Forced inline so the row and rectangle loops keep the
// constants in registers.
template <bool alphaOne>
__attribute__((target("avx2,fma"), always_inline)) static inline int TintedBlendEight(
    const TintedBlendEightConstants& c, const float* p, size_t pitch, uint32_t* out, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    // An alpha term of 0 everywhere leaves the target's bytes whole (see
    // TintedBlendRectAvx512).
    const __m256 a = _mm256_loadu_ps(p + 3 * pitch + k);
    const __m256 alphaTerm = alphaOne ? a : _mm256_mul_ps(a, a);
    if (_mm256_movemask_ps(_mm256_cmp_ps(alphaTerm, c.zero, _CMP_NEQ_UQ)) == 0) continue;
    const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + k));
    const __m256 ia = _mm256_sub_ps(c.one, a);
    __m256i bytes[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      const __m256 d = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(dst, c.channel[j])), c.inv255);
      const __m256 term = j < 3 ? _mm256_loadu_ps(p + size_t(j) * pitch + k) : alphaTerm;
      const __m256 r = _mm256_add_ps(term, _mm256_mul_ps(d, ia));
      bytes[j] = _mm256_cvttps_epi32(_mm256_fmadd_ps(r, c.scale, c.half));
    }
    const __m256i rg = _mm256_packus_epi32(bytes[0], bytes[1]), ba = _mm256_packus_epi32(bytes[2], bytes[3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_shuffle_epi8(_mm256_packus_epi16(rg, ba), c.interleave));
  }
  return k;
}

template <bool alphaOne>
__attribute__((target("avx2,fma"))) static int TintedBlendRowAvx2(const float* p, size_t pitch, uint32_t* out, int n) {
  return TintedBlendEight<alphaOne>(TintedBlendEightSetUp(), p, pitch, out, n);
}

// Rows the span loops fetch the target ahead of: a sprite's rows are too
// short for the hardware to see the stride on its own, and a 64-pixel row
// takes far less time than a fetch from memory, so several rows are in
// flight at once.
constexpr int64_t kAhead = 8;

// Starts fetching the n pixels of a row of the target. Forced inline: a
// function that only prefetches looks free of effects to the optimiser,
// which would then drop every call to it.
__attribute__((always_inline)) static inline void PrefetchRow(const uint32_t* row, int n) {
  const char* at = reinterpret_cast<const char*>(row);
  for (int x = 0; x < n; x += 16) _mm_prefetch(at + size_t(x) * 4, _MM_HINT_T0);
  _mm_prefetch(at + size_t(n - 1) * 4, _MM_HINT_T0);
}

template <bool alphaOne>
static void TintedBlendRow(const float* p, size_t pitch, uint32_t* out, int n, int lanes);

// A whole blended tinted rectangle in one call, sixteen pixels at a time:
// target row y (out + y * rowPitch) takes the texel side at planes +
// rows[y] * kPlanes, whose planes lie `pitch` floats apart. A 64-pixel row
// is only four groups of sixteen, so the loop's set-up is paid once per
// rectangle rather than per row. The rest of each row (under sixteen
// pixels) goes the narrower ways.
template <bool alphaOne>
__attribute__((target("avx512f,avx512bw"))) static void TintedBlendRectAvx512(const float* planes,
                                                                            const uint32_t* rows, int count,
                                                                            size_t pitch, uint32_t* out,
                                                                            size_t rowPitch, int n, int planeCount) {
  const __m512 inv255 = _mm512_set1_ps(1.0f / 255.0f), zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
  const __m512 scale = _mm512_set1_ps(255.0f), half = _mm512_set1_ps(0.5f);
  const __m512i channel[4] = {
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1)),
      _mm512_broadcast_i32x4(_mm_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1))};
  const int whole = n & ~15;
  // The first rows are asked for together rather than missed one by one.
  for (int y = 0; y < count && y < kAhead; y++) PrefetchRow(out + size_t(y) * rowPitch, n);
  for (int y = 0; y < count; y++) {
    uint32_t* o = out + size_t(y) * rowPitch;
    if (y + kAhead < count) PrefetchRow(o + size_t(kAhead) * rowPitch, n);
    const float* p = planes + size_t(rows[y]) * size_t(planeCount);
    for (int k = 0; k < whole; k += 16) {
      // An alpha term of 0 is a of 0 (every term 0, 1 - a = 1: r = d), or
      // a below 2^-75 whose terms are too small to move d * 255 + 0.5 off
      // its integer part: the target's bytes come back whole either way.
      const __m512 a = _mm512_loadu_ps(p + 3 * pitch + k);
      const __m512 alphaTerm = alphaOne ? a : _mm512_mul_ps(a, a);
      if (_mm512_cmp_ps_mask(alphaTerm, zero, _CMP_NEQ_UQ) == 0) continue;
      const __m512i dst = _mm512_loadu_si512(o + k);
      const __m512 ia = _mm512_sub_ps(one, a);
      __m512i bytes[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        const __m512 d = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(dst, channel[j])), inv255);
        const __m512 term = j < 3 ? _mm512_loadu_ps(p + size_t(j) * pitch + k) : alphaTerm;
        const __m512 r = _mm512_add_ps(term, _mm512_mul_ps(d, ia));
        bytes[j] = _mm512_cvttps_epi32(_mm512_fmadd_ps(r, scale, half));
      }
      _mm512_storeu_si512(o + k, PackSixteen(bytes));
    }
    if (whole < n) TintedBlendRow<alphaOne>(p + whole, pitch, o + whole, n - whole, 8);
  }
}

// TintedBlendRectAvx512 eight pixels at a time.
template <bool alphaOne>
__attribute__((target("avx2,fma"))) static void TintedBlendRectAvx2(const float* planes, const uint32_t* rows,
                                                                    int count, size_t pitch, uint32_t* out,
                                                                    size_t rowPitch, int n, int planeCount) {
  const TintedBlendEightConstants c = TintedBlendEightSetUp();
  for (int y = 0; y < count && y < kAhead; y++) PrefetchRow(out + size_t(y) * rowPitch, n);
  for (int y = 0; y < count; y++) {
    uint32_t* o = out + size_t(y) * rowPitch;
    if (y + kAhead < count) PrefetchRow(o + size_t(kAhead) * rowPitch, n);
    const float* p = planes + size_t(rows[y]) * size_t(planeCount);
    const int k = TintedBlendEight<alphaOne>(c, p, pitch, o, n);
    if (k < n) TintedBlendRow<alphaOne>(p + k, pitch, o + k, n - k, 4);
  }
}

// A blended tinted row from the texel side worked out in `p` (plane j at
// p + j * pitch): eight at a time where the processor has AVX2, then four
// at a time, then one (sixteen at a time goes by whole rectangles).
template <bool alphaOne>
static void TintedBlendRow(const float* p, size_t pitch, uint32_t* out, int n, int lanes) {
  int k = 0;
  if (lanes >= 8 && n - k >= 8) k += TintedBlendRowAvx2<alphaOne>(p + k, pitch, out + k, n - k);
  if (n - k >= 4) k += TintedBlendRowSse<alphaOne>(p + k, pitch, out + k, n - k);
  for (; k < n; k++) out[k] = TintedBlendPixel<alphaOne>(p + k, pitch, out[k]);
}

// Two triangles that together make a screen-aligned rectangle with one
// colour at every vertex and texture coordinates running along its sides (u with x only,
// v with y only) are the common sprite: they are drawn as a rectangle, row
// by row, with the texel of every pixel column and row found once instead
// of from every pixel's barycentrics. The pixels are the ones the two
// triangles give through the span path:
// - coverage: two triangles sharing a diagonal under the top-left rule
//   cover the pixel centres of the half-open rectangle once;
// - texels: a column or row whose texel coordinate lies so near a texel
//   edge that the per-pixel arithmetic could round either way sends the
//   pair the general way;
// - colour: a colour equal at a triangle's vertices is a flat varying,
//   which the general and span paths take as it stands (no barycentrics),
//   so every pixel of both triangles has the vertices' colour times w, the
//   float computed here once; white goes through the integer blend (proved
//   over every texel, alpha and target byte), any other colour through the
//   span path's own tint row functions.
// False when the pair is not such a rectangle (nothing was drawn).
bool SoftwareDevice::FindRectangle(const uint32_t* index, RectQuad* out) const {
  const bool depthClip = m_rs.depthClip;
  ScreenVertex s[6];
  int64_t X[6], Y[6];
  for (int k = 0; k < 6; k++) {
    if (!m_shadedOk[index[k]]) return false;
    const ShadedVertex& sv = m_shaded[index[k]];
    if (!InsideAll(sv.pos, depthClip)) return false;
    ToScreen(sv, &s[k]);
    if (!OnScreenGrid(s[k]) || s[k].invW != s[0].invW) return false;
    X[k] = ToSubPixel(s[k].x);
    Y[k] = ToSubPixel(s[k].y);
  }
  const float rw = 1.0f / s[0].invW;
  // One colour at all six corners: each triangle's pixels then take it as
  // it stands (a flat varying), so every pixel has this colour.
  for (int k = 1; k < 6; k++) {
    for (int i = 0; i < 4; i++) {
      if (!(s[k].var[kGpuVaryingColour + i] == s[0].var[kGpuVaryingColour + i])) return false;
    }
  }
  for (int i = 0; i < 4; i++) out->colour[i] = s[0].var[kGpuVaryingColour + i] * rw;
  const int64_t xa = *std::min_element(X, X + 6), xb = *std::max_element(X, X + 6);
  const int64_t ya = *std::min_element(Y, Y + 6), yb = *std::max_element(Y, Y + 6);
  if (xa == xb || ya == yb) return false;
  // Corner of each vertex: bit 0 right, bit 1 bottom.
  int corner[6], used[2] = {0, 0};
  for (int k = 0; k < 6; k++) {
    if ((X[k] != xa && X[k] != xb) || (Y[k] != ya && Y[k] != yb)) return false;
    corner[k] = (X[k] == xb ? 1 : 0) | (Y[k] == yb ? 2 : 0);
    const int bit = 1 << corner[k];
    if (used[k / 3] & bit) return false;
    used[k / 3] |= bit;
  }
  // Sharing a diagonal, the two cover the rectangle once.
  const int shared = used[0] & used[1];
  if (shared != 0x9 && shared != 0x6) return false;
  // Each triangle is culled (or not) as it would be alone.
  for (int t = 0; t < 2; t++) {
    const int64_t* x = X + 3 * t;
    const int64_t* y = Y + 3 * t;
    const int64_t area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    const bool front = (area > 0) != m_rs.frontCounterClockwise;
    if ((m_rs.cull == GpuCull::Back && !front) || (m_rs.cull == GpuCull::Front && front)) return false;
  }
  // The texture coordinates at each corner, the same in both triangles.
  float* U = out->u;
  float* V = out->v;
  bool seenU[2] = {}, seenV[2] = {};
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (int k = 0; k < 6; k++) {
    const float u = s[k].var[kGpuVaryingTexcoord], v = s[k].var[kGpuVaryingTexcoord + 1];
    const int cx = corner[k] & 1, cy = corner[k] >> 1;
    if (!seenU[cx]) U[cx] = u, seenU[cx] = true;
    else if (!same(U[cx], u)) return false;
    if (!seenV[cy]) V[cy] = v, seenV[cy] = true;
    else if (!same(V[cy], v)) return false;
  }
  out->xa = xa;
  out->xb = xb;
  out->ya = ya;
  out->yb = yb;
  out->rw = rw;
  return true;
}

// Finds, before the draw is split into bands, the pairs of triangles that
// are rectangles, in the order the primitives are walked.
void SoftwareDevice::FindRectangles(uint32_t vertexCount) {
  m_rectangles = m_fast && m_fastTextured && m_rs.fill != GpuFill::Wireframe &&
                 (m_topology == GpuTopology::TriangleList || m_topology == GpuTopology::TriangleStrip);
  if (!m_rectangles) return;
  m_rectAt.assign(vertexCount, -1);
  m_rects.clear();
  const bool list = m_topology == GpuTopology::TriangleList;
  for (uint32_t i = 0; i + 3 < vertexCount;) {
    RectQuad q;
    const uint32_t listQuad[6] = {i, i + 1, i + 2, i + 3, i + 4, i + 5};
    // A strip's odd triangles swap their first two vertices.
    const uint32_t stripQuad[6] = {i + (i & 1), i + 1 - (i & 1), i + 2, i + 2 - (i & 1), i + 1 + (i & 1), i + 3};
    if ((list ? i + 5 < vertexCount : true) && FindRectangle(list ? listQuad : stripQuad, &q)) {
      m_rectAt[i] = int32_t(m_rects.size());
      m_rects.push_back(q);
      i += list ? 6 : 2;
    } else {
      i += list ? 3 : 1;
    }
  }
}

// Draws a rectangle's pixels in this band; false when a column or row comes
// too near a texel edge (nothing was drawn).
bool SoftwareDevice::FillRectangle(const RectQuad& q) {
  const int64_t xa = q.xa, xb = q.xb, ya = q.ya, yb = q.yb;
  const float rw = q.rw;
  const float* U = q.u;
  const float* V = q.v;
  const GpuTexture* tex = m_tex[0];
  const int tw = tex->Width(), th = tex->Height();
  const GpuSamplerDesc& sd = m_samplerSet[0];
  // Pixels whose centres lie in the half-open rectangle, in this band.
  const GpuRect& b = t_job->bounds;
  auto firstCentre = [](int64_t at) { return -FloorDiv(kSubOne / 2 - at, kSubOne); };  // ceil((at - 128) / 256)
  const int64_t c0 = std::max<int64_t>(b.left, firstCentre(xa)), c1 = std::min<int64_t>(b.right, firstCentre(xb));
  const int64_t r0 = std::max<int64_t>(b.top, firstCentre(ya)), r1 = std::min<int64_t>(b.bottom, firstCentre(yb));
  if (c0 >= c1 || r0 >= r1) return true;  // nothing of it in these pixels
  // Texel index along one axis (times `stride`) for the pixel centres from
  // `first` up to `end`; false when one lies too near a texel edge.
  auto axis = [&](float lo, float hi, int64_t pa, int64_t pb, int64_t first, int64_t end, int size, GpuAddress mode,
                  uint32_t stride, std::vector<uint32_t>& out) {
    const double scale = double(rw) * double(size);
    // The span path's float arithmetic strays from the exact coordinate by
    // a few units in the last place of its largest term; this is about ten
    // times that.
    const double margin = 1e-5 * ((std::fabs(double(lo)) + std::fabs(double(hi))) * std::fabs(scale) + 1.0);
    out.resize(size_t(end - first));
    // Doubles hold the coordinate to far better than the margin.
    const double step = (double(hi) - double(lo)) * scale / double(pb - pa);
    for (int64_t p = first; p < end; p++) {
      const double f = double(lo) * scale + double(p * kSubOne + kSubOne / 2 - pa) * step;
      if (!(std::fabs(f) < 4194304.0)) return false;
      const double whole = std::floor(f);
      if (f - whole < margin || whole + 1.0 - f < margin) return false;
      int i = int(whole);
      if (uint32_t(i) >= uint32_t(size)) i = Address(i, size, mode);
      out[size_t(p - first)] = uint32_t(i) * stride;
    }
    return true;
  };
  // An axis's indices depend on its pixels' centres only through their
  // places relative to the side: sprites of one size and texture at whole
  // pixels apart have the same ones, so the last answer of each axis is
  // kept and reused when every input is bit for bit the same.
  struct AxisInputs {
    uint32_t lo, hi, rw;
    int64_t span, start, count;
    int32_t size, mode;
    uint32_t stride;
    bool operator==(const AxisInputs&) const = default;
  };
  struct AxisAnswer {
    AxisInputs in{};
    bool known = false, ok = false;
    std::vector<uint32_t> at;
  };
  auto cachedAxis = [&](AxisAnswer& a, float lo, float hi, int64_t pa, int64_t pb, int64_t first, int64_t end, int size,
                        GpuAddress mode, uint32_t stride) {
    AxisInputs in;
    std::memcpy(&in.lo, &lo, 4);
    std::memcpy(&in.hi, &hi, 4);
    std::memcpy(&in.rw, &rw, 4);
    in.span = pb - pa;
    in.start = first * kSubOne - pa;
    in.count = end - first;
    in.size = size;
    in.mode = int32_t(mode);
    in.stride = stride;
    if (!a.known || !(a.in == in)) {
      a.in = in;
      a.known = true;
      a.ok = axis(lo, hi, pa, pb, first, end, size, mode, stride, a.at);
    }
    return a.ok;
  };
  thread_local AxisAnswer colAnswer, rowAnswer;
  if (!cachedAxis(colAnswer, U[0], U[1], xa, xb, c0, c1, tw, sd.addressU, 1)) return false;
  if (!cachedAxis(rowAnswer, V[0], V[1], ya, yb, r0, r1, th, sd.addressV, uint32_t(tw))) return false;
  const std::vector<uint32_t>& cols = colAnswer.at;
  const std::vector<uint32_t>& rows = rowAnswer.at;

  GpuTexture* rt = m_rt[0];
  const bool bgra = rt->Desc().format == GpuFormat::BGRA8;
  const bool blend = m_blend.blendEnable, alphaOne = m_blend.srcBlendAlpha == kGpuBlendOne;
  const uint32_t* texels = reinterpret_cast<const uint32_t*>(tex->Data());
  const int n = int(c1 - c0);
  const bool consecutive = Consecutive(cols.data(), n);
  uint32_t gathered[kSpanChunk];
  // A colour of exactly 1 everywhere is white, as the span path decides;
  // any other is the span path's per-pixel tint, here the same for every
  // pixel, through the same row functions.
  bool white = true;
  for (float c : q.colour) white = white && c == 1.0f;
  alignas(32) float tint[4][kSpanChunk + 4];
  const float* planes[4] = {tint[0], tint[1], tint[2], tint[3]};
  bool unitTint = true;  // within [0, 1] (not NaN): the tint needs no clamp
  for (float c : q.colour) unitTint = unitTint && c >= 0.0f && c <= 1.0f;
  const size_t pitch = size_t(rt->Width());
  // One colour within [0, 1] over texels taken in order: the texel side of
  // every pixel is worked out once per texel (a texture that is also the
  // target changes under the draw, so it is read as it stands).
  if (!white && unitTint && consecutive && tex != rt && size_t(tw) * size_t(th) <= TintedTexels::kMaxTexels) {
    float tint[4];
    for (int j = 0; j < 4; j++) tint[j] = q.colour[bgra && j != 1 && j != 3 ? 2 - j : j];
    TintedTexels& tt = t_tinted;
    tt.Prepare(*tex, tint, blend, alphaOne, bgra);
    const int lanes = SpanLanes();
    tt.Ready(*tex, rows.data(), int(r1 - r0), cols[0], n);
    const float* planesAtColumn = tt.Planes() + cols[0];
    uint32_t* rowStart = reinterpret_cast<uint32_t*>(rt->Data()) + size_t(r0) * pitch + size_t(c0);
    const int count = int(r1 - r0);
    if (blend && lanes >= 8) {
      auto rect = lanes >= 16 ? (alphaOne ? TintedBlendRectAvx512<true> : TintedBlendRectAvx512<false>)
                              : (alphaOne ? TintedBlendRectAvx2<true> : TintedBlendRectAvx2<false>);
      rect(planesAtColumn, rows.data(), count, size_t(tw), rowStart, pitch, n, TintedTexels::kPlanes);
      return true;
    }
    for (int y = 0; y < count; y++) {
      uint32_t* out = rowStart + size_t(y) * pitch;
      const float* p = planesAtColumn + size_t(rows[size_t(y)]) * TintedTexels::kPlanes;
      if (!blend) {
        std::memcpy(out, p, size_t(n) * 4);
        continue;
      }
      if (y + kAhead < count) PrefetchRow(out + size_t(kAhead) * pitch, n);
      if (alphaOne) TintedBlendRow<true>(p, size_t(tw), out, n, lanes);
      else TintedBlendRow<false>(p, size_t(tw), out, n, lanes);
    }
    return true;
  }
  if (!white) {
    for (int j = 0; j < 4; j++) {
      const float c = q.colour[bgra && j != 1 && j != 3 ? 2 - j : j];
      const __m128 four = _mm_set1_ps(c);
      for (int x = 0; x < std::min(n, kSpanChunk) + 4; x += 4) _mm_store_ps(tint[j] + x, four);
    }
  }
  for (int64_t y = r0; y < r1; y++) {
    uint32_t* out = reinterpret_cast<uint32_t*>(rt->Data()) + size_t(y) * pitch + size_t(c0);
    if (blend && y + kAhead < r1) PrefetchRow(out + size_t(kAhead) * pitch, n);
    const uint32_t* row = texels + rows[size_t(y - r0)];
    for (int x = 0; x < n; x += kSpanChunk) {
      const int m = std::min(n - x, kSpanChunk);
      const uint32_t* src = row + cols[size_t(x)];
      if (!consecutive) {
        for (int k = 0; k < m; k++) gathered[k] = row[cols[size_t(x + k)]];
        src = gathered;
      }
      if (!white) {
        int k = TintRowWide(planes, src, out + x, m, blend, alphaOne, bgra, unitTint);
        for (; k + 4 <= m; k += 4) {
          TintFour(planes, SwizzleFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)), bgra), out + x + k,
                   blend, alphaOne);
        }
        if (k < m) {
          uint32_t row4[4] = {}, texel4[4] = {};
          std::memcpy(row4, out + x + k, size_t(m - k) * 4);
          std::memcpy(texel4, src + k, size_t(m - k) * 4);
          TintFour(planes, SwizzleFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texel4)), bgra), row4, blend,
                   alphaOne);
          std::memcpy(out + x + k, row4, size_t(m - k) * 4);
        }
      } else if (blend) {
        BlendWhiteRow(src, out + x, m, alphaOne, bgra);
      } else {
        CopyTexels(out + x, src, m, bgra);
      }
    }
  }
  return true;
}

void SoftwareDevice::FastSpans(const ScreenVertex* v, const int64_t* A, const int64_t* B, const int64_t* C,
                               const int64_t* bias, double invArea, int px0, int px1, int py0, int py1) {
  GpuTexture* rt = m_rt[0];
  bool bgra = rt->Desc().format == GpuFormat::BGRA8;
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  const GpuTexture* tex = m_fastTextured ? m_tex[0] : nullptr;
  const int tw = tex ? tex->Width() : 0, th = tex ? tex->Height() : 0;
  const uint8_t* texels = tex ? tex->Data() : nullptr;
  const GpuSamplerDesc& sd = m_samplerSet[0];
  const bool blend = m_blend.blendEnable;
  const bool alphaOne = m_blend.srcBlendAlpha == kGpuBlendOne;
  // Varyings are stored pre-multiplied by 1/w, which is the same for all
  // three vertices here; undo it once.
  const float rw = 1.0f / v[0].invW;
  float attr[3][6];
  for (int k = 0; k < 3; k++) {
    for (int i = 0; i < 4; i++) attr[k][i] = v[k].var[kGpuVaryingColour + i] * rw;
    attr[k][4] = v[k].var[kGpuVaryingTexcoord] * rw;
    attr[k][5] = v[k].var[kGpuVaryingTexcoord + 1] * rw;
  }
  const int width = rt->Width();
  // Texture coordinates at the vertices as the general pipeline keeps them
  // (multiplied by 1/w).
  const float texU[3] = {v[0].var[kGpuVaryingTexcoord], v[1].var[kGpuVaryingTexcoord], v[2].var[kGpuVaryingTexcoord]};
  const float texV[3] = {v[0].var[kGpuVaryingTexcoord + 1], v[1].var[kGpuVaryingTexcoord + 1],
                         v[2].var[kGpuVaryingTexcoord + 1]};
  // Vertex colours as the general pipeline keeps them (multiplied by 1/w),
  // channel j in the target's channel order, and per chunk the colour of
  // every pixel, channel by channel (four floats of slack for the last
  // group of four).
  float tintQ[4][3];
  bool tintFlat[4];
  for (int j = 0; j < 4; j++) {
    const int i = bgra && j != 1 && j != 3 ? 2 - j : j;
    for (int k = 0; k < 3; k++) tintQ[j][k] = v[k].var[kGpuVaryingColour + i];
    tintFlat[j] = tintQ[j][0] == tintQ[j][1] && tintQ[j][1] == tintQ[j][2];
  }
  // Flat varyings as the general pipeline takes them (RasterTriangle).
  const bool flatU = texU[0] == texU[1] && texU[1] == texU[2], flatV = texV[0] == texV[1] && texV[1] == texV[2];
  bool flatAttr[6];
  for (int i = 0; i < 6; i++) {
    const int at = i < 4 ? kGpuVaryingColour + i : kGpuVaryingTexcoord + i - 4;
    flatAttr[i] = v[0].var[at] == v[1].var[at] && v[1].var[at] == v[2].var[at];
  }
  alignas(16) float tint[4][kSpanChunk + 4];
  // Exactly white vertices: every interpolated colour stays within a few
  // units in the last place of 1, which no 8-bit result can tell from 1.
  bool white = tex != nullptr;
  for (int k = 0; k < 3 && white; k++) {
    for (int i = 0; i < 4; i++) white = white && attr[k][i] == 1.0f;
  }
  auto Texel = [&](float u, float v) {
    float fx = BoundCoord(u * float(tw)), fy = BoundCoord(v * float(th));
    int tx = int(fx), ty = int(fy);
    tx -= fx < float(tx);  // floor without a call
    ty -= fy < float(ty);
    if (uint32_t(tx) >= uint32_t(tw)) tx = Address(tx, tw, sd.addressU);
    if (uint32_t(ty) >= uint32_t(th)) ty = Address(ty, th, sd.addressV);
    return uint32_t(ty) * uint32_t(tw) + uint32_t(tx);
  };
  const uint32_t* texels32 = reinterpret_cast<const uint32_t*>(texels);
  // Clamps the shaded colour, blends it over the target pixel and stores it.
  auto Store = [&](float* c, uint8_t* p) {
    for (int i = 0; i < 4; i++) c[i] = c[i] > 0.0f ? (c[i] < 1.0f ? c[i] : 1.0f) : 0.0f;  // NaN becomes 0
    if (blend) {
      float a = c[3], ia = 1.0f - a;
      float dr = p[ri] * (1.0f / 255.0f), dg = p[1] * (1.0f / 255.0f), db = p[bi] * (1.0f / 255.0f),
            da = p[3] * (1.0f / 255.0f);
      c[0] = c[0] * a + dr * ia;
      c[1] = c[1] * a + dg * ia;
      c[2] = c[2] * a + db * ia;
      c[3] = (alphaOne ? a : a * a) + da * ia;
    }
    // Inputs are clamped to [0, 1] already (blending keeps them there), so
    // the unorm conversion needs no branches.
    p[ri] = uint8_t(std::min(c[0], 1.0f) * 255.0f + 0.5f);
    p[1] = uint8_t(std::min(c[1], 1.0f) * 255.0f + 0.5f);
    p[bi] = uint8_t(std::min(c[2], 1.0f) * 255.0f + 0.5f);
    p[3] = uint8_t(std::min(c[3], 1.0f) * 255.0f + 0.5f);
  };
  for (int py = py0; py <= py1; py++) {
    int64_t yc = int64_t(py) * kSubOne + kSubOne / 2;
    int64_t lo = px0, hi = px1;
    bool empty = false;
    for (int e = 0; e < 3 && !empty; e++) {
      // E(px) = A * (px * 256 + 128) + B * yc + C, inside when E + bias >= 0.
      int64_t K = B[e] * yc + C[e] + A[e] * (kSubOne / 2) + bias[e];
      int64_t step = A[e] * kSubOne;
      if (step > 0) lo = std::max(lo, -FloorDiv(K, step));
      else if (step < 0) hi = std::min(hi, FloorDiv(K, -step));
      else if (K < 0) empty = true;
    }
    if (empty || lo > hi) continue;
    // Attributes are affine along the row: evaluate at the span start with
    // the barycentrics of the slow path, then step by their x gradients.
    int64_t xc = lo * kSubOne + kSubOne / 2;
    int64_t E0 = A[0] * xc + B[0] * yc + C[0], E1 = A[1] * xc + B[1] * yc + C[1];
    float b0 = float(double(E0) * invArea), b1 = float(double(E1) * invArea);
    float b2 = 1.0f - b0 - b1;
    float db0 = float(double(A[0] * kSubOne) * invArea), db1 = float(double(A[1] * kSubOne) * invArea);
    float val[6], dval[6];
    for (int i = 0; i < 6; i++) {
      val[i] = flatAttr[i] ? attr[0][i] : b0 * attr[0][i] + b1 * attr[1][i] + b2 * attr[2][i];
      dval[i] = flatAttr[i] ? 0.0f : db0 * (attr[0][i] - attr[2][i]) + db1 * (attr[1][i] - attr[2][i]);
    }
    uint8_t* p = rt->Data() + (size_t(py) * size_t(width) + size_t(lo)) * 4;
    if (tex) {
      // Edge values along the row, in doubles: exact below 2^53.
      constexpr double kExact = 4503599627370496.0;  // 2^52
      const double reach = double(hi - lo + 1) * double(kSubOne);
      const bool exactDoubles = std::fabs(double(E0)) + std::fabs(double(A[0])) * reach < kExact &&
                                std::fabs(double(E1)) + std::fabs(double(A[1])) * reach < kExact;
      // The row goes in chunks: first the texel (and for a tinted sprite the
      // colour) of every pixel, then the stores. A white colour leaves
      // texels as they are: without blending they are copied, with it they
      // go through BlendWhiteRow.
      for (int64_t px = lo; px <= hi;) {
        uint32_t at[kSpanChunk];
        const int n = int(std::min<int64_t>(hi - px + 1, kSpanChunk));
        // Texel coordinates come, pixel by pixel, from the barycentrics the
        // general pipeline computes (so both pick the same texels), four
        // pixels at a time while the edge values stay exact in doubles.
        const int base = int(px - lo);
        int k = 0;
        if (exactDoubles) {
          const __m128d area = _mm_set1_pd(invArea), e0 = _mm_set1_pd(double(E0)), e1 = _mm_set1_pd(double(E1));
          const __m128d s0 = _mm_set1_pd(double(A[0] * kSubOne)), s1 = _mm_set1_pd(double(A[1] * kSubOne));
          const __m128 oneF = _mm_set1_ps(1.0f), rwv = _mm_set1_ps(rw), stw = _mm_set1_ps(float(tw)),
                       sth = _mm_set1_ps(float(th));
          const __m128 lowest = _mm_set1_ps(-kMaxCoord), highest = _mm_set1_ps(kMaxCoord);
          const __m128i wide = _mm_set1_epi32(tw - 1), high = _mm_set1_epi32(th - 1);
          for (; k + 4 <= n; k += 4) {
            const double j = double(base + k);
            const __m128d ja = _mm_setr_pd(j, j + 1), jb = _mm_setr_pd(j + 2, j + 3);
            auto bary = [&](__m128d e, __m128d step) {
              __m128 lowPair = _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(e, _mm_mul_pd(ja, step)), area));
              __m128 highPair = _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(e, _mm_mul_pd(jb, step)), area));
              return _mm_movelh_ps(lowPair, highPair);
            };
            const __m128 w0 = bary(e0, s0), w1 = bary(e1, s1);
            const __m128 w2 = _mm_sub_ps(_mm_sub_ps(oneF, w0), w1);
            auto interpolate = [&](const float* q, bool flat, __m128 scale) {
              __m128 f = flat ? _mm_set1_ps(q[0])
                              : _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, _mm_set1_ps(q[0])), _mm_mul_ps(w1, _mm_set1_ps(q[1]))),
                                           _mm_mul_ps(w2, _mm_set1_ps(q[2])));
              f = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_mul_ps(f, rwv), scale), lowest), highest);
              __m128i i = _mm_cvttps_epi32(f);
              return _mm_add_epi32(i, _mm_castps_si128(_mm_cmplt_ps(f, _mm_cvtepi32_ps(i))));
            };
            const __m128i tx = interpolate(texU, flatU, stw), ty = interpolate(texV, flatV, sth);
            if (!white) {
              for (int i = 0; i < 4; i++) {
                const float* q = tintQ[i];
                __m128 f = tintFlat[i] ? _mm_set1_ps(q[0])
                                       : _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, _mm_set1_ps(q[0])),
                                                               _mm_mul_ps(w1, _mm_set1_ps(q[1]))),
                                                    _mm_mul_ps(w2, _mm_set1_ps(q[2])));
                _mm_storeu_ps(&tint[i][k], _mm_mul_ps(f, rwv));
              }
            }
            __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(tx, _mm_setzero_si128()), _mm_cmpgt_epi32(tx, wide)),
                                           _mm_or_si128(_mm_cmplt_epi32(ty, _mm_setzero_si128()), _mm_cmpgt_epi32(ty, high)));
            if (_mm_movemask_epi8(outside) != 0) break;
            alignas(16) uint32_t xs[4], ys[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(xs), tx);
            _mm_store_si128(reinterpret_cast<__m128i*>(ys), ty);
            for (int q = 0; q < 4; q++) at[k + q] = ys[q] * uint32_t(tw) + xs[q];
          }
        }
        for (; k < n; k++) {
          const int64_t j = base + k;
          float w0 = float(double(E0 + j * A[0] * kSubOne) * invArea), w1 = float(double(E1 + j * A[1] * kSubOne) * invArea);
          float w2 = 1.0f - w0 - w1;
          at[k] = Texel((flatU ? texU[0] : w0 * texU[0] + w1 * texU[1] + w2 * texU[2]) * rw,
                        (flatV ? texV[0] : w0 * texV[0] + w1 * texV[1] + w2 * texV[2]) * rw);
          if (!white) {
            for (int i = 0; i < 4; i++) {
              tint[i][k] = (tintFlat[i] ? tintQ[i][0] : w0 * tintQ[i][0] + w1 * tintQ[i][1] + w2 * tintQ[i][2]) * rw;
            }
          }
        }
        uint32_t* out = reinterpret_cast<uint32_t*>(p);
        const bool consecutive = Consecutive(at, n);
        // The chunk's texels as one row: in place when consecutive, else
        // gathered.
        uint32_t gathered[kSpanChunk];
        auto Row = [&]() -> const uint32_t* {
          if (consecutive) return texels32 + at[0];
          for (int q = 0; q < n; q++) gathered[q] = texels32[at[q]];
          return gathered;
        };
        if (!white) {
          auto gather = [&](int k) {
            return consecutive ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels32 + at[0] + k))
                               : _mm_setr_epi32(int(texels32[at[k]]), int(texels32[at[k + 1]]),
                                                int(texels32[at[k + 2]]), int(texels32[at[k + 3]]));
          };
          int k = 0;
          if (SpanLanes() >= 8) {
            const float* planes[4] = {tint[0], tint[1], tint[2], tint[3]};
            k = TintRowWide(planes, Row(), out, n, blend, alphaOne, bgra);
          }
          for (; k + 4 <= n; k += 4) {
            const float* planes[4] = {&tint[0][k], &tint[1][k], &tint[2][k], &tint[3][k]};
            TintFour(planes, SwizzleFour(gather(k), bgra), out + k, blend, alphaOne);
          }
          if (k < n) {
            // The last few pixels go through a four-pixel scratch row.
            uint32_t row[4] = {}, texel4[4] = {};
            for (int q = 0; q < n - k; q++) {
              row[q] = out[k + q];
              texel4[q] = texels32[at[k + q]];
            }
            const float* planes[4] = {&tint[0][k], &tint[1][k], &tint[2][k], &tint[3][k]};
            TintFour(planes, SwizzleFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texel4)), bgra), row, blend,
                     alphaOne);
            for (int q = 0; q < n - k; q++) out[k + q] = row[q];
          }
        } else if (!blend) {
          if (consecutive) {
            CopyTexels(out, texels32 + at[0], n, bgra);
          } else {
            for (int k = 0; k < n; k++) out[k] = Swizzle(texels32[at[k]], bgra);
          }
        } else {
          BlendWhiteRow(Row(), out, n, alphaOne, bgra);
        }
        p += size_t(n) * 4;
        px += n;
      }
      continue;
    }
    for (int64_t px = lo; px <= hi; px++, p += 4) {
      float c[4] = {val[0], val[1], val[2], val[3]};
      if (tex) {
        const uint8_t* t = texels + size_t(Texel(val[4], val[5])) * 4;
        for (int i = 0; i < 4; i++) c[i] *= t[i] * (1.0f / 255.0f);
      }
      for (int i = 0; i < 6; i++) val[i] += dval[i];
      Store(c, p);
    }
  }
}

void SoftwareDevice::DrawLine(const ShadedVertex& a0, const ShadedVertex& b0) {
  // Clipped against the same planes as triangles: an end outside a plane is
  // moved onto it from the other end.
  ShadedVertex ca = a0, cb = b0;
  for (int p = 0; p < kClipPlaneCount; p++) {
    if (p >= kDepthPlaneFirst && !m_rs.depthClip) break;
    double bias = p == 4 ? kMinW : 0.0;
    double da = PlaneDistance(kClipPlanes[p], ca.pos) - bias;
    double db = PlaneDistance(kClipPlanes[p], cb.pos) - bias;
    if (da < 0 && db < 0) return;
    if (da < 0) ClipVertex(cb, ca, db, da, m_varyings, &ca);
    else if (db < 0) ClipVertex(ca, cb, da, db, m_varyings, &cb);
  }
  ScreenVertex a, b;
  ToScreen(ca, &a);
  ToScreen(cb, &b);
  if (!OnScreenGrid(a) || !OnScreenGrid(b)) return;
  t_job->ctx.lod[0] = 0.0f;
  float dx = b.x - a.x, dy = b.y - a.y;
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  float major0 = xMajor ? a.x : a.y, major1 = xMajor ? b.x : b.y;
  float dmaj = major1 - major0;
  if (dmaj == 0.0f) return;
  // Pixels whose centre lies on the major axis in [start, end): the last pixel
  // belongs to the next segment of a strip, so joints are drawn once.
  int first, last;
  if (dmaj > 0) {
    first = int(std::ceil(major0 - 0.5f));
    last = int(std::ceil(major1 - 0.5f)) - 1;
  } else {
    first = int(std::floor(major0 - 0.5f));
    last = int(std::floor(major1 - 0.5f)) + 1;
  }
  int step = dmaj > 0 ? 1 : -1;
  float var[kGpuMaxVaryings];
  for (int m = first; dmaj > 0 ? m <= last : m >= last; m += step) {
    float t = (float(m) + 0.5f - major0) / dmaj;
    float minor = xMajor ? a.y + dy * t : a.x + dx * t;
    int mi = int(std::floor(minor));
    int px = xMajor ? m : mi, py = xMajor ? mi : m;
    if (!PixelInBounds(px, py)) continue;
    float iw = a.invW + (b.invW - a.invW) * t;
    for (int i = 0; i < m_varyings; i++) var[i] = (a.var[i] + (b.var[i] - a.var[i]) * t) / iw;
    float z = a.z + (b.z - a.z) * t;
    ShadePixel(px, py, z, var, true);
  }
}

void SoftwareDevice::DrawPoint(const ShadedVertex& p) {
  if (!InsideAll(p.pos, m_rs.depthClip)) return;
  ScreenVertex s;
  ToScreen(p, &s);
  if (!OnScreenGrid(s)) return;
  int px = int(std::floor(s.x)), py = int(std::floor(s.y));
  if (!PixelInBounds(px, py)) return;
  float var[kGpuMaxVaryings];
  for (int i = 0; i < m_varyings; i++) var[i] = s.var[i] / s.invW;
  t_job->ctx.lod[0] = 0.0f;
  ShadePixel(px, py, s.z, var, true);
}

void SoftwareDevice::ShadePixel(int x, int y, float z, const float* var, bool front) {
  float col[4] = {0, 0, 0, 1};
  if (!m_ps->program.pixel(var, t_job->ctx, col)) return;

  if (m_depth && (m_ds.depthEnable || m_ds.stencilEnable)) {
    uint8_t* p = m_depth->Data() + (size_t(y) * size_t(m_depth->Width()) + size_t(x)) * 4;
    uint32_t texel;
    std::memcpy(&texel, p, 4);
    uint32_t d = texel & 0xFFFFFF;
    uint8_t s = uint8_t(texel >> 24);
    float zc = std::min(std::max(z, m_vp.minDepth), m_vp.maxDepth);
    uint32_t zq = Gpu_ToUnorm(zc, 0xFFFFFF);
    const GpuStencilFace& face = front ? m_ds.front : m_ds.back;
    uint8_t wm = m_ds.stencilWriteMask, rm = m_ds.stencilReadMask;
    auto writeStencil = [&](uint32_t op) {
      uint8_t ns = StencilOp(op, s, m_stencilRef);
      s = uint8_t((s & ~wm) | (ns & wm));
    };
    bool pass = true;
    if (m_ds.stencilEnable && !Compare(face.func, m_stencilRef & rm, s & rm)) {
      writeStencil(face.failOp);
      pass = false;
    } else if (m_ds.depthEnable && !Compare(m_ds.depthFunc, zq, d)) {
      if (m_ds.stencilEnable) writeStencil(face.depthFailOp);
      pass = false;
    } else {
      if (m_ds.stencilEnable) writeStencil(face.passOp);
      if (m_ds.depthEnable && m_ds.depthWrite) d = zq;
    }
    texel = d | uint32_t(s) << 24;
    std::memcpy(p, &texel, 4);
    if (!pass) return;
  }

  for (GpuTexture* t : m_rt) {
    if (!t || m_blend.writeMask == 0) continue;
    GpuFormat f = t->Desc().format;
    uint8_t* p = t->Data() + (size_t(y) * size_t(t->Width()) + size_t(x)) * size_t(t->BytesPerTexel());
    float src[4] = {col[0], col[1], col[2], col[3]};
    if (IsUnorm(f)) {
      for (float& c : src) c = std::min(std::max(c, 0.0f), 1.0f);
    }
    float out[4];
    bool needDst = m_blend.blendEnable || m_blend.writeMask != 0xF;
    float dst[4] = {0, 0, 0, 0};
    if (needDst) Gpu_LoadTexel(f, p, dst);
    if (m_blend.blendEnable) {
      for (int i = 0; i < 4; i++) {
        bool alpha = i == 3;
        uint32_t sf = alpha ? m_blend.srcBlendAlpha : m_blend.srcBlend;
        uint32_t df = alpha ? m_blend.destBlendAlpha : m_blend.destBlend;
        uint32_t op = alpha ? m_blend.blendOpAlpha : m_blend.blendOp;
        float sv = src[i] * BlendFactor(sf, src, dst, m_blendFactor, i);
        float dv = dst[i] * BlendFactor(df, src, dst, m_blendFactor, i);
        if (op == kGpuBlendOpMin || op == kGpuBlendOpMax) {
          sv = src[i];
          dv = dst[i];
        }
        out[i] = BlendOp(op, sv, dv);
      }
    } else {
      std::memcpy(out, src, sizeof out);
    }
    for (int i = 0; i < 4; i++) {
      if (!(m_blend.writeMask & (1u << i))) out[i] = dst[i];
    }
    Gpu_StoreTexel(f, out, p);
  }
}

// ---------------------------------------------------------------------------
// Frame reuse
// ---------------------------------------------------------------------------

namespace {

uint64_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

bool SoftwareDevice::Defer() {
  // Depth and stencil work and several targets stay immediate: only the
  // plain single target draws of 2D frames are worth recording. A bound depth
  // buffer with both tests off is never touched, so it does not count.
  if (!m_rt[0] || m_rt[1] || m_rt[2] || m_rt[3]) return false;
  if (m_depth && (m_ds.depthEnable || m_ds.stencilEnable)) return false;
  Deferred d;
  d.target = m_rt[0]->weak_from_this().lock();
  d.pixelShader = m_ps->weak_from_this().lock();
  if (!d.target || !d.pixelShader) return false;  // not made by a device: nothing keeps it alive
  for (int i = 0; i < kGpuTextureSlots; i++) {
    if (!m_tex[i]) continue;
    d.textures[size_t(i)] = m_tex[i]->weak_from_this().lock();
    if (!d.textures[size_t(i)]) return false;
  }
  size_t bytes = sizeof(Deferred);
  for (int i = 0; i < kGpuConstantSlots; i++) {
    if (m_psCb[i]) d.psConstants[size_t(i)].assign(m_psCb[i]->Data(), m_psCb[i]->Data() + m_psCb[i]->Size());
    bytes += d.psConstants[size_t(i)].size();
  }
  d.samplers = m_samplerSet;
  d.blend = m_blend;
  std::memcpy(d.blendFactor, m_blendFactor, sizeof d.blendFactor);
  d.rs = m_rs;
  d.vp = m_vp;
  d.topology = m_topology;
  d.job = m_job;
  d.varyings = m_varyings;
  d.fast = m_fast;
  d.fastTextured = m_fastTextured;
  d.shaded.swap(m_shaded);
  d.shadedOk.swap(m_shadedOk);
  bytes += d.shaded.size() * (sizeof(ShadedVertex) + 1);

  // The fingerprint holds every value the rasteriser reads; textures count by
  // identity here, their texels are compared at the present.
  GpuFrameReuse& f = m_frames;
  f.Add(uint64_t(Deferred::kDraw));
  f.Add(d.target->Serial());
  for (int i = 0; i < kGpuTextureSlots; i++) {
    const GpuSamplerDesc& sd = d.samplers[size_t(i)];
    f.Add(d.textures[size_t(i)] ? d.textures[size_t(i)]->Serial() : 0);
    f.Add(uint64_t(sd.filter) | uint64_t(sd.addressU) << 32);
    f.Add(uint64_t(sd.addressV) | uint64_t(sd.addressW) << 32);
    f.Add(FloatBits(sd.mipLodBias) | FloatBits(sd.minLod) << 32);
    f.Add(FloatBits(sd.maxLod) | uint64_t(sd.maxAnisotropy) << 32);
  }
  const GpuShaderProgram& ps = d.pixelShader->program;
  f.Add(uint64_t(reinterpret_cast<uintptr_t>(ps.pixel)));
  f.Add(uint64_t(uint32_t(ps.lodVarying)) | uint64_t(uint32_t(ps.builtinPixelKind)) << 32);
  for (const std::vector<uint8_t>& c : d.psConstants) {
    f.Add(c.size());
    f.AddBytes(c.data(), c.size());
  }
  const GpuBlendDesc& bl = d.blend;
  f.Add(uint64_t(bl.blendEnable) | uint64_t(bl.writeMask) << 8 | uint64_t(bl.srcBlend) << 16 |
        uint64_t(bl.destBlend) << 32 | uint64_t(bl.blendOp) << 48);
  f.Add(uint64_t(bl.srcBlendAlpha) | uint64_t(bl.destBlendAlpha) << 16 | uint64_t(bl.blendOpAlpha) << 32);
  for (float k : d.blendFactor) f.Add(FloatBits(k));
  f.Add(uint64_t(d.rs.fill) | uint64_t(d.rs.cull) << 8 | uint64_t(d.rs.frontCounterClockwise) << 16 |
        uint64_t(d.rs.depthClip) << 24 | uint64_t(d.topology) << 32);
  for (float v : {d.vp.x, d.vp.y, d.vp.width, d.vp.height, d.vp.minDepth, d.vp.maxDepth}) f.Add(FloatBits(v));
  const GpuRect& r = d.job.bounds;
  f.Add(uint64_t(uint32_t(r.left)) | uint64_t(uint32_t(r.top)) << 32);
  f.Add(uint64_t(uint32_t(r.right)) | uint64_t(uint32_t(r.bottom)) << 32);
  f.Add(uint64_t(uint32_t(d.varyings)) | uint64_t(d.fast) << 32 | uint64_t(d.fastTextured) << 40);
  f.AddBytes(d.shaded.data(), d.shaded.size() * sizeof(ShadedVertex));
  f.AddBytes(d.shadedOk.data(), d.shadedOk.size());
  f.Touch(d.target);
  for (const auto& t : d.textures) {
    if (t) f.Touch(t);
  }

  Queue(std::move(d), bytes);
  return true;
}

bool SoftwareDevice::DeferClear(GpuTexture* t, Deferred d) {
  if (!m_reuse) return false;
  d.target = t->weak_from_this().lock();
  if (!d.target) {
    Settle();
    return false;
  }
  m_frames.Add(uint64_t(d.kind));
  m_frames.Add(d.target->Serial());
  m_frames.AddBytes(d.rgba, sizeof d.rgba);
  uint32_t depthBits;
  std::memcpy(&depthBits, &d.depth, 4);
  m_frames.Add(uint64_t(d.depthFlags) | uint64_t(depthBits) << 8 | uint64_t(d.stencil) << 40);
  m_frames.Touch(d.target);
  Queue(std::move(d), sizeof(Deferred));
  return true;
}

void SoftwareDevice::Queue(Deferred d, size_t bytes) {
  m_pending.push_back(std::move(d));
  m_pendingBytes += bytes;
  if (m_pendingBytes > kMaxDeferredBytes) Settle();
}

void SoftwareDevice::Execute() {
  if (m_pending.empty()) return;
  std::vector<Deferred> work;
  work.swap(m_pending);
  m_pendingBytes = 0;
  for (Deferred& d : work) Run(d);
}

void SoftwareDevice::Run(Deferred& d) {
  if (d.kind != Deferred::kDraw) {
    if (d.kind == Deferred::kClearColour) ClearTexels(d.target.get(), d.rgba);
    else ClearDepthTexels(d.target.get(), d.depthFlags, d.depth, d.stencil);
    d.target->MarkWritten();
    return;
  }
  // Put the recorded state in place of the device's, rasterise, and restore.
  GpuTexture* tex[kGpuTextureSlots];
  std::memcpy(tex, m_tex, sizeof tex);
  GpuTexture* rt[4];
  std::memcpy(rt, m_rt, sizeof rt);
  GpuTexture* depth = m_depth;
  GpuShader* ps = m_ps;
  const std::array<GpuSamplerDesc, kGpuTextureSlots> samplers = m_samplerSet;
  const GpuBlendDesc blend = m_blend;
  float factor[4];
  std::memcpy(factor, m_blendFactor, sizeof factor);
  const GpuRasterizerDesc rs = m_rs;
  const GpuViewport vp = m_vp;
  const GpuTopology topology = m_topology;
  const int varyings = m_varyings;
  const bool fast = m_fast, fastTextured = m_fastTextured;

  for (int i = 0; i < kGpuTextureSlots; i++) m_tex[i] = d.textures[size_t(i)].get();
  m_rt[0] = d.target.get();
  m_rt[1] = m_rt[2] = m_rt[3] = nullptr;
  m_depth = nullptr;
  m_ps = d.pixelShader.get();
  m_samplerSet = d.samplers;
  m_blend = d.blend;
  std::memcpy(m_blendFactor, d.blendFactor, sizeof m_blendFactor);
  m_rs = d.rs;
  m_vp = d.vp;
  m_topology = d.topology;
  m_varyings = d.varyings;
  m_fast = d.fast;
  m_fastTextured = d.fastTextured;
  std::swap(m_job, d.job);
  m_shaded.swap(d.shaded);
  m_shadedOk.swap(d.shadedOk);
  for (int i = 0; i < kGpuConstantSlots; i++) {
    const std::vector<uint8_t>& c = d.psConstants[size_t(i)];
    m_job.ctx.psConstants[i] = c.empty() ? nullptr : c.data();
    m_job.ctx.psConstantSize[i] = c.size();
    m_job.ctx.vsConstants[i] = nullptr;
    m_job.ctx.vsConstantSize[i] = 0;
  }
  t_job = &m_job;
  Rasterize(uint32_t(m_shaded.size()));
  d.target->MarkWritten();

  std::swap(m_job, d.job);
  m_shaded.swap(d.shaded);
  m_shadedOk.swap(d.shadedOk);
  std::memcpy(m_tex, tex, sizeof tex);
  std::memcpy(m_rt, rt, sizeof rt);
  m_depth = depth;
  m_ps = ps;
  m_samplerSet = samplers;
  m_blend = blend;
  std::memcpy(m_blendFactor, factor, sizeof m_blendFactor);
  m_rs = rs;
  m_vp = vp;
  m_topology = topology;
  m_varyings = varyings;
  m_fast = fast;
  m_fastTextured = fastTextured;
  t_job = &m_job;
}

void Gpu_SetRasterThreads(int threads) { g_rasterThreads = threads; }

void Gpu_SetSpanLanes(int lanes) { g_spanLanesCap = lanes; }

int Gpu_RasterThreads() {
  int n = g_rasterThreads.load();
  if (n < 0) n = std::min<int>(int(std::thread::hardware_concurrency()), kMaxRasterThreads);
  return std::max(n, 1);
}

std::unique_ptr<GpuDevice> Gpu_CreateSoftwareDevice() { return std::make_unique<SoftwareDevice>(); }
