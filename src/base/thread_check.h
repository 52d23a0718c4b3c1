// The main-thread check. Script-visible state belongs to the main thread; code
// that must run there calls Thread_CheckMain, which warns on the debug console
// when called from another thread and lets the caller go on.
#pragma once

// Marks the calling thread as the main thread (the program entry does this first).
void Thread_MarkMain();

// True on the main thread once it has been marked; false everywhere before.
bool Thread_IsMain();

// Writes "THREAD SAFETY ERROR, this code can only be executed on the main
// thread:\n<text>\n" to the debug console when called off the main thread.
void Thread_CheckMain(const char* text);
