// The overlay's built-in windows and the small helpers their drawing rests
// on (the FPS window's ring buffers and axis rule, the timing strip, the
// texture view's display width, the memory histories and the plot mapping).
#pragma once

#include <cstdint>
#include <vector>

class VDDebugWindowBase;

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
