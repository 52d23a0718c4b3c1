// Shared pieces of the server tests: a plain TCP client on loopback that the
// test pumps between frames (non-blocking, so one thread drives both ends),
// WebSocket frames as a client writes them, and server creation on a port the
// system picks.
#pragma once

#include <fcntl.h>

#include <string>

#include "io/server.h"
#include "network_fixture.h"

namespace servertest {

// A connected plain client; reads are gathered by Pump().
class Client {
 public:
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends everything (the kernel takes these small amounts at once).
  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }
  // Reads what has arrived; notes the peer's close.
  void Pump() {
    char chunk[65536];
    while (true) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        in.append(chunk, static_cast<size_t>(n));
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
        return;
      }
    }
  }
  void Close() {
    close(fd);
    fd = -1;
  }

  int fd = -1;
  bool connected = false;
  bool closed = false;  // the server closed the connection
  std::string in;
};

using nettest::Words;
// The client's 16-byte handshake answer.
inline std::string Answer() { return Words(HandshakeAnswerA, HandshakeAnswerB, 16) + std::string(4, '\0'); }
inline std::string Confirm() { return nettest::HandshakeConfirm(); }
inline std::string Hello() { return std::string(kHandshakeHello, kHandshakeHelloSize); }

// One client frame: masked unless told otherwise, first byte as given.
inline std::string WsFrame(uint8_t firstByte, const std::string& payload, bool mask = true) {
  std::string f(1, static_cast<char>(firstByte));
  const size_t n = payload.size();
  const char maskBit = mask ? '\x80' : '\0';
  if (n < 126) {
    f += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (mask) f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0));
  return f;
}
// A whole message: FIN with text (0x81) or binary (0x82).
inline std::string WsText(const std::string& payload) { return WsFrame(0x81, payload); }
inline std::string WsBinary(const std::string& payload) { return WsFrame(0x82, payload); }

// A server frame as the server sends it (unmasked, short lengths only).
inline std::string ServerFrame(uint8_t firstByte, const std::string& payload) {
  std::string f(1, static_cast<char>(firstByte));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  return f + payload;
}

inline std::string UpgradeRequestText(const std::string& headers) {
  return "GET /game HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}
inline std::string GoodUpgrade() {
  return UpgradeRequestText(
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n");
}

// The port of the server in a slot.
inline int ServerPort(int slot) { return Server_OwnSocket(Socket_Slot(slot).server)->port; }

}  // namespace servertest
