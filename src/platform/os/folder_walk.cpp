// One-name-at-a-time folder walks that never follow a link.
#include "platform/os/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace os {

// Opens folders one name at a time, each relative to the descriptor of the one before, so that a
// link below the starting folder is refused and not followed. FolderWalk_OpenBelow splits the
// relative path, opens or makes the root, and passes the names to FolderWalk_Open. UniqueFd owns
// each descriptor on the way, and an invalid one signals failure.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

bool FolderWalk_Split(std::string_view relative, std::vector<std::string>* names) {
  names->clear();
  size_t at = 0;
  // Empty parts are dropped, so a//b/ gives a and b, and an empty path gives no names but still
  // succeeds.
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(at, end - at);
    if (name == "." || name == "..") return false;
    if (!name.empty()) names->emplace_back(name);
    at = end + 1;
  }
  return true;
}

UniqueFd FolderWalk_Open(int dirFd, const std::vector<std::string>& names, bool create) {
  // Works on a duplicate, so the caller keeps dirFd; with no names the duplicate itself is
  // returned.
  UniqueFd current(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : names) {
    if (!current.Valid()) break;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      errno = EINVAL;
      return UniqueFd();
    }
    // O_NOFOLLOW guards only the last part of a path, which is why each call gets a single name.
    int fd = openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // Made here, or by someone else in between: either way opened without following.
      if (mkdirat(current.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
      fd = openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    current.Reset(fd);
  }
  return current;
}

namespace {

// Makes the folder and its parents as the path names them (a trusted root:
// links in it are its owner's choice).
bool MakeRoot(const std::string& root) {
  struct stat st;
  if (stat(root.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The search starts before the last character to skip a trailing slash: /srv/data/ has its cut
  // at 4, so /srv is made first.
  const size_t cut = root.find_last_of('/', root.size() > 1 ? root.size() - 2 : 0);
  if (cut != std::string::npos && cut > 0 && !MakeRoot(root.substr(0, cut))) return false;
  return mkdir(root.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

UniqueFd FolderWalk_OpenBelow(const std::string& root, std::string_view relative, bool create) {
  std::vector<std::string> names;
  if (root.empty() || !FolderWalk_Split(relative, &names)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Links in the root's own path are followed here, unlike those in the names below it.
  UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid() && errno == ENOENT && create && MakeRoot(root)) {
    top.Reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!top.Valid()) return UniqueFd();
  if (names.empty()) return top;
  return FolderWalk_Open(top.Get(), names, create);
}

}  // namespace os
