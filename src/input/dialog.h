// Message and input dialogs for scripts: the blocking built-ins that return the
// answer, and the asynchronous ones that return a request id at once and later
// deliver the answer as an asynchronous dialog event (subtype 63) whose
// async_load map holds it. Asynchronous dialogs wait in one queue and show one
// at a time, oldest first; the next shows once the previous one's event has
// been delivered. Answers come from dialog_backend.h.
//
// A chosen file joins the sandbox's read (open) or write (save) allow-list as
// exactly that path, so scripts may then use that one file wherever it lies.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define DIALOG_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

DIALOG_BUILTIN(F_ShowMessage);
DIALOG_BUILTIN(F_ShowQuestion);
DIALOG_BUILTIN(F_GetString);
DIALOG_BUILTIN(F_GetInteger);
DIALOG_BUILTIN(F_GetOpenFilename);
DIALOG_BUILTIN(F_GetOpenFilenameExt);
DIALOG_BUILTIN(F_GetSaveFilename);
DIALOG_BUILTIN(F_GetSaveFilenameExt);
DIALOG_BUILTIN(F_ShowError);
DIALOG_BUILTIN(F_ShowInfo);
DIALOG_BUILTIN(F_LoadInfo);
DIALOG_BUILTIN(F_ShowMessageAsync);
DIALOG_BUILTIN(F_ShowQuestionAsync);
DIALOG_BUILTIN(F_GetStringAsync);
DIALOG_BUILTIN(F_GetIntegerAsync);
DIALOG_BUILTIN(F_GetLoginAsync);

// The number a typed answer stands for: the leading decimal number of the text
// (sign, digits, fraction, exponent), 0 when it starts with none.
double Dialog_AnswerNumber(const char* text);

// Enters the dialog rows and the high-score rows in the built-in table (the
// interaction module's first rows).
void Dialog_RegisterBuiltins();

// Called around every blocking dialog, on the main thread: a tool that must
// keep answering while the game waits (the remote debugger) serves from its
// own thread in between.
struct DialogHooks {
  void (*beforeBlocking)() = nullptr;
  void (*afterBlocking)() = nullptr;
};
void Dialog_SetHooks(const DialogHooks& hooks);

// Stops a dialog still showing and forgets the queue (game end, tests). The
// request records themselves belong to the request list.
void Dialog_Reset();
