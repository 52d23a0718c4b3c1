// Whole-or-nothing file writes through a short temporary name.
#include "platform/os/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace os {

namespace {

// Writes a file under a random temporary name in the target's folder, then renames it into place.
// Begin holds its own descriptor of that folder, and creation, rename and removal all go through
// it, so they stay in one folder even if its path changes meanwhile. Calls run Begin or BeginPath,
// Write as often as needed, then Commit; every other ending goes through Discard, which the
// destructor also calls.
constexpr char kTempPrefix[] = ".vdk";
// Names tried before giving up: a clash needs another writer with the same
// 32 random bits in the same folder, so a handful is plenty.
constexpr int kTempAttempts = 16;

std::atomic<uint32_t> g_counter{0};

uint32_t NextTempNumber() {
  uint32_t random = 0;
  // Without waiting, getrandom can fail early after system start; the process number then stands
  // in.
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint32_t>(getpid()) * 2654435761u;
  }
  // The multiplier is odd, so the products differ until the 32-bit counter wraps, and names made
  // from the same fallback value still differ.
  return random ^ (g_counter.fetch_add(1) * 0x9E3779B9u);
}

}  // namespace

bool AtomicFile_IsTempName(const char* name) {
  if (name == nullptr || std::strlen(name) != kAtomicTempNameBytes) return false;
  if (std::strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
  for (const char* p = name + sizeof kTempPrefix - 1; *p != '\0'; ++p) {
    // Capitals are refused because %08x writes small letters: .vdk0012abcd passes, .vdk0012ABCD
    // does not.
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Begin(int dirFd, const char* leaf, mode_t mode) {
  Discard();
  if (leaf == nullptr || leaf[0] == '\0' || std::strchr(leaf, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  m_dir = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (m_dir < 0) return false;
  for (int attempt = 0; attempt < kTempAttempts && m_fd < 0; ++attempt) {
    std::snprintf(m_temp, sizeof m_temp, "%s%08x", kTempPrefix, NextTempNumber());
    // O_EXCL refuses a name that already exists, even as a link. Only that clash is worth another
    // number; other errors would repeat.
    m_fd = openat(m_dir, m_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (m_fd < 0 && errno != EEXIST) break;
  }
  if (m_fd < 0) {
    const int error = errno;
    close(m_dir);
    m_dir = -1;
    m_temp[0] = '\0';
    errno = error;
    return false;
  }
  m_leaf = leaf;
  m_failed = false;
  return true;
}

bool AtomicFile::BeginPath(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  // For example a.txt gives the folder ".", /a.txt gives "/" and /x/a.txt gives "/x".
  const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool begun = Begin(dir, slash == nullptr ? path : slash + 1, mode);
  close(dir);
  return begun;
}

bool AtomicFile::Write(const void* data, size_t size) {
  if (m_fd < 0 || m_failed) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(m_fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFile::Commit() {
  if (m_fd < 0) return false;
  // Closing comes before the rename because close can still report a failed write. The descriptor
  // is gone either way, so m_fd is reset at once.
  const int closed = close(m_fd);
  m_fd = -1;
  if (m_failed || closed != 0 || renameat(m_dir, m_temp, m_dir, m_leaf.c_str()) != 0) {
    Discard();
    return false;
  }
  // The temporary name is no longer ours after the rename; clearing it keeps Discard from
  // unlinking it.
  m_temp[0] = '\0';
  Discard();  // only the folder descriptor is left to close
  return true;
}

void AtomicFile::Discard() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  if (m_dir >= 0) {
    if (m_temp[0] != '\0') unlinkat(m_dir, m_temp, 0);
    close(m_dir);
  }
  m_dir = -1;
  m_temp[0] = '\0';
  m_leaf.clear();
  m_failed = false;
}

bool AtomicFile_WriteAt(int dirFd, const char* leaf, const void* data, size_t size) {
  AtomicFile file;
  return file.Begin(dirFd, leaf) && file.Write(data, size) && file.Commit();
}

bool AtomicFile_WritePath(const char* path, const void* data, size_t size) {
  AtomicFile file;
  return file.BeginPath(path) && file.Write(data, size) && file.Commit();
}

}  // namespace os
