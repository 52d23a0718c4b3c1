// The with-list: appending, clearing and taking instances out in list order.
#include "core/with_list.h"

#include "core/instance.h"

constinit WithListLink g_WithList{&g_WithList, &g_WithList, nullptr};

namespace {

// The list is circular through the head, so unlinking the first or the last
// link moves the head's first or last pointer with it.
void Unlink(WithListLink* link) {
  link->next->previous = link->previous;
  link->previous->next = link->next;
  link->Reset();
}

}  // namespace

CInstance* WithList_InstanceOf(WithListLink* link) {
  // The link is the only member of the standard-layout WithListEntry, so the
  // two share an address.
  return static_cast<CInstance*>(reinterpret_cast<WithListEntry*>(link));
}

bool WithList_Append(CInstance* instance) {
  WithListLink* link = &instance->withLink;
  const bool listed = link->list == &g_WithList;
  if (listed) {
    Unlink(link);
  } else {
    link->Reset();
  }
  WithListLink* oldLast = g_WithList.previous;
  link->previous = oldLast;
  link->next = &g_WithList;
  g_WithList.previous = link;
  oldLast->next = link;  // the head itself when the list was empty: link becomes first
  link->list = &g_WithList;
  return listed;
}

void WithList_Clear() {
  WithListLink* link = g_WithList.next;
  while (link != &g_WithList) {
    WithListLink* next = link->next;
    link->Reset();
    link = next;
  }
  g_WithList.next = &g_WithList;
  g_WithList.previous = &g_WithList;
}

void WithList_Unlink(CInstance* instance) {
  WithListLink* link = &instance->withLink;
  if (link->list == &g_WithList) Unlink(link);
}

CInstance* WithList_PopFirst() {
  WithListLink* first = g_WithList.next;
  if (first == &g_WithList) return nullptr;
  Unlink(first);
  return WithList_InstanceOf(first);
}

bool WithList_IsEmpty() { return g_WithList.next == &g_WithList; }
