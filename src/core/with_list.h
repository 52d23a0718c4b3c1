// The with-list: the one global list through which both with-statement
// implementations (the compiled with-loop and the interpreter's pushenv) gather
// the instances of an object without taking any instance twice. It is scratch
// state of a with-statement's start: empty before a collection begins, emptied
// again once the instances have been taken out of it.
//
// Every CInstance carries one link (WithListEntry). The list is circular
// through its head: the head's next is the first link and its previous the last
// link, so an empty list has both pointing at the head. The list owns nothing;
// an instance that goes away leaves it (CInstance's engine clean-up).
//
// Main thread only: the head is an unguarded global.
#pragma once

class CInstance;

struct WithListLink {
  WithListLink* next;      // the link after this one (the head after the last link)
  WithListLink* previous;  // the link before this one (the head before the first link)
  WithListLink* list;      // the with-list's head while listed; null when unlisted

  // Unlisted: pointing to itself both ways, on no list.
  void Reset() {
    next = this;
    previous = this;
    list = nullptr;
  }
};

// The base that holds an instance's link. Being a standard-layout class whose
// only member is the link, it is found from its link by a plain pointer
// conversion, and the instance from it by the language's base-to-derived cast:
// the link sits at the same place in every instance.
struct WithListEntry {
  WithListLink withLink{&withLink, &withLink, nullptr};
};

// The head: next = first link, previous = last link.
extern constinit WithListLink g_WithList;

// Moves the instance to the end of the with-list, unlinking it first when it is
// listed. True when it was listed before the call (pushenv counts an instance
// only when this is false; the compiled with-loop ignores it).
bool WithList_Append(CInstance* instance);
// Empties the with-list: every link is reset to unlisted.
void WithList_Clear();
// Takes the instance out of the with-list when it is on it; nothing otherwise.
void WithList_Unlink(CInstance* instance);
// Unlinks and returns the first instance; null when the list is empty. The
// gatherers copy the listed instances out in list order with it.
CInstance* WithList_PopFirst();
bool WithList_IsEmpty();
// The instance that carries a link of the list (not the head).
CInstance* WithList_InstanceOf(WithListLink* link);
