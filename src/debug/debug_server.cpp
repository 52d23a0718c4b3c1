// The debug server's sockets, handshake, framing and the link's service.
#include "debug/debug_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/interpreter.h"
#include "core/runner_state.h"
#include "debug/debug_link.h"
#include "debug/debug_ping.h"
#include "debug/debug_writer.h"
#include "io/socket.h"

namespace {

// How long a send may wait for a slow debugger before the link gives it up.
constexpr int32_t kSendWaitMs = 5000;
// The paused wait sleeps on the sockets this long per round, so that window
// messages are still drained a few times a second.
constexpr int32_t kPausedPollMs = 50;

// The game lock: whoever serves the link holds it while a poll runs packets.
// While a modal dialog blocks the main thread, the dialog thread serves.
std::mutex g_gameLock;
struct DialogThread {
  std::thread thread;
  std::atomic<bool> stop{false};
  bool running = false;
};
DialogThread g_dialogThread;

enum class Peer { kNone, kGreeted, kConnected };

struct Server {
  int listener = -1;
  int client = -1;
  int32_t port = 0;
  Peer peer = Peer::kNone;
  std::vector<uint8_t> received;
  DebugWriter reply{kDebugReplyLimit};
  int64_t lastPoll = 0;
  int64_t greetedAt = 0;  // when the connection was greeted
};

Server g_server;
int64_t (*g_clock)() = nullptr;
int64_t Now() { return g_clock != nullptr ? g_clock() : Timing_Time(); }

void PutU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

bool SendAll(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(g_server.client, bytes, n, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{g_server.client, POLLOUT, 0};
      if (poll(&p, 1, kSendWaitMs) > 0) continue;
    }
    return false;
  }
  return true;
}

void CloseClient() {
  if (g_server.client < 0) return;
  close(g_server.client);
  g_server.client = -1;
  g_server.received.clear();
  const bool wasConnected = g_server.peer == Peer::kConnected;
  g_server.peer = Peer::kNone;
  if (wasConnected) {
    Breakpoint_ClearAll();
    Debug_SetPaused(false);
    Debug_SetConnected(false);
  }
}

void Accept() {
  const int fd = accept4(g_server.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (g_server.client >= 0) {
    close(fd);  // one debugger at a time
    return;
  }
  g_server.client = fd;
  g_server.peer = Peer::kGreeted;
  g_server.greetedAt = Now();
  if (!SendAll(reinterpret_cast<const uint8_t*>(kHandshakeHello), kHandshakeHelloSize)) CloseClient();
}

void RunPacket(const uint8_t* packet, size_t length, void*) {
  if (g_server.client < 0) return;
  if (ProcessDebugPacket(packet, length, g_server.reply)) {
    if (!SendAll(g_server.reply.Data().data(), g_server.reply.Data().size())) CloseClient();
  }
}

// The handshake answer: "1VDK", "HELL", 16 and one more word.
bool Handshake() {
  if (g_server.received.size() < static_cast<size_t>(kHandshakeAnswerSize)) return true;
  const uint8_t* a = g_server.received.data();
  if (ReadU32(a) != HandshakeAnswerA || ReadU32(a + 4) != HandshakeAnswerB ||
      ReadU32(a + 8) != static_cast<uint32_t>(kHandshakeAnswerSize)) {
    g_pDebugConsole->Output("Debugger handshake refused\n");
    return false;
  }
  g_server.received.erase(g_server.received.begin(), g_server.received.begin() + kHandshakeAnswerSize);
  uint8_t confirm[kHandshakeConfirmSize];
  PutU32(confirm, HandshakeConfirmA);
  PutU32(confirm + 4, HandshakeConfirmB);
  PutU32(confirm + 8, kHandshakeConfirmSize);
  if (!SendAll(confirm, sizeof confirm)) return false;
  g_server.peer = Peer::kConnected;
  // Each connection starts from a clean link: no bounds or state of an
  // earlier debugger carry over.
  Debug_ResetLink();
  Debug_DestroyPingSocket();
  Debug_SetConnected(true);
  return true;
}

void Read() {
  uint8_t chunk[65536];
  bool closed = false;
  for (;;) {
    const ssize_t n = recv(g_server.client, chunk, sizeof chunk, 0);
    if (n > 0) {
      g_server.received.insert(g_server.received.end(), chunk, chunk + n);
      if (g_server.received.size() > kDebugRequestLimit + sizeof chunk) break;  // framing ends it below
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;  // the peer closed, or the socket failed
    break;
  }
  // Packets that came before the close still run: a debugger that sends its
  // last requests and hangs up expects them done.
  if (g_server.peer == Peer::kGreeted && !Handshake()) return CloseClient();
  if (g_server.peer == Peer::kConnected && !Debug_SplitPackets(g_server.received, RunPacket, nullptr)) {
    g_pDebugConsole->Output("Debugger stream broken; connection closed\n");
    return CloseClient();
  }
  if (closed) CloseClient();
}

}  // namespace

bool Debug_SplitPackets(std::vector<uint8_t>& stream, void (*run)(const uint8_t*, size_t, void*), void* context) {
  size_t at = 0;
  bool ok = true;
  while (stream.size() - at >= 12) {
    const uint8_t* p = stream.data() + at;
    const uint32_t size = ReadU32(p + 8);
    if (ReadU32(p) != kDebugMagic || ReadU32(p + 4) != kDebugSecondWord || size < kDebugHeaderBytes ||
        size > kDebugRequestLimit) {
      ok = false;
      break;
    }
    if (stream.size() - at < size) break;
    // The packet is copied out: running it may end the connection and clear
    // the stream.
    std::vector<uint8_t> packet(p, p + size);
    at += size;
    run(packet.data(), packet.size(), context);
    if (stream.size() < at) return ok;  // the stream was emptied by a disconnect
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  return ok;
}

bool Debug_StartServer(int32_t port) {
  if (g_server.listener >= 0) return true;
  if (port < 0 || port > 65535) {
    g_pReleaseConsole->Output("Debug server: port %d is out of range\n", port);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback only: the link reads and writes the game's memory.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    g_pReleaseConsole->Output("Debug server: cannot listen on port %d: %s\n", port, std::strerror(errno));
    close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  g_server.listener = fd;
  g_server.port = ntohs(address.sin_port);
  g_pReleaseConsole->Output("Debug server listening on 127.0.0.1 port %d\n", g_server.port);
  return true;
}

bool Debug_ServerExists() { return g_server.listener >= 0; }
int32_t Debug_ServerPort() { return g_server.listener >= 0 ? g_server.port : 0; }

void Debug_StopServer() {
  Debug_StopThread();
  Debug_DestroyPingSocket();
  CloseClient();
  if (g_server.listener >= 0) close(g_server.listener);
  g_server.listener = -1;
  g_server.port = 0;
}

void Debug_SetServerClock(int64_t (*clock)()) { g_clock = clock; }

void Debug_PollServer(int32_t waitMs) {
  if (g_server.listener < 0) return;
  if (g_server.peer == Peer::kGreeted && Now() - g_server.greetedAt > kDebugHandshakeLimitMicros) {
    g_pDebugConsole->Output("Debugger handshake timed out; connection closed\n");
    CloseClient();
  }
  pollfd fds[2] = {{g_server.listener, POLLIN, 0}, {g_server.client, POLLIN, 0}};
  const nfds_t count = g_server.client >= 0 ? 2 : 1;
  if (poll(fds, count, waitMs) <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) Accept();
  if (count == 2 && g_server.client >= 0 && fds[1].revents != 0) Read();
}

int64_t Debug_LastPollTime() { return g_server.lastPoll; }

void Debug_Update() {
  if (g_server.listener < 0) return;
  g_server.lastPoll = Timing_Time();
  Breakpoint_RestoreAll();
  // A paused game sleeps on the sockets here instead of spinning its frames.
  {
    std::lock_guard<std::mutex> lock(g_gameLock);
    Debug_PollServer(Debug_IsPaused() ? kPausedPollMs : 0);
  }
  if (!Debug_PatchingSuspended()) Breakpoint_PatchAll();
  Debug_PingIfDue(Now());
  if (!Debug_IsPaused()) {
    const DebugLinkHooks& hooks = Debug_LinkHooks();
    Debug_RecordFps(hooks.fpsReal != nullptr ? hooks.fpsReal() : 0.0f);
  } else {
    Debug_PickInstanceUnderMouse();
  }
  if (!Debug_IsConnected() && Debug_QuitRequested()) {
    g_pDebugConsole->Output("Killing debug server\n");
    Debug_ResetLink();
    Debug_StopServer();
  }
}

int32_t Debug_WaitWhilePaused() {
  if (g_server.listener < 0) return 0;
  Debug_SetPaused(true);
  const DebugLinkHooks& hooks = Debug_LinkHooks();
  do {
    Debug_PickInstanceUnderMouse();
    g_server.lastPoll = Timing_Time();
    if (hooks.processMessages != nullptr) hooks.processMessages();
    {
      std::lock_guard<std::mutex> lock(g_gameLock);
      Debug_PollServer(kPausedPollMs);
    }
    if (Debug_StepMode() >= 0) return 1;
  } while (Debug_IsPaused() && !(hooks.quitting != nullptr && hooks.quitting()));
  return 0;
}

void Debug_StartThread() {
  if (g_server.listener < 0 || !Debug_IsConnected() || g_dialogThread.running) return;
  // The code the debugger reads while the dialog is up is the plain code.
  Breakpoint_RestoreAll();
  g_dialogThread.stop = false;
  g_dialogThread.running = true;
  g_dialogThread.thread = std::thread([] {
    while (!g_dialogThread.stop.load()) {
      std::lock_guard<std::mutex> lock(g_gameLock);
      Debug_PollServer(kPausedPollMs);
    }
  });
}

void Debug_StopThread() {
  if (!g_dialogThread.running) return;
  g_dialogThread.stop = true;
  g_dialogThread.thread.join();
  g_dialogThread.running = false;
  if (!Debug_PatchingSuspended()) Breakpoint_PatchAll();
}

bool Debug_ThreadRunning() { return g_dialogThread.running; }
