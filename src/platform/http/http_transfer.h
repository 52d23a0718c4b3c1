// One HTTP request carried out synchronously on the calling thread: the
// transport under the engine's HTTP workers (each worker thread performs one
// transfer and fills its own request record through a sink).
//
// Behaviour the engine relies on: redirects are followed (never from HTTPS to
// plain HTTP) and only the final response's status and headers are reported; HTTP/1.1; no content decoding (the
// body arrives as the server sent it); a URL on port 443 is opened secure even
// when its scheme says plain HTTP. TLS always verifies the server's chain and
// name, against the system's authorities plus an optional extra file
// (HttpTransfer_SetTrustFile) — the extra file never replaces the system store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HttpTransferRequest {
  std::string url;
  std::string method = "GET";        // sent as given; control characters refuse the request
  std::vector<std::string> headers;  // "Name: value" lines; CR, LF or NUL refuse the request
  const uint8_t* body = nullptr;     // request body; may be null
  size_t bodyLength = 0;
  int32_t connectTimeoutMs = 0;   // 0: the library's default
  bool noCookies = false;         // the caller's headers carry their own Cookie
  int32_t lowSpeedSeconds = 60;   // a body that stalls this long ends the transfer; 0: never
  uint64_t maxBodyBytes = 0;      // a larger body (announced or received) ends the transfer; 0: no cap
  std::atomic<bool>* abort = nullptr;  // set by another thread to end the transfer at once
};

// Receives the response as it arrives (on the transferring thread).
class HttpTransferSink {
 public:
  virtual ~HttpTransferSink() = default;
  // The final response's status code and header lines (the status line first,
  // as received, without CR LF). Called once, before any body byte.
  virtual void OnHeaders(int32_t status, const std::vector<std::string>& lines) = 0;
  // The announced Content-Length, when the final response has one.
  virtual void OnContentLength(uint64_t length) { (void)length; }
  // A piece of the body. Return false to end the transfer (e.g. a full disk).
  virtual bool OnBody(const uint8_t* data, size_t size) = 0;
};

// The failing step of a transfer, named as the engine's error texts name them.
enum class HttpStep : int32_t {
  kNone = 0,
  kConnect,  // "InternetConnect": name lookup, connection, or the time-out on it
  kSend,     // "HttpSendRequest": TLS, sending, or no response
  kRead,     // "InternetReadFile": the body broke off, stalled or was refused
};

struct HttpTransferResult {
  bool responded = false;  // a final response's headers arrived
  bool finished = false;   // the body was read to its end
  int32_t status = 0;      // the final response's status; 0 without one
  HttpStep failedStep = HttpStep::kNone;
  std::string errorText;  // the library's description of the failure; empty on success
};

// The text of a step: "InternetConnect", "HttpSendRequest", "InternetReadFile".
const char* HttpStep_Name(HttpStep step);

// A PEM file of extra certificate authorities for every later transfer; empty
// for none. It is read now; a path that is not a plain file of at most
// kTrustFileMaxBytes (trust_file.h) adds no authority.
void HttpTransfer_SetTrustFile(const std::string& path);

// Initialises the transport once per process (thread-safe; later calls do
// nothing). Transfers call it themselves; the runner may call it at start-up.
void HttpTransfer_GlobalInit();

// Carries out the request; blocks until it has finished or failed.
HttpTransferResult HttpTransfer_Perform(const HttpTransferRequest& request, HttpTransferSink& sink);
