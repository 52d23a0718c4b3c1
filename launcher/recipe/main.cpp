// launcher_data OUTPUT: writes the launcher's data file.
#include <cstdio>
#include <fstream>
#include <string>

#include "launcher/recipe/launcher_data.h"

// Builds the launcher's data file in memory and writes it to the path given as the one argument. A
// refused chunk or a failed pack ends with 1 before the output is opened, so an existing file
// stays untouched.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launcher_data OUTPUT\n");
    return 2;
  }
  packer::DataFile file;
  std::string error;
  if (!LauncherData_Build(&file, &error)) {
    std::fprintf(stderr, "launcher_data: %s\n", error.c_str());
    return 1;
  }
  const packer::PackResult packed = file.Build();
  if (!packed.Ok()) {
    std::fprintf(stderr, "launcher_data: %s\n", packed.error.c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(packed.image.data()), static_cast<std::streamsize>(packed.image.size()));
  return out ? 0 : 1;
}
