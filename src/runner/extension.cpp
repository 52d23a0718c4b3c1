// Extension package model, the EXTN chunk reader and the package lookups.
#include "runner/extension.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "base/base64.h"
#include "base/byte_reader.h"
#include "core/array.h"
#include "core/object.h"

namespace {

// Holds the extension packages read from the chunk and answers queries about them by scanning the
// table in stored order, so the first match wins. Extension_LoadChunk empties the table, then
// builds packages, files, functions and options at the same indexes they have in the chunk. A
// package slot can be null, while the lists inside a package are filled with default elements. The
// lookups hand out pointers into this table, which hold only until the next load or clear. Option
// values stay in base64 until Extension_GetOption decodes them.
std::vector<std::unique_ptr<CExtensionPackage>> g_packages;

// The default tag of a fresh package: "temp" and a number below 999, which
// only has to keep unnamed packages apart.
std::string DefaultTag() {
  // Static, so the generator is seeded once per process and later packages continue the same
  // sequence.
  static std::minstd_rand random(std::random_device{}());
  // The remainder lies in 0..998: a draw of 1998 gives "temp0". Two packages can draw the same
  // number.
  return "temp" + std::to_string(random() % 999);
}

// Growing moves the owning pointers, not the elements, so pointers to kept elements stay valid.
// Going from 3 to 5 keeps 0..2 and creates 3 and 4.
template <typename T>
void Resize(std::vector<std::unique_ptr<T>>& list, int32_t count) {
  // Without this, the cast below would turn -1 into a huge size and the resize would throw.
  if (count < 0) count = 0;
  list.resize(static_cast<size_t>(count));
  for (auto& slot : list) {
    if (!slot) slot = std::make_unique<T>();
  }
}

// The index check shared by all the getters. For the package table a null can also mean an empty
// slot inside the range.
template <typename T>
T* At(const std::vector<std::unique_ptr<T>>& list, int32_t index) {
  return index >= 0 && index < static_cast<int32_t>(list.size()) ? list[size_t(index)].get() : nullptr;
}

// A missing text becomes an empty string, because constructing std::string from a null pointer is
// undefined.
std::string Text(ByteReader& r, uint32_t offset) {
  const char* text = r.TextAt(offset);
  return text ? std::string(text) : std::string();
}

// The number at the start of a text: white space skipped, then the longest
// decimal floating-point prefix (sign, digits, fraction, exponent); 0 when
// there is none. Hex, "inf" and "nan" forms are not numbers here.
double LeadingDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  // The sign belongs to the number, so the start is marked before it is skipped.
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "-." is not.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is looked at through a second index and taken only when a digit follows. "2e3x"
    // gives 2000, but "2e+" leaves i at the 'e' and gives 2.
    size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (e < text.size() && text[e] >= '0' && text[e] <= '9') {
      i = e;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
  }
  // strtod sees only the accepted prefix. Given the whole text it would read "0x10" as 16, whereas
  // the prefix "0" gives 0.
  return std::strtod(text.substr(start, i - start).c_str(), nullptr);
}

}  // namespace

// ================================================================ model

void CExtensionFunction::SetArgType(int32_t index, int32_t type) {
  if (index >= 0 && index < kExtensionMaxArgs) m_argTypes[index] = type;
}

int32_t CExtensionFunction::GetArgType(int32_t index) const {
  return index >= 0 && index < kExtensionMaxArgs ? m_argTypes[index] : kExtensionTypeNumber;
}

void CExtensionFile::SetFunctionCount(int32_t count) { Resize(m_functions, count); }
CExtensionFunction* CExtensionFile::GetFunction(int32_t index) const { return At(m_functions, index); }
void CExtensionFile::Clear() {
  fileName.clear();
  initName.clear();
  finalName.clear();
  m_functions.clear();
}

CExtensionPackage::CExtensionPackage() { Clear(); }

void CExtensionPackage::SetFileCount(int32_t count) { Resize(m_files, count); }
void CExtensionPackage::SetOptionCount(int32_t count) { Resize(m_options, count); }
CExtensionFile* CExtensionPackage::GetFile(int32_t index) const { return At(m_files, index); }
CExtensionOption* CExtensionPackage::GetOption(int32_t index) const { return At(m_options, index); }

// Draws a new tag on each call, so a cleared package no longer counts as the maker's.
void CExtensionPackage::Clear() {
  tag = DefaultTag();
  name.clear();
  version.clear();
  fourth.clear();
  m_files.clear();
  m_options.clear();
}

// GetFunction needs no null check here: i stays below the count and Resize leaves no slot empty.
// Unfilled records carry id 0, so a search for 0 can return one of them.
CExtensionFunction* CExtensionPackage::FindFunctionById(int32_t id) const {
  for (const auto& file : m_files) {
    for (int32_t i = 0; i < file->FunctionCount(); ++i) {
      if (file->GetFunction(i)->id == id) return file->GetFunction(i);
    }
  }
  return nullptr;
}

// Both names of one function are tested before the next function, so an earlier function's plain
// name wins over a later one's external name.
CExtensionFunction* CExtensionPackage::FindFunctionByName(const char* text) const {
  if (text == nullptr) return nullptr;
  for (const auto& file : m_files) {
    for (int32_t i = 0; i < file->FunctionCount(); ++i) {
      CExtensionFunction* f = file->GetFunction(i);
      if (f->externalName == text || f->name == text) return f;
    }
  }
  return nullptr;
}

CExtensionOption* CExtensionPackage::FindOption(const char* optionName) const {
  // Comparing a std::string with a null pointer is undefined, so null has to be caught first.
  if (optionName == nullptr) return nullptr;
  for (const auto& option : m_options) {
    if (option->name == optionName) return option.get();
  }
  return nullptr;
}

// ================================================================ chunk

void Extension_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint64_t imageSize) {
  g_packages.clear();
  ByteReader chunk(body, size, image, imageSize);
  // Each table entry is one 32-bit offset, hence the element size of 4.
  uint32_t count = chunk.Count(4);
  // The new slots are null pointers. Code that walks the table must test each one.
  g_packages.resize(count);
  for (uint32_t p = 0; p < count; ++p) {
    uint32_t packageOffset = chunk.U32();
    // The slot stays null but keeps its index, so later packages are not shifted.
    if (packageOffset == 0) continue;
    auto package = std::make_unique<CExtensionPackage>();
    // The record is six 32-bit fields: four text offsets and two list offsets, 6 * 4 = 24 bytes.
    ByteReader rec = chunk.At(packageOffset, 24);
    // An unreadable record still gets a default package, unlike a zero offset, which leaves the
    // slot null.
    if (!rec.Ok()) {
      g_packages[p] = std::move(package);
      continue;
    }
    uint32_t tag = rec.U32(), name = rec.U32(), version = rec.U32(), fourth = rec.U32();
    uint32_t filesOffset = rec.U32(), optionsOffset = rec.U32();
    package->tag = Text(rec, tag);
    package->name = Text(rec, name);
    package->version = Text(rec, version);
    package->fourth = Text(rec, fourth);

    // Nested records are read through readers of their own, as the outer loop relies on chunk
    // staying in the list of package offsets.
    ByteReader files = chunk.At(filesOffset);
    uint32_t fileCount = filesOffset != 0 ? files.Count(4) : 0;
    package->SetFileCount(static_cast<int32_t>(fileCount));
    for (uint32_t f = 0; f < fileCount; ++f) {
      uint32_t fileOffset = files.U32();
      // The file slot keeps the default element that SetFileCount made.
      if (fileOffset == 0) continue;
      CExtensionFile* file = package->GetFile(static_cast<int32_t>(f));
      ByteReader fr = chunk.At(fileOffset);
      // The order of these reads is the record layout: the finalisation name comes before the
      // initialisation name.
      uint32_t fileName = fr.U32(), finalName = fr.U32(), initName = fr.U32();
      int32_t kind = fr.S32();
      // The count is the last fixed field, so fr now stands at the function offsets that the loop
      // below reads.
      uint32_t functionCount = fr.Count(4);
      // Tested before anything is assigned, so a cut-off record leaves the file wholly at its
      // defaults, without functions.
      if (!fr.Ok()) continue;
      file->fileName = Text(fr, fileName);
      file->finalName = Text(fr, finalName);
      file->initName = Text(fr, initName);
      file->kind = kind;
      file->SetFunctionCount(static_cast<int32_t>(functionCount));
      for (uint32_t n = 0; n < functionCount; ++n) {
        uint32_t functionOffset = fr.U32();
        // An empty function slot keeps a default record (no name, id 0).
        if (functionOffset == 0) continue;
        CExtensionFunction* function = file->GetFunction(static_cast<int32_t>(n));
        ByteReader nr = chunk.At(functionOffset);
        uint32_t fname = nr.U32();
        int32_t id = nr.S32(), fkind = nr.S32(), returnType = nr.S32();
        uint32_t external = nr.U32();
        int32_t argCount = nr.S32();
        // The same rule for functions: either all the fixed fields are stored or the record stays
        // default, with an argCount of -1.
        if (!nr.Ok()) continue;
        function->name = Text(nr, fname);
        function->id = id;
        function->kind = fkind;
        function->returnType = returnType;
        function->externalName = Text(nr, external);
        function->argCount = argCount;
        // argCount is kept as stored, and only the reading of types is bounded: 20 reads 16 types,
        // -1 reads none.
        uint32_t types = argCount > 0 ? static_cast<uint32_t>(argCount) : 0;
        for (uint32_t a = 0; a < types && a < uint32_t(kExtensionMaxArgs); ++a) {
          int32_t type = nr.S32();
          // Types read so far are kept; the rest stay at 2, a number.
          if (!nr.Ok()) break;
          function->SetArgType(static_cast<int32_t>(a), type);
        }
      }
    }

    ByteReader options = chunk.At(optionsOffset);
    uint32_t optionCount = optionsOffset != 0 ? options.Count(4) : 0;
    package->SetOptionCount(static_cast<int32_t>(optionCount));
    for (uint32_t o = 0; o < optionCount; ++o) {
      uint32_t optionOffset = options.U32();
      if (optionOffset == 0) continue;
      // An option record is three 32-bit fields, 12 bytes.
      ByteReader orr = chunk.At(optionOffset, 12);
      uint32_t oname = orr.U32(), value = orr.U32();
      int32_t type = orr.S32();
      if (!orr.Ok()) continue;
      CExtensionOption* option = package->GetOption(static_cast<int32_t>(o));
      option->name = Text(orr, oname);
      option->value = Text(orr, value);
      option->type = type;
    }
    g_packages[p] = std::move(package);
  }
}

void Extension_Clear() { g_packages.clear(); }
int32_t Extension_PackageCount() { return static_cast<int32_t>(g_packages.size()); }
CExtensionPackage* Extension_GetPackage(int32_t index) { return At(g_packages, index); }

// ================================================================ lookups

int32_t Extension_FindPackage(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < g_packages.size(); ++i) {
    if (g_packages[i] && g_packages[i]->name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// The id comes back without the script base: a record with id 7 gives 7, which scripts use as
// 500007.
int32_t Extension_FindFunction(const char* name) {
  if (name == nullptr) return -1;
  for (const auto& package : g_packages) {
    if (!package) continue;
    for (int32_t f = 0; f < package->FileCount(); ++f) {
      CExtensionFile* file = package->GetFile(f);
      for (int32_t n = 0; n < file->FunctionCount(); ++n) {
        CExtensionFunction* function = file->GetFunction(n);
        if (function->externalName == name || function->name == name) return function->id;
      }
    }
  }
  return -1;
}

// Prefers a non-empty name across packages. If the first package has id 7 without a name and the
// second has it as "foo", the result is "foo". Only the first match inside each package is
// considered.
const char* Extension_GetFunctionName(int32_t id) {
  const char* found = nullptr;
  for (const auto& package : g_packages) {
    if (!package) continue;
    CExtensionFunction* function = package->FindFunctionById(id);
    if (function == nullptr) continue;
    // Points into the function's own string, so it must not be kept across a reload of the table.
    found = function->name.c_str();
    if (!function->name.empty()) return found;
  }
  return found;
}

void Extension_GetVersion(int32_t index, RValue* out) {
  CExtensionPackage* package = Extension_GetPackage(index);
  if (package == nullptr) return RValue_SetUndefined(out);
  RValue_SetString(out, package->version.c_str());
}

void Extension_GetOptionCount(int32_t index, RValue* out) {
  CExtensionPackage* package = Extension_GetPackage(index);
  if (package == nullptr) return RValue_SetUndefined(out);
  RValue_SetReal(out, package->OptionCount());
}

void Extension_GetOptionNames(int32_t index, RValue* out) {
  CExtensionPackage* package = Extension_GetPackage(index);
  if (package == nullptr) return RValue_SetUndefined(out);
  RValue array{};
  array.arr = Array_Create();
  array.kind = kValueArray;
  // Element i holds the name of option i; running downwards changes only the order of writing.
  for (int32_t i = package->OptionCount() - 1; i >= 0; --i) {
    if (RValue* slot = Array_GetElementForWrite(&array, i)) RValue_SetString(slot, package->GetOption(i)->name.c_str());
  }
  // The old value is released only once the array is complete. The plain copy then hands the array
  // over to out, so the local must not be freed.
  RValue_Free(out);
  *out = array;
}

std::string Extension_DecodeBase64(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Three bytes for every four characters, and room for a partial last group.
  const size_t room = std::strlen(text) / 4 * 3 + 3;
  // The decoder writes straight into the string's storage, so the string needs its full size
  // beforehand. "QUJD" gets 4 / 4 * 3 + 3 = 6 bytes.
  out.resize(room);
  const int64_t written =
      Base64_DecodeTo(text, reinterpret_cast<uint8_t*>(out.data()), static_cast<int64_t>(room), false);
  // Cuts the string to the bytes really decoded, 3 for "QUJD"; a zero or negative result gives an
  // empty string.
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

// A bad index, a null name and an unknown name all end as a null option, and so as undefined.
void Extension_GetOption(int32_t index, const char* optionName, RValue* out) {
  CExtensionPackage* package = Extension_GetPackage(index);
  CExtensionOption* option = package ? package->FindOption(optionName) : nullptr;
  if (option == nullptr) return RValue_SetUndefined(out);
  // The type decides how the decoded text is read. "VHJ1ZQ==" decodes to "True", which is true for
  // type 0, while "true" would be false.
  std::string decoded = Extension_DecodeBase64(option->value.c_str());
  switch (option->type) {
    case 0:
      RValue_SetBool(out, decoded == "True");
      break;
    case 1:
      // Trailing text is ignored, so "12px" gives 12.
      RValue_SetReal(out, LeadingDecimal(decoded));
      break;
    case 2:
      RValue_SetString(out, decoded.c_str());
      break;
    default:
      RValue_SetUndefined(out);
      break;
  }
}

void Extension_GetOptions(int32_t index, RValue* out) {
  CExtensionPackage* package = Extension_GetPackage(index);
  if (package == nullptr) return RValue_SetUndefined(out);
  RValue object{};
  RValue_NewStruct(&object);
  Struct_InitGeneric(&object);
  for (int32_t i = 0; i < package->OptionCount(); ++i) {
    const std::string& name = package->GetOption(i)->name;
    RValue value{};
    value.kind = kValueUndefined;
    // Looks the value up by name again, so options that share a name all get the first one's
    // value.
    Extension_GetOption(index, name.c_str(), &value);
    object.obj->AddRValue(name.c_str(), &value);
    // The temporary is this loop's own and is released on each pass, after the struct has received
    // the value.
    RValue_Free(&value);
  }
  RValue_Free(out);
  *out = object;
}
