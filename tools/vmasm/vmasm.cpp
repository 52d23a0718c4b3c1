// The assembler: a line at a time into code records, with labels resolved
// when a unit ends.
#include "vmasm/vmasm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace {

// Type letters of the mnemonics.
std::optional<uint32_t> TypeCode(std::string_view letters) {
  // Each code fits the four bits that Word gives a type, so 15 is the highest value an entry may
  // have.
  static const std::map<std::string_view, uint32_t> kTypes = {
      {"d", 0}, {"f", 1}, {"i", 2}, {"l", 3}, {"b", 4}, {"v", 5}, {"s", 6},
      {"ds", 7}, {"del", 8}, {"u", 9}, {"e", 15}};
  auto it = kTypes.find(letters);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// Scope names of variable references.
std::optional<int32_t> ScopeKind(std::string_view name) {
  // "stack" has no entry because VariableRef tests for it before it looks here, and plain numbers
  // are parsed there after this lookup fails. The negative values later go into the low 16 bits of
  // an instruction as two's complement, so -5 becomes 0xFFFB.
  static const std::map<std::string_view, int32_t> kScopes = {
      {"self", -1},   {"other", -2},       {"all", -3},   {"noone", -4},  {"global", -5},
      {"builtin", -6}, {"local", -7},      {"localorself", -8}, {"target", -9}, {"member", -10},
      {"argscope", -13}, {"none", -14},    {"args", -15}, {"static", -16}};
  auto it = kScopes.find(name);
  if (it == kScopes.end()) return std::nullopt;
  return it->second;
}

// These flags take the top four bits of a variable's operand word. A raw slot number stays at or
// below 0x7FFFFFF, so it can be or-ed in beneath them without touching a flag.
constexpr uint32_t kRefWrite = 0x10000000u;
constexpr uint32_t kRefKindInWord = 0x20000000u;
// Marks a scope number from which VariableRef took 100000 so that the rest fits 16 bits.
constexpr uint32_t kRefAddId = 0x40000000u;
// Set when the reference has no "[]", so self.x carries it and self.x[] does not.
constexpr uint32_t kRefWhole = 0x80000000u;

// A branch whose label may not be defined yet. EndUnit turns the label into a distance relative to
// this word.
struct Fixup {
  size_t wordIndex;  // instruction word to patch (low 23 bits)
  std::string label;
  int line;
};
// Unlike a Fixup, this replaces the whole word, and with the label's absolute offset from the
// start of the unit instead of a distance.
struct OffsetFixup {
  size_t operandIndex;  // operand word that receives a label's byte offset
  std::string label;
  int line;
};

// Holds one open unit at a time. Names and strings are added to the data file as their
// instructions are read, while the unit's code stays in m_words until EndUnit has resolved its
// labels and added the record.
class Assembler {
 public:
  Assembler(packer::DataFile& file, packer::DebugSideFile* side) : m_file(file), m_side(side) {}

  // Stops at the first bad line. Units closed before it have already been added to the data file
  // and are not taken back, so a caller should drop the file after a failure.
  bool Run(std::string_view source, std::string& error) {
    std::istringstream in{std::string(source)};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      m_line = number;
      // Taken before the line is read, so that NoteSourceLine can tell whether the line emitted
      // words and where they start.
      const size_t wordsBefore = m_words.size();
      const int unitsBefore = m_unitCount;
      if (!Line(line)) {
        error = "line " + std::to_string(number) + ": " + m_error;
        return false;
      }
      // This runs after Line, so a .script or .code line already belongs to the unit it opens. In
      // that case wordsBefore counted the previous unit's words, and the new unit starts from word
      // 0. Lines ahead of the first unit are not recorded.
      if (m_inUnit) NoteSourceLine(line, unitsBefore == m_unitCount ? wordsBefore : 0);
    }
    // No directive closes the last unit, so the end of the source has to.
    if (!EndUnit()) {
      error = "line " + std::to_string(number) + ": " + m_error;
      return false;
    }
    return true;
  }

 private:
  bool Fail(std::string what) {
    m_error = std::move(what);
    return false;
  }

  // ---- tokens ----
  static std::vector<std::string> Split(const std::string& line) {
    // Commas count as blanks, so "pushref 1, 5" and "pushref 1 5" give the same tokens.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      // This is tested where a token would start. Inside a token ';' still ends it but '#' does
      // not, which is what lets self.#12 through as a raw slot reference.
      if (c == ';' || c == '#') break;
      if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') {
        // The opening quote stays on the token as a marker and the closing one is dropped. It lets
        // push.s tell the text "12" from the table index 12.
        std::string text = "\"";
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            const char e = line[i + 1];
            // \n and \t become control characters; after any other backslash the next character
            // stands for itself, so \" puts a quote in the text without ending it.
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            i += 2;
            continue;
          }
          text += line[i++];
        }
        ++i;
        out.push_back(text);
        continue;
      }
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',' && line[j] != ';' &&
             line[j] != '\r') {
        ++j;
      }
      out.push_back(line.substr(i, j - i));
      i = j;
    }
    return out;
  }

  // Base 0 lets strtoll read the prefix: 0x10 is 16 and 010 is octal, so 8. The whole token must
  // be used up, so 12x is refused.
  static bool ParseInt(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
  }
  static bool ParseReal(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0';
  }

  // ---- emission ----
  size_t Emit(uint32_t word) {
    m_words.push_back(word);
    return m_words.size() - 1;
  }
  // The offset the next emitted word will have, which is why a label must be recorded before the
  // instruction that follows it.
  uint32_t ByteOffset() const { return static_cast<uint32_t>(m_words.size() * 4); }
  // The first type goes in bits 16 to 19 and the second in bits 20 to 23, so they read reversed in
  // hex: add.v.i is opcode 0x0C with t1 = 5 and t2 = 2, giving 0x0C250000. Negative values passed
  // as low are cut to 16 bits, so -10 becomes 0xFFF6.
  static uint32_t Word(uint32_t opcode, uint32_t t1, uint32_t t2, uint32_t low) {
    return opcode << 24 | (t2 & 0xF) << 20 | (t1 & 0xF) << 16 | (low & 0xFFFF);
  }

  // The unit's source text grows by each of its lines; a line that emitted
  // code starts a line-table entry at its first word.
  void NoteSourceLine(const std::string& line, size_t firstWord) {
    // The entry is added before the line's own characters are counted, so it holds the position
    // where the line begins.
    if (m_words.size() > firstWord) {
      m_sourceLines.push_back({static_cast<uint32_t>(firstWord * 4), m_sourceCharacters});
    }
    for (const char c : line) {
      // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): a two-byte letter adds
      // one to the position though it adds two bytes to m_source.
      if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++m_sourceCharacters;
    }
    ++m_sourceCharacters;  // the line break
    m_source += line;
    m_source += '\n';
  }

  bool NeedUnit() {
    if (!m_inUnit) return Fail("an instruction outside a unit (start one with .script or .code)");
    return true;
  }

  // Closes the open unit: patches labels, adds the code record, then the side file entry, script
  // entry and global init that need the record's index. With no unit open it succeeds and does
  // nothing, so BeginUnit and Run can call it unconditionally.
  bool EndUnit() {
    if (!m_inUnit) return true;
    for (const Fixup& f : m_fixups) {
      auto it = m_labels.find(f.label);
      if (it == m_labels.end()) {
        m_line = f.line;
        return Fail("unknown label " + f.label);
      }
      // Distances are in words and count from the branch itself. A branch at word 2 (byte 8) to a
      // label at byte 20 gets (20 - 8) / 4 = 3; to a label at byte 0 it gets -2.
      const int64_t distance = (static_cast<int64_t>(it->second) - static_cast<int64_t>(f.wordIndex * 4)) / 4;
      // Only the low 23 bits are replaced, so the opcode and the bit 23 that pushenv.struct sets
      // survive. A distance of -2 is stored as 0x7FFFFE.
      m_words[f.wordIndex] = (m_words[f.wordIndex] & ~0x7FFFFFu) | (static_cast<uint32_t>(distance) & 0x7FFFFFu);
    }
    for (const OffsetFixup& f : m_offsetFixups) {
      auto it = m_labels.find(f.label);
      if (it == m_labels.end()) return Fail("unknown label " + f.label);
      m_words[f.operandIndex] = it->second;
    }
    packer::CodeEntry entry;
    entry.name = m_unitName;
    for (uint32_t w : m_words) {
      // Writes each word low byte first whatever the host's byte order: 0x0C250000 becomes 00 00
      // 25 0C.
      for (int k = 0; k < 4; ++k) entry.bytecode.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    entry.locals = static_cast<uint16_t>(m_locals);
    entry.arguments = static_cast<uint16_t>(m_args);
    entry.flags = static_cast<uint8_t>(m_flags);
    entry.variableUses = m_variableUses;
    entry.functionUses = m_functionUses;
    const int32_t codeIndex = m_file.AddCode(std::move(entry));
    // The text and line table are moved out here, so the clears that follow put both back to a
    // known empty state, with or without a side file.
    if (m_side != nullptr) m_side->SetUnit(codeIndex, std::move(m_source), std::move(m_sourceLines));
    m_source.clear();
    m_sourceLines.clear();
    m_sourceCharacters = 0;
    if (m_isScript) {
      // Script n and code record n share an index, so both can be numbered alike.
      while (static_cast<int32_t>(m_file.Scripts().size()) < codeIndex) m_file.AddScriptGap();
      uint32_t codeId = static_cast<uint32_t>(codeIndex);
      // The top bit of the script's code id marks a constructor. It is applied inside the script
      // branch, so .constructor has no effect on a .code unit.
      if (m_constructor) codeId |= 0x80000000u;
      m_file.AddScript(m_unitName, codeId);
    }
    if (m_globalInit) m_file.AddGlobalInit(static_cast<uint32_t>(codeIndex));
    m_inUnit = false;
    // Labels and fixups hold offsets into this unit's words, so they must go together with them.
    // Clearing the labels also lets the next unit use the same names again.
    m_words.clear();
    m_labels.clear();
    m_fixups.clear();
    m_offsetFixups.clear();
    m_variableUses.clear();
    m_functionUses.clear();
    return true;
  }

  bool BeginUnit(const std::vector<std::string>& t, bool script) {
    // This has to come first: EndUnit still reads the name, counts and flags of the previous unit,
    // which are overwritten below.
    if (!EndUnit()) return false;
    if (t.size() < 2) return Fail(t[0] + " needs a name");
    m_inUnit = true;
    ++m_unitCount;
    m_isScript = script;
    m_unitName = t[1];
    m_args = 0;
    m_locals = 0;
    m_flags = 0;
    m_constructor = false;
    m_globalInit = false;
    int64_t v = 0;
    // The counts on the opening line are optional, as in ".script f 2 3" for two arguments and
    // three locals. A later .args or .locals line overwrites them.
    if (t.size() > 2) {
      if (!ParseInt(t[2], &v) || v < 0 || v >= 8192) return Fail("bad argument count " + t[2]);
      m_args = static_cast<int32_t>(v);
    }
    if (t.size() > 3) {
      if (!ParseInt(t[3], &v) || v < 0 || v > 65535) return Fail("bad locals count " + t[3]);
      m_locals = static_cast<int32_t>(v);
    }
    return true;
  }

  // A variable reference: [scope].name with optional "[]" (element, index on
  // the stack) and "!" (write mode). Returns the operand word; records a use.
  bool VariableRef(const std::string& text, uint32_t instructionIndex, uint32_t* low16, uint32_t* operand,
                   bool allowWrite) {
    // Splits at the first dot, so any further dots belong to the name.
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return Fail("variable reference " + text + " needs scope.name");
    std::string scope = text.substr(0, dot);
    std::string name = text.substr(dot + 1);
    uint32_t ref = 0;
    // The "!" is taken off before "[]" is looked for, so an element in write mode is written x[]!,
    // in that order.
    if (!name.empty() && name.back() == '!') {
      if (!allowWrite) return Fail("write mode (!) only applies to pushes");
      ref |= kRefWrite;
      name.pop_back();
    }
    bool element = false;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
      element = true;
      name.resize(name.size() - 2);
    }
    if (!element) ref |= kRefWhole;
    int32_t kind = 0;
    bool kindInWord = true;
    // A stack scope leaves the low half 0 and kRefKindInWord clear, which sets it apart from the
    // numeric scope 0.
    if (scope == "stack") {
      kindInWord = false;
    } else if (auto k = ScopeKind(scope)) {
      kind = *k;
    } else {
      int64_t v = 0;
      if (!ParseInt(scope, &v) || v < 0 || v > 0x7FFFFFFF) return Fail("unknown scope " + scope);
      kind = static_cast<int32_t>(v);
    }
    if (kindInWord) {
      ref |= kRefKindInWord;
      // An id such as 100003 does not fit 16 bits, so it is stored as 3 together with kRefAddId.
      if (kind >= 100000) {
        kind -= 100000;
        ref |= kRefAddId;
      }
      if (kind > 32767 || kind < -32768) return Fail("scope " + scope + " does not fit 16 bits");
      *low16 = static_cast<uint32_t>(kind) & 0xFFFF;
    } else {
      *low16 = 0;
    }
    if (name.empty()) return Fail("variable reference " + text + " has no name");
    // A raw slot goes straight into the operand and records no use, so no variable record is made
    // for it and no name is bound.
    if (name[0] == '#') {
      int64_t slot = 0;
      if (!ParseInt(name.substr(1), &slot) || slot < 0 || slot > 0x7FFFFFF) return Fail("bad raw slot " + name);
      *operand = ref | static_cast<uint32_t>(slot);
      return true;
    }
    // Globals and locals are declared under their own instance type; every other scope, the stack
    // form included, shares -1.
    int32_t instanceType = kind == -5 ? -5 : kind == -7 ? -7 : -1;
    const int32_t variable = m_file.AddVariable(name, instanceType, -1);
    // The use is recorded at the byte offset of the instruction word, not of its operand. The
    // caller passes the index it took before emitting anything.
    m_variableUses.push_back({instructionIndex * 4, variable});
    *operand = ref;
    return true;
  }

  // Emits the branch with a zero distance, whether the label lies ahead or behind, and leaves
  // EndUnit to fill it in.
  bool Branch(uint32_t opcode, const std::vector<std::string>& t, uint32_t extraBits = 0) {
    if (t.size() < 2) return Fail(t[0] + " needs a label");
    const size_t at = Emit(opcode << 24 | extraBits);
    m_fixups.push_back({at, t[1], m_line});
    return true;
  }

  // Reads a number or @label. For a label the fixup points at the next word to be emitted, so the
  // caller must have emitted everything before the operand and must emit the operand straight
  // after this call.
  bool Int32Operand(const std::string& text, uint32_t* out) {
    if (!text.empty() && text[0] == '@') {
      m_offsetFixups.push_back({m_words.size(), text.substr(1), m_line});
      *out = 0;
      return true;
    }
    int64_t v = 0;
    // The range covers signed and unsigned spellings alike: -1 and 4294967295 both give
    // 0xFFFFFFFF.
    if (!ParseInt(text, &v) || v < INT32_MIN || v > UINT32_MAX) return Fail("bad integer " + text);
    *out = static_cast<uint32_t>(v);
    return true;
  }

  bool Instruction(const std::vector<std::string>& t) {
    if (!NeedUnit()) return false;
    // The mnemonic is cut at its dots, so conv.i.v becomes "conv", "i" and "v". Part 0 picks the
    // instruction and later parts are types or variants such as "struct" and "break".
    std::vector<std::string> parts;
    {
      std::string m = t[0];
      size_t start = 0;
      while (true) {
        const size_t dot = m.find('.', start);
        parts.push_back(m.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
    const std::string& op = parts[0];
    // A missing part and an unknown type letter both come back empty, so each instruction has one
    // check for the two.
    auto type = [&](size_t i) -> std::optional<uint32_t> {
      if (i >= parts.size()) return std::nullopt;
      return TypeCode(parts[i]);
    };
    // Counts operands without the mnemonic, hence the + 1.
    auto need = [&](size_t count) {
      if (t.size() < count + 1) return Fail(t[0] + " needs " + std::to_string(count) + " operand(s)");
      return true;
    };
    // Index of this instruction's first word, taken before anything is emitted. Use records are
    // built from it.
    const uint32_t index = static_cast<uint32_t>(m_words.size());

    static const std::map<std::string, uint32_t> kBinary = {
        {"mul", 0x08}, {"div", 0x09}, {"rem", 0x0A}, {"mod", 0x0B}, {"add", 0x0C}, {"sub", 0x0D},
        {"and", 0x0E}, {"or", 0x0F},  {"xor", 0x10}, {"shl", 0x13}, {"shr", 0x14}, {"conv", 0x07}};
    static const std::map<std::string, int32_t> kBreaks = {
        {"brk", 0},         {"chkindex", -1},   {"pushaf", -2},   {"popaf", -3},
        {"pushac", -4},     {"setowner", -5},   {"isstaticok", -6}, {"setstatic", -7},
        {"savearef", -8},   {"restorearef", -9}, {"isnullish", -10}};
    static const std::map<std::string, uint32_t> kCompare = {{"lt", 1}, {"le", 2}, {"eq", 3},
                                                             {"ne", 4}, {"ge", 5}, {"gt", 6}};

    if (auto it = kBinary.find(op); it != kBinary.end()) {
      auto t1 = type(1), t2 = type(2);
      if (!t1 || !t2) return Fail(op + " needs two types: " + op + ".<top>.<below>");
      uint32_t low = 0;
      // Bit 15 of the low half carries the option: shr.i.i clearsign gives 0x14228000, and without
      // the option the low half is 0.
      if (op == "shr" && t.size() > 1 && t[1] == "clearsign") low = 0x8000;
      Emit(Word(it->second, *t1, *t2, low));
      return true;
    }
    if (op == "set") {
      auto t1 = type(1), t2 = type(2);
      if (!t1 || !t2 || !need(1)) return Fail("set needs set.<top>.<below> lt|le|eq|ne|ge|gt");
      auto it = kCompare.find(t[1]);
      if (it == kCompare.end()) return Fail("unknown comparison " + t[1]);
      // The comparison goes in the second byte, so set.i.v lt gives 0x15520100.
      Emit(Word(0x15, *t1, *t2, it->second << 8));
      return true;
    }
    if (op == "neg" || op == "not" || op == "popz" || op == "ret") {
      auto t1 = type(1);
      if (!t1) return Fail(op + " needs a type");
      const uint32_t code = op == "neg" ? 0x11 : op == "not" ? 0x12 : op == "popz" ? 0x9E : 0x9C;
      Emit(Word(code, *t1, 0, 0));
      return true;
    }
    if (op == "exit") {
      Emit(Word(0x9D, 15, 0, 0));
      return true;
    }
    if (op == "push") {
      auto t1 = type(1);
      if (!t1) return Fail("push needs a type");
      // The 16-bit form holds its value in the instruction word and has no operand word, so it is
      // dealt with before the switch.
      if (*t1 == 15) {
        if (!need(1)) return false;
        int64_t v = 0;
        if (!ParseInt(t[1], &v) || v < -32768 || v > 32767) return Fail("push.e takes a 16-bit integer");
        Emit(Word(0xC0, 15, 0, static_cast<uint32_t>(v)));
        return true;
      }
      if (!need(1)) return false;
      switch (*t1) {
        case 0: {
          double d = 0;
          if (!ParseReal(t[1], &d)) return Fail("bad real " + t[1]);
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          Emit(Word(0xC0, 0, 0, 0));
          // The low half of the double comes first: 1.0 has the bits 0x3FF0000000000000 and is
          // emitted as 0, then 0x3FF00000.
          Emit(static_cast<uint32_t>(bits));
          Emit(static_cast<uint32_t>(bits >> 32));
          return true;
        }
        case 1: {
          double d = 0;
          if (!ParseReal(t[1], &d)) return Fail("bad real " + t[1]);
          const float f = static_cast<float>(d);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          Emit(Word(0xC0, 1, 0, 0));
          Emit(bits);
          return true;
        }
        case 2:
        case 4: {
          // The instruction word must go out before Int32Operand runs, or an @label fixup would
          // patch the instruction instead of the operand.
          Emit(Word(0xC0, *t1, 0, 0));
          uint32_t v = 0;
          if (!Int32Operand(t[1], &v)) return false;
          Emit(v);
          return true;
        }
        case 3: {
          int64_t v = 0;
          if (!ParseInt(t[1], &v)) return Fail("bad integer " + t[1]);
          Emit(Word(0xC0, 3, 0, 0));
          Emit(static_cast<uint32_t>(v));
          Emit(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
          return true;
        }
        case 6:
        case 7: {
          uint32_t stringIndex = 0;
          if (!t[1].empty() && t[1][0] == '"') {
            // Drops the quote that Split left as a marker and adds the text to the string table;
            // the operand is its index there.
            stringIndex = m_file.AddString(t[1].substr(1));
          } else {
            int64_t v = 0;
            if (!ParseInt(t[1], &v) || v < 0) return Fail("push.s takes a quoted text or a table index");
            stringIndex = static_cast<uint32_t>(v);
          }
          Emit(Word(0xC0, *t1, 0, 0));
          Emit(stringIndex);
          return true;
        }
        case 5: {
          uint32_t low = 0, operand = 0;
          // The reference is parsed before anything is emitted, because the scope it yields
          // belongs in the instruction word.
          if (!VariableRef(t[1], index, &low, &operand, true)) return false;
          Emit(Word(0xC0, 5, 0, low));
          Emit(operand);
          return true;
        }
        default:
          Emit(Word(0xC0, *t1, 0, 0));  // types 8 to 14 push nothing
          return true;
      }
    }
    if (op == "pushv") {
      // The operand-less push: 0x80 is 0xC0 without bit 0x40, and the low half holds scope -10,
      // the one named "member".
      Emit(Word(0x80, 5, 0, static_cast<uint32_t>(-10)));
      return true;
    }
    if (op == "pushloc" || op == "pushglb" || op == "pushbltn") {
      if (!need(1)) return false;
      const uint32_t code = op == "pushloc" ? 0xC1 : op == "pushglb" ? 0xC2 : 0xC3;
      // The mnemonic fixes the scope, so the operand is a bare name. Adding the scope lets
      // VariableRef handle it like any other, "[]" and raw slots included.
      const std::string scoped = (op == "pushloc" ? "local." : op == "pushglb" ? "global." : "builtin.") + t[1];
      uint32_t low = 0, operand = 0;
      if (!VariableRef(scoped, index, &low, &operand, false)) return false;
      Emit(Word(code, 5, 0, low));
      Emit(operand);
      return true;
    }
    if (op == "pushim") {
      if (!need(1)) return false;
      int64_t v = 0;
      if (!ParseInt(t[1], &v) || v < -32768 || v > 32767) return Fail("pushim takes a 16-bit integer");
      Emit(Word(0x84, 2, 0, static_cast<uint32_t>(v)));
      return true;
    }
    if (op == "pop") {
      auto t1 = type(1), t2 = type(2);
      if (!t1 || !t2) return Fail("pop needs pop.<first>.<value>");
      // This form names no variable. It packs two byte counts, divided by 4, into the low half:
      // pop.e.v 8 16 stores 2 in the low byte and 4 in the next, giving 0x0402.
      if (*t1 == 15) {
        if (!need(2)) return false;
        int64_t o = 0, m = 0;
        if (!ParseInt(t[1], &o) || !ParseInt(t[2], &m) || o % 4 != 0 || m % 4 != 0) {
          return Fail("pop.e.<t> takes two byte counts that are multiples of 4");
        }
        Emit(Word(0x45, 15, *t2, (static_cast<uint32_t>(m / 4) & 0xFF) << 8 | (static_cast<uint32_t>(o / 4) & 0xFF)));
        return true;
      }
      if (!need(1)) return false;
      uint32_t low = 0, operand = 0;
      if (!VariableRef(t[1], index, &low, &operand, false)) return false;
      Emit(Word(0x45, *t1, *t2, low));
      Emit(operand);
      return true;
    }
    if (op == "popv") {
      auto t1 = type(1), t2 = type(2);
      if (!t1 || !t2) return Fail("popv needs popv.<first>.<value>");
      // 0x05 is pop's 0x45 without bit 0x40, as pushv's 0x80 is to push, and like pushv it emits
      // no operand word.
      Emit(Word(0x05, *t1, *t2, static_cast<uint32_t>(-10)));
      return true;
    }
    if (op == "dup" || op == "dupswap") {
      auto t1 = type(1);
      if (!t1) return Fail(op + " needs a type");
      if (op == "dup") {
        int64_t n = 1;
        if (t.size() > 1 && (!ParseInt(t[1], &n) || n < 1 || n > 0x8000)) return Fail("dup takes a count from 1");
        // Stores the count less one, so a plain dup stores 0. The largest count, 0x8000, stores
        // 0x7FFF and leaves bit 15 clear for dupswap.
        Emit(Word(0x86, *t1, 0, static_cast<uint32_t>(n - 1)));
      } else {
        int64_t a = 0, b = 0;
        if (!need(2) || !ParseInt(t[1], &a) || !ParseInt(t[2], &b) || a < 0 || a > 0x7FF || b < 0 || b > 0xF) {
          return Fail("dupswap takes a (0-2047) and b (0-15)");
        }
        // Bit 15 marks the swap form, b takes bits 11 to 14 and a the bits below. With a = 2 and b
        // = 1 the low half is 0x8802.
        Emit(Word(0x86, *t1, 0, 0x8000u | static_cast<uint32_t>(b) << 11 | static_cast<uint32_t>(a)));
      }
      return true;
    }
    if (op == "b") return Branch(0xB6, t);
    if (op == "bt") return Branch(0xB7, t);
    if (op == "bf") return Branch(0xB8, t);
    if (op == "pushenv") {
      // The struct form sets bit 23, just above the 23-bit distance, so the later patch leaves it
      // alone.
      const bool structForm = parts.size() > 1 && parts[1] == "struct";
      return Branch(0xBA, t, structForm ? 0x800000u : 0);
    }
    if (op == "popenv") {
      if (parts.size() > 1 && parts[1] == "break") {
        // The break form has no label: 0xF0 fills the byte after the opcode and no fixup is
        // recorded.
        Emit(0xBBu << 24 | 0xF0u << 16);
        return true;
      }
      return Branch(0xBB, t);
    }
    if (op == "call") {
      // Here the function is not named in the code, so there is no operand word and no function
      // use, just the argument count.
      if (parts.size() > 1 && parts[1] == "v") {
        int64_t n = 0;
        if (!need(1) || !ParseInt(t[1], &n) || n < 0 || n > 0xFFFF) return Fail("call.v takes an argument count");
        Emit(Word(0x99, 5, 0, static_cast<uint32_t>(n)));
        return true;
      }
      int64_t n = 0;
      if (!need(2) || !ParseInt(t[2], &n) || n < 0 || n > 0xFFFF) return Fail("call takes a name and a count");
      const int32_t function = m_file.AddFunction(t[1]);
      // The operand is emitted as 0 and the use recorded at the instruction, so that the function
      // can be bound by name at load.
      m_functionUses.push_back({index * 4, function});
      Emit(Word(0xD9, 2, 0, static_cast<uint32_t>(n)));
      Emit(0);
      return true;
    }
    if (op == "callid") {
      int64_t id = 0, n = 0;
      if (!need(2) || !ParseInt(t[1], &id) || !ParseInt(t[2], &n) || n < 0 || n > 0xFFFF) {
        return Fail("callid takes a function id and a count");
      }
      // The same encoding as call, but the id is written directly and no use is recorded, so
      // binding by name does not apply to it.
      Emit(Word(0xD9, 2, 0, static_cast<uint32_t>(n)));
      Emit(static_cast<uint32_t>(id));
      return true;
    }
    if (op == "pushfn") {
      if (!need(1)) return false;
      const int32_t function = m_file.AddFunction(t[1]);
      m_functionUses.push_back({index * 4, function});
      // Encoded as an int32 push with a function use on it; the use is what sets it apart from
      // push.i 0.
      Emit(Word(0xC0, 2, 0, 0));
      Emit(0);
      return true;
    }
    if (op == "pushref") {
      int64_t assetType = 0, assetIndex = 0;
      if (!need(2) || !ParseInt(t[1], &assetType) || !ParseInt(t[2], &assetIndex) || assetType < 0 ||
          assetType > 255 || assetIndex < 0 || assetIndex > 0xFFFFFF) {
        return Fail("pushref takes an asset type (0-255) and an index");
      }
      // Shares opcode 0xFF with the break family but has type 2 and an operand word. The asset
      // type takes the top byte and the index the other 24 bits, so "pushref 1 5" has the operand
      // 0x01000005.
      Emit(Word(0xFF, 2, 0, static_cast<uint32_t>(-11)));
      Emit(static_cast<uint32_t>(assetType) << 24 | static_cast<uint32_t>(assetIndex));
      return true;
    }
    if (op == "break") {
      int64_t sub = 0;
      if (!need(1) || !ParseInt(t[1], &sub) || sub < -32768 || sub > 32767) return Fail("break takes a sub-operation");
      Emit(Word(0xFF, 15, 0, static_cast<uint32_t>(sub)));
      return true;
    }
    if (auto it = kBreaks.find(op); it != kBreaks.end()) {
      Emit(Word(0xFF, 15, 0, static_cast<uint32_t>(it->second)));
      return true;
    }
    return Fail("unknown mnemonic " + t[0]);
  }

  bool Line(const std::string& text) {
    std::vector<std::string> t = Split(text);
    if (t.empty()) return true;
    // Labels end with ':' and may share the line with an instruction.
    while (!t.empty() && t[0].size() > 1 && t[0].back() == ':') {
      // Labels are offsets within a unit, so one outside a unit has nothing to refer to.
      if (!NeedUnit()) return false;
      const std::string label = t[0].substr(0, t[0].size() - 1);
      if (m_labels.count(label) != 0) return Fail("label " + label + " defined twice");
      // Several labels may stand before one instruction; nothing is emitted between them, so they
      // get the same offset.
      m_labels[label] = ByteOffset();
      t.erase(t.begin());
    }
    if (t.empty()) return true;
    const std::string& head = t[0];
    if (head == ".script") return BeginUnit(t, true);
    if (head == ".code") return BeginUnit(t, false);
    if (head == ".args" || head == ".locals" || head == ".flags") {
      if (!NeedUnit()) return false;
      int64_t v = 0;
      if (t.size() < 2 || !ParseInt(t[1], &v) || v < 0) return Fail(head + " takes a number");
      if (head == ".args") {
        if (v >= 8192) return Fail(".args must be below 8192");
        m_args = static_cast<int32_t>(v);
      } else if (head == ".locals") {
        if (v > 65535) return Fail(".locals must fit 16 bits");
        m_locals = static_cast<int32_t>(v);
      } else {
        if (v >= 8) return Fail(".flags must be below 8");
        m_flags = static_cast<int32_t>(v);
      }
      return true;
    }
    if (head == ".constructor") {
      if (!NeedUnit()) return false;
      m_constructor = true;
      return true;
    }
    if (head == ".globalinit") {
      if (!NeedUnit()) return false;
      m_globalInit = true;
      return true;
    }
    if (head == ".word") {
      if (!NeedUnit()) return false;
      uint32_t v = 0;
      // For ".word @label" the fixup index is the word emitted just below, which ends up holding
      // the label's byte offset.
      if (t.size() < 2 || !Int32Operand(t[1], &v)) return Fail(".word takes a number");
      Emit(v);
      return true;
    }
    return Instruction(t);
  }

  packer::DataFile& m_file;
  packer::DebugSideFile* m_side = nullptr;
  // The current unit's source text and line table for the side file.
  std::string m_source;
  std::vector<packer::DebugLine> m_sourceLines;
  // Counts code points, so it falls behind m_source.size() once the text has non-ASCII characters.
  uint32_t m_sourceCharacters = 0;
  // Rises with each unit opened and is never reset, so Run can see that a line began a new one.
  int m_unitCount = 0;
  std::string m_error;
  int m_line = 0;
  bool m_inUnit = false;
  bool m_isScript = false;
  bool m_constructor = false;
  bool m_globalInit = false;
  std::string m_unitName;
  int32_t m_args = 0;
  int32_t m_locals = 0;
  int32_t m_flags = 0;
  std::vector<uint32_t> m_words;
  // Byte offsets from the start of the unit, not word indexes.
  std::map<std::string, uint32_t> m_labels;
  std::vector<Fixup> m_fixups;
  std::vector<OffsetFixup> m_offsetFixups;
  std::vector<packer::VariableUse> m_variableUses;
  std::vector<packer::FunctionUse> m_functionUses;
};

}  // namespace

VmAsmResult VmAsm_Assemble(std::string_view source, packer::DataFile& file, packer::DebugSideFile* side) {
  VmAsmResult result;
  Assembler assembler(file, side);
  if (!assembler.Run(source, result.error)) return result;
  // Reached when every unit has assembled, so a failed run returns its error without listing any
  // chunks.
  for (const char* tag : {"GEN8", "SCPT", "CODE", "VARI", "FUNC", "GLOB", "STRG"}) file.AddChunk(tag);
  result.ok = true;
  return result;
}
