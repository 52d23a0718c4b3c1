// The WebSocket client behind socket types 6 ("ws") and 7 ("wss"), the URL
// parser those sockets use, and the frame writer of the socket layer's own
// WebSocket server.
//
// The socket layer creates one client per connecting WebSocket socket, polls it
// until it is connected or has failed, then sends whole messages through it and
// takes whole incoming messages from it once per frame. Every call is made on
// the main thread. The connection itself (name lookup, TCP, TLS, the opening
// handshake, framing, ping/pong and close) runs on a worker thread that the
// client owns; the two meet only in the client's shared state, under its lock.
//
// Writing to a peer that has gone never raises SIGPIPE: plain sends and the
// socket under TLS (handshake included) send with MSG_NOSIGNAL. Script texts
// that reach the request head (host, path, sub-protocol) may hold no control
// characters.
//
// TLS always verifies the server's certificate chain against the system's
// authorities plus an optional extra file (WebSocket_SetTrustFile), and the
// certificate's name against the host; nothing turns that off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// A parsed WebSocket URL.
struct WebSocketURL {
  int32_t scheme = 0;        // 0 "ws", 1 "wss"
  std::string host;          // an IPv6 literal without its brackets
  bool ipv6Literal = false;  // the host was written in brackets
  uint16_t port = 80;
  std::string path = "/";  // always begins with '/', query included
};

// Thrown by WebSocket_ParseURL with the text "Invalid WebSocket URL '<url>'".
class WebSocketURLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a URL; a URL with no "scheme://" takes defaultScheme (0 or 1). A URL
// holding a control character is invalid.
WebSocketURL WebSocket_ParseURL(const std::string& url, int32_t defaultScheme);

// Where the client's log lines go (the socket layer points it at the engine's
// console). Lines end in '\n'. The sink may be called from the client's worker
// thread. Null discards them.
using WebSocketLogSink = void (*)(const char* line);
void WebSocket_SetLogSink(WebSocketLogSink sink);

// A PEM file of extra certificate authorities trusted besides the system's, for
// every client made after the call; empty for none. It is read now; a path
// that is not a plain file of certificate size adds no authority.
void WebSocket_SetTrustFile(const std::string& path);

// Answers of CheckConnection and WaitForConnection.
enum WebSocketConnectState : int32_t {
  kWebSocketConnecting = 0,
  kWebSocketConnected = 1,
  kWebSocketFailed = 2,
};

// Message bytes that may wait in a client's send queue, not yet taken by the
// peer. A Send that would pass it fails, logging "WinHttpWebSocketSend: %u"
// with kWebSocketSendQueueFullError (the system's "not enough memory").
constexpr size_t kWebSocketSendQueueLimit = size_t(64) << 20;
constexpr unsigned kWebSocketSendQueueFullError = 8;

// Message bytes that may wait in a client's receive queue, not yet taken by
// Receive (each message counting 64 bytes more for its record). While the queue holds this much the worker reads nothing more, so a
// peer that sends faster than the game takes its messages is held back by the
// connection itself and nothing is dropped; the queue passes the limit by at
// most the last message read.
constexpr size_t kWebSocketReceiveQueueLimit = size_t(64) << 20;

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // 0 while connecting, 1 connected, 2 failed.
  virtual int32_t CheckConnection() = 0;
  // Waits up to `milliseconds` (negative: without limit, 0: only checks) for the
  // connection to be made or to fail; 1 connected, 2 failed, 0 time ran out.
  virtual int32_t WaitForConnection(int32_t milliseconds) = 0;
  // Queues one whole message (UTF-8 text when isText, else binary). False when
  // not connected or closed, or when the queue would pass its limit.
  virtual bool Send(const void* data, size_t length, bool isText) = 0;
  // Hands out at most one complete message; the data stays valid until the
  // next Receive. False when none is ready.
  virtual bool Receive(const uint8_t** data, uint64_t* length, bool* isText) = 0;
  // The server closed the connection (or it was closed for a protocol fault).
  virtual bool IsClosed() = 0;
};

// Starts connecting at once and never blocks. `socketId` is the socket's index,
// used in log lines; `protocol` (may be null) is sent as Sec-WebSocket-Protocol.
// A protocol, host or path holding a control character fails the client at once.
// A message (joined from its fragments) longer than maxMessageBytes closes the
// connection with a log line instead of being buffered.
std::unique_ptr<WebSocketClient> WebSocket_CreateClient(int32_t socketId, const WebSocketURL& url,
                                                        const char* protocol,
                                                        uint64_t maxMessageBytes);

// Writes one unfragmented frame (final bit set; text or binary; masked when
// mask) into out. On true, *capacity holds the frame's size; on false nothing
// was written and *capacity holds the size needed.
bool WebSocket_WriteFrame(uint8_t* out, size_t* capacity, const void* payload, size_t length,
                          bool mask, bool isText);
