// HTTP built-ins against a raw host that answers with damaged responses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/http.h"
#include "io/http_builtins.h"
#include "io_fixture.h"
#include "platform/http/http_transfer.h"
#include "support/host_process.h"
#include "support/test_values.h"

namespace {

using iotest::Call;

std::vector<std::map<std::string, std::string>>& Seen() {
  static std::vector<std::map<std::string, std::string>> seen;
  return seen;
}
class HttpHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new testhosts::HostProcess(
        {"/usr/bin/python3", testhosts::SourceDir() + "/tests/io/hostile_http_host.py"});
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(host_->Port(), 0);
    int32_t id = -1;
    if (!Function_Find("http_get", &id)) Http_RegisterBuiltins();
    Async_SetMapHooks(iotest::RealDsMapHooks());
    Async_SetEventDispatcher(
        [](int32_t) { Seen().push_back(iotest::DsMapPairs(g_AsyncCurrentMaps.asyncMap)); });
    Seen().clear();
    Http_SetStallSeconds(5);
  }
  void TearDown() override {
    Http_Shutdown();
    iotest::DrainRequests();
    Async_SetEventDispatcher(nullptr);
  }

  // The completion of request id (status other than 1); empty on time-out.
  std::map<std::string, std::string> WaitFor(int32_t id) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      Async_Pump();
      for (const auto& m : Seen()) {
        if (m.count("id") && std::atoi(m.at("id").c_str()) == id && m.count("status") && m.at("status") != "1") {
          return m;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  iotest::SandboxTree tree;
  static testhosts::HostProcess* host_;
};
testhosts::HostProcess* HttpHostileTest::host_ = nullptr;

// Each response goes to http_get and to http_get_file over a file that is
// already there: a response that is damaged, cut short, ambiguous about its
// length or redirected off HTTP completes as failed and leaves the old file.
TEST_F(HttpHostileTest, DamagedResponsesFailAndLeaveTheOldFile) {
  struct Case {
    const char* path;
    bool ok;             // completes with status 0 (and the file replaced)
    const char* result;  // http_get's text when ok
  } cases[] = {
      {"neglen", false, ""},       // Content-Length: -5
      {"hugelen", false, ""},      // a length past 64 bits, 5 bytes sent
      {"dup", false, ""},          // two lengths that disagree
      {"samelen", true, "hi"},     // the same length twice is one length
      {"chunkhuge", false, ""},    // a chunk size past 64 bits
      {"chunklie", false, ""},     // a chunk cut short by the close
      {"chunkneg", false, ""},     // a negative chunk size
      {"midclose", false, ""},     // closed 96 bytes short
      {"badstatus", false, ""},    // no status line
      {"bigstatus", false, ""},    // status 99999
      {"negstatus", false, ""},    // status -200
      {"status0", false, ""},      // status 000
      {"noend", false, ""},        // header lines that never end
      {"longhdr", false, ""},      // one 5 MB header line
      {"nulhdr", false, ""},       // a NUL inside a header
      {"nocolon", false, ""},      // a header line without a colon
      {"empty", false, ""},        // closed without a byte
      {"redirfile", false, ""},    // redirected to a local file
      {"redirftp", false, ""},     // redirected to another scheme
      {"redirgopher", false, ""},  // ... and another
      {"redirhttps", false, ""},   // redirected to a host that is not there
      {"redir_loop", false, ""},   // redirected to itself
      {"cont100", true, "hi"},     // an interim answer before the real one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = "http://127.0.0.1:" + std::to_string(host_->Port()) + "/" + c.path;
    iotest::SandboxTree::Write(tree.Save() + "f.bin", "old");
    const auto text = WaitFor(static_cast<int32_t>(Call("http_get", {testvalues::Str(url.c_str())}).real));
    const auto file = WaitFor(
        static_cast<int32_t>(Call("http_get_file", {testvalues::Str(url.c_str()), testvalues::Str("f.bin")}).real));
    ASSERT_TRUE(text.count("status") && file.count("status"));
    EXPECT_EQ(text.at("status"), c.ok ? "0" : "-1");
    if (c.ok) {
      EXPECT_EQ(text.at("result"), c.result);
    }
    EXPECT_EQ(file.at("status"), c.ok ? "0" : "-1");
    EXPECT_EQ(iotest::SandboxTree::Read(tree.Save() + "f.bin"), c.ok ? c.result : "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.Save()), std::filesystem::directory_iterator()),
              1);
  }
}

// The status a script sees is the final answer's, whatever its body looks
// like: an error page is a response like any other.
TEST_F(HttpHostileTest, StatusIsTheFinalAnswers) {
  const struct {
    const char* path;
    const char* status;
  } cases[] = {{"redir404", "404"}, {"err500", "500"},   {"err500close", "500"}, {"err503chunk", "503"},
               {"http10", "403"},   {"nobody304", "304"}, {"cont100e", "418"},   {"cont100", "200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = "http://127.0.0.1:" + std::to_string(host_->Port()) + "/" + c.path;
    for (const char* builtin : {"http_get", "http_get_file"}) {
      SCOPED_TRACE(builtin);
      const int32_t id = static_cast<int32_t>(
          std::string(builtin) == "http_get"
              ? Call(builtin, {testvalues::Str(url.c_str())}).real
              : Call(builtin, {testvalues::Str(url.c_str()), testvalues::Str("s.bin")}).real);
      const auto done = WaitFor(id);
      ASSERT_TRUE(done.count("http_status"));
      EXPECT_EQ(done.at("http_status"), c.status);
    }
  }
}

// A request's header map that the game destroys before the answer comes may
// hand its slot to a map of the game's own; the answer's headers stay out of it.
TEST_F(HttpHostileTest, HeadersNeverReachAMapThatTookTheSlotOfADestroyedOne) {
  const std::string url = "http://127.0.0.1:" + std::to_string(host_->Port()) + "/samelen";
  // Eight requests hold every worker until the pump reaps them, so the ninth
  // waits and nothing of it runs before the game's map is made.
  for (int32_t i = 0; i < kHttpMaxWorkers; ++i) Http_Get(url.c_str(), nullptr, nullptr, nullptr, 0);
  HTTP_REQ_CONTEXT_WIN32* waiting = Http_Get(url.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(waiting->state, kAsyncWaitingGet);
  const int32_t slot = waiting->headerMap;
  DestroyDsMap(slot, true);
  const int32_t game = DsMap_Create();
  ASSERT_EQ(game, slot);  // the slot is handed out again
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Http_RunningWorkers() > 0 || waiting->state != kAsyncDone) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    Http_ReapThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(game);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->FirstNode(), nullptr) << "the response's headers were written into the game's map";
}

}  // namespace
