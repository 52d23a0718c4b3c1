// The live wallpaper's configuration and subscriptions: the built-ins
// wallpaper_set_config and wallpaper_set_subscriptions, the read-only variables
// wallpaper_config and wallpaper_subscription_data, the stored messages the
// link sends to the companion, and the updates the link applies from it.
//
// A configuration definition is an array of structs: a "type" text ("section"
// marks a section), a "name" text, a "value" (real, bool, text, int32 or int64)
// and, for a section, "children" in the same form; other members travel to the
// companion unread. The values struct mirrors it: named values as members (bools
// as reals), sections as nested structs. New values run Other event 79 on
// every instance; new subscription data runs Other event 81.
//
// Outside wallpaper mode the configuration still works locally, nothing is
// sent and wallpaper_set_subscriptions does nothing. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class QZObjectBase;
class CInstance;

constexpr int32_t kWallpaperConfigEvent = 79;
constexpr int32_t kWallpaperSubscriptionEvent = 81;
// Deepest nesting of sections the definition reader follows: a definition
// that holds itself would otherwise recurse without end.
constexpr int32_t kWallpaperMaxSectionDepth = 64;

// What the wallpaper state needs from the runner. While a field is null:
// not in wallpaper mode; no desktop mouse hook.
struct WallpaperHooks {
  bool (*isWallpaperMode)() = nullptr;
  void (*hookDesktopMouse)(bool enable) = nullptr;
};
void Wallpaper_SetHooks(const WallpaperHooks& hooks);

// A new empty plain script struct.
QZObjectBase* WallpaperConfig_NewStruct();
// Fills target from a definition array (a null array gives true, target
// untouched). False after raising the error; what was stored before stays.
bool WallpaperConfig_ReadSections(QZObjectBase* target, const RValue* definition);

// For the link. ApplyConfig and ApplySubscriptionData raise when the value is
// not a struct (the link checks first); each runs its event.
void Wallpaper_ApplyConfig(const RValue* value);
void Wallpaper_ResetConfig();
void Wallpaper_ApplySubscriptionData(const RValue* value);
// Send the stored message in wallpaper mode when it exists.
void Wallpaper_SendDefinition();
void Wallpaper_SendConfig();
void Wallpaper_SendSubscriptions();

// Registration.
void Wallpaper_RegisterBuiltins();
void Wallpaper_RegisterVariables();
// Forgets every stored message (tests).
void Wallpaper_Reset();

// The stored texts (tests and the link): empty while not set.
const std::string& Wallpaper_DefinitionMessage();
const std::string& Wallpaper_SubscriptionsMessage();
// The JSON of the config message; empty while there is none.
std::string Wallpaper_ConfigMessageText();

void F_WallpaperSetConfig(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_WallpaperSetSubscriptions(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
