// The launcher object obj_main: its Create, Alarm 0, Step, asynchronous HTTP
// and networking events, and Draw. All state lives in the instance's variables
// and a few globals, read and written through the bound variable references;
// every engine service is a built-in called through a bound patch reference.
#include <string>

#include "core/array.h"
#include "core/compiled_ops.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "launcher/compiled_support.h"
#include "launcher/launcher_code.h"
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit.h"
#include "launcher/textkit/textkit_entries.h"

namespace {

// Colours (blue in the high byte).
constexpr double kWhite = 16777215;
constexpr double kBlack = 0;
constexpr double kYellow = 65535;
// 4235519 is 0x40A0FF: blue 64, green 160, red 255.
constexpr double kOrange = 4235519;
constexpr double kLime = 65280;
constexpr double kRed = 255;
constexpr double kTeal = 8421376;
constexpr double kAqua = 16776960;
constexpr double kGrey = 8421504;

constexpr double kStatusTimeoutSteps = 180;  // three seconds at the game speed of 60
// A full sweep from 0 to 1 takes about 40 steps (1 / 0.025), and the same again back down.
constexpr double kPulseStep = 0.025;
constexpr double kTitleStripHeight = 24;
constexpr double kScrollStep = 50;
// Used both as the height of the news surface in Draw and as the limit of the scroll in Step; the
// two must agree or the end of the news would stop at the wrong place.
constexpr double kNewsViewHeight = 421;
constexpr int32_t kLeftButton = 1;
constexpr double kBytesPerMegabyte = 1000000;
constexpr double kSecureWebSocket = 7;  // network_create_socket type
constexpr double kStatusBufferSize = 1024;
constexpr double kBufferFixed = 0;
constexpr double kBufferText = 13;  // text without terminator
constexpr double kNetworkData = 3;
constexpr double kNetworkNonBlockingConnect = 4;
constexpr double kBlendAdd = 1;
constexpr double kBlendNormal = 0;
constexpr double kProgressBarWidth = 580;
// A download that has not moved for this many steps (three seconds at the
// game speed of 60) is shown as waiting for its host.
constexpr double kDownloadStallSteps = 180;
// A version is a short line; anything longer is no version.
constexpr size_t kVersionMaxLength = 32;
// News beyond this is cut (with a note saying so): far more than the panel
// scrolls through, small enough to lay out at once.
constexpr size_t kNewsMaxBytes = 64 * 1024;
// More players than any game host counts; a larger number is no count.
constexpr double kPlayerCountLimit = 1e9;

bool Is(const Val& v, double n) { return RValue_EqualReal(v.raw(), n); }
// Tests for equality with true instead of converting to a boolean, so a variable that is still
// undefined can be told apart from one that was set.
bool IsTrue(const Val& v) { return Val_Equal(v, Val(true)); }

// A number value; container ids that a decoded answer marks are checked apart.
bool IsNumber(const Val& v) {
  // Strings and undefined are turned away, booleans pass. A nested list or map cannot be
  // recognised here, because its id is itself a plain number.
  const int32_t kind = RValue_GetKind(v.raw());
  return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool;
}

// A version from a host or the version file: the text without the white space
// around it, or undefined when that is empty, longer than a version or holds
// a control character (a second line among them).
Val VersionOf(const Val& text) {
  // For example "  1.2.0\r\n" yields "1.2.0", while "1.2\n3" yields undefined because of the line
  // break inside. Callers test for undefined before they use the result.
  if (!text.IsString()) return Val();
  const std::string raw = text.Text();
  const char* space = " \t\r\n\v\f";
  const size_t first = raw.find_first_not_of(space);
  if (first == std::string::npos) return Val();
  const size_t last = raw.find_last_not_of(space);
  // The length is measured after trimming, so 32 characters between any amount of white space pass
  // and 33 do not.
  if (last - first + 1 > kVersionMaxLength) return Val();
  const std::string version = raw.substr(first, last - first + 1);
  for (const char c : version) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Val();
  }
  return Val(version);
}

// News from the host, cut at the size limit with a note that says so. The cut
// falls on a line end where one is near, never inside a character or a tag.
Val NewsOf(const Val& text) {
  std::string news = text.Text();
  // The result is a string on both paths, and a defined value is what tells Draw that there is
  // news and the HTTP event that it need not take any more.
  if (news.size() <= kNewsMaxBytes) return text.IsString() ? text : Val(news);
  // The index is valid because the text is longer than the limit. The loop steps back over UTF-8
  // continuation bytes: with a three-byte character at 65535 to 65537, the cut moves from 65536 to
  // 65535 and the whole character is dropped.
  size_t cut = kNewsMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(news[cut]) & 0xC0) == 0x80) --cut;
  const size_t line = news.rfind('\n', cut);
  // A line end is accepted in the second half of the kept text alone. With the cut at 65536, one
  // at 40000 is used and one at 20000 is ignored, since it would throw away too much.
  if (line != std::string::npos && line >= cut / 2) cut = line;
  news.resize(cut);
  // If the last '[' has no ']' after it, the cut went through a tag, and the text is shortened to
  // just before that bracket so the text kit is not given half a tag.
  const size_t open = news.rfind('[');
  const size_t close = news.rfind(']');
  if (open != std::string::npos && (close == std::string::npos || close < open)) news.resize(open);
  // The note is added after the cut, so the result can exceed the size limit by the note's length.
  return Val(news + Launcher_T(kText_NewsTooLong).Text());
}

Val WorkingPath(CInstance* self, LauncherTextId file) {
  // The two parts are joined without a separator, so the working directory must already end in
  // one.
  return Val(BuiltIn_Get(self, lv_working_directory, kArrayWholeValue).Text() + Launcher_T(file).Text());
}

bool VersionsEqual(CInstance* self) {
  // Compared as texts because NewestVersion may still be undefined. Step and Draw both choose
  // their buttons by this test, which keeps what is shown in line with what can be clicked.
  return Self_Get(self, lv_NewestVersion).Text() == Self_Get(self, lv_GameVersion).Text();
}

// A stale news surface is freed before it is forgotten, so scrolling does not
// leave one surface behind per wheel step.
void ForgetNewsSurface(CInstance* self, CInstance* other) {
  const Val surface = Self_Get(self, lv_news_surface);
  if (!surface.IsUndefined() && RValue_ToBool(Compiled_Call(lp_surface_exists, self, other, {surface}).raw())) {
    Compiled_Call(lp_surface_free, self, other, {surface});
  }
  // The undefined value makes the next Draw create a new surface and lay the news out at the
  // current scroll position.
  Self_Set(self, lv_news_surface, Val());
}

void StartDownload(CInstance* self, CInstance* other) {
  // With updating at 1, Step stops offering the buttons that could start a second download, and
  // the HTTP event begins to look at progress and completion.
  Self_Set(self, lv_updating, Val(1));
  Self_Set(self, lv_update_failed, Val(false));
  Self_Set(self, lv_notice, Launcher_T(kText_Empty));
  // Both counters must restart. A byte count left in download_seen by an earlier run would hide
  // the new download's progress until it was passed, and the idle count would keep rising
  // meanwhile.
  Self_Set(self, lv_download_idle, Val(0));
  Self_Set(self, lv_download_seen, Val(0));
  // The returned request id is how the HTTP event recognises this transfer. The archive goes to
  // the same path that the event later unpacks and deletes.
  Self_Set(self, lv_updatefile,
           Compiled_Call(lp_http_get_file, self, other,
                         {Val(Launcher_Endpoints().releaseURL), WorkingPath(self, kText_ArchiveFileName)}));
}

void Outline(CInstance* self, CInstance* other, const Val& text, double x, double y, double colour) {
  Launcher_DrawTextOutline(self, other, text, x, y, colour, kBlack);
}

void AlignLeftMainFont(CInstance* self, CInstance* other) {
  // Alignment and font are drawing state that persists between calls, so this is repeated before
  // left-aligned text, for instance after the centred label of the close button.
  Compiled_Call(lp_draw_set_halign, self, other, {0});
  Compiled_Call(lp_draw_set_font, self, other, {Launcher_Asset(kRefFont, kFntMain)});
}

}  // namespace

Val Launcher_Asset(int32_t refKind, int32_t index) {
  RValue ref{};
  // The asset kind fills the upper 32 bits and the index the lower 32: kind 1 with index 6 is
  // 0x0000000100000006. Going through uint32_t keeps a negative index from spreading its sign bits
  // into the kind.
  ref.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                 static_cast<uint32_t>(index));
  ref.kind = kValueRef;
  return Val::Adopt(ref);
}

Val Launcher_T(LauncherTextId id) { return Val::Copy(Launcher_Text(id)); }

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Create_0(CInstance* self, CInstance* other) {
  CompiledFrame frame("vdk_Object_obj_main_Create_0");
  // News comes from outside: a fatal markup error in it is traced and its tag
  // dropped rather than ending the launcher.
  TextKit_SetFatalTraced(true);

  Self_Set(self, lv_Name, Launcher_T(kText_Title));
  Self_Set(self, lv_UpdaterVersion, Launcher_T(kText_LauncherVersion));

  frame.Line(3);
  // This text stays when the version file is missing, cannot be opened or holds no acceptable
  // version, so GameVersion is a string in every case.
  Val gameVersion = Launcher_T(kText_NotAvailable);
  if (RValue_ToBool(Compiled_Call(lp_file_exists, self, other, {WorkingPath(self, kText_VersionFileName)}).raw())) {
    const Val file = Compiled_Call(lp_file_text_open_read, self, other, {WorkingPath(self, kText_VersionFileName)});
    // A version file that exists but cannot be opened counts as none.
    if (!Is(file, -1)) {
      // VersionOf trims a line ending that comes with the line. The file is closed before the
      // result is judged, so a bad version does not leave it open.
      const Val line = VersionOf(Compiled_Call(lp_file_text_readln, self, other, {file}));
      Compiled_Call(lp_file_text_close, self, other, {file});
      if (!line.IsUndefined()) gameVersion = line;
    }
  }
  Self_Set(self, lv_GameVersion, gameVersion);

  frame.Line(10);
  // Undefined means "not received yet" here. The HTTP event takes a version or news only while the
  // variable is undefined, and Draw tells an undefined ServerOnline from true and false.
  Self_Set(self, lv_NewestVersion, Val());
  Self_Set(self, lv_News, Val());
  Self_Set(self, lv_news_surface, Val());
  Self_Set(self, lv_updating, Val(0));
  Self_Set(self, lv_scroll, Val(0));
  Self_Set(self, lv_ServerOnline, Val());

  frame.Line(17);
  // The three requests run at the same time and may be answered in any order; their ids are kept
  // so that the HTTP event can tell the answers apart.
  Self_Set(self, lv_VersionFile, Compiled_Call(lp_http_get, self, other, {Val(Launcher_VersionURL())}));
  Self_Set(self, lv_LauncherVersionFile,
           Compiled_Call(lp_http_get, self, other, {Val(Launcher_LauncherVersionURL())}));
  Self_Set(self, lv_NewsFile, Compiled_Call(lp_http_get, self, other, {Val(Launcher_NewsURL())}));

  frame.Line(21);
  Self_Set(self, lv_download_size, Val(0));
  Self_Set(self, lv_download_progress, Val(0));
  Self_Set(self, lv_download_info, Launcher_T(kText_Empty));
  Self_Set(self, lv_updatefile, Val());
  Self_Set(self, lv_mx, Val(0));
  Self_Set(self, lv_my, Val(0));
  Self_Set(self, lv_posx, Val(0));
  Self_Set(self, lv_posy, Val(0));
  Self_Set(self, lv_moving, Val(false));
  Self_Set(self, lv_players, Val());
  Self_Set(self, lv_launcherupdate, Val(false));
  Self_Set(self, lv_update_failed, Val(false));
  Self_Set(self, lv_notice, Launcher_T(kText_Empty));
  Self_Set(self, lv_download_idle, Val(0));
  Self_Set(self, lv_download_seen, Val(0));

  frame.Line(34);
  // Mode 0 is the rising half of the colour pulse, and the amount starts at its lower end; Step
  // drives both from here.
  Global_Set(lv_col_mode, Val(0));
  Global_Set(lv_col_numb, Val(0));
  Global_Set(lv_ip, Val(Launcher_Endpoints().gameHost));
  Global_Set(lv_port, Val(Launcher_Endpoints().gamePort));
  // Holds the query while it is encoded, and later the latest decoded answer; the networking event
  // replaces and destroys it.
  Global_Set(lv_data, Compiled_Call(lp_ds_map_create, self, other, {}));
  Global_Set(lv_client, Compiled_Call(lp_network_create_socket, self, other, {kSecureWebSocket}));
  // A fixed buffer does not grow, so the encoded status query has to fit in these 1024 bytes.
  Global_Set(lv_client_buffer,
             Compiled_Call(lp_buffer_create, self, other, {kStatusBufferSize, kBufferFixed, 1}));
  // The call returns at once and the outcome arrives in the networking event, which needs the map,
  // the socket and the buffer, so all three are created first.
  Compiled_Call(lp_network_connect_raw_async, self, other,
                {Global_Get(lv_client), Global_Get(lv_ip), Global_Get(lv_port)});

  frame.Line(42);
  // The countdown covers both connecting and answering. A valid status answer stops it by setting
  // the alarm to -1; otherwise Alarm 0 marks the server offline.
  BuiltIn_Set(self, lv_alarm, 0, Val(kStatusTimeoutSteps));
  // Without the system's border there is no title bar, which is why Step handles dragging and
  // closing and Draw paints the strip and the close button.
  Compiled_Call(lp_window_set_showborder, self, other, {false});
}

// ---------------------------------------------------------------------------
// Alarm 0: no valid status answer in time
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Alarm_0(CInstance* self, CInstance*) {
  CompiledFrame frame("vdk_Object_obj_main_Alarm_0");
  // Once this is false, a connection that completes later sends no query. A valid answer that
  // still comes in is accepted and turns the state to online.
  Self_Set(self, lv_ServerOnline, Val(false));
}

// ---------------------------------------------------------------------------
// Step
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Step_0(CInstance* self, CInstance* other) {
  CompiledFrame frame("vdk_Object_obj_main_Step_0");

  // Colour pulse.
  const Val mode = Global_Get(lv_col_mode);
  const Val amount = Global_Get(lv_col_numb);
  // The amount rises while the mode is 0 and falls otherwise. At either end one step is spent on
  // flipping the mode, with the amount left as it is.
  if (Is(mode, 0)) {
    if (RValue_LessReal(amount.raw(), 1)) {
      Global_Set(lv_col_numb, Val(amount.Real() + kPulseStep));
    } else {
      Global_Set(lv_col_mode, Val(!RValue_ToBool(mode.raw())));
    }
  } else {
    if (RValue_GreaterReal(amount.raw(), 0)) {
      Global_Set(lv_col_numb, Val(amount.Real() - kPulseStep));
    } else {
      Global_Set(lv_col_mode, Val(!RValue_ToBool(mode.raw())));
    }
  }

  // Window drag by the title strip.
  frame.Line(14);
  // Only the press has to fall in the strip. After that the moving flag carries the drag, so the
  // pointer may leave the strip while the button is held.
  if (BuiltIn_Get(self, lv_mouse_y, kArrayWholeValue).Real() < kTitleStripHeight &&
      RValue_ToBool(Compiled_Call(lp_mouse_check_button_pressed, self, other, {kLeftButton}).raw())) {
    Self_Set(self, lv_mx, Compiled_Call(lp_window_mouse_get_x, self, other, {}));
    Self_Set(self, lv_my, Compiled_Call(lp_window_mouse_get_y, self, other, {}));
    Self_Set(self, lv_moving, Val(true));
  }
  // In the step of the press the pointer has just been stored, so the difference below starts from
  // zero.
  if (IsTrue(Self_Get(self, lv_moving))) {
    const double wmx = Compiled_Call(lp_window_mouse_get_x, self, other, {}).Real();
    // Adds the pointer's movement inside the window since mx was taken. With posx 0, mx 100 and
    // the pointer now at 110, posx becomes 10 and a window at 300 goes to 310.
    Self_Set(self, lv_posx, Val(Self_Get(self, lv_posx).Real() - (Self_Get(self, lv_mx).Real() - wmx)));
    const double wmy = Compiled_Call(lp_window_mouse_get_y, self, other, {}).Real();
    Self_Set(self, lv_posy, Val(Self_Get(self, lv_posy).Real() - (Self_Get(self, lv_my).Real() - wmy)));
    const double wx = Compiled_Call(lp_window_get_x, self, other, {}).Real();
    const double wy = Compiled_Call(lp_window_get_y, self, other, {}).Real();
    Compiled_Call(lp_window_set_position, self, other,
                  {wx + Self_Get(self, lv_posx).Real(), wy + Self_Get(self, lv_posy).Real()});
    // Read again after the move, so the next step measures from the latest position and does not
    // count this movement twice.
    Self_Set(self, lv_mx, Compiled_Call(lp_window_mouse_get_x, self, other, {}));
    Self_Set(self, lv_my, Compiled_Call(lp_window_mouse_get_y, self, other, {}));
  }
  // Checked wherever the pointer is, and after the move, so the step of the release still shifts
  // the window. Clearing the offsets lets the next drag start from zero.
  if (RValue_ToBool(Compiled_Call(lp_mouse_check_button_released, self, other, {kLeftButton}).raw())) {
    Self_Set(self, lv_moving, Val(false));
    Self_Set(self, lv_mx, Val(0));
    Self_Set(self, lv_my, Val(0));
    Self_Set(self, lv_posx, Val(0));
    Self_Set(self, lv_posy, Val(0));
  }

  // News scroll: the text stays within [421 - h, 0].
  frame.Line(33);
  const double h = TextKit_HeightWithDrawState(self, other, Self_Get(self, lv_News));
  if (RValue_ToBool(Compiled_Call(lp_mouse_wheel_down, self, other, {}).raw())) {
    const double scroll = Self_Get(self, lv_scroll).Real();
    // With news 1000 pixels high the lower limit is 421 - 1000 = -579: from -500 a notch goes to
    // -550, and from -550 it stops at -579 instead of -600.
    Self_Set(self, lv_scroll, Val(scroll - kScrollStep > kNewsViewHeight - h ? scroll - kScrollStep
                                                                              : kNewsViewHeight - h));
    // The cached surface shows the old position, so it has to go whenever the scroll changes.
    ForgetNewsSurface(self, other);
  }
  if (RValue_ToBool(Compiled_Call(lp_mouse_wheel_up, self, other, {}).raw())) {
    const double scroll = Self_Get(self, lv_scroll).Real();
    // Upwards the limit is 0, the top of the text: -30 + 50 would be 20, so the scroll becomes 0.
    Self_Set(self, lv_scroll, Val(scroll + kScrollStep < 0 ? scroll + kScrollStep : 0.0));
    ForgetNewsSurface(self, other);
  }

  // A download that does not move is counted, so the player learns it waits.
  if (Is(Self_Get(self, lv_updating), 1)) {
    // Counts up once per step; the HTTP event sets it back to 0 when more bytes have arrived, and
    // Draw adds the waiting text from 180 on.
    Self_Set(self, lv_download_idle, Val(Self_Get(self, lv_download_idle).Real() + 1));
  }

  // Buttons.
  frame.Line(50);
  const double width = Compiled_Call(lp_window_get_width, self, other, {}).Real();
  // The rectangles in this section repeat the ones Draw uses; change both together. The close
  // button sits outside the updating test, so it also works during a download.
  if (Launcher_UiButtonStep(self, other, width - 20, 4, 16, 16)) Compiled_Call(lp_game_end, self, other, {});
  if (Is(Self_Get(self, lv_updating), 0)) {
    if (Launcher_UiButtonStep(self, other, 552, 460, 34, 34)) {
      // url_open answers 0 when a browser was started.
      const Val opened = Compiled_Call(lp_url_open, self, other, {Val(Launcher_Endpoints().webSite)});
      // A successful start also clears an earlier notice, which would otherwise stay on screen.
      Self_Set(self, lv_notice, Is(opened, 0) ? Launcher_T(kText_Empty) : Launcher_T(kText_WebSiteFailed));
    }
    if (VersionsEqual(self)) {
      // The two buttons cover x 590 to 690 and 694 to 794, so one press cannot start a download
      // and the game in the same step.
      if (Launcher_UiButtonStep(self, other, 590, 460, 100, 34)) StartDownload(self, other);
      if (Launcher_UiButtonStep(self, other, 694, 460, 100, 34)) {
        const Val program = WorkingPath(self, kText_GameProgram);
        // The launcher closes only once the game started; otherwise it stays
        // and says so.
        if (Is(Launcher_BriskLaunch(self, other, 1, &program), 1)) {
          Compiled_Call(lp_game_end, self, other, {});
        } else {
          Self_Set(self, lv_notice, Launcher_T(kText_PlayFailed));
        }
      }
    } else if (Launcher_UiButtonStep(self, other, 694, 460, 100, 34)) {
      // With differing versions just the right-hand button acts, as the update. Draw still shows
      // the left one, with face 2, but it has no test here.
      StartDownload(self, other);
    }
  }
}

// ---------------------------------------------------------------------------
// Asynchronous HTTP event
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Other_62(CInstance* self, CInstance* other) {
  CompiledFrame frame("vdk_Object_obj_main_Other_62");
  // This map belongs to the engine and is valid for the length of the event, so values are looked
  // up and copied out, and the map is not destroyed here.
  const Val map = BuiltIn_Get(self, lv_async_load, kArrayWholeValue);
  const auto find = [&](LauncherTextId key) {
    return Compiled_Call(lp_ds_map_find_value, self, other, {map, Launcher_T(key)});
  };
  const Val id = find(kText_KeyId);

  if (Is(Self_Get(self, lv_updating), 1)) {
    if (RValue_ToBool(Compiled_Call(lp_ds_map_exists, self, other, {map, Launcher_T(kText_KeyContentLength)}).raw())) {
      // Decimal megabytes: 52428800 bytes are shown as about 52.43. The ratio Draw computes is not
      // affected by the unit.
      const Val size(find(kText_KeyContentLength).Real() / kBytesPerMegabyte);
      const Val progress(find(kText_KeySizeDownloaded).Real() / kBytesPerMegabyte);
      Self_Set(self, lv_download_size, size);
      Self_Set(self, lv_download_progress, progress);
      Self_Set(self, lv_download_info, Val(progress.Text() + Launcher_T(kText_MegabytesOf).Text() + size.Text() +
                                           Launcher_T(kText_Megabytes).Text()));
      const Val received = find(kText_KeySizeDownloaded);
      // The idle count restarts only when the archive's byte count passes the highest seen so far.
      // An event that repeats 5000 after 5000 leaves it running, as do events of the other
      // requests.
      if (Val_Equal(id, Self_Get(self, lv_updatefile)) && received.Real() > Self_Get(self, lv_download_seen).Real()) {
        Self_Set(self, lv_download_seen, Val(received.Real()));
        Self_Set(self, lv_download_idle, Val(0));
      }
    }
    frame.Line(8);
    // Status 1 reports a transfer still under way. Other values end it, 0 for success and the rest
    // for failure, so both outcomes go through the block below.
    const Val status = find(kText_KeyStatus);
    if (Val_Equal(id, Self_Get(self, lv_updatefile)) && !Is(status, 1)) {
      // The archive's completion. The update counts as installed only when the
      // transfer answered 2xx, the file was written whole and the archive
      // unpacked at least one entry; otherwise the installed version stays.
      const double httpStatus = find(kText_KeyHttpStatus).Real();
      bool installed = Is(status, 0) && httpStatus >= 200 && httpStatus < 300;
      if (installed) {
        // Unpacking runs only after a good transfer and must come before the delete below, which
        // removes its source.
        const Val entries = Compiled_Call(lp_zip_unzip, self, other,
                                          {WorkingPath(self, kText_ArchiveFileName), WorkingPath(self, kText_GameFolder)});
        installed = entries.Real() >= 1;
      }
      // Deleted after success and failure alike, so no partial archive stays behind for the next
      // attempt.
      Compiled_Call(lp_file_delete, self, other, {WorkingPath(self, kText_ArchiveFileName)});
      // The version is recorded only when the host named one.
      const Val newest = Self_Get(self, lv_NewestVersion);
      // NewestVersion is undefined when the version request failed or gave no acceptable text.
      // GameVersion and the version file then keep their earlier contents.
      if (installed && newest.IsString()) {
        const Val file = Compiled_Call(lp_file_text_open_write, self, other, {WorkingPath(self, kText_VersionFileName)});
        if (!Is(file, -1)) {
          Compiled_Call(lp_file_text_write_string, self, other, {file, newest});
          Compiled_Call(lp_file_text_close, self, other, {file});
        }
        // Setting this makes VersionsEqual true, which switches the buttons to re-download and
        // play. It does not depend on the version file having been opened.
        Self_Set(self, lv_GameVersion, newest);
      }
      Self_Set(self, lv_update_failed, Val(!installed));
      Self_Set(self, lv_download_size, Val(0));
      Self_Set(self, lv_download_progress, Val(0));
      Self_Set(self, lv_download_info, Launcher_T(kText_Empty));
      // Brings the normal buttons back and closes this block to later events until StartDownload
      // runs again.
      Self_Set(self, lv_updating, Val(0));
    }
  }

  // The texts count only when they arrived whole with a 2xx answer; an error
  // page is no version and no news.
  frame.Line(30);
  // Called last in each condition below, so its lookups run only for an answer whose id already
  // matched.
  const auto arrived = [&] {
    if (!Is(find(kText_KeyStatus), 0)) return false;
    const double httpStatus = find(kText_KeyHttpStatus).Real();
    return httpStatus >= 200 && httpStatus < 300;
  };
  // The first acceptable answer stands. If VersionOf refuses the text, the variable stays
  // undefined and the version counts as unknown.
  if (Self_Get(self, lv_NewestVersion).IsUndefined() && Val_Equal(id, Self_Get(self, lv_VersionFile)) && arrived()) {
    Self_Set(self, lv_NewestVersion, VersionOf(find(kText_KeyResult)));
  }
  if (Val_Equal(id, Self_Get(self, lv_LauncherVersionFile)) && arrived()) {
    const Val version = VersionOf(find(kText_KeyResult));
    // Any difference raises the notice; the versions are not ordered, so an older number on the
    // host would raise it as well.
    if (!version.IsUndefined() && !Val_Equal(Self_Get(self, lv_UpdaterVersion), version)) {
      Self_Set(self, lv_launcherupdate, Val(true));
    }
  }
  if (Self_Get(self, lv_News).IsUndefined() && Val_Equal(id, Self_Get(self, lv_NewsFile)) && arrived()) {
    Self_Set(self, lv_News, NewsOf(find(kText_KeyResult)));
  }
}

// ---------------------------------------------------------------------------
// Asynchronous networking event
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Other_68(CInstance* self, CInstance* other) {
  CompiledFrame frame("vdk_Object_obj_main_Other_68");
  const Val map = BuiltIn_Get(self, lv_async_load, kArrayWholeValue);
  const Val type = Compiled_Call(lp_ds_map_find_value, self, other, {map, Launcher_T(kText_KeyType)});

  if (Is(type, kNetworkNonBlockingConnect)) {
    // The state is undefined while the answer is awaited, and that passes. It is false once Alarm
    // 0 has run, and then no query is sent.
    if (RValue_NotEqual(Self_Get(self, lv_ServerOnline).raw(), Val(false).raw())) {
      const Val data = Global_Get(lv_data);
      // The query is a JSON object with a single entry, the type 0. An accepted answer must carry
      // the same type.
      Compiled_Call(lp_ds_map_add, self, other, {data, Launcher_T(kText_KeyType), 0});
      const Val query = Compiled_Call(lp_json_encode, self, other, {data});
      // Emptied after encoding so that the map does not keep the query's entry.
      Compiled_Call(lp_ds_map_clear, self, other, {data});
      const Val buffer = Global_Get(lv_client_buffer);
      // Writing starts at position 0, so the position read back by buffer_tell is the query's
      // length in bytes, and exactly that many are sent. The text type adds no terminator that
      // would be counted in.
      Compiled_Call(lp_buffer_seek, self, other, {buffer, 0, 0});
      Compiled_Call(lp_buffer_write, self, other, {buffer, kBufferText, query});
      const Val size = Compiled_Call(lp_buffer_tell, self, other, {buffer});
      Compiled_Call(lp_network_send_raw, self, other, {Global_Get(lv_client), buffer, size});
    }
  } else if (Is(type, kNetworkData)) {
    frame.Line(12);
    const Val buffer = Compiled_Call(lp_ds_map_find_value, self, other, {map, Launcher_T(kText_KeyBuffer)});
    // Reading must begin at the start of the received bytes; the text type then takes the rest of
    // the buffer as one string.
    Compiled_Call(lp_buffer_seek, self, other, {buffer, 0, 0});
    const Val text = Compiled_Call(lp_buffer_read, self, other, {buffer, kBufferText});
    const Val decoded = Compiled_Call(lp_json_decode, self, other, {text});
    // The map the answer replaces is destroyed, so a chatty host cannot pile maps up.
    const Val previous = Global_Get(lv_data);
    // A negative id stands for no map, and an id equal to the new one would destroy the answer
    // just decoded, so both are left alone.
    if (!previous.IsUndefined() && previous.Real() >= 0 && !Val_Equal(previous, decoded)) {
      Compiled_Call(lp_ds_map_destroy, self, other, {previous});
    }
    // The global keeps the decoded map alive after this event; the next answer destroys it through
    // the check above.
    Global_Set(lv_data, decoded);
    // A status answer holds the number 0 as its type and a whole player count;
    // lists and maps decode as ids, which are no numbers here.
    const auto number = [&](LauncherTextId key) {
      // Without the list and map checks, a player count sent as a list would be read as that
      // list's id, say 3, and shown as three players.
      const Val value = Compiled_Call(lp_ds_map_find_value, self, other, {decoded, Launcher_T(key)});
      if (!IsNumber(value) ||
          IsTrue(Compiled_Call(lp_ds_map_is_list, self, other, {decoded, Launcher_T(key)})) ||
          IsTrue(Compiled_Call(lp_ds_map_is_map, self, other, {decoded, Launcher_T(key)}))) {
        return Val();
      }
      return value;
    };
    // This is the type inside the answer. It hides the outer variable of the same name, which
    // holds the kind of network event.
    const Val type = number(kText_KeyType);
    const Val players = number(kText_KeyPlayers);
    // 0 and 12 pass; -1, 12.5 and 1e9 do not. The limit is tested before the conversion to
    // int64_t, because converting a double that does not fit is undefined behaviour.
    const bool count = !players.IsUndefined() && players.Real() >= 0 && players.Real() < kPlayerCountLimit &&
                       players.Real() == static_cast<double>(static_cast<int64_t>(players.Real()));
    // An answer that fails here changes neither the state nor the alarm, and the socket stays
    // open, so a later valid message can still count until then or afterwards.
    if (!type.IsUndefined() && Is(type, 0) && count) {
      Self_Set(self, lv_ServerOnline, Val(true));
      // -1 switches the alarm off; if it kept running, Alarm 0 would turn the state back to
      // offline.
      BuiltIn_Set(self, lv_alarm, 0, Val(-1));
      Self_Set(self, lv_players, Val(players.Real()));
      // One valid answer is enough. With the socket gone, the player count stays as it was at
      // start.
      Compiled_Call(lp_network_destroy, self, other, {Global_Get(lv_client)});
    }
  }
}

// ---------------------------------------------------------------------------
// Draw
// ---------------------------------------------------------------------------

void Launcher_Object_obj_main_Draw_0(CInstance* self, CInstance* other) {
  CompiledFrame frame("vdk_Object_obj_main_Draw_0");
  const double W = Compiled_Call(lp_window_get_width, self, other, {}).Real();
  const double H = Compiled_Call(lp_window_get_height, self, other, {}).Real();
  const Val frameSprite = Launcher_Asset(kRefSprite, kSprFrame);
  const Val font = Launcher_Asset(kRefFont, kFntMain);
  Compiled_Call(lp_draw_sprite_stretched, self, other, {frameSprite, 0, 0, 0, W, 24});
  // Begins at 23, one pixel inside the 24-pixel title strip, so no gap shows between the two.
  Compiled_Call(lp_draw_sprite_stretched, self, other, {frameSprite, 0, 0, 23, W, H - 23});
  AlignLeftMainFont(self, other);

  // Title and the launcher notice.
  frame.Line(5);
  const Val title(Self_Get(self, lv_Name).Text() + Launcher_T(kText_TitleSeparator).Text() +
                  Self_Get(self, lv_UpdaterVersion).Text());
  Outline(self, other, title, 5, 7, kWhite);
  if (IsTrue(Self_Get(self, lv_launcherupdate))) {
    // Measured with the main font that was set above, as the width depends on the current font;
    // the notice then starts right where the title ends.
    const double w = Compiled_Call(lp_string_width, self, other, {title}).Real();
    // The pulse amount from Step blends the colours: 0 gives yellow, 1 gives orange.
    const Val colour = Compiled_Call(lp_merge_colour, self, other, {kYellow, kOrange, Global_Get(lv_col_numb)});
    Outline(self, other, Launcher_T(kText_NewLauncher), 5 + w, 7, colour.Real());
  }

  // Close button.
  frame.Line(10);
  Launcher_UiButtonDraw(self, other, 1, Launcher_T(kText_Empty), W - 20, 4, 16, 16);
  Compiled_Call(lp_draw_set_font, self, other, {font});
  // Centred alignment: W - 12 is the middle of the 16-pixel button that begins at W - 20.
  Compiled_Call(lp_draw_set_halign, self, other, {1});
  Outline(self, other, Launcher_T(kText_CloseLabel), W - 12, 6, kWhite);

  // News panel, cached in a surface until the next scroll.
  frame.Line(15);
  Compiled_Call(lp_draw_sprite_stretched, self, other, {frameSprite, 1, 6, 30, W - 12, 425});
  const Val news = Self_Get(self, lv_News);
  if (!news.IsUndefined()) {
    AlignLeftMainFont(self, other);
    // Surfaces can be lost at any time, for instance with the graphics device, so existence is
    // tested on each draw. That one test also covers the undefined value a scroll leaves behind.
    if (!RValue_ToBool(Compiled_Call(lp_surface_exists, self, other, {Self_Get(self, lv_news_surface)}).raw())) {
      const Val surface = Compiled_Call(lp_surface_create, self, other, {W - 22, kNewsViewHeight});
      Self_Set(self, lv_news_surface, surface);
      // From here until the target is reset, drawing goes to the surface in its own coordinates,
      // where the panel's top left corner is 0, 0.
      Compiled_Call(lp_surface_set_target, self, other, {surface});
      Compiled_Call(lp_gpu_set_blendmode, self, other, {kBlendAdd});
      // Only the lines that show in the panel are drawn.
      TextKit_SetDrawBand(0, static_cast<float>(kNewsViewHeight));
      // The scroll is 0 or negative for news taller than the panel, so it moves the text up; the 3
      // keeps a small margin above the first line.
      Launcher_DrawTextOutlineScribble(self, other, news, 0, Self_Get(self, lv_scroll).Real() + 3);
      // The band, the blend mode and the target are all put back, otherwise the rest of this event
      // would be limited to the band, added to the picture or drawn into the surface.
      TextKit_ClearDrawBand();
      Compiled_Call(lp_gpu_set_blendmode, self, other, {kBlendNormal});
      Compiled_Call(lp_surface_reset_target, self, other, {});
    }
    // Placed inside the panel: it spans x 11 to W - 11 and y 32 to 453, within a frame of 6 to W -
    // 6 and 30 to 455.
    Compiled_Call(lp_draw_surface, self, other, {Self_Get(self, lv_news_surface), 11, 32});
  }

  frame.Line(30);
  if (Is(Self_Get(self, lv_updating), 0)) {
    // State -1 draws no face, so the icon below is the button's only picture. It starts 3 pixels
    // in from the corner of the clickable area.
    const bool hover = Launcher_UiButtonDraw(self, other, -1, Launcher_T(kText_Empty), 552, 460, 34, 34);
    const Val tint = hover ? Compiled_Call(lp_merge_colour, self, other, {kTeal, kAqua, Global_Get(lv_col_numb)})
                           : Val(kGrey);
    Compiled_Call(lp_draw_sprite_ext, self, other,
                  {Launcher_Asset(kRefSprite, kSprWebsite), 0, 555, 463, 1, 1, 0, tint, 1});
    // Mirrors the choice in Step. Both sides call VersionsEqual, so labels and actions change
    // together.
    if (VersionsEqual(self)) {
      Launcher_UiButtonDraw(self, other, 1, Launcher_T(kText_ReDownload), 590, 460, 100, 34);
      Launcher_UiButtonDraw(self, other, 0, Launcher_T(kText_Play), 694, 460, 100, 34);
    } else {
      Launcher_UiButtonDraw(self, other, 2, Launcher_T(kText_ReDownload), 590, 460, 100, 34);
      Launcher_UiButtonDraw(self, other, 1, Launcher_T(kText_Update), 694, 460, 100, 34);
    }
    AlignLeftMainFont(self, other);
    Outline(self, other, Val(Launcher_T(kText_GameVersionLabel).Text() + Self_Get(self, lv_GameVersion).Text()), 350,
            464, kWhite);
    Outline(self, other,
            Val(Launcher_T(kText_LatestVersionLabel).Text() + Self_Get(self, lv_NewestVersion).Text()), 350, 478,
            kWhite);

    AlignLeftMainFont(self, other);
    // Three states are told apart: true is online, false means the alarm ran out, and undefined
    // means the answer is still awaited.
    const Val online = Self_Get(self, lv_ServerOnline);
    const Val status = Launcher_Asset(kRefSprite, kSprStatus);
    if (IsTrue(online)) {
      Compiled_Call(lp_draw_sprite, self, other, {status, 0, 6, 461});
      Outline(self, other, Launcher_T(kText_ServerOnlineText), 38, 465, kLime);
      Outline(self, other, Val(Launcher_T(kText_PlayersLabel).Text() + Self_Get(self, lv_players).Text()), 38, 479,
              kWhite);
    } else if (Val_Equal(online, Val(false))) {
      Compiled_Call(lp_draw_sprite, self, other, {status, 1, 6, 461});
      Outline(self, other, Launcher_T(kText_ServerOfflineText), 38, 471, kRed);
    } else {
      Compiled_Call(lp_draw_sprite, self, other, {status, 2, 6, 461});
      Outline(self, other, Launcher_T(kText_ServerQueryText), 38, 471, kYellow);
    }
    const Val notice = Self_Get(self, lv_notice);
    // The notice and the failed-update text share one place, so the notice goes first, and the
    // other appears when there is none.
    if (notice.IsString() && !notice.Text().empty()) {
      Outline(self, other, notice, 200, 471, kRed);
    } else if (IsTrue(Self_Get(self, lv_update_failed))) {
      Outline(self, other, Launcher_T(kText_UpdateFailed), 200, 471, kRed);
    }
  } else {
    Launcher_UiButtonDraw(self, other, 2, Launcher_T(kText_UpdatingLabel), 590, 460, 100, 34);
    Launcher_UiButtonDraw(self, other, 2, Launcher_T(kText_UpdatingLabel), 694, 460, 100, 34);
    const Val progressSprite = Launcher_Asset(kRefSprite, kSprProgress);
    Compiled_Call(lp_draw_sprite_stretched, self, other, {progressSprite, 0, 6, 477, kProgressBarWidth, 16});
    // No fill while the size is unknown (-1 bytes announced) or zero.
    const Val progress = Self_Get(self, lv_download_progress);
    const Val size = Self_Get(self, lv_download_size);
    if (!progress.IsUndefined() && !size.IsUndefined() && size.Real() > 0) {
      // The counts come from the host: a length that undercounts the bytes
      // sent fills the bar, never more.
      double fraction = progress.Real() / size.Real();
      // Written as a negated test so that a value that is not a number also ends up as 0.
      if (!(fraction > 0)) fraction = 0;
      if (fraction > 1) fraction = 1;
      Compiled_Call(lp_draw_sprite_stretched, self, other,
                    {progressSprite, 1, 6, 477, fraction * kProgressBarWidth, 16});
    }
    AlignLeftMainFont(self, other);
    // 180 idle steps add the waiting text. The download itself goes on, and the text disappears as
    // soon as new bytes reset the count.
    const bool waiting = Self_Get(self, lv_download_idle).Real() >= kDownloadStallSteps;
    Outline(self, other,
            Val(Launcher_T(kText_UpdatingFiles).Text() + Self_Get(self, lv_download_info).Text() +
                (waiting ? Launcher_T(kText_DownloadWaiting).Text() : std::string())),
            6, 460, kWhite);
  }
}
