// Debug views and sections: the list operations, drawing, Copy and Paste.
#include "debug/overlay/overlay_views.h"

#include <imgui.h>
#include <json-c/json.h>

#include <cstdio>

#include "platform/window/window.h"

namespace {

// Keeps the overlay's views in a tree of linked lists: one owner holds views, a view holds
// sections, a section holds controls, and each level deletes the level below it. New sections and
// controls go to the current view and section, which are made on demand. The operations at the end
// take raw pointers and look them up in the tree before using them, so a handle already deleted is
// refused by address alone. Drawing walks the same lists from top to bottom, and Copy and Paste
// pass one JSON object through a section's controls.
uint32_t g_nextId = 0;
VDDebugViewControl* g_owner = nullptr;
// The owner made before the window list exists (a control created before the
// first frame) is adopted by the list later.
bool g_ownerAdopted = false;

// Unlinks `node` from a doubly linked list given by its ends.
template <typename T>
void Unlink(T*& first, T*& last, DBGControl* node) {
  // A node without a neighbour on one side is an end of the list, so the list's own end pointer
  // moves instead. A sole node takes both else branches and leaves first and last null. The node
  // itself is not freed; the callers delete it afterwards.
  if (node->prev != nullptr) node->prev->next = node->next;
  else first = static_cast<T*>(node->next);
  if (node->next != nullptr) node->next->prev = node->prev;
  else last = static_cast<T*>(node->prev);
  node->next = node->prev = nullptr;
}

// Overwrites both links of the node, so it must not be in another list at the time. The list owns
// the node from here on.
template <typename T>
void Append(T*& first, T*& last, T* node) {
  node->prev = last;
  node->next = nullptr;
  if (last != nullptr) last->next = node;
  else first = node;
  last = node;
}

// Compares addresses and never reads through p, so null or a pointer to a deleted section just
// finds nothing. viewOut is written on success only.
DBGSection* FindSection(const void* p, DBGView** viewOut) {
  VDDebugViewControl* o = g_owner;
  if (o == nullptr) return nullptr;
  for (DBGView* v = o->first; v != nullptr; v = static_cast<DBGView*>(v->next))
    for (DBGSection* s = v->first; s != nullptr; s = static_cast<DBGSection*>(s->next))
      if (s == p) {
        if (viewOut != nullptr) *viewOut = v;
        return s;
      }
  return nullptr;
}

DBGView* FindView(const void* p) {
  if (g_owner == nullptr) return nullptr;
  for (DBGView* v = g_owner->first; v != nullptr; v = static_cast<DBGView*>(v->next))
    if (v == p) return v;
  return nullptr;
}

}  // namespace

uint32_t DebugOverlay_NextControlId() { return g_nextId++; }

DBGControl::DBGControl() : id(DebugOverlay_NextControlId()) {}

// ---------------------------------------------------------------- section

DBGSection::DBGSection(const char* label, bool isOpen) : name(label != nullptr ? label : ""), open(isOpen) {}

// The successor is read before the delete, since the link lives inside the control being freed.
DBGSection::~DBGSection() {
  while (first != nullptr) {
    DBGControl* c = first;
    first = c->next;
    delete c;
  }
}

void DBGSection::Append(DBGControl* c) { ::Append(first, last, c); }

std::string DBGSection::CopyText() {
  json_object* settings = json_object_new_object();
  for (DBGControl* c = first; c != nullptr; c = c->next) c->SaveSetting(settings);
  // json-c owns the returned text and frees it with the object, so it is copied into the string
  // before json_object_put.
  std::string text = json_object_to_json_string_ext(settings, JSON_C_TO_STRING_PRETTY);
  json_object_put(settings);
  return text;
}

// Null text, text that does not parse and JSON other than an object change nothing. Every key is
// offered to every control, and each control's LoadSetting decides whether the name is its own, so
// several controls may take the same key.
void DBGSection::PasteText(const char* text) {
  if (text == nullptr) return;
  json_object* parsed = json_tokener_parse(text);
  if (parsed == nullptr) return;
  if (json_object_is_type(parsed, json_type_object)) {
    json_object_object_foreach(parsed, key, value) {
      for (DBGControl* c = first; c != nullptr; c = c->next) c->LoadSetting(key, value);
    }
  }
  json_object_put(parsed);
}

void DBGSection::Draw() {
  ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_AllowItemOverlap;
  if (open) flags |= ImGuiTreeNodeFlags_DefaultOpen;
  const bool headerOpen = ImGui::CollapsingHeader(name.c_str(), flags);
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Both buttons are 60 wide and start 122 and 60 pixels before the right edge, which leaves a gap
  // of 2 between them. They share the header's line and stay usable while it is closed.
  ImGui::SameLine(right - 122.0f);
  if (ImGui::Button("Copy##foo", ImVec2(60, 20))) Clipboard_SetText(CopyText());
  ImGui::SameLine(right - 60.0f);
  if (ImGui::Button("Paste##foo", ImVec2(60, 20)) && Clipboard_HasText()) PasteText(Clipboard_GetText().c_str());
  if (!headerOpen) return;
  ImGui::Columns(1);
  // Starts at 1 to match the single column set just above, so a leading full-width control causes
  // no column change.
  int32_t previous = 1;
  for (DBGControl* c = first; c != nullptr; c = c->next) {
    ImGui::PushID(int(c->id));
    // Columns change only where fullWidth differs from the control before. For the values 1, 0, 0,
    // 1 the layout goes to two columns at the second control and back to one at the fourth.
    if ((c->fullWidth != 0) != (previous != 0)) ImGui::Columns(c->fullWidth != 0 ? 1 : 2, nullptr, true);
    previous = c->fullWidth;
    c->Draw();
    ImGui::PopID();
  }
  ImGui::Columns(1);
}

// ---------------------------------------------------------------- view

DBGView::DBGView(const char* label, bool isVisible, int32_t px, int32_t py, int32_t w, int32_t h)
    : name(label != nullptr ? label : ""), visible(isVisible), x(px), y(py), width(w), height(h) {}

DBGView::~DBGView() {
  while (first != nullptr) {
    DBGSection* s = first;
    first = static_cast<DBGSection*>(s->next);
    delete s;
  }
}

void DBGView::AddSection(DBGSection* s) {
  ::Append(first, last, s);
  s->view = this;
  current = s;
}

void DBGView::Draw() {
  // A hidden view sets nothing, so no other window inherits its placement.
  if (!visible) return;
  // The pair -1, -1 leaves the placement to ImGui; if just one of them is -1, both are still used
  // as given.
  if (x != -1 || y != -1) ImGui::SetNextWindowPos(ImVec2(float(x), float(y)), ImGuiCond_Once);
  ImGui::SetNextWindowSize(ImVec2(float(width), float(height)), ImGuiCond_Once);
  ImGui::SetNextWindowCollapsed(collapsed, ImGuiCond_Always);
  char title[256];
  // ImGui takes a window's identity from the whole title, so the address after ## keeps two views
  // of the same name apart. Cutting the name at 200 characters leaves room in the buffer for that
  // suffix.
  std::snprintf(title, sizeof title, "%.200s##%p", name.c_str(), static_cast<void*>(this));
  if (ImGui::Begin(title, &visible) && !ImGui::IsWindowCollapsed()) {
    ImGui::BeginChild("##Sections");
    for (DBGSection* s = first; s != nullptr; s = static_cast<DBGSection*>(s->next)) {
      ImGui::PushID(int(s->id));
      s->Draw();
      ImGui::PopID();
    }
    ImGui::EndChild();
  }
  // Read back after Begin, which may have toggled it, because the stored value is forced on the
  // window at the next Draw. End is due even when Begin returned false.
  collapsed = ImGui::IsWindowCollapsed();
  ImGui::End();
}

// ---------------------------------------------------------------- owner

VDDebugViewControl::VDDebugViewControl() : VDDebugWindowBase("DebugView", kOverlayBitDebugView) {}

VDDebugViewControl::~VDDebugViewControl() {
  while (first != nullptr) {
    DBGView* v = first;
    first = static_cast<DBGView*>(v->next);
    delete v;
  }
  // The check matters when the window list deletes an owner after DebugOverlay_ResetViews has
  // already dropped it: a newer owner must not be cleared.
  if (g_owner == this) g_owner = nullptr;
}

void VDDebugViewControl::Draw() {
  for (DBGView* v = first; v != nullptr; v = static_cast<DBGView*>(v->next)) v->Draw();
}

// current is null before the first view and after the last one is deleted, so a new "Default" view
// may appear in either case.
DBGView* VDDebugViewControl::CurrentViewOrDefault() {
  if (current == nullptr) {
    DBGView* v = new DBGView("Default", true, -1, -1, 500, 400);
    Append(first, last, v);
    current = v;
  }
  return current;
}

void VDDebugViewControl::AddControl(DBGControl* c) {
  DBGView* v = CurrentViewOrDefault();
  if (v->current == nullptr) v->AddSection(new DBGSection("Default", true));
  v->current->Append(c);
}

VDDebugViewControl* DebugOverlay_ViewOwner() {
  if (g_owner == nullptr) g_owner = new VDDebugViewControl();
  return g_owner;
}

// The window list takes the owner (made now or earlier by a script).
VDDebugWindowBase* DebugOverlay_AdoptViewOwner() {
  g_ownerAdopted = true;
  return DebugOverlay_ViewOwner();
}

void DebugOverlay_ViewsMenu() {
  if (g_owner == nullptr) return;
  for (DBGView* v = g_owner->first; v != nullptr; v = static_cast<DBGView*>(v->next)) {
    // The address serves as the id, so views of equal name get separate menu items.
    ImGui::PushID(v);
    ImGui::MenuItem(v->name.c_str(), nullptr, &v->visible);
    ImGui::PopID();
  }
}

void DebugOverlay_ResetViews() {
  // An owner in the window list is deleted with the list.
  if (!g_ownerAdopted) delete g_owner;
  g_owner = nullptr;
  g_ownerAdopted = false;
  g_nextId = 0;
}

// ---------------------------------------------------------------- operations

DBGView* DbgView_Create(const char* name, bool visible, int32_t x, int32_t y, int32_t w, int32_t h) {
  VDDebugViewControl* o = DebugOverlay_ViewOwner();
  DBGView* v = new DBGView(name, visible, x, y, w, h);
  Append(o->first, o->last, v);
  o->current = v;
  DebugOverlay_ShowDebugView();
  return v;
}

DBGSection* DbgSection_Create(const char* name, bool open) {
  DBGSection* s = new DBGSection(name, open);
  DebugOverlay_ViewOwner()->CurrentViewOrDefault()->AddSection(s);
  DebugOverlay_ShowDebugView();
  return s;
}

bool DbgView_Delete(const void* p) {
  DBGView* v = FindView(p);
  if (v == nullptr) return false;
  // Must run before Unlink, which clears the links that name the neighbours. The next view is
  // preferred, then the previous one; deleting the sole view leaves null.
  if (g_owner->current == v) g_owner->current = static_cast<DBGView*>(v->next != nullptr ? v->next : v->prev);
  Unlink(g_owner->first, g_owner->last, v);
  delete v;
  return true;
}

bool DbgSection_Delete(const void* p) {
  DBGView* v = nullptr;
  DBGSection* s = FindSection(p, &v);
  if (s == nullptr) return false;
  // Same order as for views: the replacement is picked while the links are still intact.
  if (v->current == s) v->current = static_cast<DBGSection*>(s->next != nullptr ? s->next : s->prev);
  Unlink(v->first, v->last, s);
  delete s;
  return true;
}

bool DbgControl_Delete(const void* p) {
  if (g_owner == nullptr || p == nullptr) return false;
  for (DBGView* v = g_owner->first; v != nullptr; v = static_cast<DBGView*>(v->next))
    for (DBGSection* s = v->first; s != nullptr; s = static_cast<DBGSection*>(s->next))
      for (DBGControl* c = s->first; c != nullptr; c = c->next)
        if (c == p) {
          Unlink(s->first, s->last, c);
          delete c;
          return true;
        }
  return false;
}

bool DbgView_Exists(const void* p) { return FindView(p) != nullptr; }
bool DbgSection_Exists(const void* p) { return FindSection(p, nullptr) != nullptr; }

bool DbgControl_Exists(const void* p) {
  if (g_owner == nullptr || p == nullptr) return false;
  for (DBGView* v = g_owner->first; v != nullptr; v = static_cast<DBGView*>(v->next))
    for (DBGSection* s = v->first; s != nullptr; s = static_cast<DBGSection*>(s->next))
      for (DBGControl* c = s->first; c != nullptr; c = c->next)
        if (c == p) return true;
  return false;
}

bool DbgView_SetCurrent(const void* p) {
  DBGView* v = FindView(p);
  if (v == nullptr) return false;
  g_owner->current = v;
  return true;
}

bool DbgSection_SetCurrent(const void* p) {
  DBGView* v = nullptr;
  DBGSection* s = FindSection(p, &v);
  if (s == nullptr) return false;
  // The view becomes current too; otherwise new controls would still go to the section of another
  // view.
  g_owner->current = v;
  v->current = s;
  return true;
}
