// Packed games run headless by the real program over the network built-ins:
// one serves a WebSocket client (Python's websockets) and a framed TCP client
// from two servers and echoes what they send; one trades reliable datagrams
// between two of its sockets through a relay that drops, doubles and reorders
// them; one saves a zip archive from files it wrote. Every message, event and
// result must be logged exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunTimeoutSeconds = 120;
constexpr int32_t kEventCreate = 0;
constexpr int32_t kEventOther = 7;
constexpr int32_t kOtherAsyncSaveLoad = 72;
constexpr int32_t kOtherAsyncNetworking = 68;

// ----------------------------------------------------- game text builders

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Global(const std::string& name) { return "    push.v global." + name + "\n"; }
std::string SetGlobal(const std::string& name, const std::string& value) {
  return value + "    pop.v.v global." + name + "\n";
}
// A built-in call leaving its result on the stack (arguments go in last first).
std::string Call(const std::string& name, const std::vector<std::string>& args) {
  std::string s;
  for (auto it = args.rbegin(); it != args.rend(); ++it) s += *it;
  return s + "    call " + name + " " + std::to_string(args.size()) + "\n";
}
std::string Do(const std::string& name, const std::vector<std::string>& args) { return Call(name, args) + "    popz.v\n"; }
std::string Join(const std::string& a, const std::string& b) { return a + b + "    add.v.v\n"; }
std::string Print(const std::string& value) { return Do("show_debug_message", {value}); }
// async_load[? key]
std::string Event(const std::string& key) { return Call("ds_map_find_value", {"    push.v builtin.async_load\n", Text(key)}); }
// The command line argument `back` places from the end, as a number.
std::string ArgFromEnd(int back) {
  return Call("real", {Call("parameter_string", {Call("parameter_count", {}) + Int(back) + "    sub.v.v\n"})});
}
// Runs `body` only when the two values are equal.
std::string IfEqual(const std::string& a, const std::string& b, const std::string& body) {
  static int labels = 0;
  const std::string label = "skip" + std::to_string(++labels);
  return a + b + "    set.v.v eq\n    bf " + label + "\n" + body + label + ":\n";
}
std::string EndGame() { return Do("game_end", {Int(0)}); }

// Packs a one-object game whose units are, in order, Create and the Other
// events given.
std::vector<uint8_t> Pack(const std::string& name, const std::string& create,
                          const std::vector<std::pair<int32_t, std::string>>& others, std::string* error) {
  std::string source = ".code vdk_Object_obj_net_Create_0\n" + create + "    exit\n";
  OneInstanceGame game;
  game.name = name;
  packer::ObjectDesc& object = game.objects.emplace_back();
  object.name = "obj_net";
  object.visible = false;
  object.events = {{kEventCreate, 0, 0}};
  int32_t code = 1;
  for (const auto& [subtype, body] : others) {
    source += ".code vdk_Object_obj_net_Other_" + std::to_string(subtype) + "\n" + body + "    exit\n";
    object.events.push_back({kEventOther, subtype, code++});
  }
  game.room.name = "rm_" + name;
  game.room.speed = 60;
  return OneInstanceGame_Pack(source, game, error);
}

// A port nobody uses right now, of the given kind, from the system.
int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::string All(const PackedGameRun& run) {
  std::string s;
  for (const std::string& line : run.stdoutLines) s += line + "\n";
  return s + run.stderrText;
}

// A scratch folder that goes away with the test.
struct Scratch {
  std::string dir;
  Scratch() {
    char pattern[] = "/tmp/vdk_net_XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
  }
  ~Scratch() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// --------------------------------------------------------------- servers

// A raw WebSocket server and a framed TCP server on the ports given last on
// the command line. Each join, message and leave is logged with the server's
// name; each message goes back to its sender as it came (a WebSocket message
// keeps its text or binary kind). The game ends when both clients have left.
std::vector<uint8_t> ServerGame(std::string* error) {
  std::string create = SetGlobal("ws", Call("network_create_server_raw", {Int(6), ArgFromEnd(2), Int(4)}));
  create += SetGlobal("tcp", Call("network_create_server", {Int(0), ArgFromEnd(1), Int(4)}));
  create += SetGlobal("names", Call("ds_map_create", {}));
  create += Do("ds_map_add", {Global("names"), Global("ws"), Text("ws")});
  create += Do("ds_map_add", {Global("names"), Global("tcp"), Text("tcp")});
  create += SetGlobal("gone", Int(0));

  const std::string serverOfClient = Call("ds_map_find_value", {Global("names"), Event("server")});
  const std::string server = Call("ds_map_find_value", {Global("names"), Event("id")});
  std::string network = IfEqual(Event("type"), Int(1), Print(Join(Text("join "), server)));
  std::string data = Print(Join(Join(serverOfClient, Text(" data ")),
                                Call("buffer_base64_encode", {Event("buffer"), Int(0), Event("size")})));
  data += IfEqual(serverOfClient, Text("ws"),
                  Do("network_send_raw", {Event("id"), Event("buffer"), Event("size"), Event("message_type")}));
  data += IfEqual(serverOfClient, Text("tcp"), Do("network_send_packet", {Event("id"), Event("buffer"), Event("size")}));
  network += IfEqual(Event("type"), Int(3), data);
  std::string leave = Print(Join(Text("leave "), server));
  leave += SetGlobal("gone", Global("gone") + Int(1) + "    add.v.v\n");
  leave += IfEqual(Global("gone"), Int(2), EndGame());
  network += IfEqual(Event("type"), Int(2), leave);
  return Pack("vdk_servers", create, {{kOtherAsyncNetworking, network}}, error);
}

TEST(NetGameRun, ServersEchoAWebSocketClientAndAFramedTcpClientLoggingEachMessageOnce) {
  std::string error;
  const std::vector<uint8_t> image = ServerGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  scratch.Write("game.win", image);
  const int wsPort = FreePort(SOCK_STREAM);
  const int tcpPort = FreePort(SOCK_STREAM);
  const std::string hosts = testhosts::SourceDir() + "/tools/hosts/";
  // The clients wait for the game's listeners themselves; the game ends once
  // both have left.
  const std::string command =
      "cd '" + scratch.dir + "' && { env -u DISPLAY -u WAYLAND_DISPLAY timeout " +
      std::to_string(kRunTimeoutSeconds) + " '" + VDK_LAUNCHER_PATH + "' -game game.win " + std::to_string(wsPort) + " " +
      std::to_string(tcpPort) + " >stdout.txt 2>stderr.txt & " + "timeout 90 /usr/bin/python3 '" + hosts +
      "ws_client.py' ws://127.0.0.1:" + std::to_string(wsPort) + "/ >ws.txt 2>&1; " +
      "timeout 90 /usr/bin/python3 '" + hosts + "framed_client.py' " + std::to_string(tcpPort) +
      " hello 'second one' >tcp.txt 2>&1; wait $!; echo $? >rc.txt; }";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string game = ReadFile(scratch.dir + "/stdout.txt") + ReadFile(scratch.dir + "/stderr.txt");
  EXPECT_EQ(ReadFile(scratch.dir + "/rc.txt"), "0\n") << game;
  EXPECT_EQ(Lines(ReadFile(scratch.dir + "/ws.txt")),
            (std::vector<std::string>{"pong ok", "text frag-ment-ed", "binary 000162696e", "closed"}))
      << game;
  EXPECT_EQ(Lines(ReadFile(scratch.dir + "/tcp.txt")),
            (std::vector<std::string>{"reply hello", "reply second one", "closed"}))
      << game;
  std::vector<std::string> logged;
  for (const std::string& line : Lines(ReadFile(scratch.dir + "/stdout.txt"))) {
    if (line.rfind("join ", 0) == 0 || line.rfind("leave ", 0) == 0 || line.find(" data ") != std::string::npos) {
      logged.push_back(line);
    }
  }
  // base64: "frag-ment-ed", 00 01 "bin", "hello", "second one".
  EXPECT_EQ(logged, (std::vector<std::string>{"join ws", "ws data ZnJhZy1tZW50LWVk", "ws data AAFiaW4=", "leave ws",
                                              "join tcp", "tcp data aGVsbG8=", "tcp data c2Vjb25kIG9uZQ==",
                                              "leave tcp"}))
      << game;
}

// ------------------------------------------------------------ reliable UDP

constexpr int kReliableMessages = 6;

// Two reliable UDP sockets on the ports given third and second from last; the
// relay's port is last. The first sends its messages to the relay, which
// passes them on to the second; the second answers each with "re:" through
// the relay. Every arrival is logged; the game ends when all answers are in.
std::vector<uint8_t> ReliableGame(std::string* error) {
  std::string create = SetGlobal("a", Call("network_create_socket_ext", {Int(1), ArgFromEnd(3)}));
  create += SetGlobal("b", Call("network_create_socket_ext", {Int(1), ArgFromEnd(2)}));
  create += SetGlobal("relay", ArgFromEnd(1));
  create += Do("network_set_config", {Int(2), Global("a")});
  create += Do("network_set_config", {Int(2), Global("b")});
  create += SetGlobal("answers", Int(0));
  create += SetGlobal("out", Call("buffer_create", {Int(64), Int(1), Int(1)}));
  for (int i = 1; i <= kReliableMessages; ++i) {
    create += Do("buffer_seek", {Global("out"), Int(0), Int(0)});
    create += Do("buffer_write", {Global("out"), Int(11), Text("m" + std::to_string(i))});
    create += Do("network_send_udp",
                 {Global("a"), Text("127.0.0.1"), Global("relay"), Global("out"), Call("buffer_tell", {Global("out")})});
  }
  const std::string text = Call("buffer_read", {Event("buffer"), Int(11)});
  std::string atB = SetGlobal("got", text) + Print(Join(Text("b got "), Global("got")));
  atB += Do("buffer_seek", {Global("out"), Int(0), Int(0)});
  atB += Do("buffer_write", {Global("out"), Int(11), Join(Text("re:"), Global("got"))});
  atB += Do("network_send_udp",
            {Global("b"), Event("ip"), Event("port"), Global("out"), Call("buffer_tell", {Global("out")})});
  std::string atA = Print(Join(Text("a got "), text));
  atA += SetGlobal("answers", Global("answers") + Int(1) + "    add.v.v\n");
  atA += IfEqual(Global("answers"), Int(kReliableMessages), EndGame());
  std::string network = IfEqual(Event("id"), Global("b"), atB);
  network += IfEqual(Event("id"), Global("a"), atA);
  network = IfEqual(Event("type"), Int(3), network);
  return Pack("vdk_reliable", create, {{kOtherAsyncNetworking, network}}, error);
}

TEST(NetGameRun, ReliableDatagramsThroughALossyRelayArriveEachOnce) {
  std::string error;
  const std::vector<uint8_t> image = ReliableGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const int portA = FreePort(SOCK_DGRAM);
  const int portB = FreePort(SOCK_DGRAM);
  testhosts::HostProcess relay({"/usr/bin/python3", testhosts::SourceDir() + "/tools/hosts/lossy_relay.py",
                                std::to_string(portA), std::to_string(portB), "7"});
  ASSERT_GT(relay.Port(), 0);
  const PackedGameRun run = PackedGame_Run(
      image, std::to_string(portA) + " " + std::to_string(portB) + " " + std::to_string(relay.Port()),
      kRunTimeoutSeconds);
  ASSERT_EQ(run.exitCode, 0) << All(run);
  std::vector<std::string> expected;
  for (int i = 1; i <= kReliableMessages; ++i) {
    expected.push_back("b got m" + std::to_string(i));
    expected.push_back("a got re:m" + std::to_string(i));
  }
  // The relay reorders, so arrivals may come in any order; repeats must not.
  EXPECT_EQ(Sorted(PackedGame_LinesWith(run, {"a got ", "b got "})), Sorted(expected)) << All(run);
}

// -------------------------------------------------------------------- zip

// Writes two text files into its save area, lists them (and, when asked, a
// file that does not exist) in a zip and saves it as out.zip; the save event's
// status is logged and ends the game.
std::vector<uint8_t> ZipGame(bool withMissingSource, std::string* error) {
  std::string create;
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"a.txt", "alpha text"}, {"b.txt", "beta"}}) {
    create += SetGlobal("f", Call("file_text_open_write", {Text(name)}));
    create += Do("file_text_write_string", {Global("f"), Text(content)});
    create += Do("file_text_close", {Global("f")});
  }
  create += SetGlobal("zip", Call("zip_create", {}));
  create += Do("zip_add_file", {Global("zip"), Text("docs/a.txt"), Text("a.txt")});
  create += Do("zip_add_file", {Global("zip"), Text("b.txt"), Text("b.txt")});
  if (withMissingSource) create += Do("zip_add_file", {Global("zip"), Text("c.txt"), Text("missing.txt")});
  create += SetGlobal("request", Call("zip_save", {Global("zip"), Text("out.zip")}));
  std::string saved = Print(Join(Text("zip status "), Call("string", {Event("status")})));
  saved += IfEqual(Event("id"), Global("request"), Print(Text("zip request matches")));
  saved += EndGame();
  return Pack("vdk_zip", create, {{kOtherAsyncSaveLoad, saved}}, error);
}

TEST(NetGameRun, AZipSaveMakesAnArchiveUnzipAcceptsOrFailsWholeOnAMissingSource) {
  struct Case {
    bool missingSource;
    const char* status;
  };
  for (const Case& c : {Case{false, "zip status 0"}, Case{true, "zip status -1"}}) {
    SCOPED_TRACE(c.status);
    std::string error;
    const std::vector<uint8_t> image = ZipGame(c.missingSource, &error);
    ASSERT_FALSE(image.empty()) << error;
    // The save area lives under XDG_DATA_HOME: a scratch folder of the test's.
    Scratch data;
    const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"XDG_DATA_HOME", data.dir}});
    ASSERT_EQ(run.exitCode, 0) << All(run);
    EXPECT_EQ(PackedGame_LinesWith(run, {"zip "}),
              (std::vector<std::string>{c.status, "zip request matches"})) << All(run);
    const std::string archive = data.dir + "/vdk_zip/out.zip";
    if (c.missingSource) {
      EXPECT_FALSE(fs::exists(archive));
      continue;
    }
    ASSERT_TRUE(fs::exists(archive)) << All(run) << [&] {
      std::string saved = "saved:\n";
      for (const auto& entry : fs::recursive_directory_iterator(data.dir)) saved += entry.path().string() + "\n";
      return saved;
    }();
    EXPECT_EQ(std::system(("unzip -tq '" + archive + "' >/dev/null").c_str()), 0);
    const std::string listed = data.dir + "/listed.txt";
    ASSERT_EQ(std::system(("unzip -p '" + archive + "' docs/a.txt >'" + listed + "' && printf '|' >>'" + listed +
                           "' && unzip -p '" + archive + "' b.txt >>'" + listed + "'")
                              .c_str()),
              0);
    EXPECT_EQ(ReadFile(listed), "alpha text|beta");
  }
}

}  // namespace
