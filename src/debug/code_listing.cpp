// The bytecode listing and the source-line services.
#include "debug/code_listing.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/function_table.h"
#include "core/variable_names.h"
#include "core/vm_buffer.h"

// ---------------------------------------------------------------------------
// Instruction tables
// ---------------------------------------------------------------------------

const char* VM_TypeSuffix(uint32_t type) {
  switch (type) {
    case 0: return ".d";
    case 1: return ".f";
    case 2: return ".i";
    case 3: return ".l";
    case 4: return ".b";
    case 5: return ".v";
    case 6: return ".s";
    case 7: return ".ds";
    case 8: return ".~";
    case 9: return ".u";
    case 15: return ".e";
    default: return "";
  }
}

// The low 16 bits of the word are read as signed and matter only for 0xFF: a word ending in FFF5
// gives -11, "pushref". With the other opcodes those bits are ignored here.
const char* VM_OpcodeName(uint8_t opcode, uint32_t word) {
  switch (opcode) {
    case 0x05: return "popv";
    case 0x07: return "conv";
    case 0x08: return "mul";
    case 0x09: return "div";
    case 0x0A: return "rem";
    case 0x0B: return "mod";
    case 0x0C: return "add";
    case 0x0D: return "sub";
    case 0x0E: return "and";
    case 0x0F: return "or";
    case 0x10: return "xor";
    case 0x11: return "neg";
    case 0x12: return "not";
    case 0x13: return "shl";
    case 0x14: return "shr";
    case 0x15: return "set";
    case 0x45: return "pop";
    case 0x80: return "pushv";
    case 0x84: return "push.i";
    case 0x86: return "dup";
    case 0x99: return "call";
    case 0x9C: return "ret";
    case 0x9D: return "exit";
    case 0x9E: return "popz";
    case 0xB6: return "b";
    case 0xB7: return "bt";
    case 0xB8: return "bf";
    case 0xBA: return "pushenv";
    case 0xBB: return "popenv";
    case 0xC0: return "push";
    case 0xC1: return "push.l";
    case 0xC2: return "push.g";
    case 0xC3: return "push.b";
    case 0xD9: return "call";
    case 0xFF:
      switch (static_cast<int16_t>(word & 0xFFFF)) {
        case -11: return "pushref";
        case -10: return "isnullish";
        case -9: return "restorearef";
        case -8: return "savearef";
        case -7: return "setstatic";
        case -6: return "isstaticok";
        case -5: return "setowner";
        case -4: return "pushac";
        case -3: return "popaf";
        case -2: return "pushaf";
        case -1: return "chkindex";
        default: return "break";
      }
    default: return "unknown";
  }
}

// Reads a whole word at offset without knowing the code's size, so the caller must first make sure
// that four bytes remain. The result may lie past the end of the code when the immediate is cut
// off.
uint32_t VM_InstructionEnd(const uint8_t* code, uint32_t offset) {
  const uint32_t word = ReadU32(code + offset);
  // The interpreter's own rule, so a breakpoint boundary is one it steps on.
  return offset + 4 + VM_OperandSize(word);
}

// Instructions differ in length, so only a walk from the start can tell. If the first has a 4-byte
// immediate, the walk goes from 0 to 8: offset 4 is refused, and 8 is accepted when size is at
// least 12. The size >= 4 test comes before size - 4, which would otherwise wrap round.
bool VM_IsInstructionBoundary(const uint8_t* code, uint32_t size, uint32_t offset) {
  if (code == nullptr) return false;
  uint32_t at = 0;
  while (at < offset && size >= 4 && at <= size - 4) at = VM_InstructionEnd(code, at);
  return at == offset && size >= 4 && offset <= size - 4;
}

namespace {

// Each piece of a listing line is formatted into a buffer of this size.
constexpr size_t kListingPieceBytes = 4096;
// Columns the bytes and the mnemonic with its suffixes are padded to.
constexpr int32_t kBytesColumn = 36;
constexpr int32_t kImmediateColumn = 46;

// A piece longer than 4095 characters is cut, which can drop the closing quote of a long string
// constant.
__attribute__((format(printf, 2, 3))) void Append(std::string& line, const char* format, ...) {
  char piece[kListingPieceBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  line += piece;
}

// The index comes straight from an immediate, so it is compared as unsigned: 0xFFFFFFFF is out of
// range rather than -1.
const char* TableText(const char* const* table, int32_t count, uint32_t index) {
  if (table == nullptr || index >= static_cast<uint32_t>(count) || table[index] == nullptr) return "";
  return table[index];
}

}  // namespace

uint32_t VM_ListInstruction(const uint8_t* code, uint32_t size, uint32_t offset, tagIConsole* console,
                            const ListingStrings& strings) {
  // Returning size ends the loop of VM_ListCode, so one to three stray bytes at the end are passed
  // over without a line.
  if (code == nullptr || offset >= size || size - offset < 4) return size;
  const uint32_t word = ReadU32(code + offset);
  const uint8_t opcode = static_cast<uint8_t>(word >> 24);
  const uint32_t type = (word >> 16) & 0xF;
  uint32_t end = VM_InstructionEnd(code, offset);
  // Bit 30 marks an immediate after the word. This must be settled before end is clamped below, or
  // a cut-off immediate would look complete and be read past the code.
  const bool immediate = (word & 0x40000000u) != 0 && end <= size;
  if (end > size) end = size;

  std::string line;
  Append(line, "[%08x] %08x : ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + offset)), offset);
  // A running count, not the printed width: the prefix has the same width on each line, so a fixed
  // start is enough to align. With an 8-byte immediate, 12 bytes print as 24 digits and 11 + 24 =
  // 35, leaving one space before the mnemonic.
  int32_t column = 11;
  for (uint32_t i = offset; i < end; ++i) {
    Append(line, "%02x", code[i]);
    column += 2;
  }
  for (; column < kBytesColumn; ++column) line += ' ';
  const char* name = VM_OpcodeName(opcode, word);
  line += name;
  column += static_cast<int32_t>(std::strlen(name));
  // The opcode's own bits tell how many types it shows: top bit set and 0x20 clear, as in push or
  // call, one; both clear, as in conv or pop, two; 0x20 set, as in the branches and 0xFF, none.
  if ((opcode & 0x80) != 0 && (opcode & 0x20) == 0) {
    line += VM_TypeSuffix(type);
    column += 2;
  } else if ((opcode & 0xA0) == 0) {
    line += VM_TypeSuffix(type);
    // The second type sits in the next nibble up: 0x07520000 lists as "conv.i.v", 2 from bits 16
    // to 19 and then 5 from bits 20 to 23.
    line += VM_TypeSuffix((word >> 20) & 0xF);
    column += 4;
  }
  for (; column < kImmediateColumn; ++column) line += ' ';

  const uint8_t* value = code + offset + 4;
  // This push has bit 30 clear and carries its value in the word itself, as a signed 16-bit
  // number, so it is handled before the immediates.
  if (opcode == 0x84) {
    Append(line, "%d", static_cast<int16_t>(word & 0xFFFF));
  } else if (immediate) {
    switch (type) {
      case 0: {
        double d;
        // Copied rather than read through a pointer, since immediates follow a 4-byte word and
        // need not be aligned for a double.
        std::memcpy(&d, value, 8);
        Append(line, "%f", d);
        break;
      }
      case 1: {
        float f;
        std::memcpy(&f, value, 4);
        Append(line, "%f", static_cast<double>(f));
        break;
      }
      case 2: {
        const int32_t v = static_cast<int32_t>(ReadU32(value));
        const char* builtin = nullptr;
        // The id is range-checked before the lookup. Script ids and ids outside the built-in table
        // keep a null name and are listed as numbers.
        if (opcode == 0xD9 && v >= 0 && v < kFunctionIdScriptBase && v < g_BuiltinFunctionCount) {
          Function_GetInfo(v, &builtin, nullptr, nullptr);
        }
        if (builtin != nullptr) {
          Append(line, "%s", builtin);
        } else {
          Append(line, "%d", v);
        }
        break;
      }
      case 3:
        Append(line, "%" PRId64, static_cast<int64_t>(ReadU64(value)));
        break;
      case 4:
        line += ReadU32(value) == 1 ? "true" : "false";
        break;
      case 5: {
        const uint32_t v = ReadU32(value);
        // Bit 29 must be set for the low 27 bits to be taken as a slot: 0x20000010 looks up slot
        // 16.
        if ((v & 0x20000000u) != 0) {
          Append(line, "$%s$", Variable_GetName(0, static_cast<int32_t>(v & 0x07FFFFFFu)));
        } else {
          line += "$unknown$";
        }
        break;
      }
      case 6:
        Append(line, "\"%s\"", TableText(strings.fileStrings, strings.fileStringCount, ReadU32(value)));
        break;
      case 7:
        Append(line, "\"%s\"", TableText(strings.debugStrings, strings.debugStringCount, ReadU32(value)));
        break;
      case 15:
        Append(line, "%d", static_cast<int16_t>(word & 0xFFFF));
        break;
      default:
        break;
    }
  } else if ((word & 0x20000000u) != 0) {
    // A branch: a signed 23-bit offset in words.
    const int32_t words = static_cast<int32_t>(word << 9) >> 9;
    // The distance counts from the branch's own word, not from the instruction after it: at offset
    // 0x20, 3 words lead to 0x2c and -2 words to 0x18.
    Append(line, "0x%08x", static_cast<uint32_t>(static_cast<int64_t>(offset) + 4 * static_cast<int64_t>(words)));
  }
  line += '\n';
  // The line goes through "%s" because string constants in it may contain percent signs. Without a
  // console the offset of the next instruction is still returned.
  if (console != nullptr) console->Output("%s", line.c_str());
  return end;
}

void VM_ListCode(const uint8_t* code, uint32_t size, tagIConsole* console, const ListingStrings& strings) {
  uint32_t offset = 0;
  while (offset < size) offset = VM_ListInstruction(code, size, offset, console, strings);
}

// ---------------------------------------------------------------------------
// Source lines
// ---------------------------------------------------------------------------

namespace {

// An entry covers the positions from its own up to, but not including, the next entry's.
struct LineMapEntry {
  int32_t position;   // character position of the line break (0 for the first line)
  int32_t line;       // line number of the line that follows
  int32_t file;       // index in the map's file names, -1 none
};

struct LineMap {
  std::vector<LineMapEntry> entries;  // lines + 1: the last is {characters, last line}
  std::vector<std::string> files;
  // Leaves out the closing entry, so entries[i + 1] exists for any i below it.
  int32_t lines = 0;
};

// UTF-8 bytes of the form 10xxxxxx. Skipping them counts code points, the unit of
// LineEntry::position.
bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Reads "#line NAME NUMBER" at `at`: true with the name and number.
bool ReadDirective(const char* at, std::string* name, int32_t* number) {
  static constexpr char kDirective[] = "#line ";
  // The comparison stops at the text's NUL, so `at` may point at the very end of the text.
  if (std::strncmp(at, kDirective, sizeof kDirective - 1) != 0) return false;
  const char* p = at + sizeof kDirective - 1;
  while (*p == ' ') ++p;
  const char* start = p;
  while (*p != '\0' && *p != ' ' && *p != '\n' && *p != '\r') ++p;
  if (p == start) return false;
  name->assign(start, p);
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  // Held in 64 bits and stopped once it reaches INT32_MAX, so a long run of digits is clamped
  // instead of overflowing.
  int64_t n = 0;
  while (*p >= '0' && *p <= '9' && n < INT32_MAX) n = n * 10 + (*p++ - '0');
  *number = static_cast<int32_t>(n < INT32_MAX ? n : INT32_MAX);
  return true;
}

LineMap BuildLineMap(const char* text) {
  LineMap map;
  map.entries.push_back({0, 1, -1});
  int32_t characters = 0;
  int32_t line = 1;
  int32_t file = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsContinuation(*p)) continue;
    if (*p == '\n') {
      ++line;
      // A directive starts at the second character of the next line.
      std::string name;
      int32_t number = 0;
      // Testing p[1] first keeps p + 2 inside the text and stops an empty line from borrowing the
      // directive of the line after it.
      if (p[1] != '\0' && p[1] != '\n' && ReadDirective(p + 2, &name, &number)) {
        map.files.push_back(name);
        file = static_cast<int32_t>(map.files.size()) - 1;
        // The number goes to the directive's own line: after "#line foo 10" the next line is 11.
        // The file stays in force until another directive replaces it.
        line = number;
      }
      map.entries.push_back({characters, line, file});
    }
    ++characters;
  }
  map.lines = static_cast<int32_t>(map.entries.size());
  map.entries.push_back({characters, line, -1});
  return map;
}

// Keyed by the text's address, not its content: a text changed in place would keep its old map
// until Debug_ClearLineMaps.
std::unordered_map<const char*, LineMap>& LineMaps() {
  static std::unordered_map<const char*, LineMap> maps;
  return maps;
}

}  // namespace

const LineEntry* Debug_FindLineEntry(const VMBuffer* table, int32_t offset) {
  if (table == nullptr || table->bytecode == nullptr || table->size < 8) return nullptr;
  const auto* entries = reinterpret_cast<const LineEntry*>(table->bytecode);
  const int32_t count = table->size / 8;
  // Establishes the invariant of the search below: entries[lo] is at or before offset from the
  // start.
  if (entries[0].offset > offset) return nullptr;
  int32_t lo = 0, hi = count - 1;  // entries[lo].offset <= offset
  while (lo < hi) {
    // Rounds up, because lo = mid would never advance with two entries left. For offsets 0, 8, 20
    // and a wanted 12, mid 1 moves lo to 1, mid 2 moves hi to 1, and entry 1 is the result.
    const int32_t mid = lo + (hi - lo + 1) / 2;
    if (entries[mid].offset <= offset) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Points into the table's own memory, so it is valid only as long as the table is.
  return &entries[lo];
}

int32_t Debug_MapSourceLine(const LineEntry* entry, const char* text, std::string* file) {
  if (file != nullptr) file->clear();
  if (entry == nullptr || text == nullptr) return -1;
  auto& maps = LineMaps();
  auto it = maps.find(text);
  // The whole text is scanned only on the first request for it; later ones go straight to the
  // search.
  if (it == maps.end()) it = maps.emplace(text, BuildLineMap(text)).first;
  const LineMap& map = it->second;
  const int32_t p = entry->position;
  // Finds the entry whose range holds p. A negative position, or one at or past the end of the
  // text, falls out of the search and gives -1.
  int32_t lo = 0, hi = map.lines - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const LineMapEntry& e = map.entries[mid];
    if (p < e.position) {
      hi = mid - 1;
    } else if (p >= map.entries[mid + 1].position) {
      lo = mid + 1;
    } else {
      if (file != nullptr && e.file >= 0) *file = map.files[e.file];
      return e.line;
    }
  }
  return -1;
}

std::string Debug_GetSourceLineText(const LineEntry* entry, const char* text) {
  if (entry == nullptr || text == nullptr) return "<unknown source line>";
  int32_t count = 0;
  for (const char* p = text; *p != '\0'; ++p) count += IsContinuation(*p) ? 0 : 1;
  // A position beyond the text falls back to its last character. For an empty text this can give
  // -1, and the loop below then does not run.
  const int32_t steps = entry->position > count ? count - 1 : entry->position;
  const char* lineStart = text;
  const char* p = text;
  for (int32_t i = 0; i < steps && *p != '\0'; ++i) {
    // Noted before stepping, so the line start moves only once the break has been passed; a
    // position on the break itself still gives the line it ends.
    const bool lineBreak = *p == '\n';
    ++p;
    while (IsContinuation(*p)) ++p;
    if (lineBreak) lineStart = p;
  }
  // At most 255 bytes, cut before a character that would not fit whole.
  constexpr size_t kLineTextBytes = 255;
  const char* end = lineStart;
  while (*end != '\0' && *end != '\n') ++end;
  size_t n = static_cast<size_t>(end - lineStart);
  if (n > kLineTextBytes) {
    // The step back looks at the first byte left out: if a two-byte character fills bytes 254 and
    // 255, n drops to 254 and the character goes entirely.
    n = kLineTextBytes;
    while (n > 0 && IsContinuation(lineStart[n])) --n;
  }
  return std::string(lineStart, n);
}

void Debug_ClearLineMaps() { LineMaps().clear(); }
