// Extension packages: the in-memory model of the EXTN chunk. A game may ship
// packages of native library files and script files that add functions,
// options and start/end hooks; the chunk describes them and this module keeps
// that description for the whole run (the package table of CExtensionPackage,
// CExtensionFile, CExtensionFunction and CExtensionOption), reads it
// (Extension_LoadChunk, called by the chunk dispatcher during the first pass,
// followed by Extension_LoadLibraries of extension_loader.h) and answers the
// lookups of the runner and the extension built-ins: packages and functions by
// name, function names by id, versions and options.
//
// Nothing here reports errors: names that are not found give -1, null or
// undefined. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rvalue.h"

// The maker's own package: it stays in the table, but none of its files is
// loaded or bound.
constexpr const char kExtensionMakerTag[] = "PellamGames";
// Argument types a function record may declare for 16 arguments at most.
constexpr int32_t kExtensionMaxArgs = 16;
// Function ids of extension functions: this base + the record id.
constexpr int32_t kExtensionIdBase = 500000;
// Declared types: 1 text, anything else a number (2 by default).
constexpr int32_t kExtensionTypeText = 1;
constexpr int32_t kExtensionTypeNumber = 2;

class CExtensionPackage;

class CExtensionFunction {
 public:
  std::string name;          // the function's name in the game
  std::string externalName;  // the export looked up in the library
  int32_t kind = 0;          // 12 hints the plain-name calling kind first
  int32_t id = 0;            // record id; scripts use 500000 + id
  int32_t argCount = -1;
  int32_t returnType = kExtensionTypeNumber;
  CExtensionPackage* package = nullptr;  // set when bound

  // Types of arguments 0..15; others are ignored on write and read as numbers.
  void SetArgType(int32_t index, int32_t type);
  int32_t GetArgType(int32_t index) const;

 private:
  int32_t m_argTypes[kExtensionMaxArgs] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
};

class CExtensionFile {
 public:
  std::string fileName;   // a library or script file name as the data file gives it
  int32_t kind = 0;       // 5: its functions are never called
  std::string initName;   // initialisation function, may be empty
  std::string finalName;  // finalisation function, may be empty

  // Resizes the function list: new slots get default functions, slots beyond
  // the count are destroyed; a negative count counts as 0.
  void SetFunctionCount(int32_t count);
  int32_t FunctionCount() const { return static_cast<int32_t>(m_functions.size()); }
  // Null outside 0..count-1.
  CExtensionFunction* GetFunction(int32_t index) const;
  void Clear();

 private:
  std::vector<std::unique_ptr<CExtensionFunction>> m_functions;
};

class CExtensionOption {
 public:
  std::string name;
  std::string value;  // base64 of the option's text
  int32_t type = 0;   // 0 bool, 1 number, 2 text
};

class CExtensionPackage {
 public:
  // A cleared package with the default tag "temp<n>".
  CExtensionPackage();

  std::string tag;       // "PellamGames" marks the maker's package
  std::string name;      // what extension_exists and the option built-ins look up
  std::string version;
  std::string fourth;    // stored, never read

  void SetFileCount(int32_t count);
  void SetOptionCount(int32_t count);
  int32_t FileCount() const { return static_cast<int32_t>(m_files.size()); }
  int32_t OptionCount() const { return static_cast<int32_t>(m_options.size()); }
  CExtensionFile* GetFile(int32_t index) const;
  CExtensionOption* GetOption(int32_t index) const;
  // Frees every text and element and sets the default tag.
  void Clear();

  // First function with the record id over files and functions; null none.
  CExtensionFunction* FindFunctionById(int32_t id) const;
  // First function whose external name, then name, equals the text.
  CExtensionFunction* FindFunctionByName(const char* text) const;
  CExtensionOption* FindOption(const char* optionName) const;
  bool IsMakerPackage() const { return tag == kExtensionMakerTag; }

 private:
  std::vector<std::unique_ptr<CExtensionFile>> m_files;
  std::vector<std::unique_ptr<CExtensionOption>> m_options;
};

// ---------------------------------------------------------------------------
// The package table
// ---------------------------------------------------------------------------

// Builds the package table from an EXTN body (offsets count from the start of
// the image). Out-of-image offsets and counts that do not fit are not read: the
// record keeps its defaults and the walk goes on.
void Extension_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint64_t imageSize);
// Empties the table (shutdown and tests).
void Extension_Clear();
// Slots of the table (some may be empty).
int32_t Extension_PackageCount();
CExtensionPackage* Extension_GetPackage(int32_t index);

// Index of the first package with exactly that name; -1 none.
int32_t Extension_FindPackage(const char* name);
// Record id of the first function whose external name or name equals the
// text, over all packages (the maker's too); -1 none.
int32_t Extension_FindFunction(const char* name);
// Name of the first function with the record id; empty when only empty names
// exist; null when no package has the id.
const char* Extension_GetFunctionName(int32_t id);

// Out-value lookups of the extension built-ins (undefined for a bad index).
void Extension_GetVersion(int32_t package, RValue* out);
void Extension_GetOptionCount(int32_t package, RValue* out);
void Extension_GetOptionNames(int32_t package, RValue* out);
// bool ("True" only), number (leading decimal) or text of the decoded option.
void Extension_GetOption(int32_t package, const char* option, RValue* out);
// A struct with one member per option.
void Extension_GetOptions(int32_t package, RValue* out);

// Decodes base64 text (stopping at the first character outside the alphabet
// or at '='); the decoded bytes.
std::string Extension_DecodeBase64(const char* text);
