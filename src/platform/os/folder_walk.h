// Walking below a trusted folder one name at a time without ever following a
// symbolic link. The file sandbox opens everything under the save area and the
// bundle through here, so a link planted inside them (by a script, an archive
// or another program) can never lead a read, a write or a delete outside.
//
// Every step is an openat of one name with O_NOFOLLOW | O_DIRECTORY, so a
// link anywhere on the way fails the walk (ELOOP or ENOTDIR) instead of being
// entered; "." and ".." names are refused outright. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// Owns one descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Gives the descriptor away; the object is empty afterwards.
  int Release();
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Splits a relative path at '/' into its names, dropping empty ones. False
// when a name is "." or "..", which a walk never takes.
bool FolderWalk_Split(std::string_view relative, std::vector<std::string>* names);

// Opens the folder reached from dirFd by the names, one openat each, never
// following a link; with create, missing folders are made (mode 0777 under
// the umask) on the way. An empty list gives a duplicate of dirFd. Empty (and
// errno set) when a name is missing, a link, or not a folder.
UniqueFd FolderWalk_Open(int dirFd, const std::vector<std::string>& names, bool create);

// The same from a trusted root folder given by path (opened as given, links in
// the root's own path included) and a relative path below it. With create the
// root itself is made when missing.
UniqueFd FolderWalk_OpenBelow(const std::string& root, std::string_view relative, bool create);

}  // namespace os
