/*
 * Runs the launcher object's Create and Alarm handlers, its options reader and its module tables
 * against a scripted runner. `Run` returns the runner calls a handler made as text lines, `Answer`
 * sets what a runner function gives back, and `Get` and `Global_Get` read the variables left
 * behind. Create has to run before the alarm handler or a variable check. `Launcher_ReadOptions`
 * has to run before the Create it is meant to steer, since Create takes its connection target from
 * the stored endpoints.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher_fixture.h"
#include "core/runner_state.h"
#include "runner/options.h"

namespace launchertest {
namespace {

TEST_F(LauncherTest, CreateStartsTheDownloadsAndTheStatusQuery) {
  // The whole list is compared, so an extra call, a missing one or a changed order fails. After
  // file_exists no open follows, so a version file that is reported absent is not touched again.
  const std::vector<std::string> expected = {
      "file_exists(\"/demo/version.txt\")",
      "http_get(\"https://files.morvath.example/morvath/launcher/main/version.txt\")",
      "http_get(\"https://files.morvath.example/morvath/launcher/main/launcherversion.txt\")",
      "http_get(\"https://files.morvath.example/morvath/launcher/main/news.txt\")",
      "ds_map_create()",
      "network_create_socket(7)",
      "buffer_create(1024, 0, 1)",
      "network_connect_raw_async(0, \"status.morvath.example\", 443)",
      "window_set_showborder(0)",
  };
  EXPECT_EQ(Run(Launcher_Object_obj_main_Create_0), expected);
  EXPECT_TRUE(world_.raised.empty());

  EXPECT_EQ(Get(lv_Name).Text(), "Morvath Online Launcher");
  EXPECT_EQ(Get(lv_UpdaterVersion).Text(), "1.1");
  EXPECT_EQ(Get(lv_GameVersion).Text(), "N/A");
  // The stored values 1, 2 and 3 follow the order of the three http_get calls above. Reordering
  // the requests in Create changes which variable holds which number.
  EXPECT_EQ(Get(lv_VersionFile).Real(), 1);
  EXPECT_EQ(Get(lv_LauncherVersionFile).Real(), 2);
  EXPECT_EQ(Get(lv_NewsFile).Real(), 3);
  // These must be undefined, not zero. For `lv_ServerOnline` that keeps "no answer yet" apart from
  // the offline state, which the alarm handler sets and which reads as "0".
  for (const CompiledVarRef* ref : {&lv_NewestVersion, &lv_News, &lv_news_surface, &lv_ServerOnline, &lv_updatefile,
                                    &lv_players}) {
    EXPECT_TRUE(Get(*ref).IsUndefined()) << ref->name;
  }
  for (const CompiledVarRef* ref : {&lv_updating, &lv_scroll, &lv_download_size, &lv_download_progress, &lv_mx,
                                    &lv_my, &lv_posx, &lv_posy}) {
    EXPECT_EQ(Get(*ref).Real(), 0) << ref->name;
  }
  EXPECT_EQ(Get(lv_download_info).Text(), "");
  EXPECT_EQ(Get(lv_moving).Text(), "0");
  EXPECT_EQ(Get(lv_launcherupdate).Text(), "0");
  EXPECT_EQ(Global_Get(lv_col_mode).Real(), 0);
  EXPECT_EQ(Global_Get(lv_data).Real(), 20);
  EXPECT_EQ(Global_Get(lv_client_buffer).Real(), 3);
  // The alarm counts down in steps, and its event is the one that marks the server offline.
  EXPECT_EQ(self_->alarm[0], 180);
}

TEST_F(LauncherTest, TheInstalledVersionIsTheVersionFilesFirstLineWithoutSpace) {
  Answer("file_exists", Val(true));
  // The made-up handle 9 has to reappear in the read and close lines below, which proves that the
  // opened file is the one read and then closed.
  Answer("file_text_open_read", Val(9));
  Answer("file_text_readln", Val("1.2\r\n"));
  const std::vector<std::string> calls = Run(Launcher_Object_obj_main_Create_0);
  const std::vector<std::string> file = {"file_exists(\"/demo/version.txt\")",
                                         "file_text_open_read(\"/demo/version.txt\")", "file_text_readln(9)",
                                         "file_text_close(9)"};
  // Only the calls on the version file are compared here; Create goes on to others after them.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), file);
  EXPECT_EQ(Get(lv_GameVersion).Text(), "1.2");
  // A line that is no version counts as none.
  Answer("file_text_readln", Val(std::string(100000, '9')));
  // Create runs again on the same instance, so "N/A" has to replace the "1.2" left by the first
  // run. The line of 100000 nines is all digits, so a check for digits alone would let it through.
  Run(Launcher_Object_obj_main_Create_0);
  EXPECT_EQ(Get(lv_GameVersion).Text(), "N/A");
}

TEST_F(LauncherTest, AnUnopenableVersionFileCountsAsNone) {
  Answer("file_exists", Val(true));
  // A negative handle means the open failed although the file exists. Reading or closing it would
  // be an error in the runner, so neither call may appear.
  Answer("file_text_open_read", Val(-1));
  const std::vector<std::string> calls = Run(Launcher_Object_obj_main_Create_0);
  EXPECT_TRUE(Matching(calls, "file_text_readln").empty());
  EXPECT_TRUE(Matching(calls, "file_text_close").empty());
  EXPECT_EQ(Get(lv_GameVersion).Text(), "N/A");
  EXPECT_TRUE(world_.raised.empty());
}

TEST_F(LauncherTest, AlarmZeroMarksTheServerOffline) {
  Run(Launcher_Object_obj_main_Create_0);
  // The handler makes no runner call; its effect shows in the variable alone.
  EXPECT_TRUE(Run(Launcher_Object_obj_main_Alarm_0).empty());
  EXPECT_EQ(Get(lv_ServerOnline).Text(), "0");
}

// An options file as the runner hands it over.
class FakeIni : public IniSource {
 public:
  std::optional<std::string> GetKeyValue(const std::string& section, const std::string& key) const override {
    // An absent key gives nullopt, while a key that is present but blank gives an empty string.
    // The reader has to cope with both: the first keeps the default, and the second is tried with
    // "GamePort" below.
    if (section != "Launcher") return std::nullopt;
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::vector<std::string> Sections() const override { return {"Launcher"}; }
  std::map<std::string, std::string> values;
};

TEST_F(LauncherTest, OptionsIniOverridesTheEndpoints) {
  FakeIni ini;
  // The file host ends in a slash and the expected URLs hold a single one at the join: "files/"
  // and "main/version.txt" give "files/main/version.txt".
  ini.values = {{"FileHost", "https://127.0.0.1:8443/files/"},
                {"ReleaseURL", "https://127.0.0.1:8443/latest.zip"},
                {"GameHost", "127.0.0.1"},
                {"GamePort", "9443"}};
  Launcher_ReadOptions(&ini, "/opt/launcher");
  EXPECT_EQ(Launcher_VersionURL(), "https://127.0.0.1:8443/files/main/version.txt");
  EXPECT_EQ(Launcher_NewsURL(), "https://127.0.0.1:8443/files/main/news.txt");
  EXPECT_EQ(Launcher_Endpoints().webSite, "https://www.morvath.example/");  // absent: the default stays

  // The port is text in the options but has to reach the connect call as the number 9443.
  const std::vector<std::string> calls = Run(Launcher_Object_obj_main_Create_0);
  EXPECT_EQ(Matching(calls, "network_connect_raw_async"),
            std::vector<std::string>{"network_connect_raw_async(0, \"127.0.0.1\", 9443)"});

  // A port that is no port falls back to the standard one.
  for (const char* bad : {"0", "70000", "44x", ""}) {
    // Ports run from 1 to 65535, so 0 is too low and 70000 too high; "44x" must not pass as 44,
    // and an empty value holds no number. The read above stored 9443, so finding 443 also shows
    // that a bad port does not leave the previous value in place.
    ini.values = {{"GamePort", bad}};
    Launcher_ReadOptions(&ini, "/opt/launcher");
    EXPECT_EQ(Launcher_Endpoints().gamePort, 443) << bad;
  }
}

TEST_F(LauncherTest, TheTrustFileIsTakenOnlyWhenItIsAPlainFileOfCertificateSize) {
  char pattern[] = "/tmp/launcher_trust.XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and not
  // a string literal.
  const std::string folder = mkdtemp(pattern);
  std::ofstream(folder + "/demo-ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(mkfifo((folder + "/pipe.pem").c_str(), 0600), 0);
  std::ofstream(folder + "/huge.pem").close();
  // Extending an empty file sets its size to 64 MiB (67108864 bytes) without writing that much
  // data. `off_t{64}` makes the shift happen in the file size type.
  ASSERT_EQ(truncate((folder + "/huge.pem").c_str(), off_t{64} << 20), 0);
  FakeIni ini;
  // A relative trust file is taken beside the data file.
  ini.values = {{"TrustCA", "demo-ca.pem"}};
  Launcher_ReadOptions(&ini, folder);
  EXPECT_EQ(Launcher_Endpoints().trustCA, folder + "/demo-ca.pem");
  // The runner's reader takes the data file's folder, the working folder then.
  const std::string savedWorking = Folder_State().workingDirectory;
  // The working directory ends in a slash here, yet the expected path has just one before the file
  // name.
  Folder_State().workingDirectory = folder + "/";
  ini.values = {{"TrustCA", "demo-ca.pem"}};
  // Reading against another folder first replaces the path found above, so the check below depends
  // on `Launcher_OptionsIniReader` resolving the name anew.
  Launcher_ReadOptions(&ini, "/opt/launcher");
  Launcher_OptionsIniReader(&ini);
  EXPECT_EQ(Launcher_Endpoints().trustCA, folder + "/demo-ca.pem");
  // The folder state is shared beyond this case, so it is put back. The check above is an EXPECT,
  // which lets the run reach this line even when it fails.
  Folder_State().workingDirectory = savedWorking;
  // A name the certificate reader would never finish (an endless device, a
  // pipe nobody writes) or could not take whole, or a missing file, adds no
  // authority: verification stays on with the system's.
  for (const std::string& bad : {std::string("/dev/zero"), folder + "/pipe.pem", folder + "/huge.pem", folder,
                                folder + "/absent.pem"}) {
    // The folder itself is among the names: a path that exists but is a directory has to be
    // refused too.
    ini.values = {{"TrustCA", bad}};
    Launcher_ReadOptions(&ini, folder);
    EXPECT_EQ(Launcher_Endpoints().trustCA, "") << bad;
  }
  // This last read leaves no trust path pointing into the folder that is removed next.
  ini.values = {{"TrustCA", ""}};
  Launcher_ReadOptions(&ini, folder);
  std::filesystem::remove_all(folder);
}

TEST_F(LauncherTest, EveryNameOfTheModuleBinds) {
  // Binding ran in SetUp without a raised error: every variable found a slot
  // and every patch reference a function.
  EXPECT_TRUE(world_.raised.empty());
  // Both reference tables end in a null pointer, so the loops need no count. Index 0 is a valid
  // binding, hence the comparison with zero included.
  for (CompiledPatchRef* const* ref = g_LauncherModule.patchRefs; *ref != nullptr; ++ref) {
    EXPECT_GE((*ref)->index, 0) << (*ref)->name;
  }
  for (CompiledVarRef* const* ref = g_LauncherModule.varRefs; *ref != nullptr; ++ref) {
    EXPECT_GE((*ref)->id, 0) << (*ref)->name;
  }
  // Table entries are numbered as the one list numbers them.
  EXPECT_STREQ(g_LauncherFunctions[kFn_Object_obj_main_Create_0].name, "vdk_Object_obj_main_Create_0");
  EXPECT_STREQ(g_LauncherFunctions[kFn_Script_brisk_launch].name, "vdk_Script_brisk_launch");
  // The table holds one entry past the count, with a null name as its end mark.
  EXPECT_EQ(g_LauncherFunctions[kLauncherFunctionCount].name, nullptr);
}

TEST_F(LauncherTest, BindersGiveEachScriptAGlobalMethod) {
  for (int i = 0; i < kLauncherFunctionCount; ++i) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    if (std::string(g_LauncherFunctions[i].name).rfind("vdk_GlobalScript_", 0) != 0) continue;
    RValue result{};
    // The binders get null for both instances and no arguments, so a binder that used any of them
    // would break here. Their results are looked for in globals.
    g_LauncherFunctions[i].function(nullptr, nullptr, result, 0, nullptr);
  }
  for (const CompiledVarRef* ref : {&lv_g_ui_button_step, &lv_g_ui_button_draw, &lv_g_draw_text_outline,
                                    &lv_g_draw_text_outline_scribble, &lv_g_draw_text_scribble_black, &lv_g_scribble,
                                    &lv_g_draw_text_scribble, &lv_g_string_height_scribble,
                                    &lv_g_scribble_font_exists}) {
    // A method is held as a struct value, so this kind tells a bound global from an unset or
    // numeric one.
    EXPECT_EQ(RValue_GetKind(Global_Get(*ref).raw()), kValueStruct) << ref->name;
  }
}

}  // namespace
}  // namespace launchertest
