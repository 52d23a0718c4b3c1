// Where the answers of the script dialogs come from. The window layer has no
// entry, login or file dialog, so those run the desktop's dialog helper
// ("zenity") as a child process, started from an argument vector (never a
// shell) with its answer read from a pipe; blocking message and question boxes
// use the window layer's modal dialog. When the environment names a dialog
// script, every dialog takes its answer from the script's next line instead,
// so headless runs and tests answer without a desktop.
//
// Dialog script: one answer per line, taken in the order the dialogs show.
//   OK            OK with an empty text (message: OK; question: Yes)
//   OK <text>     OK with the text after the single space
//   OK <u>\t<p>   login: user name and password split at the first tab
//   CANCEL        Cancel (question: No)
// Lines starting with '#' are skipped; a missing or used-up script answers
// Cancel, logged. A dialog that cannot be shown answers Cancel, logged.
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr const char* kDialogScriptEnv = "VDK_DIALOG_SCRIPT";
// The helper program, looked up on PATH.
constexpr const char* kDialogHelperProgram = "zenity";

enum class DialogKind : int32_t {
  kInput = 0,     // a line of text
  kQuestion = 1,  // Yes or No
  kMessage = 2,   // OK only
  kLogin = 3,     // user name and password
  kOpenFile = 4,
  kSaveFile = 5,
};

struct DialogRequest {
  DialogKind kind = DialogKind::kMessage;
  std::string caption;      // window title
  std::string prompt;       // message, question or prompt
  std::string defaultText;  // input: the text the field starts with
  // File dialogs.
  std::string filter;            // "description|pattern|description|pattern..."
  std::string fileName;          // proposed name
  std::string directory;         // starting folder ("" : the current one)
  std::string defaultExtension;  // save: added to a typed name without one
};

struct DialogAnswer {
  bool ok = false;
  std::string text;      // the entered text, or the chosen path; login: the user name
  std::string password;  // login only; wiped when the answer is destroyed
  ~DialogAnswer();
  DialogAnswer() = default;
  DialogAnswer(const DialogAnswer&) = default;
  DialogAnswer& operator=(const DialogAnswer&) = default;
};

// Overwrites a text's bytes before it is released (passwords).
void Dialog_Wipe(std::string* text);

// The helper's argument vector for a request (argv[0] included). Nothing the
// player or the script typed goes on it for a login: the form starts empty.
std::vector<std::string> DialogBackend_HelperArguments(const DialogRequest& request);

// Parses the helper's standard output after it exited with `exitCode`.
DialogAnswer DialogBackend_ParseHelperOutput(const DialogRequest& request, int exitCode, const std::string& output);

// The save dialog's default extension: the text after the first '.' that
// follows the first '|', up to the end of that pattern.
std::string DialogBackend_DefaultExtension(const std::string& filter);

// True when a dialog script is named by the environment.
bool DialogBackend_Scripted();
// Takes the script's next answer (Cancel, logged, when there is none).
DialogAnswer DialogBackend_TakeScriptAnswer(const DialogRequest& request);
// Forgets the script read so far (tests; the next dialog reads it anew).
void DialogBackend_ResetScript();

// Runs a dialog to its answer: script, modal box (message, question) or helper.
DialogAnswer DialogBackend_Run(const DialogRequest& request);

// A modeless dialog: the helper runs beside the game and Poll reads its answer
// once it has ended. Ending the session early stops the helper.
class DialogSession {
 public:
  // False (and an answered Cancel, logged) when the helper cannot start.
  static std::unique_ptr<DialogSession> Start(const DialogRequest& request);
  ~DialogSession();
  DialogSession(const DialogSession&) = delete;
  DialogSession& operator=(const DialogSession&) = delete;
  // True once the helper has ended; *answer then holds its answer.
  bool Poll(DialogAnswer* answer);

 private:
  DialogSession() = default;
  DialogRequest m_request;
  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_eof = false;
  std::string m_output;
};
