/*
 * Runs HttpTransfer_Perform against hosts on this machine and checks both the result it returns
 * and what it hands to the sink. The fixture starts one HTTPS file host for the whole suite,
 * serving a temporary folder, and its /_test paths produce redirects, cut or stalled bodies and
 * chosen statuses. The trust file is state shared by all transfers, so the fixture sets it before
 * each test and clears it afterwards. A Recorder gathers headers, length and body for each
 * transfer. The request head test stands outside the fixture and talks to a loopback server that
 * logs the raw heads it receives.
 */
#include "platform/http/http_transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback_server.h"
#include "platform/http/trust_file.h"
#include "support/host_process.h"

namespace {

// Sink that keeps what a transfer delivers. Headers replace the earlier ones while the body
// accumulates, so headerCalls is what reveals a second set of headers, for example from a
// redirect.
struct Recorder : HttpTransferSink {
  int32_t status = -1;
  std::vector<std::string> lines;
  // Stays -1 until a length is announced, which keeps "no length" apart from an announced length
  // of 0.
  int64_t contentLength = -1;
  std::string body;
  int headerCalls = 0;
  void OnHeaders(int32_t s, const std::vector<std::string>& l) override {
    status = s;
    lines = l;
    ++headerCalls;
  }
  void OnContentLength(uint64_t length) override { contentLength = static_cast<int64_t>(length); }
  bool OnBody(const uint8_t* data, size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  // Matches the start of a line, case included. A line shorter than the prefix compares unequal,
  // so it needs no length check.
  bool HasHeader(const std::string& prefix) const {
    for (const std::string& l : lines) {
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
};

class HttpTransferTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns at once and leaves host_ null, so the certificates and the
  // folder have to be ready before the host is started on them.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/morvath-http-root-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    root_ = made;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host starts. Its 6 bytes are the length the tests expect.
    std::ofstream(root_ + "/version.txt") << "1.4.2\n";
    host_ = new testhosts::HostProcess(testhosts::FileHostArgs(root_));
  }
  // Also runs after a failed setup: deleting a null host_ does nothing, and an empty root_ is not
  // passed to remove_all. The host goes first, while its folder still exists.
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  void SetUp() override { HttpTransfer_SetTrustFile(testhosts::TestCertificates().ca()); }
  void TearDown() override { HttpTransfer_SetTrustFile(""); }

  // Reads the port from host_, so it can be called only once the suite's setup has succeeded.
  static std::string Url(const std::string& path, const char* host = "localhost") {
    return "https://" + std::string(host) + ":" + std::to_string(host_->Port()) + path;
  }

  // Leaving max at 0 does not mean a cap of zero bytes: the tests that use the default still
  // receive their bodies.
  static HttpTransferResult Get(const std::string& url, Recorder& sink, int lowSpeed = 60, uint64_t max = 0) {
    HttpTransferRequest r;
    r.url = url;
    r.lowSpeedSeconds = lowSpeed;
    r.maxBodyBytes = max;
    r.connectTimeoutMs = 5000;
    return HttpTransfer_Perform(r, sink);
  }

  static std::string root_;
  static testhosts::HostProcess* host_;
};
std::string HttpTransferTest::root_;
testhosts::HostProcess* HttpTransferTest::host_ = nullptr;

TEST_F(HttpTransferTest, GetsAFileWithItsHeadersAndLength) {
  ASSERT_GT(host_->Port(), 0);
  Recorder sink;
  HttpTransferResult r = Get(Url("/version.txt"), sink);
  EXPECT_TRUE(r.responded);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.failedStep, HttpStep::kNone);
  EXPECT_EQ(sink.body, "1.4.2\n");
  EXPECT_EQ(sink.contentLength, 6);
  EXPECT_EQ(sink.headerCalls, 1);
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines[0].substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(sink.HasHeader("Content-Length: 6"));
}

// A 404 still counts as finished, with its body delivered; callers have to look at the status to
// tell it from success.
TEST_F(HttpTransferTest, ErrorStatusIsAResponseNotAFailure) {
  Recorder sink;
  HttpTransferResult r = Get(Url("/_test/status/404"), sink);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(sink.status, 404);
  EXPECT_EQ(sink.body, "status 404\n");
}

TEST_F(HttpTransferTest, RedirectsAreFollowedAndOnlyTheFinalHeadersKept) {
  Recorder sink;
  HttpTransferResult r = Get(Url("/_test/redirect?to=/version.txt"), sink);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sink.body, "1.4.2\n");
  EXPECT_FALSE(sink.HasHeader("Location"));
  EXPECT_EQ(sink.headerCalls, 1);
}

// The host announces 100000 bytes and stops after 1000. The bytes that did arrive have already
// reached the sink, so a sink may hold a partial body when finished is false.
TEST_F(HttpTransferTest, CutBodyIsAReadFailure) {
  Recorder sink;
  HttpTransferResult r = Get(Url("/_test/cut?size=100000&sent=1000"), sink);
  EXPECT_TRUE(r.responded);
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.failedStep, HttpStep::kRead);
  EXPECT_STREQ(HttpStep_Name(r.failedStep), "InternetReadFile");
  EXPECT_EQ(sink.body.size(), 1000u);
  EXPECT_FALSE(r.errorText.empty());
}

TEST_F(HttpTransferTest, StalledBodyTimesOut) {
  Recorder sink;
  auto start = std::chrono::steady_clock::now();
  // The low-speed limit is 1 second while the host stalls for 20, so ending within 10 seconds
  // shows that the client gave up rather than the host.
  HttpTransferResult r = Get(Url("/_test/stall?size=5000&after=0&seconds=20"), sink, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.failedStep, HttpStep::kRead);
}

// The first path gives its size up front and the second does not, so the cap must also hold while
// bytes are being counted. The sink may get anything from nothing to 1000 bytes, hence the upper
// bound instead of an exact size.
TEST_F(HttpTransferTest, BodiesOverTheCapAreRefusedAnnouncedOrNot) {
  for (const char* path : {"/_test/bytes?size=5000", "/_test/nolength?size=5000"}) {
    SCOPED_TRACE(path);
    Recorder sink;
    HttpTransferResult r = Get(Url(path), sink, 60, 1000);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.failedStep, HttpStep::kRead);
    EXPECT_LE(sink.body.size(), 1000u);
  }
}

TEST_F(HttpTransferTest, AbortFlagEndsATransferFromAnotherThread) {
  // The request holds only a pointer to this flag and the thread a reference, so it must outlive
  // both; the join below ensures that for the thread.
  std::atomic<bool> abort{false};
  HttpTransferRequest r;
  r.url = Url("/_test/slow?size=1000000&ms=50");
  r.abort = &abort;
  Recorder sink;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort = true;
  });
  auto start = std::chrono::steady_clock::now();
  HttpTransferResult result = HttpTransfer_Perform(r, sink);
  // Joined before any check: a std::thread destroyed while still joinable terminates the program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(result.finished);
}

TEST_F(HttpTransferTest, ConnectAndTrustFailuresNameTheirStep) {
  Recorder refused;
  HttpTransferResult r = Get("https://127.0.0.1:1/x", refused);
  EXPECT_FALSE(r.responded);
  EXPECT_EQ(r.failedStep, HttpStep::kConnect);
  EXPECT_EQ(refused.headerCalls, 0);

  // With no trust file the same host is no longer accepted. That failure is reported as kSend, not
  // kConnect, and no response counts as received.
  HttpTransfer_SetTrustFile("");
  Recorder untrusted;
  r = Get(Url("/version.txt"), untrusted);
  EXPECT_FALSE(r.responded);
  EXPECT_EQ(r.failedStep, HttpStep::kSend);
  EXPECT_TRUE(untrusted.body.empty());
}

// The trust file is outside input: only a plain file of certificate size adds
// its authorities. Anything else adds none (the host stays untrusted) and
// never stalls a transfer: a device that never ends, a pipe nobody writes.
TEST_F(HttpTransferTest, TrustFileCountsOnlyWhenAPlainFileOfCertificateSize) {
  std::ifstream caFile(testhosts::TestCertificates().ca());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string ca((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(ca.empty());
  // The right authority, in a file padded past the cap.
  const std::string oversize = root_ + "/oversize.pem";
  std::ofstream(oversize) << ca;
  // Growing a file with truncate fills it with zero bytes and leaves the certificate at its start
  // intact, so size is the only thing that differs from an acceptable file.
  ASSERT_EQ(truncate(oversize.c_str(), static_cast<off_t>(kTrustFileMaxBytes) + 1), 0);
  const std::string fifo = root_ + "/trust.fifo";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a plain blocking open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = root_ + "/trust.d";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  for (const std::string& path : {oversize, fifo, folder, std::string("/dev/zero"), root_ + "/missing.pem"}) {
    SCOPED_TRACE(path);
    HttpTransfer_SetTrustFile(path);
    Recorder sink;
    HttpTransferResult r = Get(Url("/version.txt"), sink);
    EXPECT_FALSE(r.responded);
    EXPECT_EQ(r.failedStep, HttpStep::kSend);
  }
  // A plain file of the same authority is taken.
  const std::string fits = root_ + "/fits.pem";
  // The leading line of text shows that content before the certificate does not spoil the file.
  std::ofstream(fits) << "not a certificate\n" << ca;
  HttpTransfer_SetTrustFile(fits);
  Recorder sink;
  HttpTransferResult r = Get(Url("/version.txt"), sink);
  EXPECT_TRUE(r.finished) << r.errorText;
  EXPECT_EQ(sink.body, "1.4.2\n");
  // root_ is shared by the whole suite, so the entries are removed here; if an ASSERT returns
  // early, the suite's teardown clears them.
  unlink(oversize.c_str());
  unlink(fifo.c_str());
  unlink(fits.c_str());
  rmdir(folder.c_str());
}

TEST_F(HttpTransferTest, PostSendsItsBodyAndHeaders) {
  // The file host answers POST with 501 (it serves files only): the request
  // and its body still went out and the answer came back.
  HttpTransferRequest r;
  r.url = Url("/version.txt");
  r.method = "POST";
  static const uint8_t body[] = "a=1&b=2";
  r.body = body;
  // Counts the 7 characters of the form data and leaves out the literal's terminating zero, which
  // sizeof would include.
  r.bodyLength = 7;
  r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  Recorder sink;
  HttpTransferResult result = HttpTransfer_Perform(r, sink);
  EXPECT_TRUE(result.responded);
  EXPECT_EQ(result.status, 501);
}

// Control characters in a method, URL or header line would end a line of the
// request head early; what follows would stand as header lines of its own.
TEST(HttpTransferHead, ControlCharactersNeverReachTheRequestHead) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  looptest::HeadLog heads;
  looptest::LoopbackServer server([&](int fd) {
    heads.Add(looptest::ReadHead(fd));
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // sizeof counts the terminating zero, hence the minus one. MSG_NOSIGNAL keeps a client that
    // has already closed from killing the test process with SIGPIPE.
    send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    close(fd);
  });
  ASSERT_GT(server.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string method, path, header;
    bool sent;
  };
  const Case cases[] = {
      {"PATCH", "/clean", "X-Fine: yes", true},
      {"GET / HTTP/1.1\r\nX-Injected: yes\r\nX-Tail: x", "/m", "X-Fine: yes", false},
      {"PUT\n", "/m2", "X-Fine: yes", false},
      {"GET", "/p\r\nX-Injected: yes", "X-Fine: yes", false},
      {"GET", "/p2\x01", "X-Fine: yes", false},
      {"GET", "/h", "X-Fine: a\r\nX-Injected: yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.header);
    HttpTransferRequest r;
    r.url = base + c.path;
    r.method = c.method;
    r.headers = {c.header};
    r.connectTimeoutMs = 30000;
    Recorder sink;
    const HttpTransferResult result = HttpTransfer_Perform(r, sink);
    EXPECT_EQ(result.finished, c.sent);
    EXPECT_EQ(result.responded, c.sent);
    if (!c.sent) {
      EXPECT_FALSE(result.errorText.empty());
    }
  }
  const std::string all = heads.All();
  EXPECT_NE(all.find("PATCH /clean HTTP/1.1\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Fine: yes\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("X-Injected"), std::string::npos) << all;
  // Six cases run but only the PATCH one connects, so the other five are refused before a
  // connection is opened, not after part of a head was sent.
  EXPECT_EQ(server.Accepted(), 1) << all;
}

// A secure request is never followed onto plain HTTP; other redirects are.
TEST_F(HttpTransferTest, RedirectFromHttpsToPlainHttpIsRefused) {
  // A second host serves the same folder without the certificate arguments, so both schemes offer
  // the same version.txt and only the direction of the redirect varies.
  const testhosts::HostProcess plain({"/usr/bin/python3", testhosts::SourceDir() + "/tools/hosts/file_host.py",
                                      "--root", root_});
  ASSERT_GT(plain.Port(), 0);
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.Port());
  const std::string secureBase = "https://localhost:" + std::to_string(host_->Port());
  struct Case {
    std::string from, to;
    bool followed;
  };
  const Case cases[] = {
      {secureBase, plainBase, false},
      {plainBase, secureBase, true},
      {plainBase, plainBase, true},
      {secureBase, secureBase, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    Recorder sink;
    const HttpTransferResult r = Get(c.from + "/_test/redirect?to=" + c.to + "/version.txt", sink);
    EXPECT_EQ(r.finished, c.followed);
    // When the redirect is refused the sink stays empty, so not even the body of the redirect
    // response is passed on as if it were the file.
    EXPECT_EQ(sink.body, c.followed ? "1.4.2\n" : "");
    if (!c.followed) {
      EXPECT_NE(r.status, 200);
      EXPECT_NE(r.errorText.find("plain HTTP"), std::string::npos) << r.errorText;
    }
  }
}

}  // namespace
