// Writing a file whole or not at all: the bytes go to a temporary file in the
// target's own folder and are renamed over the target only when every byte
// was written and the file closed cleanly. A reader never sees half a file,
// and a write that fails half way (disk full, a file-size limit) leaves the
// previous file as it was. Every writer of user data (saves, copies,
// downloads, unpacked archives, INI files, frames) goes through here.
//
// The temporary name is short and fixed in length (kAtomicTempNameBytes), so
// any name the file system accepts as a target can be written, up to its
// 255-byte limit. The rename replaces a link at the target name itself, never
// what it points at. Any thread; one object per file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace os {

// Length of a temporary name: "." , "vdk", and 8 hexadecimal digits.
constexpr size_t kAtomicTempNameBytes = 12;

// True for a name this module uses for its temporary files (listings skip them).
bool AtomicFile_IsTempName(const char* name);

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // an uncommitted file is removed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Starts a file that Commit will name leaf in the folder dirFd (the
  // descriptor is duplicated). mode is given to the new file under the umask.
  // False (errno set) when no temporary file could be made.
  bool Begin(int dirFd, const char* leaf, mode_t mode = 0666);
  // The same in the folder part of a path, opened as given.
  bool BeginPath(const char* path, mode_t mode = 0666);
  // Appends bytes; false once any write failed (later writes do nothing).
  bool Write(const void* data, size_t size);
  // The temporary file's descriptor (for fchmod and the like), -1 when not begun.
  int Fd() const { return m_fd; }
  // Closes the file and renames it over the target; false (the temporary file
  // removed, the target untouched) when a write, the close or the rename failed.
  bool Commit();
  // Removes the temporary file.
  void Discard();

 private:
  int m_dir = -1;
  int m_fd = -1;
  bool m_failed = false;
  std::string m_leaf;
  char m_temp[kAtomicTempNameBytes + 1] = {};
};

// One-call forms.
bool AtomicFile_WriteAt(int dirFd, const char* leaf, const void* data, size_t size);
bool AtomicFile_WritePath(const char* path, const void* data, size_t size);

}  // namespace os
