// The live-wallpaper link: in "-wallpaper" mode the runner keeps a TCP
// connection to a companion process on this machine and trades JSON messages
// with it, each behind a 4-byte little-endian signed length. The companion
// sends configuration updates, resets and subscription data; the runner sends
// the configuration definition, the current configuration, its subscriptions
// and a keep-alive ping every ten seconds. A dead connection is rebuilt at the
// next ping time.
//
// Whatever arrives is outside input: frames may be cut anywhere or arrive many
// at once, and a length that is negative or larger than the frame limit ends
// the connection (the link reconnects at the next ping). A message that is not
// a JSON object is logged and dropped; texts of the JSON writer's "@ref" form
// stay plain texts.
//
// Main thread only. The link's socket belongs to it alone (it is not in the
// network built-ins' table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class qzSocket;

// Largest message either side may send; a longer length breaks the stream.
constexpr int32_t kWallpaperMaxMessage = 16 * 1024 * 1024;
// The keep-alive frame: the length 16 and its 16 characters.
constexpr char kWallpaperPingText[] = "{\"type\": \"ping\"}";
constexpr int32_t kWallpaperPingFrameSize = 20;

// Cuts the byte stream from the companion into messages. Bytes of an
// unfinished frame are kept for the next feed.
class WallpaperFrameReader {
 public:
  // Appends the bytes and moves every complete message, in order, to the end
  // of *messages. False once a header holds a negative length or one above
  // kWallpaperMaxMessage: the messages before it are still handed out, nothing
  // after it is read and the reader stays broken until Reset.
  bool Feed(const uint8_t* bytes, size_t count, std::vector<std::string>* messages);
  void Reset();
  bool Broken() const { return broken_; }
  // Bytes held for an unfinished frame.
  size_t Held() const { return pending_.size() - start_; }

 private:
  std::vector<uint8_t> pending_;
  size_t start_ = 0;  // first byte not yet consumed
  bool broken_ = false;
};

// The frame of a message: its length, then its bytes.
std::string WallpaperLink_Frame(const char* text, size_t length);

class NetworkManager {
 public:
  // Starts a connect when there is no socket; failures are logged and leave
  // none.
  void Connect();
  // Sends one frame: the write's result, or -1 with no socket (or a failed
  // write, logged). A frame goes out whole: what the system cannot take now
  // waits in the socket's queue, and frames written while the connect is under
  // way wait until it ends.
  int64_t Send(const char* text, int32_t length);
  // Once per frame: the ping and reconnect at each interval, then the
  // companion's messages.
  void Process();
  // One message from the companion.
  void HandleMessage(const char* text);
  // Closes the socket and forgets unread and unsent bytes.
  void Disconnect();
  bool Connected() const { return socket != nullptr && !connecting; }

  qzSocket* socket = nullptr;
  int32_t bufferSize = 65536;
  int64_t lastPing = 0;
  std::string host = "127.0.0.1";  // the companion's end: loopback only
  int32_t port = 38183;
  int64_t pingInterval = 10000000;
  // The runner clock (Timing_Time); tests drive their own.
  int64_t (*clock)() = nullptr;
  // Most reads in one Process: a companion that never stops sending cannot
  // hold the frame; what is left waits in the system for the next frame.
  int32_t maxReadsPerProcess = 64;

 private:
  bool FinishConnect();
  bool connecting = false;
  int64_t connectStartedAt = 0;
  std::vector<uint8_t> outbox;  // frames written while the connect is under way
  std::vector<uint8_t> block;   // one read
  WallpaperFrameReader reader;
};

// Makes the link once (wallpaper mode, at start-up) and connects.
NetworkManager* NetworkManager_Create();
// The link, or null outside wallpaper mode.
NetworkManager* NetworkManager_Get();
// The frame step: Process when the link exists.
void NetworkManager_ProcessFrame();
// Ends the link (tests; the runner keeps it for the whole process).
void NetworkManager_Destroy();
