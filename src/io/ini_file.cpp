// The INI parser, its writer and the ini_* built-ins.
#include "io/ini_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "io/load_save.h"

namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsComment(char c) { return c == '#' || c == ';'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The whole file from the save area (unless bundleOnly) or beside the data file.
bool ReadIniText(const std::string& name, bool bundleOnly, std::string* text) {
  int32_t size = 0;
  uint8_t* data = nullptr;
  if (!bundleOnly && LoadSave_SaveFileExists(name.c_str())) {
    data = LoadSave_ReadSaveFile(name.c_str(), &size);
  } else {
    data = LoadSave_ReadBundleFile(name.c_str(), &size);
  }
  if (data == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  MEM_FREE(data);
  return true;
}

// Whether a key written as `key=` reads back as the same key: the reader ends
// a key at its first '=', never lets one span lines, skips blanks and comment
// characters before it, trims them after it, and reads a '[' opening a line as
// a section header.
bool KeyReadsBack(const std::string& key) {
  if (key.find_first_of("=\r\n") != std::string::npos) return false;
  if (key.empty()) return true;
  const char first = key.front(), last = key.back();
  return !IsBlank(first) && !IsComment(first) && first != '[' && !IsBlank(last) && !IsComment(last);
}

// Whether a section written as `[name]` reads back under the same name: the
// header ends at the first ']' and never spans lines.
bool SectionReadsBack(const std::string& name) { return name.find_first_of("]\r\n") == std::string::npos; }

// A value as the reader gives it back unchanged: between double quotes as a
// rule, between single quotes when it holds a double quote, and in the
// escaped form (three double quotes) when it holds both quotes or a line end.
std::string QuotedValue(const std::string& value) {
  const bool lineEnd = value.find_first_of("\r\n") != std::string::npos;
  if (!lineEnd && value.find('"') == std::string::npos) return "\"" + value + "\"";
  if (!lineEnd && value.find('\'') == std::string::npos) return "'" + value + "'";
  std::string text = "\"\"\"";
  for (const char c : value) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '"': text += "\\q"; break;
      default: text.push_back(c); break;
    }
  }
  return text + "\"\"\"";
}

}  // namespace

IniFile::IniFile(const char* name, bool load, bool bundleOnly) {
  if (name != nullptr) {
    m_fileName = name;
    m_hasName = true;
  }
  if (load && m_hasName) m_haveText = ReadIniText(m_fileName, bundleOnly, &m_text);
  Parse();
}

IniFile::IniFile() = default;

void IniFile::LoadFromString(const char* text) {
  m_text = text != nullptr ? text : "";
  m_haveText = true;
  Parse();
}

void IniFile::SkipBlanks() {
  while (m_pos < m_text.size()) {
    const char c = m_text[m_pos];
    if (IsBlank(c)) {
      if (c == '\n') ++m_line;
      ++m_pos;
    } else if (IsComment(c)) {
      while (m_pos < m_text.size() && !IsLineEnd(m_text[m_pos])) ++m_pos;
    } else {
      break;
    }
  }
}

IniSection* IniFile::AddSection(const std::string& name, bool* reachable) {
  std::unique_ptr<IniSection> section = std::make_unique<IniSection>();
  section->name = name;
  section->id = m_nextSectionId++;
  IniSection* raw = section.get();
  *reachable = m_sections.find(name) == m_sections.end();
  if (*reachable) {
    m_sections.emplace(name, std::move(section));
  } else {
    m_unreachable.push_back(std::move(section));
  }
  return raw;
}

void IniFile::SkipLine() {
  while (m_pos < m_text.size() && !IsLineEnd(m_text[m_pos])) ++m_pos;
}

bool IniFile::ParseHeader() {
  // A header opens and closes on one line. A broken one is skipped with its
  // line; the keys under it belong to a section that cannot be named and are
  // dropped, never given to the section before.
  size_t close = m_pos + 1;
  while (close < m_text.size() && m_text[close] != ']' && !IsLineEnd(m_text[close])) ++close;
  if (close >= m_text.size() || m_text[close] != ']') {
    SkipLine();
    m_current = nullptr;
    return false;
  }
  bool reachable = false;
  m_current = AddSection(m_text.substr(m_pos + 1, close - m_pos - 1), &reachable);
  m_pos = close + 1;
  return true;
}

// Reads the escaped form at m_pos (just after its three opening quotes): up to
// the first bare '"', with \\, \n, \r and \q standing for '\', LF, CR and '"'.
std::string IniFile::ParseEscapedValue() {
  std::string v;
  while (m_pos < m_text.size() && m_text[m_pos] != '"' && !IsLineEnd(m_text[m_pos])) {
    char c = m_text[m_pos++];
    if (c == '\\' && m_pos < m_text.size() && !IsLineEnd(m_text[m_pos])) {
      const char e = m_text[m_pos++];
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 'q' ? '"' : e;
    }
    v.push_back(c);
  }
  SkipLine();
  return v;
}

bool IniFile::ParseEntry(std::string* key, std::string* value) {
  // The key's '=' must stand on its line: a line without one is skipped alone.
  size_t eq = m_pos;
  while (eq < m_text.size() && m_text[eq] != '=' && !IsLineEnd(m_text[eq])) ++eq;
  if (eq >= m_text.size() || m_text[eq] != '=') {
    SkipLine();
    return false;
  }
  std::string k = m_text.substr(m_pos, eq - m_pos);
  while (!k.empty() && (IsBlank(k.back()) || IsComment(k.back()))) k.pop_back();
  m_pos = eq + 1;
  const size_t valueSearch = m_pos;
  SkipBlanks();
  // A value must stand on the line of its '=': an empty value or a comment
  // alone drops the key.
  for (size_t i = valueSearch; i < m_pos; ++i) {
    if (IsLineEnd(m_text[i])) return false;
  }
  if (m_pos >= m_text.size()) return false;
  const char first = m_text[m_pos];
  std::string v;
  if (m_text.compare(m_pos, 3, "\"\"\"") == 0) {
    m_pos += 3;
    v = ParseEscapedValue();
  } else if (first == '"' || first == '\'') {
    size_t end = m_pos + 1;
    while (end < m_text.size() && m_text[end] != first && !IsLineEnd(m_text[end])) ++end;
    v = m_text.substr(m_pos + 1, end - m_pos - 1);
    m_pos = end;
    if (end < m_text.size() && m_text[end] == first) SkipLine();
  } else {
    size_t end = m_pos;
    while (end < m_text.size() && !IsComment(m_text[end]) && !IsLineEnd(m_text[end])) ++end;
    v = m_text.substr(m_pos, end - m_pos);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    m_pos = end;
  }
  *key = std::move(k);
  *value = std::move(v);
  return true;
}

void IniFile::StoreEntry(IniSection* section, std::string key, std::string value) {
  if (section->keys.count(key) != 0) return;  // the first occurrence wins
  IniEntry entry;
  entry.key = key;
  entry.value = std::move(value);
  entry.index = section->count++;
  section->keys.emplace(std::move(key), std::move(entry));
}

void IniFile::Parse() {
  if (!m_haveText && m_hasName) m_haveText = ReadIniText(m_fileName, false, &m_text);
  m_pos = 0;
  m_line = 0;
  m_current = nullptr;
  if (m_text.size() > 2 && static_cast<uint8_t>(m_text[0]) == 0xEF && static_cast<uint8_t>(m_text[1]) == 0xBB &&
      static_cast<uint8_t>(m_text[2]) == 0xBF) {
    m_pos = 3;
  }
  // Line by line; every step moves on by at least one character. Keys before
  // the first section header belong to no section and are dropped.
  for (;;) {
    SkipBlanks();
    if (m_pos >= m_text.size()) break;
    if (m_text[m_pos] == '[') {
      ParseHeader();
      continue;
    }
    std::string key;
    std::string value;
    if (ParseEntry(&key, &value) && m_current != nullptr) StoreEntry(m_current, std::move(key), std::move(value));
  }
  m_text.clear();
  m_text.shrink_to_fit();
  m_haveText = false;
  m_unreachable.clear();
  m_current = nullptr;
}

const IniSection* IniFile::FindSection(const char* section) const {
  if (section == nullptr) return nullptr;
  auto it = m_sections.find(section);
  return it != m_sections.end() ? it->second.get() : nullptr;
}

const IniEntry* IniFile::GetKeyValue(const char* section, const char* key) const {
  const IniSection* s = FindSection(section);
  if (s == nullptr || key == nullptr) return nullptr;
  auto it = s->keys.find(key);
  return it != s->keys.end() ? &it->second : nullptr;
}

bool IniFile::SetValue(const char* section, const char* key, const char* value) {
  m_dirty = true;
  if (section != nullptr && std::strcmp(section, "SYSTEM_COMMAND") == 0) {
    if (key != nullptr && value != nullptr && std::strcmp(key, "INI_FILE_FLUSH") == 0 &&
        std::strcmp(value, "NOW") == 0) {
      WriteText();
    }
    return true;
  }
  if (section == nullptr || key == nullptr) return false;
  // A key or section the file could not give back as written is refused like
  // a missing one: storing it would write a file that reads back differently.
  if (!SectionReadsBack(section) || !KeyReadsBack(key)) return false;
  auto it = m_sections.find(section);
  if (it == m_sections.end()) {
    std::unique_ptr<IniSection> s = std::make_unique<IniSection>();
    s->name = section;
    s->id = m_nextSectionId++;
    it = m_sections.emplace(section, std::move(s)).first;
  }
  IniSection* s = it->second.get();
  auto entry = s->keys.find(key);
  if (entry != s->keys.end()) {
    entry->second.value = value != nullptr ? value : "";
    return true;
  }
  StoreEntry(s, key, value != nullptr ? value : "");
  return true;
}

bool IniFile::DeleteKey(const char* section, const char* key) {
  auto it = section != nullptr ? m_sections.find(section) : m_sections.end();
  if (it == m_sections.end() || key == nullptr) return false;
  if (it->second->keys.erase(key) == 0) return false;
  m_dirty = true;
  return true;
}

bool IniFile::DeleteSection(const char* section) {
  if (section == nullptr || m_sections.erase(section) == 0) return false;
  m_dirty = true;
  return true;
}

std::string IniFile::WriteText() {
  std::vector<const IniSection*> sections;
  for (const auto& [name, section] : m_sections) sections.push_back(section.get());
  std::sort(sections.begin(), sections.end(), [](const IniSection* a, const IniSection* b) { return a->id < b->id; });
  std::string text;
  for (const IniSection* section : sections) {
    text += "[" + section->name + "]\r\n";
    std::vector<const IniEntry*> entries;
    for (const auto& [key, entry] : section->keys) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const IniEntry* a, const IniEntry* b) { return a->index < b->index; });
    for (const IniEntry* entry : entries) text += entry->key + "=" + QuotedValue(entry->value) + "\r\n";
  }
  if (m_dirty && m_hasName) {
    LoadSave_WriteSaveFile(m_fileName.c_str(), text.data(), static_cast<int64_t>(text.size()));
    m_dirty = false;
  }
  return text;
}

// ================================================================= built-ins

namespace {

std::unique_ptr<IniFile> g_ini;  // the scripts' one open INI

void CloseIni() {
  if (g_ini != nullptr) {
    g_ini->WriteText();
    g_ini.reset();
  }
}

void F_IniOpen(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  if (name == nullptr || name[0] == '\0') return;
  CloseIni();
  g_ini = std::make_unique<IniFile>(name, false, false);
}

void F_IniOpenFromString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  CloseIni();
  g_ini = std::make_unique<IniFile>();
  g_ini->LoadFromString(text);
}

void F_IniClose(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  std::string text;
  if (g_ini != nullptr) {
    text = g_ini->WriteText();
    g_ini.reset();
  }
  RValue_SetString(&result, text.c_str());
}

bool RequireIni(const char* message) {
  if (g_ini != nullptr) return true;
  Error_Raise("%s", message);
  return false;
}

void F_IniReadString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  const char* fallback = Arg_GetString(args, 2);
  if (!RequireIni("Trying to read from undefined INI file")) {
    RValue_SetString(&result, fallback);
    return;
  }
  const IniEntry* entry = g_ini->GetKeyValue(section, key);
  RValue_SetString(&result, entry != nullptr ? entry->value.c_str() : fallback);
}

void F_IniReadReal(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  const double fallback = Arg_GetReal(args, 2);
  RValue_SetReal(&result, fallback);
  if (!RequireIni("Trying to read from undefined INI file")) return;
  const IniEntry* entry = g_ini->GetKeyValue(section, key);
  if (entry != nullptr) RValue_SetReal(&result, std::atof(entry->value.c_str()));
}

void F_IniWriteString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  const char* value = Arg_GetString(args, 2);
  if (!RequireIni("Trying to write to undefined INI file")) return;
  g_ini->SetValue(section, key, value);
}

void F_IniWriteReal(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  char text[512];
  std::snprintf(text, sizeof text, "%f", Arg_GetReal(args, 2));
  if (!RequireIni("Trying to write to undefined INI file")) return;
  g_ini->SetValue(section, key, text);
}

void F_IniKeyExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  RValue_SetReal(&result, 0);
  if (!RequireIni("Trying to read from undefined INI file")) return;
  RValue_SetReal(&result, g_ini->GetKeyValue(section, key) != nullptr ? 1 : 0);
}

void F_IniSectionExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  RValue_SetReal(&result, 0);
  if (!RequireIni("Trying to read from undefined INI file")) return;
  RValue_SetReal(&result, g_ini->FindSection(section) != nullptr ? 1 : 0);
}

void F_IniKeyDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  const char* key = Arg_GetString(args, 1);
  if (!RequireIni("Trying to change undefined INI file")) return;
  g_ini->DeleteKey(section, key);
}

void F_IniSectionDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* section = Arg_GetString(args, 0);
  if (!RequireIni("Trying to change undefined INI file")) return;
  g_ini->DeleteSection(section);
}

}  // namespace

void Ini_RegisterBuiltins() {
  Function_Add("ini_open_from_string", F_IniOpenFromString, 1, 1);
  Function_Add("ini_open", F_IniOpen, 1, 1);
  Function_Add("ini_close", F_IniClose, 0, 1);
  Function_Add("ini_read_string", F_IniReadString, 3, 1);
  Function_Add("ini_read_real", F_IniReadReal, 3, 1);
  Function_Add("ini_write_string", F_IniWriteString, 3, 1);
  Function_Add("ini_write_real", F_IniWriteReal, 3, 1);
  Function_Add("ini_key_exists", F_IniKeyExists, 2, 1);
  Function_Add("ini_section_exists", F_IniSectionExists, 1, 1);
  Function_Add("ini_key_delete", F_IniKeyDelete, 2, 1);
  Function_Add("ini_section_delete", F_IniSectionDelete, 1, 1);
}

void Ini_Reset() { g_ini.reset(); }
