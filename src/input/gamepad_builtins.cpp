// Gamepad built-ins.
#include "input/gamepad_builtins.h"

#include <string>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "input/gamepad.h"
#include "input/gamepad_devices.h"
#include "input/gamepad_mapping.h"
#include "platform/os/os.h"

namespace {

// No mapping list ships with the program: the file and the environment fill
// the database.
const char* const kBuiltinMappings[] = {nullptr};

// The pad of the first argument, or null when the index names no slot.
CGamepad* PadOf(RValue* args) { return Gamepad_Get(Arg_GetInt32(args, 0)); }

// A pad and its slot, for the reads that translate constants.
struct SlotPad {
  // Kept beside the pointer because the constant mappers take the slot index, not the pad.
  int32_t slot;
  CGamepad* pad;
};
// Reads argument 0 once for both fields. The slot comes back as given even when it names no pad,
// so callers test pad before using either.
SlotPad SlotPadOf(RValue* args) {
  const int32_t slot = Arg_GetInt32(args, 0);
  return {slot, Gamepad_Get(slot)};
}

// A threshold or dead zone: 0..1 (NaN fails both tests and is refused).
bool InUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }

// One body for the down, pressed and released reads: the CGamepad query is a template argument, so
// each built-in below differs only in the member it names. A null pad answers 0 and argument 1 is
// then not read.
template <bool (CGamepad::*Check)(int32_t) const>
void ButtonCheck(RValue& result, RValue* args) {
  // Comes before the slot lookup, so a script that polls an empty slot still gets the notice. The
  // call returns at once when the layer is up or the notice was already logged.
  XInput_WarnMissing();
  const SlotPad p = SlotPadOf(args);
  bool on = false;
  // The constant is translated per slot, since the button's index can differ from pad to pad.
  if (p.pad != nullptr) on = (p.pad->*Check)(Gamepad_MapButtonConstant(p.slot, Arg_GetInt32(args, 1)));
  RValue_SetReal(&result, on ? 1.0 : 0.0);
}

}  // namespace

// Answers whether the gamepad layer started, not whether a pad is attached: it reads 1 with
// nothing plugged in.
void F_GamepadIsSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, XInput_IsLoaded() ? 1.0 : 0.0);
}

void F_GamepadGetDeviceCount(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, Gamepad_Count());
}

void F_GamepadIsConnected(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr && pad->IsConnected() ? 1.0 : 0.0);
}

// A fixed pad that stops answering has its description cleared, so its empty text looks the same
// as that of a bad index. A script has to ask for the connection to tell more.
void F_GamepadGetDescription(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetString(&result, pad != nullptr ? pad->GetDescription().c_str() : "");
}

// The neutral 0 is also a legal threshold, so the result alone does not show that the slot was
// bad.
void F_GamepadGetButtonThreshold(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->ButtonThreshold() : 0.0);
}

// The result is set first so that each early return leaves 0 behind. The slot is tested before the
// value: a bad slot with threshold 5 returns quietly, while the same value on a real pad raises
// the error.
void F_GamepadSetButtonThreshold(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, 0.0);
  CGamepad* pad = PadOf(args);
  if (pad == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  // Both ends are accepted: 0 and 1 pass, 1.5 and -0.1 raise the error and leave the pad's
  // threshold as it was.
  if (!InUnitRange(v)) {
    Error_Raise("Button threshold is outside the accepted range");
    return;
  }
  pad->SetButtonThreshold(v);
}

void F_GamepadGetAxisDeadzone(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->AxisDeadZone() : 0.0);
}

// Follows the same order as the threshold setter: result, slot, range, then the store, so a
// refused value never reaches the pad.
void F_GamepadSetAxisDeadzone(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, 0.0);
  CGamepad* pad = PadOf(args);
  if (pad == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  if (!InUnitRange(v)) {
    Error_Raise("Axis dead zone is outside the accepted range");
    return;
  }
  pad->SetAxisDeadZone(v);
}

// For raw pads the count follows the last poll, which resizes the pad. A mapped one has the
// standard buttons first, then the raw buttons its mapping does not use, so the count can change
// when a mapping is added or removed.
void F_GamepadButtonCount(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->GetButtonCount() : 0);
}

void F_GamepadAxisCount(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->GetAxisCount() : 0);
}

// A mapped raw pad answers 0 even if the device has hats, because the poll resizes it with no hats
// and reports the d-pad as buttons.
void F_GamepadHatCount(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->GetHatCount() : 0);
}

void F_GamepadButtonCheck(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  ButtonCheck<&CGamepad::ButtonDown>(result, args);
}
void F_GamepadButtonCheckPressed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  ButtonCheck<&CGamepad::ButtonPressed>(result, args);
}
void F_GamepadButtonCheckReleased(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  ButtonCheck<&CGamepad::ButtonReleased>(result, args);
}

// Gives the analogue value where the button checks give 0 or 1. On a fixed pad the triggers are
// stored as v / 32767, so a half-pulled trigger at 16384 is stored as about 0.5.
void F_GamepadButtonValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  const SlotPad p = SlotPadOf(args);
  double value = 0.0;
  if (p.pad != nullptr) value = p.pad->GetButtonValue(Gamepad_MapButtonConstant(p.slot, Arg_GetInt32(args, 1)));
  RValue_SetReal(&result, value);
}

void F_GamepadAxisValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  const SlotPad p = SlotPadOf(args);
  double value = 0.0;
  if (p.pad != nullptr) value = p.pad->GetAxisValue(Gamepad_MapAxisConstant(p.slot, Arg_GetInt32(args, 1)));
  RValue_SetReal(&result, value);
}

// The hat index goes to the pad untranslated, as there is no constant to map, so the pad alone is
// enough here.
void F_GamepadHatValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  CGamepad* pad = PadOf(args);
  RValue_SetReal(&result, pad != nullptr ? pad->GetHatValue(Arg_GetInt32(args, 1)) : 0);
}

void F_GamepadRemoveMapping(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGamepad* pad = PadOf(args)) pad->RemoveMapping();
}

void F_GamepadTestMapping(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGamepad* pad = PadOf(args)) pad->SetTestMapping(Arg_GetString(args, 1));
}

// Failures come back as ordinary text, not as errors: a script must compare against the two fixed
// strings before it treats the result as a mapping.
void F_GamepadGetMapping(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  if (pad == nullptr) {
    RValue_SetString(&result, "device index out of range");
    return;
  }
  // Must outlive the RValue_SetString call below, which is handed a pointer into it.
  std::string text;
  RValue_SetString(&result, pad->GetMappingText(&text) ? text.c_str() : "no mapping");
}

// Tells a bad index from a pad that has no GUID text yet: the first gives the index message, the
// second "none".
void F_GamepadGetGuid(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGamepad* pad = PadOf(args);
  if (pad == nullptr) {
    RValue_SetString(&result, "device index out of range");
    return;
  }
  RValue_SetString(&result, pad->GetGUIDText() != nullptr ? pad->GetGUIDText() : "none");
}

// The fixed backend's poll reads the strengths back from the pad and renews the motors each time,
// so one call keeps them running until the strengths change. A strength of 0.5 becomes motor speed
// 32767, truncated from 32767.5. The raw poll sends no vibration.
void F_GamepadSetVibration(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  RValue_SetReal(&result, 0.0);
  CGamepad* pad = PadOf(args);
  if (pad == nullptr) return;
  const float left = Arg_GetFloat(args, 1), right = Arg_GetFloat(args, 2);
  pad->SetVibration(left, right);
}

// Does nothing and leaves the result untouched; device changes are handled by
// XInput_ProbeConnections and DInput_Rescan.
void F_GamepadEnumerate(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// A parsed record is moved into the database, which owns it from then on. Text that does not parse
// is only logged, so the script carries on.
void F_GamepadAddHardwareMappingFromString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  if (std::unique_ptr<GamepadMapping> record = Gamepad_ParseMapping(text)) {
    Gamepad_AddMapping(std::move(record));
  } else {
    g_pReleaseConsole->Output("Unable to parse mapping string - %s\n", text);
  }
}

void F_GamepadAddHardwareMappingFromFile(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, Gamepad_LoadMappingFile(Arg_GetString(args, 0)));
}

void F_GamepadGetHardwareMappings(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  std::string text;
  // Each record ends with a newline, the last one too; an empty database gives an empty string.
  for (const GamepadMapping* m = Gamepad_MappingDatabase(); m != nullptr; m = m->next) text += m->ToString() + "\n";
  RValue_SetString(&result, text.c_str());
}

// Pads have no light bar here: the arguments are read and nothing changes.
void F_GamepadSetColour(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  RValue_SetReal(&result, 0.0);
  if (PadOf(args) == nullptr) return;
  Arg_GetInt32(args, 1);
}

// Pads carry no options here.
void F_GamepadSetOption(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  RValue_SetBool(&result, false);
  const int32_t slot = Arg_GetInt32(args, 0);
  if (Gamepad_Get(slot) == nullptr) return;
  // Only the low 24 bits of kind are compared, so bits set above them do not hide a string. A name
  // of another kind is logged as empty instead of being read as a string.
  const char* name = (args[1].kind & 0xFFFFFF) == kValueString ? Arg_GetString(args, 1) : "";
  g_pReleaseConsole->Output("Failed to set option '%s' for gamepad %d.\n", name, slot);
}

void F_GamepadGetOption(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  XInput_WarnMissing();
  // Undefined, not false, so a script can tell a missing option from one that is off.
  RValue_SetUndefined(&result);
  const int32_t slot = Arg_GetInt32(args, 0);
  if (Gamepad_Get(slot) == nullptr) return;
  const char* name = (args[1].kind & 0xFFFFFF) == kValueString ? Arg_GetString(args, 1) : "";
  g_pReleaseConsole->Output("Could not get option '%s' for gamepad %d.\n", name, slot);
}

// The built-ins index args without testing argc, so the count registered here must cover the
// highest index read: F_GamepadSetVibration reads args[2] and is registered with 3.
void Gamepad_RegisterBuiltins() {
  Function_Add("gamepad_is_supported", F_GamepadIsSupported, 0, 1);
  Function_Add("gamepad_get_device_count", F_GamepadGetDeviceCount, 0, 1);
  Function_Add("gamepad_is_connected", F_GamepadIsConnected, 1, 1);
  Function_Add("gamepad_get_description", F_GamepadGetDescription, 1, 1);
  Function_Add("gamepad_get_button_threshold", F_GamepadGetButtonThreshold, 1, 1);
  Function_Add("gamepad_set_button_threshold", F_GamepadSetButtonThreshold, 2, 1);
  Function_Add("gamepad_get_axis_deadzone", F_GamepadGetAxisDeadzone, 1, 1);
  Function_Add("gamepad_set_axis_deadzone", F_GamepadSetAxisDeadzone, 2, 1);
  Function_Add("gamepad_button_count", F_GamepadButtonCount, 1, 1);
  Function_Add("gamepad_button_check", F_GamepadButtonCheck, 2, 1);
  Function_Add("gamepad_button_check_pressed", F_GamepadButtonCheckPressed, 2, 1);
  Function_Add("gamepad_button_check_released", F_GamepadButtonCheckReleased, 2, 1);
  Function_Add("gamepad_button_value", F_GamepadButtonValue, 2, 1);
  Function_Add("gamepad_axis_count", F_GamepadAxisCount, 1, 1);
  Function_Add("gamepad_axis_value", F_GamepadAxisValue, 2, 1);
  Function_Add("gamepad_hat_value", F_GamepadHatValue, 2, 1);
  Function_Add("gamepad_hat_count", F_GamepadHatCount, 1, 1);
  Function_Add("gamepad_remove_mapping", F_GamepadRemoveMapping, 1, 1);
  Function_Add("gamepad_test_mapping", F_GamepadTestMapping, 2, 1);
  Function_Add("gamepad_get_mapping", F_GamepadGetMapping, 1, 1);
  Function_Add("gamepad_get_guid", F_GamepadGetGuid, 1, 1);
  Function_Add("gamepad_set_vibration", F_GamepadSetVibration, 3, 1);
  Function_Add("gamepad_enumerate", F_GamepadEnumerate, 0, 1);
  Function_Add("gamepad_add_hardware_mapping_from_string", F_GamepadAddHardwareMappingFromString, 1, 1);
  Function_Add("gamepad_add_hardware_mapping_from_file", F_GamepadAddHardwareMappingFromFile, 1, 1);
  Function_Add("gamepad_get_hardware_mappings", F_GamepadGetHardwareMappings, 0, 1);
  // Both spellings lead to the same function, so a change there serves both.
  Function_Add("gamepad_set_color", F_GamepadSetColour, 2, 1);
  Function_Add("gamepad_set_colour", F_GamepadSetColour, 2, 1);
  Function_Add("gamepad_set_option", F_GamepadSetOption, 3, 1);
  Function_Add("gamepad_get_option", F_GamepadGetOption, 2, 1);

  // The list holds only its null terminator, so this adds no records.
  Gamepad_ParseMappingList(kBuiltinMappings);
  // The result is not looked at: start-up goes on to the environment variable whether or not the
  // file gave any mappings.
  Gamepad_LoadMappingFile("gamecontrollerdb.txt");
  // An unset variable is skipped. A value that does not parse is dropped without the log line that
  // the string built-in writes.
  if (auto config = os::GetEnv("SDL_GAMECONTROLLERCONFIG")) {
    if (std::unique_ptr<GamepadMapping> record = Gamepad_ParseMapping(config->c_str())) {
      Gamepad_AddMapping(std::move(record));
    }
  }
}
