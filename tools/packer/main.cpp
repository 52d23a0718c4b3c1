// packer: writes a data file from a description file.
//   packer DESCRIPTION OUTPUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "packer/description.h"

// Reads the whole description into memory, parses it into a DataFile, builds the image and writes
// it out. Each stage runs once the one before has succeeded. The exit code is 2 for a wrong
// argument count, 1 for a failed stage and 0 on success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: packer DESCRIPTION OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "packer: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = argv[1];
  const size_t slash = path.rfind('/');
  // The slash stays in the folder: "data/game.txt" gives "data/", and a bare file name gives an
  // empty string.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

  packer::DataFile file;
  std::string error;
  if (!packer::Description_Parse(text, folder, &file, &error)) {
    std::fprintf(stderr, "packer: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const packer::PackResult result = file.Build();
  if (!result.Ok()) {
    std::fprintf(stderr, "packer: %s\n", result.error.c_str());
    return 1;
  }
  // Opening truncates the output, so it waits until parsing and building have succeeded.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.image.data()), static_cast<std::streamsize>(result.image.size()));
  if (!out) {
    std::fprintf(stderr, "packer: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
