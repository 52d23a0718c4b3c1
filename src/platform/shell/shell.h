// Starting other programs for the engine: opening a URL in the user's browser
// through the desktop's opener ("xdg-open"). Nothing here goes through a shell:
// the program is started with posix_spawn (searched on PATH) and the target is
// handed over as one argument, so no character of it can change what runs.
// Standard input is closed for the child, and every descriptor of ours is
// closed in it (our sockets and files are not its business).
//
// A started child is reaped by a small waiting thread, so no zombie stays
// behind; nothing waits for the opener to finish. That thread is made before
// the child: when no thread can be made, nothing is started and the launch
// fails. Failures are results and a
// line on the log sink. Any thread.
#pragma once

#include <string>
#include <vector>

namespace shell {

// The desktop's opener of documents and URLs.
constexpr const char* kOpenerProgram = "xdg-open";

// Starts `program` (looked up in the absolute folders of PATH when it has no
// '/') with the arguments, without waiting. True when the child was started.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// Hands the URL to the opener as its one argument. True when it was started.
bool OpenUrl(const std::string& url);

// Where the layer's log lines go; null: nowhere.
using ShellLogSink = void (*)(const char* line);
void SetLogSink(ShellLogSink sink);

// Tests: makes every launch meet a system that cannot make another thread.
void SetReaperStartFailsForTest(bool fails);

}  // namespace shell
