// The overlay's built-in windows and their drawing helpers.
#include "debug/overlay/overlay_windows.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/memory_manager.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "base/console.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_console.h"
#include "debug/overlay/overlay_log.h"
#include "gfx/d3d_device.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_table.h"

VDDebugWindowBase* DebugOverlay_AdoptViewOwner();

// ---------------------------------------------------------------- helpers

void OverlayScrollingBuffer::Add(float x, float y) {
  if (int(xs.size()) < capacity) {
    xs.push_back(x);
    ys.push_back(y);
    return;
  }
  xs[size_t(offset)] = x;
  ys[size_t(offset)] = y;
  offset = (offset + 1) % capacity;
}
float OverlayScrollingBuffer::X(int i) const { return xs[size_t((offset + i) % int(xs.size()))]; }
float OverlayScrollingBuffer::Y(int i) const { return ys[size_t((offset + i) % int(ys.size()))]; }

double DebugOverlay_FpsAxisTop(double top, double sum) {
  if (sum <= 0.0 || sum >= 1.0 / 30.0) return top;
  return std::max(top, std::pow(10.0, std::ceil(std::log10(sum))));
}

OverlayStrip DebugOverlay_TimingStrip(float windowX, float windowWidth, float titleWidth) {
  const int rounded = ((int(titleWidth) + 75) / 75) * 75;
  return OverlayStrip{windowX + float(rounded), int(windowWidth - 75.0f - float(rounded))};
}

void DebugOverlay_StripSpan(const OverlayStrip& strip, int64_t frameStart, int64_t start, int64_t end, float* x0,
                            float* x1) {
  *x0 = strip.x0 + float(double(start - frameStart) / kOverlayTimingScale * strip.width);
  *x1 = strip.x0 + float(double(end - frameStart) / kOverlayTimingScale * strip.width);
}

int DebugOverlay_TextureDisplayWidth(float contentWidth) {
  const int w = int(contentWidth);
  if (w <= 1) return 0;
  int d = 1;
  while (d * 2 < w) d *= 2;
  return d;
}

void OverlayHistory::Add(double v) {
  if (int(samples.size()) >= capacity - 1) samples.erase(samples.begin());
  samples.push_back(v);
}

float OverlayPlot_Map(double value, double lo, double hi, float p0, float p1) {
  if (!(hi > lo)) return p0;
  return p0 + float((value - lo) / (hi - lo)) * (p1 - p0);
}

namespace {

// A plot frame of full width and 200 pixels with lines drawn by our helper.
struct PlotLine {
  const char* label;
  uint32_t colour;
  int count;
  float (*x)(const void* data, int i);
  float (*y)(const void* data, int i);
  const void* data;
};

void DrawPlot(const char* id, double xMin, double xMax, double yMin, double yMax, const PlotLine* lines, int n) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushID(id);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + width, p0.y + 200.0f);
  ImGui::InvisibleButton("##plot", ImVec2(std::max(width, 1.0f), 200.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float alpha = Misc_DebugOverlay().alpha;
  dl->AddRectFilled(p0, p1, ImGui::GetColorU32(ImVec4(0.2f, 0.2f, 0.2f, alpha)));
  dl->PushClipRect(p0, p1, true);
  float legendX = p1.x - 4.0f;
  for (int l = n - 1; l >= 0; --l) {
    const PlotLine& line = lines[l];
    for (int i = 1; i < line.count; ++i) {
      const ImVec2 a(OverlayPlot_Map(line.x(line.data, i - 1), xMin, xMax, p0.x, p1.x),
                     OverlayPlot_Map(line.y(line.data, i - 1), yMin, yMax, p1.y, p0.y));
      const ImVec2 b(OverlayPlot_Map(line.x(line.data, i), xMin, xMax, p0.x, p1.x),
                     OverlayPlot_Map(line.y(line.data, i), yMin, yMax, p1.y, p0.y));
      dl->AddLine(a, b, line.colour);
    }
    // The legend, laid out horizontally at the top right.
    const float w = ImGui::CalcTextSize(line.label).x;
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
    if (skip > 0) {
      --skip;
      return;
    }
    int n = 0;
    const DebugOverlay_TimingBar* bars = DebugOverlay_Bars(&n);
    if (int(series.size()) != n) series.assign(size_t(n), OverlayScrollingBuffer(2000));
    running += ImGui::GetIO().DeltaTime;
    double sum = 0.0;
    if (n > 0) series[0].Add(running, float(double(bars[0].end - bars[0].start) / 1e6));
    for (int i = 1; i < n; ++i) {
      sum += double(bars[i].end - bars[i].start) / 1e6;
      series[size_t(i)].Add(running, float(sum));
    }
    axisTop = DebugOverlay_FpsAxisTop(axisTop, sum);

    ImGui::SetNextWindowSize(ImVec2(0.8f * float(g_WindowWidth), 0.0f), ImGuiCond_FirstUseEver);
    char title[160];
    std::snprintf(title, sizeof title, "FPS - tswaps=%d, vbatches=%d, %dfps###%s", tswaps, DebugOverlay_BatchCount(),
                  int(DebugOverlay_FramesPerSecond()), name);
    ImGui::Begin(title, &open);
    DrawStrip(bars, n, title);
    if (!ImGui::IsWindowCollapsed()) {
      ImGui::BeginGroup();
      ImGui::Checkbox("Stacked", &stacked);
      ImGui::SameLine();
      ImGui::TextUnformatted("       ");
      ImGui::SameLine();
      ImGui::SliderFloat("History", &history, 1.0f, 30.0f, "%.1f s");
      ImGui::EndGroup();
      std::vector<PlotLine> lines;
      if (stacked)
        for (int i = 1; i < n; ++i)
          lines.push_back(PlotLine{bars[i].label != nullptr ? bars[i].label : "", bars[i].colour,
                                   series[size_t(i)].Size(), SeriesX, SeriesY, &series[size_t(i)]});
      if (n > 0) lines.push_back(PlotLine{"FrameTime", 0xFFFFFFFFu, series[0].Size(), SeriesX, SeriesY, &series[0]});
      DrawPlot("##Scrolling", running - history, running, 0.0, axisTop, lines.data(), int(lines.size()));
    }
    RecordCollapsed();
    ImGui::End();
  }

  void DrawStrip(const DebugOverlay_TimingBar* bars, int n, const char* title) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    const char* end = std::strstr(title, "###");
    const ImVec2 text = ImGui::CalcTextSize(title, end);
    const OverlayStrip strip = DebugOverlay_TimingStrip(pos.x, width, text.x);
    if (strip.width <= 0) return;
    const float top = pos.y + ImGui::GetStyle().FramePadding.y;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->PushClipRect(pos, ImVec2(pos.x + width, pos.y + ImGui::GetWindowHeight()), true);
    const int64_t start = DebugOverlay_FrameStart();
    for (int i = 1; i < n; ++i) {
      float x0, x1;
      DebugOverlay_StripSpan(strip, start, bars[i].start, bars[i].end, &x0, &x1);
      dl->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + text.y), bars[i].colour);
    }
    for (int k = 0; k <= 4; ++k) {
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
    ImGui::Begin("console", &open);
    bool drawn = false;
    if (!ImGui::IsWindowCollapsed()) {
      drawn = true;
      const float footer = ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeightWithSpacing();
      ImGui::BeginChild("scrolling", ImVec2(0, -footer), false, ImGuiWindowFlags_HorizontalScrollbar);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
      DebugOverlay_DrawLogText();
      ImGui::PopStyleVar();
      if (scrollToEnd) ImGui::SetScrollHereY(1.0f);
      ImGui::EndChild();
      ImGui::Separator();
      if (ImGui::IsWindowAppearing() || reclaimFocus) {
        ImGui::SetKeyboardFocusHere();
        reclaimFocus = false;
      }
      ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x - 12.0f * ImGui::GetStyle().ItemSpacing.x * 2.0f);
      ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion |
                                  ImGuiInputTextFlags_CallbackHistory | ImGuiInputTextFlags_CallbackAlways;
      if (popupOpen) flags |= ImGuiInputTextFlags_AlwaysOverwrite;
      if (ImGui::InputText("##Console", input, sizeof input, flags, &VDLogWindow::Callback, this)) {
        if (popupOpen) {
          chosen = highlighted;
        } else {
          scrollToEnd = true;
          const std::vector<std::string> words = DebugConsole_SplitWords(input);
          if (!words.empty()) {
            history.Add(input);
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
      if (chosen >= 0) ImGui::SetKeyboardFocusHere(-1);
      popupPos = ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
      popupSize = ImVec2(ImGui::GetItemRectSize().x - 60.0f, ImGui::GetFrameHeightWithSpacing() * 4.0f);
      ImGui::SameLine();
      if (ImGui::Button("Clear")) DebugOverlay_LogClear();
      ImGui::SameLine();
      if (ImGui::Button("Copy")) ImGui::LogToClipboard();
    }
    RecordCollapsed();
    const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    ImGui::End();
    if (popupOpen && drawn) DrawPopup(focused);
  }

  void DrawPopup(bool consoleFocused) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::SetNextWindowPos(popupPos);
    ImGui::SetNextWindowSize(popupSize);
    ImGui::Begin("input_popup", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_HorizontalScrollbar |
                     ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoFocusOnAppearing);
    for (int i = 0; i < int(candidates.size()); ++i) {
      ImGui::PushID(i);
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
    if (!consoleFocused && !popupFocused) popupOpen = false;
  }

  void Rebuild(const std::string& word) {
    if (word.size() < 2 || int(word.size()) == lastWordLength) return;
    lastWordLength = int(word.size());
    candidates = DebugConsole_BuildCandidates(word);
    if (!candidates.empty()) {
      popupOpen = true;
      highlighted = 0;
      reclaimFocus = true;
    }
  }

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
          self->highlighted = up ? (self->highlighted <= 0 ? n - 1 : self->highlighted - 1)
                                 : (self->highlighted + 1) % n;
          self->scrollToHighlighted = true;
        } else {
          const std::string* entry = up ? self->history.Up() : self->history.Down();
          if (entry != nullptr) {
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, entry->c_str());
          }
        }
        break;
      }
      case ImGuiInputTextFlags_CallbackAlways:
        if (!self->popupOpen) break;
        if (self->chosen < 0) {
          self->Rebuild(DebugConsole_WordBefore(data->Buf, data->CursorPos));
          break;
        }
        if (self->chosen < int(self->candidates.size())) {
          const std::string word = DebugConsole_WordBefore(data->Buf, data->CursorPos);
          data->DeleteChars(data->CursorPos - int(word.size()), int(word.size()));
          data->InsertChars(data->CursorPos, self->candidates[size_t(self->chosen)].c_str());
        }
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
  int chosen = -1, highlighted = -1;
  int lastWordLength = -1;
  std::vector<std::string> candidates;
  DebugConsoleHistory history;
  ImVec2 popupPos, popupSize;
};

// ---------------------------------------------------------------- Memory

class VDMemoryView final : public VDDebugWindowBase {
 public:
  VDMemoryView() : VDDebugWindowBase("Memory", kOverlayBitMemory) {}
  void Draw() override {
    int64_t used = 0, free = 0, peak = 0;
    MemoryManager_ComputeUsage(&used, &free, &peak);
    allocated.Add(double(used) / 1048576.0);
    freeMb.Add(double(free) / 1048576.0);
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    ImGui::Begin("Memory", &open);
    if (ImGui::CollapsingHeader("Memory##header", ImGuiTreeNodeFlags_DefaultOpen)) {
      ImGui::Columns(2);
      Row("Allocated memory", used);
      Row("Free memory", free);
      ImGui::Columns(1);
      double hi = 1.0;
      for (double v : allocated.samples) hi = std::max(hi, v);
      for (double v : freeMb.samples) hi = std::max(hi, v);
      const PlotLine lines[] = {
          {"alloc", 0xFF4080FFu, int(allocated.samples.size()), IndexX, HistoryY, &allocated},
          {"free", 0xFF40FF80u, int(freeMb.samples.size()), IndexX, HistoryY, &freeMb},
      };
      DrawPlot("Memory Graph", 0.0, 1000.0, 0.0, hi * 1.1, lines, 2);
    }
    RecordCollapsed();
    ImGui::End();
    ++frames;
  }
  static void Row(const char* label, int64_t bytes) {
    ImGui::TextUnformatted(label);
    ImGui::NextColumn();
    ImGui::Text("%lld (0x%08llx) bytes %.2fMB", static_cast<long long>(bytes), static_cast<long long>(bytes),
                double(bytes) / 1048576.0);
    ImGui::NextColumn();
  }
  OverlayHistory allocated, freeMb;
  int64_t frames = 0;
};

// ---------------------------------------------------------------- Texture

class VDTextureView final : public VDDebugWindowBase {
 public:
  VDTextureView() : VDDebugWindowBase("Texture", kOverlayBitTexture) {}
  void Draw() override {
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    ImGui::Begin("Textures", &open);
    ImGui::Columns(2);
    ImGui::TextUnformatted("Texture Index");
    ImGui::NextColumn();
    ImGui::SliderInt("##1", &index, 0, std::max(0, GR_Texture_Count() - 1));
    ImGui::NextColumn();
    TextureEntry* e = GR_Texture_Exists(index);
    if (e == nullptr || e->texture == nullptr) {
      ImGui::Columns(1);
      ImGui::TextUnformatted("texture is NULL");
    } else {
      ImGui::TextUnformatted("width");
      ImGui::NextColumn();
      ImGui::Text("%d", int(e->width));
      ImGui::NextColumn();
      ImGui::TextUnformatted("height");
      ImGui::NextColumn();
      ImGui::Text("%d", int(e->height));
      ImGui::NextColumn();
      ImGui::Columns(1);
      const int d = DebugOverlay_TextureDisplayWidth(ImGui::GetContentRegionAvail().x);
      if (d > 0 && e->width > 0)
        ImGui::Image(static_cast<ImTextureID>(e->texture), ImVec2(float(d), float(e->height) * float(d) / e->width));
    }
    RecordCollapsed();
    ImGui::End();
  }
  int index = 0;
};

// ---------------------------------------------------------------- not yet served

// Windows over subsystems whose debug seams are not available in this build:
// they open and say so.
class VDUnservedWindow final : public VDDebugWindowBase {
 public:
  VDUnservedWindow(const char* menu, uint32_t maskBit, const char* windowTitle, const char* note)
      : VDDebugWindowBase(menu, maskBit), title(windowTitle), text(note) {}
  void Draw() override {
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_Once);
    ImGui::Begin(title, &open);
    ImGui::TextUnformatted(text);
    RecordCollapsed();
    ImGui::End();
  }
  const char* title;
  const char* text;
};

}  // namespace

VDDebugWindowBase* DebugOverlay_MakeWindows() {
  VDDebugWindowBase* list[] = {
      new VDFPSWindowImpl(),
      new VDLogWindow(),
      new VDUnservedWindow("Audio", kOverlayBitAudio, "Audio", "audio engine not initialised"),
      new VDMemoryView(),
      new VDUnservedWindow("Texture Groups", kOverlayBitTextureGroups, "TextureGroup", "no texture groups"),
      new VDTextureView(),
      new VDUnservedWindow("FlexPanel", kOverlayBitFlexPanel, "FlexPanel", "no layout"),
      DebugOverlay_AdoptViewOwner(),
  };
  const int n = int(sizeof list / sizeof list[0]);
  for (int i = 0; i + 1 < n; ++i) list[i]->next = list[i + 1];
  return list[0];
}

int DebugOverlay_FpsSkipLeft(VDDebugWindowBase* w) { return static_cast<VDFPSWindowImpl*>(w)->skip; }
const std::vector<OverlayScrollingBuffer>& DebugOverlay_FpsSeries(VDDebugWindowBase* w) {
  return static_cast<VDFPSWindowImpl*>(w)->series;
}
double DebugOverlay_FpsAxisTopOf(VDDebugWindowBase* w) { return static_cast<VDFPSWindowImpl*>(w)->axisTop; }
