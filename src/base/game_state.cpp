// Runner-wide game state shared by the error path and the main loop.
#include "base/game_state.h"

std::atomic<int32_t> g_PendingRoomChange{kRoomChangeNone};
bool g_RunnerHeadless = false;
std::atomic<int32_t> g_RunnerExitCode{0};

namespace {
std::atomic<RunnerStep> g_gameEnd{nullptr};
}

void Runner_SetGameEndSequence(RunnerStep sequence) { g_gameEnd.store(sequence); }

void Runner_RunGameEndSequence() {
  if (RunnerStep sequence = g_gameEnd.load()) sequence();
}
