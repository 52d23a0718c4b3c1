// Connecting a socket: TCP through the network layer, WebSocket types through
// their client, then the connect handshake; waiting or finishing frame by frame.
#include <netinet/in.h>
#include <sys/socket.h>

#include <time.h>

#include <cinttypes>
#include <string>

#include "base/console.h"
#include "core/runner_state.h"
#include "io/network.h"
#include "io/socket.h"

namespace {

long long Now() { return static_cast<long long>(Timing_Time()); }

// The socket is still within the connect time-out.
bool InTime(const qzSocket* s) {
  // Widened to 64 bits before the ms to µs conversion: 3000 ms becomes 3000000 µs, while in 32
  // bits anything above 2147483 ms would overflow. An elapsed time exactly equal to the limit
  // still counts as in time.
  return static_cast<int64_t>(socketConnectTimeout) * 1000 >= Timing_Time() - s->connectStart;
}

void DropWebSocket(qzSocket* s) {
  s->webSocketClient.reset();
  s->wsConnecting = false;
}

// A connect finished: start the handshake when one is wanted, else report.
void ConnectionMade(qzSocket* s) {
  // With a handshake wanted nothing is reported yet: ProcessConnect tests handshakeRunning after
  // its connect stages, so the first step runs in the same call and the result is posted when the
  // handshake ends.
  if (s->handshake) {
    s->handshakeStep = 0;
    s->handshakeRunning = true;
  } else {
    Network_PostConnectResult(s->id, true);
  }
}

}  // namespace

void qzSocket::DropConnection() {
  if (handle >= 0 && Socket_IsStreamType(type)) {
    NetAddress peer;
    socklen_t length = sizeof peer.storage;
    const bool hasPeer = getpeername(static_cast<int>(handle), peer.Get(), &length) == 0;
    // getpeername fails both for a socket that was only bound and for one whose connect is still
    // under way, so tcpConnecting is what tells the second case apart and gets its handle closed.
    if (hasPeer || tcpConnecting) CloseHandle();
  }
  DropWebSocket(this);
  tcpConnecting = false;
  handshakeRunning = false;
  handshakeStep = 0;
  // Zeroing the counts is enough to forget carried-over bytes; the blocks keep their memory. A
  // leftover skipRemaining would swallow the first bytes of the next peer.
  pendingHeld = 0;
  skipRemaining = 0;
  pendingWebSocketHeld = 0;
  webSocketSkip = 0;
  partialLength = 0;
  partialActive = false;
  partialDiscarding = false;
}

// Returns 0 when connected or, in asynchronous mode, when the connect is merely under way; -1 on
// failure. The port is checked before DropConnection, so a bad port leaves an existing connection
// alone.
int32_t qzSocket::Connect(const char* host, int32_t port_) {
  if (!Socket_PortValid(port_, "connect")) return -1;
  DropConnection();
  NetAddress address;
  if (!Socket_Resolve(host, &address)) return -1;
  // The sockaddr_in6 layout fits IPv4 hosts too, since they resolve to IPv4-mapped addresses. The
  // resolved address carries port 0, so the port is filled in here, in network byte order.
  reinterpret_cast<sockaddr_in6*>(address.storage)->sin6_port = htons(static_cast<uint16_t>(port_));
  char text[64];
  if (!Socket_AddressToText(address, text, sizeof text)) {
    g_pReleaseConsole->Output("Socket WSAAddressToStringA failed\n");
    return -1;
  }
  peerAddress = text;
  port = port_;
  // A handle that DropConnection kept is reused, which preserves its bound port. A negative result
  // from CreateSocket ends the connect only if there is still no handle.
  if (handle < 0 && CreateSocket() < 0 && handle < 0) return -1;
  Net_SetNoDelay(handle, true);
  // Linger on with zero seconds makes a close drop unsent data and reset the connection instead of
  // lingering.
  if (Net_SetLinger(handle, true, 0) != 0) {
    g_pReleaseConsole->Output("Error (0x%08x): Could not set socket option\n", Net_ErrorNumber(Net_LastError()));
  }
  // An IPv6 socket can reach IPv4-mapped addresses only with the v6-only option off.
  Net_SetV6Only(handle, false);
  // Non-blocking lets Net_Connect return at once, so socketConnectTimeout bounds the wait rather
  // than the system's own limit.
  if (Net_SetNonBlocking(handle, true) != 0) {
    g_pReleaseConsole->Output("ioctlsocket failed with error: %ld\n", static_cast<long>(Net_ErrorNumber(Net_LastError())));
  }
  if (Net_Connect(handle, address) != 0 && !Net_IsInProgress(Net_LastError())) {
    const uint32_t error = Net_ErrorNumber(Net_LastError());
    g_pReleaseConsole->Output("Socket(%d): Connection to %s failed (%u)\n", id, host, error);
    CloseHandle();
    return -1;
  }
  // The handle stays non-blocking here and ProcessConnect finishes the job. The start time is set
  // again so that callers who skip ConnectWrap also get a valid time-out.
  if (g_network_async_connect) {
    tcpConnecting = true;
    connectStart = Timing_Time();
    return 0;
  }
  const int32_t r = Net_WaitConnect(handle, socketConnectTimeout);
  if (r > 0) {
    // Only the synchronous path goes back to blocking mode.
    Net_SetNonBlocking(handle, false);
    return 0;
  }
  if (r < 0) {
    int32_t error = 0;
    if (Net_PendingError(handle, &error) == 0) {
      g_pReleaseConsole->Output("Socket(%d): Connection to %s failed (%u)\n", id, host, Net_ErrorNumber(error));
    } else {
      g_pReleaseConsole->Output("Socket(%d): Connection to %s failed (unknown error)\n", id, host);
    }
  } else {
    g_pReleaseConsole->Output("Socket(%d): Connection to %s failed (timeout)\n", id, host);
  }
  CloseHandle();
  return -1;
}

// 1 when connected, 0 while in progress, -1 when failed. It neither closes the handle nor posts a
// result; ProcessConnect does both.
int32_t qzSocket::PollConnect() {
  const int32_t r = Net_WaitConnect(handle, 0);
  if (r > 0) return 1;
  if (r == 0) return 0;
  int32_t error = 0;
  if (Net_PendingError(handle, &error) == 0) {
    g_pReleaseConsole->Output("Socket(%d): Connection failed (%u)\n", id, Net_ErrorNumber(error));
  } else {
    g_pReleaseConsole->Output("Socket(%d): Connection failed (unknown error)\n", id);
  }
  return -1;
}

// Advances an asynchronous connect by one step without waiting. The stages run in order, transport
// first and then handshake, and a connect ends in a single posted result, success or failure.
void qzSocket::ProcessConnect() {
  if (tcpConnecting) {
    const int32_t r = PollConnect();
    if (r == 0) {
      if (InTime(this)) return;
      g_pReleaseConsole->Output("Socket(%d): Socket connection timed out (start=%lld, now=%lld)\n", id,
                                static_cast<long long>(connectStart), Now());
      tcpConnecting = false;
      CloseHandle();
      Network_PostConnectResult(id, false);
    } else if (r < 0) {
      tcpConnecting = false;
      CloseHandle();
      Network_PostConnectResult(id, false);
    } else {
      tcpConnecting = false;
      ConnectionMade(this);
    }
  }
  if (wsConnecting) {
    // A missing client counts as a failed connection, so wsConnecting cannot stay set for ever.
    const int32_t r = webSocketClient ? webSocketClient->CheckConnection() : kWebSocketFailed;
    if (r == kWebSocketConnecting) {
      if (!InTime(this)) {
        g_pReleaseConsole->Output("Socket(%d): WebSocket connection timed out (start=%lld, now=%lld)\n", id,
                                  static_cast<long long>(connectStart), Now());
        DropWebSocket(this);
        Network_PostConnectResult(id, false);
      }
    } else if (r == kWebSocketConnected) {
      wsConnecting = false;
      ConnectionMade(this);
    } else {
      DropWebSocket(this);
      Network_PostConnectResult(id, false);
    }
  }
  if (handshakeRunning) {
    const int32_t r = ProcessVDRHandshake(this);
    if (r == 0) {
      webSocketClient.reset();
      CloseHandle();
      handshakeRunning = false;
      Network_PostConnectResult(id, false);
    } else if (r == 2) {
      handshakeRunning = false;
      Network_PostConnectResult(id, true);
    }
  }
}

// Returns 0 or a negative value. In asynchronous mode 0 means only that the connect has started,
// and the outcome is posted later by ProcessConnect; in synchronous mode the return value is the
// outcome.
int32_t ConnectWrap(qzSocket* s, const char* text, int32_t port, bool handshake) {
  s->DropConnection();
  std::string host = text != nullptr ? text : "";
  if (s->type == 6 || s->type == 7) {
    WebSocketURL url;
    try {
      url = WebSocket_ParseURL(host, s->type == 7 ? 1 : 0);
    } catch (const WebSocketURLError&) {
      g_pReleaseConsole->Output("Unable to parse WebSocket URL '%s'\n", host.c_str());
      return -1;
    }
    if (s->type == 7 && url.scheme == 0) {
      g_pReleaseConsole->Output(
          "Socket type is eSocketType_wss, but URL (%s) is insecure - upgrading to wss://\n", host.c_str());
      url.scheme = 1;
      if (url.port == 80) url.port = 443;
    }
    if (!Socket_PortValid(port, "connect")) return -1;
    // Port 0 keeps the port from the URL; any other value overrides it, even after the change to
    // 443.
    if (port != 0) url.port = static_cast<uint16_t>(port);
    s->url = std::make_unique<WebSocketURL>(url);
    host = url.host;
    port = url.port;
  }
  s->handshake = handshake;
  s->connectStart = Timing_Time();
  if (s->type == 6 || s->type == 7) {
    // The joined message is bounded by the socket's limit plus room for a frame header.
    const uint64_t limit = static_cast<uint64_t>(s->messageSizeLimit > 0 ? s->messageSizeLimit : 0) + kFrameHeaderSize;
    s->webSocketClient = WebSocket_CreateClient(s->id, *s->url,
                                                s->hasWebSocketProtocol ? s->webSocketProtocol.c_str() : nullptr,
                                                limit);
    s->wsConnecting = true;
  } else {
    const int32_t r = s->Connect(host.c_str(), port);
    if (r != 0) {
      g_pReleaseConsole->Output("Socket ConnectWrap failed error:%d\n", r);
      // Failures reach the caller as negative numbers only.
      return r > 0 ? -1 : r;
    }
  }
  if (g_network_async_connect) {
    g_pReleaseConsole->Output("ConnectWrap with g_network_async_connect setting handshake state to %d %d\n",
                              handshake ? 1 : 0, s->id);
    return 0;
  }
  if (s->type == 6 || s->type == 7) {
    g_pReleaseConsole->Output("Socket(%d): Waiting for synchronous connection to %s to complete...\n", s->id,
                              s->url->host.c_str());
    int32_t r = kWebSocketConnecting;
    // Waiting in short slices lets the time-out be checked and this process's servers be polled,
    // so a connect to one of them can complete. On a time-out r is still kWebSocketConnecting,
    // which the test below treats as failure.
    while (InTime(s)) {
      r = s->webSocketClient->WaitForConnection(50);
      Network_PollServers();
      if (r != kWebSocketConnecting) break;
    }
    // Cleared on success as well, or ProcessConnect would later report this connect a second time.
    s->wsConnecting = false;
    if (r != kWebSocketConnected) {
      s->webSocketClient.reset();
      return -1;
    }
  }
  if (handshake) {
    s->handshakeStep = 0;
    int32_t r;
    // The loop runs while the handshake reports 1, in progress. handshakeRunning stays false, so
    // ProcessConnect does not drive the same handshake.
    while ((r = ProcessVDRHandshake(s)) == 1) {
      Network_PollServers();
      // Each step polls without blocking; a short nap keeps the wait from spinning a core.
      struct timespec nap = {0, 1000000};
      nanosleep(&nap, nullptr);
    }
    if (r == 0) {
      DropWebSocket(s);
      s->CloseHandle();
      return -1;
    }
  }
  g_pReleaseConsole->Output("Socket(%d): Synchronous connection completed\n", s->id);
  return 0;
}
