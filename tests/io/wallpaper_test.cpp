// The live-wallpaper link against a companion double in the test (a loopback
// listener written on POSIX sockets), the frame reader, the definition reader
// and the wallpaper built-ins. The link's clock is the test's own: pings are
// driven by setting it, never by waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/object.h"
#include "base/game_state.h"
#include "core/runner_state.h"
#include "io/json.h"
#include "io/wallpaper.h"
#include "io/wallpaper_link.h"
#include "support/capture_console.h"

namespace {

// ------------------------------------------------------------------ helpers

std::string Frame(const std::string& text) { return WallpaperLink_Frame(text.data(), text.size()); }

// Gives a frame header with no text behind it, so a test can announce a length that no payload
// backs, such as -5 or one past the limit.
std::string LengthOnly(int32_t n) {
  std::string h(4, '\0');
  std::memcpy(h.data(), &n, 4);  // little-endian machine
  return h;
}

// Parses JSON into an owned value (asserting it parses).
struct Parsed {
  // Starts zeroed, and the parser fills it in. The value belongs to this object, so it has to
  // outlive the built-in call it is handed to.
  RValue v{};
  explicit Parsed(const char* text) {
    std::string error;
    // A constructor cannot use ASSERT, which returns from the function it stands in. A text that
    // fails to parse is therefore recorded as a failure and the test goes on.
    EXPECT_TRUE(Json_TextToRValue(&v, text, &error)) << text << ": " << error;
  }
  ~Parsed() { RValue_FreeIfCounted(&v); }
};

// Writes a value as JSON with the same built-in that games call. The argument stays the caller's
// to free. The result's text is copied into a std::string before the result is released.
std::string StringifyValue(const RValue* v) {
  RValue arg = *v;
  RValue out{};
  F_JsonStringify(out, nullptr, nullptr, 1, &arg);
  std::string text = RValue_GetStringOrEmpty(&out);
  RValue_FreeIfCounted(&out);
  return text;
}

// Two JSON values are equal: members in any order, numbers by value (the
// writer gives reals, the expectations are written as integers).
bool JsonEqual(json_object* a, json_object* b) {
  // json-c represents a JSON null as a null pointer and reports json_type_null for it, so null
  // members need no check of their own here.
  const json_type ta = json_object_get_type(a);
  const json_type tb = json_object_get_type(b);
  const bool na = ta == json_type_int || ta == json_type_double;
  const bool nb = tb == json_type_int || tb == json_type_double;
  // Has to come before the type comparison: 3 and 3.0 have different json-c types but must count
  // as equal. A boolean is not a number here, so true does not match 1, and the test that expects
  // a bool to become a real can tell them apart.
  if (na && nb) return json_object_get_double(a) == json_object_get_double(b);
  if (ta != tb) return false;
  if (ta == json_type_object) {
    // Keys are unique within an object, so equal member counts plus a match in b for each key of a
    // make the two member sets the same. Without the count, extra members of b would go unnoticed.
    if (json_object_object_length(a) != json_object_object_length(b)) return false;
    json_object_object_foreach(a, key, value) {
      json_object* other = nullptr;
      // The _ex lookup tells a missing key from a key holding null, since both would give a null
      // pointer as the value.
      if (!json_object_object_get_ex(b, key, &other) || !JsonEqual(value, other)) return false;
    }
    return true;
  }
  if (ta == json_type_array) {
    const size_t n = json_object_array_length(a);
    if (n != json_object_array_length(b)) return false;
    // Unlike members, array elements are compared position by position, so [1,2] and [2,1] differ.
    for (size_t i = 0; i < n; ++i) {
      if (!JsonEqual(json_object_array_get_idx(a, i), json_object_array_get_idx(b, i))) return false;
    }
    return true;
  }
  return json_object_equal(a, b) != 0;
}

::testing::AssertionResult SameJson(const std::string& actual, const std::string& expected) {
  json_object* a = json_tokener_parse(actual.c_str());
  json_object* e = json_tokener_parse(expected.c_str());
  const bool same = a != nullptr && e != nullptr && JsonEqual(a, e);
  json_object_put(a);
  json_object_put(e);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << "\n  expected " << expected;
}

// The texts of reported run-time errors, oldest first. This list and the two below live outside
// the fixture because the callbacks that fill them are lambdas without captures and cannot reach a
// fixture object. SetUp empties them before each test.
std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}
// The subtypes of the events performed, in order, so a test can check both which events ran and
// how many.
std::vector<int32_t>& Events() {
  static std::vector<int32_t> events;
  return events;
}
// The argument of each desktop-mouse hook call, in order. An empty list shows that the hook was
// not called, which a single stored flag could not.
std::vector<bool>& MouseHooks() {
  static std::vector<bool> calls;
  return calls;
}
// The release log kept while it lives.
struct ReleaseLog {
  CaptureConsole console;
  // Initialised before the constructor body redirects the log, so it holds the previous console.
  // The destructor body puts that back before the console member is destroyed, and the global
  // pointer is not left dangling.
  tagIConsole* saved = g_pReleaseConsole;
  ReleaseLog() { g_pReleaseConsole = &console; }
  ~ReleaseLog() { g_pReleaseConsole = saved; }
};

// Read through the hook at each query, so a test can switch the mode between two calls.
bool g_wallpaperMode = true;
// The link's time, which stands still until a test sets it. It takes effect on a link once
// TestClock is assigned to its clock field.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

// ---------------------------------------------------------- companion double

class Companion {
 public:
  Companion() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel picks a free one and getsockname reads it back.
    // No fixed port can then collide with another process.
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~Companion() {
    Close();
    close(listener_);
  }
  // Waits for the link's connect (the link must be driven meanwhile: a
  // non-blocking connect completes in the kernel without it).
  bool Accept() {
    // The wait is bounded at 10 seconds, so a link that never connects fails the test instead of
    // hanging it.
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    // Overwrites the descriptor of an earlier connection, so Close must come before a second
    // Accept, as in the reconnect test.
    peer_ = accept(listener_, nullptr, nullptr);
    return peer_ >= 0;
  }
  void Close() {
    // The -1 mark makes a second Close harmless. Without it the destructor would close the same
    // number again, which by then might belong to another descriptor.
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  void Write(const std::string& bytes) {
    // The link may have closed its end already. MSG_NOSIGNAL turns that into a failed send, where
    // a SIGPIPE would end the whole test process.
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one frame of the link, driving `pump` while waiting; "" after 10 s.
  template <class Pump>
  std::string ReadFrame(Pump pump) {
    std::string head = ReadExactly(4, pump);
    if (head.size() < 4) return "<none>";
    int32_t n = 0;
    std::memcpy(&n, head.data(), 4);
    if (n < 0) return "<negative>";
    // The text gets ten seconds of its own after the header. If it falls short, what did arrive is
    // returned, and the caller's comparison fails on it.
    return ReadExactly(static_cast<size_t>(n), pump);
  }
  // Bytes waiting now (the link's sends are in the kernel when Send returns).
  size_t Waiting() {
    char buf[256];
    // Peeking leaves the bytes in place for a later ReadFrame, and MSG_DONTWAIT returns at once
    // when there are none. An error or a closed connection counts as 0, and at most 256 bytes are
    // reported, which is enough to tell silence from a ping.
    const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  int port = 0;

 private:
  template <class Pump>
  std::string ReadExactly(size_t count, Pump pump) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      // The link does its work inside Process, so it has to be driven on each turn or the awaited
      // bytes might never be sent.
      pump();
      pollfd p{peer_, POLLIN, 0};
      // A short wait of 20 ms, so the pump soon runs again while nothing has arrived.
      if (poll(&p, 1, 20) != 1) continue;
      char buf[4096];
      // Asks for no more than is still missing, so bytes of the next frame stay in the socket.
      // With a header to read and 1 byte already here, it takes at most 3.
      const ssize_t n = recv(peer_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int listener_ = -1;
  int peer_ = -1;
};

// ------------------------------------------------------------------ fixture

class WallpaperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // TearDown does not undo the registration of the variables, so the lookup keeps a repeated run
    // of the suite from registering them twice.
    if (Variable_BuiltIn_Find("wallpaper_config") < 0) Wallpaper_RegisterVariables();
  }
  void SetUp() override {
    // Each test starts from an emptied function table holding just the JSON and wallpaper
    // built-ins, whatever ran before it in the same process.
    Function_FreeTable();
    Json_RegisterBuiltins();
    Wallpaper_RegisterBuiltins();
    Wallpaper_Reset();
    g_wallpaperMode = true;
    g_now = 0;
    WallpaperHooks hooks;
    hooks.isWallpaperMode = [] { return g_wallpaperMode; };
    hooks.hookDesktopMouse = [](bool on) { MouseHooks().push_back(on); };
    Wallpaper_SetHooks(hooks);
    Raised().clear();
    Events().clear();
    MouseHooks().clear();
    // An error reported outside a try block asks the game to end; events do
    // not run while that is pending.
    g_PendingRoomChange.store(kRoomChangeNone);
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    // The event table is shared by the whole process. The real performer is saved here and put
    // back in TearDown, so later suites do not get the recording one.
    savedPerformAll = Event_Current().performAll;
    Event_Current().performAll = [](int32_t type, int32_t subtype) {
      EXPECT_EQ(type, 7);
      Events().push_back(subtype);
    };
  }
  void TearDown() override {
    // Tests leave their link to this call. It also runs when a test made no link or destroyed its
    // own already.
    NetworkManager_Destroy();
    Wallpaper_Reset();
    Wallpaper_SetHooks(WallpaperHooks{});
    Error_SetObserver(nullptr);
    Event_Current().performAll = savedPerformAll;
    Function_FreeTable();
  }

  // Calls a wallpaper built-in with one argument.
  void Call(BuiltinRoutine routine, const RValue& argument) {
    RValue arg = argument;
    RValue result{};
    routine(result, nullptr, nullptr, 1, &arg);
    RValue_FreeIfCounted(&result);
  }
  void SetConfig(const char* json) {
    // The parsed definition is released when this returns, so whatever a test reads back later is
    // what the built-in kept for itself.
    Parsed definition(json);
    Call(F_WallpaperSetConfig, definition.v);
  }
  // The JSON of a built-in variable, or "<none>" when its getter fails.
  std::string Variable(const char* name) {
    RValue v{};
    if (!Variable_BuiltIn_Get(nullptr, Variable_BuiltIn_Find(name), 0, &v)) return "<none>";
    std::string text = StringifyValue(&v);
    RValue_FreeIfCounted(&v);
    return text;
  }

  // A link connected to the companion, its clock the test's.
  NetworkManager* Connect(Companion& companion) {
    NetworkManager* link = NetworkManager_Create();
    // Clock and port are set before Connect, so the connect is timed by the test's clock and goes
    // to the companion. The clock still reads 0 here, before the first ping is due, so no ping
    // mixes with the frames a test expects.
    link->clock = TestClock;
    link->port = companion.port;
    link->Disconnect();
    link->Connect();  // again, to the companion's port
    EXPECT_TRUE(companion.Accept());
    // The kernel has finished the handshake by now, but the link learns of it in Process, so it is
    // driven until it says so.
    Pump(link, [&] { return link->Connected(); });
    return link;
  }
  // Runs Process until the condition holds (10 s at most).
  template <class Cond>
  bool Pump(NetworkManager* link, Cond cond) {
    // This limit runs on real time, apart from the test's clock, so waiting here cannot make a
    // ping due. The condition is tested first: if it already holds, Process is not run at all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      link->Process();
      usleep(1000);
    }
    return true;
  }

  void (*savedPerformAll)(int32_t, int32_t) = nullptr;
};

// ------------------------------------------------------------- frame reader

TEST(WallpaperFrameReaderTest, FramesCutAnywhereOrJoinedComeOutWholeAndInOrder) {
  const std::string stream = Frame("{\"a\":1}") + Frame("") + Frame(std::string(70000, 'x')) + Frame("{}");
  const std::vector<std::string> expected = {"{\"a\":1}", "", std::string(70000, 'x'), "{}"};
  // The sizes cut at the awkward places: 1 and 3 split the four-byte header, 4 ends right after
  // it, and 5 takes one text byte along. The last gives the whole stream of 70025 bytes at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4096}, stream.size()}) {
    WallpaperFrameReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter: with pieces of 4096 the final one has 393 bytes.
      const size_t n = std::min(piece, stream.size() - at);
      ASSERT_TRUE(reader.Feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n, &got));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    // Nothing may stay behind after a stream that ends on a frame boundary.
    EXPECT_EQ(reader.Held(), 0u);
  }
}

TEST(WallpaperFrameReaderTest, BadLengthsBreakTheStreamAfterTheMessagesBeforeThem) {
  struct Case {
    const char* name;
    int32_t length;
    bool breaks;
  };
  // The limit itself is a legal length, so that case does not break the stream. The reader goes on
  // waiting for the announced text and takes the bytes of the last frame as its beginning, which
  // is why the second message does not appear there either.
  const Case cases[] = {
      {"negative", -1, true},
      {"lowest", INT32_MIN, true},
      {"one past the limit", kWallpaperMaxMessage + 1, true},
      {"at the limit waits", kWallpaperMaxMessage, false},
  };
  for (const Case& c : cases) {
    WallpaperFrameReader reader;
    const std::string bytes = Frame("{\"n\":1}") + LengthOnly(c.length) + Frame("{\"n\":2}");
    std::vector<std::string> got;
    const bool ok = reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &got);
    EXPECT_EQ(ok, !c.breaks) << c.name;
    EXPECT_EQ(got, std::vector<std::string>{"{\"n\":1}"}) << c.name;
    if (c.breaks) {
      // A broken reader stays broken: it refuses even bytes that begin with a good frame, and adds
      // no message from them.
      EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &got)) << c.name;
      reader.Reset();
      // The first 11 bytes are exactly the first frame, 4 of header and 7 of text. The count of 2
      // is the message from before the break plus this one, which shows that the refused Feed
      // delivered nothing.
      EXPECT_TRUE(reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), 11, &got)) << c.name;
      EXPECT_EQ(got.size(), 2u) << c.name;
    }
  }
}

// -------------------------------------------------------- definition reader

TEST_F(WallpaperTest, DefinitionsBecomeNestedValueStructs) {
  struct Case {
    const char* name;
    const char* definition;
    const char* values;
  };
  const Case cases[] = {
      {"section", R"([{"type":"section","name":"colours","children":[{"name":"red","value":1}]}])",
       R"({"colours":{"red":1}})"},
      {"bool becomes a real", R"([{"name":"on","value":true,"label":"On"}])", R"({"on":1})"},
      {"text is copied", R"([{"name":"t","value":"blue"}])", R"({"t":"blue"})"},
      {"empty", "[]", "{}"},
      {"other case is no section", R"([{"type":"Section","name":"s","value":2,"children":[{"name":"x","value":3}]}])",
       R"({"s":2})"},
      {"section without children is a setting", R"([{"type":"section","name":"s","value":4}])", R"({"s":4})"},
      {"a non-text type keeps no section", R"([{"type":5,"name":"s","value":6,"children":[]}])", R"({"s":6})"},
      {"unnamed or valueless items add nothing", R"([{"value":1},{"name":"n"},{"name":7,"value":1},{}])", "{}"},
      {"deep", R"([{"type":"section","name":"a","children":[{"type":"section","name":"b","children":[
         {"type":"section","name":"c","children":[{"name":"d","value":-2.5}]}]}]}])",
       R"({"a":{"b":{"c":{"d":-2.5}}}})"},
  };
  for (const Case& c : cases) {
    Parsed definition(c.definition);
    QZObjectBase* target = WallpaperConfig_NewStruct();
    EXPECT_TRUE(WallpaperConfig_ReadSections(target, &definition.v)) << c.name;
    // A wrapper for the writer. The struct itself is released through target below, so this value
    // must not be freed as well.
    RValue t{};
    t.obj = target;
    t.kind = kValueStruct;
    EXPECT_TRUE(SameJson(StringifyValue(&t), c.values)) << c.name;
    target->Release(false);
  }
  // Checked once after all the cases: items that add nothing are skipped silently, without an
  // error.
  EXPECT_TRUE(Raised().empty());
}

TEST_F(WallpaperTest, IntegerKindsAreKept) {
  QZObjectBase* item = WallpaperConfig_NewStruct();
  RValue i32{};
  RValue_FromInt32(&i32, 7);
  RValue i64{};
  // 2 to the power 40 does not fit in 32 bits, so a reader that narrowed the value would be
  // caught.
  RValue_FromInt64(&i64, int64_t{1} << 40);
  QZObjectBase* item64 = WallpaperConfig_NewStruct();
  item->AddString("name", "a");
  item->AddRValue("value", &i32);
  item64->AddString("name", "b");
  item64->AddRValue("value", &i64);
  RValue list{};
  list.kind = kValueArray;
  list.arr = Array_Create();
  RValue e{};
  e.kind = kValueStruct;
  e.obj = item;
  Array_SetElementInPlace(&list, &e, nullptr, 0);
  e.obj = item64;
  Array_SetElementInPlace(&list, &e, nullptr, 1);
  QZObjectBase* target = WallpaperConfig_NewStruct();
  // An ASSERT, because the lines below dereference the members this call is meant to store.
  ASSERT_TRUE(WallpaperConfig_ReadSections(target, &list));
  EXPECT_EQ(RValue_GetKind(target->FindMember("a")), kValueInt32);
  EXPECT_EQ(target->FindMember("a")->i32, 7);
  EXPECT_EQ(RValue_GetKind(target->FindMember("b")), kValueInt64);
  EXPECT_EQ(target->FindMember("b")->i64, int64_t{1} << 40);
  RValue_Free(&list);
}

TEST_F(WallpaperTest, BadDefinitionsFailWithTheirMessageAndKeepWhatWasStored) {
  struct Case {
    const char* name;
    const char* definition;
    const char* message;
    const char* kept;
  };
  const Case cases[] = {
      {"array value", R"([{"name":"a","value":1},{"name":"b","value":[1]}])",
       "Error in LiveWallpaper config definition. Unsupported value of property 'b' of kind '2'.", R"({"a":1})"},
      {"struct value", R"([{"name":"s","value":{}}])",
       "Error in LiveWallpaper config definition. Unsupported value of property 's' of kind '6'.", "{}"},
      {"null value", R"([{"name":"u","value":null}])",
       "Error in LiveWallpaper config definition. Unsupported value of property 'u' of kind '5'.", "{}"},
      {"member not an object", R"([{"name":"a","value":1},3])",
       "Error in LiveWallpaper config definition. Array members should be objects.", R"({"a":1})"},
      {"children not an array", R"([{"type":"section","name":"s","children":{}}])",
       "Error in LiveWallpaper config definition. Expected array in children property in section.", "{}"},
      {"error deep inside", R"([{"type":"section","name":"s","children":[{"type":"section","name":"t",
         "children":[{"name":"x","value":[]}]}]}])",
       "Error in LiveWallpaper config definition. Unsupported value of property 'x' of kind '2'.",
       R"({"s":{"t":{}}})"},
  };
  for (const Case& c : cases) {
    // Each case expects exactly one message, so those of the case before must go first.
    Raised().clear();
    Parsed definition(c.definition);
    QZObjectBase* target = WallpaperConfig_NewStruct();
    EXPECT_FALSE(WallpaperConfig_ReadSections(target, &definition.v)) << c.name;
    // The comparison is with a list of one, so an error two sections down must be reported once
    // and not again by each enclosing section.
    EXPECT_EQ(Raised(), std::vector<std::string>{c.message}) << c.name;
    RValue t{};
    t.obj = target;
    t.kind = kValueStruct;
    // Reading stores as it goes and does not roll back. In the first case "a" is already there
    // when "b" fails, and in the last the structs of "s" and "t" are already linked in when "x"
    // fails.
    EXPECT_TRUE(SameJson(StringifyValue(&t), c.kept)) << c.name;
  }
}

TEST_F(WallpaperTest, ADefinitionHoldingItselfFailsInsteadOfRecursingForever) {
  QZObjectBase* section = WallpaperConfig_NewStruct();
  section->AddString("type", "section");
  section->AddString("name", "loop");
  RValue list{};
  list.kind = kValueArray;
  list.arr = Array_Create();
  RValue e{};
  e.kind = kValueStruct;
  e.obj = section;
  Array_SetElementInPlace(&list, &e, nullptr, 0);
  // Closes the circle: the list holds the section, and the section's children are that same list.
  // A reader without a depth limit would descend until the stack ran out.
  section->AddRValue("children", &list);
  Call(F_WallpaperSetConfig, list);
  // The reader reports the depth and the built-in then adds its own message. This is an ASSERT
  // because both entries are indexed next.
  ASSERT_EQ(Raised().size(), 2u);
  EXPECT_NE(Raised()[0].find("nested deeper"), std::string::npos);
  EXPECT_EQ(Raised()[1], "Error parsing LiveWallpaper initial config.");
  EXPECT_EQ(Variable("wallpaper_config"), "<none>");
  section->AddInt("children", 0);  // break the cycle
  RValue_Free(&list);
}

// --------------------------------------------------------------- built-ins

TEST_F(WallpaperTest, SetConfigStoresRunsTheEventAndAFailureKeepsThePrevious) {
  // Storing a configuration does not depend on wallpaper mode, unlike the subscriptions in the
  // next test.
  g_wallpaperMode = false;
  EXPECT_EQ(Variable("wallpaper_config"), "<none>");
  SetConfig(R"([{"name":"speed","value":3,"min":0},{"type":"section","name":"c","children":[{"name":"r","value":1}]}])");
  EXPECT_TRUE(Raised().empty());
  EXPECT_EQ(Events(), std::vector<int32_t>{79});
  EXPECT_TRUE(SameJson(Variable("wallpaper_config"), R"({"speed":3,"c":{"r":1}})"));
  // The definition goes out as it was given, with extra members such as "min", while the variable
  // above holds just names and values.
  EXPECT_TRUE(SameJson(Wallpaper_DefinitionMessage(),
                       R"({"type":"config_definition","value":[{"name":"speed","value":3,"min":0},
                           {"type":"section","name":"c","children":[{"name":"r","value":1}]}]})"));

  // The two failing calls differ: a bad member raises the reader's message and then the
  // built-in's, while an argument that is no array raises a single one. That makes three in all.
  SetConfig(R"([{"name":"speed","value":[]}])");
  RValue one{};
  RValue_FromReal(&one, 1);
  Call(F_WallpaperSetConfig, one);
  EXPECT_EQ(Raised(), (std::vector<std::string>{
                          "Error in LiveWallpaper config definition. Unsupported value of property 'speed' of kind '2'.",
                          "Error parsing LiveWallpaper initial config.",
                          "Error in LiveWallpaper config definition. Expected array."}));
  // Still the one event from the first call: a refused definition must not announce a change.
  EXPECT_EQ(Events(), std::vector<int32_t>{79});
  EXPECT_TRUE(SameJson(Variable("wallpaper_config"), R"({"speed":3,"c":{"r":1}})"));
}

TEST_F(WallpaperTest, SubscriptionsOnlyInWallpaperModeAndTheDesktopMouseFollowsThem) {
  Parsed names(R"(["desktop_mouse","weather"])");
  g_wallpaperMode = false;
  Call(F_WallpaperSetSubscriptions, names.v);
  // Outside wallpaper mode the call leaves no trace: the variable stays unset and the hook is not
  // called.
  EXPECT_EQ(Variable("wallpaper_subscription_data"), "<none>");
  EXPECT_TRUE(MouseHooks().empty());

  g_wallpaperMode = true;
  Call(F_WallpaperSetSubscriptions, names.v);
  EXPECT_EQ(MouseHooks(), std::vector<bool>{true});
  // Accepting a list makes the data an empty struct, so the variable can be read before the
  // companion has sent anything.
  EXPECT_TRUE(SameJson(Variable("wallpaper_subscription_data"), "{}"));
  EXPECT_TRUE(SameJson(Wallpaper_SubscriptionsMessage(),
                       R"({"type":"subscriptions","value":{"subscriber":"win_runner",
                           "subscriptions":["desktop_mouse","weather"]}})"));

  Parsed none("[]");
  Call(F_WallpaperSetSubscriptions, none.v);
  // An empty list no longer names "desktop_mouse", so the hook is called a second time, now to
  // switch it off.
  EXPECT_EQ(MouseHooks(), (std::vector<bool>{true, false}));

  // A refused list changes nothing: not the hook (even when "desktop_mouse"
  // comes before the bad member), not the stored subscriptions.
  Parsed bad(R"(["desktop_mouse",2])");
  Call(F_WallpaperSetSubscriptions, bad.v);
  EXPECT_EQ(Raised(), std::vector<std::string>{
                          "Error in LiveWallpaper subscriptions definition. Array members should be strings."});
  EXPECT_EQ(MouseHooks(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(SameJson(Wallpaper_SubscriptionsMessage(),
                       R"({"type":"subscriptions","value":{"subscriber":"win_runner","subscriptions":[]}})"));
}

// -------------------------------------------------------------------- link

TEST_F(WallpaperTest, PingsEveryIntervalAndReconnectsAfterTheCompanionLeaves) {
  Companion companion;
  NetworkManager* link = Connect(companion);
  ASSERT_TRUE(link->Connected());
  const std::string ping = Frame(kWallpaperPingText);
  ASSERT_EQ(ping.size(), static_cast<size_t>(kWallpaperPingFrameSize));

  // One tick before the interval of 10000000 is up, so nothing may be sent yet.
  g_now = 9999999;
  link->Process();
  EXPECT_EQ(companion.Waiting(), 0u);
  g_now = 10000000;  // the first ping: lastPing starts at 0
  link->Process();
  // The pump is empty because the Process above has already sent the ping, and driving the link
  // again is not needed.
  EXPECT_EQ(companion.ReadFrame([] {}), kWallpaperPingText);
  g_now = 19999999;
  link->Process();
  EXPECT_EQ(companion.Waiting(), 0u);
  g_now = 20000000;
  link->Process();
  EXPECT_EQ(companion.ReadFrame([] {}), kWallpaperPingText);
  EXPECT_EQ(companion.Waiting(), 0u);

  // The companion goes away: the link notices, and rebuilds at the next ping.
  companion.Close();
  ASSERT_TRUE(Pump(link, [&] { return link->socket == nullptr; }));
  // Half an interval after the last ping at 20000000: the lost connection must not be rebuilt yet.
  g_now = 25000000;
  link->Process();
  EXPECT_EQ(link->socket, nullptr);
  g_now = 30000000;
  link->Process();
  ASSERT_TRUE(companion.Accept());
  // The clock stands still from here, so this ping belongs to the same due time as the reconnect
  // and goes out once the new connection is up.
  EXPECT_EQ(companion.ReadFrame([&] { link->Process(); }), kWallpaperPingText);
}

TEST_F(WallpaperTest, NoCompanionListeningLeavesNoSocketAndTriesAgainAtTheNextPing) {
  // Binding and closing a socket yields a port number that was free a moment ago, so a connect to
  // it is refused at once.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
  close(probe);  // a port nobody listens on
  NetworkManager* link = NetworkManager_Create();
  link->clock = TestClock;
  link->Disconnect();
  link->port = ntohs(a.sin_port);
  ReleaseLog log;
  // Makes a ping due, and with no socket open that is what starts the connect.
  g_now = 10000000;
  link->Process();
  ASSERT_TRUE(Pump(link, [&] { return link->socket == nullptr; }));
  EXPECT_EQ(link->Send("{}", 2), -1);
  // A companion that is not there is a matter for the log, not a run-time error of the game.
  EXPECT_TRUE(Raised().empty());
  // The failure line names the refusal, not the "in progress" of the connect.
  const std::string refused = "errno: " + std::to_string(ECONNREFUSED) + "!";
  bool named = false;
  for (const std::string& line : log.console.lines) {
    // Searching backwards from position 0 can match just at the start of the line, so this is a
    // prefix test.
    if (line.rfind("Error connecting socket", 0) == 0) named = line.find(refused) != std::string::npos;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(log.console.lines);
}

TEST_F(WallpaperTest, AConnectThatNeverEndsIsReplacedAtTheNextPingAfterAWholeInterval) {
  // A listener whose accept queue is full drops further connection requests,
  // so the link's connect stays under way.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
  // and is not accepted, so the queue stays full.
  ASSERT_EQ(listen(listener, 0), 0);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  NetworkManager* link = NetworkManager_Create();
  link->clock = TestClock;
  link->Disconnect();
  link->port = ntohs(a.sin_port);
  ReleaseLog log;
  // The connect begins between two ping times, so its age and the ping schedule reach a whole
  // interval at different moments.
  g_now = 5000000;
  link->Connect();
  g_now = 10000000;  // half an interval into the connect: kept
  link->Process();
  EXPECT_NE(link->socket, nullptr);
  EXPECT_FALSE(link->Connected());
  // The connect is now a whole interval old, but the last ping time was 10000000 and the next is
  // 20000000, so it is still left alone.
  g_now = 15000000;
  link->Process();
  EXPECT_NE(link->socket, nullptr);
  EXPECT_FALSE(link->Connected());
  g_now = 20000000;  // the next ping, a whole interval after the connect: replaced
  link->Process();
  EXPECT_NE(link->socket, nullptr);
  EXPECT_FALSE(link->Connected());
  int connects = 0;
  for (const std::string& line : log.console.lines) connects += line.rfind("Connecting to", 0) == 0 ? 1 : 0;
  // The first connect and its one replacement. The capture began after the link was created, so
  // anything logged during creation is not counted.
  EXPECT_EQ(connects, 2);
  NetworkManager_Destroy();
  close(filler);
  close(listener);
}

TEST_F(WallpaperTest, AConnectThatEndedWhileNoFrameRanIsKeptAtTheNextPing) {
  // The companion accepts while the game's loop is held (a slow start): the
  // first look at the connect comes a whole interval later, at a ping time.
  Companion companion;
  NetworkManager* link = NetworkManager_Create();
  link->clock = TestClock;
  link->Disconnect();
  link->port = companion.port;
  ReleaseLog log;
  g_now = 5000000;
  link->Connect();
  ASSERT_TRUE(companion.Accept());
  // A ping is due and the connect is 15000000 old, past the interval. The link must look at
  // whether the connect has finished before it judges its age, or it would throw away a good
  // connection.
  g_now = 20000000;
  link->Process();
  EXPECT_TRUE(link->Connected());
  EXPECT_EQ(companion.ReadFrame([] {}), kWallpaperPingText);
  int connects = 0;
  for (const std::string& line : log.console.lines) connects += line.rfind("Connecting to", 0) == 0 ? 1 : 0;
  EXPECT_EQ(connects, 1);
}

TEST_F(WallpaperTest, CompanionMessagesDriveTheConfigBothWays) {
  Companion companion;
  NetworkManager* link = Connect(companion);
  auto pump = [&] { link->Process(); };
  SetConfig(R"([{"name":"speed","value":3},{"type":"section","name":"c","children":[{"name":"r","value":1}]}])");
  // Sent at once: the definition, then the config.
  EXPECT_EQ(companion.ReadFrame(pump), Wallpaper_DefinitionMessage());
  EXPECT_TRUE(SameJson(companion.ReadFrame(pump), R"({"type":"config","value":{"speed":3,"c":{"r":1}}})"));
  // Drops the event that SetConfig itself ran, so the counts below cover the companion's messages.
  Events().clear();

  // "connected" without a value resends what is stored and changes nothing.
  companion.Write(Frame(R"({"type":"connected"})"));
  EXPECT_EQ(companion.ReadFrame(pump), Wallpaper_DefinitionMessage());
  // No third frame follows, because no subscriptions have been set yet. The last step of this test
  // has them and expects three.
  EXPECT_TRUE(SameJson(companion.ReadFrame(pump), R"({"type":"config","value":{"speed":3,"c":{"r":1}}})"));
  EXPECT_TRUE(Events().empty());

  // An update cut into single bytes over several frames, then an update and
  // subscription data joined in one write.
  const std::string update = Frame(R"({"type":"config_update","value":{"speed":9,"c":{"r":0}}})");
  // Process runs after each byte, so the link has to hold an unfinished header or text from one
  // frame of the game to the next.
  for (char ch : update) {
    companion.Write(std::string(1, ch));
    link->Process();
  }
  ASSERT_TRUE(Pump(link, [] { return Events().size() == 1; })) << ::testing::PrintToString(Events());
  EXPECT_TRUE(SameJson(Variable("wallpaper_config"), R"({"speed":9,"c":{"r":0}})"));

  Parsed names(R"(["weather"])");
  Call(F_WallpaperSetSubscriptions, names.v);
  // This is the very next frame after the update, so an update from the companion is not echoed
  // back to it.
  EXPECT_EQ(companion.ReadFrame(pump), Wallpaper_SubscriptionsMessage());
  companion.Write(Frame(R"({"type":"config_update","value":{"speed":5}})") +
                  Frame(R"({"type":"subscription_data","value":{"rain":true}})") +
                  Frame(R"({"type":"ping"})") + Frame(R"({"type":"config_reset","value":{"speed":1}})"));
  ASSERT_TRUE(Pump(link, [] { return Events().size() == 4; }));
  // The first 79 is the update sent in single bytes. The joined write adds 79 for the update, 81
  // for the subscription data and 79 for the reset, while the ping runs no event.
  EXPECT_EQ(Events(), (std::vector<int32_t>{79, 79, 81, 79}));
  // The reset restores the first values (its own value is ignored) and sends them.
  EXPECT_TRUE(SameJson(Variable("wallpaper_config"), R"({"speed":3,"c":{"r":1}})"));
  EXPECT_TRUE(SameJson(Variable("wallpaper_subscription_data"), R"({"rain":true})"));
  EXPECT_TRUE(SameJson(companion.ReadFrame(pump), R"({"type":"config","value":{"speed":3,"c":{"r":1}}})"));

  // "connected" with a value applies it, then sends all three.
  companion.Write(Frame(R"({"type":"connected","value":{"speed":8}})"));
  EXPECT_EQ(companion.ReadFrame(pump), Wallpaper_DefinitionMessage());
  // A received value replaces the configuration as a whole and is not merged: the section "c" is
  // gone.
  EXPECT_TRUE(SameJson(companion.ReadFrame(pump), R"({"type":"config","value":{"speed":8}})"));
  EXPECT_EQ(companion.ReadFrame(pump), Wallpaper_SubscriptionsMessage());
  EXPECT_TRUE(Raised().empty());
}

TEST_F(WallpaperTest, DamagedMessagesAreDroppedWithoutLosingTheOthers) {
  struct Case {
    const char* name;
    std::string bytes;
    bool dropsConnection;
    const char* log;  // a line the link must log
  };
  const Case cases[] = {
      {"damaged JSON", Frame(R"({"type":"config_update",)"), false, "JSON parse error of packet."},
      {"not an object", Frame(R"([1,2])"), false, "Unsupported structure of packet."},
      {"text after the object", Frame(R"({"type":"config_update","value":{"speed":4}} x)"), false,
       "JSON parse error of packet."},
      {"terminator inside", Frame(std::string("{\"type\":\"config_reset\"}\0{", 25)), false,
       "JSON parse error of packet."},
      {"no type", Frame(R"({"value":{"speed":4}})"), false, nullptr},
      {"type not a text", Frame(R"({"type":3,"value":{"speed":4}})"), false, nullptr},
      {"value not an object", Frame(R"({"type":"config_update","value":[4]})"), false, "without an object value"},
      {"subscription data not an object", Frame(R"({"type":"subscription_data","value":"x"})"), false,
       "without an object value"},
      {"negative length", LengthOnly(-5) + "{}", true, "bad message length"},
      {"length past the limit", LengthOnly(kWallpaperMaxMessage + 1), true, "bad message length"},
  };
  // The raw string needs its own delimiter because the text contains a parenthesis followed by a
  // quote, which would end a plain one.
  const std::string good = Frame(R"j({"type":"config_update","value":{"speed":7,"tag":"@ref sprite(spr_x)"}})j");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own companion and link, since some cases end with the connection dropped.
    Companion companion;
    NetworkManager* link = Connect(companion);
    SetConfig(R"([{"name":"speed","value":3}])");
    Parsed names(R"(["weather"])");
    Call(F_WallpaperSetSubscriptions, names.v);
    Events().clear();
    ReleaseLog capture;
    // A good message before and after the damaged one.
    companion.Write(good + c.bytes + good);
    if (c.dropsConnection) {
      ASSERT_TRUE(Pump(link, [&] { return link->socket == nullptr; }));
      // One event: the message before the bad length was applied, while the one after it is lost
      // with the connection.
      EXPECT_EQ(Events(), std::vector<int32_t>{79});
    } else {
      // Two events are the two good messages. The final values alone would not prove that the
      // damaged one was dropped, because the last good message would overwrite what it set.
      ASSERT_TRUE(Pump(link, [] { return Events().size() == 2; }));
      EXPECT_TRUE(link->Connected());
    }
    EXPECT_TRUE(Raised().empty());
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.console.Has(c.log)) << c.log;
    }
    // The reference text stayed a text.
    EXPECT_TRUE(SameJson(Variable("wallpaper_config"), R"j({"speed":7,"tag":"@ref sprite(spr_x)"})j"));
    // Ends this case's link while its companion still lives, so that the next turn creates a fresh
    // one.
    NetworkManager_Destroy();
  }
}

}  // namespace
