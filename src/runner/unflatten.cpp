// '@' file unflattening.
#include "runner/unflatten.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/console.h"

namespace {

// Moves without ever replacing an existing target.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean the flag itself is unsupported here. Others, such as EEXIST for a taken
  // target, are final, and errno stays set for the caller's message.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Filesystems without the no-replace rename: a hard link fails on an
  // existing target just the same.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  // The old name goes only once the new one exists, so the content has a name at every moment.
  unlink(from.c_str());
  return true;
}

bool SplitName(const std::string& name, std::vector<std::string>* parts) {
  std::string part;
  for (char c : name) {
    if (c == '@') {
      parts->push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts->push_back(part);
  for (const std::string& p : *parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  return true;
}

// Makes the folder, or accepts it when it is already a real folder.
bool EnsureFolder(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link to a folder fails S_ISDIR and is refused.
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int Runner_UnflattenFiles(const std::string& folder) {
  // An empty folder stays empty instead of becoming "/", so the paths built from it stay relative
  // to the working folder.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  DIR* dir = opendir(base.empty() ? "." : base.c_str());
  if (dir == nullptr) return 0;
  // Names are gathered before anything moves, because moving files and making folders changes the
  // directory that readdir is walking.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find('@') == std::string::npos || name[0] == '.') continue;  // hidden files stay
    names.push_back(name);
  }
  closedir(dir);

  int moved = 0;
  for (const std::string& name : names) {
    const std::string from = base + name;
    struct stat st{};
    // Folders, links, devices and read-only files are left alone.
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) continue;
    std::vector<std::string> parts;
    if (!SplitName(name, &parts)) {
      g_pDebugConsole->Output("Not unflattening \"%s\": empty or relative folder name\n", name.c_str());
      continue;
    }
    std::string path = base;
    bool ok = true;
    for (size_t i = 0; i + 1 < parts.size() && ok; ++i) {
      path += parts[i];
      ok = EnsureFolder(path);
      path += "/";
    }
    if (!ok) {
      g_pDebugConsole->Output("Not unflattening \"%s\": %s is not a folder\n", name.c_str(), path.c_str());
      continue;
    }
    path += parts.back();
    if (!MoveNoReplace(from, path)) {
      g_pDebugConsole->Output("Not unflattening \"%s\": cannot move to %s (error %d)\n", name.c_str(),
                              path.c_str(), errno);
      continue;
    }
    ++moved;
  }
  return moved;
}
