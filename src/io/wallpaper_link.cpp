// The live-wallpaper link: frames, the connection and the companion's messages.
#include "io/wallpaper_link.h"

#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "core/error.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "io/json.h"
#include "io/socket.h"
#include "io/wallpaper.h"
#include "platform/net/net.h"

// ============================================================== frame reader

namespace {

int32_t ReadLength(const uint8_t* p) {
  const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(u);
}

}  // namespace

bool WallpaperFrameReader::Feed(const uint8_t* bytes, size_t count, std::vector<std::string>* messages) {
  if (broken_) return false;
  if (count > 0) pending_.insert(pending_.end(), bytes, bytes + count);
  while (pending_.size() - start_ >= 4) {
    const int32_t length = ReadLength(pending_.data() + start_);
    if (length < 0 || length > kWallpaperMaxMessage) {
      broken_ = true;
      pending_.clear();
      start_ = 0;
      return false;
    }
    const size_t total = 4 + static_cast<size_t>(length);
    if (pending_.size() - start_ < total) break;
    const char* text = reinterpret_cast<const char*>(pending_.data() + start_ + 4);
    messages->emplace_back(text, static_cast<size_t>(length));
    start_ += total;
  }
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  } else if (start_ > pending_.size() / 2) {
    // Dropping the consumed front once it is most of the block keeps each
    // byte's moves to a few.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return true;
}

void WallpaperFrameReader::Reset() {
  pending_.clear();
  start_ = 0;
  broken_ = false;
}

std::string WallpaperLink_Frame(const char* text, size_t length) {
  std::string frame(4 + length, '\0');
  const uint32_t n = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (length > 0) std::memcpy(frame.data() + 4, text, length);
  return frame;
}

// ================================================================ the link

namespace {

NetworkManager* g_link = nullptr;

int64_t Now(const NetworkManager* link) { return link->clock != nullptr ? link->clock() : Timing_Time(); }

}  // namespace

void NetworkManager::Disconnect() {
  delete socket;
  socket = nullptr;
  connecting = false;
  outbox.clear();
  reader.Reset();
}

void NetworkManager::Connect() {
  if (socket != nullptr) return;
  socket = new qzSocket(eSocketType_tcp, kWallpaperMaxMessage);
  socket->AllocReceiveBuffer(bufferSize);
  if (socket->CreateSocket() < 0 && socket->handle < 0) {
    g_pReleaseConsole->Output("Error connecting socket to %s:%i. Error code: %i, errno: %i!\n", host.c_str(), port,
                              -1, errno);
    Disconnect();
    return;
  }
  g_pReleaseConsole->Output("Connecting to %s:%i...\n", host.c_str(), port);
  // The connect must not hold the frame: it ends in a later Process.
  const bool savedAsync = g_network_async_connect;
  g_network_async_connect = true;
  const int32_t r = socket->Connect(host.c_str(), port);
  g_network_async_connect = savedAsync;
  if (r != 0) {
    g_pReleaseConsole->Output("Error connecting socket to %s:%i. Error code: %i, errno: %i!\n", host.c_str(), port, r,
                              errno);
    Disconnect();
    return;
  }
  connecting = true;
  connectStartedAt = Now(this);
  socket->tcpConnecting = false;  // the link finishes its own connect
  reader.Reset();
}

// Ends a connect under way: true once connected (what waited goes out), false
// while it is still under way or after it failed (then the socket is gone).
bool NetworkManager::FinishConnect() {
  if (!connecting) return socket != nullptr;
  const int32_t r = Net_WaitConnect(socket->handle, 0);
  if (r == 0) return false;
  if (r < 0) {
    // The failure is the socket's pending error: errno still holds the
    // "in progress" of the connect that started this.
    int32_t error = 0;
    if (Net_PendingError(socket->handle, &error) != 0) error = errno;
    g_pReleaseConsole->Output("Error connecting socket to %s:%i. Error code: %i, errno: %i!\n", host.c_str(), port, r,
                              error);
    Disconnect();
    return false;
  }
  connecting = false;
  if (!outbox.empty()) {
    std::vector<uint8_t> waiting;
    waiting.swap(outbox);
    if (socket->SendWhole(waiting.data(), waiting.size()) < 0) {
      g_pReleaseConsole->Output("Error sending packet. Error code: %i!\n", -1);
      Disconnect();
      return false;
    }
  }
  return true;
}

int64_t NetworkManager::Send(const char* text, int32_t length) {
  if (socket == nullptr) return -1;
  if (length < 0 || length > kWallpaperMaxMessage) {
    g_pReleaseConsole->Output("Error sending packet. Error code: %i!\n", -1);
    return -1;
  }
  const std::string frame = WallpaperLink_Frame(text, static_cast<size_t>(length));
  if (connecting) {
    if (outbox.size() + frame.size() > static_cast<size_t>(kWallpaperMaxMessage) + 4) {
      g_pReleaseConsole->Output("Error sending packet. Error code: %i!\n", -1);
      return -1;
    }
    outbox.insert(outbox.end(), frame.begin(), frame.end());
    return static_cast<int64_t>(frame.size());
  }
  const int64_t r = socket->SendWhole(frame.data(), frame.size());
  if (r < 0) g_pReleaseConsole->Output("Error sending packet. Error code: %i!\n", static_cast<int32_t>(r));
  return r;
}

void NetworkManager::Process() {
  const int64_t now = Now(this);
  if (now - lastPing >= pingInterval) {
    lastPing = now;
    // A connect that has not ended within a whole interval is dead. It is
    // looked at first: a frame that held the loop for the whole interval (a
    // slow start) must not drop a link the companion accepted meanwhile.
    if (connecting && now - connectStartedAt >= pingInterval) {
      FinishConnect();
      if (connecting) Disconnect();
    }
    Connect();
    if (socket == nullptr) return;
    if (Send(kWallpaperPingText, static_cast<int32_t>(sizeof kWallpaperPingText - 1)) < 0) {
      Disconnect();
      return;
    }
  }
  if (socket == nullptr || !FinishConnect()) return;
  if (!socket->FlushSendQueue()) {
    g_pReleaseConsole->Output("Error sending packet. Error code: %i!\n", -1);
    Disconnect();
    return;
  }
  if (block.size() != static_cast<size_t>(bufferSize) + 1) block.assign(static_cast<size_t>(bufferSize) + 1, 0);
  std::vector<std::string> messages;
  bool drop = false;
  for (int32_t reads = 0; reads < maxReadsPerProcess; ++reads) {
    const int64_t n = socket->Read(block.data(), bufferSize);
    if (n < 0) {
      if (!Net_IsWouldBlock(Net_LastError())) drop = true;
      break;
    }
    if (n == 0) {
      // The companion closed its end; the next ping time connects again.
      drop = true;
      break;
    }
    g_pReleaseConsole->Output("NetworkManager::Process, read %i bytes.\n", static_cast<int32_t>(n));
    if (!reader.Feed(block.data(), static_cast<size_t>(n), &messages)) {
      g_pReleaseConsole->Output("NetworkManager::Process, bad message length: connection dropped.\n");
      drop = true;
      break;
    }
  }
  // Messages that arrived before a close or a broken header are still handled.
  if (drop) Disconnect();
  for (const std::string& m : messages) {
    if (m.find('\0') != std::string::npos) {
      // A terminator inside the text would hide its end from the parser.
      g_pReleaseConsole->Output("JSON parse error of packet.\n");
      continue;
    }
    g_pReleaseConsole->Output("NetworkManager::Process, processing message of %i bytes: %s.\n",
                              static_cast<int32_t>(m.size()), m.c_str());
    HandleMessage(m.c_str());
  }
}

namespace {

// A member's value, or null when missing or unset.
const RValue* Member(QZObjectBase* object, const char* name) {
  const RValue* v = object->FindMember(name);
  if (v == nullptr || RValue_GetKind(v) == static_cast<int32_t>(kValueUnset)) return nullptr;
  return v;
}

bool IsStruct(const RValue* v) { return v != nullptr && RValue_GetKind(v) == kValueStruct && v->obj != nullptr; }

void DropMessage(const char* type) {
  g_pReleaseConsole->Output("NetworkManager: \"%s\" without an object value, dropped.\n", type);
}

}  // namespace

void NetworkManager::HandleMessage(const char* text) {
  // Parsed without turning "@ref" texts back into references: the companion
  // cannot name the game's assets or instances.
  RValue parsed{};
  parsed.kind = kValueUndefined;
  bool failed = false;
  {
    RValue args[3]{};
    RValue_CreateString(&args[0], text != nullptr ? text : "");
    args[1].kind = kValueUndefined;
    RValue_FromBool(&args[2], true);
    ErrorSuppressScope quiet;
    F_JsonParse(parsed, nullptr, nullptr, 3, args);
    failed = quiet.Failed();
    RValue_Free(&args[0]);
  }
  if (failed) {
    g_pReleaseConsole->Output("JSON parse error of packet.\n");
    RValue_FreeIfCounted(&parsed);
    return;
  }
  if (!IsStruct(&parsed)) {
    g_pReleaseConsole->Output("Unsupported structure of packet.\n");
    RValue_FreeIfCounted(&parsed);
    return;
  }
  QZObjectBase* message = parsed.obj;
  const RValue* type = Member(message, "type");
  if (type == nullptr || RValue_GetKind(type) != kValueString) return;
  const std::string kind = RValue_GetStringOrEmpty(type);
  const RValue* value = Member(message, "value");
  if (kind == "connected") {
    if (value != nullptr) {
      if (IsStruct(value)) {
        Wallpaper_ApplyConfig(value);
      } else {
        DropMessage("connected");
      }
    }
    Wallpaper_SendDefinition();
    Wallpaper_SendConfig();
    Wallpaper_SendSubscriptions();
  } else if (kind == "config_update") {
    if (IsStruct(value)) {
      Wallpaper_ApplyConfig(value);
    } else {
      DropMessage("config_update");
    }
  } else if (kind == "config_reset") {
    Wallpaper_ResetConfig();
  } else if (kind == "subscription_data") {
    if (IsStruct(value)) {
      Wallpaper_ApplySubscriptionData(value);
    } else {
      DropMessage("subscription_data");
    }
  }
}

// ============================================================ the singleton

NetworkManager* NetworkManager_Create() {
  if (g_link == nullptr) g_link = new NetworkManager();
  g_link->Connect();
  return g_link;
}

NetworkManager* NetworkManager_Get() { return g_link; }

void NetworkManager_ProcessFrame() {
  if (g_link != nullptr) g_link->Process();
}

void NetworkManager_Destroy() {
  if (g_link == nullptr) return;
  g_link->Disconnect();
  delete g_link;
  g_link = nullptr;
}
