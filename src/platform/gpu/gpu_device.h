// The graphics device: a software rasteriser with the shape of the device the
// graphics layer (src/gfx) was written against. It owns 2D textures in the
// formats the engine uses, buffers, shaders that run as native code, input
// layouts, the fixed-function state held by value, the draw pipeline (vertex
// fetch, clipping, rasterisation, depth/stencil, blending) and swap chains that
// hand their back buffer to a presentation sink (gpu_present.h).
//
// Rasterisation follows the usual modern rules: pixel centres at +0.5, the
// top-left fill rule with 8 bits of sub-pixel precision, perspective-correct
// attribute interpolation, clockwise front faces, scissor always applied.
//
// Results are HRESULT-style 32-bit codes with the documented numbers, so the
// graphics layer's failure report prints the values its messages expect.
// Everything runs on the calling thread (the main thread); the device keeps
// no global state, and a test may make as many devices as it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

using GpuResult = int32_t;
constexpr GpuResult kGpuOk = 0;
constexpr GpuResult kGpuStatusOccluded = 0x087A0001;
constexpr GpuResult kGpuErrInvalidCall = int32_t(0x887A0001);
constexpr GpuResult kGpuErrNotFound = int32_t(0x887A0002);
constexpr GpuResult kGpuErrUnsupported = int32_t(0x887A0004);
constexpr GpuResult kGpuErrDeviceRemoved = int32_t(0x887A0005);
constexpr GpuResult kGpuErrDeviceReset = int32_t(0x887A0007);
constexpr GpuResult kGpuErrWasStillDrawing = int32_t(0x887A000A);
constexpr GpuResult kGpuErrNotCurrentlyAvailable = int32_t(0x887A0022);
constexpr GpuResult kGpuErrInvalidArg = int32_t(0x80070057);
constexpr GpuResult kGpuErrOutOfMemory = int32_t(0x8007000E);
constexpr GpuResult kGpuErrFail = int32_t(0x80004005);
inline bool Gpu_Failed(GpuResult r) { return r < 0; }

// ---------------------------------------------------------------------------
// Formats (the device numbering)
// ---------------------------------------------------------------------------

enum class GpuFormat : uint32_t {
  Unknown = 0,
  RGBA32F = 2,
  RGB32F = 6,  // vertex data only
  RGBA16F = 10,
  RG32F = 16,  // vertex data only
  RGBA8 = 28,
  RGBA8UInt = 30,  // vertex data only
  R32F = 41,
  R24G8Typeless = 44,
  D24S8 = 45,
  R24X8 = 46,
  RG8 = 49,
  R16F = 54,
  R8 = 61,
  BC1 = 71,
  BC2 = 74,
  BC3 = 77,
  BGRA8 = 87,
  BC7 = 98,
  BGRA4 = 115,
};

// Bytes per texel of a texture format; 0 for formats the device cannot hold.
int Gpu_FormatBytes(GpuFormat f);
// True for the formats whose texels hold depth in the low 24 bits.
bool Gpu_IsDepthFormat(GpuFormat f);

// Format support bits (the documented values).
constexpr uint32_t kGpuSupportTexture2D = 0x20;
constexpr uint32_t kGpuSupportShaderSample = 0x200;
constexpr uint32_t kGpuSupportRenderTarget = 0x4000;
constexpr uint32_t kGpuSupportBlendable = 0x8000;
constexpr uint32_t kGpuSupportDepthStencil = 0x10000;

// ---------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------

enum class GpuUsage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

constexpr uint32_t kGpuBindVertexBuffer = 0x1;
constexpr uint32_t kGpuBindConstantBuffer = 0x4;
constexpr uint32_t kGpuBindShaderResource = 0x8;
constexpr uint32_t kGpuBindRenderTarget = 0x20;
constexpr uint32_t kGpuBindDepthStencil = 0x40;

constexpr uint32_t kGpuCpuWrite = 0x10000;
constexpr uint32_t kGpuCpuRead = 0x20000;

struct GpuTextureDesc {
  int width = 0;
  int height = 0;
  int mipLevels = 1;  // 0 asks for the whole chain
  GpuFormat format = GpuFormat::RGBA8;
  int sampleCount = 1;
  GpuUsage usage = GpuUsage::Default;
  uint32_t bindFlags = kGpuBindShaderResource;
  uint32_t cpuAccess = 0;
};

// A 2D texture. Level 0 is the full size; each level is tightly packed rows.
// Views are the texture itself: a texture made with the render-target bind
// flag can be bound as a target, a depth texture can be bound as the depth
// buffer and sampled (its depth reads as red). A device keeps a texture it
// made alive for as long as it stays bound as a target or on a stage.
class GpuTexture : public std::enable_shared_from_this<GpuTexture> {
 public:
  GpuTexture(const GpuTextureDesc& desc);
  const GpuTextureDesc& Desc() const { return m_desc; }
  int Width(int level = 0) const;
  int Height(int level = 0) const;
  int Levels() const { return int(m_levels.size()); }
  int RowPitch(int level = 0) const { return Width(level) * m_bpp; }
  int BytesPerTexel() const { return m_bpp; }
  uint8_t* Data(int level = 0) { return m_levels[size_t(level)].get(); }
  const uint8_t* Data(int level = 0) const { return m_levels[size_t(level)].get(); }

  // An identity never given to another texture, and a number the device
  // changes whenever it writes the texels (a direct write through Data() must
  // call MarkWritten itself).
  // Takes `block` (from malloc, RowPitch() x Height() bytes) as the texels of
  // level 0 of a one-level texture; the texture frees it.
  void AdoptLevel0(uint8_t* block);

  uint64_t Serial() const { return m_serial; }
  uint64_t Version() const { return m_version; }
  void MarkWritten();

 private:
  GpuTextureDesc m_desc;
  int m_bpp;
  uint64_t m_serial;
  uint64_t m_version;
  // Zeroed blocks from calloc: large ones arrive as untouched zero pages, so
  // a texture filled from initial data is written once, not twice.
  struct FreeBlock {
    void operator()(uint8_t* p) const;
  };
  std::vector<std::unique_ptr<uint8_t[], FreeBlock>> m_levels;
};

struct GpuBufferDesc {
  uint32_t byteWidth = 0;
  GpuUsage usage = GpuUsage::Default;
  uint32_t bindFlags = kGpuBindVertexBuffer;
  uint32_t cpuAccess = 0;
};

class GpuBuffer {
 public:
  explicit GpuBuffer(const GpuBufferDesc& desc) : m_desc(desc), m_bytes(desc.byteWidth) {}
  const GpuBufferDesc& Desc() const { return m_desc; }
  uint8_t* Data() { return m_bytes.data(); }
  const uint8_t* Data() const { return m_bytes.data(); }
  size_t Size() const { return m_bytes.size(); }

 private:
  GpuBufferDesc m_desc;
  std::vector<uint8_t> m_bytes;
};

// A region of a texture or buffer: [left, right) x [top, bottom).
struct GpuBox {
  int left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

enum class GpuMap : uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4, WriteNoOverwrite = 5 };

struct GpuMapped {
  uint8_t* data = nullptr;
  uint32_t rowPitch = 0;
};

// ---------------------------------------------------------------------------
// Fixed-function state, held by value
// ---------------------------------------------------------------------------

// Blend factors and operations keep the documented numbering.
enum GpuBlend : uint32_t {
  kGpuBlendZero = 1, kGpuBlendOne = 2, kGpuBlendSrcColor = 3, kGpuBlendInvSrcColor = 4,
  kGpuBlendSrcAlpha = 5, kGpuBlendInvSrcAlpha = 6, kGpuBlendDestAlpha = 7,
  kGpuBlendInvDestAlpha = 8, kGpuBlendDestColor = 9, kGpuBlendInvDestColor = 10,
  kGpuBlendSrcAlphaSat = 11, kGpuBlendFactor = 14, kGpuBlendInvFactor = 15,
};
enum GpuBlendOp : uint32_t {
  kGpuBlendOpAdd = 1, kGpuBlendOpSubtract = 2, kGpuBlendOpRevSubtract = 3, kGpuBlendOpMin = 4,
  kGpuBlendOpMax = 5,
};
enum GpuCompare : uint32_t {
  kGpuNever = 1, kGpuLess = 2, kGpuEqual = 3, kGpuLessEqual = 4, kGpuGreater = 5,
  kGpuNotEqual = 6, kGpuGreaterEqual = 7, kGpuAlways = 8,
};
enum GpuStencilOp : uint32_t {
  kGpuStencilKeep = 1, kGpuStencilZero = 2, kGpuStencilReplace = 3, kGpuStencilIncrSat = 4,
  kGpuStencilDecrSat = 5, kGpuStencilInvert = 6, kGpuStencilIncr = 7, kGpuStencilDecr = 8,
};

struct GpuBlendDesc {
  bool blendEnable = false;
  uint32_t srcBlend = kGpuBlendOne, destBlend = kGpuBlendZero, blendOp = kGpuBlendOpAdd;
  uint32_t srcBlendAlpha = kGpuBlendOne, destBlendAlpha = kGpuBlendZero,
           blendOpAlpha = kGpuBlendOpAdd;
  uint8_t writeMask = 0xF;  // 1 red, 2 green, 4 blue, 8 alpha
  bool operator==(const GpuBlendDesc&) const = default;
};

struct GpuStencilFace {
  uint32_t failOp = kGpuStencilKeep, depthFailOp = kGpuStencilKeep, passOp = kGpuStencilKeep;
  uint32_t func = kGpuAlways;
  bool operator==(const GpuStencilFace&) const = default;
};

struct GpuDepthStencilDesc {
  bool depthEnable = true;
  bool depthWrite = true;
  uint32_t depthFunc = kGpuLess;
  bool stencilEnable = false;
  uint8_t stencilReadMask = 0xFF, stencilWriteMask = 0xFF;
  GpuStencilFace front, back;
  bool operator==(const GpuDepthStencilDesc&) const = default;
};

enum class GpuFill : uint32_t { Wireframe = 2, Solid = 3 };
enum class GpuCull : uint32_t { None = 1, Front = 2, Back = 3 };

struct GpuRasterizerDesc {
  GpuFill fill = GpuFill::Solid;
  GpuCull cull = GpuCull::Back;
  bool frontCounterClockwise = false;
  bool depthClip = true;
  bool scissorEnable = false;  // the engine always passes true
  bool operator==(const GpuRasterizerDesc&) const = default;
};

enum class GpuAddress : uint32_t { Wrap = 1, Mirror = 2, Clamp = 3, Border = 4 };

// Filter bits as documented: 0x1 linear mip, 0x4 linear magnification, 0x10
// linear minification; 0x55 anisotropic (sampled as linear here).
struct GpuSamplerDesc {
  uint32_t filter = 0x15;
  GpuAddress addressU = GpuAddress::Clamp, addressV = GpuAddress::Clamp,
             addressW = GpuAddress::Clamp;
  float mipLodBias = 0.0f;
  uint32_t maxAnisotropy = 1;
  float minLod = 0.0f;
  float maxLod = 3.402823466e38f;
};

struct GpuViewport {
  float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
  bool operator==(const GpuViewport&) const = default;
};

struct GpuRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const GpuRect&) const = default;
};

enum class GpuTopology : uint32_t {
  PointList = 1, LineList = 2, LineStrip = 3, TriangleList = 4, TriangleStrip = 5,
};

// ---------------------------------------------------------------------------
// Shaders and input layouts
// ---------------------------------------------------------------------------

// Most attributes a vertex shader passes on to the pixel shader (floats).
constexpr int kGpuMaxVaryings = 16;
constexpr int kGpuMaxInputs = 8;

// One input of a vertex shader or one element of a layout, by semantic.
struct GpuInputElement {
  std::string semantic;  // "POSITION", "COLOR", "TEXCOORD", "NORMAL", ...
  uint32_t semanticIndex = 0;
  GpuFormat format = GpuFormat::RGB32F;
  uint32_t offset = 0;
};

// What a native shader sees of the pipeline: its constant buffers, and for the
// pixel stage the bound textures and samplers.
class GpuShaderContext;

// A vertex shader gets one float4 per declared input (missing components read
// as (0, 0, 0, 1)) and writes the clip position and its varyings.
using GpuVertexFn = void (*)(const float (*inputs)[4], const GpuShaderContext& ctx,
                             float outPosition[4], float* outVaryings);
// A pixel shader gets the interpolated varyings and writes one colour; false
// discards the pixel.
using GpuPixelFn = bool (*)(const float* varyings, const GpuShaderContext& ctx, float outColour[4]);

struct GpuShaderProgram {
  const char* name = "";
  GpuVertexFn vertex = nullptr;  // exactly one of vertex and pixel is set
  GpuPixelFn pixel = nullptr;
  std::vector<GpuInputElement> inputs;  // vertex shaders: the input signature
  int varyings = 0;                     // floats the vertex shader writes
  // Pixel shaders: the varying holding (u, v) whose screen-space rate of
  // change picks the mip level of every sampled texture; -1 samples level 0.
  int lodVarying = -1;
  // Pixel shaders that are the built-in textured (1) or untextured (2) program
  // may be run by the device's fast span path when fog and alpha test are off;
  // 0 for every other program.
  int builtinPixelKind = 0;
  // The same program in GLSL 3.30 for the OpenGL device, or null when it has
  // none (that device then refuses it). A vertex program defines
  // `vec4 shadeVertex()`, reading its inputs as `in_<SEMANTIC>` (index 0) or
  // `in_<SEMANTIC><index>`, writing `v_colour`, `v_uv` and `v_fog` and
  // returning the clip position in this device's convention (z in [0, w]). A
  // pixel program defines `bool shadePixel(out vec4 colour)` (false discards)
  // over `tex0`..`tex7`. Both read constant buffer slot n of their stage as
  // `vsn`/`psn`, arrays of vec4; `CBF(b, i)` and `CBI(b, i)` read float or int
  // i of one, and a short buffer reads zeros, as here.
  const char* glsl = nullptr;
};

class GpuShader : public std::enable_shared_from_this<GpuShader> {
 public:
  explicit GpuShader(const GpuShaderProgram& p) : program(p) {}
  GpuShaderProgram program;
};

class GpuInputLayout {
 public:
  std::vector<GpuInputElement> elements;
  // For each input of the shader it was made against: the element feeding it.
  std::vector<int> elementForInput;
};

// ---------------------------------------------------------------------------
// Swap chains and outputs
// ---------------------------------------------------------------------------

class GpuPresentSink;  // gpu_present.h

struct GpuSwapChainDesc {
  int width = 0;
  int height = 0;
  GpuFormat format = GpuFormat::BGRA8;
  int bufferCount = 2;
  uint32_t flags = 0;
  GpuPresentSink* sink = nullptr;  // where presented frames go; null shows nothing
  int output = -1;                 // display the chain is restricted to, -1 none
};

class GpuSwapChain {
 public:
  GpuSwapChainDesc desc;
  std::shared_ptr<GpuTexture> backBuffer;
  uint32_t presentCount = 0;
  bool fullscreen = false;
};

struct GpuAdapterDesc {
  std::string description;
  bool software = true;
};

// ---------------------------------------------------------------------------
// The device interface
// ---------------------------------------------------------------------------

// Device and immediate context in one object. The software device implements
// it; the recording device (gpu_recording.h) wraps another and can fail calls.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;

  // Device information.
  virtual int FeatureLevel() const = 0;  // 0xb000 for 11_0
  virtual GpuAdapterDesc Adapter() const = 0;
  virtual GpuResult CheckFormatSupport(GpuFormat f, uint32_t* bits) = 0;
  virtual GpuResult CheckMultisampleQualityLevels(GpuFormat f, int samples, uint32_t* levels) = 0;
  virtual GpuResult DeviceRemovedReason() const = 0;

  // Resources. Unsupported formats and sizes are refused with kGpuErrInvalidArg.
  virtual GpuResult CreateTexture2D(const GpuTextureDesc& desc, const void* initial,
                                    uint32_t initialPitch, std::shared_ptr<GpuTexture>* out) = 0;
  // A one-level texture whose level-0 texels are `block` (from malloc,
  // tightly packed rows), taken over by the texture, on devices that keep
  // texels in memory: a large image is then held once, not copied beside
  // itself. Other devices return false and leave the block to the caller.
  virtual bool AdoptTexture2D(const GpuTextureDesc&, uint8_t* /*block*/, std::shared_ptr<GpuTexture>* out) {
    out->reset();
    return false;
  }
  virtual GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial,
                                 std::shared_ptr<GpuBuffer>* out) = 0;
  virtual GpuResult CreateShader(const GpuShaderProgram& program,
                                 std::shared_ptr<GpuShader>* out) = 0;
  // Fails when an input of the shader has no element of the same semantic.
  virtual GpuResult CreateInputLayout(const GpuInputElement* elements, int count,
                                      const GpuShader& vertexShader,
                                      std::shared_ptr<GpuInputLayout>* out) = 0;

  // Pipeline state.
  virtual void IASetVertexBuffer(GpuBuffer* buffer, uint32_t stride, uint32_t offset) = 0;
  virtual void IASetTopology(GpuTopology t) = 0;
  virtual void IASetInputLayout(GpuInputLayout* layout) = 0;
  virtual void VSSetShader(GpuShader* s) = 0;
  virtual void PSSetShader(GpuShader* s) = 0;
  virtual void VSSetConstantBuffer(int slot, GpuBuffer* b) = 0;
  virtual void PSSetConstantBuffer(int slot, GpuBuffer* b) = 0;
  virtual void PSSetTexture(int slot, GpuTexture* t) = 0;
  virtual void PSSetSampler(int slot, const GpuSamplerDesc* s) = 0;  // null: defaults
  virtual void OMSetBlendState(const GpuBlendDesc* d, const float factor[4], uint32_t mask) = 0;
  virtual void OMSetDepthStencilState(const GpuDepthStencilDesc* d, uint32_t stencilRef) = 0;
  virtual void RSSetState(const GpuRasterizerDesc* d) = 0;
  virtual void RSSetViewport(const GpuViewport& v) = 0;
  virtual void RSSetScissor(const GpuRect& r) = 0;
  // Up to 4 colour targets (null entries skipped) and a depth target.
  virtual void OMSetRenderTargets(int count, GpuTexture* const* colour, GpuTexture* depth) = 0;

  // Work.
  virtual void Draw(uint32_t vertexCount, uint32_t startVertex) = 0;
  virtual void ClearRenderTarget(GpuTexture* t, const float rgba[4]) = 0;
  // flags: 1 depth, 2 stencil.
  virtual void ClearDepthStencil(GpuTexture* t, uint32_t flags, float depth, uint8_t stencil) = 0;
  virtual GpuResult MapTexture(GpuTexture* t, GpuMap how, GpuMapped* out) = 0;
  virtual void UnmapTexture(GpuTexture* t) = 0;
  virtual GpuResult MapBuffer(GpuBuffer* b, GpuMap how, GpuMapped* out) = 0;
  virtual void UnmapBuffer(GpuBuffer* b) = 0;
  virtual void UpdateTexture(GpuTexture* t, int level, const GpuBox* box, const void* data,
                             uint32_t rowPitch) = 0;
  virtual void UpdateBuffer(GpuBuffer* b, const GpuBox* box, const void* data) = 0;
  virtual void CopyResource(GpuTexture* dst, GpuTexture* src) = 0;
  virtual void CopySubresourceRegion(GpuTexture* dst, int dx, int dy, GpuTexture* src,
                                     const GpuBox* box) = 0;
  virtual void Flush() = 0;

  // Swap chains and outputs.
  virtual GpuResult CreateSwapChain(const GpuSwapChainDesc& desc,
                                    std::shared_ptr<GpuSwapChain>* out) = 0;
  virtual GpuResult ResizeBuffers(GpuSwapChain* sc, int width, int height) = 0;
  virtual GpuResult Present(GpuSwapChain* sc, int syncInterval, uint32_t flags) = 0;
  virtual GpuResult SetFullscreenState(GpuSwapChain* sc, bool fullscreen) = 0;
  // The display the chain's output lies on.
  virtual GpuResult GetContainingOutput(GpuSwapChain* sc, int* display) = 0;
  virtual GpuResult WaitForVBlank(int display) = 0;
};

// Makes the software device. It reports a software adapter, feature level
// 11_0 and no multisampling.
std::unique_ptr<GpuDevice> Gpu_CreateSoftwareDevice();

// Makes the OpenGL 3.3 core device, drawing off screen through EGL without a
// display (presented frames reach the swap chain's sink like the software
// device's). Null, with the reason in *whyNot, when no such context can be
// made. It reports a hardware adapter, feature level 11_0 and no multisampling,
// and keeps each texture's texels in Data() too, brought up to date whenever
// the device itself reads them (maps, copies, presents).
std::unique_ptr<GpuDevice> Gpu_CreateOpenGLDevice(std::string* whyNot);
// Bytes of texels the OpenGL devices of this process have sent to GL from
// memory so far (a texture made blank is cleared by GL, not sent).
uint64_t Gpu_OpenGLTexelBytesUploaded();

// Threads one large draw may use (bands of rows); -1 picks up to 4 from the
// machine, fewer while other threads keep its cores busy; 1 keeps every draw
// on the calling thread.
void Gpu_SetRasterThreads(int threads);
int Gpu_RasterThreads();

// Caps the pixels the software device's span loops take at once (16 with
// AVX-512, 8 with AVX2, 4 otherwise) at `lanes`; 0 lets them be as wide as
// the processor goes. Every width gives the same pixels.
void Gpu_SetSpanLanes(int lanes);

// Frame reuse, for devices made after the call: draws and clears of single
// colour targets wait until the frame is presented (or until something reads
// or writes a texture another way), and a frame that repeats the previous
// one's commands over the same starting pixels is not drawn again, since it
// would produce exactly what the targets already hold. Off by default: code
// that reads texels through Data() in the middle of a frame must leave it off.
void Gpu_SetFrameReuse(bool on);

// Constant feature level values.
constexpr int kGpuFeatureLevel11_0 = 0xb000;

// ---------------------------------------------------------------------------
// Shader context
// ---------------------------------------------------------------------------

constexpr int kGpuConstantSlots = 4;
constexpr int kGpuTextureSlots = 8;

class GpuShaderContext {
 public:
  const uint8_t* vsConstants[kGpuConstantSlots] = {};
  size_t vsConstantSize[kGpuConstantSlots] = {};
  const uint8_t* psConstants[kGpuConstantSlots] = {};
  size_t psConstantSize[kGpuConstantSlots] = {};
  const GpuTexture* textures[kGpuTextureSlots] = {};
  GpuSamplerDesc samplers[kGpuTextureSlots];
  // Mip level chosen for the triangle being drawn, per texture slot.
  float lod[kGpuTextureSlots] = {};

  // Samples texture slot `slot` with sampler slot `slot` at (u, v). Without a
  // texture the result is (0, 0, 0, 0).
  void Sample(int slot, float u, float v, float out[4]) const;
};
