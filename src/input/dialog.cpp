// Message and input dialogs: built-ins, the queue of asynchronous dialogs and
// the maps they deliver.
#include "input/dialog.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "corelib/builtin_values.h"
#include "gfx/game_window.h"
#include "input/dialog_backend.h"
#include "input/highscore.h"
#include "input/io_state.h"
#include "io/async_request.h"
#include "io/load_save.h"

namespace {

// One asynchronous dialog: its request record in the request list, what it
// asks, and once answered, the answer the completion turns into the map.
struct DialogRecord final : HTTP_REQ_CONTEXT {
  // Only declared here: the body stores the addresses of PerFrame and Complete, which are defined
  // after this struct because they use it.
  DialogRecord(DialogKind k, std::string prompt, std::string defaultText);
  ~DialogRecord() override;

  DialogRequest request;
  // Set once and never cleared, so ShowNext cannot start the same dialog twice.
  bool shown = false;
  // A scripted answer waits one pump after showing, so each dialog of the
  // queue is answered in a later frame than the event of the one before.
  bool fresh = false;
  // Null for a scripted dialog, which is how PerFrame tells the two kinds apart.
  std::unique_ptr<DialogSession> session;  // the helper while it runs
  // Written by PostAnswer, read by Complete; the destructor wipes the password in it.
  DialogAnswer answer;
  int32_t status = 0;
};

// The pending dialogs, oldest first; only the front one shows.
std::deque<DialogRecord*>& Pending() {
  // Holds plain pointers and deletes none of them. A record leaves the queue in Complete or,
  // failing that, in its destructor, so no entry outlives its record.
  static std::deque<DialogRecord*> pending;
  return pending;
}

// The text goes through "%s" so that a percent sign in it is not taken as a format.
void Log(const char* text) { g_pReleaseConsole->Output("%s", text); }

// Stores the answer in the record and marks it finished for the pump.
void PostAnswer(DialogRecord* record, const DialogAnswer& answer) {
  // Answer, status and state change under one lock, with the state last, so code that takes the
  // same lock never finds a finished record with half an answer.
  HttpMutex_Lock();
  record->answer = answer;
  switch (record->request.kind) {
    case DialogKind::kLogin: {
      // Status n + 1 for a user name of n bytes, 0 for none or Cancel.
      const size_t n = answer.ok ? answer.text.size() : 0;
      if (!answer.ok) {
        record->answer.text.clear();
        // The copy above took the password along even on Cancel, so it is wiped here and not just
        // ignored.
        Dialog_Wipe(&record->answer.password);
      }
      // The name "anna" gives 5. An empty name gives 0 even when the form was accepted.
      record->status = n != 0 ? static_cast<int32_t>(n) + 1 : 0;
      break;
    }
    case DialogKind::kQuestion:
      // Complete turns this text into the map's number, so "1" and "" arrive as 1 and 0.
      record->answer.text = answer.ok ? "1" : "";
      record->status = answer.ok ? 1 : 0;
      break;
    // The ok flag is not looked at: a message counts as acknowledged however it ended, even when
    // it could not be shown.
    case DialogKind::kMessage:
      record->answer.text = "OK";
      record->status = 1;
      break;
    default:
      if (!answer.ok) record->answer.text.clear();
      // The status is what separates an accepted empty text from Cancel, since both deliver "".
      record->status = answer.ok ? 1 : 0;
      break;
  }
  record->state = kAsyncDone;
  HttpMutex_Unlock();
}

void Show(DialogRecord* record) {
  // Set before the start is tried, so a dialog that fails to open is not tried again.
  record->shown = true;
  if (DialogBackend_Scripted()) {
    record->fresh = true;
    return;
  }
  record->session = DialogSession::Start(record->request);
  // The failure takes the normal answer path: the record is marked finished, and its completion
  // later delivers the map and lets the next dialog show.
  if (record->session == nullptr) {
    Log("Dialogs: the dialog could not be shown; answered Cancel\n");
    PostAnswer(record, DialogAnswer{});
  }
}

void ShowNext() {
  // May be called at any time: it does nothing on an empty queue or while the front dialog is
  // already up.
  if (!Pending().empty() && !Pending().front()->shown) Show(Pending().front());
}

void PerFrame(HTTP_REQ_CONTEXT* base) {
  DialogRecord* record = static_cast<DialogRecord*>(base);
  // Records still waiting in the queue are passed over, and a finished one is not answered a
  // second time.
  if (!record->shown || record->state == kAsyncDone) return;
  if (record->session != nullptr) {
    DialogAnswer answer;
    if (record->session->Poll(&answer)) {
      // The session is released before the record is marked finished, so a finished record holds
      // no helper.
      record->session.reset();
      PostAnswer(record, answer);
    }
    return;
  }
  // The first pump after showing only clears the flag; the second takes the scripted answer.
  if (record->fresh) {
    record->fresh = false;
    return;
  }
  PostAnswer(record, DialogBackend_TakeScriptAnswer(record->request));
}

AsyncMapPair Number(const char* key, double value) {
  AsyncMapPair p;
  p.key = key;
  p.number = value;
  return p;
}
AsyncMapPair Text(const char* key, const std::string& value) {
  AsyncMapPair p;
  p.key = key;
  p.isText = true;
  p.text = value;
  return p;
}

int32_t Complete(HTTP_REQ_CONTEXT* base, void*, int32_t* mapIndex) {
  DialogRecord* record = static_cast<DialogRecord*>(base);
  // A reference into the record, so it is valid only while the record lives; the pairs copy the
  // text.
  const std::string& text = record->answer.text;
  const double id = record->id;
  switch (record->request.kind) {
    case DialogKind::kInput:
    // Both kinds deliver the same four keys. An input of "12abc" arrives as result "12abc" and
    // value 12.
    case DialogKind::kQuestion: {
      const AsyncMapPair pairs[] = {Number("id", id), Text("result", text),
                                    Number("value", Dialog_AnswerNumber(text.c_str())),
                                    Number("status", record->status)};
      *mapIndex = AsyncMap_Create(pairs, 4);
      break;
    }
    case DialogKind::kMessage: {
      const AsyncMapPair pairs[] = {Number("id", id), Number("status", record->status)};
      *mapIndex = AsyncMap_Create(pairs, 2);
      break;
    }
    case DialogKind::kLogin: {
      // Not const like the other arrays, because the copy of the password in it is wiped once the
      // map has been made.
      AsyncMapPair pairs[] = {Number("id", id), Text("username", text), Text("password", record->answer.password),
                              Number("status", record->status)};
      *mapIndex = AsyncMap_Create(pairs, 4);
      Dialog_Wipe(&pairs[2].text);
      break;
    }
    // StartAsync is not used for the file dialogs, so those kinds have no map here and mapIndex is
    // left alone.
    default:
      break;
  }
  std::deque<DialogRecord*>& pending = Pending();
  // The record has to leave the queue before ShowNext runs. While it stayed at the front with
  // shown set, ShowNext would start nothing and the dialogs behind it would wait forever.
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == record) {
      pending.erase(it);
      // Erasing invalidates the iterator, so the loop must end here.
      break;
    }
  }
  ShowNext();
  return kAsyncEventDialog;
}

DialogRecord::DialogRecord(DialogKind k, std::string prompt, std::string defaultText)
    : HTTP_REQ_CONTEXT(nullptr, 0, Complete, nullptr, nullptr, false) {
  mark = 1;
  perFrame = PerFrame;
  request.kind = k;
  // The caption is taken when the dialog is queued, so a later change of the window's title does
  // not reach a dialog still waiting.
  request.caption = Window_GetCaption();
  request.prompt = std::move(prompt);
  request.defaultText = std::move(defaultText);
}

DialogRecord::~DialogRecord() {
  // The record's own copy of the password is wiped before its memory is given back.
  Dialog_Wipe(&answer.password);
  std::deque<DialogRecord*>& pending = Pending();
  // Usually finds nothing, since Complete has removed the record already. A record destroyed
  // without completing is taken out here, or the queue would keep a dangling pointer.
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == this) {
      pending.erase(it);
      break;
    }
  }
}

// Queues a new asynchronous dialog and shows it when nothing else is showing.
double StartAsync(DialogKind kind, std::string prompt, std::string defaultText) {
  DialogRecord* record = new DialogRecord(kind, std::move(prompt), std::move(defaultText));
  Pending().push_back(record);
  ShowNext();
  // ShowNext may already have posted an answer, but that only marks the record and does not delete
  // it, so the id can still be read.
  return record->id;
}

std::string ArgText(int32_t argc, RValue* args, int32_t index) {
  // An argument the script left out reads as empty text, and nothing past the end of args is
  // touched.
  if (index >= argc) return "";
  return Arg_GetString(args, index);
}

DialogHooks g_dialogHooks;

// Runs a dialog that blocks the game, with the hooks around it (also when the
// back end throws).
DialogAnswer RunBlockingRequest(const DialogRequest& request) {
  // The destructor runs after the answer has been built, so afterBlocking follows the dialog on
  // every way out.
  struct Around {
    Around() {
      if (g_dialogHooks.beforeBlocking != nullptr) g_dialogHooks.beforeBlocking();
    }
    ~Around() {
      if (g_dialogHooks.afterBlocking != nullptr) g_dialogHooks.afterBlocking();
    }
  } around;
  return DialogBackend_Run(request);
}

DialogAnswer RunBlocking(DialogKind kind, std::string prompt, std::string defaultText = "") {
  DialogRequest request;
  request.kind = kind;
  request.caption = Window_GetCaption();
  request.prompt = std::move(prompt);
  request.defaultText = std::move(defaultText);
  return RunBlockingRequest(request);
}

// The file dialogs: the chosen path (added to the allow-list), or "".
void FileDialog(RValue& result, int32_t argc, RValue* args, bool save, bool extended) {
  DialogRequest request;
  request.kind = save ? DialogKind::kSaveFile : DialogKind::kOpenFile;
  request.filter = ArgText(argc, args, 0);
  // The proposed name fills a buffer of 260 characters.
  request.fileName = ArgText(argc, args, 1).substr(0, 260);
  if (extended) {
    request.directory = ArgText(argc, args, 2);
    request.caption = ArgText(argc, args, 3);
  }
  // Only saving needs an extension to add to a typed name, and it is derived from the script's
  // filter.
  if (save) request.defaultExtension = DialogBackend_DefaultExtension(request.filter);
  const DialogAnswer answer = RunBlockingRequest(request);
  // An accepted dialog with an empty path is treated like Cancel.
  if (answer.ok && !answer.text.empty()) {
    // A save choice goes on the write list and an open choice on the read list, before the script
    // is handed the path.
    FileAllowList_Add(save ? FileAllowList_Write() : FileAllowList_Read(), answer.text.c_str(), false);
    Result_SetText(result, answer.text);
  } else {
    Result_SetText(result, std::string());
  }
  // Comes last, once the dialog is over, so that input from the time it was up does not carry over
  // into the game.
  IO_Clear();
}

}  // namespace

void Dialog_SetHooks(const DialogHooks& hooks) { g_dialogHooks = hooks; }

// Scans the longest decimal number at the start of the text and ignores the rest: " 12.5abc" gives
// 12.5, "abc" gives 0. The text must not be null.
double Dialog_AnswerNumber(const char* text) {
  // Only the decimal form: no hexadecimal, no "inf" or "nan" words.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  // At least one digit is needed on either side of the point: ".5" and "5." are numbers, "." and
  // "-" give 0.
  bool any = p != digits;
  if (*p == '.') {
    const char* fraction = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    any = any || p != fraction;
  }
  if (!any) return 0.0;
  // The exponent is taken only when a digit follows it: "3e2" is 300, while "3e" and "3e+" stay 3.
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') ++e;
    if (*e >= '0' && *e <= '9') {
      while (*e >= '0' && *e <= '9') ++e;
      p = e;
    }
  }
  // Only the scanned part is handed on, because strtod would read "0x10" as 16; the scan stops at
  // the x and leaves "0". A huge exponent such as "1e999" yields infinity.
  const std::string number(start, p);
  return std::strtod(number.c_str(), nullptr);
}

// ===========================================================================
// Blocking built-ins
// ===========================================================================

void F_ShowMessage(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RunBlocking(DialogKind::kMessage, ArgText(argc, args, 0));
  IO_Clear();
}

void F_ShowQuestion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const DialogAnswer answer = RunBlocking(DialogKind::kQuestion, ArgText(argc, args, 0));
  Log(answer.ok ? "Finished dialog - IDOK\n" : "Finished dialog - IDCANCEL\n");
  RValue_SetReal(&result, answer.ok ? 1.0 : 0.0);
  IO_Clear();
}

void F_GetString(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const DialogAnswer answer = RunBlocking(DialogKind::kInput, ArgText(argc, args, 0), ArgText(argc, args, 1));
  // Cancel and an accepted empty text look the same to the script.
  Result_SetText(result, answer.ok ? answer.text : std::string());
  IO_Clear();
}

void F_GetInteger(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The same text dialog as F_GetString; the number is not rounded, so "2.7" returns 2.7.
  const DialogAnswer answer = RunBlocking(DialogKind::kInput, ArgText(argc, args, 0), ArgText(argc, args, 1));
  // Cancel leaves the result as the call path set it up.
  if (answer.ok) RValue_SetReal(&result, Dialog_AnswerNumber(answer.text.c_str()));
  IO_Clear();
}

void F_GetOpenFilename(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FileDialog(result, argc, args, false, false);
}
void F_GetOpenFilenameExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FileDialog(result, argc, args, false, true);
}
void F_GetSaveFilename(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FileDialog(result, argc, args, true, false);
}
void F_GetSaveFilenameExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FileDialog(result, argc, args, true, true);
}

void F_ShowError(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The abort flag is read and changes nothing: the error path decides.
  if (argc >= 2) (void)Arg_GetBool(args, 1);
  // The temporary string lives until the call has returned, so its pointer is good for that long.
  Error_RaiseText(ArgText(argc, args, 0).c_str());
}

void F_ShowInfo(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  Log("show_info(str) not supported\n");
  IO_Clear();
}

void F_LoadInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  Log("load_info(str) not supported\n");
  RValue_SetReal(&result, 0.0);
}

// ===========================================================================
// Asynchronous built-ins
// ===========================================================================

void F_ShowMessageAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Returns the request's id at once; the answer comes later in a map with the same value under
  // "id".
  RValue_SetReal(&result, StartAsync(DialogKind::kMessage, ArgText(argc, args, 0), ""));
  IO_Clear();
}

void F_ShowQuestionAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetReal(&result, StartAsync(DialogKind::kQuestion, ArgText(argc, args, 0), ""));
  IO_Clear();
}

void F_GetStringAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetReal(&result, StartAsync(DialogKind::kInput, ArgText(argc, args, 0), ArgText(argc, args, 1)));
}

void F_GetIntegerAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Queues the same request as F_GetStringAsync. The map carries both the text and its number, so
  // the script picks the one it wants.
  RValue_SetReal(&result, StartAsync(DialogKind::kInput, ArgText(argc, args, 0), ArgText(argc, args, 1)));
}

void F_GetLoginAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The defaults are read as the built-in's arguments but never handed to the
  // dialog: the helper could only take them on its command line, where every
  // process of the user can read them. The form starts empty.
  (void)argc;
  (void)args;
  RValue_SetReal(&result, StartAsync(DialogKind::kLogin, "", ""));
}

void Dialog_RegisterBuiltins() {
  Function_Add("show_message", F_ShowMessage, 1, 1);
  Function_Add("show_message_async", F_ShowMessageAsync, 1, 1);
  Function_Add("show_question", F_ShowQuestion, 1, 1);
  Function_Add("show_question_async", F_ShowQuestionAsync, 1, 1);
  Function_Add("show_error", F_ShowError, 2, 1);
  Function_Add("show_info", F_ShowInfo, 0, 1);
  Function_Add("load_info", F_LoadInfo, 1, 1);
  Function_Add("get_integer", F_GetInteger, 2, 1);
  Function_Add("get_string", F_GetString, 2, 1);
  Function_Add("get_integer_async", F_GetIntegerAsync, 2, 1);
  Function_Add("get_string_async", F_GetStringAsync, 2, 1);
  Function_Add("get_login_async", F_GetLoginAsync, 2, 1);
  Function_Add("get_open_filename", F_GetOpenFilename, 2, 1);
  Function_Add("get_save_filename", F_GetSaveFilename, 2, 1);
  Function_Add("get_open_filename_ext", F_GetOpenFilenameExt, 4, 1);
  Function_Add("get_save_filename_ext", F_GetSaveFilenameExt, 4, 1);
  // The high score built-ins are added along with these, so one call covers both.
  Highscore_RegisterBuiltins();
}

void Dialog_Reset() {
  // The sessions have to go first, since the queue is the only way here to reach the records.
  // Clearing it deletes no record; the destructor of one freed later simply finds no entry.
  for (DialogRecord* record : Pending()) record->session.reset();
  Pending().clear();
  DialogBackend_ResetScript();
}
