// Test support: the local host doubles (tools/hosts) run as child processes on
// loopback, and the throw-away certificate authority they share.
//
// A HostProcess starts a host with its arguments, reads its first line
// ("listening PORT") to learn the port, and kills the host when it goes out of
// scope. TestCertificates() makes one authority and server certificate per test
// process (in a temporary folder, removed when the process exits) and answers
// where they are.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "support/build_paths.h"

extern char** environ;

namespace testhosts {

inline std::string SourceDir() { return ENGINE_SOURCE_DIR; }

struct Certificates {
  std::string folder;
  std::string ca() const { return folder + "/ca.pem"; }
  std::string cert() const { return folder + "/server.pem"; }
  std::string key() const { return folder + "/server.key"; }
  bool ok = false;
};

// Removes the authority's folder (its private keys among it) at exit, only in
// the process that made it: a forked child exiting must not take it away.
struct CertificateFolderRemover {
  std::string folder;
  pid_t owner = 0;
  ~CertificateFolderRemover() {
    std::error_code ignored;
    if (!folder.empty() && owner == getpid()) std::filesystem::remove_all(folder, ignored);
  }
};

inline const Certificates& TestCertificates() {
  static CertificateFolderRemover remover;
  static Certificates certs = [] {
    Certificates c;
    char pattern[] = "/tmp/morvath-test-ca-XXXXXX";
    if (!mkdtemp(pattern)) return c;
    c.folder = pattern;
    remover.folder = c.folder;
    remover.owner = getpid();
    std::string command = "bash '" + SourceDir() + "/tools/hosts/make_ca.sh' '" + c.folder + "'";
    c.ok = std::system(command.c_str()) == 0;
    return c;
  }();
  return certs;
}

class HostProcess {
 public:
  // argv[0] is the program (a path); the child's stdout is read for its port.
  explicit HostProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (m_pid > 0) {
      FILE* f = fdopen(out[0], "r");
      char line[128] = {};
      if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "listening %d", &m_port);
      if (f) {
        fclose(f);
      } else {
        close(out[0]);
      }
    } else {
      close(out[0]);
    }
  }
  ~HostProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status;
      waitpid(m_pid, &status, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The port the host listens on; 0 when it did not start.
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// The secure game host with the test certificates and extra options.
inline std::vector<std::string> GameHostArgs(std::vector<std::string> extra = {}) {
  const Certificates& c = TestCertificates();
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tools/hosts/game_host.py",
                                   "--cert", c.cert(), "--key", c.key()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The file host serving `root` over HTTPS with the test certificates.
inline std::vector<std::string> FileHostArgs(const std::string& root, std::vector<std::string> extra = {}) {
  const Certificates& c = TestCertificates();
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tools/hosts/file_host.py",
                                   "--root", root, "--cert", c.cert(), "--key", c.key()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace testhosts
