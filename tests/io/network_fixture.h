// Shared pieces of the network tests: a fixture that registers the network and
// buffer built-ins, keeps the event maps in the real ds_map table, records every
// networking event (its keys and the bytes of its buffer), captures the release
// log and frees every socket afterwards; and small loopback servers written
// directly on POSIX sockets, so that our side talks to code that is not ours.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/network.h"
#include "io/socket.h"
#include "io_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace nettest {

using testvalues::Num;
using testvalues::Ref;
using testvalues::Str;

// One networking event as the scripts would see it in async_load.
struct NetEvent {
  int type = -1, id = -1, socket = -1, size = -1, succeeded = -1, port = -1, messageType = -1, server = -1;
  std::string ip;
  std::string data;  // the bytes of "buffer"
  bool hasBuffer = false;
};

inline std::vector<NetEvent>& Events() {
  static std::vector<NetEvent> events;
  return events;
}

inline int Number(int32_t map, const char* key) {
  RValue v{};
  if (!DsMap_FindValue(map, key, &v)) return -1;
  const int n = static_cast<int>(v.real);
  RValue_FreeIfCounted(&v);
  return n;
}

inline void RecordEvent(int32_t subtype) {
  if (subtype != kAsyncEventNetworking) return;
  const int32_t map = g_AsyncCurrentMaps.asyncMap;
  NetEvent e;
  e.type = Number(map, "type");
  e.id = Number(map, "id");
  e.socket = Number(map, "socket");
  e.size = Number(map, "size");
  e.succeeded = Number(map, "succeeded");
  e.port = Number(map, "port");
  e.messageType = Number(map, "message_type");
  e.server = Number(map, "server");
  RValue v{};
  if (DsMap_FindValue(map, "ip", &v)) {
    if (RValue_GetKind(&v) == kValueString && v.str != nullptr && v.str->text != nullptr) e.ip = v.str->text;
    RValue_FreeIfCounted(&v);
  }
  if (DsMap_FindValue(map, "buffer", &v)) {
    e.hasBuffer = RValue_GetKind(&v) == kValueRef && (v.i64 >> 32) == kRefBuffer;
    if (IBuffer* b = Buffer_Get(static_cast<int32_t>(v.i64 & 0xFFFFFFFF))) {
      e.data.assign(reinterpret_cast<const char*>(b->m_data), b->m_usedSize);
    }
  }
  Events().push_back(std::move(e));
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    Network_RegisterBuiltins();
    Buffer_FreeAll();
    AsyncMapHooks hooks;
    hooks.createWith = [](const AsyncMapPair*, int32_t) { return DsMap_Create(); };
    hooks.destroy = [](int32_t index) { DestroyDsMap(index, true); };
    Async_SetMapHooks(hooks);
    Async_SetEventDispatcher(RecordEvent);
    Events().clear();
    iotest::DrainRequests();
    savedRelease = g_pReleaseConsole;
    g_pReleaseConsole = &log;
  }
  void TearDown() override {
    Network_Shutdown();
    Async_Pump();
    iotest::DrainRequests();
    g_network_async_connect = false;
    socketConnectTimeout = 50000;
    g_networkDebug = false;
    Buffer_FreeAll();
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
    Function_FreeTable();
    g_pReleaseConsole = savedRelease;
  }

  static RValue Call(const char* name, std::vector<RValue> args) { return iotest::Call(name, std::move(args)); }
  static int CallInt(const char* name, std::vector<RValue> args) {
    RValue r = Call(name, std::move(args));
    const int n = static_cast<int>(r.real);
    RValue_FreeIfCounted(&r);
    return n;
  }
  static RValue Buf(int32_t index) { return Ref(kRefBuffer, index); }
  // A buffer holding the text's bytes, all used.
  static int32_t BufferOf(const std::string& bytes) {
    const int32_t index = Buffer_Create(static_cast<int32_t>(bytes.size()), buffer_fixed, 1);
    IBuffer* b = Buffer_Get(index);
    if (!bytes.empty()) std::memcpy(b->m_data, bytes.data(), bytes.size());
    b->m_usedSize = static_cast<uint32_t>(bytes.size());
    return index;
  }
  // Runs frames (poll, then the event pump) until done() or the time is up.
  static bool RunFrames(const std::function<bool()>& done, int milliseconds = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
      Network_Update();
      Async_Pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  static int CountType(int type) {
    int n = 0;
    for (const NetEvent& e : Events()) n += e.type == type;
    return n;
  }

  CaptureConsole log;
  tagIConsole* savedRelease = nullptr;
};

// ------------------------------------------------------------ loopback peers

// A listening IPv4 loopback socket on a free port.
inline int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Three little-endian words, as frame headers and handshake messages are.
inline std::string Words(uint32_t a, uint32_t b, uint32_t c) {
  std::string s(12, '\0');
  const uint32_t w[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) s[i * 4 + k] = static_cast<char>((w[i] >> (8 * k)) & 0xFF);
  }
  return s;
}

inline std::string Frame(const std::string& payload) {
  return Words(kFrameSignature, 12, static_cast<uint32_t>(payload.size())) + payload;
}

// The peer's side of a handshake up to its confirm: a connection accepted
// from `listener`, greeted, and its answer read. The caller sends the
// confirm (HandshakeConfirm()), alone or with bytes of its own.
inline int AcceptAndGreet(int listener) {
  const int fd = accept(listener, nullptr, nullptr);
  send(fd, kHandshakeHello, kHandshakeHelloSize, MSG_NOSIGNAL);
  char answer[kHandshakeAnswerSize];
  recv(fd, answer, sizeof answer, MSG_WAITALL);
  return fd;
}

inline std::string HandshakeConfirm() { return Words(HandshakeConfirmA, HandshakeConfirmB, 12); }

// A peer on its own thread, one poll loop over every connection it accepted.
// With `greet` it plays the server side of the connect handshake before it
// echoes; `onAccept` bytes are sent to each new connection first (instead of the
// greeting); `echo` sends back whatever arrives.
class LoopbackPeer {
 public:
  struct Options {
    bool greet = false;
    bool echo = true;
    std::string onAccept = {};
    bool badConfirm = false;  // answer the handshake with the wrong words
  };
  explicit LoopbackPeer(Options options) : m_options(std::move(options)) {
    m_listen = ListenLoopback(&m_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~LoopbackPeer() {
    m_stop = true;
    m_thread.join();
    for (Conn& c : m_conns) close(c.fd);
    if (m_listen >= 0) close(m_listen);
  }
  int Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }
  // Connections whose peer has closed them.
  int Closed() const { return m_closed.load(); }

 private:
  struct Conn {
    int fd;
    bool greeted;       // the answer has been checked (or no handshake)
    std::string in, out;
    bool open = true;
  };
  void Run() {
    while (!m_stop) {
      std::vector<pollfd> fds;
      fds.push_back({m_listen, POLLIN, 0});
      for (Conn& c : m_conns) {
        short ev = c.open ? POLLIN : 0;
        if (!c.out.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
      }
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          Conn c{fd, !m_options.greet, {}, {}};
          if (m_options.greet) c.out = std::string(kHandshakeHello, kHandshakeHelloSize);
          c.out += m_options.onAccept;
          m_conns.push_back(std::move(c));
          ++m_accepted;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        Conn& c = m_conns[i - 1];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char chunk[65536];
          const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            c.in.append(chunk, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (c.open) ++m_closed;
            c.open = false;
          }
        }
        if (!c.greeted && c.in.size() >= kHandshakeAnswerSize) {
          c.in.erase(0, kHandshakeAnswerSize);
          c.out += m_options.badConfirm ? Words(1, 2, 12) : HandshakeConfirm();
          c.greeted = true;
        }
        if (c.greeted && m_options.echo && !c.in.empty()) {
          c.out += c.in;
          c.in.clear();
        }
        if (!c.out.empty()) {
          const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (n > 0) c.out.erase(0, static_cast<size_t>(n));
        }
      }
    }
  }

  Options m_options;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_closed{0};
  std::vector<Conn> m_conns;  // the peer thread's own
};

}  // namespace nettest
