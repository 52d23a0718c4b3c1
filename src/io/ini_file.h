// INI files: a text of [sections] holding key=value entries, read into ordered
// maps, changed in memory and written back whole. The ini_* built-ins give
// scripts one open INI file at a time; the runner reads the optional
// "options.ini" beside the data file with the same parser.
//
// Reading goes through the sandbox (the save area's copy first, then the
// bundle's); writing always goes through the write rules, so a changed INI ends
// up in the save area. Lookups are exact and case-sensitive. The first
// occurrence of a key in a section wins; a repeated section header's keys are
// lost. A line without '=' is skipped alone; a header that does not close on
// its line is skipped, and the keys under it are lost. Values are written so that the reader returns them
// unchanged: between double quotes, between single quotes when they hold a
// double quote, and when they hold both quotes or a line end in an escaped
// form opened and closed by three double quotes (\\ \n \r \q inside).
// Sections go in creation order, keys in the order they were added, lines end
// in CR LF. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct IniEntry {
  std::string key;
  std::string value;
  int32_t index = 0;  // the order it was added within its section
};

struct IniSection {
  std::string name;
  int32_t count = 0;  // keys ever added: numbers the next one
  int32_t id = 0;     // creation number within the file
  std::map<std::string, IniEntry> keys;
};

class IniFile {
 public:
  // A file of that name. With load the text is read now: from the save area
  // when it holds the file and bundleOnly is false, else from beside the data
  // file. Without load the parse reads it the same way (save area first).
  IniFile(const char* name, bool load, bool bundleOnly);
  // An INI made from a text; it has no file and is never written.
  IniFile();
  void LoadFromString(const char* text);

  const IniEntry* GetKeyValue(const char* section, const char* key) const;
  const IniSection* FindSection(const char* section) const;
  const std::map<std::string, std::unique_ptr<IniSection>>& Sections() const { return m_sections; }
  // False, storing nothing, for a null section or key, and for one the text
  // could not give back as written: a section holding ']' or a line end; a
  // key holding '=' or a line end, or opening with a blank, a comment
  // character or '[', or ending in a blank or a comment character.
  bool SetValue(const char* section, const char* key, const char* value);
  bool DeleteKey(const char* section, const char* key);
  bool DeleteSection(const char* section);
  // The whole text; the file is written back first when it is dirty and named.
  std::string WriteText();

  bool Dirty() const { return m_dirty; }
  const std::string* FileName() const { return m_hasName ? &m_fileName : nullptr; }

 private:
  void Parse();
  void SkipBlanks();
  void SkipLine();
  bool ParseHeader();
  bool ParseEntry(std::string* key, std::string* value);
  std::string ParseEscapedValue();
  IniSection* AddSection(const std::string& name, bool* reachable);
  void StoreEntry(IniSection* section, std::string key, std::string value);

  std::string m_fileName;
  bool m_hasName = false;
  std::string m_text;  // the text being parsed; emptied when parsing ends
  bool m_haveText = false;
  size_t m_pos = 0;
  int32_t m_line = 0;
  bool m_dirty = false;
  int32_t m_nextSectionId = 0;
  std::map<std::string, std::unique_ptr<IniSection>> m_sections;
  // Sections whose name was taken already: they receive their keys while the
  // parse runs and are dropped with the file.
  std::vector<std::unique_ptr<IniSection>> m_unreachable;
  IniSection* m_current = nullptr;
};

// Registers the ini_* built-ins.
void Ini_RegisterBuiltins();
// Closes the script's INI without writing it (game end, tests).
void Ini_Reset();
