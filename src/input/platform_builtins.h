// The platform built-in table: the built-ins of other platforms (consoles,
// phones, online services, live tiles), which exist here so that games written
// for several platforms run, together with the platform built-ins this platform
// does implement (operating-system queries, url_open, device mouse queries,
// digests, video, the GUI size ...). Platform_RegisterBuiltins enters its 538
// rows in their fixed order and ends with the internal operator built-ins;
// Win8_RegisterBuiltins enters the 54 tile and app-bar rows.
//
// Rows for features this platform lacks answer a fixed value and ignore their
// arguments: -1, 0, or 0 with a console line for the Windows 8 and UWP rows.
// The small rows that need no module of their own live here too; their
// platform work goes to PlatformHooks, empty on this platform.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define PLATFORM_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

// The four fixed answers.
PLATFORM_BUILTIN(Platform_AnswerMinusOne);
PLATFORM_BUILTIN(Platform_AnswerZero);
PLATFORM_BUILTIN(Platform_Win8Stub);
PLATFORM_BUILTIN(Platform_UwpStub);

// Small own rows.
PLATFORM_BUILTIN(F_CodeIsCompiled);
PLATFORM_BUILTIN(F_ExtensionStubfuncString);
PLATFORM_BUILTIN(F_OsCheckPermission);
PLATFORM_BUILTIN(F_OsRequestPermission);
PLATFORM_BUILTIN(F_OsPowersaveEnable);
PLATFORM_BUILTIN(F_OsLockOrientation);
PLATFORM_BUILTIN(F_OsSetOrientationLock);
PLATFORM_BUILTIN(F_ShopLeaveRating);
PLATFORM_BUILTIN(F_UrlGetDomain);
PLATFORM_BUILTIN(F_VdkReleaseMode);

// GUI size and application-surface rows, built by the GUI settings module
// (rooms); registered here.
PLATFORM_BUILTIN(F_DisplaySetGuiSize);
PLATFORM_BUILTIN(F_DisplayGetGuiWidth);
PLATFORM_BUILTIN(F_DisplayGetGuiHeight);
PLATFORM_BUILTIN(F_DisplaySetGuiMaximise);
PLATFORM_BUILTIN(F_ApplicationSurfaceDrawEnable);
PLATFORM_BUILTIN(F_ApplicationSurfaceIsDrawEnabled);
PLATFORM_BUILTIN(F_ApplicationGetPosition);
PLATFORM_BUILTIN(F_ApplicationSurfaceEnable);
PLATFORM_BUILTIN(F_ApplicationSurfaceIsEnabled);

// The platform's own work behind the small rows; empty on this platform except
// where another subsystem fills a field. Null: nothing happens.
struct PlatformHooks {
  // The start-up, shutdown and pause points a port to another platform uses.
  void (*startUp)() = nullptr;
  void (*shutdown)() = nullptr;
  void (*pause)() = nullptr;
  // Called as Platform_RegisterBuiltins begins.
  void (*registration)() = nullptr;
  void (*powersave)(bool enable) = nullptr;
  void (*lockOrientation)(int32_t flags) = nullptr;
  void (*leaveRating)(const char* a, const char* b, const char* c, const char* d) = nullptr;
  // The runner's release-mode switch (Runner_SetDebugChecks).
  void (*setDebugChecks)(bool on) = nullptr;
  // Whether the runner runs as a live wallpaper. Null: it does not.
  bool (*isLiveWallpaper)() = nullptr;
};
void Platform_SetHooks(const PlatformHooks& hooks);
const PlatformHooks& Platform_GetHooks();

// The empty platform hook points the runner calls at start-up and shutdown.
void Platform_StartUp();
void Platform_Shutdown();

void Platform_RegisterBuiltins();
void Win8_RegisterBuiltins();

// One row of the table: the registered name, the argument count (-1: any) and
// the routine. Exposed for the registration test.
struct PlatformRow {
  const char* name;
  int32_t argumentCount;
  void (*routine)(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
};
int32_t Platform_RowCount();
const PlatformRow* Platform_Rows();
int32_t Win8_RowCount();
const PlatformRow* Win8_Rows();
