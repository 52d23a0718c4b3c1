// EXTN: packages, files, functions and options, each record reached by offset.
#include "packer/extension_chunk.h"

namespace packer {

namespace {

// Writes the extension chunk as nested tables: packages, then each package's files and options,
// then each file's functions. Each level puts out a count and a row of offset placeholders with
// fresh labels, then the records, which bind those labels in the same order. Records can therefore
// vary in length without storing a size.
void TextOrNone(Emitter& e, const std::string& text) {
  if (text.empty()) {
    e.U32(0);
  } else {
    e.Text(text);
  }
}

void WriteFunction(Emitter& e, const ExtensionFunctionDesc& f) {
  e.Text(f.name);
  e.I32(f.id);
  e.I32(f.kind);
  e.I32(f.returnType);
  e.Text(f.externalName.empty() ? f.name : f.externalName);
  // An explicit argCount replaces only the stored number; the loop below still writes every type.
  // Two types without argCount store 2.
  e.I32(f.argCount.value_or(static_cast<int32_t>(f.argTypes.size())));
  for (int32_t type : f.argTypes) e.I32(type);
}

void WriteFile(Emitter& e, const ExtensionFileDesc& file) {
  std::vector<Label> functions;
  TextOrNone(e, file.fileName);
  TextOrNone(e, file.finalName);
  TextOrNone(e, file.initName);
  e.I32(file.kind);
  e.U32(static_cast<uint32_t>(file.functions.size()));
  for (size_t i = 0; i < file.functions.size(); ++i) {
    functions.push_back(e.NewLabel());
    e.Offset(functions.back());
  }
  for (size_t i = 0; i < file.functions.size(); ++i) {
    e.Bind(functions[i]);
    WriteFunction(e, file.functions[i]);
  }
}

void WritePackage(Emitter& e, const ExtensionPackageDesc& p) {
  Label fileList = e.NewLabel();
  Label optionList = e.NewLabel();
  TextOrNone(e, p.tag);
  TextOrNone(e, p.name);
  TextOrNone(e, p.version);
  TextOrNone(e, p.fourth);
  e.Offset(fileList);
  e.Offset(optionList);

  e.Bind(fileList);
  e.U32(static_cast<uint32_t>(p.files.size()));
  std::vector<Label> files;
  for (size_t i = 0; i < p.files.size(); ++i) {
    files.push_back(e.NewLabel());
    e.Offset(files.back());
  }
  for (size_t i = 0; i < p.files.size(); ++i) {
    e.Bind(files[i]);
    WriteFile(e, p.files[i]);
  }

  // The package head already refers to this label; the list's place is known only now that the
  // file records are out.
  e.Bind(optionList);
  e.U32(static_cast<uint32_t>(p.options.size()));
  std::vector<Label> options;
  for (size_t i = 0; i < p.options.size(); ++i) {
    options.push_back(e.NewLabel());
    e.Offset(options.back());
  }
  for (size_t i = 0; i < p.options.size(); ++i) {
    e.Bind(options[i]);
    e.Text(p.options[i].name);
    e.Text(Base64Encode(p.options[i].value));
    e.I32(p.options[i].type);
  }
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "Ma" gives 0x4D6100, indexes 19, 22
    // and 4, hence "TWE=". The uint8_t casts stop bytes above 127 from sign-extending.
    uint32_t chunk = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) chunk |= uint8_t(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

bool AddExtensionChunk(DataFile& file, const ExtensionChunkDesc& desc) {
  // Captures desc by value, so the callback does not depend on the caller's object staying alive.
  return file.AddCustomChunk("EXTN", [desc](Emitter& e) {
    std::vector<Label> packages(desc.packages.size());
    e.U32(static_cast<uint32_t>(desc.packages.size()));
    for (size_t i = 0; i < desc.packages.size(); ++i) {
      if (desc.packages[i]) {
        packages[i] = e.NewLabel();
        e.Offset(packages[i]);
      } else {
        // An empty slot still takes its word, so later packages keep their index.
        e.U32(0);
      }
    }
    for (size_t i = 0; i < desc.packages.size(); ++i) {
      if (!desc.packages[i]) continue;
      e.Bind(packages[i]);
      WritePackage(e, *desc.packages[i]);
    }
  });
}

}  // namespace packer
