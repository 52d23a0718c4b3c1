// The Log window's command line: splitting a typed line into words, running
// the first word as a built-in function, script or built-in variable with the
// others as arguments, completion candidates from the engine's names, and the
// command history. Results print on the debug console (and so into the log).
// Main thread only.
#pragma once

#include <string>
#include <vector>

// Splits at white space (the C library's isspace); quotes do not group.
class QZVDKException;
// The "message" member of a thrown engine exception ("" when it has none).
std::string DebugConsole_ExceptionMessage(const QZVDKException& e);

std::vector<std::string> DebugConsole_SplitWords(const std::string& line);

// Runs one command; unless silent, prints the result (or the error) as a line.
void DebugConsole_Execute(const std::vector<std::string>& words, bool silent);

// Names the candidates are taken from besides the built-in functions and
// variables: the object names and the data file's strings (installed by the
// runner's wiring; null: none).
struct DebugConsoleSources {
  void (*forEachObjectName)(void (*visit)(const char* name, void* context), void* context) = nullptr;
  void (*forEachDataString)(void (*visit)(const char* text, void* context), void* context) = nullptr;
};
void DebugConsole_SetSources(const DebugConsoleSources& sources);

// Every name containing `word`, those starting with it first, shorter before
// longer, then byte order.
std::vector<std::string> DebugConsole_BuildCandidates(const std::string& word);
bool DebugConsole_CompareCandidates(const std::string& word, const std::string& a, const std::string& b);

// The command history: up walks to older entries, down to newer ones, both
// wrapping; with no position yet either starts at the newest.
class DebugConsoleHistory {
 public:
  void Add(const std::string& line) { m_entries.push_back(line); }
  void ResetPosition() { m_position = -1; }
  // The entry moved to, or null when there is none.
  const std::string* Up();
  const std::string* Down();
  size_t Size() const { return m_entries.size(); }

 private:
  std::vector<std::string> m_entries;  // oldest first
  int m_position = -1;
};

// The word before the cursor: from just after the last white space before it.
std::string DebugConsole_WordBefore(const char* text, int cursor);
