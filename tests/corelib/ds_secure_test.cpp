/*
 * Saves a small map through the ds_map_secure builtins, to a file or to a buffer, and checks when
 * it loads again and when the load gives -1. The fixture makes a scratch folder with two machine
 * identifier files and selects the first, so a test can move to another machine by switching the
 * path. Buffer tests also install a lookup hook that maps index 3 to a local buffer. The path and
 * the hook outlive a single test, so TearDown resets both.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corelib/buffer.h"
#include "corelib/ds_secure.h"
#include "corelib/ds_test_calls.h"
#include "io/json.h"
#include "platform/file_size_limit.h"
#include "platform/shell/machine_id.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallS;
using dstest::Owned;

// The lookup hooks capture nothing, so they reach a test's local buffer through this pointer,
// which must be set before a builtin looks up index 3.
IBuffer* g_buffer = nullptr;

class DsSecureTest : public dstest::DsFixture {
 protected:
  void SetUp() override {
    DsFixture::SetUp();
    Json_RegisterBuiltins();
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = ::testing::TempDir() + "ds_secure_" + std::to_string(::getpid()) + "/";
    WriteFile(dir_ + "machine-a", "0123456789abcdef0123456789abcdef\n");
    WriteFile(dir_ + "machine-b", "fedcba9876543210fedcba9876543210\n");
    shell::SetMachineIdPathForTests((dir_ + "machine-a").c_str());
  }
  void TearDown() override {
    shell::SetMachineIdPathForTests(nullptr);
    Ds_SetBufferLookupHook(nullptr);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    DsFixture::TearDown();
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    // Also creates dir_ itself, on the first write in SetUp.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  Owned SavedMap() {
    Owned map = Call("ds_map_create");
    CallS("ds_map_add", {map.v, Str("name"), Str("pilot")});
    CallS("ds_map_add", {map.v, Str("score"), Num(1234)});
    return map;
  }
  std::string dir_;
};

TEST_F(DsSecureTest, SaveAndLoadOnTheSameMachine) {
  Owned map = SavedMap();
  // Nothing has made sub/ yet, so the save has to create the folder.
  const std::string path = dir_ + "sub/save.dat";
  EXPECT_EQ(CallS("ds_map_secure_save", {map.v, Str(path.c_str())}).Real(), 0);
  const std::string bytes = ReadFile(path);
  // The guard is the first 80 characters, all hex digits; the map's text follows it. Stopping here
  // on a short file also keeps the loop's index in range.
  ASSERT_GT(bytes.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(bytes[i])));
  Owned loaded = CallS("ds_map_secure_load", {Str(path.c_str())});
  ASSERT_GE(loaded.Index(), 0);
  EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("name")}).Text(), "pilot");
  EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("score")}).Real(), 1234);
}

TEST_F(DsSecureTest, TamperedOrForeignSavesAreRefused) {
  Owned map = SavedMap();
  const std::string path = dir_ + "save.dat";
  CallS("ds_map_secure_save", {map.v, Str(path.c_str())});
  const std::string good = ReadFile(path);
  // Overwrites the one save file with the given bytes and returns the load's index, -1 when
  // refused.
  auto loadsAs = [&](const std::string& bytes) {
    WriteFile(path, bytes);
    return CallS("ds_map_secure_load", {Str(path.c_str())}).Index();
  };
  std::string guard = good;
  // Picks a letter that differs from the present one, and stays a hex digit, so the refusal comes
  // from the guard's value and not from its form.
  guard[5] = guard[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(loadsAs(guard), -1);
  std::string payload = good;
  payload[90] = payload[90] == 'A' ? 'B' : 'A';  // an edit after the guard
  EXPECT_EQ(loadsAs(payload), -1);
  // One character short of the 80 that the guard takes.
  EXPECT_EQ(loadsAs(good.substr(0, 79)), -1);
  // These characters run straight on from the saved text with nothing to end it, so they count as
  // part of the save, unlike the tails in the next test.
  EXPECT_EQ(loadsAs(good + "QQ=="), -1);
  // The untouched bytes still load, so the refusals above came from the edits; below, the same
  // bytes fail once only the machine identifier has changed.
  EXPECT_GE(loadsAs(good), 0);
  shell::SetMachineIdPathForTests((dir_ + "machine-b").c_str());
  EXPECT_EQ(loadsAs(good), -1);
  EXPECT_EQ(CallS("ds_map_secure_load", {Str((dir_ + "missing").c_str())}).Index(), -1);
}

// Bytes after the saved text (a line end an editor added, a NUL a text copy
// kept, whatever a buffer holds next) are not the save's: it still loads.
TEST_F(DsSecureTest, TrailingBytesAfterTheSaveDoNotMatter) {
  Owned map = SavedMap();
  const std::string path = dir_ + "trail.dat";
  ASSERT_EQ(CallS("ds_map_secure_save", {map.v, Str(path.c_str())}).Real(), 0);
  const std::string good = ReadFile(path);
  // The NUL is built by count because a literal converted to a string would stop at it. In the
  // last tail the space ends the save, so the x after it is not read.
  for (const std::string& tail : {std::string("\n"), std::string("\r\n"), std::string(1, '\0') + "junk", std::string(" x")}) {
    WriteFile(path, good + tail);
    Owned loaded = CallS("ds_map_secure_load", {Str(path.c_str())});
    ASSERT_GE(loaded.Index(), 0) << testing::PrintToString(tail);
    EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("name")}).Text(), "pilot");
  }

  // Starts at 16 bytes, less than the guard alone, so the save has to grow it.
  IBuffer buffer(16, buffer_grow, 1);
  g_buffer = &buffer;
  Ds_SetBufferLookupHook([](int32_t index) { return index == 3 ? g_buffer : nullptr; });
  ASSERT_EQ(Call("ds_map_secure_save_buffer", {map.v, Num(3)}).Real(), 0);
  // Taken before the tail is written, since that write moves the cursor on.
  const uint32_t end = buffer.m_cursor;
  RValue tail{};
  RValue_CreateString(&tail, "\nnext record");
  buffer.Write(buffer_text, &tail);
  RValue_Free(&tail);
  buffer.Seek(0, 0);
  Owned loaded = Call("ds_map_secure_load_buffer", {Num(3)});
  ASSERT_GE(loaded.Index(), 0);
  EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("score")}).Real(), 1234);
  EXPECT_EQ(buffer.m_cursor, end);  // left at what follows the save
  g_buffer = nullptr;
}

// A save that fails half way (here a file-size limit) reports the failure and
// leaves the previous save whole.
TEST_F(DsSecureTest, AFailedSaveKeepsThePreviousOne) {
  Owned map = SavedMap();
  const std::string path = dir_ + "keep.dat";
  ASSERT_EQ(CallS("ds_map_secure_save", {map.v, Str(path.c_str())}).Real(), 0);
  const std::string before = ReadFile(path);
  // This value makes the new text larger than the 1024 bytes allowed below.
  CallS("ds_map_add", {map.v, Str("blob"), Str(std::string(4096, 'z').c_str())});
  double result = 0;
  {
    // The limit lasts only for this block, so the reads and the load after it run without it.
    platformtest::FileSizeLimit limit(1024);
    result = CallS("ds_map_secure_save", {map.v, Str(path.c_str())}).Real();
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadFile(path), before);
  Owned loaded = CallS("ds_map_secure_load", {Str(path.c_str())});
  ASSERT_GE(loaded.Index(), 0);
  EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("name")}).Text(), "pilot");
  // A leftover temporary file is recognised by a leading dot; none of the test's own files has
  // one.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary file was left: " << e.path();
  }
}

TEST_F(DsSecureTest, MachineKeyIsStableAndFallsBackWithoutAnIdentifier) {
  const shell::MachineKey a1 = shell::GetMachineKey();
  const shell::MachineKey a2 = shell::GetMachineKey();
  EXPECT_FALSE(a1.fallback);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a1.bytes), 20),
            std::string(reinterpret_cast<const char*>(a2.bytes), 20));
  // The key never shows the identifier itself.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a1.bytes), 20).find("0123"), std::string::npos);
  // No file has this name, so the key must come from the fallback, which has to be repeatable and
  // differ from machine-a's key.
  shell::SetMachineIdPathForTests((dir_ + "none").c_str());
  const shell::MachineKey f1 = shell::GetMachineKey();
  const shell::MachineKey f2 = shell::GetMachineKey();
  EXPECT_TRUE(f1.fallback);
  EXPECT_EQ(0, std::memcmp(f1.bytes, f2.bytes, 20));
  EXPECT_NE(0, std::memcmp(f1.bytes, a1.bytes, 20));
}

TEST_F(DsSecureTest, BufferFormReadsOnlyFromTheCursorToItsText) {
  IBuffer buffer(16, buffer_grow, 1);
  g_buffer = &buffer;
  Ds_SetBufferLookupHook([](int32_t index) { return index == 3 ? g_buffer : nullptr; });
  Owned map = SavedMap();
  // The save starts at offset 4, so a load that began at 0 would read bytes that are not the
  // save's.
  buffer.Seek(0, 4);  // something else sits before the save
  EXPECT_EQ(Call("ds_map_secure_save_buffer", {map.v, Num(3)}).Real(), 0);
  const uint32_t written = buffer.m_cursor;
  buffer.Seek(0, 4);
  Owned loaded = Call("ds_map_secure_load_buffer", {Num(3)});
  ASSERT_GE(loaded.Index(), 0);
  EXPECT_EQ(CallS("ds_map_find_value", {loaded.v, Str("name")}).Text(), "pilot");
  EXPECT_EQ(buffer.m_cursor, written);
  // At the end of the buffer there is nothing to read.
  EXPECT_EQ(Call("ds_map_secure_load_buffer", {Num(3)}).Index(), -1);
  // The hook returns null for any index but 3, and the load reports that as -1 too.
  EXPECT_EQ(Call("ds_map_secure_load_buffer", {Num(4)}).Index(), -1);
  g_buffer = nullptr;
}

}  // namespace
