// The Log window's command line.
#include "debug/overlay/overlay_console.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "base/console.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "drawing/asset_lookup.h"
#include "drawing/resource_builtins.h"

namespace {

// Both callbacks are null until DebugConsole_SetSources runs, and DebugConsole_BuildCandidates
// skips a null one.
DebugConsoleSources g_sources;

std::string Text(const RValue* v) {
  TextBuilder b;
  RValue_AppendText(v, &b);
  return b.data != nullptr ? std::string(b.data, size_t(b.length)) : std::string();
}

// Typed commands have no calling instance, so the global struct takes the place of both self and
// other.
CInstance* GlobalInstance() { return reinterpret_cast<CInstance*>(GC_GetGlobalStruct()); }

// The text of a thrown engine exception: its message and stack lines.
std::string ExceptionText(const QZVDKException& e) {
  std::string text = "ERROR : ";
  const RValue& v = e.value;
  // Scripts can throw any value, and one that is not a struct has no members to read, so only the
  // prefix is returned.
  if ((v.kind & kKindWordMask) != kValueStruct || v.obj == nullptr) return text + "\n";
  text += DebugConsole_ExceptionMessage(e);
  text += "\n";
  // Zeroed first, so that the free below is valid even when the lookup stores nothing.
  RValue stack{};
  if (Variable_GetValue(v.obj, Variable_SlotForName(0, "stacktrace"), INT32_MIN, &stack, false, false) &&
      (stack.kind & kKindWordMask) == kValueArray && stack.arr != nullptr) {
    for (int32_t i = 0; i < stack.arr->length; ++i) {
      const RValue& line = stack.arr->items[i];
      if ((line.kind & kKindWordMask) != kValueString) continue;
      text += RValue_GetStringOrEmpty(&line);
      text += "\n";
    }
  }
  RValue_Free(&stack);
  return text;
}

// One argument word as a value, tried in order: a quoted text, "global", an
// asset name, true/false, a number, else the word as text.
void WordValue(const std::string& word, RValue* out) {
  // Quotes force text where the later tests would choose something else: "12" in quotes stays the
  // text 12. A word that is just one quote gives an empty text.
  if (!word.empty() && word[0] == '"') {
    const std::string inner = word.size() >= 2 ? word.substr(1, word.size() - 2) : std::string();
    RValue_CreateString(out, inner.c_str());
    return;
  }
  if (word == "global") {
    RValue_SetObject(out, GC_GetGlobalStruct());
    return;
  }
  // Assets are tried before the literals, so an asset name wins over a number or true/false
  // spelled the same way.
  if (Asset_GetIndexRef(word.c_str(), out)) return;
  if (word == "true" || word == "false") {
    RValue_FromBool(out, word == "true");
    return;
  }
  double d = 0;
  if (String_ParseNumber(word.c_str(), &d)) {
    RValue_FromReal(out, d);
    return;
  }
  RValue_CreateString(out, word.c_str());
}

void AddUnique(std::vector<std::string>* list, const char* text) {
  if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(text);
}

// The sources take a plain function pointer, so what VisitCandidate needs travels through their
// void* context.
struct CandidateContext {
  const std::string* word;
  std::vector<std::string>* list;
  bool dataStrings;
};

void VisitCandidate(const char* text, void* context) {
  auto* c = static_cast<CandidateContext*>(context);
  // An empty word is contained in every name, so it filters nothing out.
  if (text == nullptr || std::strstr(text, c->word->c_str()) == nullptr) return;
  if (c->dataStrings) {
    // Data strings include ordinary prose, so those with a space, a line break or an @ are dropped
    // as unlikely names. The rest are added only if the list lacks them, functions and variables
    // included.
    if (std::strpbrk(text, " \r\n@") != nullptr) return;
    AddUnique(c->list, text);
    return;
  }
  c->list->push_back(text);
}

}  // namespace

std::string DebugConsole_ExceptionMessage(const QZVDKException& e) {
  const RValue& v = e.value;
  if ((v.kind & kKindWordMask) != kValueStruct || v.obj == nullptr) return std::string();
  std::string text;
  RValue member{};
  if (Variable_GetValue(v.obj, Variable_SlotForName(0, "message"), INT32_MIN, &member, false, false) &&
      (member.kind & kKindWordMask) == kValueString)
    text = RValue_GetStringOrEmpty(&member);
  RValue_Free(&member);
  return text;
}

std::vector<std::string> DebugConsole_SplitWords(const std::string& line) {
  std::vector<std::string> words;
  // Each round skips white space and then takes a run of other characters: "a  b " gives "a" and
  // "b". The unsigned char casts are required, since isspace is undefined for negative values.
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // After trailing white space the run is empty, and no word is added for it.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

void DebugConsole_Execute(const std::vector<std::string>& words, bool silent) {
  if (words.empty()) return;
  const std::string& command = words[0];
  int32_t id = -1;
  // Names resolve in a fixed order: built-in function, script, then built-in variable. A function
  // therefore hides a script of the same name.
  if (!Function_Find(command.c_str(), &id)) {
    const int32_t script = Script_FindIndexByName(command.c_str());
    // Scripts share one number range with built-in functions by an offset of 100000, so script 7
    // becomes 100007.
    id = script >= 0 ? 100000 + script : -1;
  }
  if (id < 0) {
    const int32_t slot = Variable_BuiltIn_Find(command.c_str());
    if (slot < 0) {
      // This prints even for a silent command.
      g_pDebugConsole->Output("ERROR : unknown command \"%s\"\n", command.c_str());
      return;
    }
    RValue value{};
    // A variable is only read here; further words on the line are ignored.
    Variable_BuiltIn_Get(GlobalInstance(), slot, INT32_MIN, &value);
    const std::string text = Text(&value);
    RValue_Free(&value);
    if (!silent) g_pDebugConsole->Output("%s\n", text.c_str());
    return;
  }
  std::vector<RValue> args(words.size());
  // Slot 0 takes the callee's id in place of the command word, so the argument count equals the
  // word count.
  RValue_FromReal(&args[0], double(id));
  for (size_t i = 1; i < words.size(); ++i) WordValue(words[i], &args[i]);
  RValue result{};
  std::string text;
  // Nothing thrown by the command leaves this function, so the result and the arguments are still
  // freed at the end.
  try {
    F_ScriptExecute(result, GlobalInstance(), GlobalInstance(), int(args.size()), args.data());
    text = Text(&result);
  } catch (const QZVDKException& e) {
    text = ExceptionText(e);
  } catch (...) {
    text = "ERROR : unhandled exception";
  }
  if (!silent) g_pDebugConsole->Output("%s\n", text.c_str());
  RValue_Free(&result);
  for (RValue& a : args) RValue_Free(&a);
}

void DebugConsole_SetSources(const DebugConsoleSources& sources) { g_sources = sources; }

bool DebugConsole_CompareCandidates(const std::string& word, const std::string& a, const std::string& b) {
  // For a name shorter than the word, compare uses what there is and reports a difference, so it
  // is no prefix match. With "draw", "draw_text" sorts before the shorter "my_draw".
  const bool pa = a.compare(0, word.size(), word) == 0, pb = b.compare(0, word.size(), word) == 0;
  if (pa != pb) return pa;
  if (a.size() != b.size()) return a.size() < b.size();
  return std::strcmp(a.c_str(), b.c_str()) < 0;
}

std::vector<std::string> DebugConsole_BuildCandidates(const std::string& word) {
  std::vector<std::string> list;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = g_BuiltinFunctions[i].name;
    // Skips names with an @ in first or second place. An empty name is tested first, so the
    // character past its terminator is not read.
    if (name == nullptr || name[0] == '@' || (name[0] != '\0' && name[1] == '@')) continue;
    if (std::strstr(name, word.c_str()) != nullptr) list.push_back(name);
  }
  for (int32_t i = 0; i < Variable_BuiltIn_Count(); ++i) {
    const char* name = Variable_BuiltIn_GetName(i);
    if (std::strstr(name, word.c_str()) != nullptr) list.push_back(name);
  }
  CandidateContext objects{&word, &list, false};
  if (g_sources.forEachObjectName != nullptr) g_sources.forEachObjectName(VisitCandidate, &objects);
  // Visited last, so the duplicate check sees every name gathered before.
  CandidateContext strings{&word, &list, true};
  if (g_sources.forEachDataString != nullptr) g_sources.forEachDataString(VisitCandidate, &strings);
  std::stable_sort(list.begin(), list.end(),
                   [&word](const std::string& a, const std::string& b) { return DebugConsole_CompareCandidates(word, a, b); });
  return list;
}

// With three entries and no position, repeated calls visit 2, 1, 0 and then 2 again. The returned
// pointer refers into the vector, so a later Add can invalidate it.
const std::string* DebugConsoleHistory::Up() {
  if (m_entries.empty()) return nullptr;
  const int n = int(m_entries.size());
  if (m_position < 0) m_position = n - 1;
  else m_position = m_position == 0 ? n - 1 : m_position - 1;
  return &m_entries[size_t(m_position)];
}

// With three entries and no position, repeated calls visit 2, 0 and 1.
const std::string* DebugConsoleHistory::Down() {
  if (m_entries.empty()) return nullptr;
  const int n = int(m_entries.size());
  if (m_position < 0) m_position = n - 1;
  else m_position = m_position == n - 1 ? 0 : m_position + 1;
  return &m_entries[size_t(m_position)];
}

// The cursor is a byte offset that must lie within the text: "draw sp" with cursor 7 gives "sp",
// and with cursor 5, just after the space, an empty string.
std::string DebugConsole_WordBefore(const char* text, int cursor) {
  int start = cursor;
  while (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) --start;
  return std::string(text + start, size_t(cursor - start));
}
