// The overlay's built-in windows and their drawing helpers.
#include "debug/overlay/overlay_windows.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/memory_manager.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "base/console.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_console.h"
#include "debug/overlay/overlay_log.h"
#include "gfx/d3d_device.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "audio/qzal.h"
#include "core/exception.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/rvalue.h"
#include "io/json.h"
#include "uilayers/flex_description.h"
#include "uilayers/flex_registry.h"

#include <imgui_internal.h>
#include <json-c/json.h>
#include <string>

// Implements the overlay's built-in windows: each one samples engine state when drawn and shows it
// through Dear ImGui, straight from the live tables. Calculations that need no window, such as
// axis limits, strip geometry and zoom rectangles, are free functions that the window classes
// call. The plots share one line drawer, which reads samples through callbacks, so ring buffers,
// histories and audio frames need no common format. The texture window also queues callbacks that
// run later, when the draw list is rendered. DebugOverlay_MakeWindows creates the windows and
// chains them, with the view owner at the end.
VDDebugWindowBase* DebugOverlay_AdoptViewOwner();

// ---------------------------------------------------------------- helpers

void OverlayScrollingBuffer::Add(float x, float y) {
  // Grows until full, then overwrites the oldest sample, which offset marks. With capacity 3 and
  // samples 1, 2, 3, adding 4 replaces 1 and moves offset to 1, so reading from there gives 2, 3,
  // 4.
  if (int(xs.size()) < capacity) {
    xs.push_back(x);
    ys.push_back(y);
    return;
  }
  xs[size_t(offset)] = x;
  ys[size_t(offset)] = y;
  offset = (offset + 1) % capacity;
}
// i counts from the oldest sample. The buffer must hold at least one, because the size is the
// divisor.
float OverlayScrollingBuffer::X(int i) const { return xs[size_t((offset + i) % int(xs.size()))]; }
float OverlayScrollingBuffer::Y(int i) const { return ys[size_t((offset + i) % int(ys.size()))]; }

// Raises the axis to the next power of ten above the frame's sum in seconds, and never lowers it.
// A sum of 0.004 has logarithm -2.4, rounded up to -2, which gives 0.01. Sums of 1/30 second or
// more are ignored, so one long stall does not flatten the plot for good.
double DebugOverlay_FpsAxisTop(double top, double sum) {
  if (sum <= 0.0 || sum >= 1.0 / 30.0) return top;
  return std::max(top, std::pow(10.0, std::ceil(std::log10(sum))));
}

// Rounds the title up to the next multiple of 75 so the strip stays put while digits in the title
// change. A title 310 wide gives (385 / 75) * 75 = 375; in a window 800 wide the strip is then 800
// - 75 - 375 = 350 wide. In a narrow window the width can be zero or negative, which the caller
// must check.
OverlayStrip DebugOverlay_TimingStrip(float windowX, float windowWidth, float titleWidth) {
  const int rounded = ((int(titleWidth) + 75) / 75) * 75;
  return OverlayStrip{windowX + float(rounded), int(windowWidth - 75.0f - float(rounded))};
}

// Maps times to pixels so that frameStart falls on the strip's left end and frameStart plus
// kOverlayTimingScale on its right end. Nothing is clamped: a bar that runs longer goes past the
// end, and DrawStrip's clip rectangle cuts it at the window.
void DebugOverlay_StripSpan(const OverlayStrip& strip, int64_t frameStart, int64_t start, int64_t end, float* x0,
                            float* x1) {
  *x0 = strip.x0 + float(double(start - frameStart) / kOverlayTimingScale * strip.width);
  *x1 = strip.x0 + float(double(end - frameStart) / kOverlayTimingScale * strip.width);
}

// Gives the largest power of two strictly below the content width: 500 and 512 both give 256, 513
// gives 512. Widths of 1 or less give 0, which DrawImage takes as nothing to draw.
int DebugOverlay_TextureDisplayWidth(float contentWidth) {
  const int w = int(contentWidth);
  if (w <= 1) return 0;
  int d = 1;
  while (d * 2 < w) d *= 2;
  return d;
}

// Drops the oldest sample first, so at most capacity - 1 are kept and index 0 is the oldest.
void OverlayHistory::Add(double v) {
  if (int(samples.size()) >= capacity - 1) samples.erase(samples.begin());
  samples.push_back(v);
}

// A linear map in which p0 may be larger than p1, as the y axis needs: 5 in the range 0 to 10
// mapped onto 300 to 100 gives 200. An empty or inverted range gives p0 instead of dividing by
// zero. Values outside the range land outside the pixels and are left to clipping.
float OverlayPlot_Map(double value, double lo, double hi, float p0, float p1) {
  if (!(hi > lo)) return p0;
  return p0 + float((value - lo) / (hi - lo)) * (p1 - p0);
}

// ---------------------------------------------------------------- capture

namespace {
// Borrowed, not owned: the string must stay alive until capture is turned off with null. While it
// is set, each window drawn through OverlayWindow_Begin and OverlayWindow_End adds its text to it.
std::string* g_capture = nullptr;
}  // namespace

void DebugOverlay_CaptureWindowText(std::string* out) { g_capture = out; }

void OverlayWindow_Begin(const char* title, bool* open) {
  ImGui::Begin(title, open);
  if (g_capture != nullptr) ImGui::LogToBuffer();
}

void OverlayWindow_End() {
  // Copied before LogFinish, which empties ImGui's buffer. LogEnabled is tested because logging
  // may have been ended by something else since Begin.
  if (g_capture != nullptr && GImGui->LogEnabled) {
    *g_capture += GImGui->LogBuffer.c_str();
    *g_capture += '\n';
    ImGui::LogFinish();
  }
  ImGui::End();
}

// ---------------------------------------------------------------- window helpers

uint32_t DebugOverlay_AudioStateColour(int32_t state) {
  switch (state) {
    case 1: return 0xFFFF00FFu;
    case 2: return 0xFFFFFFFFu;
    case 3: return 0xFF00FFFFu;
    case 4: return 0xFFFFFF00u;
    case 5: return 0xFF0000FFu;
    default: return 0;
  }
}

// Leaves out unused and unnamed groups as well as those whose name starts with the on-demand
// prefix, in either letter case.
bool DebugOverlay_ListsTextureGroup(const TextureGroupInfo* group) {
  if (group == nullptr || !group->inUse || group->name == nullptr) return false;
  const size_t n = std::strlen(kTextureGroupOnDemandPrefix);
  return strncasecmp(group->name, kTextureGroupOnDemandPrefix, n) != 0;
}

const char* DebugOverlay_TextureGroupStatusName(int32_t status) {
  switch (status) {
    case kGroupStatusUnloaded: return "Unloaded";
    case kGroupStatusLoading: return "Loading";
    case kGroupStatusLoaded: return "Loaded";
    case kGroupStatusFetched: return "Fetched";
    default: return "Unknown";
  }
}

TextureZoom DebugOverlay_TextureZoom(float x0, float y0, float width, float height, float mouseX, float mouseY,
                                     int zoom) {
  // The zoom level becomes a power of two, and a square of 128 / v displayed pixels is picked: 64
  // at level 1, 4 at level 5. The clamp also covers values typed into the slider, which may lie
  // outside its limits.
  const float v = float(1 << std::clamp(zoom, 1, 5));
  const float w = 128.0f / v;
  // Centres the square on the mouse and pushes it back inside the image. The inner max keeps the
  // upper limit from falling below the lower one when the image is smaller than the square, which
  // std::clamp does not allow. For an image at 100, 256 wide, with the mouse at 110 and zoom 1,
  // left would be 78 and becomes 100, so u runs from 0 to 64 / 256 = 0.25.
  const float left = std::clamp(mouseX - w * 0.5f, x0, std::max(x0, x0 + width - w));
  const float top = std::clamp(mouseY - w * 0.5f, y0, std::max(y0, y0 + height - w));
  TextureZoom z;
  z.u0 = width > 0 ? (left - x0) / width : 0.0f;
  z.v0 = height > 0 ? (top - y0) / height : 0.0f;
  z.u1 = width > 0 ? std::min(1.0f, (left + w - x0) / width) : 0.0f;
  z.v1 = height > 0 ? std::min(1.0f, (top + w - y0) / height) : 0.0f;
  // The tooltip's side is 128 at level 1 and 256 from level 2 on. Higher levels therefore magnify
  // by showing a smaller part of the image at the same size.
  z.side = std::min(64.0f * v, 256.0f);
  return z;
}

// The text the flex panel editor starts with. It has to stay shorter than kFlexSourceBytes,
// because the constructor of that window copies it into a fixed buffer and would cut it.
const char kOverlayDefaultFlexSource[] = R"({
    "width": 250,
    "height": 475,
    "padding": 10,
    "nodes": [
        {
            "flex": 1,
            "rowGap": 10,
            "nodes": [
                { "height": 60 },
                { "flex": 1, "marginInline": 10 },
                { "flex": 2, "marginInline": 10 },
                {
                    "position": "absolute",
                    "width": "100%",
                    "bottom": 0,
                    "height": 64,
                    "flexDirection": "row",
                    "alignItems": "center",
                    "justifyContent": "space-around",
                    "nodes": [
                        { "width": 40, "height": 40 },
                        { "width": 40, "height": 40 },
                        { "width": 40, "height": 40 },
                        { "width": 40, "height": 40 }
                    ]
                }
            ]
        }
    ]
}
)";

// Parses the text, builds a separate node from it and replaces *node only on success; the result
// is an empty string then and the message to show otherwise. On entry *node must be null or a node
// that still exists, since a successful build frees it.
std::string DebugOverlay_BuildFlexNode(const char* source, flex::Node** node) {
  json_tokener* tokener = json_tokener_new();
  json_object* parsed = json_tokener_parse_ex(tokener, source, int(std::strlen(source)));
  const json_tokener_error error = json_tokener_get_error(tokener);
  json_tokener_free(tokener);
  if (parsed == nullptr || error != json_tokener_success) {
    if (parsed != nullptr) json_object_put(parsed);
    // Text that ends inside a value leaves the parser waiting for more.
    const bool cut = error == json_tokener_success || error == json_tokener_continue;
    return json_tokener_error_desc(cut ? json_tokener_error_parse_eof : error);
  }
  if (!json_object_is_type(parsed, json_type_object)) {
    json_object_put(parsed);
    return "a flexpanel description is a JSON object";
  }
  RValue value{};
  // The value is converted from the JSON tree, after which the tree is released. From here on only
  // value and fresh need cleaning up.
  Json_ToRValue(&value, "", parsed);
  json_object_put(parsed);
  flex::Node* fresh = FlexNode_Create(nullptr);
  std::string status;
  // A bad description raises; the editor shows the text instead of ending the game.
  Error_EnterTry();
  try {
    // A refusal can come back in two ways, as false with a message kept by the parser or as an
    // exception. Both end up in status, and the cleanup below is common to them.
    if (!FlexNode_FromStruct(fresh, &value)) status = FlexNode_LastDescriptionError();
  } catch (const QZVDKException& e) {
    status = DebugConsole_ExceptionMessage(e);
    // The text must not be empty, because an empty status means success below and would install
    // the node that failed.
    if (status.empty()) status = "flexpanel description refused";
  }
  // Reached after success and after a caught exception, so it pairs with Error_EnterTry on both
  // paths.
  Error_LeaveTry();
  RValue_Free(&value);
  if (!status.empty()) {
    FlexNode_Free(fresh, true);
    return status;
  }
  // The old node is freed only now that the new one is complete, so a typing error in the editor
  // leaves the previous layout on screen.
  if (*node != nullptr) FlexNode_Free(*node, true);
  *node = fresh;
  return std::string();
}

namespace {
// Adds up the offsets on the way down, since a node's left and top are relative to its parent.
// With a parent at left 10, a child at left 20 and 50 wide reaches 80. An undefined size counts as
// 0, and a child may reach beyond its parent.
void AddExtent(const flex::Node* n, float x, float y, float* right, float* bottom) {
  const flex::Layout& l = n->layout;
  const float left = x + l.left, top = y + l.top;
  const float w = flex::IsDefined(l.width) ? l.width : 0.0f, h = flex::IsDefined(l.height) ? l.height : 0.0f;
  *right = std::max(*right, left + w);
  *bottom = std::max(*bottom, top + h);
  for (const flex::Node* child : n->Children()) AddExtent(child, left, top, right, bottom);
}
}  // namespace

void DebugOverlay_FlexExtent(const flex::Node* node, float* width, float* height) {
  *width = 0.0f;
  *height = 0.0f;
  // Starts from zero, so an empty or null tree gives 0 by 0 and nodes placed wholly at negative
  // positions add nothing.
  if (node != nullptr) AddExtent(node, 0.0f, 0.0f, width, height);
}

namespace {

// A plot frame of full width and 200 pixels with lines drawn by our helper.
struct PlotLine {
  // Label and data are borrowed and must outlive the DrawPlot call. The accessors get data back
  // together with a sample index below count.
  const char* label;
  uint32_t colour;
  int count;
  float (*x)(const void* data, int i);
  float (*y)(const void* data, int i);
  const void* data;
};

void DrawPlot(const char* id, double xMin, double xMax, double yMin, double yMax, const PlotLine* lines, int n) {
  const float width = ImGui::GetContentRegionAvail().x;
  // The id keeps the "##plot" buttons of several plots in one window apart.
  ImGui::PushID(id);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + width, p0.y + 200.0f);
  // Reserves the plot's area in the layout, because shapes put in the draw list take no space. The
  // position is read before it, as the button moves the cursor. The width is kept at 1 or more
  // because ImGui does not accept a button of size zero.
  ImGui::InvisibleButton("##plot", ImVec2(std::max(width, 1.0f), 200.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float alpha = Misc_DebugOverlay().alpha;
  dl->AddRectFilled(p0, p1, ImGui::GetColorU32(ImVec4(0.2f, 0.2f, 0.2f, alpha)));
  dl->PushClipRect(p0, p1, true);
  float legendX = p1.x - 4.0f;
  // Runs backwards because the legend is filled from the right edge, so the labels still read in
  // list order. It also means the first line in the list is painted last, on top of the others.
  for (int l = n - 1; l >= 0; --l) {
    const PlotLine& line = lines[l];
    // Joins each sample to the one before it, so a line with fewer than two samples shows only its
    // label.
    for (int i = 1; i < line.count; ++i) {
      const ImVec2 a(OverlayPlot_Map(line.x(line.data, i - 1), xMin, xMax, p0.x, p1.x),
                     OverlayPlot_Map(line.y(line.data, i - 1), yMin, yMax, p1.y, p0.y));
      const ImVec2 b(OverlayPlot_Map(line.x(line.data, i), xMin, xMax, p0.x, p1.x),
                     OverlayPlot_Map(line.y(line.data, i), yMin, yMax, p1.y, p0.y));
      dl->AddLine(a, b, line.colour);
    }
    // The legend, laid out horizontally at the top right.
    const float w = ImGui::CalcTextSize(line.label).x;
    // Each label ends where the next one begins, less 12 pixels, so the width has to be known
    // before the text is placed.
    legendX -= w;
    dl->AddText(ImVec2(legendX, p0.y + 2.0f), line.colour, line.label);
    legendX -= 12.0f;
  }
  dl->PopClipRect();
  ImGui::PopID();
}

float SeriesX(const void* d, int i) { return static_cast<const OverlayScrollingBuffer*>(d)->X(i); }
float SeriesY(const void* d, int i) { return static_cast<const OverlayScrollingBuffer*>(d)->Y(i); }
float IndexX(const void*, int i) { return float(i); }
float HistoryY(const void* d, int i) { return float(static_cast<const OverlayHistory*>(d)->samples[size_t(i)]); }

// ---------------------------------------------------------------- FPS

class VDFPSWindowImpl final : public VDDebugWindowBase {
 public:
  VDFPSWindowImpl() : VDDebugWindowBase("FPS", kOverlayBitFps) {}

  void Draw() override {
    // Lets the first few draws pass without sampling or showing anything; DebugOverlay_FpsSkipLeft
    // reports how many remain.
    if (skip > 0) {
      --skip;
      return;
    }
    int n = 0;
    const DebugOverlay_TimingBar* bars = DebugOverlay_Bars(&n);
    // A change in the number of bars throws away all history, since a series is tied to its bar by
    // index. At 60 frames a second, 2000 samples cover about 33 seconds, more than the 30 the
    // History slider offers.
    if (int(series.size()) != n) series.assign(size_t(n), OverlayScrollingBuffer(2000));
    running += ImGui::GetIO().DeltaTime;
    double sum = 0.0;
    // Bar 0 is the whole frame and is kept out of the sum. Bar times are divided by 1e6 to get
    // seconds.
    if (n > 0) series[0].Add(running, float(double(bars[0].end - bars[0].start) / 1e6));
    for (int i = 1; i < n; ++i) {
      // Series i holds the running total up to bar i, which is what stacks the lines: bars of 2 ms
      // and 3 ms are stored as 0.002 and 0.005. The last total sets the axis.
      sum += double(bars[i].end - bars[i].start) / 1e6;
      series[size_t(i)].Add(running, float(sum));
    }
    axisTop = DebugOverlay_FpsAxisTop(axisTop, sum);

    ImGui::SetNextWindowSize(ImVec2(0.8f * float(g_WindowWidth), 0.0f), ImGuiCond_FirstUseEver);
    char title[160];
    // ImGui takes the window's identity from the part after ###, so the changing numbers before it
    // do not make a new window every frame. DrawStrip relies on the same marker to find the
    // visible part.
    std::snprintf(title, sizeof title, "FPS - tswaps=%d, vbatches=%d, %dfps###%s", tswaps, DebugOverlay_BatchCount(),
                  int(DebugOverlay_FramesPerSecond()), name);
    OverlayWindow_Begin(title, &open);
    // Outside the collapsed test on purpose: the strip lies on the title bar, so it shows on a
    // collapsed window as well.
    DrawStrip(bars, n, title);
    if (!ImGui::IsWindowCollapsed()) {
      ImGui::BeginGroup();
      ImGui::Checkbox("Stacked", &stacked);
      ImGui::SameLine();
      ImGui::TextUnformatted("       ");
      ImGui::SameLine();
      ImGui::SliderFloat("History", &history, 1.0f, 30.0f, "%.1f s");
      ImGui::EndGroup();
      // The entries point into series, so series must not be resized before DrawPlot returns.
      // FrameTime goes in last and is therefore painted first, below the stacked lines.
      std::vector<PlotLine> lines;
      if (stacked)
        for (int i = 1; i < n; ++i)
          lines.push_back(PlotLine{bars[i].label != nullptr ? bars[i].label : "", bars[i].colour,
                                   series[size_t(i)].Size(), SeriesX, SeriesY, &series[size_t(i)]});
      if (n > 0) lines.push_back(PlotLine{"FrameTime", 0xFFFFFFFFu, series[0].Size(), SeriesX, SeriesY, &series[0]});
      // The x range is the last history seconds up to now, so the plot scrolls as running grows.
      // Older samples map left of the frame and are clipped.
      DrawPlot("##Scrolling", running - history, running, 0.0, axisTop, lines.data(), int(lines.size()));
    }
    RecordCollapsed();
    OverlayWindow_End();
  }

  void DrawStrip(const DebugOverlay_TimingBar* bars, int n, const char* title) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    const char* end = std::strstr(title, "###");
    // Measures only the text that is shown. Without the marker end would be null, which means the
    // whole string to CalcTextSize.
    const ImVec2 text = ImGui::CalcTextSize(title, end);
    const OverlayStrip strip = DebugOverlay_TimingStrip(pos.x, width, text.x);
    if (strip.width <= 0) return;
    const float top = pos.y + ImGui::GetStyle().FramePadding.y;
    // The foreground list is used because the window's own list is clipped to its content area,
    // below the title bar. Clipping to the window's rectangle keeps long bars from running across
    // the screen.
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->PushClipRect(pos, ImVec2(pos.x + width, pos.y + ImGui::GetWindowHeight()), true);
    const int64_t start = DebugOverlay_FrameStart();
    // Unlike the plot, the strip places each bar by its real start and end times, so gaps between
    // bars stay visible. Bar 0 is left out, as it would cover the rest.
    for (int i = 1; i < n; ++i) {
      float x0, x1;
      DebugOverlay_StripSpan(strip, start, bars[i].start, bars[i].end, &x0, &x1);
      dl->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + text.y), bars[i].colour);
    }
    for (int k = 0; k <= 4; ++k) {
      // Five marks split the strip into quarters in whole pixels: a width of 350 gives steps of
      // 87, so the last mark sits at 348.
      const float x = strip.x0 + float(k * (strip.width / 4));
      dl->AddLine(ImVec2(x, top), ImVec2(x, top + text.y), 0xFFFFFFFFu, 1.0f);
    }
    dl->PopClipRect();
  }

  std::vector<OverlayScrollingBuffer> series;
  float running = 0.0f;
  float history = 10.0f;
  double axisTop = 0.0;
  bool stacked = false;
  int skip = 5;
};

// ---------------------------------------------------------------- Log

class VDLogWindow final : public VDDebugWindowBase {
 public:
  VDLogWindow() : VDDebugWindowBase("Log", kOverlayBitLog) {}

  void Draw() override {
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_FirstUseEver);
    OverlayWindow_Begin("console", &open);
    bool drawn = false;
    if (!ImGui::IsWindowCollapsed()) {
      drawn = true;
      // Height kept free below the scrolling text for the separator and the input line; a negative
      // child height means the remaining space less that amount.
      const float footer = ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeightWithSpacing();
      ImGui::BeginChild("scrolling", ImVec2(0, -footer), false, ImGuiWindowFlags_HorizontalScrollbar);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
      DebugOverlay_DrawLogText();
      ImGui::PopStyleVar();
      if (scrollToEnd) ImGui::SetScrollHereY(1.0f);
      ImGui::EndChild();
      ImGui::Separator();
      // Reclaiming focus takes one request: Enter deactivates the input, and without this the user
      // would have to click it again after each command.
      if (ImGui::IsWindowAppearing() || reclaimFocus) {
        ImGui::SetKeyboardFocusHere();
        reclaimFocus = false;
      }
      ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x - 12.0f * ImGui::GetStyle().ItemSpacing.x * 2.0f);
      ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion |
                                  ImGuiInputTextFlags_CallbackHistory | ImGuiInputTextFlags_CallbackAlways;
      if (popupOpen) flags |= ImGuiInputTextFlags_AlwaysOverwrite;
      if (ImGui::InputText("##Console", input, sizeof input, flags, &VDLogWindow::Callback, this)) {
        // Enter with the list open picks the highlighted candidate and runs nothing. The text is
        // replaced later by Callback, as the buffer belongs to ImGui while the input is being
        // edited.
        if (popupOpen) {
          chosen = highlighted;
        } else {
          scrollToEnd = true;
          const std::vector<std::string> words = DebugConsole_SplitWords(input);
          // A blank line runs nothing and leaves no history entry, but the input is still cleared
          // below.
          if (!words.empty()) {
            history.Add(input);
            // The typed text is passed as an argument, not as the format, so percent signs in it
            // print as they are.
            g_pDebugConsole->Output(">%s\n", input);
            DebugConsole_Execute(words, false);
          }
          input[0] = '\0';
          reclaimFocus = true;
          history.ResetPosition();
          popupOpen = false;
          highlighted = -1;
        }
      }
      ImGui::PopItemWidth();
      // Focuses the item just drawn, the input line. Callback is called only while the input is
      // active, so a choice made with Enter or a click would not be inserted otherwise.
      if (chosen >= 0) ImGui::SetKeyboardFocusHere(-1);
      // Taken while the input is still the last item, before the buttons follow. The list opens
      // directly below it, 60 pixels narrower.
      popupPos = ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
      popupSize = ImVec2(ImGui::GetItemRectSize().x - 60.0f, ImGui::GetFrameHeightWithSpacing() * 4.0f);
      ImGui::SameLine();
      if (ImGui::Button("Clear")) DebugOverlay_LogClear();
      ImGui::SameLine();
      if (ImGui::Button("Copy")) ImGui::LogToClipboard();
    }
    RecordCollapsed();
    // Asked before End, while this window is still the current one; DrawPopup needs the answer to
    // decide whether to close.
    const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    OverlayWindow_End();
    // The list is a window of its own, so it comes after End, and it is not shown while the
    // console is collapsed.
    if (popupOpen && drawn) DrawPopup(focused);
  }

  void DrawPopup(bool consoleFocused) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::SetNextWindowPos(popupPos);
    ImGui::SetNextWindowSize(popupSize);
    // NoFocusOnAppearing leaves the keyboard with the input line when the list opens, so typing
    // goes on narrowing the candidates.
    ImGui::Begin("input_popup", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_HorizontalScrollbar |
                     ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoFocusOnAppearing);
    for (int i = 0; i < int(candidates.size()); ++i) {
      ImGui::PushID(i);
      // highlighted does not change within the loop, so this push and the pop below are made for
      // the same row.
      if (i == highlighted) ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(1, 0, 0, 1));
      if (ImGui::Selectable(candidates[size_t(i)].c_str(), i == highlighted)) chosen = i;
      if (i == highlighted) {
        ImGui::PopStyleColor();
        if (scrollToHighlighted) {
          ImGui::SetScrollHereY(0.5f);
          scrollToHighlighted = false;
        }
      }
      ImGui::PopID();
    }
    const bool popupFocused = ImGui::IsWindowFocused();
    ImGui::End();
    ImGui::PopStyleVar();
    // Closes the list when neither window has focus. The list's own focus must count, or a click
    // on a candidate would close it.
    if (!consoleFocused && !popupFocused) popupOpen = false;
  }

  void Rebuild(const std::string& word) {
    // Callback asks on each call while the list is open, so a word of unchanged length returns
    // here without another search. Words of one character are not completed.
    if (word.size() < 2 || int(word.size()) == lastWordLength) return;
    lastWordLength = int(word.size());
    candidates = DebugConsole_BuildCandidates(word);
    // Without matches the popup state is left alone, so the list can be open and empty. The code
    // that uses the candidates checks for that.
    if (!candidates.empty()) {
      popupOpen = true;
      highlighted = 0;
      reclaimFocus = true;
    }
  }

  // Static because ImGui takes a plain function pointer; the window comes back through UserData.
  // Completion starts the list, the history event moves through it or through old commands, and
  // the event sent on each active frame refreshes the list or inserts the choice.
  static int Callback(ImGuiInputTextCallbackData* data) {
    auto* self = static_cast<VDLogWindow*>(data->UserData);
    switch (data->EventFlag) {
      case ImGuiInputTextFlags_CallbackCompletion:
        self->Rebuild(DebugConsole_WordBefore(data->Buf, data->CursorPos));
        break;
      case ImGuiInputTextFlags_CallbackHistory: {
        const bool up = data->EventKey == ImGuiKey_UpArrow;
        if (self->popupOpen && !self->candidates.empty()) {
          const int n = int(self->candidates.size());
          // Wraps at both ends: with 3 candidates, up from 0 goes to 2 and down from 2 goes to 0.
          // Up from -1 also goes to the last. The test for an empty list above keeps the modulo
          // from dividing by zero.
          self->highlighted = up ? (self->highlighted <= 0 ? n - 1 : self->highlighted - 1)
                                 : (self->highlighted + 1) % n;
          self->scrollToHighlighted = true;
        } else {
          const std::string* entry = up ? self->history.Up() : self->history.Down();
          // A null entry means there is nothing to recall, and the typed text stays.
          if (entry != nullptr) {
            // Edits go through DeleteChars and InsertChars, which keep ImGui's cursor and text
            // length in step with the buffer.
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, entry->c_str());
          }
        }
        break;
      }
      case ImGuiInputTextFlags_CallbackAlways:
        if (!self->popupOpen) break;
        // Nothing chosen yet: the list follows the word as it is typed.
        if (self->chosen < 0) {
          self->Rebuild(DebugConsole_WordBefore(data->Buf, data->CursorPos));
          break;
        }
        // chosen may come from a highlight set for an earlier, longer list, so it is checked
        // against the present one.
        if (self->chosen < int(self->candidates.size())) {
          const std::string word = DebugConsole_WordBefore(data->Buf, data->CursorPos);
          // Replaces only the word left of the cursor. Deleting it moves the cursor back to the
          // word's start, which is where the insert below then goes.
          data->DeleteChars(data->CursorPos - int(word.size()), int(word.size()));
          data->InsertChars(data->CursorPos, self->candidates[size_t(self->chosen)].c_str());
        }
        // Cleared together so the choice is inserted once; with chosen still set, the next call
        // would insert it again.
        self->popupOpen = false;
        self->chosen = -1;
        self->highlighted = -1;
        break;
      default:
        break;
    }
    return 0;
  }

  bool scrollToEnd = true;
  bool reclaimFocus = true;
  char input[1024] = {};
  bool scrollToHighlighted = false;
  bool popupOpen = false;
  // Both are indices into candidates, with -1 for none. highlighted follows the arrow keys, while
  // chosen is a pick waiting for Callback to insert it.
  int chosen = -1, highlighted = -1;
  int lastWordLength = -1;
  std::vector<std::string> candidates;
  DebugConsoleHistory history;
  ImVec2 popupPos, popupSize;
};

// ---------------------------------------------------------------- Memory

void Columns2Row(const char* label, const char* format, long long value) {
  ImGui::TextUnformatted(label);
  ImGui::NextColumn();
  ImGui::Text(format, value);
  ImGui::NextColumn();
}

class VDMemoryView final : public VDDebugWindowBase {
 public:
  VDMemoryView() : VDDebugWindowBase("Memory", kOverlayBitMemory) {}
  void Draw() override {
    int64_t used = 0, free = 0, peak = 0;
    MemoryManager_ComputeUsage(&used, &free, &peak);
    // Histories are fed on each Draw before the window begins, so the graphs have no gap while a
    // header is closed. Bytes are divided by 1048576 to plot megabytes.
    allocated.Add(double(used) / 1048576.0);
    freeMb.Add(double(free) / 1048576.0);
    GCStats stats{};
    GC_GetStats(&stats);
    // Statistics without a generation in range are treated as no collection: the counts and the
    // traversal time show 0 and the graphs get 0, so that every frame still adds one sample to
    // each history.
    const bool valid = stats.valid && stats.generationCollected >= 0 && stats.generationCollected < kGCGenerationCount;
    touched.Add(valid ? stats.objectsTouched : 0);
    collected.Add(valid ? stats.objectsCollected : 0);

    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    OverlayWindow_Begin("Memory", &open);
    ImGui::Columns(1);
    if (ImGui::CollapsingHeader("Memory##header", ImGuiTreeNodeFlags_DefaultOpen)) {
      ImGui::Columns(2);
      Row("Allocated memory", used);
      Row("Free memory", free);
      ImGui::Columns(1);
      const PlotLine lines[] = {
          {"alloc", 0xFF4080FFu, int(allocated.samples.size()), IndexX, HistoryY, &allocated},
          {"free", 0xFF40FF80u, int(freeMb.samples.size()), IndexX, HistoryY, &freeMb},
      };
      DrawHistoryPlot("Memory Graph", lines, 2);
    }
    if (ImGui::CollapsingHeader("Garbage Collector##header", ImGuiTreeNodeFlags_DefaultOpen)) {
      if (ImGui::Button("Force Collection")) GC_RequestCollect();
      ImGui::SameLine();
      if (ImGui::Button("Toggle GC")) GC_SetEnabled(!GC_IsEnabled());
      int32_t perGeneration[kGCGenerationCount] = {};
      // Counts by walking the whole object table on each frame the header is open. Empty slots and
      // generations out of range are passed over, the latter to stay within the array.
      for (int32_t slot = 0; slot < g_GCObjectTable.Capacity(); ++slot) {
        const QZObjectBase* object = g_GCObjectTable.At(slot);
        if (object != nullptr && object->generation >= 0 && object->generation < kGCGenerationCount)
          ++perGeneration[object->generation];
      }
      ImGui::Columns(2);
      ImGui::TextUnformatted("GC Enabled");
      ImGui::NextColumn();
      ImGui::TextUnformatted(GC_IsEnabled() ? "true" : "false");
      ImGui::NextColumn();
      Columns2Row("Objects Touched", "%lld", valid ? stats.objectsTouched : 0);
      Columns2Row("Objects Collected", "%lld", valid ? stats.objectsCollected : 0);
      Columns2Row("Traversal Time", "%lld", valid ? static_cast<long long>(stats.traversalTime) : 0);
      Columns2Row("Collection Time", "%lld", static_cast<long long>(stats.collectionTime));
      Columns2Row("GC Frame", "%lld", stats.gcFrame);
      Columns2Row("Generation Collected", "%lld", stats.generationCollected);
      for (int g = 0; g < kGCGenerationCount; ++g) {
        ImGui::Text("Generation %d", g);
        ImGui::NextColumn();
        ImGui::Text("%d", perGeneration[g]);
        ImGui::NextColumn();
      }
      ImGui::Columns(1);
      const PlotLine lines[] = {
          {"touched", 0xFF4080FFu, int(touched.samples.size()), IndexX, HistoryY, &touched},
          {"collected", 0xFF40FF80u, int(collected.samples.size()), IndexX, HistoryY, &collected},
      };
      DrawHistoryPlot("GC graph", lines, 2);
    }
    RecordCollapsed();
    OverlayWindow_End();
    ++frames;
  }
  // The histories hold the last 999 frames drawn, so sample k sits at
  // frame max(0, frames - 1000) + k of a 1000-frame axis: plotted at k.
  static void DrawHistoryPlot(const char* id, const PlotLine* lines, int n) {
    // The top is the highest sample plus a tenth, so a peak of 200 gives 220. Starting from 1
    // keeps the range from being empty when all samples are zero.
    double hi = 1.0;
    for (int l = 0; l < n; ++l)
      for (int i = 0; i < lines[l].count; ++i) hi = std::max(hi, double(lines[l].y(lines[l].data, i)));
    DrawPlot(id, 0.0, 1000.0, 0.0, hi * 1.1, lines, n);
  }
  static void Row(const char* label, int64_t bytes) {
    ImGui::TextUnformatted(label);
    ImGui::NextColumn();
    // Shows the same number in decimal, hex and megabytes: 1048576 reads as 0x00100000 and 1.00MB.
    ImGui::Text("%lld (0x%08llx) bytes %.2fMB", static_cast<long long>(bytes), static_cast<long long>(bytes),
                double(bytes) / 1048576.0);
    ImGui::NextColumn();
  }
  OverlayHistory allocated, freeMb, touched, collected;
  int64_t frames = 0;
};

// ---------------------------------------------------------------- Texture

// Blend factors and filters the texture view's draw callbacks set.
constexpr uint32_t kBlendFactorZero = 1, kBlendFactorSrcAlpha = 5;
constexpr uint32_t kFilterPoint = 0;

// What the callbacks save between their set and restore calls.
struct TextureViewSaved {
  uint32_t magFilter = 0, minFilter = 0;
  uint32_t srcBlend = 0, destBlend = 0, srcBlendAlpha = 0, destBlendAlpha = 0;
};
// One global record, because the callbacks are plain functions that run after Draw has returned.
// Each save must be followed by its restore before the next save, as a second save would overwrite
// the values.
TextureViewSaved g_textureViewSaved;

void SavePointFilter(const ImDrawList*, const ImDrawCmd*) {
  // Vertices already queued must be drawn under the old state, so each callback flushes before it
  // reads or changes any.
  VertexBuilder_Flush();
  RenderStateManager& rs = RenderState();
  g_textureViewSaved.magFilter = rs.GetSamplerState(0, SS_MAGFILTER);
  g_textureViewSaved.minFilter = rs.GetSamplerState(0, SS_MINFILTER);
  // Point sampling shows enlarged texels as sharp squares instead of blurring them together.
  rs.SetSamplerState(0, SS_MAGFILTER, kFilterPoint);
  rs.SetSamplerState(0, SS_MINFILTER, kFilterPoint);
}
void RestoreFilter(const ImDrawList*, const ImDrawCmd*) {
  VertexBuilder_Flush();
  RenderState().SetSamplerState(0, SS_MAGFILTER, g_textureViewSaved.magFilter);
  RenderState().SetSamplerState(0, SS_MINFILTER, g_textureViewSaved.minFilter);
}
// Saves only; the blend state is changed by AlphaAsGrey when the alpha view is on. RestoreBlend
// can then run in either case.
void SaveBlend(const ImDrawList*, const ImDrawCmd*) {
  VertexBuilder_Flush();
  RenderStateManager& rs = RenderState();
  g_textureViewSaved.srcBlend = rs.GetState(RS_SRCBLEND);
  g_textureViewSaved.destBlend = rs.GetState(RS_DESTBLEND);
  g_textureViewSaved.srcBlendAlpha = rs.GetState(RS_SRCBLENDALPHA);
  g_textureViewSaved.destBlendAlpha = rs.GetState(RS_DESTBLENDALPHA);
}
void RestoreBlend(const ImDrawList*, const ImDrawCmd*) {
  VertexBuilder_Flush();
  RenderStateManager& rs = RenderState();
  rs.SetState(RS_SRCBLEND, g_textureViewSaved.srcBlend);
  rs.SetState(RS_DESTBLEND, g_textureViewSaved.destBlend);
  rs.SetState(RS_SRCBLENDALPHA, g_textureViewSaved.srcBlendAlpha);
  rs.SetState(RS_DESTBLENDALPHA, g_textureViewSaved.destBlendAlpha);
}
// Over an opaque white area the image then shows its alpha as grey levels.
void AlphaAsGrey(const ImDrawList*, const ImDrawCmd*) {
  VertexBuilder_Flush();
  RenderStateManager& rs = RenderState();
  // The source's colour is multiplied by zero and what is already there by the source's alpha. On
  // white, an alpha of 0.25 leaves a quarter of full brightness, a dark grey.
  rs.SetState(RS_SRCBLEND, kBlendFactorZero);
  rs.SetState(RS_DESTBLEND, kBlendFactorSrcAlpha);
  rs.SetState(RS_SRCBLENDALPHA, kBlendFactorZero);
  rs.SetState(RS_DESTBLENDALPHA, kBlendFactorSrcAlpha);
}

ImU32 Opaque(const float rgb[3]) { return ImGui::ColorConvertFloat4ToU32(ImVec4(rgb[0], rgb[1], rgb[2], 1.0f)); }

class VDTextureView final : public VDDebugWindowBase {
 public:
  VDTextureView() : VDDebugWindowBase("Texture", kOverlayBitTexture) {}
  void Draw() override {
    // Looking at a texture must not start loading it.
    TextureLoadSettings& settings = TextureLoadManager::Settings();
    // The previous setting is put back at the end of Draw. The setting is shared with the loader,
    // so a return added in between would leave autoload off for the whole game.
    const bool autoload = settings.autoload;
    settings.autoload = false;
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    OverlayWindow_Begin("Textures", &open);
    ImGui::Columns(2);
    ImGui::TextUnformatted("Texture Index");
    ImGui::NextColumn();
    // The upper limit is kept at 0 when there are no textures, where the count less one would be
    // -1.
    ImGui::SliderInt("##1", &index, 0, std::max(0, GR_Texture_Count() - 1));
    ImGui::NextColumn();
    TextureEntry* e = GR_Texture_Exists(index);
    if (e == nullptr) {
      ImGui::Columns(1);
      ImGui::TextUnformatted("texture is NULL");
    } else {
      Columns2Row("width", "%lld", e->width);
      Columns2Row("height", "%lld", e->height);
      const TextureGroupInfo* group = TextureGroup_Get(e->group);
      // A group must be in use and named before its name or texture list is read; otherwise the
      // rows show "<unknown>" and -1.
      const bool named = group != nullptr && group->inUse && group->name != nullptr;
      ImGui::TextUnformatted("group");
      ImGui::NextColumn();
      ImGui::TextUnformatted(named ? group->name : "<unknown>");
      ImGui::NextColumn();
      // Stays -1 when the group does not list the texture; if it is listed twice, the later
      // position is shown.
      long long inGroup = -1;
      if (named)
        for (size_t i = 0; i < group->textures.size(); ++i)
          if (group->textures[i] == index) inGroup = static_cast<long long>(i);
      Columns2Row("index in group", "%lld", inGroup);
      Columns2Row("num mips", "%lld", e->generatedMips);
      ImGui::Columns(1);
      DrawOptions();
      DrawImage(*e);
    }
    RecordCollapsed();
    OverlayWindow_End();
    settings.autoload = autoload;
  }

  void DrawOptions() {
    const ImGuiColorEditFlags swatch = ImGuiColorEditFlags_NoInputs;
    ImGui::Checkbox("Grid Enable", &grid);
    ImGui::SameLine();
    ImGui::ColorEdit3("dark", dark, swatch);
    ImGui::SameLine();
    ImGui::ColorEdit3("light", light, swatch);
    ImGui::SameLine();
    ImGui::Checkbox("Draw Alpha Enable", &drawAlpha);
    ImGui::SameLine();
    ImGui::Checkbox("Tooltip Zoom Enable", &tooltipZoom);
    ImGui::SameLine();
    ImGui::TextUnformatted("zoom");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f);
    ImGui::SliderInt("##2", &zoom, 1, 5);
  }

  // The image over [p0, p1] showing uv [uv0, uv1], with its callbacks.
  void DrawArea(ImDrawList* dl, const TextureEntry& e, ImVec2 p0, ImVec2 p1, ImVec2 uv0, ImVec2 uv1, float square) {
    // The draw list records these calls in order with the shapes and runs them at render time.
    // State set directly here would be gone or wrong by then, so the saves come before the shapes
    // and the restores after them.
    dl->AddCallback(SavePointFilter, nullptr);
    dl->AddCallback(SaveBlend, nullptr);
    if (grid) {
      const ImU32 colours[2] = {Opaque(light), Opaque(dark)};
      int row = 0;
      // Squares in the last row and column are cut at p1 so the grid does not stick out of the
      // image. Adding row and column and taking the lowest bit alternates the colours, starting
      // with light at the top left.
      for (float y = p0.y; y < p1.y; y += square, ++row) {
        int col = 0;
        for (float x = p0.x; x < p1.x; x += square, ++col)
          dl->AddRectFilled(ImVec2(x, y), ImVec2(std::min(x + square, p1.x), std::min(y + square, p1.y)),
                            colours[(row + col) & 1]);
      }
    }
    if (drawAlpha) {
      // The white area is drawn with normal blending, before the callback changes it, and gives
      // the image's alpha something to darken. It covers the grid, which is therefore not seen in
      // this mode.
      dl->AddRectFilled(p0, p1, 0xFFFFFFFFu);
      dl->AddCallback(AlphaAsGrey, nullptr);
    }
    dl->AddImage(static_cast<ImTextureID>(e.texture), p0, p1, uv0, uv1);
    dl->AddCallback(RestoreBlend, nullptr);
    dl->AddCallback(RestoreFilter, nullptr);
  }

  void DrawImage(const TextureEntry& e) {
    const int d = DebugOverlay_TextureDisplayWidth(ImGui::GetContentRegionAvail().x);
    // A width of zero would divide by zero below, and an entry without a texture has nothing to
    // draw.
    if (d <= 0 || e.width <= 0 || e.texture == nullptr) return;
    // The height follows the texture's proportions: 100 by 50 shown 256 wide becomes 128 high.
    const ImVec2 size(float(d), float(e.height) * float(d) / float(e.width));
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const ImVec2 p1(p0.x + size.x, p0.y + size.y);
    DrawArea(ImGui::GetWindowDrawList(), e, p0, p1, ImVec2(0, 0), ImVec2(1, 1), 32.0f);
    // Reserves the image's space and gives the hover test an item to refer to, since the draw list
    // provides neither. A very flat texture still gets a height of 1.
    ImGui::InvisibleButton("##texture", ImVec2(size.x, std::max(size.y, 1.0f)));
    if (!tooltipZoom || !ImGui::IsItemHovered()) return;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Works in displayed pixels, not texels, so the area enlarged depends on the size the image is
    // shown at.
    const TextureZoom z = DebugOverlay_TextureZoom(p0.x, p0.y, size.x, size.y, mouse.x, mouse.y, zoom);
    ImGui::BeginTooltip();
    const ImVec2 t0 = ImGui::GetCursorScreenPos();
    DrawArea(ImGui::GetWindowDrawList(), e, t0, ImVec2(t0.x + z.side, t0.y + z.side), ImVec2(z.u0, z.v0),
             ImVec2(z.u1, z.v1), 16.0f);
    // The tooltip sizes itself by its items, and the image drawn above is not one, so this
    // reserves the room for it.
    ImGui::Dummy(ImVec2(z.side, z.side));
    ImGui::EndTooltip();
  }

  // The references below are other names for these fields. What DebugOverlay_TextureViewOptions
  // hands out is thus the same storage the widgets edit.
  OverlayTextureViewOptions options;
  int& index = options.index;
  bool& grid = options.grid;
  bool& drawAlpha = options.drawAlpha;
  bool& tooltipZoom = options.tooltipZoom;
  float (&dark)[3] = options.dark;
  float (&light)[3] = options.light;
  int& zoom = options.zoom;
};

// ---------------------------------------------------------------- Audio

// The main mix as last plotted; the range only ever widens.
struct AudioPlotRecord {
  std::vector<float> samples;
  int32_t frames = 0;
  int32_t channels = 0;
  double lowest = DBL_MAX;
  double highest = DBL_MIN;
  int32_t channel = 0;  // the channel being plotted
};
AudioPlotRecord g_audioPlot;

float MixX(const void*, int i) { return float(i); }
// Samples are interleaved by channel: with 2 channels, frame 3 of channel 1 is element 3 * 2 + 1 =
// 7. data points at the channel number; the samples come from g_audioPlot.
float MixY(const void* d, int i) {
  const AudioPlotRecord& r = g_audioPlot;
  const int c = *static_cast<const int*>(d);
  return r.samples[size_t(i) * size_t(r.channels) + size_t(c)];
}

class VDAudioWindow final : public VDDebugWindowBase {
 public:
  VDAudioWindow() : VDDebugWindowBase("Audio", kOverlayBitAudio) {}
  void Draw() override {
    ImGui::SetNextWindowPos(ImVec2(20, 40), ImGuiCond_Once);
    ImGui::SetNextWindowSize(ImVec2(520, 400), ImGuiCond_Once);
    OverlayWindow_Begin("Audio", &open);
    ImGui::BeginChild("##Audio");
    if (ImGui::CollapsingHeader("Main Mix", ImGuiTreeNodeFlags_DefaultOpen)) DrawMix();
    DrawSources();
    ImGui::EndChild();
    RecordCollapsed();
    OverlayWindow_End();
  }

  void DrawMix() {
    // Asked again while the library is not running, so a window opened
    // before audio starts still gets its signal.
    if (!debugModeSet) debugModeSet = QZAL_EngineSetDebugMode(true) == AudioResult_Ok;
    AudioPlotRecord& r = g_audioPlot;
    QZAL_DebugSignal signal{};
    // If no signal can be acquired, the last one stays in the record and is plotted again.
    if (QZAL_EngineAcquireDebugSignal(&signal) == AudioResult_Ok) {
      const bool usable = signal.samples != nullptr && signal.frames > 0 && signal.channels > 0;
      r.frames = usable ? signal.frames : 0;
      r.channels = usable ? signal.channels : 0;
      // Copied before the release, after which the engine's memory must not be read. An unusable
      // signal copies nothing and sets frames and channels to 0, so no line is plotted.
      r.samples.assign(signal.samples, signal.samples + (usable ? size_t(r.frames) * size_t(r.channels) : 0));
      QZAL_EngineReleaseDebugSignal();
      for (float v : r.samples) {
        r.lowest = std::min(r.lowest, double(v));
        r.highest = std::max(r.highest, double(v));
      }
    }
    const double range = r.highest - r.lowest;
    // The margin is half the range seen, so samples from -0.2 to 0.6 are plotted from -0.6 to 1.0.
    // An almost flat signal gets 0.5, which keeps the axis from collapsing.
    const double m = range > 1e-6 ? range * 0.5 : 0.5;
    static const uint32_t kChannelColours[] = {0xFF4080FFu, 0xFF40FF80u, 0xFFFF8040u, 0xFF40FFFFu};
    // Both vectors get their full size first, because the plot lines keep pointers to their
    // elements and growing them would move those.
    std::vector<int> channelIds(size_t(std::max(0, r.channels)));
    std::vector<std::string> labels(channelIds.size());
    std::vector<PlotLine> lines;
    for (int c = 0; c < r.channels; ++c) {
      channelIds[size_t(c)] = c;
      labels[size_t(c)] = "ch" + std::to_string(c);
      lines.push_back(PlotLine{labels[size_t(c)].c_str(), kChannelColours[c % 4], r.frames, MixX, MixY,
                               &channelIds[size_t(c)]});
    }
    // The initial limits are inverted, lowest above highest, until a sample arrives; until then
    // the axis is -0.5 to 0.5.
    const bool seen = r.lowest <= r.highest;
    DrawPlot("##MainMix", 0.0, double(r.frames), seen ? r.lowest - m : -0.5, seen ? r.highest + m : 0.5,
             lines.data(), int(lines.size()));
  }

  static void DrawSources() {
    // EndTable is due only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("Sources", 8, ImGuiTableFlags_SizingFixedFit)) return;
    static const struct {
      const char* name;
      float width;
    } kColumns[] = {{"source", 45}, {"buffer", 45}, {"syncSource", 70}, {"numQueued", 65},
                    {"gain", 40},   {"name", 100},  {"pos", 80}};
    for (const auto& c : kColumns) ImGui::TableSetupColumn(c.name, ImGuiTableColumnFlags_WidthFixed, c.width);
    ImGui::TableHeadersRow();
    int32_t count = 0;
    std::vector<QZAL_SourceDebugInfo> info;
    if (QZAL_EngineGetNumSources(&count) == AudioResult_Ok && count > 0) {
      info.resize(size_t(count));
      // On failure the list is emptied, so the table shows its header without rows of blank data.
      if (QZAL_EngineGetDebugInfo(info.data()) != AudioResult_Ok) info.clear();
    }
    for (const QZAL_SourceDebugInfo& s : info) {
      const uint32_t colour = DebugOverlay_AudioStateColour(s.state);
      if (colour == 0) continue;
      const ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
      ImGui::TableNextRow();
      // In the order of the first five headers; the name and the position follow as cells of their
      // own.
      const int numbers[] = {s.sourceId, s.bufferId, s.linkedSource, s.buffersQueued, s.gain};
      for (int v : numbers) {
        ImGui::TableNextColumn();
        ImGui::TextColored(c, "%d", v);
      }
      ImGui::TableNextColumn();
      ImGui::TextColored(c, "%-10s", s.bufferName != nullptr ? s.bufferName : "");
      ImGui::TableNextColumn();
      ImGui::TextColored(c, "%08x", static_cast<unsigned>(s.position));
    }
    ImGui::EndTable();
  }

  // Set once the engine has accepted debug mode, which ends the repeated requests.
  bool debugModeSet = false;
};

// ---------------------------------------------------------------- Texture groups

class VDTextureGroupView final : public VDDebugWindowBase {
 public:
  VDTextureGroupView() : VDDebugWindowBase("Texture Groups", kOverlayBitTextureGroups) {}
  void Draw() override {
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    OverlayWindow_Begin("TextureGroup", &open);
    TextureLoadSettings& settings = TextureLoadManager::Settings();
    // These two boxes edit the loader's own settings, so they affect the whole game and not just
    // this window.
    ImGui::Checkbox("Autoload textures", &settings.autoload);
    ImGui::Checkbox("Async textures", &settings.asynchronous);
    ImGui::Text("Default Sprite : %d", settings.fallbackSprite);
    const ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_BordersOuterV |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterH |
                                  ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                  ImGuiTableFlags_Hideable;
    if (ImGui::BeginTable("Texture Groups", 4, flags)) {
      ImGui::TableSetupColumn("Name  ");
      ImGui::TableSetupColumn("Status");
      ImGui::TableHeadersRow();
      const int32_t count = std::max(0, TextureGroup_Count());
      // Keeps the choices already made when the number of groups grows; new groups start with
      // prefetch on. There is an entry for every group, listed or not, so the group's number is
      // the index.
      prefetch.resize(size_t(count), 1);
      for (int32_t i = 0; i < count; ++i) {
        const TextureGroupInfo* group = TextureGroup_Get(i);
        if (!DebugOverlay_ListsTextureGroup(group)) continue;
        // All rows use the same button and checkbox labels, so the group's number is needed to
        // tell them apart.
        ImGui::PushID(i);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(group->name);
        ImGui::TableNextColumn();
        const int32_t status = TextureGroup_GetStatus(i);
        ImGui::TextUnformatted(DebugOverlay_TextureGroupStatusName(status));
        ImGui::TableNextColumn();
        bool fetch = prefetch[size_t(i)] != 0;
        if (ImGui::Checkbox("prefetch", &fetch)) prefetch[size_t(i)] = fetch ? 1 : 0;
        ImGui::TableNextColumn();
        // The button depends on the status read this frame: Load for an unloaded group, Unload for
        // a loaded or fetched one, and none while it is loading, so that a running load is not
        // requested again.
        if (status == kGroupStatusUnloaded) {
          if (ImGui::Button("Load")) TextureLoadManager::LoadGroup(i, fetch, settings.asynchronous);
        } else if (status == kGroupStatusLoaded || status == kGroupStatusFetched) {
          if (ImGui::Button("Unload")) TextureLoadManager::UnloadGroup(i);
        }
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    RecordCollapsed();
    OverlayWindow_End();
  }
  std::vector<uint8_t> prefetch;
};

// ---------------------------------------------------------------- Flex panels

constexpr size_t kFlexSourceBytes = 16384;
// DrawNode takes these colours in turn, so the fifteenth node has the colour of the first.
constexpr uint32_t kFlexPalette[14] = {0xFF808080u, 0xFF000080u, 0xFF008000u, 0xFF800000u, 0xFF008080u,
                                       0xFF808000u, 0xFF800080u, 0xFFC0C0C0u, 0xFF0000C0u, 0xFF00C000u,
                                       0xFFC00000u, 0xFF00C0C0u, 0xFFC0C000u, 0xFFC000C0u};

class VDFlexPanelView final : public VDDebugWindowBase {
 public:
  VDFlexPanelView() : VDDebugWindowBase("FlexPanel", kOverlayBitFlexPanel) {
    // Writing through snprintf ends the text with a zero even if it had to be cut.
    std::snprintf(source, sizeof source, "%s", kOverlayDefaultFlexSource);
  }
  void Draw() override {
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    OverlayWindow_Begin("FlexPanel", &open);
    ImGui::Columns(2);
    ImGui::BeginGroup();
    // An edit only sets dirty; the source is applied on the next Draw, in the branch that does not
    // show the editor.
    if (!dirty) {
      const ImVec2 size(ImGui::GetColumnWidth() - 2.0f * ImGui::GetStyle().ItemSpacing.x,
                        ImGui::GetContentRegionAvail().y - ImGui::GetTextLineHeightWithSpacing());
      if (ImGui::InputTextMultiline("##flexpanelsource", source, sizeof source, size,
                                    ImGuiInputTextFlags_AllowTabInput))
        dirty = true;
    } else {
      Apply();
    }
    ImGui::TextUnformatted(status.empty() ? "ok" : status.c_str());
    ImGui::EndGroup();
    ImGui::NextColumn();
    // The node table may have been emptied (game end) under the window.
    if (node != nullptr && FlexNode_At(nodeIndex) != node) node = nullptr;
    if (node != nullptr) DrawLayout();
    ImGui::Columns(1);
    RecordCollapsed();
    OverlayWindow_End();
  }

  // Reads the source into a fresh node; the old layout stays when it fails.
  void Apply() {
    dirty = false;
    // Repeated here because DebugOverlay_BuildFlexNode frees the node it is given, and one the
    // table has already dropped must not be freed again.
    if (node != nullptr && FlexNode_At(nodeIndex) != node) node = nullptr;
    status = DebugOverlay_BuildFlexNode(source, &node);
    // Refreshed after each build, because a new node has its own index and the liveness test
    // compares against it.
    if (node != nullptr) nodeIndex = FlexNode_GetIndex(node);
  }

  void DrawLayout() {
    // Calculated anew on each frame, with 1920 by 1080 as the space offered to the root.
    FlexPanel_CalculateLayout(node, 1920.0f, 1080.0f, flex::kLTR);
    ImVec2 extent;
    DebugOverlay_FlexExtent(node, &extent.x, &extent.y);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Shrinks a layout that is too wide or too high, and never enlarges one: an extent 250 wide in
    // 125 pixels gives 0.5, while one that fits stays at 1.
    float scale = (extent.x > 0 && avail.x < extent.x) ? avail.x / extent.x : 1.0f;
    if (extent.y > 0 && avail.y < extent.y) scale *= avail.y / extent.y;
    int counter = 0;
    DrawNode(ImGui::GetWindowDrawList(), node, ImGui::GetCursorScreenPos(), scale, &counter);
  }

  // origin is the parent's corner on screen, already scaled, so only the node's own offset is
  // added. The parent is painted before its children, which then lie on top, and the shared
  // counter gives each node the next colour.
  static void DrawNode(ImDrawList* dl, const flex::Node* n, ImVec2 origin, float scale, int* counter) {
    const flex::Layout& l = n->layout;
    const float w = flex::IsDefined(l.width) ? l.width : 0.0f, h = flex::IsDefined(l.height) ? l.height : 0.0f;
    const ImVec2 p0(origin.x + l.left * scale, origin.y + l.top * scale);
    const ImVec2 p1(p0.x + w * scale, p0.y + h * scale);
    dl->AddRectFilled(p0, p1, kFlexPalette[(*counter)++ % 14]);
    dl->AddRect(p0, p1, 0xFF000000u, 0.0f, 0, 1.0f);
    for (const flex::Node* child : n->Children()) DrawNode(dl, child, p0, scale, counter);
  }

  char source[kFlexSourceBytes] = {};
  flex::Node* node = nullptr;
  int32_t nodeIndex = -1;
  std::string status;  // empty: "ok"
  // Starts true, so the default source is built by the first Draw.
  bool dirty = true;
};

}  // namespace

// Allocates the windows and links them in array order. The caller gets the first one and owns the
// chain. The view owner may already exist from an earlier script call, so it is adopted here
// instead of being created again.
VDDebugWindowBase* DebugOverlay_MakeWindows() {
  VDDebugWindowBase* list[] = {
      new VDFPSWindowImpl(),
      new VDLogWindow(),
      new VDAudioWindow(),
      new VDMemoryView(),
      new VDTextureGroupView(),
      new VDTextureView(),
      new VDFlexPanelView(),
      DebugOverlay_AdoptViewOwner(),
  };
  const int n = int(sizeof list / sizeof list[0]);
  // Sets the links between neighbours only; the last window's next is left as it was constructed.
  for (int i = 0; i + 1 < n; ++i) list[i]->next = list[i + 1];
  return list[0];
}

// The cast is not checked, so this and the two readers after it must be given the FPS window, the
// first in the list.
int DebugOverlay_FpsSkipLeft(VDDebugWindowBase* w) { return static_cast<VDFPSWindowImpl*>(w)->skip; }
const std::vector<OverlayScrollingBuffer>& DebugOverlay_FpsSeries(VDDebugWindowBase* w) {
  return static_cast<VDFPSWindowImpl*>(w)->series;
}
double DebugOverlay_FpsAxisTopOf(VDDebugWindowBase* w) { return static_cast<VDFPSWindowImpl*>(w)->axisTop; }
// Needs the texture window for the same reason. The reference is to the live options, so a change
// made through it shows at the next Draw.
OverlayTextureViewOptions& DebugOverlay_TextureViewOptions(VDDebugWindowBase* w) {
  return static_cast<VDTextureView*>(w)->options;
}
