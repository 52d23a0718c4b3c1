// The program's wiring is complete: every entry of the checked hook tables is
// set, except the entries the wiring lists as empty on purpose (with the
// reason), and each listed entry is really empty. The check runs in a fresh
// process wired as the program wires itself, so no other test's tables count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/platform_builtins.h"
#include "io/directory.h"
#include "runner/error_report.h"
#include "runner/module_wiring.h"
#include "runner/runner_fixture.h"

namespace {

// The byte offsets of a table's empty entries; the tables hold only pointers.
template <typename Table>
std::vector<size_t> EmptyEntries(const Table& table) {
  static_assert(sizeof(Table) % sizeof(void*) == 0, "a hook table holds pointers only");
  std::vector<size_t> empty;
  for (size_t at = 0; at < sizeof(Table); at += sizeof(void*)) {
    void* entry = nullptr;
    std::memcpy(&entry, reinterpret_cast<const char*>(&table) + at, sizeof entry);
    if (entry == nullptr) empty.push_back(at);
  }
  return empty;
}

// Wires a fresh process and reports each fault on stderr; the fault count.
int CheckWiring() {
  runnertest::StartCoreOnce();
  ModuleWiring_InstallHooks();
  ModuleWiring_InstallStageHooks();
  int faults = 0;
  std::set<std::pair<std::string, size_t>> onPurpose;
  for (const UnsetHook& hook : ModuleWiring_UnsetOnPurpose()) {
    if (hook.why == nullptr || hook.why[0] == '\0') {
      std::fprintf(stderr, "%s: the entry at byte %zu is empty without a reason\n", hook.table, hook.offset);
      ++faults;
    }
    onPurpose.insert({hook.table, hook.offset});
  }
  std::set<std::pair<std::string, size_t>> seen;
  auto check = [&](const char* name, const std::vector<size_t>& empty) {
    for (size_t offset : empty) {
      seen.insert({name, offset});
      if (onPurpose.count({name, offset}) == 0) {
        std::fprintf(stderr, "%s: the entry at byte %zu is not set\n", name, offset);
        ++faults;
      }
    }
  };
  check("PlatformHooks", EmptyEntries(Platform_GetHooks()));
  check("ErrorReportHooks", EmptyEntries(ErrorReport_Hooks()));
  for (const auto& [table, offset] : onPurpose) {
    if (seen.count({table, offset}) == 0) {
      std::fprintf(stderr, "%s: the entry at byte %zu is listed as empty but is set\n", table.c_str(), offset);
      ++faults;
    }
  }
  std::fflush(stderr);
  return faults;
}

TEST(WiringTables, EveryEntryIsSetOrEmptyOnPurpose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int faults = CheckWiring();
        TempDirectory_Delete();
        _exit(faults);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
