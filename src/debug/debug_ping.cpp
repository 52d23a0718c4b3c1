// The ping announcement over a datagram socket of the link's own.
#include "debug/debug_ping.h"

#include "base/console.h"
#include "io/network.h"  // Socket_Lock
#include "io/socket.h"

namespace {

constexpr char kPingTarget[] = "127.0.0.1";
constexpr char kPingBytes[8] = {'V', 'D', 'R', ':', 'P', 'i', 'n', 'g'};

// The socket is the link's own, not a slot of the socket table: scripts
// cannot reach or free it through the network built-ins, and the network
// poll does not turn datagrams arriving on it into script events. The log
// names it by its place in the table, -1.
struct Ping {
  bool active = false;
  qzSocket* socket = nullptr;  // owned
  int32_t port = 0;
  int64_t last = 0;
};
Ping g_ping;

}  // namespace

bool Debug_StartPing(int32_t port) {
  Debug_DestroyPingSocket();
  if (port <= 0 || port > 65535) return false;
  auto* socket = new qzSocket(eSocketType_udp, kSocketMessageLimit);
  if (socket->CreateSocket() < 0) {
    delete socket;
    g_pReleaseConsole->Output("Debug ping: no datagram socket\n");
    return false;
  }
  g_ping = Ping{true, socket, port, 0};
  return true;
}

bool Debug_PingActive() { return g_ping.active; }

void Debug_PingIfDue(int64_t now) {
  if (!g_ping.active || now - g_ping.last <= kDebugPingIntervalMicros) return;
  Socket_Lock();
  g_ping.last = now;
  g_pDebugConsole->Output("PingIP %s Port:%d\n", kPingTarget, g_ping.port);
  const int64_t sent = g_ping.socket->SendUDP(kPingTarget, g_ping.port, kPingBytes, sizeof kPingBytes, true);
  g_pDebugConsole->Output("---sent= %d\n", static_cast<int32_t>(sent));
  Socket_Unlock();
}

void Debug_DestroyPingSocket() {
  if (!g_ping.active) return;
  g_pDebugConsole->Output("DebuggerDestroyIPSocket %d\n", -1);
  delete g_ping.socket;
  g_ping = Ping{};
}
