// The debug server's ping announcement: while no debugger is attached, every
// half second a datagram "VDR:Ping" (behind the socket layer's 12-byte frame
// header) goes to a loopback port, so a debugger waiting there learns that a
// game is up. It stops for good when a debugger connects. Made only with
// -debugping PORT beside -debugserver. Main thread only.
#pragma once

#include <cstdint>

// The time between two pings.
constexpr int64_t kDebugPingIntervalMicros = 500 * 1000;

// Opens the datagram socket in the socket table, aimed at 127.0.0.1:port;
// false (logged) when it cannot be made.
bool Debug_StartPing(int32_t port);
bool Debug_PingActive();
// Sends a ping when more than the interval passed since the last one.
void Debug_PingIfDue(int64_t now);
// Closes the ping socket (a debugger connected, or the server stops).
void Debug_DestroyPingSocket();
