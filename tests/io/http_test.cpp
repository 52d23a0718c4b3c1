// HTTP built-ins and their events against the local file host on loopback.
#include "io/http.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/http_builtins.h"
#include "io_fixture.h"
#include "platform/http/http_transfer.h"
#include "support/host_process.h"
#include "support/test_values.h"

namespace {

// Other suites of this program may empty the function table.
void EnsureRegistered() {
  // Looking up one name is enough to tell whether the table still holds the set, so a filled table
  // is not registered into again.
  int32_t id = -1;
  if (!Function_Find("http_get", &id)) Http_RegisterBuiltins();
}

using iotest::Call;
using iotest::SandboxTree;

// What an event showed: its subtype, async_load's pairs as texts and the
// response headers map's pairs when it named one.
struct Event {
  int32_t subtype = 0;
  // Every value is kept as text, with numbers printed by DsMapPairs, so the tests compare statuses
  // and sizes as strings such as "-1" or "200".
  std::map<std::string, std::string> load;
  std::map<std::string, std::string> headers;
};
// Shared by the dispatcher, which appends, and WaitFor, which hands out pointers into it. An
// append may move the elements, so a pointer from WaitFor must be used up before the next pump.
std::vector<Event>& Events() {
  static std::vector<Event> events;
  return events;
}

// Event maps live in the real ds_map table, as the header maps they name do.
void InstallRealMaps() {
  Async_SetMapHooks(iotest::RealDsMapHooks());
  // The dispatcher copies both maps while the event runs, so the checks do not depend on how long
  // the maps live afterwards. It has no captures and therefore reports through Events().
  Async_SetEventDispatcher([](int32_t subtype) {
    Event e;
    e.subtype = subtype;
    e.load = iotest::DsMapPairs(g_AsyncCurrentMaps.asyncMap);
    auto it = e.load.find("response_headers");
    // The pair holds the index of another ds_map as a number; printed in full it converts back to
    // the same index. An index that names no map gives empty headers.
    if (it != e.load.end()) e.headers = iotest::DsMapPairs(std::atoi(it->second.c_str()));
    Events().push_back(std::move(e));
  });
}

RValue Str(const std::string& s) { return testvalues::Str(s.c_str()); }
RValue Num(double d) { return testvalues::Num(d); }

// One file host and its root folder serve the whole suite, while each test gets its own
// SandboxTree and an empty event list. Tests start requests through the built-ins, then call
// WaitFor, which pumps completions on the test's own thread. The trust file, stall limit and
// dispatcher outlive a test, so SetUp sets them anew each time.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array rather
    // than a literal.
    char pattern[] = "/tmp/vdk_http_root.XXXXXX";
    root_ = mkdtemp(pattern);
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // the host starts. It is 6 bytes long with its newline, the length later tests expect.
    std::ofstream(root_ + "/version.txt") << "1.4.2\n";
    // The explicit length keeps all five bytes; built from the bare literal, the string would end
    // at the zero after "ab".
    std::ofstream(root_ + "/zero.bin", std::ios::binary) << std::string("ab\0cd", 5);
    host_ = new testhosts::HostProcess(testhosts::FileHostArgs(root_));
  }
  static void TearDownTestSuite() {
    // The host goes first, so it is not left serving from a folder that is being removed.
    delete host_;
    host_ = nullptr;
    std::filesystem::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_GT(host_->Port(), 0);
    HttpTransfer_SetTrustFile(testhosts::TestCertificates().ca());
    EnsureRegistered();
    InstallRealMaps();
    Events().clear();
    // Clears the limit that the stall tests set, so that it does not carry over into slow
    // transfers of other tests.
    Http_SetStallSeconds(0);
  }
  void TearDown() override {
    // The workers are stopped before the records they work on are deleted. The sandbox folders go
    // later still, because members are destroyed after TearDown.
    Http_Shutdown();
    iotest::DrainRequests();
    HttpTransfer_SetTrustFile("");
    Async_SetEventDispatcher(nullptr);
  }

  static std::string Url(const std::string& path) {
    return "https://localhost:" + std::to_string(host_->Port()) + path;
  }
  static int32_t Id(const RValue& v) { return static_cast<int32_t>(v.real); }

  // Pumps until the completion of request id has fired; the event, or null.
  const Event* WaitFor(int32_t id, int seconds = 20) {
    // The deadline uses the steady clock, so a change of the system time can neither cut the wait
    // short nor prolong it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Async_Pump();
      for (const Event& e : Events()) {
        auto it = e.load.find("id");
        // Status "1" marks a progress event, which carries the same id, so it must not be taken
        // for the completion. The count comes first because at() throws on a missing key.
        if (it != e.load.end() && std::atoi(it->second.c_str()) == id && e.load.count("status") &&
            e.load.at("status") != "1") {
          return &e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  // Constructed before SetUp runs, so the save area already points into the private tree when the
  // first request starts.
  SandboxTree tree;
  static std::string root_;
  static testhosts::HostProcess* host_;
};
std::string HttpTest::root_;
testhosts::HostProcess* HttpTest::host_ = nullptr;

TEST_F(HttpTest, GetDeliversTheBodyStatusAndHeaders) {
  const int32_t id = Id(Call("http_get", {Str(Url("/version.txt"))}));
  ASSERT_GE(id, 0);
  const Event* e = WaitFor(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->subtype, kAsyncEventHttp);
  EXPECT_EQ(e->load.at("status"), "0");
  EXPECT_EQ(e->load.at("http_status"), "200");
  EXPECT_EQ(e->load.at("result"), "1.4.2\n");
  EXPECT_EQ(e->load.at("url"), Url("/version.txt"));
  EXPECT_EQ(e->headers.at("Content-Length"), "6");
  EXPECT_EQ(e->headers.count("HTTP/1.1 200 OK"), 0u);  // the status line is not a header
}

TEST_F(HttpTest, TextBodyEndsAtAZeroByte) {
  const Event* e = WaitFor(Id(Call("http_get", {Str(Url("/zero.bin"))})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("result"), "ab");
}

TEST_F(HttpTest, ErrorPageCompletesWithItsStatusButAFileIsNotWritten) {
  const Event* e = WaitFor(Id(Call("http_get", {Str(Url("/_test/status/404"))})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("status"), "0");  // the transfer itself ended normally
  EXPECT_EQ(e->load.at("http_status"), "404");
  EXPECT_EQ(e->load.at("result"), "status 404\n");

  const Event* f = WaitFor(Id(Call("http_get_file", {Str(Url("/_test/status/404")), Str("page.txt")})));
  ASSERT_NE(f, nullptr);
  // The same 404 that counts as a normal end for http_get is a failure when the body is meant for
  // a file; http_status still tells the server's answer.
  EXPECT_EQ(f->load.at("status"), "-1");
  EXPECT_EQ(f->load.at("http_status"), "404");
  EXPECT_TRUE(std::filesystem::is_empty(tree.Save()));  // neither the file nor a temporary
}

TEST_F(HttpTest, GetFileStreamsToTheSaveAreaAndFollowsRedirects) {
  const Event* e =
      WaitFor(Id(Call("http_get_file", {Str(Url("/_test/redirect?to=/version.txt")), Str("dl/v.txt")})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("status"), "0");
  // This is the status of the final response, not of the redirect that led to it.
  EXPECT_EQ(e->load.at("http_status"), "200");
  EXPECT_EQ(e->load.at("result"), tree.Save() + "dl/v.txt");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "dl/v.txt"), "1.4.2\n");
  // Counts the folder's entries: exactly one means no temporary file stayed beside the download.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save() + "dl"),
                          std::filesystem::directory_iterator()),
            1);

  // Bigger than the first result block, to a file that is replaced whole.
  const Event* big = WaitFor(Id(Call("http_get_file", {Str(Url("/_test/bytes?size=300000")), Str("dl/v.txt")})));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->load.at("status"), "0");
  // The exact size also shows that the earlier 6 bytes are gone; appending would have given
  // 300006.
  EXPECT_EQ(std::filesystem::file_size(tree.Save() + "dl/v.txt"), 300000u);
}

TEST_F(HttpTest, GetFileSavesUnderTheLongestLegalName) {
  // Common Linux file systems allow 255 bytes for one name, so a temporary name made by adding a
  // suffix to this one could not be created.
  const std::string name = "dl/" + std::string(255, 'v');
  const Event* e = WaitFor(Id(Call("http_get_file", {Str(Url("/version.txt")), Str(name.c_str())})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("status"), "0");
  EXPECT_EQ(e->load.at("result"), tree.Save() + name);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + name), "1.4.2\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save() + "dl"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(HttpTest, CutOrStalledBodiesAreFailuresAndLeaveNoFile) {
  // An older file under the target name shows that a failed download leaves the previous content
  // untouched.
  SandboxTree::Write(tree.Save() + "keep.bin", "old");
  const int32_t cut = Id(Call("http_get_file", {Str(Url("/_test/cut?size=5000&sent=100")), Str("keep.bin")}));
  const int32_t cutText = Id(Call("http_get", {Str(Url("/_test/cut?size=5000&sent=100"))}));
  // Set before the stalling request starts. The host would hold that body for 30 seconds and
  // WaitFor gives up after 15, so the one-second limit has to end it.
  Http_SetStallSeconds(1);
  const int32_t stalled = Id(Call("http_get", {Str(Url("/_test/stall?after=10&seconds=30"))}));
  for (int32_t id : {cut, cutText, stalled}) {
    const Event* e = WaitFor(id, 15);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->load.at("status"), "-1") << id;
  }
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "keep.bin"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save()), std::filesystem::directory_iterator()),
            1);
}

// A download aimed at the save area itself would stream into a temporary file
// in the save area's parent, outside the sandbox: it fails and makes nothing
// there.
TEST_F(HttpTest, GetFileAimedAtTheSaveAreaItselfMakesNothingOutsideIt) {
  // Non-blocking, so that the read at the end returns at once with an error when no event is
  // queued.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch covers the save area's parent and must exist before the requests start. It is not
  // recursive, so files made inside save/ raise nothing, while creations and renames into the
  // parent do.
  ASSERT_GE(inotify_add_watch(watch, tree.root.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // Two spellings of the same folder: its absolute path without the final slash, and a relative
  // name that resolves to the save area.
  for (const std::string& target : {tree.root + "/save", std::string(".")}) {
    const Event* e = WaitFor(Id(Call("http_get_file", {Str(Url("/_test/bytes?size=300000")), Str(target)})));
    ASSERT_NE(e, nullptr) << target;
    EXPECT_EQ(e->load.at("status"), "-1") << target;
    EXPECT_EQ(e->load.at("result"), "") << target;
  }
  char events[4096];
  // A temporary file that was made and deleted again would still have queued an event, which a
  // plain folder listing would miss. The buffer has to hold a whole event, since a too small one
  // makes read fail as well and would look like silence.
  EXPECT_LT(read(watch, events, sizeof events), 0) << "something was made beside the save area";
  close(watch);
  EXPECT_TRUE(std::filesystem::is_empty(tree.Save()));
}

// A server may announce any length: the body's block grows with the bytes that
// arrive, never to the announced size up front.
TEST_F(HttpTest, ALyingContentLengthReservesNothingUpFront) {
  struct Seen {
    // Status starts at -2, a value the completion never stores, so the loop below can tell "not
    // yet called" from failed (-1) and finished (0).
    int32_t capacity = -1, received = -1, status = -2;
  };
  // The completion has no captures, so it reports through a static, which is reset on the next
  // line for repeated runs.
  static Seen seen;
  seen = Seen{};
  AsyncCompletion capture = [](HTTP_REQ_CONTEXT* r, void*, int32_t*) {
    seen = Seen{r->capacity, r->received, r->finished != 0 ? 0 : -1};
    return 0;  // no event
  };
  Http_Get(Url("/_test/cut?size=400000000&sent=1000").c_str(), capture, nullptr, nullptr, 30000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.status == -2 && std::chrono::steady_clock::now() < end) {
    Async_Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen.status, -1);  // cut short
  EXPECT_EQ(seen.received, 1000);
  // The 1000 bytes that came fit the first block, so the capacity must not have grown past it,
  // whatever length was announced.
  EXPECT_LE(seen.capacity, kHttpResultBufferBytes) << "the announced 400 MB were reserved";
}

// A method carrying control characters would add header lines of its own: the
// request is not sent and completes as failed.
TEST_F(HttpTest, RequestMethodWithLineBreaksFails) {
  const int32_t map = DsMap_Create();
  // Put into a request line unchecked, this method would end the line early, add an X-Injected
  // header, and turn the real path into the value of a header named X.
  const int32_t id =
      Id(Call("http_request", {Str(Url("/version.txt")), Str("GET / HTTP/1.1\r\nX-Injected: yes\r\nX:"), Num(map),
                               Str("")}));
  DestroyDsMap(map, true);
  // A bad method still gets an id and fails through an event, unlike a bad header value, which is
  // refused with -1 at the call.
  ASSERT_GE(id, 0);
  const Event* e = WaitFor(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("status"), "-1");
  EXPECT_EQ(e->load.at("result"), "");
}

TEST_F(HttpTest, NinthRequestWaitsForAWorker) {
  std::vector<int32_t> ids;
  // The bodies arrive slowly, so the workers are still busy when the checks below look at the
  // running count and the newest record.
  for (int i = 0; i < 9; ++i) ids.push_back(Id(Call("http_get", {Str(Url("/_test/slow?size=3072&ms=150"))})));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_EQ(Http_RunningWorkers(), kHttpMaxWorkers);
  ASSERT_NE(AsyncRequest_Head(), nullptr);
  EXPECT_EQ(AsyncRequest_Head()->state, kAsyncWaitingGet);  // newest first
  // The requests may finish in any order: WaitFor searches all recorded events, so one that
  // completed during an earlier wait is still found.
  for (int32_t id : ids) {
    const Event* e = WaitFor(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->load.at("status"), "0");
  }
  // Progress events came while bodies arrived, with the announced length.
  bool progress = false;
  for (const Event& e : Events()) {
    if (e.load.count("sizeDownloaded") && e.load.at("status") == "1") {
      progress = true;
      EXPECT_EQ(e.load.at("contentLength"), "3072");
    }
  }
  EXPECT_TRUE(progress);
  EXPECT_EQ(Http_RunningWorkers(), 0);
}

TEST_F(HttpTest, RequestIntoAnEmptyBufferFillsIt) {
  const int32_t b = Buffer_Create(0, 1 /* grow */, 1);
  const int32_t map = DsMap_Create();
  DsMap_AddString(map, "X-Test", "yes");
  RValue buffer{};
  Buffer_SetRef(&buffer, b);
  const int32_t id = Id(Call("http_request", {Str(Url("/version.txt")), Str("GET"), Num(map), buffer}));
  // The request holds a use on the buffer while it is pending. After the completion the count is
  // back to 0, and only then is the buffer freed.
  EXPECT_EQ(Buffer_Get(b)->m_userCount, 1);
  const Event* e = WaitFor(id);
  ASSERT_NE(e, nullptr);
  // With a buffer as the target, result carries the number of bytes stored instead of the text.
  EXPECT_EQ(e->load.at("result"), "6");
  EXPECT_EQ(e->load.at("sizeDownloaded"), "6");
  EXPECT_EQ(e->load.at("status"), "0");
  IBuffer* buf = Buffer_Get(b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->m_data), buf->m_usedSize), "1.4.2\n");
  EXPECT_EQ(buf->m_userCount, 0);
  Buffer_Free(b);
  DestroyDsMap(map, true);
}

TEST_F(HttpTest, RequestWithAWrongContentLengthStillCompletes) {
  // The transfer sends the length of the bytes it has; a larger figure from the
  // script would leave the server waiting for bytes that never come.
  const int32_t b = Buffer_Create(6, 0 /* fixed */, 1);
  Buffer_AppendBytes(b, "abcdef", 6);
  const int32_t map = DsMap_Create();
  // The lower-case key matters: Http_BuildHeaderBlock corrects only the spelling "Content-Length"
  // and lets this one through as 10, so the 6 real bytes have to win at a later step.
  DsMap_AddString(map, "content-length", "10");
  RValue buffer{};
  Buffer_SetRef(&buffer, b);
  const Event* e = WaitFor(Id(Call("http_request", {Str(Url("/version.txt")), Str("POST"), Num(map), buffer})), 10);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->load.at("http_status"), "200");  // the file host takes no posts, but it answered
  EXPECT_EQ(e->load.at("status"), "0");
  Buffer_Free(b);
  DestroyDsMap(map, true);
}

TEST_F(HttpTest, RefusedRequestsStartNothing) {
  // An unchanged counter shows that the refusals below did not even use up an id.
  const uint32_t before = *AsyncRequest_IdCounter();
  // The scheme is matched by case, so the upper-case form is refused like an unsupported one.
  EXPECT_EQ(Id(Call("http_get", {Str("HTTPS://localhost/")})), -1);
  EXPECT_EQ(Id(Call("http_get", {Str("ftp://localhost/")})), -1);
  EXPECT_EQ(Id(Call("http_get_file", {Str("file:///etc/passwd"), Str("x")})), -1);
  const int32_t map = DsMap_Create();
  DsMap_AddString(map, "X-Evil", "a\r\nHost: elsewhere");
  // The address is a valid one, which leaves the line break in the header value as the reason for
  // the -1.
  EXPECT_EQ(Id(Call("http_request", {Str(Url("/")), Str("GET"), Num(map), Str("body")})), -1);
  DestroyDsMap(map, true);
  EXPECT_EQ(*AsyncRequest_IdCounter(), before);
  EXPECT_EQ(AsyncRequest_Head(), nullptr);
}

TEST_F(HttpTest, RefusedConnectionFailsBeforeAnyResponse) {
  const Event* e = WaitFor(Id(Call("http_get", {Str("http://127.0.0.1:1/")})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load.at("status"), "-1");
  // http_status reads 200 although no response arrived, so only status tells a script that the
  // request failed.
  EXPECT_EQ(e->load.at("http_status"), "200");
  EXPECT_EQ(e->load.at("result"), "");
}

TEST_F(HttpTest, ShutdownAbortsAStalledTransfer) {
  // The limit of 60 seconds and the host's 30 both lie well beyond the 10 allowed below, so only
  // the shutdown itself can end the transfer in time.
  Http_SetStallSeconds(60);
  Call("http_get", {Str(Url("/_test/stall?after=10&seconds=30"))});
  // Gives the worker time to connect and receive the first bytes, so the shutdown meets a transfer
  // in progress. TearDown calls Http_Shutdown again, which therefore has to bear a second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  Http_Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Http_RunningWorkers(), 0);
}

TEST(HttpHeaderBlock, ContentLengthAndCookieRules) {
  struct Case {
    const char* key;
    const char* value;
    int32_t lengthIn;
    int32_t lengthOut;
    const char* block;
    bool noCookies;
  };
  // A smaller figure shortens the body, so 3 against 6 sends 3; a larger one is cut to the real 6,
  // in the header line too. With no known length (-1) the header's figure is taken. The lower-case
  // key changes neither the length nor its own line.
  const Case cases[] = {
      {"Content-Length", "3", 6, 3, "Content-Length: 3\r\n", false},
      {"Content-Length", "10", 6, 6, "Content-Length: 6\r\n", false},
      {"content-length", "10", 6, 6, "content-length: 10\r\n", false},
      {"Content-Length", "3", -1, 3, "Content-Length: 3\r\n", false},  // a string body
      {"Cookie", "a=1", -1, -1, "Cookie: a=1\r\n", true},
      {"X-Any", "v", 6, 6, "X-Any: v\r\n", false},
  };
  for (const Case& c : cases) {
    const int32_t map = DsMap_Create();
    DsMap_AddString(map, c.key, c.value);
    int32_t length = c.lengthIn;
    bool noCookies = false;
    std::string block;
    EXPECT_TRUE(Http_BuildHeaderBlock(map, &length, &noCookies, &block)) << c.key;
    EXPECT_EQ(length, c.lengthOut) << c.key << " " << c.value;
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(noCookies, c.noCookies);
    DestroyDsMap(map, true);
  }
  // The old content must be gone afterwards: index -1 names no map and gives an empty block, and
  // both other outputs may be null.
  std::string block = "stale";
  EXPECT_TRUE(Http_BuildHeaderBlock(-1, nullptr, nullptr, &block));
  EXPECT_EQ(block, "");
  // Each text is tried both as a value and as a key; a lone carriage return or a lone line feed is
  // as bad as the pair.
  for (const char* bad : {"a\rb", "a\nb", "\r\n"}) {
    const int32_t map = DsMap_Create();
    DsMap_AddString(map, "X-Key", bad);
    DsMap_AddString(map, bad, "value");
    EXPECT_FALSE(Http_BuildHeaderBlock(map, nullptr, nullptr, &block));
    DestroyDsMap(map, true);
  }
}

TEST(HttpConnectTimeout, IsClampedToItsRange) {
  EnsureRegistered();
  // The range is 1 to 600000: 0 and -5 rise to 1, 2500 passes unchanged, and 10000000 drops to
  // 600000.
  const std::pair<double, int32_t> cases[] = {{0, 1}, {-5, 1}, {2500, 2500}, {10000000, 600000}};
  for (const auto& [in, out] : cases) {
    Call("http_set_connect_timeout", {Num(in)});
    RValue r = Call("http_get_connect_timeout", {});
    // The getter returns an integer kind, so the value is read from i32 and not from real, as
    // request ids are.
    EXPECT_EQ(RValue_GetKind(&r), kValueInt32);
    EXPECT_EQ(r.i32, out) << in;
  }
  // The setting is shared by later tests in the same process, so the default is put back.
  Call("http_set_connect_timeout", {Num(kHttpConnectTimeoutDefault)});
}

}  // namespace

namespace {

TEST(HttpResponseHeaders, FirstValueKeptStatusLineAndBlankLinesSkipped) {
  InstallRealMaps();
  HTTP_REQ_CONTEXT* record = new HTTP_REQ_CONTEXT(nullptr, 0, nullptr, nullptr, nullptr, false);
  // Lines end at a carriage return, a line feed or both. The second A loses to the first, B splits
  // at its first ": " and keeps "x: y", and NoSeparator and "C:tight" are dropped because they
  // lack a colon followed by a space.
  Http_ParseResponseHeaders(record, "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n\nB: x: y\rNoSeparator\r\nC:tight\r\n");
  const std::map<std::string, std::string> expected = {{"A", "1"}, {"B", "x: y"}};
  // The map is reached through the record, so it is compared before the record is deleted.
  EXPECT_EQ(iotest::DsMapPairs(record->headerMap), expected);
  AsyncRequest_RemoveAndDelete(record);
  Async_SetEventDispatcher(nullptr);
}

}  // namespace
