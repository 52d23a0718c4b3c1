// Fuzz target: texturegroup_add with an arbitrary description text (the JSON
// parse, then every key of the sprite definitions, frames, masks, nine-slice
// settings, messages and frame info) over a one-page group, then its deletion,
// so a damaged description shows as a bad read, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/thread_check.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "corelib/buffer_table.h"
#include "drawing/graphics_builtins.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"

namespace {
void Ignore(const char*, bool, bool) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  static bool ready = [] {
    Thread_MarkMain();
    Error_SetReporter(ErrorReporter{Ignore, nullptr});
    return true;
  }();
  (void)ready;
  const int32_t page = Buffer_Create(8, 0, 1);
  std::memcpy(Buffer_Get(page)->m_data, "\x89PNG....", 8);
  const std::string text(reinterpret_cast<const char*>(data), size);
  RValue args[3] = {};
  RValue_CreateString(&args[0], "fuzzed");
  args[1].kind = kValueRef;
  Buffer_SetRef(&args[1], page);
  RValue_CreateString(&args[2], text.c_str());
  RValue result{};
  result.kind = kValueUndefined;
  F_TexturegroupAdd(result, nullptr, nullptr, 3, args);
  int32_t id = -1;
  if (TextureGroup_FindByName("fuzzed", &id)) TextureGroup_Delete(id);
  RValue_Free(&args[0]);
  RValue_Free(&args[2]);
  TextureGroup_Reset();
  Sprite_FreeAll();
  GR_Texture_FreeAll();
  Buffer_FreeAll();
  return 0;
}
