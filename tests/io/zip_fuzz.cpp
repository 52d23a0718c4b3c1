// Feeds arbitrary bytes to zip unpacking as an archive: whatever the archive
// says, nothing may appear outside the destination folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/zip.h"

namespace {

struct Folders {
  std::string root;
  Folders() {
    char pattern[] = "/tmp/vdk_zip_fuzz.XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/inside/dest");
    Zip_SetLimits(1 << 20, 4 << 20);  // keep each run small
  }
  ~Folders() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folders folders;
  const std::string archive = folders.root + "/in.zip";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const std::string dest = folders.root + "/inside/dest";
  Zip_Unzip(archive.c_str(), dest.c_str());
  // Only the archive, the folder "inside" and what lies under dest may exist.
  for (const auto& entry : std::filesystem::directory_iterator(folders.root)) {
    const std::string name = entry.path().filename();
    if (name != "in.zip" && name != "inside") std::abort();
  }
  for (const auto& entry : std::filesystem::directory_iterator(folders.root + "/inside")) {
    if (entry.path().filename() != "dest") std::abort();
  }
  for (auto it = std::filesystem::recursive_directory_iterator(dest); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) std::abort();
  }
  std::filesystem::remove_all(dest);
  std::filesystem::create_directories(dest);
  return 0;
}
