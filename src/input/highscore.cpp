// The high-score table, its file and its built-ins.
#include "input/highscore.h"

#include <array>
#include <cstring>

#include "base/byte_reader.h"
#include "core/arg_getters.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "corelib/builtin_values.h"
#include "drawing/text_draw.h"
#include "drawing/text_layout.h"
#include "io/load_save.h"

namespace {

// The array has no terminating zero, so its four bytes can be compared and copied as they stand.
constexpr char kMagic[4] = {'H', 'I', 'S', 'C'};
constexpr char kDefaultName[] = "<nobody>";
// Names are padded to whole words with this byte.
constexpr uint8_t kPadding = 0xF0;

// Ranks are not stored: an entry's place in the array is its rank, best score first.
struct Entry {
  std::string name;  // empty: no name
  int32_t score = 0;
};

// "loaded" says that the file has been tried or must not be read; "changed" says that the table
// holds a score the file may lack.
struct Table {
  std::array<Entry, kHighscoreEntries> entries;
  bool loaded = false;
  bool changed = false;
};
// The table is built on the first call. Until Highscore_Reset runs, its names are empty rather
// than the default name.
Table& State() {
  static Table table;
  return table;
}

void EnsureLoaded() {
  if (!State().loaded) Highscore_Load();
}

// Low byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// With "loaded" false, the next built-in that calls EnsureLoaded reads the file over these
// defaults. With "changed" false, Highscore_Save writes nothing until a score is added.
void Highscore_Reset() {
  Table& t = State();
  for (Entry& e : t.entries) e = Entry{kDefaultName, 0};
  t.loaded = false;
  t.changed = false;
}

bool Highscore_ReadImage(const uint8_t* data, size_t size) {
  Table& t = State();
  t.changed = false;
  // Everything is read within the bytes that are really there; the size field
  // only has to promise no more than that.
  ByteReader reader(data, data != nullptr ? size : 0);
  const uint8_t* magic = reader.Bytes(4);
  const uint32_t total = reader.U32();
  // Ok() is tested first, so a short image never reaches the comparison.
  if (!reader.Ok() || std::memcmp(magic, kMagic, 4) != 0 || total > size) return false;
  for (Entry& e : t.entries) {
    e.name.clear();
    const uint32_t length = reader.U32();
    // A bad length ends the loop but not the call: entries read so far stay, later ones keep what
    // they held, and the result is still true.
    if (!reader.Ok() || length > kHighscoreMaxNameBytes) break;
    if (length != 0) {
      const uint8_t* name = reader.Bytes(length);
      if (name == nullptr) break;
      e.name.assign(reinterpret_cast<const char*>(name), length);
      // Skips the padding: a 5-byte name has 3 bytes after it, an 8-byte name none. The outer % 4
      // turns a result of 4 into 0.
      if (!reader.Skip((4 - length % 4) % 4)) break;
    }
    const int32_t score = reader.S32();
    if (!reader.Ok()) break;
    // Stored only after the read succeeded, so a cut-off score leaves the earlier one in place.
    e.score = score;
  }
  return true;
}

void Highscore_Load() {
  Table& t = State();
  // Set before reading, so a missing or damaged file is not tried again on each use.
  t.loaded = true;
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadSaveFile(kHighscoreFileName, &size);
  Highscore_ReadImage(data, data != nullptr && size > 0 ? static_cast<size_t>(size) : 0);
  t.changed = false;
  MEM_FREE(data);
}

std::vector<uint8_t> Highscore_WriteImage() {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  // Placeholder for the total length at bytes 4 to 7, which is known only once the entries are
  // appended.
  PutU32(&out, 0);
  for (const Entry& e : State().entries) {
    PutU32(&out, static_cast<uint32_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), (4 - e.name.size() % 4) % 4, kPadding);
    PutU32(&out, static_cast<uint32_t>(e.score));
  }
  // Ten default entries take 16 bytes each (length 4, name 8, score 4), so with the 8-byte header
  // the total is 168.
  const uint32_t total = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 4, &total, 4);
  return out;
}

void Highscore_Save() {
  Table& t = State();
  if (!t.changed) return;
  // The flag is cleared only on success, so a later call tries again after a failure.
  const std::vector<uint8_t> image = Highscore_WriteImage();
  // A file that cannot be written is skipped: game end goes on.
  if (LoadSave_WriteSaveFile(kHighscoreFileName, image.data(), static_cast<int64_t>(image.size()))) t.changed = false;
}

void Highscore_Add(const std::string& name, int32_t score) {
  Table& t = State();
  // Relies on the table being in descending order. With 90, 70, 70, 50 and a new 70, the search
  // stops at index 3, below both equal scores.
  int32_t rank = 0;
  while (rank < kHighscoreEntries && t.entries[rank].score >= score) ++rank;
  if (rank == kHighscoreEntries) return;
  // Runs from the bottom up so that each entry is moved on before it is overwritten; the last one
  // drops out.
  for (int32_t i = kHighscoreEntries - 1; i > rank; --i) t.entries[i] = std::move(t.entries[i - 1]);
  t.entries[rank] = Entry{name, score};
  t.changed = true;
}

std::string Highscore_Name(int32_t rank) {
  // Ranks count from 1 and the array from 0, so the range is checked before subtracting.
  if (rank < 1 || rank > kHighscoreEntries) return "";
  return State().entries[rank - 1].name;
}

int32_t Highscore_Value(int32_t rank) {
  if (rank < 1 || rank > kHighscoreEntries) return 0;
  return State().entries[rank - 1].score;
}

// ===========================================================================
// Built-ins
// ===========================================================================

void F_HighscoreAdd(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // Loading first ranks the new score among the saved ones; a load after the add would overwrite
  // it.
  EnsureLoaded();
  Highscore_Add(Arg_GetString(args, 0), Arg_GetInt32(args, 1));
}

void F_HighscoreClear(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  Highscore_Reset();
  // Highscore_Reset leaves the table marked as not loaded; without this line the next built-in
  // would read the old scores back in.
  State().loaded = true;
}

void F_HighscoreName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  EnsureLoaded();
  Result_SetText(result, Highscore_Name(Arg_GetInt32(args, 0)));
}

void F_HighscoreValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  EnsureLoaded();
  RValue_SetReal(&result, Highscore_Value(Arg_GetInt32(args, 0)));
}

void F_DrawHighscore(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  EnsureLoaded();
  const int32_t x1 = Arg_GetInt32(args, 0);
  const int32_t y1 = Arg_GetInt32(args, 1);
  const int32_t x2 = Arg_GetInt32(args, 2);
  const int32_t y2 = Arg_GetInt32(args, 3);
  // Positions are worked in 64 bits: corners at the ends of the integer range
  // are drawn far away, never at a wrapped place.
  const int64_t step = (int64_t(y2) - y1) / kHighscoreEntries;
  // From y1 = 0 to y2 = 100 the step is 10, so rank 1 is drawn at 0 and rank 10 at 90. With y2
  // above y1 the step is negative and the list runs upwards.
  for (int32_t rank = 1; rank <= kHighscoreEntries; ++rank) {
    const float y = static_cast<float>(y1 + (rank - 1) * step);
    GR_Text_Draw(static_cast<float>(x1), y, Highscore_Name(rank).c_str(), -1, -1);
    const std::string score = std::to_string(Highscore_Value(rank));
    // Measured so that the score can start its own width to the left of x2.
    const int32_t width = GR_Text_Width(score.c_str(), -1, 0.0f);
    GR_Text_Draw(static_cast<float>(int64_t(x2) - width), y, score.c_str(), -1, -1);
  }
}

void Highscore_RegisterBuiltins() {
  // The first number after each function equals the count of arguments its body reads.
  Function_Add("highscore_add", F_HighscoreAdd, 2, 1);
  Function_Add("highscore_clear", F_HighscoreClear, 0, 1);
  Function_Add("highscore_name", F_HighscoreName, 1, 1);
  Function_Add("highscore_value", F_HighscoreValue, 1, 1);
  Function_Add("draw_highscore", F_DrawHighscore, 4, 1);
}
