// Buffered files over a growing buffer.
#include "io/load_save_file.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "core/memory_manager.h"
#include "io/load_save.h"

namespace {

// Every way of opening a file ends here. A negative length is treated as zero and gives an empty
// buffer that can still grow. The bytes are copied, so the caller keeps ownership of its own
// block.
LoadSaveFile* NewFile(const void* bytes, int64_t length) {
  LoadSaveFile* file = new LoadSaveFile;
  file->buffer = std::make_unique<Buffer_Standard>(static_cast<uint32_t>(std::max<int64_t>(length, 0)),
                                                   buffer_grow, 1);
  if (length > 0 && file->buffer->m_data != nullptr) {
    std::memcpy(file->buffer->m_data, bytes, static_cast<size_t>(length));
    // The used size is what LoadSave_fclose writes, so a file opened for update and left unchanged
    // is written back with all its bytes.
    file->buffer->m_usedSize = static_cast<uint32_t>(length);
  }
  return file;
}

// Longest number text read: far beyond any digits a double can use.
constexpr size_t kNumberTextMax = 1024;

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

LoadSaveFile* LoadSave_fopen(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  const bool t = std::strchr(mode, 't') != nullptr;
  const bool r = std::strchr(mode, 'r') != nullptr;
  const bool w = std::strchr(mode, 'w') != nullptr;
  const bool a = std::strchr(mode, 'a') != nullptr;
  const bool plus = std::strchr(mode, '+') != nullptr;
  LoadSaveFile* file = nullptr;
  // The read rules go first, so a copy beside the data file wins over one in the save area. A
  // plain 'w' skips this step and starts empty.
  if (r || a) {
    int32_t size = 0;
    uint8_t* data = LoadSave_ReadBundleFile(name, &size);
    if (data == nullptr) data = LoadSave_ReadSaveFile(name, &size);
    if (data != nullptr) {
      file = NewFile(data, size);
      // The size test keeps the three byte reads inside the block. Only the position moves: the
      // mark stays in the buffer and is written back at the close.
      if (t && size > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) file->buffer->m_cursor = 3;
      MEM_FREE(data);
    }
  }
  // With "r+" a missing file becomes an empty writable one, while plain "r" leaves the file null.
  // An 'a' on an existing file starts at its length.
  if (w || a || plus) {
    if (file != nullptr && a) {
      file->buffer->m_cursor = file->buffer->m_size;
    } else if (file == nullptr) {
      file = NewFile(nullptr, 0);
    }
    file->hasName = true;
    file->fileName = name;
    file->writable = 1;
  }
  if (file != nullptr) file->textMode = t;
  return file;
}

LoadSaveFile* LoadSave_fopenFromMemory(const void* bytes, int64_t length) { return NewFile(bytes, length); }

// The file is freed on every path, so the pointer is dead afterwards. False covers a read-only
// file as well as a failed write.
bool LoadSave_fclose(LoadSaveFile* file) {
  if (file == nullptr) return false;
  bool written = false;
  if (file->writable == 1 && file->hasName) {
    const IBuffer& b = *file->buffer;
    written = LoadSave_WriteSaveFile(file->fileName.c_str(), b.m_data, b.m_usedSize);
  }
  delete file;
  return written;
}

int64_t LoadSave_fread(void* destination, int64_t elementSize, int64_t count, LoadSaveFile* file) {
  if (file == nullptr) return 0;
  return file->buffer->ReadRaw(destination, elementSize, count);
}

int64_t LoadSave_fwrite(const void* source, int64_t elementSize, int64_t count, LoadSaveFile* file) {
  if (file == nullptr) return 0;
  return file->buffer->WriteRaw(source, elementSize, count);
}

// Origins 0 and 1 may move past the contents, up to kBufferMaxSize. Origin 2 counts backwards:
// with 100 bytes, offset 10 gives 90, offset 200 gives 0 and a negative offset gives 100. Another
// origin leaves the position alone.
int64_t LoadSave_fseek(LoadSaveFile* file, int64_t offset, int origin) {
  if (file == nullptr) return 0;
  IBuffer& b = *file->buffer;
  const int64_t size = b.m_size;
  switch (origin) {
    case 0: b.m_cursor = static_cast<uint32_t>(std::clamp<int64_t>(offset, 0, kBufferMaxSize)); break;
    case 1: b.m_cursor = static_cast<uint32_t>(std::clamp<int64_t>(b.m_cursor + offset, 0, kBufferMaxSize)); break;
    case 2: b.m_cursor = static_cast<uint32_t>(size - std::min(size, std::max<int64_t>(offset, 0))); break;
    default: break;
  }
  return b.m_cursor;
}

int64_t LoadSave_ftell(LoadSaveFile* file) { return file != nullptr ? file->buffer->m_cursor : 0; }

int LoadSave_feof(LoadSaveFile* file) {
  return file == nullptr || file->buffer->m_cursor >= file->buffer->m_size ? 1 : 0;
}

// The file must not be null. A stored 0xFF looks like the end, so test LoadSave_feof before the
// read to tell them apart.
int LoadSave_ReadByte(LoadSaveFile* file) {
  IBuffer& b = *file->buffer;
  if (b.m_cursor >= b.m_size) {
    if (b.m_cursor < kBufferMaxSize) ++b.m_cursor;
    return 0xFF;
  }
  return b.m_data[b.m_cursor++];
}

int64_t LoadSave_ReadReal(LoadSaveFile* file, double* out) {
  *out = 0;
  IBuffer& b = *file->buffer;
  while (b.m_cursor < b.m_size && IsSpace(b.m_data[b.m_cursor])) ++b.m_cursor;
  if (b.m_cursor >= b.m_size) return 0;
  // The parse works on a zero-terminated copy of what follows, bounded so that
  // reading many numbers from a large file stays linear.
  const size_t room = std::min<size_t>(b.m_size - b.m_cursor, kNumberTextMax);
  const std::string text(reinterpret_cast<const char*>(b.m_data) + b.m_cursor, room);
  // Made once and kept, so a decimal point is read the same way whatever locale the process uses.
  static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  const int64_t consumed = end - text.c_str();
  if (consumed <= 0) return 0;
  *out = value;
  // Skipped white space is not counted: "  12.5 x" returns 4 and leaves the position on the space
  // after the 5. When no number follows, the position stays after the white space.
  b.m_cursor += static_cast<uint32_t>(consumed);
  return consumed;
}

int64_t LoadSave_WriteText(LoadSaveFile* file, const char* text) {
  if (file == nullptr || text == nullptr || text[0] == '\0') return 0;
  std::string bytes;
  // "a\nb" becomes four bytes, and an existing CR LF passes unchanged. The added CRs count in the
  // result.
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) bytes.push_back('\r');
    bytes.push_back(text[i]);
  }
  return LoadSave_fwrite(bytes.data(), 1, static_cast<int64_t>(bytes.size()), file);
}

// The end of the file counts as the end of a line, so a loop that reads up to it stops. Nothing is
// consumed.
int LoadSave_IsEndOfLine(LoadSaveFile* file) {
  const IBuffer& b = *file->buffer;
  if (b.m_cursor >= b.m_size) return 1;
  const uint8_t c = b.m_data[b.m_cursor];
  return c == '\r' || c == '\n' ? 1 : 0;
}
