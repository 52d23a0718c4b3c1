// A private X server (Xvfb) for the tests that need a real display. It is
// started once per test program, on first use, and stopped when the program
// exits: the window layer keeps SDL on the display it first opened, so every
// test of the program must share the one server.
#pragma once

#include <fcntl.h>
#include <poll.h>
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
  // The server picks a free display itself and writes its number to the
  // pipe once it accepts connections: test programs run side by side, and a
  // number chosen here could name another program's server.
  int ready[2];
  if (pipe(ready) != 0) return false;
  s_pid = fork();
  if (s_pid == 0) {
    close(ready[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(ready[1]);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
          (char*)nullptr);
    _exit(127);
  }
  close(ready[1]);
  if (s_pid < 0) {
    close(ready[0]);
    return false;
  }
  std::atexit([] {
    kill(s_pid, SIGTERM);
    waitpid(s_pid, nullptr, 0);
  });
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  while (poll(&wait, 1, 5000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty() || c != '\n') return false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  s_up = true;
  return s_up;
}
