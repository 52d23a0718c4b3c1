// Debug controls: drawing, write-back, saved settings and factories.
#include "debug/overlay/overlay_controls.h"

#include <imgui.h>
#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/method.h"
#include "core/value_compare.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/runner_state.h"
#include "corelib/math_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "io/json.h"

namespace {

// Draws debug widgets for program values reached through DbgRef and keeps the values themselves in
// the program. A typical Draw reads the reference afresh, hands a temporary to a widget call, and
// writes back only when that call reports a change and the read had worked. The factories turn
// reference ids into controls and pass them to the view owner through Place. SaveSetting and
// LoadSetting carry the same values to and from JSON under the reference's name. Most input goes
// through g_widgets, so swapping that pointer replaces the user; the sprite button calls ImGui
// directly.
OverlayWidgets g_libraryWidgets;
// Stays non-null, because the setter swaps null for the library object; DebugOverlay_Widgets
// dereferences it unchecked. The pointer is not owned, so an installed object must stay alive
// until it is replaced.
OverlayWidgets* g_widgets = &g_libraryWidgets;

// A value read through a reference, freed on scope exit.
struct ReadValue {
  // The member initialisers run before this body, so value is already zeroed when the read fills
  // it and can be freed even after a failed read.
  explicit ReadValue(const DbgRef* ref) { ok = DbgRef_Read(ref, &value); }
  ~ReadValue() { RValue_Free(&value); }
  // A copy would free the same value a second time in its destructor.
  ReadValue(const ReadValue&) = delete;
  ReadValue& operator=(const ReadValue&) = delete;
  RValue value{};
  bool ok = false;
};

std::string Text(const RValue* v) {
  TextBuilder b;
  RValue_AppendText(v, &b);
  // The length is passed on, so the text may hold zero bytes; a builder with no data gives an
  // empty string.
  return b.data != nullptr ? std::string(b.data, size_t(b.length)) : std::string();
}

// Sliders and number-form drop-downs write through here, so they hand over a real whatever kind
// the value had before.
void WriteReal(const DbgRef* ref, double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  DbgRef_Write(ref, &v);
}

DbgRef* RefOf(int32_t refId) { return DbgRef_Get(refId); }

// The control goes to the view owner at once, so a factory must finish filling its fields before
// calling this.
DBGControl* Place(DBGControl* c) {
  DebugOverlay_ViewOwner()->AddControl(c);
  DebugOverlay_ShowDebugView();
  return c;
}

// Our separator with a caption, aligned within the line (0 left, 1 right).
void SeparatorText(const char* text, float align) {
  const ImVec2 size = ImGui::CalcTextSize(text);
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // With 200 free, text 50 wide and align 0.5, the text starts 75 in. Text wider than the line
  // gives a negative slack, which is held at 0 so it starts at the left edge.
  const float textX = pos.x + std::max(0.0f, (width - size.x) * align);
  const float midY = pos.y + size.y * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Separator);
  // Leaves a gap of 4 between line and text, and skips a side with no room for a line, such as the
  // left one at align 0.
  if (textX - 4.0f > pos.x) dl->AddLine(ImVec2(pos.x, midY), ImVec2(textX - 4.0f, midY), colour);
  if (textX + size.x + 4.0f < pos.x + width)
    dl->AddLine(ImVec2(textX + size.x + 4.0f, midY), ImVec2(pos.x + width, midY), colour);
  // Draw-list lines do not move the layout cursor, so it is placed here and the text call then
  // advances the layout.
  ImGui::SetCursorScreenPos(ImVec2(textX, pos.y));
  ImGui::TextUnformatted(text);
}

// A number's text made safe to stand as a widget's display format.
std::string AsFormat(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    out += *p;
    // ImGui runs the format through printf rules, where a lone percent sign would start a
    // conversion: "50%" becomes "50%%" and shows as "50%".
    if (*p == '%') out += '%';
  }
  return out;
}

double ToDouble(const RValue* v) { return RValue_ToReal(v); }

}  // namespace

// ---------------------------------------------------------------- widgets

bool OverlayWidgets::Button(const char* label, float w, float h) { return ImGui::Button(label, ImVec2(w, h)); }
bool OverlayWidgets::Checkbox(const char* id, bool* value) { return ImGui::Checkbox(id, value); }
bool OverlayWidgets::ColorEdit3(const char* id, float rgb[3]) { return ImGui::ColorEdit3(id, rgb); }
bool OverlayWidgets::Combo(const char* id, int* current, const std::vector<const char*>& labels) {
  // The last argument limits the open list to about four items in height; longer lists scroll.
  return ImGui::Combo(id, current, labels.data(), int(labels.size()), 4);
}
bool OverlayWidgets::SliderInt(const char* id, int* value, int lo, int hi, const char* format) {
  return ImGui::SliderInt(id, value, lo, hi, format);
}
bool OverlayWidgets::SliderFloat(const char* id, float* value, float lo, float hi, const char* format) {
  return ImGui::SliderFloat(id, value, lo, hi, format);
}
bool OverlayWidgets::InputText(const char* id, char* buffer, size_t size) {
  return ImGui::InputText(id, buffer, size);
}

OverlayWidgets& DebugOverlay_Widgets() { return *g_widgets; }
void DebugOverlay_SetWidgets(OverlayWidgets* widgets) { g_widgets = widgets != nullptr ? widgets : &g_libraryWidgets; }

std::string DebugOverlay_ValueText(const DbgRef* ref) {
  ReadValue v(ref);
  // A null reference fails the read as well and gives this same text.
  if (!v.ok) return "Unable to evaluate";
  return Text(&v.value);
}

// ---------------------------------------------------------------- base

DBGBound::DBGBound(const char* text, DbgRef* r) : ref(r) {
  // Only a null label falls back to the reference's name; an empty one is kept, which allows a row
  // without a caption.
  if (text != nullptr) label = text;
  else if (r != nullptr) label = r->name;
}

// ImGui hides what follows "##" but still hashes it, so rows with equal labels get distinct ids.
// The address does not change during the control's life, which lets ImGui follow a drag from frame
// to frame.
std::string DBGBound::WidgetId() const {
  char id[40];
  std::snprintf(id, sizeof id, "##%p", static_cast<const void*>(this));
  return id;
}

// Needs a two-column layout to be open. Each BeginRow must be matched by an EndRow, even when the
// widget is left out, or the following rows land in the wrong column.
void DBGBound::BeginRow() const {
  ImGui::TextUnformatted(label.c_str());
  ImGui::NextColumn();
}
void DBGBound::EndRow() const { ImGui::NextColumn(); }

void DBGBound::SaveSetting(json_object* settings) {
  if (!saved || ref == nullptr) return;
  ReadValue v(ref);
  if (!v.ok) return;
  // The reference name is the key, so a later control bound to the same name replaces the entry.
  // The JSON object takes ownership of the new value.
  json_object_object_add(settings, ref->name.c_str(), Json_FromRValue("", &v.value));
}

void DBGBound::LoadSetting(const char* name, json_object* value) {
  // A name that is not exactly this reference's is ignored, so one name and value pair can be
  // offered to several controls in turn.
  if (!saved || ref == nullptr || name == nullptr || ref->name != name) return;
  RValue v{};
  Json_ToRValue(&v, "", value);
  DbgRef_Write(ref, &v);
  // The converted value belongs to this function and is released after the write; the JSON value
  // stays with the caller.
  RValue_Free(&v);
}

// ---------------------------------------------------------------- kinds

void DBGButton::Draw() {
  if (ref == nullptr) return;
  ReadValue v(ref);
  // Tested on every draw, so the button greys out as soon as the value stops being callable.
  const bool callable = v.ok && Method_IsCallable(&v.value);
  ImGui::BeginDisabled(!callable);
  // Installed widgets may report a press despite ImGui's disabled state, hence the second test;
  // the other kinds repeat v.ok for the same reason. The null argument text makes
  // DebugOverlay_QueueCall pass a real 0.
  if (DebugOverlay_Widgets().Button(label.c_str(), float(width), float(height)) && callable)
    DebugOverlay_QueueCall(&v.value, nullptr);
  ImGui::EndDisabled();
}

void DBGCheckBox::Draw() {
  BeginRow();
  ReadValue v(ref);
  // Overwritten from the value on each draw, so changes made by the program show up; an unreadable
  // value shows as an unticked, disabled box.
  shown = v.ok && RValue_ToBool(&v.value);
  ImGui::BeginDisabled(!v.ok);
  if (DebugOverlay_Widgets().Checkbox(WidgetId().c_str(), &shown) && v.ok) {
    RValue b{};
    RValue_FromBool(&b, shown);
    DbgRef_Write(ref, &b);
  }
  ImGui::EndDisabled();
  EndRow();
}

void DBGColour::Draw() {
  BeginRow();
  ReadValue v(ref);
  // An unreadable value shows as white. Red sits in the low byte: 0x00FF8000 splits into red 0,
  // green 128 and blue 255.
  const uint32_t packed = v.ok ? uint32_t(RValue_ToInt32(&v.value)) : 0xFFFFFFFFu;
  float rgb[3] = {float(packed & 0xFF) / 255.0f, float((packed >> 8) & 0xFF) / 255.0f,
                  float((packed >> 16) & 0xFF) / 255.0f};
  ImGui::BeginDisabled(!v.ok);
  if (DebugOverlay_Widgets().ColorEdit3(WidgetId().c_str(), rgb) && v.ok) {
    // The editor handles three channels only, so alpha is carried over from the value just read
    // instead of being lost.
    const int64_t alpha = (packed >> 24) & 0xFF;
    // Converts by cutting, not rounding: 0.5 gives 127.5 and so 127. The 64-bit type keeps alpha
    // shifted by 24 from reaching a sign bit, so the packed result is never negative.
    const int64_t r = int64_t(rgb[0] * 255.0f) & 0xFF, g = int64_t(rgb[1] * 255.0f) & 0xFF,
                  b = int64_t(rgb[2] * 255.0f) & 0xFF;
    RValue out{};
    RValue_FromInt64(&out, alpha << 24 | b << 16 | g << 8 | r);
    DbgRef_Write(ref, &out);
  }
  ImGui::EndDisabled();
  EndRow();
}

DBGDropDown::~DBGDropDown() {
  // The vector does not free what its RValues hold; these are the copies made by
  // DbgDropDown_CreateFromValues.
  for (RValue& v : values) RValue_Free(&v);
}

int DBGDropDown::CurrentEntry(const RValue* value, bool readable) const {
  // Falling back to entry 0 affects only what is shown; nothing is written until the user picks an
  // entry.
  if (!readable) return 0;
  if (valueForm) {
    // The first match wins, so of two equal values the earlier entry is shown.
    for (size_t i = 0; i < values.size(); ++i)
      if (RValue_Compare(value, &values[i], g_MathEpsilon, false) == 0) return int(i);
    return 0;
  }
  // Number entries must match exactly: with entries 0, 1 and 2, a value of 1.5 matches none and
  // shows the first.
  const double d = ToDouble(value);
  for (size_t i = 0; i < numbers.size(); ++i)
    if (double(numbers[i]) == d) return int(i);
  return 0;
}

void DBGDropDown::Draw() {
  BeginRow();
  ReadValue v(ref);
  int current = CurrentEntry(&v.value, v.ok);
  // Holds pointers into labels, so it is rebuilt for each draw and labels must not change before
  // the combo call returns.
  std::vector<const char*> texts;
  for (const std::string& l : labels) texts.push_back(l.c_str());
  ImGui::BeginDisabled(!v.ok);
  // The range check also covers an empty list, where current is 0 but there is no entry to index.
  if (DebugOverlay_Widgets().Combo(WidgetId().c_str(), &current, texts) && v.ok && current >= 0 &&
      current < int(texts.size())) {
    if (valueForm) DbgRef_Write(ref, &values[size_t(current)]);
    else WriteReal(ref, double(numbers[size_t(current)]));
  }
  ImGui::EndDisabled();
  EndRow();
}

void DbgDropDown_ParseEntries(const char* text, std::vector<std::string>* labels, std::vector<int64_t>* numbers) {
  // Null text adds no entries at all, while a trailing comma adds an entry with an empty label.
  if (text == nullptr) return;
  // The number for the next entry that carries none of its own; it continues from the last number
  // used, so "x:-2,y" gives -2 and -1.
  int64_t next = 0;
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ',');
    std::string entry = end != nullptr ? std::string(p, size_t(end - p)) : std::string(p);
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      // Splits at the first colon. Text after it that does not start with a number counts as 0.
      next = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    // Both lists grow together, since Draw uses one index for the two. Spaces around a label are
    // kept.
    labels->push_back(entry);
    numbers->push_back(next);
    ++next;
    if (end == nullptr) break;
    p = end + 1;
  }
}

void DBGSlider::Draw() {
  BeginRow();
  ReadValue v(ref);
  const double value = v.ok ? ToDouble(&v.value) : 0.0;
  ImGui::BeginDisabled(!v.ok);
  // A step of 0 would divide by zero: it slides continuously like a negative one.
  if (step > 0.0) {
    // The slider moves a step count while the user should see the value, so the value's own text
    // serves as the format and the count is not printed.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    // Cuts down to a whole step: from 1 to 2 by 0.25, a value of 1.6 sits at step 2 of 4, and
    // picking step 3 writes 1.75.
    int steps = int((value - minimum) / step);
    // A leftover part of a step is dropped: from 0 to 1 by 0.3 there are 3 steps, so the highest
    // value offered is 0.9.
    const int top = int((maximum - minimum) / step);
    // The result passes through float before it is written, so both slider branches store values
    // of float precision.
    if (DebugOverlay_Widgets().SliderInt(WidgetId().c_str(), &steps, 0, top, AsFormat(text).c_str()) && v.ok)
      WriteReal(ref, double(float(double(steps) * step + minimum)));
  } else {
    float f = float(value);
    if (DebugOverlay_Widgets().SliderFloat(WidgetId().c_str(), &f, float(minimum), float(maximum), "%.3f") && v.ok)
      WriteReal(ref, double(f));
  }
  ImGui::EndDisabled();
  EndRow();
}

void DBGSliderInt::Draw() {
  BeginRow();
  ReadValue v(ref);
  const int value = v.ok ? RValue_ToInt32(&v.value) : 0;
  ImGui::BeginDisabled(!v.ok);
  if (step > 0.0) {
    // Digits and a minus sign are all this can hold, so it needs no AsFormat before serving as a
    // format.
    char text[32];
    std::snprintf(text, sizeof text, "%d", value);
    // From 10 to 20 by 3, a value of 14 sits at step 1 of 3, and picking step 2 writes 16.
    int steps = int((double(value) - minimum) / step);
    const int top = int((maximum - minimum) / step);
    if (DebugOverlay_Widgets().SliderInt(WidgetId().c_str(), &steps, 0, top, text) && v.ok)
      WriteReal(ref, minimum + double(int64_t(double(steps) * step)));
  } else {
    int i = value;
    // The casts rely on DbgSliderInt_Create, which keeps both bounds within the 32-bit range.
    if (DebugOverlay_Widgets().SliderInt(WidgetId().c_str(), &i, int(minimum), int(maximum), "%d") && v.ok)
      WriteReal(ref, double(i));
  }
  ImGui::EndDisabled();
  EndRow();
}

void DBGText::Draw() {
  // A bound reference takes precedence; the label is shown only when there is none.
  const std::string text = ref != nullptr ? DebugOverlay_ValueText(ref) : label;
  ImGui::TextUnformatted(text.c_str());
}

void DBGTextInput::Draw() {
  BeginRow();
  ReadValue v(ref);
  const std::string text = !v.ok ? std::string("Unable to evaluate")
                           : v.value.kind == kValueUnset ? std::string("unset")
                                                         : Text(&v.value);
  // Refilled on each draw to follow the value; while the field is being edited, ImGui works on its
  // own copy and updates the buffer on a change. The buffer holds at most 1023 bytes of text.
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  ImGui::BeginDisabled(!v.ok);
  // Reports each edit and does not wait for Enter, so the value is written while the user is still
  // typing.
  if (DebugOverlay_Widgets().InputText(WidgetId().c_str(), buffer, sizeof buffer) && v.ok) {
    RValue out{};
    bool failed = false;
    if (kind == 2) RValue_FromInt64(&out, String_ParseInt64(buffer, false, &failed));
    else if (kind == 3) RValue_FromReal(&out, String_ParseFloat(buffer, false, &failed));
    else RValue_CreateString(&out, buffer);
    DbgRef_Write(ref, &out);
    RValue_Free(&out);
  }
  ImGui::EndDisabled();
  EndRow();
}

void DBGTextSeparator::Draw() {
  const std::string text = ref != nullptr ? DebugOverlay_ValueText(ref) : label;
  SeparatorText(text.c_str(), align);
}

void DBGWatch::Draw() {
  BeginRow();
  const std::string text = DebugOverlay_ValueText(ref);
  ImGui::TextUnformatted(text.c_str());
  EndRow();
}

void DBGSameLine::Draw() { ImGui::SameLine(); }

// ---------------------------------------------------------------- factories

DBGControl* DbgButton_Create(const char* label, int32_t refId, int32_t w, int32_t h) {
  // An id that finds no reference creates no control and leaves the view as it was, here and in
  // the other factories with this check.
  DbgRef* r = RefOf(refId);
  return r != nullptr ? Place(new DBGButton(label, r, w, h)) : nullptr;
}
DBGControl* DbgCheckBox_Create(const char* label, int32_t refId) {
  DbgRef* r = RefOf(refId);
  return r != nullptr ? Place(new DBGCheckBox(label, r)) : nullptr;
}
DBGControl* DbgColour_Create(const char* label, int32_t refId) {
  DbgRef* r = RefOf(refId);
  return r != nullptr ? Place(new DBGColour(label, r)) : nullptr;
}
DBGControl* DbgWatch_Create(const char* label, int32_t refId) {
  DbgRef* r = RefOf(refId);
  return r != nullptr ? Place(new DBGWatch(label, r)) : nullptr;
}
DBGControl* DbgDropDown_CreateFromText(const char* label, int32_t refId, const char* entries) {
  DbgRef* r = RefOf(refId);
  if (r == nullptr) return nullptr;
  auto* d = new DBGDropDown(label, r);
  DbgDropDown_ParseEntries(entries, &d->labels, &d->numbers);
  return Place(d);
}
DBGControl* DbgDropDown_CreateFromValues(const char* label, int32_t refId, int32_t count, const char* const* labels,
                                         const RValue* values) {
  DbgRef* r = RefOf(refId);
  if (r == nullptr) return nullptr;
  auto* d = new DBGDropDown(label, r);
  // Switches both CurrentEntry and Draw from numbers to values.
  d->valueForm = true;
  for (int32_t i = 0; i < count; ++i) {
    // A missing label becomes an empty one instead of being skipped, which keeps labels and values
    // at the same length for the shared index.
    d->labels.push_back(labels != nullptr && labels[i] != nullptr ? labels[i] : "");
    RValue copy{};
    RValue_CopyConstruct(&copy, &values[i]);
    // The list takes over what the copy holds, so it is not freed here but in the destructor.
    d->values.push_back(copy);
  }
  return Place(d);
}
DBGControl* DbgSlider_Create(const char* label, int32_t refId, double lo, double hi, double step) {
  DbgRef* r = RefOf(refId);
  return r != nullptr ? Place(new DBGSlider(label, r, lo, hi, step)) : nullptr;
}
DBGControl* DbgSliderInt_Create(const char* label, int32_t refId, double lo, double hi, double step) {
  DbgRef* r = RefOf(refId);
  if (r == nullptr) return nullptr;
  // Whole numbers within the 32-bit range (a bound beyond it is held at its end).
  auto whole = [](double d) {
    // NaN would pass through the clamp, and casting it to an integer is undefined.
    if (std::isnan(d)) return 0.0;
    // Clamping must come before the cast, which is undefined outside the range: 5e9 becomes
    // 2147483647, and 7.9 becomes 7.
    return double(int32_t(std::clamp(d, double(INT32_MIN), double(INT32_MAX))));
  };
  // A step of 0.5 becomes 0 and a negative one is kept; either way DBGSliderInt::Draw moves by
  // ones.
  return Place(new DBGSliderInt(label, r, whole(lo), whole(hi), step < 0 ? step : whole(step)));
}
DBGControl* DbgText_Create(const char* label, int32_t refId) { return Place(new DBGText(label, RefOf(refId))); }
DBGControl* DbgTextSeparator_Create(const char* label, int32_t refId, int32_t alignKind) {
  // 1 centres the caption, 2 puts it at the right, and other numbers leave it at the left.
  const float align = alignKind == 1 ? 0.5f : alignKind == 2 ? 1.0f : 0.0f;
  return Place(new DBGTextSeparator(label, RefOf(refId), align));
}
DBGControl* DbgTextInput_Create(const char* label, int32_t refId, const char* kindText) {
  DbgRef* r = RefOf(refId);
  if (r == nullptr) return nullptr;
  // Only the first character counts: "int" gives kind 2, "real" gives 3, and "string" or null
  // gives 1.
  const char k = kindText != nullptr ? kindText[0] : 's';
  const int32_t kind = (k == 'd' || k == 'i') ? 2 : (k == 'f' || k == 'g' || k == 'r') ? 3 : 1;
  return Place(new DBGTextInput(label, r, kind));
}
DBGControl* DbgSameLine_Create() { return Place(new DBGSameLine()); }

// ---------------------------------------------------------------- sprites

int32_t DbgSprite_WrapFrame(int64_t frame, int32_t count) {
  if (count <= 0) return 0;
  // C++ remainders keep the sign, hence the added count: with 8 frames, -1 becomes 7 and 10
  // becomes 2. Wrapping in 64 bits before the cast keeps large values correct.
  return int32_t(((frame % count) + count) % count);
}

namespace {

// The sprite, frame entry and texture a pair of references names; false when
// either does not read or the sprite has no usable frame.
struct SpriteFrame {
  // These pointers are borrowed for one draw, and the fields are complete only when
  // ResolveSpriteFrame returned true.
  const CSprite* sprite = nullptr;
  const TPE* tpe = nullptr;
  TextureEntry* texture = nullptr;
  int32_t frame = 0;
};
bool ResolveSpriteFrame(const DbgRef* spriteRef, const DbgRef* frameRef, SpriteFrame* out) {
  ReadValue s(spriteRef), f(frameRef);
  if (!s.ok || !f.ok) return false;
  const CSprite* sprite = Sprite_Get(RValue_ToInt32(&s.value));
  // The frame count must be known to be positive before the frame is wrapped and looked up.
  if (sprite == nullptr || sprite->m_numFrames <= 0 || !sprite->HasTPEs()) return false;
  out->sprite = sprite;
  out->frame = DbgSprite_WrapFrame(RValue_ToInt64(&f.value), sprite->m_numFrames);
  out->tpe = sprite->FrameTPE(out->frame);
  // Both Draw methods divide by CropWidth, so an empty crop is refused here.
  if (out->tpe == nullptr || out->tpe->CropWidth <= 0 || out->tpe->CropHeight <= 0) return false;
  out->texture = GR_Texture_Exists(out->tpe->tp);
  return out->texture != nullptr && out->texture->texture != nullptr;
}

}  // namespace

void DBGSprite::Draw() {
  BeginRow();
  SpriteFrame sf;
  // On failure the row keeps its label and an empty widget column; EndRow still runs.
  if (ResolveSpriteFrame(ref, frameRef, &sf)) {
    ImGui::Text("%s - frame %d/%d", sf.sprite->m_name != nullptr ? sf.sprite->m_name : "", sf.frame,
                sf.sprite->m_numFrames);
    const TPE& e = *sf.tpe;
    const float w = width > 0 ? float(width) : float(e.CropWidth);
    // Without a height the crop's proportions are kept: a 64 by 32 crop drawn 128 wide becomes 64
    // high.
    const float h = height > 0 ? float(height) : float(int(float(e.CropHeight) * w / float(e.CropWidth)));
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(start.x + e.xoffset, start.y + e.yoffset));
    // The factors turn texel positions into the 0 to 1 range ImGui expects: x 128 on a texture
    // 1024 wide gives 0.125.
    const float ru = sf.texture->recipWidth, rv = sf.texture->recipHeight;
    ImGui::Image(static_cast<ImTextureID>(sf.texture->texture), ImVec2(w, h), ImVec2(e.x * ru, e.y * rv),
                 ImVec2((e.x + e.CropWidth) * ru, (e.y + e.CropHeight) * rv));
    // Continues from the saved start plus the size, so the frame's offset does not shift what
    // follows.
    ImGui::SetCursorPos(ImVec2(start.x + w, start.y + h));
  }
  EndRow();
}

void DBGSprite::SaveSetting(json_object* settings) {
  DBGBound::SaveSetting(settings);
  if (frameRef == nullptr) return;
  ReadValue v(frameRef);
  if (v.ok) json_object_object_add(settings, frameRef->name.c_str(), Json_FromRValue("", &v.value));
}

void DBGSprite::LoadSetting(const char* name, json_object* value) {
  // No early return follows, because one name can match both the sprite reference and the frame
  // reference.
  DBGBound::LoadSetting(name, value);
  if (frameRef == nullptr || name == nullptr || frameRef->name != name) return;
  RValue v{};
  Json_ToRValue(&v, "", value);
  DbgRef_Write(frameRef, &v);
  RValue_Free(&v);
}

void DBGSpriteButton::Draw() {
  ReadValue fn(functionRef);
  // Draws nothing without a callable function, whereas DBGButton stays visible but disabled.
  if (!fn.ok || !Method_IsCallable(&fn.value)) return;
  SpriteFrame sf;
  if (!ResolveSpriteFrame(ref, frameRef, &sf)) return;
  const TPE& e = *sf.tpe;
  const int W = e.CropWidth, H = e.CropHeight;
  const int dw = width >= 1 ? width : W;
  const int dh = height > 0 ? height : int(float(H) * float(dw) / float(W));
  // A left edge beyond the crop falls back to 0, as does a negative one; the top edge follows the
  // same rule.
  const int l = left > W ? 0 : std::max(0, left);
  const int t = top > H ? 0 : std::max(0, top);
  int pw = partWidth >= 1 ? partWidth : W;
  // Trims the part to the crop so no neighbouring texels show: with W 64, l 48 and a part 32 wide,
  // 16 remain.
  if (l + pw > W) pw = W - l;
  int ph = partHeight >= 1 ? partHeight : H;
  if (t + ph > H) ph = H - t;
  const ImVec2 start = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(start.x + e.xoffset + l, start.y + e.yoffset + t));
  const float ru = sf.texture->recipWidth, rv = sf.texture->recipHeight;
  // This form of ImageButton takes its id from the texture, so buttons sharing a texture would
  // clash without the label, which the constructor builds from the control's address.
  ImGui::PushID(label.c_str());
  const bool pressed = ImGui::ImageButton(
      static_cast<ImTextureID>(sf.texture->texture), ImVec2(float(dw), float(dh)),
      ImVec2((e.x + l) * ru, (e.y + t) * rv), ImVec2((e.x + l + pw) * ru, (e.y + t + ph) * rv), -1,
      ImGui::ColorConvertU32ToFloat4(background), ImGui::ColorConvertU32ToFloat4(tint));
  ImGui::PopID();
  if (pressed) DebugOverlay_QueueCall(&fn.value, nullptr);
  ImGui::SetCursorPos(ImVec2(start.x + float(dw), start.y + float(dh)));
}

DBGControl* DbgSprite_Create(const char* label, int32_t spriteRefId, int32_t frameRefId, int32_t w, int32_t h) {
  DbgRef* s = RefOf(spriteRefId);
  DbgRef* f = RefOf(frameRefId);
  if (s == nullptr || f == nullptr) return nullptr;
  return Place(new DBGSprite(label, s, f, w, h));
}

DBGControl* DbgSpriteButton_Create(int32_t functionRefId, int32_t spriteRefId, int32_t frameRefId, int32_t w,
                                   int32_t h, int32_t left, int32_t top, int32_t partW, int32_t partH,
                                   uint32_t background, uint32_t tint) {
  DbgRef* fn = RefOf(functionRefId);
  DbgRef* s = RefOf(spriteRefId);
  DbgRef* f = RefOf(frameRefId);
  if (fn == nullptr || s == nullptr || f == nullptr) return nullptr;
  auto* b = new DBGSpriteButton(fn, s, f, w, h);
  // Stored unchecked, because Draw fits them to the crop of whichever frame is current.
  b->left = left;
  b->top = top;
  b->partWidth = partW;
  b->partHeight = partH;
  b->background = background;
  b->tint = tint;
  return Place(b);
}
