// A private X server (Xvfb) for the tests that need a real display. It is
// started once per test program, on first use, and stopped when the program
// exits: the window layer keeps SDL on the display it first opened, so every
// test of the program must share the one server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Whether Xvfb is installed at all (tests skip without it).
inline bool PrivateXServer_Installed() { return access("/usr/bin/Xvfb", X_OK) == 0; }

// Starts the server (once) and points DISPLAY at it; false when it did not
// come up.
inline bool PrivateXServer_Start() {
  static pid_t s_pid = -1;
  static bool s_up = false;
  if (s_pid > 0) return s_up;
  const int number = 90 + getpid() % 100;
  const std::string name = ":" + std::to_string(number);
  s_pid = fork();
  if (s_pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", (char*)nullptr);
    _exit(127);
  }
  if (s_pid < 0) return false;
  std::atexit([] {
    kill(s_pid, SIGTERM);
    waitpid(s_pid, nullptr, 0);
  });
  setenv("DISPLAY", name.c_str(), 1);
  // Up once its socket answers; the server writes it last.
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  for (int i = 0; i < 50 && !s_up; ++i) {
    usleep(100000);
    s_up = access(socket.c_str(), F_OK) == 0 && waitpid(s_pid, nullptr, WNOHANG) == 0;
  }
  return s_up;
}
