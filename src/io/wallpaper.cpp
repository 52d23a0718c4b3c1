// The live wallpaper's configuration, subscriptions and their built-ins.
#include "io/wallpaper.h"

#include "base/console.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "io/json.h"
#include "io/wallpaper_link.h"

namespace {

// Turns script-supplied definitions into JSON messages for the companion and feeds the companion's
// updates back to scripts. Both built-ins check and build everything first, then store the result
// in the shared g_state, then send it. The link later resends the stored messages when the
// companion reports "connected", and passes updates through ApplyTo, which swaps the "value"
// member of a stored message and then runs an Other event. Script reads of the two variables go to
// that same member. An update that comes before the matching built-in has run finds no stored
// message and is ignored.
constexpr int32_t kOtherEvent = 7;

// The definition and the subscriptions are kept as finished text, so script changes to the source
// arrays after the call don't alter what is resent. The config is kept as an object because
// updates replace its value; its text is made anew for each send.
struct WallpaperState {
  std::string definitionMessage;
  // JSON of the values struct as first read from the definition; Wallpaper_ResetConfig parses it
  // to get the starting values back.
  std::string initialConfigText;
  std::string subscriptionsMessage;
  // {"type": "config", "value": values} and {"type": "subscription_data",
  // "value": data}: kept alive as roots while stored.
  QZObjectBase* configMessage = nullptr;
  QZObjectBase* subscriptionMessage = nullptr;
  WallpaperHooks hooks;
};
WallpaperState g_state;

bool InWallpaperMode() { return g_state.hooks.isWallpaperMode != nullptr && g_state.hooks.isWallpaperMode(); }

// Empty text means the message was never set, so the senders can call this without checking first.
// With no link the text is dropped, not queued; the stored copy goes out when the companion next
// reports "connected".
void Send(const std::string& text) {
  if (!InWallpaperMode() || text.empty()) return;
  NetworkManager* link = NetworkManager_Get();
  if (link != nullptr) link->Send(text.data(), static_cast<int32_t>(text.size()));
}

// json_stringify's text of a value.
std::string Stringify(const RValue* value) {
  RValue argument = *value;  // borrowed: json_stringify only reads it
  RValue result{};
  result.kind = kValueUndefined;
  F_JsonStringify(result, nullptr, nullptr, 1, &argument);
  // The characters are copied into a std::string before the result is freed, since the free may
  // release them.
  std::string text = RValue_GetStringOrEmpty(&result);
  RValue_FreeIfCounted(&result);
  return text;
}

std::string StringifyObject(QZObjectBase* object) {
  RValue v{};
  v.obj = object;
  v.kind = kValueStruct;
  return Stringify(&v);
}

// A struct {"type": type} to be completed by the caller.
QZObjectBase* NewMessage(const char* type) {
  QZObjectBase* message = WallpaperConfig_NewStruct();
  message->AddString("type", type);
  return message;
}

// Replaces a stored message struct, keeping the new one alive instead.
void Keep(QZObjectBase** slot, QZObjectBase* message) {
  if (*slot != nullptr) GC_RemoveRoot(*slot);
  *slot = message;
  if (message != nullptr) GC_AddRoot(message);
}

// Missing and unset members both come back as null. A member explicitly set to undefined doesn't:
// as a "value" in a definition it reaches the unsupported-kind error.
const RValue* Member(QZObjectBase* object, const char* name) {
  if (object == nullptr) return nullptr;
  const RValue* v = object->FindMember(name);
  if (v == nullptr || RValue_GetKind(v) == static_cast<int32_t>(kValueUnset)) return nullptr;
  return v;
}

bool IsStruct(const RValue* v) { return v != nullptr && RValue_GetKind(v) == kValueStruct && v->obj != nullptr; }

// Stores a new value struct in a message and runs its event.
void ApplyTo(QZObjectBase* message, const RValue* value, int32_t event) {
  if (message == nullptr) return;
  if (!IsStruct(value)) {
    Error_Raise("Error in LiveWallpaper config update. Expected object as argument.");
    return;
  }
  // The message is already a root, so a value stored in it stays reachable after the caller frees
  // its own RValue. This must come before the event, whose handlers read the new value through the
  // variable.
  message->AddObject("value", value->obj);
  Event_PerformAll(kOtherEvent, event);
}

// Walks one array level and calls itself for each section's children. For example, a section named
// "a" whose children hold {"name": "b", "value": true} gives {a: {b: 1}}. Any error stops the
// whole walk, with earlier entries already in target.
bool ReadSections(QZObjectBase* target, const RValue* definition, int32_t depth) {
  if (RValue_GetKind(definition) != kValueArray || definition->arr == nullptr) return true;
  // The outermost array has depth 0, so depths 0 to 64 are read and an array at depth 65 raises.
  if (depth > kWallpaperMaxSectionDepth) {
    Error_Raise("Error in LiveWallpaper config definition. Sections nested deeper than %d.", kWallpaperMaxSectionDepth);
    return false;
  }
  RefCountedArray* array = definition->arr;
  // Elements are read by index each time: nothing here runs script code, but
  // the length is taken afresh so the walk never steps past the end.
  for (int32_t i = 0; i < Array_GetLength(array); ++i) {
    const RValue* item = Array_GetItem(array, i);
    if (RValue_GetKind(item) != kValueStruct) {
      Error_Raise("Error in LiveWallpaper config definition. Array members should be objects.");
      return false;
    }
    QZObjectBase* entry = item->obj;
    if (entry == nullptr || entry->members == nullptr) continue;
    bool section = false;
    const RValue* type = Member(entry, "type");
    if (type != nullptr && RValue_GetKind(type) == kValueString) {
      section = std::string(RValue_GetStringOrEmpty(type)) == "section";
    }
    const RValue* nameValue = Member(entry, "name");
    const bool named = nameValue != nullptr && RValue_GetKind(nameValue) == kValueString;
    const std::string name = named ? RValue_GetStringOrEmpty(nameValue) : std::string();
    const RValue* value = Member(entry, "value");
    const RValue* children = Member(entry, "children");
    // A section with children ignores its own "value". One without children falls through and is
    // treated as an ordinary named value.
    if (section && children != nullptr) {
      if (RValue_GetKind(children) != kValueArray) {
        Error_Raise("Error in LiveWallpaper config definition. Expected array in children property in section.");
        return false;
      }
      QZObjectBase* nested = WallpaperConfig_NewStruct();
      // Stored before it is filled, so the new struct is reachable throughout.
      if (named) target->AddObject(name.c_str(), nested);
      if (!ReadSections(nested, children, depth + 1)) return false;
      continue;
    }
    // Not an error: an entry lacking a text name or a value, such as a label, adds nothing here
    // but still travels to the companion in the definition.
    if (!named || value == nullptr) continue;
    RValue copy{};
    switch (RValue_GetKind(value)) {
      case kValueNumber:
      // A bool is stored in the real field as well, so both kinds share this branch and true
      // becomes 1.
      case kValueBool: RValue_FromReal(&copy, value->real); break;
      case kValueString: RValue_CreateString(&copy, RValue_GetStringOrEmpty(value)); break;
      case kValueInt32: RValue_FromInt32(&copy, value->i32); break;
      case kValueInt64: RValue_FromInt64(&copy, value->i64); break;
      default:
        Error_Raise("Error in LiveWallpaper config definition. Unsupported value of property '%s' of kind '%i'.",
                    name.c_str(), RValue_GetKind(value));
        return false;
    }
    copy.flags = 0;
    target->AddRValue(name.c_str(), &copy);
    // Matters for the text case, which created a counted string; the numeric kinds hold nothing to
    // release.
    RValue_FreeIfCounted(&copy);
  }
  return true;
}

bool GetConfig(CInstance*, int32_t, RValue* out) {
  const RValue* v = Member(g_state.configMessage, "value");
  if (v == nullptr) return false;
  RValue_CopyConstruct(out, v);
  return true;
}

bool GetSubscriptionData(CInstance*, int32_t, RValue* out) {
  const RValue* v = Member(g_state.subscriptionMessage, "value");
  if (v == nullptr) return false;
  RValue_CopyConstruct(out, v);
  return true;
}

}  // namespace

void Wallpaper_SetHooks(const WallpaperHooks& hooks) { g_state.hooks = hooks; }

QZObjectBase* WallpaperConfig_NewStruct() {
  RValue v{};
  RValue_NewStruct(&v);
  Struct_InitGeneric(&v);
  return v.obj;
}

bool WallpaperConfig_ReadSections(QZObjectBase* target, const RValue* definition) {
  return ReadSections(target, definition, 0);
}

void Wallpaper_ApplyConfig(const RValue* value) { ApplyTo(g_state.configMessage, value, kWallpaperConfigEvent); }

void Wallpaper_ApplySubscriptionData(const RValue* value) {
  ApplyTo(g_state.subscriptionMessage, value, kWallpaperSubscriptionEvent);
}

// Parses the saved text afresh each time, so changes made to an earlier values struct can't leak
// into the reset. If parsing fails, the current config stays. The config is sent after the event,
// so the companion also sees what the handlers changed in it.
void Wallpaper_ResetConfig() {
  if (g_state.configMessage == nullptr) return;
  RValue initial{};
  std::string error;
  if (!Json_TextToRValue(&initial, g_state.initialConfigText.c_str(), &error)) {
    Error_Raise("JSON parse error of LiveWallpaper config update.");
    return;
  }
  Wallpaper_ApplyConfig(&initial);
  RValue_FreeIfCounted(&initial);
  Wallpaper_SendConfig();
}

void Wallpaper_SendDefinition() { Send(g_state.definitionMessage); }

void Wallpaper_SendConfig() {
  if (g_state.configMessage != nullptr) Send(StringifyObject(g_state.configMessage));
}

void Wallpaper_SendSubscriptions() { Send(g_state.subscriptionsMessage); }

std::string Wallpaper_ConfigMessageText() {
  return g_state.configMessage != nullptr ? StringifyObject(g_state.configMessage) : std::string();
}

const std::string& Wallpaper_DefinitionMessage() { return g_state.definitionMessage; }
const std::string& Wallpaper_SubscriptionsMessage() { return g_state.subscriptionsMessage; }

void F_WallpaperSetConfig(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  result.kind = kValueUndefined;
  if (argc < 1 || RValue_GetKind(&args[0]) != kValueArray) {
    Error_Raise("Error in LiveWallpaper config definition. Expected array.");
    return;
  }
  QZObjectBase* values = WallpaperConfig_NewStruct();
  // The message holds the values while they are read, so they stay reachable;
  // it is stored only when the whole definition was read.
  QZObjectBase* config = NewMessage("config");
  config->AddObject("value", values);
  {
    // A raised error may leave by an exception (a script try block).
    struct Held {
      QZObjectBase* object;
      explicit Held(QZObjectBase* o) : object(o) { GC_AddRoot(o); }
      ~Held() { GC_RemoveRoot(object); }
    } held(config);
    // The reader has already raised the specific error. Returning here leaves g_state as it was,
    // so the previous config and definition stay in force.
    if (!WallpaperConfig_ReadSections(values, &args[0])) {
      Error_Raise("Error parsing LiveWallpaper initial config.");
      return;
    }
    QZObjectBase* definition = NewMessage("config_definition");
    // The script's whole array goes in, not the values read from it, so members the reader skips
    // are sent too.
    definition->AddRValue("value", &args[0]);
    g_state.definitionMessage = StringifyObject(definition);
  }
  // The temporary root ended with the block above, so the config must be rooted again before the
  // stringify and the event.
  Keep(&g_state.configMessage, config);
  // Taken before the event runs, so that changes made by its handlers don't become part of the
  // values a reset restores.
  g_state.initialConfigText = StringifyObject(values);
  Event_PerformAll(kOtherEvent, kWallpaperConfigEvent);
  Wallpaper_SendDefinition();
  Wallpaper_SendConfig();
}

void F_WallpaperSetSubscriptions(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  result.kind = kValueUndefined;
  // Tested before the argument, so outside wallpaper mode even a wrong argument raises nothing.
  if (!InWallpaperMode()) return;
  if (argc < 1 || RValue_GetKind(&args[0]) != kValueArray) {
    Error_Raise("Error in LiveWallpaper subscriptions definition. Expected array.");
    return;
  }
  RefCountedArray* source = args[0].arr;
  // A null array counts as an empty list: it is accepted, releases the mouse hook and sends an
  // empty subscription list.
  const int32_t count = source != nullptr ? Array_GetLength(source) : 0;
  // Every member is checked before the desktop mouse is touched: a refused
  // list leaves the hook as the last accepted list set it.
  for (int32_t i = 0; i < count; ++i) {
    if (RValue_GetKind(Array_GetItem(source, i)) != kValueString) {
      Error_Raise("Error in LiveWallpaper subscriptions definition. Array members should be strings.");
      return;
    }
  }
  RValue names{};
  names.kind = kValueArray;
  names.arr = Array_Create();
  bool mouse = false;
  for (int32_t i = 0; i < count; ++i) {
    const RValue* item = Array_GetItem(source, i);
    // The flag keeps a repeated name from hooking twice: with "desktop_mouse" listed two times the
    // hook is called once, yet both names are sent.
    if (std::string(RValue_GetStringOrEmpty(item)) == "desktop_mouse" && !mouse) {
      mouse = true;
      if (g_state.hooks.hookDesktopMouse != nullptr) g_state.hooks.hookDesktopMouse(true);
    }
    Array_SetElementInPlace(&names, item, nullptr, i);
  }
  // Each accepted list replaces the last, so leaving the name out switches off a hook that an
  // earlier list set.
  if (!mouse && g_state.hooks.hookDesktopMouse != nullptr) g_state.hooks.hookDesktopMouse(false);

  QZObjectBase* value = WallpaperConfig_NewStruct();
  value->AddString("subscriber", "win_runner");
  value->AddRValue("subscriptions", &names);
  RValue_Free(&names);
  QZObjectBase* message = NewMessage("subscriptions");
  message->AddObject("value", value);
  g_state.subscriptionsMessage = StringifyObject(message);

  QZObjectBase* data = NewMessage("subscription_data");
  // Starts as an empty struct, so wallpaper_subscription_data is readable before the first data
  // arrives. Subscribing again discards data received so far, without running the event.
  data->AddObject("value", WallpaperConfig_NewStruct());
  Keep(&g_state.subscriptionMessage, data);
  Wallpaper_SendSubscriptions();
}

void Wallpaper_RegisterBuiltins() {
  Function_Add("wallpaper_set_config", F_WallpaperSetConfig, 1, 1);
  Function_Add("wallpaper_set_subscriptions", F_WallpaperSetSubscriptions, 1, 1);
}

void Wallpaper_RegisterVariables() {
  Variable_BuiltIn_Add("wallpaper_config", GetConfig, nullptr, 0);
  Variable_BuiltIn_Add("wallpaper_subscription_data", GetSubscriptionData, nullptr, 0);
}

// The hooks stay set, so wallpaper mode is still reported as before; the desktop mouse hook isn't
// released either.
void Wallpaper_Reset() {
  Keep(&g_state.configMessage, nullptr);
  Keep(&g_state.subscriptionMessage, nullptr);
  g_state.definitionMessage.clear();
  g_state.initialConfigText.clear();
  g_state.subscriptionsMessage.clear();
}
