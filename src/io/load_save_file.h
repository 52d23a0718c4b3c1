// Buffered files: the engine's stdio-like file object. Opening reads the whole
// file into a growing buffer; reads, writes and seeks act on that buffer;
// closing a writable file writes the buffer back in one piece through the
// sandbox's write rules. No system file stays open, and the disk changes only
// at the close, so a file read from beside the data file and then written ends
// up in the save area. Backs the file_text_* and file_bin_* built-ins. Main
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/buffer.h"

struct LoadSaveFile {
  // The contents: size = length, cursor = position, used size = bytes the
  // close writes. Its storage keeps a zero byte after the contents.
  std::unique_ptr<IBuffer> buffer;
  bool textMode = false;  // the mode held 't'
  bool hasName = false;   // false: the file is never written back
  std::string fileName;   // the name to write back to
  int32_t writable = 0;   // 1 when the mode held 'w', 'a' or '+'
};

// Modes: 'r' and 'a' read the file (read rules first, then the save area);
// 'w', 'a' and '+' make it writable ('a' puts the position at the end). A
// UTF-8 byte-order mark is skipped in text mode. Null for a read mode and no file.
LoadSaveFile* LoadSave_fopen(const char* name, const char* mode);
// A read-only file over a copy of the bytes (never written back).
LoadSaveFile* LoadSave_fopenFromMemory(const void* bytes, int64_t length);
// Writes a writable file back and frees it; true when written.
bool LoadSave_fclose(LoadSaveFile* file);
int64_t LoadSave_fread(void* destination, int64_t elementSize, int64_t count, LoadSaveFile* file);
int64_t LoadSave_fwrite(const void* source, int64_t elementSize, int64_t count, LoadSaveFile* file);
// Origin 0 start, 1 current, 2 back from the end; returns the position.
int64_t LoadSave_fseek(LoadSaveFile* file, int64_t offset, int origin);
int64_t LoadSave_ftell(LoadSaveFile* file);
int LoadSave_feof(LoadSaveFile* file);
// The next byte, or 0xFF at the end (the position still moves on).
int LoadSave_ReadByte(LoadSaveFile* file);
// Skips white space and reads a number (C locale); returns the bytes consumed.
int64_t LoadSave_ReadReal(LoadSaveFile* file, double* out);
// Writes text with each lone LF turned into CR LF; returns the bytes written.
int64_t LoadSave_WriteText(LoadSaveFile* file, const char* text);
// 1 at the end or before CR or LF.
int LoadSave_IsEndOfLine(LoadSaveFile* file);
