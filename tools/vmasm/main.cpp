// vmasm FILE.vasm -o OUT: assembles a text file into a data file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "vmasm/vmasm.h"

// Reads the whole source into memory, assembles it into a DataFile, builds the image from that and
// writes it out. Each stage runs only if the one before succeeded. Exit code 2 means bad usage or
// unreadable input, 1 a failure later on.
int main(int argc, char** argv) {
  std::string input, output = "data.win";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else {
      input = arg;
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "usage: vmasm FILE.vasm [-o data.win]\n");
    return 2;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vmasm: cannot read %s\n", input.c_str());
    return 2;
  }
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  packer::DataFile file;
  const VmAsmResult result = VmAsm_Assemble(source, file);
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", input.c_str(), result.error.c_str());
    return 1;
  }
  const packer::PackResult packed = file.Build();
  if (!packed.Ok()) {
    std::fprintf(stderr, "%s: %s\n", input.c_str(), packed.error.c_str());
    return 1;
  }
  // Opened only after a successful build, so a source error leaves an existing output file
  // untouched.
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(packed.image.data()), static_cast<std::streamsize>(packed.image.size()));
  return out ? 0 : 1;
}
