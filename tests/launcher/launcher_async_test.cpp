/*
 * Feeds made-up HTTP and network events to the launcher's main object and checks the variables it
 * sets and the engine calls it makes. The create handler runs first and leaves three text requests
 * open; a test then sets any further state, scripts the results of engine functions with Answer,
 * and delivers an event map. Delivering returns the list of calls made, so a test can check their
 * order as well as their arguments. State carries over from one delivery to the next within a
 * test, which is how repeated, late and refused answers are tried.
 */
#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace launchertest {
namespace {

class LauncherAsyncTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // Later call lists depend on the ids in use after this: map 20 for the message, buffer 3 and
    // socket 0. Event maps show up in those lists as map 7.
    Run(Launcher_Object_obj_main_Create_0);  // requests 1, 2 and 3
  }
  std::vector<std::string> Http(std::map<std::string, Val> entries) {
    return Deliver(Launcher_Object_obj_main_Other_62, std::move(entries));
  }
  std::vector<std::string> Network(std::map<std::string, Val> entries) {
    return Deliver(Launcher_Object_obj_main_Other_68, std::move(entries));
  }
  // The archive download under way, as the Update button leaves it.
  void Updating() {
    Set(lv_updating, Val(1));
    // Id 4 follows the three text requests and is the id that Completion reports.
    Set(lv_updatefile, Val(4));
  }
  // Ends the archive request. Without Updating() before it, the same event reaches a launcher that
  // expects no archive.
  std::vector<std::string> Completion(double status, double httpStatus) {
    return Http({{"id", Val(4)}, {"status", Val(status)}, {"http_status", Val(httpStatus)},
                 {"result", Val("/demo/latest.zip")}});
  }
};

TEST_F(LauncherAsyncTest, TextDownloadsAreTakenOnce) {
  // A failed transfer does not use up the request: the good answer that follows is still taken,
  // and the one after that is ignored.
  Http({{"id", Val(1)}, {"status", Val(-1)}, {"result", Val("")}});
  EXPECT_TRUE(Get(lv_NewestVersion).IsUndefined());
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("1.2")}});
  EXPECT_EQ(Get(lv_NewestVersion).Text(), "1.2");
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("9.9")}});
  EXPECT_EQ(Get(lv_NewestVersion).Text(), "1.2");

  // Status 1 is a progress report with byte counts and no text, so the news stays unset and open
  // for the final answer.
  Http({{"id", Val(3)}, {"status", Val(1)}, {"contentLength", Val(10)}, {"sizeDownloaded", Val(5)}});
  EXPECT_TRUE(Get(lv_News).IsUndefined());
  Http({{"id", Val(3)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("[c_red]News")}});
  EXPECT_EQ(Get(lv_News).Text(), "[c_red]News");
  // The texts are not the archive's: nothing of the update moved.
  EXPECT_EQ(Get(lv_download_info).Text(), "");
}

TEST_F(LauncherAsyncTest, VersionsAreTakenWithoutTheSpaceAroundThem) {
  // One mebibyte of digits: nothing but its length disqualifies it.
  const std::string huge(1 << 20, '7');
  const struct {
    const char* text;
    const char* stored;  // "" when the text is no version
  } cases[] = {
      {"1.2", "1.2"},           {"1.2\n", "1.2"},         {" 1.2\r\n", "1.2"},     {"\t1.2 beta \n", "1.2 beta"},
      {"", ""},                 {" \r\n", ""},            {"1.2\n<p>more</p>", ""}, {huge.c_str(), ""},
      {"0123456789012345678901234567890123", ""},  // longer than a version
  };
  for (const auto& c : cases) {
    // Clearing the variable opens request 1 again. A text is taken while its variable is
    // undefined, so without this line the cases after the first would be ignored.
    Set(lv_NewestVersion, Val());
    Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val(c.text)}});
    // An undefined variable is compared as "", the mark for a rejected text. Space inside a
    // version is kept ("1.2 beta"), but a line break inside rejects it. The message is cut to 40
    // characters because one case is a mebibyte long.
    EXPECT_EQ(Get(lv_NewestVersion).IsUndefined() ? "" : Get(lv_NewestVersion).Text(), c.stored)
        << std::string(c.text).substr(0, 40);
  }
}

TEST_F(LauncherAsyncTest, TheLauncherNoticeComparesTheVersionWithoutSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.1", "0"}, {"1.1\n", "0"}, {" 1.1\r\n", "0"}, {"1.2", "1"}, {"1.2\n", "1"}, {"<!DOCTYPE HTML>\n<html>", "0"}};
  for (const auto& [text, notice] : cases) {
    // Clears the flag, so a notice raised by one case cannot pass for the result of the next.
    Set(lv_launcherupdate, Val(false));
    Http({{"id", Val(2)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val(text)}});
    EXPECT_EQ(Get(lv_launcherupdate).Text(), notice) << text;
  }
  Set(lv_launcherupdate, Val(false));
  // The text alone would raise the notice; the failed status has to prevent it.
  Http({{"id", Val(2)}, {"status", Val(-1)}, {"result", Val("2.0")}});
  EXPECT_EQ(Get(lv_launcherupdate).Text(), "0");
}

TEST_F(LauncherAsyncTest, TextsCountOnlyWithASuccessfulAnswer) {
  const char* page = "<!DOCTYPE HTML>\n<html><body>404 Not Found</body></html>\n";
  // The transfer itself succeeds (status 0) in these cases and the server's answer is what
  // disqualifies the text. A redirect (302) counts as no success either.
  for (const double httpStatus : {404.0, 500.0, 302.0, 0.0}) {
    for (const int id : {1, 2, 3}) {
      Http({{"id", Val(id)}, {"status", Val(0)}, {"http_status", Val(httpStatus)}, {"result", Val(page)}});
    }
    EXPECT_TRUE(Get(lv_NewestVersion).IsUndefined()) << httpStatus;
    EXPECT_TRUE(Get(lv_News).IsUndefined()) << httpStatus;
    EXPECT_EQ(Get(lv_launcherupdate).Text(), "0") << httpStatus;
  }
  // Without an answer code at all nothing counts either.
  Http({{"id", Val(1)}, {"status", Val(0)}, {"result", Val("1.2")}});
  EXPECT_TRUE(Get(lv_NewestVersion).IsUndefined());
  // The test is not for 200 alone, since 204 is taken too. It also shows that the refused answers
  // before it left the request open.
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(204)}, {"result", Val("1.2")}});
  EXPECT_EQ(Get(lv_NewestVersion).Text(), "1.2");
}

TEST_F(LauncherAsyncTest, LongNewsIsCutWithANote) {
  std::string news;
  while (news.size() < 100000) news += "[c_lime]A line of news \xC3\xA9t\xC3\xA9[/c]\n";
  // Ends the text in a tag that is never closed, beyond the point where the cut is made.
  news += "[scale,40";
  Http({{"id", Val(3)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val(news)}});
  const std::string kept = Get(lv_News).Text();
  const std::string note = "[/]\n\n[c_orange](news too long)";
  ASSERT_GT(kept.size(), note.size());
  // At most 65536 bytes of the news are kept, and the note comes on top of that.
  EXPECT_LE(kept.size(), 64u * 1024u + note.size());
  EXPECT_EQ(kept.substr(kept.size() - note.size()), note);
  // Cut at a line end, so no character or tag is broken.
  EXPECT_EQ(news.compare(0, kept.size() - note.size(), kept, 0, kept.size() - note.size()), 0);
  // The line break at the cut is itself left out, so the kept part ends with a whole line.
  EXPECT_EQ(news[kept.size() - note.size()], '\n');

  // One long line is cut before an open tag and inside no character.
  Set(lv_News, Val());
  // The two-byte character fills bytes 65535 and 65536, so a cut at exactly 65536 bytes would
  // split it. With no line end to go back to, the cut moves to 65535 and just the x's remain.
  std::string line(65535, 'x');
  line += "\xC3\xA9[wave]yyyy";
  line += std::string(1000, 'z');
  Http({{"id", Val(3)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val(line)}});
  const std::string cut = Get(lv_News).Text();
  EXPECT_EQ(cut.substr(0, cut.size() - note.size()), std::string(65535, 'x'));

  // Short news stays as it came.
  Set(lv_News, Val());
  Http({{"id", Val(3)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("[c_red]News\n")}});
  EXPECT_EQ(Get(lv_News).Text(), "[c_red]News\n");
}

TEST_F(LauncherAsyncTest, ProgressOfAnyRequestMovesTheBarWhileUpdating) {
  Updating();
  // Sizes are shown in millions of bytes: 2000000 gives 2, 500000 gives 0.50, and the progress is
  // their quotient 0.5. A whole number is printed without decimals.
  Http({{"id", Val(4)}, {"status", Val(1)}, {"contentLength", Val(2000000)}, {"sizeDownloaded", Val(500000)}});
  EXPECT_EQ(Get(lv_download_size).Real(), 2);
  EXPECT_EQ(Get(lv_download_progress).Real(), 0.5);
  EXPECT_EQ(Get(lv_download_info).Text(), "0.50MB / 2MB");
  EXPECT_EQ(Get(lv_updating).Real(), 1);
  // Progress of the news request overwrites the archive's figures. A length of -1 becomes
  // -0.000001 million and prints as -0.00, while 1000 bytes round to 0.00.
  Http({{"id", Val(3)}, {"status", Val(1)}, {"contentLength", Val(-1)}, {"sizeDownloaded", Val(1000)}});
  EXPECT_EQ(Get(lv_download_info).Text(), "0.00MB / -0.00MB");
}

TEST_F(LauncherAsyncTest, AnInstalledUpdateRewritesTheVersionFile) {
  // The version has to be known before the archive completes, because this text is what goes into
  // the version file.
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("1.2")}});
  Updating();
  Answer("zip_unzip", Val(3));
  Answer("file_text_open_write", Val(8));
  // The order matters: the version file is opened after the unpacking has succeeded, so it does
  // not name a version that was never installed. Handle 8 from the open call must reach the write
  // and the close.
  const std::vector<std::string> expected = {
      "zip_unzip(\"/demo/latest.zip\", \"/demo/game/\")",
      "file_delete(\"/demo/latest.zip\")",
      "file_text_open_write(\"/demo/version.txt\")",
      "file_text_write_string(8, \"1.2\")",
      "file_text_close(8)",
  };
  std::vector<std::string> calls = Completion(0, 200);
  // Reads of the event map are dropped from the list, leaving the file work to be compared.
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("ds_map_", 0) == 0; }),
              calls.end());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(Get(lv_GameVersion).Text(), "1.2");
  EXPECT_EQ(Get(lv_updating).Real(), 0);
  EXPECT_EQ(Get(lv_download_info).Text(), "");
  EXPECT_EQ(Get(lv_download_size).Real(), 0);
  EXPECT_EQ(Get(lv_update_failed).Text(), "0");
}

TEST_F(LauncherAsyncTest, AnUpdateThatDidNotInstallKeepsTheOldVersion) {
  Set(lv_GameVersion, Val("1.1"));
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("1.2")}});
  struct Case {
    const char* what;
    double status, httpStatus, entries;
    bool unzips;
  };
  // The first case unpacks and gets a count of 0; the other two must not unpack at all, though the
  // scripted result of 3 would look like success. The downloaded archive is deleted in all three.
  const Case cases[] = {
      {"an archive with no entry (an error page)", 0, 200, 0, true},
      {"a transfer the host refused", 0, 404, 3, false},
      {"a file that could not be written", -1, 200, 3, false},
  };
  for (const Case& c : cases) {
    // Needed on each round, because a finished attempt sets lv_updating back to 0.
    Updating();
    Answer("zip_unzip", Val(c.entries));
    const std::vector<std::string> calls = Completion(c.status, c.httpStatus);
    EXPECT_EQ(Matching(calls, "zip_unzip").size(), c.unzips ? 1u : 0u) << c.what;
    EXPECT_EQ(Matching(calls, "file_delete").size(), 1u) << c.what;
    EXPECT_TRUE(Matching(calls, "file_text_open_write").empty()) << c.what;
    EXPECT_EQ(Get(lv_GameVersion).Text(), "1.1") << c.what;
    EXPECT_EQ(Get(lv_updating).Real(), 0) << c.what;
    EXPECT_EQ(Get(lv_update_failed).Text(), "1") << c.what;
  }
  // The failure shows until the next try.
  EXPECT_EQ(Texts(Run(Launcher_Object_obj_main_Draw_0)).back(),
            "draw_text_color(200, 471, \"Update failed!\", 255, 255, 255, 255, 1)");
}

TEST_F(LauncherAsyncTest, AnUpdateWithNoKnownVersionRecordsNone) {
  // No version text was delivered, so the files are installed and the update counts as done, but
  // there is nothing to record and the shown version stays "N/A".
  Updating();
  Answer("zip_unzip", Val(2));
  const std::vector<std::string> calls = Completion(0, 200);
  EXPECT_EQ(Matching(calls, "zip_unzip").size(), 1u);
  EXPECT_TRUE(Matching(calls, "file_text_open_write").empty());
  EXPECT_EQ(Get(lv_GameVersion).Text(), "N/A");
  EXPECT_EQ(Get(lv_update_failed).Text(), "0");
}

TEST_F(LauncherAsyncTest, AnUnzipThatRefusedAnEntryIsNoInstall) {
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("1.2")}});
  Updating();
  // A negative count is not zero, so success has to mean a count above zero, not merely a nonzero
  // one.
  Answer("zip_unzip", Val(-1));
  EXPECT_TRUE(Matching(Completion(0, 200), "file_text_open_write").empty());
  EXPECT_EQ(Get(lv_GameVersion).Text(), "N/A");
  EXPECT_EQ(Get(lv_update_failed).Text(), "1");
}

TEST_F(LauncherAsyncTest, AnUnopenableVersionFileIsNotWritten) {
  Http({{"id", Val(1)}, {"status", Val(0)}, {"http_status", Val(200)}, {"result", Val("1.2")}});
  Updating();
  Answer("zip_unzip", Val(1));
  // With no file handle, neither the write nor the close may run. The new version still counts for
  // the running launcher, since the archive was installed, and no error is raised.
  Answer("file_text_open_write", Val(-1));
  const std::vector<std::string> calls = Completion(0, 200);
  EXPECT_TRUE(Matching(calls, "file_text_write_string").empty());
  EXPECT_TRUE(Matching(calls, "file_text_close").empty());
  EXPECT_EQ(Get(lv_GameVersion).Text(), "1.2");
  EXPECT_TRUE(world_.raised.empty());
}

TEST_F(LauncherAsyncTest, ACompletionWhileIdleOrOfAnotherRequestIsNoUpdate) {
  Answer("zip_unzip", Val(1));
  EXPECT_TRUE(Matching(Completion(0, 200), "zip_unzip").empty());  // not updating
  Updating();
  // Id 5 is not the archive request 4, so even a successful end leaves the update running.
  Http({{"id", Val(5)}, {"status", Val(0)}, {"http_status", Val(200)}});
  EXPECT_EQ(Get(lv_updating).Real(), 1);
}

TEST_F(LauncherAsyncTest, TheConnectResultSendsTheStatusQuery) {
  // A connect result makes the handler build the query in map 20, encode it, empty the map again
  // and send the text from buffer 3. The 12 bytes sent are the length of {"type":0.0}. The handler
  // does not read "succeeded", so the key has no influence.
  const std::vector<std::string> expected = {
      "ds_map_find_value(7, \"type\")",
      "ds_map_add(20, \"type\", 0)",
      "json_encode(20)",
      "ds_map_clear(20)",
      "buffer_seek(3, 0, 0)",
      "buffer_write(3, 13, \"{\"type\":0.0}\")",
      "buffer_tell(3)",
      "network_send_raw(0, 3, 12)",
  };
  EXPECT_EQ(Network({{"type", Val(4)}, {"succeeded", Val(1)}}), expected);
  // After the timeout a connect result sends nothing.
  Set(lv_ServerOnline, Val(false));
  // The single call is the read of "type"; the handler stops after it. An undefined
  // lv_ServerOnline means the answer is still awaited, while false means the wait is over.
  EXPECT_EQ(Network({{"type", Val(4)}}).size(), 1u);
  // Connect and disconnect events do nothing.
  Set(lv_ServerOnline, Val());
  EXPECT_EQ(Network({{"type", Val(1)}}).size(), 1u);
  EXPECT_EQ(Network({{"type", Val(2)}}).size(), 1u);
}

TEST_F(LauncherAsyncTest, AValidAnswerTurnsTheServerOnlineEvenAfterTheTimeout) {
  // Runs the timeout first, so the answer arrives when the server already counts as offline.
  Run(Launcher_Object_obj_main_Alarm_0);
  Answer("buffer_read", Val("{\"type\":0,\"players\":42}"));
  Answer("json_decode", Val(21));
  world_.maps[21] = {{"type", Val(0)}, {"players", Val(42)}};
  const std::vector<std::string> calls = Network({{"type", Val(3)}, {"buffer", Val(11)}});
  // The new map is decoded before the old map 20 is destroyed. Both values are then checked for
  // being a list or a map before they are used, and the socket is closed last, once the answer has
  // been accepted.
  const std::vector<std::string> expected = {
      "ds_map_find_value(7, \"type\")",
      "ds_map_find_value(7, \"buffer\")",
      "buffer_seek(11, 0, 0)",
      "buffer_read(11, 13)",
      "json_decode(\"{\"type\":0,\"players\":42}\")",
      "ds_map_destroy(20)",
      "ds_map_find_value(21, \"type\")",
      "ds_map_is_list(21, \"type\")",
      "ds_map_is_map(21, \"type\")",
      "ds_map_find_value(21, \"players\")",
      "ds_map_is_list(21, \"players\")",
      "ds_map_is_map(21, \"players\")",
      "network_destroy(0)",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(Get(lv_ServerOnline).Text(), "1");
  EXPECT_EQ(Get(lv_players).Real(), 42);
  // The alarm is switched off, so a timeout cannot follow and undo the online status.
  EXPECT_EQ(self_->alarm[0], -1);
  EXPECT_EQ(Global_Get(lv_data).Real(), 21);
}

TEST_F(LauncherAsyncTest, AnAnswerOfTheWrongKindsLeavesTheStatusOpen) {
  // Keys whose values decoded as a list or a map id (ids compare as numbers).
  std::map<std::string, bool> lists, maps;
  // The two answers look the key up in lists and maps by reference, so refilling those changes the
  // result for each case without a new Answer. A key that is absent reads as false.
  Answer("ds_map_is_list", [&lists](const Args& a) { return Val(lists[a[1].Text()]); });
  Answer("ds_map_is_map", [&maps](const Args& a) { return Val(maps[a[1].Text()]); });
  struct Case {
    const char* what;
    Val type, players;
    bool typeIsList, playersIsMap;
  };
  const Case cases[] = {
      {"type a list", Val(0), Val(5), true, false},
      {"players a map", Val(0), Val(5), false, true},
      {"type a text", Val("0"), Val(5), false, false},
      {"players a text", Val(0), Val("5"), false, false},
      {"players missing", Val(0), Val(), false, false},
      {"players negative", Val(0), Val(-3), false, false},
      {"players not whole", Val(0), Val(2.5), false, false},
      {"players huge", Val(0), Val(1e300), false, false},
  };
  // Each case gets a fresh id, because an answer destroys the map of the one before it. The eight
  // cases use 30 to 37 and the valid answer at the end uses 38.
  int map = 30;
  for (const Case& c : cases) {
    lists = {{"type", c.typeIsList}};
    maps = {{"players", c.playersIsMap}};
    Answer("json_decode", Val(map));
    world_.maps[map] = {{"type", c.type}};
    // For the missing case the key is left out of the map, not stored as an undefined value.
    if (!c.players.IsUndefined()) world_.maps[map]["players"] = c.players;
    ++map;
    const std::vector<std::string> calls = Network({{"type", Val(3)}, {"buffer", Val(11)}});
    EXPECT_TRUE(Matching(calls, "network_destroy").empty()) << c.what;
    EXPECT_TRUE(Get(lv_ServerOnline).IsUndefined()) << c.what;
  }
  // After eight refusals a valid answer is still accepted, which shows that none of them closed
  // the connection or settled the status.
  lists.clear();
  maps.clear();
  Answer("json_decode", Val(map));
  world_.maps[map] = {{"type", Val(0)}, {"players", Val(5)}};
  Network({{"type", Val(3)}, {"buffer", Val(11)}});
  EXPECT_EQ(Get(lv_ServerOnline).Text(), "1");
  EXPECT_EQ(Get(lv_players).Text(), "5");
}

TEST_F(LauncherAsyncTest, AnyOtherAnswerIsIgnoredButItsMapReplacesTheOld) {
  // A pending timeout. An answer of another type must leave it running, as the check for 100 below
  // confirms.
  self_->alarm[0] = 100;
  Answer("json_decode", Val(22));
  world_.maps[22] = {{"type", Val(1)}};
  const std::vector<std::string> calls = Network({{"type", Val(3)}, {"buffer", Val(11)}});
  EXPECT_EQ(Matching(calls, "ds_map_destroy"), std::vector<std::string>{"ds_map_destroy(20)"});
  EXPECT_TRUE(Matching(calls, "network_destroy").empty());
  EXPECT_TRUE(Get(lv_ServerOnline).IsUndefined());
  EXPECT_EQ(self_->alarm[0], 100);
  // The next answer destroys that one in turn.
  Answer("json_decode", Val(23));
  // An empty map has no type and is ignored too, yet it takes the place of map 22, which is
  // destroyed. Map 22 must therefore have been kept after the first answer, though that answer was
  // ignored.
  world_.maps[23] = {};
  EXPECT_EQ(Matching(Network({{"type", Val(3)}, {"buffer", Val(11)}}), "ds_map_destroy"),
            std::vector<std::string>{"ds_map_destroy(22)"});
}

}  // namespace
}  // namespace launchertest
