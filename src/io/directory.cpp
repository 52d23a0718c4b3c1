// Directory support, and the run's temporary and cache folders.
#include "io/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <optional>

#include "base/console.h"
#include "core/runner_state.h"
#include "io/load_save.h"
#include "platform/os/os.h"

namespace {

// Longest folder path made here, terminator excluded; longer ones are refused.
constexpr size_t kFolderPathMax = 259;

std::optional<std::string> g_tempFolder;
std::optional<std::string> g_cacheFolder;

// The game's name as one folder name.
std::string GameName() {
  std::string name = GameHeader_Values().projectName;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name == "." || name == "..") name = "_";
  return name;
}

// The shared temporary folder: $TMPDIR when absolute, else /tmp.
std::string SystemTempFolder() {
  std::optional<std::string> tmp = os::GetEnv("TMPDIR");
  std::string base = tmp && !tmp->empty() && (*tmp)[0] == '/' ? *tmp : "/tmp";
  if (base.back() != '/') base.push_back('/');
  return base;
}

// A folder in a shared place is ours only when it is a real directory (not a
// link), owned by this user, and closed to everyone else.
bool IsPrivateFolder(std::string path) {
  // A trailing separator would make lstat look through a link.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

void AllowFolder(const std::string& folder) {
  FileAllowList_Add(FileAllowList_Read(), folder.c_str(), true);
  FileAllowList_Add(FileAllowList_Write(), folder.c_str(), true);
}

// Deletes the entries of an open directory and then the directory itself, by
// descriptor, so that a link swapped in mid-walk is never followed.
bool DeleteTreeAt(int parentFd, const char* name) {
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = DeleteTreeAt(fd, entry->d_name);
    } else {
      ok = unlinkat(fd, entry->d_name, 0) == 0;  // a link goes, its target stays
    }
  }
  closedir(dir);
  return ok && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// Deepest folder chain walked up from a sandbox root; far past any real path.
constexpr int kMaxFolderDepth = 4096;

// True when the folder `target` describes is `root` itself or one of the
// folders that hold it: destroying it would take the whole root with it.
bool IsRootOrAbove(const struct stat& target, const std::string& root) {
  if (root.empty()) return false;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; fd >= 0 && depth < kMaxFolderDepth; ++depth) {
    struct stat st;
    if (fstat(fd, &st) != 0) break;
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      close(fd);
      return true;
    }
    const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat upSt;
    // The system's root is its own parent: the walk ends there.
    const bool top = up < 0 || fstat(up, &upSt) != 0 || (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino);
    close(fd);
    fd = up;
    if (top) break;
  }
  if (fd >= 0) close(fd);
  return false;
}

// True for a place that must not be taken away or replaced. "." and ".."
// name a folder by its relation to another one, never a folder of its own.
// Nor may a name reach the save area or the bundle, or a folder holding either,
// by whatever spelling ("." of the save area, its full path): those are where
// the game's files live, not folders it made.
bool IsProtectedFolder(const LoadSavePlace& place) {
  if (place.leaf == "." || place.leaf == "..") return true;
  struct stat target;
  if (fstatat(place.folder.Get(), place.leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(target.st_mode) &&
         (IsRootOrAbove(target, LoadSave_SaveArea()) || IsRootOrAbove(target, LoadSave_BundleDirectory()));
}

}  // namespace

bool Directory_CreateOne(const char* path) { return path != nullptr && mkdir(path, 0777) == 0; }

bool LoadSave_DirectoryExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return LoadSave_OpenFolder(path, false).Valid();
}

bool Directory_Create(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // Made through the sandbox's places, so no link below its roots is entered.
  if (LoadSave_OpenFolder(path, true).Valid()) return true;
  g_pReleaseConsole->Output("Error creating directory %s (error code %u)\n", path, static_cast<unsigned>(errno));
  return false;
}

bool Directory_DeleteTree(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  LoadSavePlace place;
  if (!LoadSave_OpenPlace(path, false, &place)) return false;
  if (IsProtectedFolder(place)) return false;
  // The named folder itself must not be a link either.
  return DeleteTreeAt(place.folder.Get(), place.leaf.c_str());
}

int File_Rename(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return -1;
  // A new name ending in a separator names a folder, never a file to make.
  const size_t newLength = std::strlen(newPath);
  if (newLength > 0 && newPath[newLength - 1] == '/') {
    errno = EISDIR;
    return -1;
  }
  LoadSavePlace from;
  LoadSavePlace to;
  if (!LoadSave_OpenPlace(oldPath, false, &from) || !LoadSave_OpenPlace(newPath, false, &to)) return -1;
  // The save area and the bundle (or a folder holding them) never move, and
  // never get a folder moved over them.
  if (IsProtectedFolder(from) || IsProtectedFolder(to)) {
    errno = EACCES;
    return -1;
  }
  // renameat moves a link itself and replaces a link at the new name: neither is followed.
  return renameat(from.folder.Get(), from.leaf.c_str(), to.folder.Get(), to.leaf.c_str());
}

std::string File_GetExtension(const char* name) {
  if (name == nullptr) return std::string();
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? std::string(dot) : std::string();
}

std::string File_GetName(const char* name) {
  if (name == nullptr) return std::string();
  const char* slash = std::strrchr(name, '/');
  const char* back = std::strrchr(name, '\\');
  const char* last = slash > back ? slash : back;
  return last != nullptr ? std::string(last + 1) : std::string(name);
}

std::string File_GetDrive(const char*) { return std::string(); }  // no drives on this system

std::string Directory_GetCurrentUtf8() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

int Text_CompareNoCase(const char* a, const char* b, size_t count) { return strncasecmp(a, b, count); }

void TempDirectory_Create() {
  if (g_tempFolder) return;
  const std::string base = SystemTempFolder();
  std::string name = GameName();
  if (name.empty()) name = "Vandrel";
  long long counter = static_cast<long long>(std::time(nullptr));
  for (int attempt = 0; attempt < 1000; ++attempt, ++counter) {
    const std::string folder = base + name + "." + std::to_string(counter) + "/";
    if (folder.size() > kFolderPathMax) {
      g_pReleaseConsole->Output("Unable to create temporary directory - buffer too short for GetTempPath() path\n");
      return;
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // someone else's: never reused
      g_pReleaseConsole->Output("Unable to create temporary directory %s (%u)\n", folder.c_str(),
                                static_cast<unsigned>(errno));
      return;
    }
    if (!IsPrivateFolder(folder)) {
      g_pReleaseConsole->Output("Unable to create temporary directory %s (%u)\n", folder.c_str(), 0u);
      return;
    }
    g_tempFolder = folder;
    Folder_State().tempFolder = folder;
    AllowFolder(folder);
    return;
  }
}

const char* TempDirectory_Get() { return g_tempFolder ? g_tempFolder->c_str() : nullptr; }

void TempDirectory_Delete() {
  if (!g_tempFolder) return;
  Directory_DeleteTree(g_tempFolder->c_str());
}

const char* CacheDirectory_Get() {
  if (g_cacheFolder) return g_cacheFolder->c_str();
  const std::string name = GameName();
  if (name.empty()) return nullptr;
  std::string folder;
  bool shared = false;
  std::optional<std::string> xdg = os::GetEnv("XDG_CACHE_HOME");
  std::optional<std::string> home = os::GetEnv("HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    folder = *xdg + "/" + name + "/";
  } else if (home && !home->empty() && (*home)[0] == '/') {
    folder = *home + "/.cache/" + name + "/";
  } else {
    // No home of our own: a folder in the shared temporary area, tagged with the
    // user id and accepted only when it is ours and private.
    folder = SystemTempFolder() + name + "-" + std::to_string(geteuid()) + "/";
    shared = true;
  }
  if (folder.size() > kFolderPathMax) {
    g_pReleaseConsole->Output("Unable to create cache directory - buffer too short for GetTempPath() path\n");
    return nullptr;
  }
  if (shared) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      g_pReleaseConsole->Output("Unable to create cache directory %s (%u)\n", folder.c_str(),
                                static_cast<unsigned>(errno));
      return nullptr;
    }
    if (!IsPrivateFolder(folder)) {
      g_pReleaseConsole->Output("Unable to create cache directory %s (%u)\n", folder.c_str(), 0u);
      return nullptr;
    }
  } else if (!Directory_Create(folder.c_str())) {
    g_pReleaseConsole->Output("Unable to create cache directory %s (%u)\n", folder.c_str(),
                              static_cast<unsigned>(errno));
    return nullptr;
  }
  g_cacheFolder = folder;
  Folder_State().cacheFolder = folder;
  AllowFolder(folder);
  return g_cacheFolder->c_str();
}

void Directory_ResetFolders() {
  g_tempFolder.reset();
  g_cacheFolder.reset();
  Folder_State().tempFolder.reset();
  Folder_State().cacheFolder.reset();
}
