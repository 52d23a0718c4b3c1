// Every test program starts as the game does: the thread that runs the tests is
// the main thread, and run-time errors go through the runner's reporter. Done
// from a test environment (inside main), after every static initialiser ran.
#include <gtest/gtest.h>

#include "base/thread_check.h"
#include "runner/error_report.h"

namespace {

class EngineTestSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_MarkMain();
    ErrorReport_Install();
  }
};

::testing::Environment* const kEngineTestSetUp = ::testing::AddGlobalTestEnvironment(new EngineTestSetUp);

}  // namespace
