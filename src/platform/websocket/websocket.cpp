// WebSocket client over POSIX sockets and OpenSSL: URL parsing, the frame
// writer, and a client whose connection runs on a worker thread of its own.
#include "platform/websocket/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/http/trust_file.h"
#include "platform/os/os.h"

// ---------------------------------------------------------------------------
// Log sink and trust settings
// ---------------------------------------------------------------------------

namespace {

std::atomic<WebSocketLogSink> g_logSink{nullptr};
std::mutex g_trustLock;
std::shared_ptr<const std::string> g_trust;  // the extra authorities' PEM; guarded by g_trustLock

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  WebSocketLogSink sink = g_logSink.load();
  if (!sink) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

}  // namespace

void WebSocket_SetLogSink(WebSocketLogSink sink) { g_logSink.store(sink); }

void WebSocket_SetTrustFile(const std::string& path) {
  // Read here, once: a name that is not a plain file of certificate size adds
  // nothing, and no connection ever reads the file itself.
  std::shared_ptr<const std::string> trust = TrustFile_Read(path);
  if (trust == nullptr && !path.empty()) {
    Log("WebSocket: %s is not a certificate file; no authority added\n", path.c_str());
  }
  std::lock_guard<std::mutex> hold(g_trustLock);
  g_trust = std::move(trust);
}

// ---------------------------------------------------------------------------
// URL parser
// ---------------------------------------------------------------------------

WebSocketURL WebSocket_ParseURL(const std::string& url, int32_t defaultScheme) {
  auto fail = [&]() -> WebSocketURL { throw WebSocketURLError("Invalid WebSocket URL '" + url + "'"); };
  // The host and path go into the request head, where a line break would end
  // a line early and let the rest stand as header lines of its own.
  if (Net_HasControlCharacter(url)) return fail();
  WebSocketURL out;
  out.scheme = defaultScheme;
  size_t pos = 0;
  const size_t n = url.size();

  // A scheme is a ':' followed by "//", looked for before the last two characters.
  if (n >= 3) {
    for (size_t i = 0; i + 2 < n; ++i) {
      if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') {
        std::string scheme = url.substr(0, i);
        if (scheme == "ws") {
          out.scheme = 0;
        } else if (scheme == "wss") {
          out.scheme = 1;
        } else {
          return fail();
        }
        pos = i + 1;
        while (pos < n && url[pos] == '/') ++pos;
        break;
      }
    }
  }

  size_t next;
  size_t close = (pos < n && url[pos] == '[') ? url.find(']', pos + 1) : std::string::npos;
  if (close != std::string::npos) {
    out.host = url.substr(pos + 1, close - pos - 1);
    out.ipv6Literal = true;
    next = close + 1;
  } else {
    // A query or fragment mark ends the host too, so "ws://host?x" is refused
    // rather than read as a host named "host?x".
    next = url.find_first_of(":/?#", pos);
    if (next == std::string::npos) next = n;
    out.host = url.substr(pos, next - pos);
    out.ipv6Literal = false;
  }
  if (out.host.empty()) return fail();

  if (next < n && url[next] == ':') {
    size_t digits = next + 1;
    uint32_t port = 0;
    while (digits < n && url[digits] >= '0' && url[digits] <= '9') {
      port = port * 10 + static_cast<uint32_t>(url[digits] - '0');
      if (port > 65535) return fail();
      ++digits;
    }
    if (digits == next + 1) return fail();
    out.port = static_cast<uint16_t>(port);
    next = digits;
  } else {
    out.port = out.scheme == 0 ? 80 : 443;
  }

  if (next >= n) {
    out.path = "/";
  } else if (url[next] == '/') {
    out.path = url.substr(next);
  } else {
    return fail();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Frame writer
// ---------------------------------------------------------------------------

namespace {

// Header size of a frame with this payload length.
size_t FrameHeaderSize(uint64_t length, bool mask) {
  size_t header = length <= 125 ? 2 : (length <= 65535 ? 4 : 10);
  return header + (mask ? 4 : 0);
}

void WriteFrameHeader(uint8_t* out, uint8_t opcode, uint64_t length, const uint8_t* maskKey) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);
  size_t at = 2;
  uint8_t maskBit = maskKey ? 0x80 : 0;
  if (length <= 125) {
    out[1] = static_cast<uint8_t>(maskBit | length);
  } else if (length <= 65535) {
    out[1] = static_cast<uint8_t>(maskBit | 126);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    at = 4;
  } else {
    out[1] = static_cast<uint8_t>(maskBit | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  if (maskKey) std::memcpy(out + at, maskKey, 4);
}

}  // namespace

bool WebSocket_WriteFrame(uint8_t* out, size_t* capacity, const void* payload, size_t length,
                          bool mask, bool isText) {
  const size_t header = FrameHeaderSize(length, mask);
  const size_t needed = header + length;
  if (needed > *capacity || needed < length) {
    *capacity = needed;
    return false;
  }
  uint8_t key[4];
  const uint32_t clock = static_cast<uint32_t>(os::NowMicros());
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(clock >> (8 * i));
  WriteFrameHeader(out, isText ? 0x1 : 0x2, length, mask ? key : nullptr);
  const uint8_t* in = static_cast<const uint8_t*>(payload);
  for (size_t i = 0; i < length; ++i) out[header + i] = mask ? (in[i] ^ key[i % 4]) : in[i];
  *capacity = needed;
  return true;
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// How often blocking steps look at the stop flag: short enough that a deleted
// client's worker ends promptly, long enough not to spin.
constexpr int kPollSliceMs = 100;
// Response headers larger than this are refused (a real upgrade answer is tiny).
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Of a refused upgrade's body, this much is read and logged.
constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// The socket reads in pieces of this size.
constexpr size_t kReadChunk = 4096;
// The worker frames queued messages into its write buffer only while that
// holds less than this, so what a slow peer has not taken stays counted in
// the queue that Send bounds.
constexpr size_t kWriteBatchBytes = 256 * 1024;

struct Message {
  std::vector<uint8_t> data;
  bool isText = false;
};

// What a received message counts against the receive queue's limit: its bytes
// plus a share for its record, so a flood of empty messages is bounded too.
constexpr size_t kQueuedMessageOverhead = 64;
size_t QueuedSize(const Message& m) { return m.data.size() + kQueuedMessageOverhead; }

// What the main thread and the worker share; the worker keeps it alive after
// the client is deleted, so a late worker never touches freed memory.
struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  bool connected = false;   // the upgrade completed
  bool failed = false;      // connecting failed, or the connection broke
  bool closedSeen = false;  // a close frame arrived (or a protocol fault closed it)
  bool stop = false;        // the client was deleted
  std::deque<Message> incoming;
  size_t incomingBytes = 0;  // QueuedSize of every message in incoming
  std::deque<Message> outgoing;
  size_t outgoingBytes = 0;  // payload bytes in outgoing
  int wake[2] = {-1, -1};  // the main thread writes a byte to wake the worker
  ~Shared() {
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }
};

// Workers still running. The process waits for them before the TLS library
// cleans up at exit (a worker inside a handshake would otherwise touch freed
// library state): the wait is registered with atexit after the library's own
// clean-up, so it runs first.
struct WorkerRegistry {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::weak_ptr<Shared>> live;  // guarded by lock
  int running = 0;                          // guarded by lock
};
// Made once and never destroyed, so it outlives every static destructor.
WorkerRegistry& Workers() {
  static WorkerRegistry* registry = new WorkerRegistry();
  return *registry;
}
// How long exit waits for workers. A stopped worker ends within one poll slice
// unless it is inside a name lookup or a handshake on a busy machine; ten
// seconds covers that without holding a hung lookup forever.
constexpr auto kExitWait = std::chrono::seconds(10);

void Wake(Shared& s);

void StopWorkersAtExit() {
  WorkerRegistry& r = Workers();
  std::unique_lock<std::mutex> hold(r.lock);
  for (auto& weak : r.live) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> stateHold(s->lock);
      s->stop = true;
      Wake(*s);
    }
  }
  r.ended.wait_for(hold, kExitWait, [&] { return r.running == 0; });
}

void Wake(Shared& s) {
  const uint8_t byte = 1;
  ssize_t ignored = write(s.wake[1], &byte, 1);
  (void)ignored;
}

std::string Base64(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

// The socket under a TLS connection: the library's own socket BIO, but writing
// with MSG_NOSIGNAL. A write to a peer that has gone then fails with EPIPE like
// any other broken connection instead of raising SIGPIPE, which would end the
// process; the handshake and its alerts write through here too.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  const ssize_t n = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int NoSignalPuts(BIO* bio, const char* text) { return NoSignalWrite(bio, text, static_cast<int>(std::strlen(text))); }

// Made once and kept for the life of the process.
const BIO_METHOD* NoSignalSocketMethod() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The worker: one connection, plain or TLS, with non-blocking I/O.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, int32_t socketId, WebSocketURL url, std::string protocol,
             bool hasProtocol, uint64_t maxMessage, std::shared_ptr<const std::string> trust)
      : m_s(std::move(shared)),
        m_id(socketId),
        m_url(std::move(url)),
        m_protocol(std::move(protocol)),
        m_hasProtocol(hasProtocol),
        m_maxMessage(maxMessage),
        m_trust(std::move(trust)) {}

  ~Connection() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_ctx) SSL_CTX_free(m_ctx);
    if (m_fd >= 0) close(m_fd);
  }

  void Run() {
    if (!Connect() || !StartTls() || !Handshake()) {
      MarkFailed();
      return;
    }
    Pump();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> hold(m_s->lock);
    return m_s->stop;
  }

  void MarkFailed() {
    std::lock_guard<std::mutex> hold(m_s->lock);
    m_s->failed = true;
    m_s->changed.notify_all();
  }

  // Waits for the socket (events) or the wake pipe, in slices; false when the
  // client was deleted. With no events it waits on the wake pipe alone (a
  // socket whose peer hung up would otherwise report at once, every time).
  bool WaitFor(short events, int sliceMs = kPollSliceMs) {
    pollfd fds[2] = {{events != 0 ? m_fd : -1, events, 0}, {m_s->wake[0], POLLIN, 0}};
    if (Stopping()) return false;
    int r = poll(fds, 2, sliceMs);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint8_t drain[64];
      while (read(m_s->wake[0], drain, sizeof drain) > 0) {
      }
    }
    return !Stopping();
  }

  bool Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_url.port);
    int r = getaddrinfo(m_url.host.c_str(), port.c_str(), &hints, &found);
    if (r != 0 || !found) {
      Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id, static_cast<unsigned>(r));
      return false;
    }
    int lastError = 0;
    for (addrinfo* a = found; a && m_fd < 0; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        lastError = errno;
        close(fd);
        continue;
      }
      m_fd = fd;
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        if (Stopping()) break;
        if (poll(&p, 1, kPollSliceMs) > 0) break;
      }
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (Stopping() || error != 0) {
        lastError = error;
        close(fd);
        m_fd = -1;
      }
    }
    freeaddrinfo(found);
    if (m_fd < 0) {
      if (!Stopping()) {
        Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id,
            static_cast<unsigned>(lastError));
      }
      return false;
    }
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool StartTls() {
    if (m_url.scheme != 1) return true;
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) return false;
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(m_ctx);
    if (m_trust != nullptr && TrustFile_AddTo(SSL_CTX_get_cert_store(m_ctx), *m_trust) == 0) {
      Log("Socket(%d): the trusted certificates file holds no certificate\n", m_id);
    }
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl) return false;
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const BIO_METHOD* method = NoSignalSocketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id,
          static_cast<unsigned>(ERR_get_error()));
      return false;
    }
    BIO_set_fd(bio, m_fd, BIO_NOCLOSE);
    SSL_set_bio(m_ssl, bio, bio);  // the connection owns the BIO from here
    if (IsIpLiteral(m_url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(m_ssl, m_url.host.c_str());
      SSL_set1_host(m_ssl, m_url.host.c_str());
    }
    for (;;) {
      int r = SSL_connect(m_ssl);
      if (r == 1) return true;
      int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
        continue;
      }
      long verify = SSL_get_verify_result(m_ssl);
      Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id,
          static_cast<unsigned>(verify != X509_V_OK ? verify : ERR_get_error()));
      if (verify != X509_V_OK) {
        Log("Socket(%d): certificate not trusted: %s\n", m_id, X509_verify_cert_error_string(verify));
      }
      return false;
    }
  }

  // Reads what is there: >0 bytes, 0 nothing yet, -1 end or error.
  ssize_t ReadSome(uint8_t* into, size_t size) {
    if (m_ssl) {
      int r = SSL_read(m_ssl, into, static_cast<int>(size));
      if (r > 0) return r;
      int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        m_tlsWantsWrite = e == SSL_ERROR_WANT_WRITE;
        return 0;
      }
      m_lastError = e == SSL_ERROR_SYSCALL ? errno : e;
      return -1;
    }
    ssize_t r = recv(m_fd, into, size, 0);
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    m_lastError = r == 0 ? 0 : errno;
    return -1;
  }

  // Writes what it can: >=0 bytes written, -1 error.
  ssize_t WriteSome(const uint8_t* from, size_t size) {
    if (size == 0) return 0;
    if (m_ssl) {
      int r = SSL_write(m_ssl, from, static_cast<int>(size));
      if (r > 0) return r;
      int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
      m_lastError = e == SSL_ERROR_SYSCALL ? errno : e;
      return -1;
    }
    ssize_t r = send(m_fd, from, size, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    m_lastError = errno;
    return -1;
  }

  bool WriteAll(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t w = WriteSome(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at);
      if (w < 0) return false;
      at += static_cast<size_t>(w);
      if (at < text.size() && !WaitFor(POLLOUT)) return false;
    }
    return true;
  }

  bool Handshake() {
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = Base64(nonce, sizeof nonce);
    std::string host = m_url.ipv6Literal ? "[" + m_url.host + "]" : m_url.host;
    if (!(m_url.scheme == 0 && m_url.port == 80) && !(m_url.scheme == 1 && m_url.port == 443)) {
      host += ":" + std::to_string(m_url.port);
    }
    std::string request = "GET " + m_url.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Vandrel\r\n";
    if (m_hasProtocol) request += "Sec-WebSocket-Protocol: " + m_protocol + "\r\n";
    request += "\r\n";
    if (!WriteAll(request)) {
      Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id, static_cast<unsigned>(m_lastError));
      return false;
    }

    // Response headers, up to the blank line.
    size_t end;
    for (;;) {
      end = std::string(m_in.begin(), m_in.end()).find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (m_in.size() > kMaxHeaderBytes) {
        Log("Socket(%d): Bad response (error code %u)\n", m_id, 0u);
        return false;
      }
      if (!ReadInto()) {
        if (!Stopping()) Log("Socket(%d): Bad response (error code %u)\n", m_id, static_cast<unsigned>(m_lastError));
        return false;
      }
    }
    std::string head(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end));
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end + 4));

    unsigned status = 0;
    if (std::sscanf(head.c_str(), "HTTP/%*u.%*u %u", &status) != 1) {
      Log("Socket(%d): Error getting response status code (error code %u)\n", m_id, 0u);
      return false;
    }
    std::string upgrade, connection, accept;
    uint64_t contentLength = UINT64_MAX;
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos) {
      lineStart += 2;
      size_t lineEnd = head.find("\r\n", lineStart);
      std::string line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = Lower(line.substr(0, colon));
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (name == "upgrade") upgrade = Lower(value);
        if (name == "connection") connection = Lower(value);
        if (name == "sec-websocket-accept") accept = value;
        if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
      }
      lineStart = lineEnd;
    }

    if (status != 101) {
      Log("Socket(%d): Bad HTTP response code from server (%u)\n", m_id, status);
      LogErrorBody(contentLength);
      return false;
    }

    // The server proves it speaks the protocol by hashing our key.
    const std::string expected = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(expected.data()), expected.size(), digest);
    if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos ||
        accept != Base64(digest, sizeof digest)) {
      Log("Socket(%d): WebSocket upgrade failed (error code %u)\n", m_id, 0u);
      return false;
    }
    Log("Socket(%d): WebSocket connection established\n", m_id);
    std::lock_guard<std::mutex> hold(m_s->lock);
    m_s->connected = true;
    m_s->changed.notify_all();
    return true;
  }

  // Reads more bytes into m_in, waiting as needed; false at the end or on error.
  bool ReadInto() {
    for (;;) {
      uint8_t chunk[kReadChunk];
      ssize_t r = ReadSome(chunk, sizeof chunk);
      if (r > 0) {
        m_in.insert(m_in.end(), chunk, chunk + r);
        return true;
      }
      if (r < 0) return false;
      if (!WaitFor(m_tlsWantsWrite ? POLLOUT : POLLIN)) return false;
    }
  }

  void LogErrorBody(uint64_t contentLength) {
    while (m_in.size() < contentLength && m_in.size() < kMaxErrorBodyBytes) {
      if (!ReadInto()) break;
    }
    if (m_in.size() > contentLength) m_in.resize(contentLength);
    if (m_in.size() > kMaxErrorBodyBytes) m_in.resize(kMaxErrorBodyBytes);
    std::string body(m_in.begin(), m_in.end());
    size_t at = 0;
    while (at < body.size()) {
      size_t nl = body.find('\n', at);
      std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      Log("Socket(%d): %s\n", m_id, line.c_str());
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }

  // Appends one masked frame (clients always mask, with a fresh random key).
  void QueueFrame(uint8_t opcode, const uint8_t* payload, size_t length) {
    uint8_t key[4];
    RAND_bytes(key, sizeof key);
    const size_t header = FrameHeaderSize(length, true);
    const size_t at = m_out.size();
    m_out.resize(at + header + length);
    WriteFrameHeader(m_out.data() + at, opcode, length, key);
    for (size_t i = 0; i < length; ++i) m_out[at + header + i] = payload[i] ^ key[i % 4];
  }

  // Ends the connection for a protocol fault or an oversized message: the
  // client counts as closed from then on.
  void CloseForFault(const char* why) {
    Log("Socket(%d): closing WebSocket connection: %s\n", m_id, why);
    std::lock_guard<std::mutex> hold(m_s->lock);
    m_s->closedSeen = true;
    m_s->changed.notify_all();
  }

  // Parses every whole frame in m_in. False when the connection is to end.
  bool ParseFrames() {
    for (;;) {
      if (m_in.size() < 2) return true;
      const uint8_t b0 = m_in[0], b1 = m_in[1];
      const bool fin = b0 & 0x80;
      const uint8_t opcode = b0 & 0x0F;
      if ((b0 & 0x70) != 0) return CloseForFault("reserved bits set"), false;
      if (b1 & 0x80) return CloseForFault("masked frame from server"), false;
      uint64_t length = b1 & 0x7F;
      size_t header = 2;
      if (length == 126) {
        if (m_in.size() < 4) return true;
        length = (uint64_t(m_in[2]) << 8) | m_in[3];
        header = 4;
      } else if (length == 127) {
        if (m_in.size() < 10) return true;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | m_in[2 + i];
        header = 10;
      }
      const bool control = opcode >= 0x8;
      if (control && (!fin || length > 125)) return CloseForFault("malformed control frame"), false;
      if (!control && (length > m_maxMessage || m_message.size() + length > m_maxMessage)) {
        char why[96];
        std::snprintf(why, sizeof why, "message larger than the limit of %llu bytes",
                      static_cast<unsigned long long>(m_maxMessage));
        return CloseForFault(why), false;
      }
      if (m_in.size() - header < length) return true;
      const uint8_t* payload = m_in.data() + header;

      switch (opcode) {
        case kOpText:
        case kOpBinary:
          if (m_inMessage) return CloseForFault("new message inside a fragmented one"), false;
          m_inMessage = true;
          m_messageIsText = opcode == kOpText;
          m_message.assign(payload, payload + length);
          break;
        case kOpContinuation:
          if (!m_inMessage) return CloseForFault("continuation without a message"), false;
          m_message.insert(m_message.end(), payload, payload + length);
          break;
        case kOpPing:
          // Only the latest ping is answered: a peer that pings without
          // reading the answers cannot make them pile up here.
          m_pong.assign(payload, payload + length);
          m_pongDue = true;
          break;
        case kOpPong:
          break;
        case kOpClose: {
          Log("Socket(%d) - Lost connection to %s\n", m_id, m_url.host.c_str());
          QueuePong();
          QueueFrame(kOpClose, payload, length >= 2 ? 2 : 0);
          std::lock_guard<std::mutex> hold(m_s->lock);
          m_s->closedSeen = true;
          m_s->changed.notify_all();
          m_in.clear();
          return false;
        }
        default:
          return CloseForFault("unknown opcode"), false;
      }
      if (!control && fin) {
        Message done;
        done.data.swap(m_message);
        done.isText = m_messageIsText;
        m_inMessage = false;
        std::lock_guard<std::mutex> hold(m_s->lock);
        m_s->incomingBytes += QueuedSize(done);
        m_s->incoming.push_back(std::move(done));
      }
      m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(header + length));
    }
  }

  // Frames the answer to the latest ping, if one is owed.
  void QueuePong() {
    if (!m_pongDue) return;
    QueueFrame(kOpPong, m_pong.data(), m_pong.size());
    m_pongDue = false;
  }

  // Sends what is queued and reads what arrives until the client is deleted,
  // the server closes, or the connection breaks. While the receive queue is
  // full nothing is read (Receive wakes the worker as it empties).
  void Pump() {
    bool open = ParseFrames();
    while (open) {
      bool full;
      if (m_out.size() < kWriteBatchBytes) QueuePong();
      {
        std::lock_guard<std::mutex> hold(m_s->lock);
        if (m_s->stop) return;
        full = m_s->incomingBytes >= kWebSocketReceiveQueueLimit;
        while (!m_s->outgoing.empty() && m_out.size() < kWriteBatchBytes) {
          Message& m = m_s->outgoing.front();
          QueueFrame(m.isText ? kOpText : kOpBinary, m.data.data(), m.data.size());
          m_s->outgoingBytes -= m.data.size();
          m_s->outgoing.pop_front();
        }
      }
      if (!Flush()) break;
      uint8_t chunk[kReadChunk];
      ssize_t r = full ? 0 : ReadSome(chunk, sizeof chunk);
      if (r < 0) break;
      if (r > 0) {
        m_in.insert(m_in.end(), chunk, chunk + r);
        open = ParseFrames();
        continue;
      }
      // An owed answer to a ping goes out at once.
      if (m_pongDue && m_out.size() < kWriteBatchBytes) continue;
      // The peer took the whole batch: frame the next one at once.
      if (m_out.empty() && !m_tlsWantsWrite) {
        std::lock_guard<std::mutex> hold(m_s->lock);
        if (!m_s->outgoing.empty()) continue;
      }
      short events = full ? 0 : POLLIN;
      if (!m_out.empty() || m_tlsWantsWrite) events |= POLLOUT;
      if (!WaitFor(events)) return;
    }
    if (!open) {
      Flush();  // the echoed close frame, best effort
      return;
    }
    if (!Stopping()) {
      Log("Socket(%d): WebSocket connection failed (error code %u)\n", m_id, static_cast<unsigned>(m_lastError));
      MarkFailed();
    }
  }

  bool Flush() {
    while (!m_out.empty()) {
      ssize_t w = WriteSome(m_out.data(), m_out.size());
      if (w < 0) return false;
      if (w == 0) return true;  // the socket is full: poll for POLLOUT
      m_out.erase(m_out.begin(), m_out.begin() + w);
    }
    return true;
  }

  std::shared_ptr<Shared> m_s;
  int32_t m_id;
  WebSocketURL m_url;
  std::string m_protocol;
  bool m_hasProtocol;
  uint64_t m_maxMessage;
  std::shared_ptr<const std::string> m_trust;  // extra authorities' PEM; null: none
  int m_fd = -1;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  bool m_tlsWantsWrite = false;
  int m_lastError = 0;
  std::vector<uint8_t> m_in;        // received bytes not yet parsed
  std::vector<uint8_t> m_out;       // encoded frames not yet written
  std::vector<uint8_t> m_message;   // the message being joined from fragments
  std::vector<uint8_t> m_pong;      // payload of the latest ping not yet answered
  bool m_pongDue = false;
  bool m_inMessage = false;
  bool m_messageIsText = false;
};

class PosixWebSocketClient final : public WebSocketClient {
 public:
  PosixWebSocketClient(int32_t socketId, const WebSocketURL& url, const char* protocol, uint64_t maxMessage)
      : m_s(std::make_shared<Shared>()) {
    // Each of these texts goes into the request head (see WebSocket_ParseURL).
    if ((protocol != nullptr && Net_HasControlCharacter(protocol)) || Net_HasControlCharacter(url.host) ||
        Net_HasControlCharacter(url.path)) {
      Log("Socket(%d): WebSocket sub-protocol or URL holds a control character\n", socketId);
      m_s->failed = true;
      return;
    }
    if (pipe2(m_s->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      m_s->failed = true;
      return;
    }
    std::shared_ptr<const std::string> trust;
    {
      std::lock_guard<std::mutex> hold(g_trustLock);
      trust = g_trust;
    }
    auto connection = std::make_unique<Connection>(m_s, socketId, url, protocol ? protocol : "",
                                                   protocol != nullptr, maxMessage, trust);
    static std::once_flag once;
    std::call_once(once, [] {
      OPENSSL_init_ssl(0, nullptr);
      atexit(StopWorkersAtExit);
    });
    {
      WorkerRegistry& r = Workers();
      std::lock_guard<std::mutex> hold(r.lock);
      r.live.erase(std::remove_if(r.live.begin(), r.live.end(), [](auto& w) { return w.expired(); }), r.live.end());
      r.live.push_back(m_s);
      ++r.running;
    }
    // Detached: the worker keeps the shared state alive, so deleting the client
    // never waits for a slow name lookup or connect.
    std::thread([c = std::move(connection)]() mutable {
      os::SetCurrentThreadName("WebSocket");
      c->Run();
      c.reset();
      // The TLS library's per-thread state goes now, not after the count below
      // tells a waiting exit that this worker is done.
      OPENSSL_thread_stop();
      WorkerRegistry& r = Workers();
      std::lock_guard<std::mutex> hold(r.lock);
      --r.running;
      r.ended.notify_all();
    }).detach();
  }

  ~PosixWebSocketClient() override {
    std::lock_guard<std::mutex> hold(m_s->lock);
    m_s->stop = true;
    if (m_s->wake[1] >= 0) Wake(*m_s);
  }

  int32_t CheckConnection() override {
    std::lock_guard<std::mutex> hold(m_s->lock);
    return Answer();
  }

  int32_t WaitForConnection(int32_t milliseconds) override {
    std::unique_lock<std::mutex> hold(m_s->lock);
    auto ready = [&] { return m_s->connected || m_s->failed; };
    if (milliseconds < 0) {
      m_s->changed.wait(hold, ready);
    } else if (milliseconds > 0) {
      m_s->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), ready);
    }
    return Answer();
  }

  bool Send(const void* data, size_t length, bool isText) override {
    std::lock_guard<std::mutex> hold(m_s->lock);
    if (m_s->closedSeen) {
      Log("Attempted to send packet on closed WebSocket\n");
      return false;
    }
    if (!m_s->connected) return false;
    if (m_s->failed) {
      Log("WinHttpWebSocketSend: %u\n", 0u);
      return false;
    }
    // A peer that does not read must not grow the queue without end: a send
    // past the limit fails like one that cannot start, and is dropped.
    if (length > kWebSocketSendQueueLimit || m_s->outgoingBytes > kWebSocketSendQueueLimit - length) {
      Log("WinHttpWebSocketSend: %u\n", kWebSocketSendQueueFullError);
      return false;
    }
    Message m;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m.data.assign(bytes, bytes + length);
    m.isText = isText;
    m_s->outgoing.push_back(std::move(m));
    m_s->outgoingBytes += length;
    Wake(*m_s);
    return true;
  }

  bool Receive(const uint8_t** data, uint64_t* length, bool* isText) override {
    std::lock_guard<std::mutex> hold(m_s->lock);
    if (!m_s->connected || m_s->incoming.empty()) return false;
    m_current = std::move(m_s->incoming.front());
    m_s->incoming.pop_front();
    const bool wasFull = m_s->incomingBytes >= kWebSocketReceiveQueueLimit;
    m_s->incomingBytes -= QueuedSize(m_current);
    // A worker that stopped reading for a full queue reads on.
    if (wasFull && m_s->incomingBytes < kWebSocketReceiveQueueLimit) Wake(*m_s);
    *data = m_current.data.data();
    *length = m_current.data.size();
    *isText = m_current.isText;
    return true;
  }

  // Messages that arrived before the close frame are still handed out first.
  bool IsClosed() override {
    std::lock_guard<std::mutex> hold(m_s->lock);
    return m_s->closedSeen && m_s->incoming.empty();
  }

 private:
  int32_t Answer() {
    if (m_s->connected) return kWebSocketConnected;
    return m_s->failed ? kWebSocketFailed : kWebSocketConnecting;
  }

  std::shared_ptr<Shared> m_s;
  Message m_current;  // the message last handed out by Receive
};

}  // namespace

std::unique_ptr<WebSocketClient> WebSocket_CreateClient(int32_t socketId, const WebSocketURL& url,
                                                        const char* protocol, uint64_t maxMessageBytes) {
  return std::make_unique<PosixWebSocketClient>(socketId, url, protocol, maxMessageBytes);
}
