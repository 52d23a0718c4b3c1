// Global built-in variables: their getters and setters and their registration.
#include "core/global_variables.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "core/x86_math.h"
#include "platform/os/os.h"
#include "base/console.h"

namespace {

// Connects script-visible built-in names to engine state. Each name gets a getter that fills an
// out value and, unless it is read-only, a setter that takes the script's value;
// Variable_RegisterGlobals hands these pairs to Variable_BuiltIn_Add. Many callbacks only pass
// values to and from the room, view, input, folder, display or error state, while g_state holds
// what belongs here, such as score, lives, health, captions and the cursor sprite. Without a
// current room the room and view getters give a fallback value and the setters that write room
// fields drop the write. The captions are counted references, so replacing or resetting one must
// release it.
GlobalVariableState g_state;

// Current arguments that argument and argument0 .. argument15 address.
constexpr int32_t kNamedArgumentCount = 16;

// Handed to Error_Raise as the argument of a "%s" format, so the text itself is never read as a
// format string.
constexpr const char* kArgumentMissingText = "illegal access of argument, argument is not provided to script";
constexpr const char* kRoomSpeedText = "Trying to set the room speed to a value <= 0.";
constexpr const char* kTransitionText =
    "BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn SV_TransitionKind() .\n";

// The quiet NaN that NaN reads as.
constexpr uint64_t kQuietNaNBits = 0x7FF8000000000000ull;

// ===========================================================================
// Output helpers: the output is an out slot, written without releasing it.
// ===========================================================================

void SetText(RValue* out, const char* text) {
  // The slot's old contents are unknown, so the flags are cleared by hand. A slot that still owned
  // a counted value would lose that reference here.
  out->flags = 0;
  RValue_CreateString(out, text);
}

// Stores the payload as a 64-bit integer: -1 from GetPointerInvalid sets all 64 bits, and 0 from
// GetPointerNull sets none.
void SetPointer(RValue* out, int64_t payload) {
  out->i64 = payload;
  out->flags = 0;
  out->kind = kValuePtr;
}

// A folder text always ends with a separator. An empty folder is the current
// one: a lone separator would name the root instead.
void SetFolder(RValue* out, const std::string& folder) {
  // The empty case has to come first, because back() on an empty std::string is undefined.
  if (folder.empty()) {
    SetText(out, "./");
  } else if (folder.back() != '/' && folder.back() != '\\') {
    // Either slash counts as a separator already present, but the one added is a forward slash:
    // "data" becomes "data/", while "data/" and "data\" stay as they are. The joined string dies
    // at the end of this statement, so RValue_CreateString has to take its own copy of the text.
    SetText(out, (folder + "/").c_str());
  } else {
    SetText(out, folder.c_str());
  }
}

// Rounded numeric setter argument.
int32_t RoundedArg(const RValue* value) { return BuiltinVar_Round(BuiltinVar_ToReal(value)); }
// A 32-bit float setter argument.
float FloatArg(const RValue* value) { return Real_ToFloat(BuiltinVar_ToReal(value)); }

// Guards the setters that take text, so that a number is never converted to a string. What a
// refused kind does differs by setter: room_caption and keyboard_string become empty, while the
// score, lives and health captions, keyboard_lastchar and error_last keep their old value.
bool IsString(const RValue* value) { return RValue_GetKind(value) == kValueString; }

// The argument getters take a mutable argument block; none of them writes it.
RValue* AsArgs(const RValue* value) { return const_cast<RValue*>(value); }

// ===========================================================================
// UTF-8 for the keyboard texts
// ===========================================================================

constexpr uint32_t kReplacementChar = 0xFFFD;

// Appends one code point as one to four bytes, chosen by its size. U+20AC is below 0x10000 and
// takes three: 0xE0 | 2 gives E2, 0x80 | 2 gives 82 and 0x80 | 0x2C gives AC. Code 0 would append
// a NUL byte, which ends the text for a reader of c_str().
void AppendUtf8(std::string& out, uint32_t code) {
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form. Replacing them first means the
  // last branch sees only 0x10000 to 0x10FFFF, which its four bytes can hold.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = kReplacementChar;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Decodes one character at text[*pos] and advances past it. A malformed or
// overlong sequence gives U+FFFD and skips one byte.
uint32_t DecodeUtf8(const unsigned char* text, size_t length, size_t* pos) {
  // The caller must pass *pos below length. Each path out of this function moves *pos on by at
  // least one byte, which is what lets the loop in SetKeyboardString end.
  const unsigned char lead = text[*pos];
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  // Continuation bytes, payload bits of the lead byte, and the smallest code
  // point that needs this many bytes (anything smaller is an overlong form).
  int extra = 0;
  uint32_t code = 0;
  uint32_t minimum = 0;
  // The high bits of the lead byte give the length: 110 starts two bytes, 1110 three and 11110
  // four. The mask in each branch keeps only the payload bits below that marker.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    // Reached by a continuation byte with no lead before it (80 to BF) and by F8 to FF, which
    // start no valid sequence.
    ++*pos;
    return kReplacementChar;
  }
  // Fewer bytes left than the lead byte promises.
  if (length - *pos <= static_cast<size_t>(extra)) {
    // For E2 82 at the very end of the text two bytes remain and extra is 2, so 2 <= 2 holds and
    // the loop below never reads past the end.
    ++*pos;
    return kReplacementChar;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char c = text[*pos + i];
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded on its own
      // next time: E2 41 gives U+FFFD and then "A".
      ++*pos;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits. For E2 82 AC the code starts as 2, becomes 0x82 and
    // ends as 0x20AC.
    code = (code << 6) | (c & 0x3F);
  }
  // A well-formed byte pattern can still hold a bad value. C0 80 decodes to 0, below its minimum
  // of 0x80; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code
  // point.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++*pos;
    return kReplacementChar;
  }
  *pos += extra + 1;
  return code;
}

// ===========================================================================
// Arguments
// ===========================================================================

bool GetArgumentRelative(CInstance*, int32_t, RValue* out) {
  // The event runner clears the relative flag around every event it runs.
  BuiltinVar_SetNumber(out, 0.0);
  return true;
}

// With three arguments, indices 0 to 2 are read and -1 or 3 raises the error. No index is mapped
// to another one here, unlike in SetArgument.
bool GetArgument(CInstance*, int32_t index, RValue* out) {
  if (g_pScriptArguments == nullptr || index < 0 || index >= g_ScriptArgumentCount) {
    Error_Raise("%s", kArgumentMissingText);
    return false;
  }
  // Copy-constructs because out holds nothing to release, whereas SetArgument assigns over a slot
  // that already holds a value.
  RValue_CopyConstruct(out, &g_pScriptArguments[index]);
  return true;
}

// The arguments hold only what was passed: a write past them has nowhere to
// go, and is refused like the read.
bool SetArgument(CInstance*, int32_t index, const RValue* value) {
  // As an unsigned number a negative index becomes very large, so the single comparison below
  // sends both -1 and 16 to argument 0. The count check then runs on the mapped target, so a
  // script called with no arguments still raises the error.
  const uint32_t element = static_cast<uint32_t>(index);
  const int32_t target = element < static_cast<uint32_t>(kNamedArgumentCount) ? static_cast<int32_t>(element) : 0;
  if (g_pScriptArguments == nullptr || target >= g_ScriptArgumentCount) {
    Error_Raise("%s", kArgumentMissingText);
    return false;
  }
  RValue_Assign(&g_pScriptArguments[target], value);
  return true;
}

// N picks the argument and index the element inside it, so element 2 of argument3 arrives as N = 3
// and index = 2. Reading an argument that was not passed gives undefined and succeeds, where the
// indexed form in GetArgument raises an error.
template <int32_t N>
bool GetArgumentN(CInstance* self, int32_t index, RValue* out) {
  if (g_pScriptArguments == nullptr || N >= g_ScriptArgumentCount) {
    RValue_MakeUndefined(out);
    return true;
  }
  return Array_IndexValue(out, &g_pScriptArguments[N], self, index, false, false);
}

// Unlike the getter this raises an error for a missing argument, since there is no slot to store
// into. N is fixed at compile time between 0 and 15, so only the upper bound needs a check.
template <int32_t N>
bool SetArgumentN(CInstance* self, int32_t index, const RValue* value) {
  if (g_pScriptArguments == nullptr || N >= g_ScriptArgumentCount) {
    Error_Raise("%s", kArgumentMissingText);
    return false;
  }
  Array_SetElement(&g_pScriptArguments[N], value, self, index);
  return true;
}

bool GetArgumentCount(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_ScriptArgumentCount);
  return true;
}

// ===========================================================================
// Constants
// ===========================================================================

bool GetDebugMode(CInstance*, int32_t, RValue* out) {
  // The test is inverted: a clear lowest bit reads as 1. A first word of 6 gives 1.0 and one of 7
  // gives 0.0.
  BuiltinVar_SetNumber(out, (GameHeader_Values().firstWord & 1u) == 0 ? 1.0 : 0.0);
  return true;
}

bool GetPointerInvalid(CInstance*, int32_t, RValue* out) {
  SetPointer(out, -1);
  return true;
}

bool GetPointerNull(CInstance*, int32_t, RValue* out) {
  SetPointer(out, 0);
  return true;
}

bool GetUndefined(CInstance*, int32_t, RValue* out) {
  RValue_MakeUndefined(out);
  return true;
}

bool GetNaN(CInstance*, int32_t, RValue* out) {
  double nan;
  // The bits are copied, not converted, so the sign and payload are exactly those of the constant.
  // A cast would turn the integer into an ordinary large number.
  std::memcpy(&nan, &kQuietNaNBits, sizeof nan);
  BuiltinVar_SetNumber(out, nan);
  return true;
}

bool GetInfinity(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, std::numeric_limits<double>::infinity());
  return true;
}

// ===========================================================================
// Room
// ===========================================================================

bool GetRoom(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  // Without a current room the result is still a room reference, with index -1, so a script sees
  // the same kind of value either way.
  BuiltinVar_SetRef(out, kRefRoom, room != nullptr ? room->index : -1);
  return true;
}

bool SetRoom(CInstance*, int32_t, const RValue* value) {
  // The lone value is passed as an argument block of one element, so position 0 is the only one
  // that may be asked for.
  Room_Goto(Arg_GetInt32(AsArgs(value), 0));
  return true;
}

bool GetRoomFirst(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetRef(out, kRefRoom, Room_First());
  return true;
}

bool GetRoomLast(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetRef(out, kRefRoom, Room_Last());
  return true;
}

bool GetTransitionKind(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.transitionKind);
  return true;
}

// Room transitions are not supported: the kind is taken, reported, and reset.
bool SetTransitionKind(CInstance*, int32_t, const RValue* value) {
  g_state.transitionKind = RoundedArg(value);
  g_pDebugConsole->Output("%s", kTransitionText);
  // A later read of transition_kind therefore gives 0 whatever the script wrote.
  g_state.transitionKind = 0;
  return true;
}

bool GetTransitionSteps(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, 0.0);
  return true;
}

// Takes the write and drops it without converting the value. The setter exists because a null one
// in the table would make the variable read-only; the getter gives 0 regardless.
bool SetTransitionSteps(CInstance*, int32_t, const RValue*) { return true; }

bool GetInstanceCount(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  BuiltinVar_SetNumber(out, room != nullptr ? room->instanceCount : -1);
  return true;
}

bool GetInstanceId(CInstance*, int32_t index, RValue* out) {
  RoomState* room = Room_Current();
  CInstance* found = nullptr;
  // The list is walked from its head on each read, so the cost grows with the index: reading all
  // entries of a room with 1000 instances takes 499,500 steps. The null test in the loop covers a
  // chain that is shorter than instanceCount.
  if (room != nullptr && index >= 0 && index < room->instanceCount) {
    found = room->firstActive;
    for (int32_t i = 0; i < index && found != nullptr; ++i) found = found->roomNext;
  }
  // An index out of range, a missing room and a chain that ends early all come out as an instance
  // reference with id -4.
  BuiltinVar_SetRef(out, kRefInstance, found != nullptr ? found->id : -4);
  return true;
}

bool GetRoomWidth(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  BuiltinVar_SetNumber(out, room != nullptr ? room->width : -1);
  return true;
}

bool SetRoomWidth(CInstance*, int32_t, const RValue* value) {
  // With no current room the value is not even converted, and the write still reports success. The
  // other setters for plain room fields follow the same rule.
  if (RoomState* room = Room_Current()) room->width = RoundedArg(value);
  return true;
}

bool GetRoomHeight(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  BuiltinVar_SetNumber(out, room != nullptr ? room->height : -1);
  return true;
}

bool SetRoomHeight(CInstance*, int32_t, const RValue* value) {
  if (RoomState* room = Room_Current()) room->height = RoundedArg(value);
  return true;
}

bool GetRoomCaption(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  SetText(out, room != nullptr ? room->caption.c_str() : "");
  return true;
}

bool SetRoomCaption(CInstance*, int32_t, const RValue* value) {
  RoomState* room = Room_Current();
  if (room == nullptr) return true;
  if (IsString(value)) {
    // The caption is copied into the room's own string, so the script's value may be released
    // afterwards.
    room->caption = RValue_GetStringOrEmpty(value);
  } else {
    room->caption.clear();
  }
  return true;
}

bool GetRoomSpeed(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, FrameRateTimer::GetFramesPerSecond());
  return true;
}

// The speed is kept as given (not rounded); only its rounding decides whether
// it is refused, so NaN and values beyond int32 are refused too.
bool SetRoomSpeed(CInstance*, int32_t, const RValue* value) {
  const double speed = BuiltinVar_ToReal(value);
  // 0.4 rounds to 0 and is refused, while 0.6 rounds to 1, passes and is stored as 0.6.
  if (BuiltinVar_Round(speed) <= 0) {
    Error_Raise("%s", kRoomSpeedText);
    return false;
  }
  FrameRateTimer::SetFramesPerSecond(speed);
  return true;
}

bool GetRoomPersistent(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  // Three results are possible: 1 or 0 for the room's flag, and -1 when there is no room.
  // view_enabled and view_visible answer in the same way.
  BuiltinVar_SetNumber(out, room != nullptr ? (room->persistent ? 1.0 : 0.0) : -1.0);
  return true;
}

bool SetRoomPersistent(CInstance*, int32_t, const RValue* value) {
  if (RoomState* room = Room_Current()) room->persistent = BuiltinVar_AtLeastOne(value);
  return true;
}

// ===========================================================================
// Views
// ===========================================================================

// The view an element index addresses: 0 to 7, anything else (the whole
// variable included) view 0. Null without a room.
RoomViewState* ViewAt(int32_t index) {
  RoomState* room = Room_Current();
  if (room == nullptr) return nullptr;
  const uint32_t element = static_cast<uint32_t>(index);
  // The unsigned comparison covers both ends at once: 7 selects view 7, while 8 and -1 both fall
  // back to view 0. The pointer leads into the current room, so callers fetch it again on each
  // access and do not keep it.
  return &room->views[element < static_cast<uint32_t>(kRoomViewCount) ? element : 0];
}

bool GetViewEnabled(CInstance*, int32_t, RValue* out) {
  RoomState* room = Room_Current();
  BuiltinVar_SetNumber(out, room != nullptr ? (room->viewsEnabled ? 1.0 : 0.0) : -1.0);
  return true;
}

bool SetViewEnabled(CInstance*, int32_t, const RValue* value) {
  if (RoomState* room = Room_Current()) room->viewsEnabled = BuiltinVar_AtLeastOne(value);
  return true;
}

bool GetViewCurrent(CInstance*, int32_t, RValue* out) {
  // The current view's number is kept in the room table, not in the room itself; the room is
  // consulted only to decide whether to answer -1.
  BuiltinVar_SetNumber(out, Room_Current() != nullptr ? Room_Table().viewCurrent : -1);
  return true;
}

bool GetViewVisible(CInstance*, int32_t index, RValue* out) {
  RoomViewState* view = ViewAt(index);
  BuiltinVar_SetNumber(out, view != nullptr ? (view->visible ? 1.0 : 0.0) : -1.0);
  return true;
}

bool SetViewVisible(CInstance*, int32_t index, const RValue* value) {
  if (RoomViewState* view = ViewAt(index)) view->visible = BuiltinVar_AtLeastOne(value);
  return true;
}

// One getter and setter pair per view field: floats are stored as 32-bit
// floats, integers rounded.
template <float RoomViewState::*Field>
bool GetViewFloat(CInstance*, int32_t index, RValue* out) {
  RoomViewState* view = ViewAt(index);
  BuiltinVar_SetNumber(out, view != nullptr ? static_cast<double>(view->*Field) : -1.0);
  return true;
}

// The field is a template argument, so each instance is a plain function whose address fits the
// setter column with no extra data. Storing as a 32-bit float loses precision: 0.1 reads back as
// about 0.100000001.
template <float RoomViewState::*Field>
bool SetViewFloat(CInstance*, int32_t index, const RValue* value) {
  if (RoomViewState* view = ViewAt(index)) view->*Field = FloatArg(value);
  return true;
}

template <int32_t RoomViewState::*Field>
bool GetViewInt(CInstance*, int32_t index, RValue* out) {
  RoomViewState* view = ViewAt(index);
  BuiltinVar_SetNumber(out, view != nullptr ? view->*Field : -1);
  return true;
}

template <int32_t RoomViewState::*Field>
bool SetViewInt(CInstance*, int32_t index, const RValue* value) {
  if (RoomViewState* view = ViewAt(index)) view->*Field = RoundedArg(value);
  return true;
}

bool GetViewSurface(CInstance*, int32_t index, RValue* out) {
  RoomViewState* view = ViewAt(index);
  if (view != nullptr) {
    BuiltinVar_SetRef(out, kRefSurface, view->surfaceId);
  } else {
    // Without a room the answer is the plain number -1 and not a surface reference.
    BuiltinVar_SetNumber(out, -1.0);
  }
  return true;
}

bool SetViewSurface(CInstance*, int32_t index, const RValue* value) {
  RoomViewState* view = ViewAt(index);
  // Leaves before the value is looked at, so without a room the surface reference is not checked
  // at all.
  if (view == nullptr) return true;
  view->surfaceId = Arg_GetRefChecked(AsArgs(value), 0, kRefSurface, GR_DisplayValues().surfaceExists, false, false);
  return true;
}

bool GetViewCamera(CInstance*, int32_t index, RValue* out) {
  RoomViewState* view = ViewAt(index);
  // The fallback is 0 here, where the other integer view fields give -1. Writes go through the
  // general SetViewInt on the same cameraId field.
  BuiltinVar_SetNumber(out, view != nullptr ? view->cameraId : 0);
  return true;
}

// ===========================================================================
// Input
// ===========================================================================

// An instance drawn in GUI space reads the mouse in the UI space.
bool InGuiSpace(CInstance* self) {
  // The kind is tested before instFlags because self may be an object that is not an instance, and
  // those flags mean something only for an instance.
  return self != nullptr && self->kind == kObjKindInstance && (self->instFlags & kInstFlagCollisionSpace2) != 0;
}

// The result depends on who asks: two instances reading mouse_x at the same moment get different
// spaces if only one has the flag set. Code running without an instance gets the view position.
bool GetMouseX(CInstance* self, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, InGuiSpace(self) ? Window_UIMouseGetX() : Window_ViewsMouseGetX(0));
  return true;
}

bool GetMouseY(CInstance* self, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, InGuiSpace(self) ? Window_UIMouseGetY() : Window_ViewsMouseGetY(0));
  return true;
}

// Mouse buttons run from 1 (left) to 5 (the second side button).
constexpr int32_t kMouseButtonFirst = 1;
constexpr int32_t kMouseButtonLast = 5;

bool GetMouseButton(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Input_State().mouseButton[0]);
  return true;
}

bool SetMouseButton(CInstance*, int32_t, const RValue* value) {
  const int32_t button = RoundedArg(value);
  // A button outside 1 to 5 is ignored without an error, so writing 0 to mouse_button does not
  // clear it. SetMouseLastButton keeps the same range.
  if (button >= kMouseButtonFirst && button <= kMouseButtonLast) Input_State().mouseButton[0] = button;
  return true;
}

bool GetMouseLastButton(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Input_State().mouseLastButton[0]);
  return true;
}

bool SetMouseLastButton(CInstance*, int32_t, const RValue* value) {
  const int32_t button = RoundedArg(value);
  if (button >= kMouseButtonFirst && button <= kMouseButtonLast) Input_State().mouseLastButton[0] = button;
  return true;
}

// Key codes are indices into the 256-entry key state.
constexpr int32_t kKeyCodeLimit = 256;

bool GetKeyboardKey(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Input_State().currentKey);
  return true;
}

bool SetKeyboardKey(CInstance*, int32_t, const RValue* value) {
  const int32_t key = RoundedArg(value);
  if (key < kKeyCodeLimit) Input_State().currentKey = key;
  return true;
}

bool GetKeyboardLastKey(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Input_State().lastKey);
  return true;
}

bool SetKeyboardLastKey(CInstance*, int32_t, const RValue* value) {
  InputState& input = Input_State();
  input.lastKey = RoundedArg(value);
  // The hook is optional and runs after lastKey is stored, so it already finds the new key in
  // place.
  if (input.resetLastKeyState != nullptr) input.resetLastKeyState();
  return true;
}

bool GetKeyboardLastChar(CInstance*, int32_t, RValue* out) {
  std::string text;
  const uint32_t last = Input_State().lastChar;
  // A lastChar of 0 means no character and reads as empty text. AppendUtf8 would otherwise add a
  // NUL byte.
  if (last != 0) AppendUtf8(text, last);
  SetText(out, text.c_str());
  return true;
}

// The cast to an unsigned byte keeps values of 0x80 and above from being sign-extended. The byte
// is then stored as a code point: text starting with C3 stores 0xC3, which reads back as U+00C3.
// Empty text stores its terminating 0 and reads back as empty.
bool SetKeyboardLastChar(CInstance*, int32_t, const RValue* value) {
  // A script's write keeps only the first byte of the text.
  if (IsString(value)) Input_State().lastChar = static_cast<uint8_t>(RValue_GetStringOrEmpty(value)[0]);
  return true;
}

bool GetKeyboardString(CInstance*, int32_t, RValue* out) {
  SetText(out, Input_State().typedText.c_str());
  return true;
}

// The typed text keeps whole characters, at most kInputTypedTextMax of them;
// malformed UTF-8 becomes U+FFFD so that the text reads back as valid UTF-8.
bool SetKeyboardString(CInstance*, int32_t, const RValue* value) {
  std::string& typed = Input_State().typedText;
  // Cleared before the kind is tested, so writing a number or undefined empties the typed text.
  typed.clear();
  if (!IsString(value)) return true;
  const auto* text = reinterpret_cast<const unsigned char*>(RValue_GetStringOrEmpty(value));
  const size_t length = std::strlen(reinterpret_cast<const char*>(text));
  size_t pos = 0;
  // The limit counts characters, not bytes: a two-byte letter uses up one, and so does each
  // malformed byte that turns into U+FFFD. The stored text can therefore be longer in bytes than
  // kInputTypedTextMax.
  for (int32_t count = 0; pos < length && count < kInputTypedTextMax; ++count) {
    AppendUtf8(typed, DecodeUtf8(text, length, &pos));
  }
  return true;
}

bool GetCursorSprite(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.cursorSprite);
  return true;
}

bool SetCursorSprite(CInstance*, int32_t, const RValue* value) {
  g_state.cursorSprite = RoundedArg(value);
  return true;
}

// ===========================================================================
// Score, lives and health
// ===========================================================================

bool GetScore(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.score);
  return true;
}

bool SetScore(CInstance*, int32_t, const RValue* value) {
  g_state.score = RoundedArg(value);
  return true;
}

bool GetLives(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.lives);
  return true;
}

bool SetLives(CInstance*, int32_t, const RValue* value) {
  const int32_t before = g_state.lives;
  g_state.lives = RoundedArg(value);
  // The event fires only when the value crosses zero: 3 to 0 fires it, 0 to -1 does not. The new
  // value is stored first, so event code reads it, and event code that writes lives again enters
  // this setter with that value as its starting point.
  if (before > 0 && g_state.lives <= 0) Event_PerformAll(kEventTypeOther, kEventOtherNoMoreLives);
  return true;
}

bool GetHealth(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.health);
  return true;
}

bool SetHealth(CInstance*, int32_t, const RValue* value) {
  const double before = g_state.health;
  // Health is kept as a real and is not rounded, so 0.4 still counts as above zero. It follows the
  // same crossing rule as lives; a NaN fails the comparison and fires nothing.
  g_state.health = BuiltinVar_ToReal(value);
  if (before > 0.0 && g_state.health <= 0.0) Event_PerformAll(kEventTypeOther, kEventOtherNoMoreHealth);
  return true;
}

template <bool GlobalVariableState::*Flag>
bool GetShowFlag(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_state.*Flag ? 1.0 : 0.0);
  return true;
}

template <bool GlobalVariableState::*Flag>
bool SetShowFlag(CInstance*, int32_t, const RValue* value) {
  g_state.*Flag = BuiltinVar_AtLeastOne(value);
  // Flag is known at compile time, so only the show_score setter marks the write. The mark is set
  // on each write, even one that leaves the value unchanged.
  if (Flag == &GlobalVariableState::showScore) g_state.showScoreWritten = true;
  return true;
}

template <RefCountedString* GlobalVariableState::*Caption>
bool GetCaption(CInstance*, int32_t, RValue* out) {
  RefCountedString* caption = g_state.*Caption;
  if (caption == nullptr) {
    SetText(out, "");
    return true;
  }
  // The out value becomes another owner of the same string record, so it needs its own reference.
  // Without it, releasing the out value would take away the reference that g_state holds.
  caption->AddRef();
  out->str = caption;
  out->flags = 0;
  out->kind = kValueString;
  return true;
}

// A string value's record is kept by reference; other kinds leave the caption
// as it was.
template <RefCountedString* GlobalVariableState::*Caption>
bool SetCaption(CInstance*, int32_t, const RValue* value) {
  if (!IsString(value)) return true;
  RefCountedString* kept = value->str;
  // The new reference is taken before the old one is released, so writing back the record already
  // held cannot bring its count to zero in between. A string value with a null record stores null,
  // which reads as empty text.
  if (kept != nullptr) kept->AddRef();
  if (RefCountedString* old = g_state.*Caption) old->Release();
  g_state.*Caption = kept;
  return true;
}

// ===========================================================================
// Game and folders
// ===========================================================================

bool GetGameId(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, GameHeader_Values().gameId);
  return true;
}

bool GetGameDisplayName(CInstance*, int32_t, RValue* out) {
  SetText(out, GameHeader_Values().displayName.c_str());
  return true;
}

bool GetGameProjectName(CInstance*, int32_t, RValue* out) {
  SetText(out, GameHeader_Values().projectName.c_str());
  return true;
}

bool GetGameSaveId(CInstance*, int32_t, RValue* out) {
  SetText(out, GetSavePrePend().c_str());
  return true;
}

bool GetWorkingDirectory(CInstance*, int32_t, RValue* out) {
  SetFolder(out, Folder_State().workingDirectory);
  return true;
}

bool GetTempDirectory(CInstance*, int32_t, RValue* out) {
  const std::optional<std::string>& temp = Folder_State().tempFolder;
  // No folder at all reads as undefined, while a folder that is set but empty goes through
  // SetFolder and reads as "./".
  if (temp) {
    SetFolder(out, *temp);
  } else {
    RValue_MakeUndefined(out);
  }
  return true;
}

bool GetCacheDirectory(CInstance*, int32_t, RValue* out) {
  if (const std::string* cache = LoadSave_CacheFolder()) {
    SetFolder(out, *cache);
  } else {
    RValue_MakeUndefined(out);
  }
  return true;
}

bool GetProgramDirectory(CInstance*, int32_t, RValue* out) {
  SetFolder(out, os::ProgramFolder());
  return true;
}

// ===========================================================================
// Frame rate, time and events
// ===========================================================================

bool GetFps(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, FrameRateTimer::framesLastSecond);
  return true;
}

bool GetFpsReal(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, g_DebugOverlayFrameRate);
  return true;
}

bool GetCurrentTime(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, static_cast<double>(Timing_Time() / 1000));
  return true;
}

// Offset turns the std::tm field into the number scripts see: tm_year counts from 1900, so 124
// reads as 2024, and tm_mon starts at 0, so January reads as 1. Weekdays keep the tm numbering,
// with Sunday as 0. Each read asks for the time again, so two fields are not taken from one shared
// snapshot.
template <int std::tm::*Field, int Offset>
bool GetDateField(CInstance*, int32_t, RValue* out) {
  const std::tm fields = Date_CurrentTime();
  BuiltinVar_SetNumber(out, fields.*Field + Offset);
  return true;
}

bool GetEventType(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Event_Current().type);
  return true;
}

bool GetEventNumber(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Event_Current().subtype);
  return true;
}

bool GetEventObject(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetRef(out, kRefObject, Event_Current().objectIndex);
  return true;
}

bool GetEventAction(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, 0.0);
  return true;
}

// ===========================================================================
// Errors, graphics and audio
// ===========================================================================

bool GetErrorOccurred(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, Error_Occurred() ? 1.0 : 0.0);
  return true;
}

// Error levels at or above a half count as "an error occurred".
constexpr double kErrorOccurredThreshold = 0.5;

// A value of 0.5 sets the flag and 0.49 clears it. NaN fails the comparison and clears it too.
bool SetErrorOccurred(CInstance*, int32_t, const RValue* value) {
  Error_SetOccurred(BuiltinVar_ToReal(value) >= kErrorOccurredThreshold);
  return true;
}

bool GetErrorLast(CInstance*, int32_t, RValue* out) {
  out->flags = 0;
  Error_GetLastText(out);
  return true;
}

// Only a string value replaces the last error text.
bool SetErrorLast(CInstance*, int32_t, const RValue* value) {
  if (IsString(value)) Error_SetLastText(RValue_GetStringOrEmpty(value));
  return true;
}

bool GetApplicationSurface(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetRef(out, kRefSurface, GR_DisplayValues().applicationSurfaceId);
  return true;
}

bool GetFontTexturePageSize(CInstance*, int32_t, RValue* out) {
  // Written field by field so that the size reads as a 64-bit integer value, unlike the numbers
  // that go through BuiltinVar_SetNumber.
  out->i64 = GR_DisplayValues().fontTexturePageSize;
  out->flags = 0;
  out->kind = kValueInt64;
  return true;
}

bool SetFontTexturePageSize(CInstance*, int32_t, const RValue* value) {
  GR_DisplayValues().fontTexturePageSize = Arg_GetInt32(AsArgs(value), 0);
  return true;
}

bool GetAudioBusMain(CInstance*, int32_t, RValue* out) {
  QZObjectBase* bus = AudioBus_GetMain();
  if (bus == nullptr) {
    RValue_MakeUndefined(out);
    return true;
  }
  // No reference is added, because structs belong to the collector and carry no count. The null
  // case above keeps a struct value without an object from reaching scripts.
  out->obj = bus;
  out->flags = 0;
  out->kind = kValueStruct;
  return true;
}

// ===========================================================================
// Registration
// ===========================================================================

struct GlobalVariableRow {
  const char* name;
  BuiltinGetter getter;
  // The variable's access is decided by this one field: a row with nullptr here registers a name
  // that scripts can read but not write.
  BuiltinSetter setter;  // null: read-only
};

// argument0 .. argument15, built from their index.
template <int32_t... N>
constexpr auto ArgumentRows(std::integer_sequence<int32_t, N...>) {
  // The array is local, but the names are literals that live as long as the program, so the rows
  // may carry the pointers out. The list must stay as long as kNamedArgumentCount: with a larger
  // count the extra entries would be null names.
  constexpr const char* kNames[kNamedArgumentCount] = {
      "argument0", "argument1", "argument2",  "argument3",  "argument4",  "argument5",  "argument6",  "argument7",
      "argument8", "argument9", "argument10", "argument11", "argument12", "argument13", "argument14", "argument15"};
  // Expands to one row per index; N = 3 gives "argument3" with GetArgumentN<3> and
  // SetArgumentN<3>, so a name and its accessors cannot drift apart.
  return std::array<GlobalVariableRow, sizeof...(N)>{
      GlobalVariableRow{kNames[N], &GetArgumentN<N>, &SetArgumentN<N>}...};
}

}  // namespace

// Gives out the live state, not a copy. Code that writes through it skips the setters, so it fires
// no lives or health event and must keep the captions' reference counts right itself.
GlobalVariableState& GlobalVariables_State() { return g_state; }

void GlobalVariables_Reset() {
  for (RefCountedString* GlobalVariableState::*caption :
       {&GlobalVariableState::captionScore, &GlobalVariableState::captionLives, &GlobalVariableState::captionHealth}) {
    if (RefCountedString* kept = g_state.*caption) kept->Release();
  }
  // Plain assignment overwrites the caption pointers without releasing them, so the loop above has
  // to run first or their references would be lost. No event fires, even when lives or health drop
  // to zero here.
  g_state = GlobalVariableState();
}

void Variable_RegisterGlobals() {
  auto add = [](const GlobalVariableRow& row) { Variable_BuiltIn_Add(row.name, row.getter, row.setter, 0); };

  add({"argument_relative", GetArgumentRelative, nullptr});
  add({"argument", GetArgument, SetArgument});
  // The sequence runs from 0 to 15 and instantiates one getter and one setter for each index. The
  // temporary array of rows lives until the loop ends.
  for (const GlobalVariableRow& row : ArgumentRows(std::make_integer_sequence<int32_t, kNamedArgumentCount>())) {
    add(row);
  }

  // A new variable needs a getter, a setter if it is writable, and a row here. The templated rows
  // name their field twice, once for reading and once for writing, and the compiler accepts two
  // different fields of the same type, so both must be checked by eye.
  static constexpr GlobalVariableRow kRows[] = {
      {"argument_count", GetArgumentCount, nullptr},
      {"debug_mode", GetDebugMode, nullptr},
      {"pointer_invalid", GetPointerInvalid, nullptr},
      {"pointer_null", GetPointerNull, nullptr},
      {"undefined", GetUndefined, nullptr},
      {"NaN", GetNaN, nullptr},
      {"infinity", GetInfinity, nullptr},
      {"room", GetRoom, SetRoom},
      {"room_first", GetRoomFirst, nullptr},
      {"room_last", GetRoomLast, nullptr},
      {"transition_kind", GetTransitionKind, SetTransitionKind},
      {"transition_steps", GetTransitionSteps, SetTransitionSteps},
      {"score", GetScore, SetScore},
      {"lives", GetLives, SetLives},
      {"health", GetHealth, SetHealth},
      {"game_id", GetGameId, nullptr},
      {"game_display_name", GetGameDisplayName, nullptr},
      {"game_project_name", GetGameProjectName, nullptr},
      {"game_save_id", GetGameSaveId, nullptr},
      {"working_directory", GetWorkingDirectory, nullptr},
      {"temp_directory", GetTempDirectory, nullptr},
      {"cache_directory", GetCacheDirectory, nullptr},
      {"program_directory", GetProgramDirectory, nullptr},
      {"instance_count", GetInstanceCount, nullptr},
      {"instance_id", GetInstanceId, nullptr},
      {"room_width", GetRoomWidth, SetRoomWidth},
      {"room_height", GetRoomHeight, SetRoomHeight},
      {"room_caption", GetRoomCaption, SetRoomCaption},
      {"room_speed", GetRoomSpeed, SetRoomSpeed},
      {"room_persistent", GetRoomPersistent, SetRoomPersistent},
      {"view_enabled", GetViewEnabled, SetViewEnabled},
      {"view_current", GetViewCurrent, nullptr},
      {"view_visible", GetViewVisible, SetViewVisible},
      {"view_xview", GetViewFloat<&RoomViewState::xview>, SetViewFloat<&RoomViewState::xview>},
      {"view_yview", GetViewFloat<&RoomViewState::yview>, SetViewFloat<&RoomViewState::yview>},
      {"view_wview", GetViewFloat<&RoomViewState::wview>, SetViewFloat<&RoomViewState::wview>},
      {"view_hview", GetViewFloat<&RoomViewState::hview>, SetViewFloat<&RoomViewState::hview>},
      {"view_xport", GetViewInt<&RoomViewState::xport>, SetViewInt<&RoomViewState::xport>},
      {"view_yport", GetViewInt<&RoomViewState::yport>, SetViewInt<&RoomViewState::yport>},
      {"view_wport", GetViewInt<&RoomViewState::wport>, SetViewInt<&RoomViewState::wport>},
      {"view_hport", GetViewInt<&RoomViewState::hport>, SetViewInt<&RoomViewState::hport>},
      {"view_angle", GetViewFloat<&RoomViewState::angle>, SetViewFloat<&RoomViewState::angle>},
      {"view_hborder", GetViewInt<&RoomViewState::hborder>, SetViewInt<&RoomViewState::hborder>},
      {"view_vborder", GetViewInt<&RoomViewState::vborder>, SetViewInt<&RoomViewState::vborder>},
      {"view_hspeed", GetViewInt<&RoomViewState::hspeed>, SetViewInt<&RoomViewState::hspeed>},
      {"view_vspeed", GetViewInt<&RoomViewState::vspeed>, SetViewInt<&RoomViewState::vspeed>},
      {"view_object", GetViewInt<&RoomViewState::object>, SetViewInt<&RoomViewState::object>},
      {"view_surface_id", GetViewSurface, SetViewSurface},
      {"view_camera", GetViewCamera, SetViewInt<&RoomViewState::cameraId>},
      {"mouse_x", GetMouseX, nullptr},
      {"mouse_y", GetMouseY, nullptr},
      {"mouse_button", GetMouseButton, SetMouseButton},
      {"mouse_lastbutton", GetMouseLastButton, SetMouseLastButton},
      {"keyboard_key", GetKeyboardKey, SetKeyboardKey},
      {"keyboard_lastkey", GetKeyboardLastKey, SetKeyboardLastKey},
      {"keyboard_lastchar", GetKeyboardLastChar, SetKeyboardLastChar},
      {"keyboard_string", GetKeyboardString, SetKeyboardString},
      {"cursor_sprite", GetCursorSprite, SetCursorSprite},
      {"show_score", GetShowFlag<&GlobalVariableState::showScore>, SetShowFlag<&GlobalVariableState::showScore>},
      {"show_lives", GetShowFlag<&GlobalVariableState::showLives>, SetShowFlag<&GlobalVariableState::showLives>},
      {"show_health", GetShowFlag<&GlobalVariableState::showHealth>, SetShowFlag<&GlobalVariableState::showHealth>},
      {"caption_score", GetCaption<&GlobalVariableState::captionScore>,
       SetCaption<&GlobalVariableState::captionScore>},
      {"caption_lives", GetCaption<&GlobalVariableState::captionLives>,
       SetCaption<&GlobalVariableState::captionLives>},
      {"caption_health", GetCaption<&GlobalVariableState::captionHealth>,
       SetCaption<&GlobalVariableState::captionHealth>},
      {"fps", GetFps, nullptr},
      {"fps_real", GetFpsReal, nullptr},
      {"current_time", GetCurrentTime, nullptr},
      {"current_year", GetDateField<&std::tm::tm_year, 1900>, nullptr},
      {"current_month", GetDateField<&std::tm::tm_mon, 1>, nullptr},
      {"current_day", GetDateField<&std::tm::tm_mday, 0>, nullptr},
      {"current_weekday", GetDateField<&std::tm::tm_wday, 0>, nullptr},
      {"current_hour", GetDateField<&std::tm::tm_hour, 0>, nullptr},
      {"current_minute", GetDateField<&std::tm::tm_min, 0>, nullptr},
      {"current_second", GetDateField<&std::tm::tm_sec, 0>, nullptr},
      {"event_type", GetEventType, nullptr},
      {"event_number", GetEventNumber, nullptr},
      {"event_object", GetEventObject, nullptr},
      {"event_action", GetEventAction, nullptr},
      {"error_occurred", GetErrorOccurred, SetErrorOccurred},
      {"error_last", GetErrorLast, SetErrorLast},
      {"application_surface", GetApplicationSurface, nullptr},
      {"font_texture_page_size", GetFontTexturePageSize, SetFontTexturePageSize},
      {"audio_bus_main", GetAudioBusMain, nullptr},
  };
  for (const GlobalVariableRow& row : kRows) add(row);
}
