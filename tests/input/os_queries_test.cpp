// Operating-system queries and url_open. url_open is driven through a
// recording "xdg-open" placed first on PATH, which writes each argument it gets
// to a log, so the tests see exactly what the opener would have received.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "corelib/ds_map.h"
#include "input/digest_builtins.h"
#include "input/os_queries.h"
#include "platform/shell/machine_id.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {
using namespace testvalues;

// Error texts and opener calls are captured here and compared with what each routine should
// report. Raised() is one static list that the error observer appends to, since a lambda without
// captures can reach it, and tests clear it before they count. UrlOpenTest swaps PATH, the console
// and the observer in SetUp and restores them in TearDown. The opener runs as a separate process,
// so tests poll its log instead of reading it right after the call. The remaining tests call the
// query and digest routines directly.
std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

class UrlOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/vdk_url_open_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    log = dir + "/opened.log";
    // Each call appends one record: the argument count, then each argument
    // between markers, written whole in one step.
    const std::string script = dir + "/xdg-open";
    // $$ is the shell's process id, so openers that run at the same time build their records in
    // separate files and then append them to the shared log.
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \""
                          << dir << "/record.$$\"\n"
                          << "cat \"" << dir << "/record.$$\" >> \"" << log << "\"\nrm -f \"" << dir
                          << "/record.$$\"\n";
    // Without the execute bit the PATH search would pass over the script.
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    savedPath = path != nullptr ? path : "";
    setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
    Raised().clear();
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    // The release console is a global pointer. It is redirected to the fixture's member and has to
    // be put back before that member is destroyed.
    m_saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
  }
  void TearDown() override {
    g_pReleaseConsole = m_saved;
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    // PATH is restored before the cleanup command, which needs it to find rm. One test leaves PATH
    // pointing at a directory that does not exist.
    setenv("PATH", savedPath.c_str(), 1);
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  double Open(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args) {
    // 99 is not an expected answer, so a 0 or 1 in the result must have been written by the
    // routine.
    RValue result = Num(99);
    routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    // The arguments belong to the caller, so their strings are released here after the call.
    for (RValue& a : args) RValue_Free(&a);
    return result.real;
  }

  // The log once it holds `records` records (the opener runs on its own).
  std::string WaitForLog(int records) {
    // Ten seconds is the upper limit. The loop normally ends as soon as enough records are there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      int count = 0;
      for (size_t at = text.find("argc="); at != std::string::npos; at = text.find("argc=", at + 1)) ++count;
      if (count >= records) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the partial text is returned, and the caller's comparison fails and shows it.
    return text;
  }

  std::string dir, log, savedPath;
  CaptureConsole console;

 private:
  tagIConsole* m_saved = nullptr;
};

TEST_F(UrlOpenTest, RefusedSchemesAndFileNamesNeverReachTheOpener) {
  struct Case {
    const char* url;
    const char* error;
  };
  // Schemes are matched in any letter case. A Windows path such as "C:\..." counts as having no
  // protocol, not as a scheme named "C".
  const Case cases[] = {
      {"file:///etc/passwd", kUrlProtocolRefusedText}, {"FiLe:/x", kUrlProtocolRefusedText},
      {"JavaScript:alert(1)", kUrlProtocolRefusedText}, {"ftp://example.invalid/", kUrlProtocolRefusedText},
      {"steam://run/1", kUrlProtocolRefusedText},       {"-help:x", kUrlProtocolRefusedText},
      {"C:\\Windows\\notepad.exe", kUrlMissingProtocolText}, {"readme.txt", kUrlMissingProtocolText},
      {"", kUrlMissingProtocolText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Raised().clear();
    // A refused address also answers 0, so the error text is what tells it from a successful call.
    EXPECT_EQ(Open(F_UrlOpen, {Str(c.url)}), 0.0);
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_NE(Raised()[0].find(c.error), std::string::npos);
  }
  // Argument checks.
  Raised().clear();
  // The three calls pass no argument, a number where a text is needed, and one argument too many.
  Open(F_UrlOpenExt, {});
  Open(F_UrlOpen, {Num(3)});
  Open(F_UrlOpen, {Str("https://a.invalid"), Str("b")});
  ASSERT_EQ(Raised().size(), 3u);
  EXPECT_NE(Raised()[0].find("Illegal argument count"), std::string::npos);
  EXPECT_NE(Raised()[1].find("Illegal argument type"), std::string::npos);
  EXPECT_NE(Raised()[2].find("Illegal argument count"), std::string::npos);
  // One good call afterwards: the log holds only it.
  EXPECT_EQ(Open(F_UrlOpen, {Str("https://ok.invalid/")}), 0.0);
  const std::string text = WaitForLog(1);
  // The match is exact, so a record from any of the earlier calls in this log would make it fail.
  EXPECT_EQ(text, "argc=1\n[https://ok.invalid/]\n");
}

TEST_F(UrlOpenTest, UrlWithSpacesAndQuotesArrivesAsOneArgument) {
  // A shell would split this text at the spaces and act on the quotes, semicolon, $(...),
  // backticks, & and |. One argument with the same bytes shows that none of them was interpreted.
  const char* url = "https://example.invalid/a b\"c'd;$(touch x)`id`&e=1|f";
  EXPECT_EQ(Open(F_UrlOpen, {Str(url)}), 0.0);
  EXPECT_EQ(WaitForLog(1), std::string("argc=1\n[") + url + "]\n");
  EXPECT_TRUE(Raised().empty());
  EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
}

TEST_F(UrlOpenTest, SchemesAreTakenInAnyCaseAndSlashesAreFolded) {
  // Without the C++ escapes the input is HTTP:\\\host\\a\b//c. Backslashes become slashes and runs
  // are folded, while the scheme keeps its capitals.
  EXPECT_EQ(Open(F_UrlOpen, {Str("HTTP:\\\\\\host\\\\a\\b//c")}), 0.0);
  EXPECT_EQ(Open(F_UrlOpenFull, {Str("mailto:someone@example.invalid"), Str("_blank"), Str("")}), 0.0);
  // The two openers run independently and may write in either order, so each record is searched
  // for instead of comparing the whole log.
  const std::string text = WaitForLog(2);
  EXPECT_NE(text.find("[HTTP://host/a/b/c]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[mailto:someone@example.invalid]\n"), std::string::npos) << text;
}

TEST_F(UrlOpenTest, MissingOpenerAnswersOneAndLogs) {
  // No program can be found on this PATH, so starting the opener fails and the routine answers 1
  // instead of 0.
  setenv("PATH", "/nonexistent-vdk-dir", 1);
  EXPECT_EQ(Open(F_UrlOpen, {Str("https://example.invalid/")}), 1.0);
  EXPECT_TRUE(console.Has("OpenURL"));
}

TEST(OsQueriesTest, SlashFoldingTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a//b\\\\c", "http://a/b/c"}, {"http:///a", "http://a"}, {"https:/a", "https:/a"},
      {"mailto:x@y", "mailto:x@y"},         {"a:////b//", "a://b/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(OS_FoldUrlSlashes(in), out) << in;
}

TEST(OsQueriesTest, MachineIdIsAKeyedHashPerGameNeverTheRawId) {
  char pattern[] = "/tmp/vdk_machine_id_XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string raw = "0123456789abcdef0123456789abcdef";
  // The line break copies the layout of a real machine-id file, so the reader has to cope with it.
  ASSERT_EQ(write(fd, (raw + "\n").data(), raw.size() + 1), static_cast<ssize_t>(raw.size() + 1));
  close(fd);
  shell::SetMachineIdPathForTests(pattern);
  const std::string a = shell::GetGameMachineIdText(7), b = shell::GetGameMachineIdText(8);
  // The text must be stable for one game and differ between games, here 7 and 8.
  EXPECT_EQ(a, shell::GetGameMachineIdText(7));
  EXPECT_NE(a, b);
  // 32 digits and 4 dashes make 36 characters, in groups of 8, 4, 4, 4 and 12. That puts the
  // dashes at 8, 13, 18 and 23.
  ASSERT_EQ(a.size(), 36u);
  for (int dash : {8, 13, 18, 23}) EXPECT_EQ(a[dash], '-');
  EXPECT_EQ(a.find(raw.substr(0, 8)), std::string::npos);
  shell::SetMachineIdPathForTests("/nonexistent-vdk-machine-id");
  EXPECT_EQ(shell::GetGameMachineIdText(7), "NOT SUPPORTED");
  // Null removes the override, so later tests read the usual path again.
  shell::SetMachineIdPathForTests(nullptr);
  unlink(pattern);
}

TEST(OsQueriesTest, LocaleTextsAreShortLettersFromTheEnvironment) {
  const char* saved = std::getenv("LC_ALL");
  // The text is copied before LC_ALL changes, because the pointer from getenv may not survive
  // setenv.
  const std::string keep = saved != nullptr ? saved : "";
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  EXPECT_EQ(OS_GetLanguage(), "pt");
  EXPECT_EQ(OS_GetRegion(), "BR");
  // The "C" locale names no language, and English is the fallback.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(OS_GetLanguage(), "en");
  // 26 letters are cut to 15. The region part holds characters that are not letters, so it comes
  // back empty.
  setenv("LC_ALL", "abcdefghijklmnopqrstuvwxyz_$(x)", 1);
  EXPECT_EQ(OS_GetLanguage().size(), 15u);
  EXPECT_EQ(OS_GetRegion(), "");
  // A variable that was not set is removed again, since an empty LC_ALL is not the same as none.
  if (saved != nullptr) setenv("LC_ALL", keep.c_str(), 1); else unsetenv("LC_ALL");
  EXPECT_GT(OS_GetVersion(), 65536.0);
  EXPECT_EQ(Display_GetDpiX(), 96);
}

TEST(OsQueriesTest, NetworkQueryRejectsUnknownAttemptValues) {
  CaptureConsole quiet;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Raised().clear();
  Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
  RValue result = Num(0);
  RValue arg = Num(4);
  F_OsIsNetworkConnected(result, nullptr, nullptr, 1, &arg);
  // The observer and the console are restored before the checks. A failing ASSERT returns at once
  // and would otherwise leave the global pointing at the local console.
  Error_SetObserver(nullptr);
  ErrorReport_Reset();
  g_pReleaseConsole = saved;
  // Even after the error the routine leaves a proper boolean false, not the number the result
  // started with.
  EXPECT_EQ(RValue_GetKind(&result), kValueBool);
  EXPECT_EQ(result.real, 0.0);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("unsupported attempt_connection parameter (4)"), std::string::npos);
}

TEST(DigestBuiltinsTest, DigestsAndBase64OfTexts) {
  struct Case {
    // The routines share one signature, so digests and Base64 can run from the same table.
    void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*);
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {F_Md5StringUtf8, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {F_Sha1StringUtf8, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // "AB" as 16-bit little-endian units: 41 00 42 00.
      {F_Md5StringUnicode, "AB", "8027ca4e23ad848f822fe30515edcadb"},
      {F_Base64Encode, "hello", "aGVsbG8="},
      {F_Base64Encode, "", ""},
      {F_Base64Decode, "aGVsbG8=", "hello"},
      {F_Base64Decode, "aGkAdGhlcmU=", "hi"},  // stops at the encoded zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RValue arg = Str(c.input);
    RValue result = Num(0);
    c.routine(result, nullptr, nullptr, 1, &arg);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&result), c.output);
    RValue_Free(&result);
    RValue_Free(&arg);
  }
  // Above U+FFFF: low 16 bits first, then the code point shifted right by 16.
  EXPECT_EQ(Digest_UnitBytes("\xF0\x9F\x98\x80"), std::string("\x00\xF6\x01\x00", 4));
}

}  // namespace

namespace {

TEST(OsQueriesTest, OsGetInfoMakesANewMapEachCall) {
  RValue first = testvalues::Num(0), second = testvalues::Num(0);
  F_OsGetInfo(first, nullptr, nullptr, 0, nullptr);
  F_OsGetInfo(second, nullptr, nullptr, 0, nullptr);
  ASSERT_EQ(RValue_GetKind(&first), kValueRef);
  // A reference packs its kind into the upper 32 bits and the map's index into the lower 32.
  EXPECT_EQ(static_cast<uint32_t>(first.i64 >> 32), static_cast<uint32_t>(kRefDsMap));
  const int32_t a = static_cast<int32_t>(first.i64 & 0xFFFFFFFF), b = static_cast<int32_t>(second.i64 & 0xFFFFFFFF);
  EXPECT_NE(a, b);
  RValue value{};
  ASSERT_TRUE(DsMap_FindValue(a, "udid", &value));
  const std::string udid = RValue_GetStringOrEmpty(&value);
  // Which of the two texts appears depends on whether the host has a readable machine id.
  EXPECT_TRUE(udid.size() == 36 || udid == "NOT SUPPORTED") << udid;
  RValue_Free(&value);
  ASSERT_TRUE(DsMap_FindValue(a, "is64bit", &value));
  EXPECT_EQ(value.real, 1.0);
  ASSERT_TRUE(DsMap_FindValue(a, "video_d3d11_device", &value));
  EXPECT_EQ(RValue_GetKind(&value), kValuePtr);
  EXPECT_TRUE(DsMap_FindValue(a, "video_adapter_description", &value));
  RValue_Free(&value);
  // Each call hands its new map to the caller, so both have to be destroyed here.
  DestroyDsMap(a, true);
  DestroyDsMap(b, true);
}

}  // namespace
