// HTTP transfers over libcurl (with OpenSSL underneath).
#include "platform/http/http_transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/http/trust_file.h"
#include "platform/net/net.h"

namespace {

std::mutex g_trustLock;
std::shared_ptr<const std::string> g_trust;  // the extra authorities' PEM; guarded by g_trustLock

// The engine's user agent for HTTP requests.
constexpr const char* kUserAgent = "Vandrel HTTP";
// Redirect chains longer than this are a loop, not a move.
constexpr long kMaxRedirects = 20;

struct Transfer {
  const HttpTransferRequest* request = nullptr;
  HttpTransferSink* sink = nullptr;
  CURL* curl = nullptr;
  std::shared_ptr<const std::string> trust;  // null: the system's authorities only
  std::vector<std::string> lines;  // header lines of the response being received
  bool headersSent = false;        // OnHeaders ran
  bool tooLarge = false;           // the body passed maxBodyBytes
  bool sinkRefused = false;        // OnBody answered false
  uint64_t received = 0;
};

// Adds the extra authorities to the store the library already filled from the
// system, so they join it rather than replace it.
CURLcode AddTrust(CURL*, void* sslCtx, void* user) {
  const Transfer* t = static_cast<const Transfer*>(user);
  if (t->trust == nullptr) return CURLE_OK;
  TrustFile_AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)), *t->trust);
  return CURLE_OK;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Each response (a redirect, a 100 Continue, the final one) starts with its
  // status line; only the last one's headers are kept.
  if (line.compare(0, 5, "HTTP/") == 0) t->lines.clear();
  if (!line.empty()) t->lines.push_back(std::move(line));
  return n;
}

void SendHeaders(Transfer* t) {
  if (t->headersSent) return;
  t->headersSent = true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->sink->OnHeaders(static_cast<int32_t>(status), t->lines);
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) {
    if (t->request->maxBodyBytes && static_cast<uint64_t>(length) > t->request->maxBodyBytes) {
      t->tooLarge = true;
      return;
    }
    t->sink->OnContentLength(static_cast<uint64_t>(length));
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  SendHeaders(t);
  if (t->tooLarge) return CURL_WRITEFUNC_ERROR;
  t->received += n;
  if (t->request->maxBodyBytes && t->received > t->request->maxBodyBytes) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->sink->OnBody(reinterpret_cast<const uint8_t*>(data), n)) {
    t->sinkRefused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Transfer* t = static_cast<const Transfer*>(user);
  return (t->request->abort && t->request->abort->load()) ? 1 : 0;
}

// Which step a failure belongs to, as the engine names steps.
HttpStep StepOf(CURLcode code, bool responded) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpStep::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return responded ? HttpStep::kRead : HttpStep::kConnect;
    default:
      return responded ? HttpStep::kRead : HttpStep::kSend;
  }
}

}  // namespace

const char* HttpStep_Name(HttpStep step) {
  switch (step) {
    case HttpStep::kConnect:
      return "InternetConnect";
    case HttpStep::kSend:
      return "HttpSendRequest";
    case HttpStep::kRead:
      return "InternetReadFile";
    default:
      return "";
  }
}

void HttpTransfer_SetTrustFile(const std::string& path) {
  // Read here, once: a name that is not a plain file of certificate size adds
  // nothing, and no transfer ever reads the file itself.
  std::shared_ptr<const std::string> trust = TrustFile_Read(path);
  std::lock_guard<std::mutex> hold(g_trustLock);
  g_trust = std::move(trust);
}

void HttpTransfer_GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpTransferResult HttpTransfer_Perform(const HttpTransferRequest& request, HttpTransferSink& sink) {
  HttpTransfer_GlobalInit();
  HttpTransferResult result;
  Transfer t;
  t.request = &request;
  t.sink = &sink;
  {
    std::lock_guard<std::mutex> hold(g_trustLock);
    t.trust = g_trust;
  }

  // Script texts reach the request head: a control character in the method or
  // URL, or a line break in a header line, would end its line early and let the
  // rest stand as header lines of its own.
  const char* refused = nullptr;
  if (Net_HasControlCharacter(request.method)) refused = "control character in the request method";
  if (Net_HasControlCharacter(request.url)) refused = "control character in the URL";
  for (const std::string& h : request.headers) {
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) refused = "line break in a header line";
  }
  if (refused != nullptr) {
    result.failedStep = HttpStep::kSend;
    result.errorText = refused;
    return result;
  }

  // A plain-HTTP URL that names port 443 is opened secure.
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(url);
    result.failedStep = HttpStep::kConnect;
    result.errorText = "malformed URL";
    return result;
  }
  char* scheme = nullptr;
  char* port = nullptr;
  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url, CURLUPART_PORT, &port, 0);
  bool secure = scheme && std::strcmp(scheme, "https") == 0;
  if (scheme && port && std::strcmp(scheme, "http") == 0 && std::strcmp(port, "443") == 0) {
    curl_url_set(url, CURLUPART_SCHEME, "https", 0);
    secure = true;
  }
  curl_free(scheme);
  curl_free(port);

  CURL* curl = curl_easy_init();
  t.curl = curl;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_CURLU, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A secure request never continues in the clear: that would hand its URL,
  // headers and body, and the answer it trusts, to anyone on the way.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddTrust);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));
  if (request.lowSpeedSeconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(request.lowSpeedSeconds));
  }

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodyLength));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? reinterpret_cast<const char*>(request.body) : "");
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && !t.tooLarge) SendHeaders(&t);  // a response with no body at all
  result.responded = t.headersSent;
  result.status = static_cast<int32_t>(status);
  if (code == CURLE_OK && !t.tooLarge) {
    result.finished = true;
  } else {
    result.failedStep = StepOf(code, result.responded);
    if (t.tooLarge) {
      result.errorText = "body larger than allowed";
    } else if (t.sinkRefused) {
      result.errorText = "body could not be stored";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && secure && result.responded) {
      result.errorText = "redirect from HTTPS to plain HTTP refused";
    } else {
      result.errorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    }
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_url_cleanup(url);
  return result;
}
