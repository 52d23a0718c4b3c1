// external_* and extension_* built-ins.
#include "runner/extension_builtins.h"

#include "core/arg_getters.h"
#include "core/error.h"
#include "runner/extension.h"
#include "runner/extension_call.h"
#include "runner/extension_loader.h"

namespace {

// Reports external calls in a live wallpaper; the built-in then goes on (and
// finds nothing loaded).
void WallpaperCheck(const char* name) {
  if (Extension_IsWallpaperMode()) Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
}

void SetNumber(RValue& result, double d) { RValue_SetReal(&result, d); }

// An unknown name gives -1, which the package queries below turn into undefined without a check
// here.
int32_t PackageArg(RValue* args) { return Extension_FindPackage(Arg_GetString(args, 0)); }

}  // namespace

void F_ExternalDefine(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  WallpaperCheck("external_define");
  // Set before any check, so each early return leaves -1 as the result.
  SetNumber(result, -1);
  int32_t n = argc > 4 ? Arg_GetInt32(args, 4) : -1;
  // Five fixed arguments plus n types: n = 2 needs argc 7. The first test is needed as well, since
  // four arguments leave n at -1 and 4 == -1 + 5 would pass. Past this check n cannot be negative.
  if (argc <= 4 || argc != n + 5) {
    Error_Raise("Wrong number of arguments to external_define()");
    return;
  }
  // Must come before the loop, which writes n entries into an array of 16.
  if (n > 16) {
    Error_Raise("DLL functions can have at most 16 arguments");
    return;
  }
  int32_t kinds[16] = {};
  bool anyText = false;
  for (int32_t i = 0; i < n; ++i) {
    int32_t type = Arg_GetInt32(args, 5 + i);
    kinds[i] = type == 1 ? kDllArgText : kDllArgNumber;
    anyText |= type != 0;
  }
  // Calls with five or more arguments are made with doubles only (CallReals in
  // extension_call.cpp), so a text could not be passed.
  if (n > 4 && anyText) {
    Error_Raise("DLL functions with more than 4 arguments cannot have string arguments");
    return;
  }
  const char* library = Arg_GetString(args, 0);
  const char* name = Arg_GetString(args, 1);
  int32_t callType = Arg_GetInt32(args, 2);
  bool resultText = Arg_GetInt32(args, 3) == 1;
  int32_t id = DLL_Define(library, name, callType, n, kinds, resultText);
  // Stored before the error is raised, so the result already holds -1 when the definition failed.
  SetNumber(result, id);
  if (id == -1) Error_Raise("Error defining an external function.");
}

void F_ExternalCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  WallpaperCheck("external_call");
  int32_t id = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  // Covers a call without arguments too, so argc - 1 below cannot become negative. A script that
  // passes on the -1 of a failed define gets -1 back.
  if (id < 0) {
    SetNumber(result, -1);
    return;
  }
  // The id is dropped from the list, so the function sees its own arguments from index 0.
  Extension_CallDllFunction(self, other, id, argc - 1, args + 1, &result);
}

void F_ExternalFree(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  WallpaperCheck("external_free");
  // Releases what the result held before its fields are overwritten directly.
  RValue_Free(&result);
  result.i64 = 0;
  result.kind = kValueUndefined;
  if (argc > 0) DLL_Free(Arg_GetString(args, 0));
}

void F_ExtensionExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The count is checked before PackageArg reads args[0]; the queries below follow the same
  // pattern.
  if (argc != 1) {
    Error_Raise("extension_exists() - requires one argument to be passed in");
    return;
  }
  // 0 is a valid package index, so the test is >= 0.
  SetNumber(result, PackageArg(args) >= 0 ? 1 : 0);
}

void F_ExtensionGetVersion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("extension_get_version() - requires one argument to be passed in");
    return;
  }
  Extension_GetVersion(PackageArg(args), &result);
}

// Gives a struct of decoded values, whereas extension_get_option_names gives just the names.
void F_ExtensionGetOptions(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("extension_get_options() - requires one argument to be passed in");
    return;
  }
  Extension_GetOptions(PackageArg(args), &result);
}

void F_ExtensionGetOptionCount(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("extension_get_option_count() - requires one argument to be passed in");
    return;
  }
  Extension_GetOptionCount(PackageArg(args), &result);
}

void F_ExtensionGetOptionNames(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("extension_get_option_names() - requires one argument to be passed in");
    return;
  }
  Extension_GetOptionNames(PackageArg(args), &result);
}

void F_ExtensionGetOptionValue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 2) {
    Error_Raise("extension_get_option_value() - requires two arguments to be passed in");
    return;
  }
  // An unknown package and an unknown option both give undefined, so a script cannot tell them
  // apart from this result.
  Extension_GetOption(PackageArg(args), Arg_GetString(args, 1), &result);
}
