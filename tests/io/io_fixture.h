// Shared pieces of the io tests: a private folder tree that stands for the
// bundle (beside the data file), the save area and the current folder; a map
// store behind the async map hooks; a recording event dispatcher; and a helper
// that calls built-ins the way the call paths do.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/load_save.h"

namespace iotest {

// ------------------------------------------------------------------ event maps

// Maps made through the hooks: index -> (key, value as text) in order.
inline std::map<int32_t, std::vector<std::pair<std::string, std::string>>>& Maps() {
  static std::map<int32_t, std::vector<std::pair<std::string, std::string>>> maps;
  return maps;
}
inline int32_t& NextMap() {
  static int32_t next = 0;
  return next;
}
// Whole numbers in full (request ids pass a million in a long run), others
// as %g.
inline std::string NumberText(double d) {
  char text[64];
  if (d > -9.0e15 && d < 9.0e15 && d == static_cast<double>(static_cast<int64_t>(d))) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(d));
  } else {
    std::snprintf(text, sizeof text, "%g", d);
  }
  return text;
}
inline void InstallMapHooks() {
  Maps().clear();
  NextMap() = 0;
  AsyncMapHooks hooks;
  hooks.createWith = [](const AsyncMapPair* pairs, int32_t count) {
    const int32_t index = NextMap()++;
    auto& map = Maps()[index];
    for (int32_t i = 0; i < count; ++i) {
      map.emplace_back(pairs[i].key, pairs[i].isText ? pairs[i].text : NumberText(pairs[i].number));
    }
    return index;
  };
  hooks.destroy = [](int32_t index) { Maps().erase(index); };
  Async_SetMapHooks(hooks);
}

// ------------------------------------------------------------ event recording

struct FiredEvent {
  int32_t subtype;
  std::vector<std::pair<std::string, std::string>> map;  // async_load's pairs when it fired
};
inline std::vector<FiredEvent>& Fired() {
  static std::vector<FiredEvent> fired;
  return fired;
}
// Extra work a test runs inside an event (posting, starting requests).
inline void (*&DuringEvent())(int32_t subtype) {
  static void (*hook)(int32_t) = nullptr;
  return hook;
}
inline void InstallRecordingDispatcher() {
  Fired().clear();
  DuringEvent() = nullptr;
  Async_SetEventDispatcher([](int32_t subtype) {
    FiredEvent e{subtype, {}};
    auto it = Maps().find(g_AsyncCurrentMaps.asyncMap);
    if (it != Maps().end()) e.map = it->second;
    Fired().push_back(std::move(e));
    if (DuringEvent() != nullptr) DuringEvent()(subtype);
  });
}
inline std::string Value(const FiredEvent& e, const std::string& key) {
  for (const auto& [k, v] : e.map) {
    if (k == key) return v;
  }
  return "<missing>";
}

// Hooks that make async event maps in the real ds_map table, as a game's are
// (the response-header maps they name live there too).
inline AsyncMapHooks RealDsMapHooks() {
  AsyncMapHooks hooks;
  hooks.createWith = [](const AsyncMapPair* pairs, int32_t count) {
    std::vector<DsMapTriple> triples;
    for (int32_t i = 0; i < count; ++i) {
      triples.push_back({pairs[i].key, pairs[i].number, pairs[i].isText ? pairs[i].text.c_str() : nullptr});
    }
    return DsMap_CreateWith(count, triples.data());
  };
  hooks.destroy = [](int32_t index) { DestroyDsMap(index, true); };
  return hooks;
}

// A real ds_map's pairs with keys and values as text (reals as %.17g), for
// checking what an async event carried.
inline std::string ValueText(const RValue& v) {
  if (RValue_GetKind(&v) == kValueString) return RValue_GetStringOrEmpty(&v);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v.real);
  return text;
}
inline std::map<std::string, std::string> DsMapPairs(int32_t index) {
  std::map<std::string, std::string> pairs;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(index);
  if (map == nullptr) return pairs;
  for (DsMapNode* n = map->FirstNode(); n != nullptr; n = map->NextNode(n)) {
    pairs.emplace(ValueText(n->entry.key), ValueText(n->entry.value));
  }
  return pairs;
}

// Deletes every record left in the list.
inline void DrainRequests() {
  while (AsyncRequest_Head() != nullptr) AsyncRequest_RemoveAndDelete(AsyncRequest_Head());
}

// ------------------------------------------------------------------- folders

// A private tree: <root>/game/ (bundle and current folder), <root>/save/ (save
// area), <root>/elsewhere/. Restores the current folder and the roots after.
class SandboxTree {
 public:
  SandboxTree() {
    char pattern[] = "/tmp/vdk_io_test.XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/game");
    std::filesystem::create_directories(root + "/save");
    std::filesystem::create_directories(root + "/elsewhere");
    char cwd[4096];
    savedCwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir((root + "/game").c_str()) != 0) ADD_FAILURE() << "chdir";
    FolderState& folders = Folder_State();
    savedWorking = folders.workingDirectory;
    savedSave = folders.savePrePend;
    folders.workingDirectory = root + "/game/";
    folders.savePrePend = root + "/save/";
    LoadSave_SetSandboxOff(false);
    FileAllowList_Clear();
  }
  ~SandboxTree() {
    if (chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    Folder_State().workingDirectory = savedWorking;
    Folder_State().savePrePend = savedSave;
    LoadSave_SetSandboxOff(false);
    FileAllowList_Clear();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string Game() const { return root + "/game/"; }
  std::string Save() const { return root + "/save/"; }
  std::string Elsewhere() const { return root + "/elsewhere/"; }
  static void Write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root;

 private:
  std::string savedCwd, savedWorking, savedSave;
};

// ------------------------------------------------------------------ built-ins

inline RValue Call(const char* name, std::vector<RValue> args) {
  int32_t id = -1;
  EXPECT_TRUE(Function_Find(name, &id)) << name;
  RValue result{};
  result.kind = kValueUndefined;
  if (id < 0) return result;
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[id];
  g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  g_pCurrentBuiltin = saved;
  for (RValue& a : args) RValue_FreeIfCounted(&a);
  return result;
}

}  // namespace iotest
