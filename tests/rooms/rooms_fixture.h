// Shared set-up of the rooms tests: quiet consoles, raised errors captured, and
// a packer-built data file whose ROOM chunk is handed to the reader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/code.h"
#include "core/error.h"
#include "core/runner_state.h"
#include "packer/data_file.h"
#include "packer/room_chunk.h"
#include "rooms/room.h"
#include "runner/error_report.h"

namespace roomtest {

// A function-local static in an inline function gives one shared list wherever this header is
// included, and the capture-free observer lambda can reach it.
inline std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

// Walks the chunks: a 4-byte tag, a 4-byte size, then the body. The walk starts at 8, past the
// outer tag and size. A 20-byte chunk at 8 has its body at 16, and the next tag is read at 36. The
// result points into the image; if the tag is absent it is null and the size is left untouched.
inline const uint8_t* FindChunk(const std::vector<uint8_t>& image, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t s;
    std::memcpy(&s, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) {
      *size = s;
      return &image[at + 8];
    }
    at += 8 + static_cast<size_t>(s);
  }
  return nullptr;
}

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The consoles are globals, so the earlier ones are kept and put back in TearDown, before
    // m_quiet is destroyed with the fixture.
    m_saved[0] = g_pReleaseConsole;
    m_saved[1] = g_pDebugConsole;
    g_pReleaseConsole = &m_quiet;
    g_pDebugConsole = &m_quiet;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    Raised().clear();
    RoomTable_Clear();
    Layer_SetHighestDataLayerId(0);
    Layer_ResetDynamicIds();
    Code_SetCompiledMode(false);
    Code_ForgetChunk();
  }
  void TearDown() override {
    RoomTable_Clear();
    Layer_SetHighestDataLayerId(0);
    Layer_ResetDynamicIds();
    Room_SetSequenceExistsHook(nullptr);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_pReleaseConsole = m_saved[0];
    g_pDebugConsole = m_saved[1];
  }

  // Packs the rooms (plus a header with the given room order) and keeps the image.
  bool Pack(const std::vector<std::optional<packer::RoomDesc>>& rooms, uint8_t version = 17,
            std::vector<uint32_t> order = {}) {
    packer::DataFile file;
    file.Header().bytecodeVersion = version;
    file.Header().roomOrder = std::move(order);
    file.AddChunk("GEN8");
    EXPECT_TRUE(packer::Chunk_AddRooms(file, rooms));
    file.AddChunk("STRG");
    packer::PackResult result = file.Build();
    EXPECT_TRUE(result.Ok()) << result.error;
    // The image is kept in a member because body points into it and Load passes both. Packing
    // again replaces the image, so an earlier body pointer must not be used after that.
    image = std::move(result.image);
    body = FindChunk(image, "ROOM", &bodySize);
    return body != nullptr;
  }
  bool Load(int32_t version = 17, float frameRate = 60.0f) {
    // The reader gets the chunk body and the whole image, since offsets in the records count from
    // the image's start.
    return Room_LoadChunk(body, bodySize, image.data(), static_cast<uint32_t>(image.size()), version,
                          frameRate);
  }

  std::vector<uint8_t> image;
  const uint8_t* body = nullptr;
  uint32_t bodySize = 0;

 private:
  DummyConsole m_quiet;
  tagIConsole* m_saved[2] = {};
};

// The layers of a room by name, in list order.
inline std::vector<std::string> LayerNames(const CRoom* room) {
  std::vector<std::string> names;
  for (CLayer* l = room->firstLayer; l; l = l->next) names.push_back(l->name);
  return names;
}

// Returns the first match in list order, or null when no layer has the name.
inline CLayer* LayerNamed(const CRoom* room, const std::string& name) {
  for (CLayer* l = room->firstLayer; l; l = l->next)
    if (l->name == name) return l;
  return nullptr;
}

}  // namespace roomtest
