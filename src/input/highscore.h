// The high-score table: the ten best scores with player names, kept in
// "hiscore.dat" in the save area. The table is read on the first use of a
// high-score built-in other than highscore_clear and written back at game end
// when a score was added since it was read.
//
// "hiscore.dat", little-endian: "HISC", uint32 total file length, then ten
// entries of uint32 name length L (0: no name), L bytes of UTF-8, 0xF0 bytes up
// to the next multiple of 4 of L, int32 score.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rvalue.h"

class CInstance;

constexpr int32_t kHighscoreEntries = 10;
constexpr const char* kHighscoreFileName = "hiscore.dat";
// Names longer than this end the reading of a file: no name of a real table is
// that long, so the rest of the file is not trusted.
constexpr uint32_t kHighscoreMaxNameBytes = 256;

// Every entry gets the default name "<nobody>" and score 0; not loaded, not
// changed (start-up).
void Highscore_Reset();
// Reads the file (when it is there and sound) over the table; clears the
// changed flag in every case.
void Highscore_Load();
// Ranks the score; equal scores keep their order (the new one goes below).
void Highscore_Add(const std::string& name, int32_t score);
// Writes the file when the table changed (game end).
void Highscore_Save();

// Reads a file image over the table as Highscore_Load does; false when the
// image is not a table (wrong magic, shorter than its size field).
bool Highscore_ReadImage(const uint8_t* data, size_t size);
// The file image of the table.
std::vector<uint8_t> Highscore_WriteImage();

// Entry rank (1..10): name and score; "" and 0 outside the table.
std::string Highscore_Name(int32_t rank);
int32_t Highscore_Value(int32_t rank);

#define HIGHSCORE_BUILTIN(name) \
  void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
HIGHSCORE_BUILTIN(F_HighscoreAdd);
HIGHSCORE_BUILTIN(F_HighscoreClear);
HIGHSCORE_BUILTIN(F_HighscoreName);
HIGHSCORE_BUILTIN(F_HighscoreValue);
HIGHSCORE_BUILTIN(F_DrawHighscore);

void Highscore_RegisterBuiltins();
