// Text and binary file handles.
#include "io/file_builtins.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "io/async_request.h"
#include "io/load_save.h"
#include "io/load_save_file.h"

namespace {

// Gives scripts numbered handles for text and binary files, kept in two fixed tables where the
// handle is the slot index. An open function finds a free slot, turns the script's name into a
// path in the save area or the bundle, opens a LoadSaveFile there and fills the slot; a failed
// open gives -1. The other built-ins go through TextFile or OpenBinary, which refuse a handle that
// is out of range or not open, before they use the file. Closing empties the slot for reuse, and
// registering the built-ins empties both tables.
struct TextSlot {
  std::string name;
  LoadSaveFile* file = nullptr;
  int32_t mode = 0;  // 0 free, 1 reading, 2 writing
};

// Here isOpen marks a slot as taken, because mode 0 is a valid mode (reading). A text slot
// differs: its mode 0 means free.
struct BinarySlot {
  std::string name;
  int32_t mode = 0;  // the mode argument: 0 read, 1 write, 2 both
  LoadSaveFile* file = nullptr;
  bool isOpen = false;
};

// Slot 0 is never handed out, so valid handles run from 1 to kFileHandleSlots - 1. The two tables
// count separately: text handle 1 and binary handle 1 can be open at the same time and name
// different files.
TextSlot g_text[kFileHandleSlots];
BinarySlot g_binary[kFileHandleSlots];

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

// Finds the lowest free slot but does not reserve it: with 1 and 3 in use it returns 2, and would
// return 2 again until the caller stores a non-zero mode. A failed open therefore needs no cleanup
// of the slot. A full table raises an error and gives -1.
int32_t TakeTextSlot() {
  for (int32_t i = 1; i < kFileHandleSlots; ++i) {
    if (g_text[i].mode == 0) {
      g_text[i].name.clear();
      return i;
    }
  }
  Error_Raise("Cannot open another file (maximum exceeded).");
  return -1;
}

// Same contract as TakeTextSlot, except that the caller claims the slot by setting isOpen.
int32_t TakeBinarySlot() {
  for (int32_t i = 1; i < kFileHandleSlots; ++i) {
    if (!g_binary[i].isOpen) {
      g_binary[i].name.clear();
      return i;
    }
  }
  Error_Raise("Cannot open another file (maximum exceeded).");
  return -1;
}

// The save area's path when it holds the file, else the bundle's when it holds
// it, else (when orWrite) the write rules' path, else "".
std::string ResolveForReading(const char* name, bool orWrite) {
  char path[kLoadSavePathBytes];
  // Stays empty when no branch below applies, which is how the caller learns that the file is in
  // neither place.
  path[0] = '\0';
  if (LoadSave_SaveFileExists(name)) {
    LoadSave_ResolveSavePath(path, sizeof path, name);
  } else if (LoadSave_BundleFileExists(name)) {
    LoadSave_ResolveBundlePath(path, sizeof path, name);
  } else if (orWrite) {
    // A name found nowhere still gets a save area path, so that file_bin_open can create a new
    // file.
    LoadSave_ResolveSavePath(path, sizeof path, name);
  }
  return path;
}

// Does not look in the bundle, so writes are aimed at the save area. An empty result means that
// the name was refused.
std::string ResolveForWriting(const char* name) {
  char path[kLoadSavePathBytes];
  LoadSave_ResolveSavePath(path, sizeof path, name);
  return path;
}

// ================================================================= text files

void F_FileTextOpenRead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  // The failure result is set first, so every early return below hands -1 to the script.
  SetReal(result, -1);
  const int32_t slot = TakeTextSlot();
  if (slot < 0) return;
  const std::string path = ResolveForReading(name, false);
  if (path.empty()) {
    g_pDebugConsole->Output("ERROR!!! :: Failed to open file: %s\n", name);
    return;
  }
  LoadSaveFile* file = LoadSave_fopen(path.c_str(), "rt");
  if (file == nullptr) {
    g_pDebugConsole->Output("ERROR!!! :: Failed to open file: %s\n", path.c_str());
    return;
  }
  // Storing mode 1 is what claims the slot, so this comes after the last step that can fail.
  g_text[slot] = TextSlot{path, file, 1};
  SetReal(result, slot);
}

// Shared by write and append; they differ in the open mode and in the copy step for shipped files.
void OpenTextForWriting(RValue& result, const char* name, bool append) {
  SetReal(result, -1);
  const int32_t slot = TakeTextSlot();
  if (slot < 0) return;
  const std::string path = ResolveForWriting(name);
  // True only until the save area has its own copy: later appends find that one and leave the
  // bundle alone.
  if (append && !LoadSave_SaveFileExists(name) && LoadSave_BundleFileExists(name)) {
    // The shipped file is copied into the save area first, then appended to.
    LoadSaveFile* source = LoadSave_fopen(name, "rb");
    LoadSaveFile* copy = LoadSave_fopen(path.c_str(), "wb");
    if (source != nullptr && copy != nullptr) {
      // The source's contents are in its memory buffer, so one write copies the whole file.
      LoadSave_fwrite(source->buffer->m_data, 1, source->buffer->m_size, copy);
    }
    LoadSave_fclose(source);
    // The copy is closed before the same path is opened again below, so that the append starts
    // from the finished copy.
    LoadSave_fclose(copy);
  }
  LoadSave_CreateParentDirs(path.c_str());
  // A refused name still gets a handle: its close writes nothing and reports 0.
  LoadSaveFile* file = LoadSave_fopen(path.empty() ? name : path.c_str(), append ? "a+" : "w");
  if (file == nullptr) {
    g_pDebugConsole->Output("ERROR!!! :: Failed to open file: %s\n", path.c_str());
    return;
  }
  if (path.empty()) {
    file->hasName = false;  // never written: the sandbox refused the name
  }
  g_text[slot] = TextSlot{path, file, 2};
  SetReal(result, slot);
}

void F_FileTextOpenWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpenTextForWriting(result, Arg_GetString(args, 0), false);
}

void F_FileTextOpenAppend(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpenTextForWriting(result, Arg_GetString(args, 0), true);
}

// Puts a string behind an ordinary reading handle, so the text reading built-ins work on it
// unchanged. The slot's name is just a label here, not a path.
void F_FileTextOpenFromString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, -1);
  const int32_t slot = TakeTextSlot();
  if (slot < 0) return;
  if (RValue_GetKind(&args[0]) != kValueString) {
    g_pDebugConsole->Output("ERROR!!! :: wrong type for filename\n");
    return;
  }
  const char* text = RValue_GetStringOrEmpty(&args[0]);
  g_text[slot] = TextSlot{"FileFromString", LoadSave_fopenFromMemory(text, std::strlen(text)), 1};
  SetReal(result, slot);
}

// Gives 1 only when LoadSave_fclose reports success. A handle out of range raises an error, while
// one in range whose slot is already free quietly gives 0.
void F_FileTextClose(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t handle = Arg_GetInt32(args, 0);
  SetReal(result, 0);
  if (handle < 1 || handle >= kFileHandleSlots) {
    Error_Raise("Trying to close text file that has not been opened.");
    return;
  }
  TextSlot& slot = g_text[handle];
  if (slot.mode == 1 || slot.mode == 2) {
    slot.name.clear();
    const bool written = LoadSave_fclose(slot.file);
    SetReal(result, written ? 1 : 0);
  }
  // The pointer must go with the mode, since ClearTables deletes whatever pointer a slot still
  // holds.
  slot.file = nullptr;
  slot.mode = 0;
}

// The mode must match exactly, so a writing handle cannot be read, nor a reading one written. A
// closed handle fails too, as its mode 0 equals neither 1 nor 2. Callers must test for null after
// the error is raised.
LoadSaveFile* TextFile(RValue* args, int32_t mode, const char* message) {
  const int32_t handle = Arg_GetInt32(args, 0);
  if (handle < 1 || handle >= kFileHandleSlots || g_text[handle].mode != mode) {
    Error_Raise("%s", message);
    return nullptr;
  }
  return g_text[handle].file;
}

// Reads up to the line end without consuming it. With "ab\ncd" the first call gives "ab" and a
// second gives "", until file_text_readln takes the "\n"; the next call then gives "cd".
void F_FileTextReadString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 1, "File is not opened for reading.");
  std::string text;
  if (file != nullptr) {
    text.reserve(1024);
    int c = 0;
    do {
      c = LoadSave_ReadByte(file);
      // A 0xFF byte is left out of the text but does not end the loop; only a line end or the end
      // of the file does.
      if (c != '\r' && c != '\n' && c != 0xFF) text.push_back(static_cast<char>(c));
    } while (!LoadSave_feof(file) && c != '\r' && c != '\n');
    if (c == '\r' || c == '\n') LoadSave_fseek(file, -1, 1);  // the line end stays unread
  }
  RValue_SetString(&result, text.c_str());
}

// Returns the rest of the line with its line end included. Only '\n' stops it, so "ab\r\n" comes
// back as all four characters; at the end of the file the result is "".
void F_FileTextReadln(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 1, "File is not opened for reading.");
  std::string text;
  if (file != nullptr) {
    while (!LoadSave_feof(file)) {
      const int c = LoadSave_ReadByte(file);
      text.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
  }
  RValue_SetString(&result, text.c_str());
}

void F_FileTextReadReal(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 1, "File is not opened for reading.");
  double value = 0;
  if (file != nullptr) LoadSave_ReadReal(file, &value);
  SetReal(result, value);
}

// A handle not open for reading gives 0, the same value as "not at the end", besides the raised
// error.
void F_FileTextEof(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 1, "File is not opened for reading.");
  SetReal(result, file != nullptr ? LoadSave_feof(file) : 0);
}

void F_FileTextEoln(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 1, "File is not opened for reading.");
  SetReal(result, file != nullptr ? LoadSave_IsEndOfLine(file) : 0);
}

void F_FileTextWriteString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 2, "File not opened for writing.");
  const char* text = Arg_GetString(args, 1);
  if (file != nullptr) LoadSave_WriteText(file, text);
}

void F_FileTextWriteReal(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 2, "File not opened for writing.");
  const double value = Arg_GetReal(args, 1);
  if (file == nullptr) return;
  // Made once, on the first call, and kept for later ones.
  static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  // Switches the calling thread to the "C" numeric rules, so that 0.5 is written with a point even
  // where the user's locale has a comma. The previous locale must be put back before returning.
  const locale_t previous = uselocale(cLocale);
  char text[64];
  // %g keeps six significant digits: 3.14159265 becomes "3.14159 " and 1000000 becomes "1e+06 ".
  // The trailing space keeps numbers written in a row apart.
  std::snprintf(text, sizeof text, "%g ", value);
  uselocale(previous);
  LoadSave_WriteText(file, text);
}

// The line end is a single "\n"; file_text_write_string adds none of its own.
void F_FileTextWriteln(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  LoadSaveFile* file = TextFile(args, 2, "File not opened for writing.");
  if (file != nullptr) LoadSave_WriteText(file, "\n");
}

// =============================================================== binary files

void F_FileBinOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  const int32_t mode = Arg_GetInt32(args, 1);
  SetReal(result, -1);
  const int32_t handle = TakeBinarySlot();
  if (handle < 0) return;
  BinarySlot& slot = g_binary[handle];
  if (slot.file != nullptr) {
    LoadSave_fclose(slot.file);
    slot.file = nullptr;
  }
  const std::string path = ResolveForReading(name, true);
  // Kept because file_bin_rewrite opens the file again by this path.
  slot.name = path;
  // Any mode other than 0 or 1 counts as both reading and writing.
  const char* stdioMode = mode == 0 ? "rb" : mode == 1 ? "wb" : "rw";
  if (mode != 0) LoadSave_CreateParentDirs(path.c_str());
  LoadSaveFile* file = path.empty() ? nullptr : LoadSave_fopen(path.c_str(), stdioMode);
  if (file == nullptr) {
    g_pDebugConsole->Output("Error opening binary file %s\n", name);
    return;
  }
  slot.file = file;
  slot.mode = mode;
  // Set only after a successful open; until then the slot still counts as free.
  slot.isOpen = true;
  SetReal(result, handle);
}

// Checks that the handle is open but not its direction; the byte functions test the mode
// themselves.
BinarySlot* OpenBinary(RValue* args, const char* message) {
  const int32_t handle = Arg_GetInt32(args, 0);
  if (handle < 1 || handle >= kFileHandleSlots || !g_binary[handle].isOpen) {
    Error_Raise("%s", message);
    return nullptr;
  }
  return &g_binary[handle];
}

void F_FileBinClose(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, 0);
  BinarySlot* slot = OpenBinary(args, "Trying to close unopened file.");
  if (slot == nullptr) return;
  SetReal(result, LoadSave_fclose(slot->file) ? 1 : 0);
  *slot = BinarySlot{};
}

// Empties the file by closing it and opening its stored path again with truncation. The handle
// number stays the same, but the mode becomes 1: afterwards file_bin_write_byte works even on a
// handle opened for reading, and file_bin_read_byte raises an error.
void F_FileBinRewrite(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "Trying to rewrite unopened file.");
  if (slot == nullptr) return;
  LoadSave_fclose(slot->file);
  slot->file = LoadSave_fopen(slot->name.c_str(), "wb+");
  LoadSave_fseek(slot->file, 0, 0);
  slot->mode = 1;
}

void F_FileBinSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "File is not opened.");
  SetReal(result, 0);
  if (slot == nullptr) return;
  const int64_t position = LoadSave_ftell(slot->file);
  // Seeking 0 bytes from the end returns the new position, which is the size. At position 3 of a
  // 10-byte file this gives 10, and the next seek goes back to 3, so the script's position is not
  // disturbed.
  const int64_t size = LoadSave_fseek(slot->file, 0, 2);
  LoadSave_fseek(slot->file, position, 0);
  SetReal(result, static_cast<double>(size));
}

void F_FileBinPosition(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "File is not opened.");
  SetReal(result, slot != nullptr ? static_cast<double>(LoadSave_ftell(slot->file)) : 0);
}

// The position counts from the start of the file, not from the current position.
void F_FileBinSeek(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "File is not opened.");
  const int64_t position = Arg_GetInt64(args, 1);
  if (slot != nullptr) LoadSave_fseek(slot->file, position, 0);
}

void F_FileBinReadByte(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "File is not opened.");
  SetReal(result, 0);
  if (slot == nullptr) return;
  uint8_t byte = 0;
  // A write-only handle is treated like a failed read, and so is reading past the end: both raise
  // the error and leave the result 0.
  if (slot->mode == 1 || LoadSave_fread(&byte, 1, 1, slot->file) != 1) {
    Error_Raise("Error reading byte.");
    return;
  }
  SetReal(result, byte);
}

void F_FileBinWriteByte(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BinarySlot* slot = OpenBinary(args, "File is not opened.");
  // Only the low eight bits are kept: 256 is written as 0, 300 as 44 and -1 as 255.
  const uint8_t byte = static_cast<uint8_t>(Arg_GetInt32(args, 1));
  // Writing to a read-only handle is ignored without an error, unlike reading from a write-only
  // one.
  if (slot == nullptr || slot->mode == 0) return;
  LoadSave_fwrite(&byte, 1, 1, slot->file);
}

// Deletes the files instead of closing them. Resetting each slot afterwards leaves no dangling
// pointer and makes a second call harmless.
void ClearTables() {
  for (TextSlot& slot : g_text) {
    delete slot.file;  // unwritten contents are dropped
    slot = TextSlot{};
  }
  for (BinarySlot& slot : g_binary) {
    delete slot.file;
    slot = BinarySlot{};
  }
}

}  // namespace

void File_RegisterBuiltins() {
  ClearTables();
  // The first number in each call equals the count of script arguments the function reads. The
  // functions ignore the count they are passed, so the two must be kept in step.
  Function_Add("file_bin_open", F_FileBinOpen, 2, 1);
  Function_Add("file_bin_rewrite", F_FileBinRewrite, 1, 1);
  Function_Add("file_bin_close", F_FileBinClose, 1, 1);
  Function_Add("file_bin_position", F_FileBinPosition, 1, 1);
  Function_Add("file_bin_size", F_FileBinSize, 1, 1);
  Function_Add("file_bin_seek", F_FileBinSeek, 2, 1);
  Function_Add("file_bin_read_byte", F_FileBinReadByte, 1, 1);
  Function_Add("file_bin_write_byte", F_FileBinWriteByte, 2, 1);
  Function_Add("file_text_open_from_string", F_FileTextOpenFromString, 1, 1);
  Function_Add("file_text_open_read", F_FileTextOpenRead, 1, 1);
  Function_Add("file_text_open_write", F_FileTextOpenWrite, 1, 1);
  Function_Add("file_text_open_append", F_FileTextOpenAppend, 1, 1);
  Function_Add("file_text_close", F_FileTextClose, 1, 1);
  Function_Add("file_text_read_string", F_FileTextReadString, 1, 1);
  Function_Add("file_text_read_real", F_FileTextReadReal, 1, 1);
  Function_Add("file_text_readln", F_FileTextReadln, 1, 1);
  Function_Add("file_text_eof", F_FileTextEof, 1, 1);
  Function_Add("file_text_eoln", F_FileTextEoln, 1, 1);
  Function_Add("file_text_write_string", F_FileTextWriteString, 2, 1);
  Function_Add("file_text_write_real", F_FileTextWriteReal, 2, 1);
  Function_Add("file_text_writeln", F_FileTextWriteln, 1, 1);
}

// Closes the open binary files properly, where ClearTables would drop their unwritten contents,
// then empties the async request list.
void File_Finalise() {
  for (BinarySlot& slot : g_binary) {
    if (slot.isOpen) LoadSave_fclose(slot.file);
    slot = BinarySlot{};
  }
  AsyncRequest_ClearList();
}
