// Debug controls: widgets bound to debug references that read their value
// every time they are drawn and write a new value back the moment the user
// changes the widget (buttons queue a call instead). Widgets are reached
// through OverlayWidgets so tests can stand in for the user. Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/rvalue.h"
#include "debug/overlay/overlay_refs.h"
#include "debug/overlay/overlay_views.h"

// The widget calls the controls make; each returns true when the user changed
// the value (or pressed the button) this frame.
class OverlayWidgets {
 public:
  virtual ~OverlayWidgets() = default;
  virtual bool Button(const char* label, float w, float h);
  virtual bool Checkbox(const char* id, bool* value);
  virtual bool ColorEdit3(const char* id, float rgb[3]);
  virtual bool Combo(const char* id, int* current, const std::vector<const char*>& labels);
  virtual bool SliderInt(const char* id, int* value, int lo, int hi, const char* format);
  virtual bool SliderFloat(const char* id, float* value, float lo, float hi, const char* format);
  virtual bool InputText(const char* id, char* buffer, size_t size);
};
// The widgets in use (the GUI library's unless a test installed others).
OverlayWidgets& DebugOverlay_Widgets();
void DebugOverlay_SetWidgets(OverlayWidgets* widgets);  // null: the library's

// A control with a label and a bound reference (most kinds).
class DBGBound : public DBGControl {
 public:
  DBGBound(const char* label, DbgRef* r);
  void SaveSetting(json_object* settings) override;
  void LoadSetting(const char* name, json_object* value) override;
  // The widget id of a two-column control: "##" and its address.
  std::string WidgetId() const;
  // The label column, then the widget column; the caller draws the widget.
  void BeginRow() const;
  void EndRow() const;

  std::string label;
  DbgRef* ref = nullptr;
  bool saved = true;  // whether the value goes into Copy
};

class DBGButton final : public DBGBound {
 public:
  DBGButton(const char* label, DbgRef* r, int32_t w, int32_t h) : DBGBound(label, r), width(w), height(h) {
    fullWidth = 1;
    saved = false;
  }
  void Draw() override;
  int32_t width, height;
};

class DBGCheckBox final : public DBGBound {
 public:
  using DBGBound::DBGBound;
  void Draw() override;
  bool shown = false;
};

class DBGColour final : public DBGBound {
 public:
  using DBGBound::DBGBound;
  void Draw() override;
};

class DBGDropDown final : public DBGBound {
 public:
  DBGDropDown(const char* label, DbgRef* r) : DBGBound(label, r) {}
  ~DBGDropDown() override;
  void Draw() override;
  // The entry the value selects (0 when none matches or it does not read).
  int CurrentEntry(const RValue* value, bool readable) const;

  std::vector<std::string> labels;
  std::vector<int64_t> numbers;  // text form
  std::vector<RValue> values;    // value form (own copies)
  bool valueForm = false;
};
// Splits "a,b:10,c" into labels and numbers (a = 0, b = 10, c = 11).
void DbgDropDown_ParseEntries(const char* text, std::vector<std::string>* labels, std::vector<int64_t>* numbers);

class DBGSlider : public DBGBound {
 public:
  DBGSlider(const char* label, DbgRef* r, double lo, double hi, double st)
      : DBGBound(label, r), minimum(lo), maximum(hi), step(st) {}
  void Draw() override;
  double minimum, maximum, step;
};

class DBGSliderInt final : public DBGSlider {
 public:
  using DBGSlider::DBGSlider;
  void Draw() override;
};

class DBGText final : public DBGBound {
 public:
  DBGText(const char* label, DbgRef* r) : DBGBound(label, r) {
    fullWidth = 1;
    saved = false;
  }
  void Draw() override;
};

class DBGTextInput final : public DBGBound {
 public:
  DBGTextInput(const char* label, DbgRef* r, int32_t k) : DBGBound(label, r), kind(k) {}
  void Draw() override;
  char buffer[1024] = {};
  int32_t kind;  // 1 text, 2 integer, 3 real
};

class DBGTextSeparator final : public DBGBound {
 public:
  DBGTextSeparator(const char* label, DbgRef* r, float a) : DBGBound(label, r), align(a) {
    fullWidth = 1;
    saved = false;
  }
  void Draw() override;
  float align;
};

class DBGWatch final : public DBGBound {
 public:
  DBGWatch(const char* label, DbgRef* r) : DBGBound(label, r) { saved = false; }
  void Draw() override;
};

class DBGSameLine final : public DBGControl {
 public:
  DBGSameLine() { fullWidth = 1; }
  void Draw() override;
};

// The value's text as controls show it ("Unable to evaluate" when it does not
// read; "unset" for an unset value in text fields).
std::string DebugOverlay_ValueText(const DbgRef* ref);

// Factories: null for a reference id outside the table (text and separator
// accept one and bind nothing).
DBGControl* DbgButton_Create(const char* label, int32_t refId, int32_t w, int32_t h);
DBGControl* DbgCheckBox_Create(const char* label, int32_t refId);
DBGControl* DbgColour_Create(const char* label, int32_t refId);
DBGControl* DbgWatch_Create(const char* label, int32_t refId);
DBGControl* DbgDropDown_CreateFromText(const char* label, int32_t refId, const char* entries);
DBGControl* DbgDropDown_CreateFromValues(const char* label, int32_t refId, int32_t count, const char* const* labels,
                                         const RValue* values);
DBGControl* DbgSlider_Create(const char* label, int32_t refId, double lo, double hi, double step);
DBGControl* DbgSliderInt_Create(const char* label, int32_t refId, double lo, double hi, double step);
DBGControl* DbgText_Create(const char* label, int32_t refId);
DBGControl* DbgTextSeparator_Create(const char* label, int32_t refId, int32_t alignKind);
DBGControl* DbgTextInput_Create(const char* label, int32_t refId, const char* kindText);
DBGControl* DbgSameLine_Create();

// A sprite frame of a debug sprite control: the value wrapped into [0, count),
// negative values too (0 when there are no frames).
int32_t DbgSprite_WrapFrame(int64_t frame, int32_t count);

class DBGSprite : public DBGBound {
 public:
  DBGSprite(const char* label, DbgRef* sprite, DbgRef* frame, int32_t w, int32_t h)
      : DBGBound(label, sprite), frameRef(frame), width(w), height(h) {}
  void Draw() override;
  void SaveSetting(json_object* settings) override;
  void LoadSetting(const char* name, json_object* value) override;
  DbgRef* frameRef;
  int32_t width, height;
};

class DBGSpriteButton final : public DBGSprite {
 public:
  DBGSpriteButton(DbgRef* function, DbgRef* sprite, DbgRef* frame, int32_t w, int32_t h)
      : DBGSprite(nullptr, sprite, frame, w, h), functionRef(function) {
    char id[40];
    std::snprintf(id, sizeof id, "#%p", static_cast<void*>(this));
    label = id;
  }
  void Draw() override;
  DbgRef* functionRef;
  int32_t left = 0, top = 0, partWidth = 0, partHeight = 0;
  uint32_t background = 0xFF000000u, tint = 0xFFFFFFFFu;
};

DBGControl* DbgSprite_Create(const char* label, int32_t spriteRefId, int32_t frameRefId, int32_t w, int32_t h);
DBGControl* DbgSpriteButton_Create(int32_t functionRefId, int32_t spriteRefId, int32_t frameRefId, int32_t w,
                                   int32_t h, int32_t left, int32_t top, int32_t partW, int32_t partH,
                                   uint32_t background, uint32_t tint);
