// The debug server: one loopback TCP listener that a debugger program attaches
// to, the connect handshake, the framing of request packets by the total size
// at offset 8, and the per-poll service of the link (Debug_Update) and the
// paused wait. Made only when the command line asks for it (-debugserver);
// without it every entry returns at once.
//
// One debugger at a time: a second connection is closed while one is attached.
// Main thread only, except the dialog thread (Debug_StartThread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest request packet a debugger may send; anything larger is taken
// for a broken stream and ends the connection.
constexpr size_t kDebugRequestLimit = size_t{16} << 20;

// A connection that has not answered the greeting by then is closed: it would
// keep the one debugger place for ever.
constexpr int64_t kDebugHandshakeLimitMicros = 30 * 1000 * 1000;

// The clock the server's limits are measured on; null restores Timing_Time.
void Debug_SetServerClock(int64_t (*clock)());

// Listens on 127.0.0.1:port; port 0 takes a free port. Logs the port; false
// (logged) when the socket cannot be made.
bool Debug_StartServer(int32_t port);
bool Debug_ServerExists();
int32_t Debug_ServerPort();
// Closes the connection (as a disconnect) and the listener.
void Debug_StopServer();

// One poll: accepts, greets, reads and runs whole packets, sends replies.
// Waits at most waitMs for the sockets first (0: does not wait).
void Debug_PollServer(int32_t waitMs);
int64_t Debug_LastPollTime();

// The per-frame service: words restored, one poll, words patched again; the
// frame-rate sample; the server closed after a quit command once the debugger
// has gone.
void Debug_Update();
// Holds the game until resumed or stepped (sleeping on the sockets): 1 when a
// step is pending, 0 otherwise.
int32_t Debug_WaitWhilePaused();

// Around a modal dialog that blocks the main thread while a debugger is
// connected: a second thread serves the link (under the game lock, the
// breakpoint words restored) until the dialog has returned. Start does
// nothing without a connected debugger.
void Debug_StartThread();
void Debug_StopThread();
bool Debug_ThreadRunning();

// Cuts whole packets off the front of `stream`: each is handed to `run` and
// erased. False (the stream is broken: bad magic or second word, a size below
// the header or above kDebugRequestLimit) ends the connection.
bool Debug_SplitPackets(std::vector<uint8_t>& stream, void (*run)(const uint8_t* packet, size_t length, void* context),
                        void* context);
