// The file sandbox: path normalising, the read and write rules, the allow-lists
// and the whole-file operations.
#include "io/load_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/console.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "corelib/buffer_table.h"
#include "io/directory.h"
#include "platform/os/atomic_file.h"

namespace {

FileAllowEntry* g_readList = nullptr;
FileAllowEntry* g_writeList = nullptr;
bool g_sandboxOff = false;
bool (*g_jobHook)(void (*job)(void*), void* data) = nullptr;

std::string CurrentDirectory() {
  std::string cwd = Directory_GetCurrentUtf8();
  return cwd.empty() ? "/" : cwd;
}

// Copies a resolved path into the caller's area; a path that does not fit is
// refused rather than cut.
bool CopyOut(char* out, size_t size, const std::string& path) {
  if (out == nullptr || size == 0) return false;
  if (path.size() + 1 > size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

void Empty(char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

// The rest of path after a root prefix, without a leading separator.
std::string RestAfter(const std::string& path, const std::string& root) {
  size_t n = root.size();
  if (n > 0 && root.back() == '/') --n;
  std::string rest = path.substr(std::min(n, path.size()));
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// Next code point of UTF-8 text (bytes of a broken sequence stand for themselves).
uint32_t NextCodePoint(const unsigned char*& p) {
  const unsigned char b = *p++;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  uint32_t c = extra == 3 ? (b & 7) : extra == 2 ? (b & 0x0F) : extra == 1 ? (b & 0x1F) : b;
  while (extra-- > 0 && (*p & 0xC0) == 0x80) c = (c << 6) | (*p++ & 0x3F);
  return c;
}

uint32_t LowerCodePoint(uint32_t c) { return c < 0x80 ? static_cast<uint32_t>(std::tolower(static_cast<int>(c))) : c; }

bool EqualsNoCase(const char* a, const char* b) {
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
  while (*pa != 0 && *pb != 0) {
    if (LowerCodePoint(NextCodePoint(pa)) != LowerCodePoint(NextCodePoint(pb))) return false;
  }
  return *pa == 0 && *pb == 0;
}

}  // namespace

// ================================================================ allow-lists

FileAllowEntry*& FileAllowList_Read() { return g_readList; }
FileAllowEntry*& FileAllowList_Write() { return g_writeList; }

const char* FileAllowList_Add(FileAllowEntry*& list, const char* path, bool isDirectory) {
  if (path == nullptr) return nullptr;
  const size_t length = std::strlen(path);
  char* copy = new char[length + 1];
  std::memcpy(copy, path, length + 1);
  list = new FileAllowEntry{list, copy, isDirectory};
  return copy;
}

bool FileAllowList_MatchPrefix(const FileAllowEntry* list, const char* path) {
  if (path == nullptr) return false;
  for (const FileAllowEntry* e = list; e != nullptr; e = e->next) {
    if (e->isDirectory && Path_HasPrefix(path, e->path)) return true;
  }
  return false;
}

bool FileAllowList_Contains(const FileAllowEntry* list, const char* path) {
  if (path == nullptr) return false;
  for (const FileAllowEntry* e = list; e != nullptr; e = e->next) {
    if (e->isDirectory ? Path_HasPrefix(path, e->path) : EqualsNoCase(path, e->path)) return true;
  }
  return false;
}

void FileAllowList_Clear() {
  for (FileAllowEntry** list : {&g_readList, &g_writeList}) {
    while (*list != nullptr) {
      FileAllowEntry* e = *list;
      *list = e->next;
      delete[] e->path;
      delete e;
    }
  }
}

// ====================================================================== roots

void LoadSave_SetSandboxOff(bool off) { g_sandboxOff = off; }
bool LoadSave_SandboxOff() { return g_sandboxOff; }

std::string LoadSave_BundleDirectory() {
  const std::string& working = Folder_State().workingDirectory;
  std::string bundle;
  if (working.empty() || !Path_Normalise(CurrentDirectory(), working.c_str(), &bundle)) return WithSlash(CurrentDirectory());
  return WithSlash(bundle);
}

std::string LoadSave_SaveArea() {
  std::string area = GetSavePrePend();
  std::string normal;
  if (area.empty() || !Path_Normalise("", area.c_str(), &normal)) return std::string();
  return WithSlash(normal);
}

bool Path_Normalise(const std::string& base, const char* name, std::string* out) {
  if (name == nullptr) return false;
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "C:" and the like name another file system's drive: no place here.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::string joined;
  if (!text.empty() && text[0] == '/') {
    joined = text;
  } else {
    if (base.empty() || base[0] != '/') return false;
    joined = base + "/" + text;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // never above "/"
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) result = "/";
  // A name that ends in a separator keeps it: it names a folder.
  if (result != "/" && !text.empty() && text.back() == '/') result += "/";
  *out = std::move(result);
  return true;
}

bool Path_HasPrefix(const std::string& path, const std::string& prefix) {
  std::string p = prefix;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  if (p == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, p.size(), p) != 0) return false;
  return path.size() == p.size() || path[p.size()] == '/';
}

// ================================================================= resolution

int32_t LoadSave_ResolveBundlePath(char* out, size_t size, const char* name) {
  Empty(out, size);
  if (name == nullptr) return -1;
  const std::string cwd = CurrentDirectory();
  std::string full;
  if (name[0] == '\0' || !Path_Normalise(cwd, name, &full)) return 0;  // refused: the empty path
  const std::string bundle = LoadSave_BundleDirectory();
  const std::string& working = Folder_State().workingDirectory;
  std::string workingFull;
  const bool haveWorking = !working.empty() && Path_Normalise(cwd, working.c_str(), &workingFull);
  std::string resolved;
  if (Path_HasPrefix(full, cwd)) {
    resolved = Path_HasPrefix(full, bundle) ? full : bundle + RestAfter(full, cwd);
  } else if (haveWorking && Path_HasPrefix(full, workingFull)) {
    resolved = bundle + RestAfter(full, workingFull);
  } else if (g_sandboxOff || FileAllowList_Contains(g_readList, full.c_str())) {
    resolved = full;
  } else {
    return 0;
  }
  if (!CopyOut(out, size, resolved)) return -1;
  return 0;
}

int32_t LoadSave_ResolveSavePath(char* out, size_t size, const char* name) {
  Empty(out, size);
  if (name == nullptr || name[0] == '\0') return -1;
  const std::string area = LoadSave_SaveArea();
  std::string full;
  if (!Path_Normalise(area, name, &full)) {
    g_pDebugConsole->Output("Error! not allowing file operation with filename '%s'.\n", name);
    return -1;
  }
  const bool allowed = FileAllowList_Contains(g_writeList, full.c_str());
  std::string resolved;
  bool redirected = false;
  if (!g_sandboxOff) {
    const std::string cwd = CurrentDirectory();
    const std::string& working = Folder_State().workingDirectory;
    std::string workingFull;
    const bool haveWorking = !working.empty() && Path_Normalise(cwd, working.c_str(), &workingFull);
    // The save area is tested first: it may itself lie below the current folder
    // (a game started from the home folder), and a save-area path must map to itself.
    if (!area.empty() && Path_HasPrefix(full, area)) {
      resolved = full;
      redirected = true;
    } else if (!area.empty() && Path_HasPrefix(full, cwd)) {
      resolved = area + RestAfter(full, cwd);
      redirected = true;
    } else if (!area.empty() && haveWorking && Path_HasPrefix(full, workingFull)) {
      resolved = area + RestAfter(full, workingFull);
      redirected = true;
    }
    if (redirected && allowed) {
      g_pDebugConsole->Output("Warning! Save location - redirected to: '%s'\n", resolved.c_str());
    }
  }
  if (!redirected) {
    if (!g_sandboxOff && !allowed) {
      g_pDebugConsole->Output("Error! not allowing file operation with filename '%s'.\n", full.c_str());
      return -1;
    }
    resolved = full;
  }
  if (!CopyOut(out, size, resolved)) return -1;
  return 0;
}

// ================================================================= places

bool LoadSave_OpenPlace(const char* path, bool createFolders, LoadSavePlace* place) {
  place->folder.Reset();
  place->leaf.clear();
  place->confined = false;
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  std::string p = path[0] == '/' ? std::string(path) : CurrentDirectory() + "/" + path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.find_last_of('/');
  place->leaf = p.substr(cut + 1);
  if (place->leaf.empty()) {
    errno = EINVAL;  // "/" itself
    return false;
  }
  // The deepest sandbox root strictly above the path.
  std::string root;
  for (std::string candidate : {LoadSave_SaveArea(), LoadSave_BundleDirectory()}) {
    while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    if (candidate.size() <= 1 || p.size() <= candidate.size() || !Path_HasPrefix(p, candidate)) continue;
    if (candidate.size() > root.size()) root = std::move(candidate);
  }
  if (!root.empty()) {
    if (place->leaf == "." || place->leaf == "..") {
      errno = EINVAL;
      return false;
    }
    const std::string between = cut > root.size() ? p.substr(root.size() + 1, cut - root.size() - 1) : std::string();
    place->folder = os::FolderWalk_OpenBelow(root, between, createFolders);
    place->confined = true;
  } else {
    place->folder = os::FolderWalk_OpenBelow(cut == 0 ? std::string("/") : p.substr(0, cut), "", createFolders);
  }
  return place->folder.Valid();
}

namespace {

// Opens the place's name only when it is a plain file. The open itself never
// waits: a named pipe with no writer (or one with no reader, for writing)
// would hold the caller forever, and a device or pipe read to its end never
// ends. Those are refused once open; a plain file gets its blocking mode back.
int OpenPlainFile(const LoadSavePlace& place, int flags, int mode = 0666) {
  if (!place.folder.Valid()) return -1;
  const int fd = openat(place.folder.Get(), place.leaf.c_str(),
                        flags | O_CLOEXEC | O_NONBLOCK | (place.confined ? O_NOFOLLOW : 0), mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    errno = error;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A path ending in a separator names a folder: it never stands for the file
// of its last name (as the place alone would take it).
bool NamesAFolder(const char* path) {
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  return length > 0 && path[length - 1] == '/';
}

}  // namespace

int LoadSave_OpenPath(const char* path, int flags, int mode) {
  LoadSavePlace place;
  if (NamesAFolder(path)) {
    errno = EISDIR;
    return -1;
  }
  if (!LoadSave_OpenPlace(path, (flags & O_CREAT) != 0, &place)) return -1;
  return OpenPlainFile(place, flags, mode);
}

os::UniqueFd LoadSave_OpenFolder(const char* path, bool create) {
  LoadSavePlace place;
  if (!LoadSave_OpenPlace(path, create, &place)) return os::UniqueFd();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place.confined ? O_NOFOLLOW : 0);
  int fd = openat(place.folder.Get(), place.leaf.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(place.folder.Get(), place.leaf.c_str(), 0777) == 0 || errno == EEXIST) {
      fd = openat(place.folder.Get(), place.leaf.c_str(), flags);
    }
  }
  return os::UniqueFd(fd);
}

// ============================================================== write places

namespace {

// True when the write allow-list names exactly this path as a file (a file the
// user chose in a save dialog, or an extension's writable file).
bool AllowedAsFile(const std::string& path) {
  for (const FileAllowEntry* e = g_writeList; e != nullptr; e = e->next) {
    if (!e->isDirectory && EqualsNoCase(path.c_str(), e->path)) return true;
  }
  return false;
}

}  // namespace

bool LoadSave_OpenWritePlace(const char* path, LoadSavePlace* place) {
  place->folder.Reset();
  place->leaf.clear();
  place->confined = false;
  if (path == nullptr || path[0] == '\0' || NamesAFolder(path)) {
    errno = path == nullptr || path[0] == '\0' ? EINVAL : EISDIR;
    return false;
  }
  std::string full;
  if (!Path_Normalise(path[0] == '/' ? std::string() : CurrentDirectory(), path, &full) || full == "/") {
    errno = EINVAL;
    return false;
  }
  const size_t cut = full.find_last_of('/');
  const std::string folder = cut == 0 ? std::string("/") : full.substr(0, cut);
  // The temporary file is made in the target's folder, so that folder must be
  // one the write rules grant. A root itself (the save area, an allowed
  // folder) has its folder outside what was granted, and is a folder anyway.
  const std::string area = LoadSave_SaveArea();
  const bool granted = g_sandboxOff || (!area.empty() && Path_HasPrefix(folder, area)) ||
                       FileAllowList_MatchPrefix(g_writeList, folder.c_str()) || AllowedAsFile(full);
  if (!granted) {
    errno = EACCES;
    return false;
  }
  if (!LoadSave_OpenPlace(full.c_str(), true, place)) return false;
  // A folder at the target can never be replaced by the file: refuse now,
  // before a copy or a download fills a temporary file in vain.
  struct stat st;
  if (fstatat(place->folder.Get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    place->folder.Reset();
    place->leaf.clear();
    errno = EISDIR;
    return false;
  }
  return true;
}

// ======================================================== whole-file operations

bool LoadSave_FileExists(const char* path) {
  LoadSavePlace place;
  if (path == nullptr || NamesAFolder(path) || !LoadSave_OpenPlace(path, false, &place)) return false;
  struct stat st;
  if (fstatat(place.folder.Get(), place.leaf.c_str(), &st, place.confined ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return false;
  }
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool LoadSave_BundleFileExists(const char* name) {
  char path[kLoadSavePathBytes];
  LoadSave_ResolveBundlePath(path, sizeof path, name);
  return LoadSave_FileExists(path);
}

bool LoadSave_SaveFileExists(const char* name) {
  char path[kLoadSavePathBytes];
  if (LoadSave_ResolveSavePath(path, sizeof path, name) != 0) return false;
  return LoadSave_FileExists(path);
}

namespace {

// Reads an open file to its end into a MEM_ALLOC block with a zero after the
// data; closes the descriptor. Null for a folder, a read error or 2 GB or more
// (the size is reported as an int32: larger files are refused, not cut).
uint8_t* ReadWholeDescriptor(int descriptor, int32_t* size) {
  os::UniqueFd fd(descriptor);
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  std::string bytes;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size >= INT32_MAX) return nullptr;
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char piece[32768];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) >= static_cast<size_t>(INT32_MAX)) return nullptr;
    bytes.append(piece, static_cast<size_t>(n));
  }
  uint8_t* block = static_cast<uint8_t*>(MEM_ALLOC(bytes.size() + 1, false));
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  block[bytes.size()] = 0;
  if (size != nullptr) *size = static_cast<int32_t>(bytes.size());
  return block;
}

}  // namespace

uint8_t* LoadSave_ReadWholeFile(const char* path, int32_t* size) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return ReadWholeDescriptor(LoadSave_OpenPath(path, O_RDONLY), size);
}

uint8_t* LoadSave_ReadBundleFile(const char* name, int32_t* size) {
  char path[kLoadSavePathBytes];
  LoadSave_ResolveBundlePath(path, sizeof path, name);
  return LoadSave_ReadWholeFile(path, size);
}

uint8_t* LoadSave_ReadSaveFile(const char* name, int32_t* size) {
  char path[kLoadSavePathBytes];
  if (LoadSave_ResolveSavePath(path, sizeof path, name) != 0) return nullptr;
  return LoadSave_ReadWholeFile(path, size);
}

namespace {

// The place is opened on the main thread (the roots are main-thread state);
// the worker only opens the name in it and reads.
struct AsyncReadJob {
  LoadSavePlace place;
  LoadSaveReadCallback callback;
  void* user;
};

void RunAsyncRead(void* data) {
  AsyncReadJob* job = static_cast<AsyncReadJob*>(data);
  int32_t size = 0;
  uint8_t* block = ReadWholeDescriptor(OpenPlainFile(job->place, O_RDONLY), &size);
  job->callback(block, block != nullptr ? size : 0, job->user);
  delete job;
}

}  // namespace

void LoadSave_SetJobHook(bool (*submit)(void (*job)(void*), void* data)) { g_jobHook = submit; }

bool LoadSave_ReadBundleFileAsync(const char* name, LoadSaveReadCallback callback, void* user) {
  if (name == nullptr || callback == nullptr) return false;
  char path[kLoadSavePathBytes];
  LoadSave_ResolveBundlePath(path, sizeof path, name);
  AsyncReadJob* job = new AsyncReadJob{LoadSavePlace(), callback, user};
  if (path[0] != '\0') LoadSave_OpenPlace(path, false, &job->place);  // a failure reads as a missing file
  if (g_jobHook != nullptr) {
    if (g_jobHook(RunAsyncRead, job)) return true;
    delete job;
    return false;
  }
  std::thread(RunAsyncRead, job).detach();
  return true;
}

bool LoadSave_WriteSaveFile(const char* name, const void* data, int64_t length) {
  char path[kLoadSavePathBytes];
  if (LoadSave_ResolveSavePath(path, sizeof path, name) != 0 || path[0] == '\0' || length < 0) return false;
  if (static_cast<uint64_t>(length) > SIZE_MAX || (data == nullptr && length > 0)) return false;
  LoadSavePlace place;
  if (!LoadSave_OpenWritePlace(path, &place)) return false;
  // Whole or untouched: a reader never sees half a file and a failed write
  // leaves the previous one.
  return os::AtomicFile_WriteAt(place.folder.Get(), place.leaf.c_str(), data, static_cast<size_t>(length));
}

bool LoadSave_DeleteSaveFile(const char* name) {
  char path[kLoadSavePathBytes];
  if (LoadSave_ResolveSavePath(path, sizeof path, name) != 0 || path[0] == '\0' || NamesAFolder(path)) return false;
  LoadSavePlace place;
  if (!LoadSave_OpenPlace(path, false, &place)) return false;
  return unlinkat(place.folder.Get(), place.leaf.c_str(), 0) == 0;  // removes a link itself, never its target
}

FILE* LoadSave_fopenUTF8(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || path[0] == '\0') return nullptr;
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  const int fd = LoadSave_OpenPath(path, flags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) ::close(fd);
  return f;
}

void LoadSave_CreateParentDirs(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  LoadSavePlace place;
  LoadSave_OpenPlace(path, true, &place);
}

void LoadSave_InstallBufferHooks() {
  BufferFileHooks hooks;
  hooks.writeSaveFile = LoadSave_WriteSaveFile;
  hooks.saveFileExists = LoadSave_SaveFileExists;
  hooks.bundleFileExists = LoadSave_BundleFileExists;
  hooks.readSaveFile = [](const char* name, int64_t* size) {
    int32_t n = 0;
    uint8_t* block = LoadSave_ReadSaveFile(name, &n);
    *size = n;
    return block;
  };
  hooks.readBundleFile = [](const char* name, int64_t* size) {
    int32_t n = 0;
    uint8_t* block = LoadSave_ReadBundleFile(name, &n);
    *size = n;
    return block;
  };
  Buffer_SetFileHooks(hooks);
}
