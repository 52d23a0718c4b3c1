// The overlay's built-in windows and the small helpers their drawing rests
// on (the FPS window's ring buffers and axis rule, the timing strip, the
// texture view's display width, the memory histories and the plot mapping).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VDDebugWindowBase;
struct TextureGroupInfo;
namespace flex {
class Node;
}

// Makes the eight built-in windows, linked in menu order.
VDDebugWindowBase* DebugOverlay_MakeWindows();

// A ring of at most `capacity` points: appended until full, then the oldest
// is overwritten and `offset` marks the oldest point.
struct OverlayScrollingBuffer {
  explicit OverlayScrollingBuffer(int cap = 2000) : capacity(cap) {}
  void Add(float x, float y);
  // The i-th point from the oldest.
  float X(int i) const;
  float Y(int i) const;
  int Size() const { return int(xs.size()); }
  int capacity;
  int offset = 0;
  std::vector<float> xs, ys;
};

// The FPS plot's y-axis top after a frame whose stacked bars took `sum`
// seconds: grows to the next power of ten above sum while sum is below 1/30 s.
double DebugOverlay_FpsAxisTop(double top, double sum);

// The timing strip over the FPS window's title: its left edge and width.
struct OverlayStrip {
  float x0;
  int width;
};
OverlayStrip DebugOverlay_TimingStrip(float windowX, float windowWidth, float titleWidth);
// A bar's x range in the strip.
void DebugOverlay_StripSpan(const OverlayStrip& strip, int64_t frameStart, int64_t start, int64_t end, float* x0,
                            float* x1);

// The texture view's display width: the largest power of two strictly below
// the free content width (0 when there is none).
int DebugOverlay_TextureDisplayWidth(float contentWidth);

// A bounded history: at most capacity - 1 samples, the oldest dropped first.
struct OverlayHistory {
  explicit OverlayHistory(int cap = 1000) : capacity(cap) {}
  void Add(double v);
  int capacity;
  std::vector<double> samples;
};

// The plot helper: maps a value in [lo, hi] onto [p0, p1] (p0 when the range
// is empty).
float OverlayPlot_Map(double value, double lo, double hi, float p0, float p1);

// The FPS window's state (tests read it through the window list).
class VDFPSWindow;
int DebugOverlay_FpsSkipLeft(VDDebugWindowBase* w);
const std::vector<OverlayScrollingBuffer>& DebugOverlay_FpsSeries(VDDebugWindowBase* w);
double DebugOverlay_FpsAxisTopOf(VDDebugWindowBase* w);

// Every built-in window begins and ends through these. While a capture text
// is set (tests), each window's text as the GUI library logs it (labels,
// values, check boxes as "[x]") is appended to it, one window after another.
void OverlayWindow_Begin(const char* title, bool* open);
void OverlayWindow_End();
void DebugOverlay_CaptureWindowText(std::string* out);

// The Audio window's row colour of a source state; 0: the row is not shown.
uint32_t DebugOverlay_AudioStateColour(int32_t state);

// Whether the Texture Groups window lists a group (in use, named, and not an
// on-demand group, whatever the prefix's letter case); a status's name.
bool DebugOverlay_ListsTextureGroup(const TextureGroupInfo* group);
const char* DebugOverlay_TextureGroupStatusName(int32_t status);

// The Texture window's zoom tooltip over an image at (x0, y0) of the given
// display size: the region around the mouse (128 / 2^zoom display pixels,
// kept inside the image) as texture coordinates, and the tooltip's side.
struct TextureZoom {
  float u0, v0, u1, v1;
  float side;
};
TextureZoom DebugOverlay_TextureZoom(float x0, float y0, float width, float height, float mouseX, float mouseY,
                                     int zoom);

// The Texture window's settings (tests reach them through the window list).
struct OverlayTextureViewOptions {
  int index = 0;
  bool grid = true;
  bool drawAlpha = false;
  bool tooltipZoom = true;
  float dark[3] = {0.125f, 0.125f, 0.125f};
  float light[3] = {0.5f, 0.5f, 0.5f};
  int zoom = 1;  // 1 to 5
};
OverlayTextureViewOptions& DebugOverlay_TextureViewOptions(VDDebugWindowBase* w);

// The FlexPanel window's starting source.
extern const char kOverlayDefaultFlexSource[];
// Reads a flex-panel description (JSON text) into a new node that replaces
// *node; on failure *node stays and the error text is returned ("" on
// success): the JSON parser's text, the description's last error or the
// text a bad description raised.
std::string DebugOverlay_BuildFlexNode(const char* source, flex::Node** node);
// The extent of a laid-out tree: the largest right and bottom edge of any
// node, positions added up from the root.
void DebugOverlay_FlexExtent(const flex::Node* node, float* width, float* height);
