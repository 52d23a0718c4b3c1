// Debug views, sections and controls. A view is a window of its own on the
// overlay, holding sections (collapsible headers with Copy and Paste), each
// holding controls bound to debug references. One object, the overlay's
// "DebugView" window, owns the list of views and the current view and section
// into which new controls go. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "debug/overlay/overlay.h"

struct json_object;
struct DbgRef;

// The base of every control, section and view: a node of a doubly linked list.
class DBGControl {
 public:
  DBGControl();
  DBGControl(const DBGControl&) = delete;
  DBGControl& operator=(const DBGControl&) = delete;
  virtual ~DBGControl() = default;
  virtual void Draw() {}
  virtual void SaveSetting(json_object* /*settings*/) {}
  virtual void LoadSetting(const char* /*name*/, json_object* /*value*/) {}

  DBGControl* next = nullptr;
  DBGControl* prev = nullptr;
  int32_t fullWidth = 0;
  uint32_t id = 0;
};
// The one id counter shared by controls, sections, views and history entries.
uint32_t DebugOverlay_NextControlId();

class DBGView;

class DBGSection final : public DBGControl {
 public:
  DBGSection(const char* name, bool open);
  ~DBGSection() override;
  void Draw() override;
  void Append(DBGControl* c);
  // Copy and Paste of the section's values as a JSON object's text.
  std::string CopyText();
  void PasteText(const char* text);

  std::string name;
  DBGControl* first = nullptr;
  DBGControl* last = nullptr;
  DBGView* view = nullptr;
  bool open = true;
};

class DBGView final : public DBGControl {
 public:
  DBGView(const char* name, bool visible, int32_t x, int32_t y, int32_t w, int32_t h);
  ~DBGView() override;
  void Draw() override;
  void AddSection(DBGSection* s);

  std::string name;
  bool visible = true;
  bool collapsed = false;
  int32_t x = -1, y = -1, width = 500, height = 400;
  DBGSection* first = nullptr;
  DBGSection* last = nullptr;
  DBGSection* current = nullptr;
};

// The overlay's "DebugView" window and the view list it owns.
class VDDebugViewControl final : public VDDebugWindowBase {
 public:
  VDDebugViewControl();
  ~VDDebugViewControl() override;
  void Draw() override;
  // Appends a control to the current section of the current view, making a
  // "Default" view and section when missing.
  void AddControl(DBGControl* c);
  DBGView* CurrentViewOrDefault();

  DBGView* first = nullptr;
  DBGView* last = nullptr;
  DBGView* current = nullptr;
};

// The one view owner (made with the window list, or on first use).
VDDebugViewControl* DebugOverlay_ViewOwner();
void DebugOverlay_ViewsMenu();
void DebugOverlay_ResetViews();

DBGView* DbgView_Create(const char* name, bool visible, int32_t x, int32_t y, int32_t w, int32_t h);
DBGSection* DbgSection_Create(const char* name, bool open);
bool DbgView_Delete(const void* view);
bool DbgSection_Delete(const void* section);
bool DbgControl_Delete(const void* control);
bool DbgView_Exists(const void* view);
bool DbgSection_Exists(const void* section);
bool DbgControl_Exists(const void* control);
bool DbgView_SetCurrent(const void* view);
bool DbgSection_SetCurrent(const void* section);
