// Zip unpacking: archives are built here with libzip, including hostile ones.
#include "io/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <thread>

#include "io/async_pump.h"
#include "io/async_request.h"
#include "io_fixture.h"
#include "support/test_values.h"

namespace {

using iotest::Call;
using iotest::SandboxTree;
namespace fs = std::filesystem;

// One member of a test archive. A name ending in '/' with no data becomes a folder record;
// anything else becomes a file, even with empty data, so {"empty.txt", ""} is a file of zero
// bytes.
struct Entry {
  std::string name;
  std::string data;
  uint32_t unixMode = 0;  // 0: recorded as made on a system without Unix modes
};

// Writes an archive of the entries (stored, names kept byte for byte).
bool MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
  int error = 0;
  // ZIP_TRUNCATE throws away an archive already at the path, so a test may build the same name
  // again and again, as the loop over hostile names does with h.zip.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return false;
  for (const Entry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/' && e.data.empty()) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The source borrows the bytes of e.data (last argument 0: libzip does not free them). They
      // are read as late as zip_close, so the entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // zip_file_add takes over the source when it succeeds; after a failure it still belongs to
      // this function.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) {
      zip_discard(z);
      return false;
    }
    // Stored bodies appear in the archive byte for byte, which lets tests find a text such as
    // "payload-to-damage" in the file and change it.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.unixMode != 0) {
      // The Unix mode sits in the upper 16 bits of the external attributes, file type included:
      // 0100755 is 0x81ED and is recorded as 0x81ED0000.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
    } else {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
    }
  }
  // libzip writes the archive on close, so errors in reading the sources or writing the file show
  // up here.
  return zip_close(z) == 0;
}

// Counts what is not a folder, at any depth. A missing folder gives 0, so an expected 0 holds both
// for a folder never made and for an empty one. Folders themselves do not count, and tests that
// care about a stray folder must look for it by name.
size_t CountFiles(const std::string& folder) {
  if (!fs::exists(folder)) return 0;
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) ++n;
  }
  return n;
}

// Gives each test its own sandbox and a recording event dispatcher. Synchronous tests go through
// Unzip with names relative to the save area; tests that need the failure flag call Zip_Unzip with
// full paths.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    int32_t id = -1;  // other suites of this program may empty the function table
    if (!Function_Find("zip_unzip", &id)) Zip_RegisterBuiltins();
    // Zeros do not mean a cap of zero bytes: the first test unpacks 300000 bytes under this
    // setting.
    Zip_SetLimits(0, 0);
  }
  void TearDown() override {
    // The limits belong to the whole program, not to the fixture, so the low caps set by one test
    // must not reach the next. Requests are then drained while the recording dispatcher is still
    // in place.
    Zip_SetLimits(0, 0);
    iotest::DrainRequests();
    Async_SetEventDispatcher(nullptr);
  }
  int32_t Unzip(const std::string& archive, const std::string& destination) {
    RValue r = Call("zip_unzip", {testvalues::Str(archive.c_str()), testvalues::Str(destination.c_str())});
    return static_cast<int32_t>(r.real);
  }
  SandboxTree tree;
};

TEST_F(ZipTest, UnpacksNestedFilesIntoTheSaveArea) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "game.zip", {{"readme.txt", "hello"},
                                                      {"bin/", ""},
                                                      {"bin/tool", "#!/bin/sh\necho hi\n", 0100755},
                                                      {"data\\levels\\one.lvl", std::string(300000, 'x')},
                                                      {"empty.txt", ""},
                                                      {std::string(250, 'n'), "long"}}));
  // Six entries are counted but four files are expected on disk: the folder record and the empty
  // entry add to the count without adding a file.
  EXPECT_EQ(Unzip("game.zip", "out/"), 6);  // every entry counts
  // A 250-byte name is close to the usual limit of 255 bytes, so a temporary file named by adding
  // a longer suffix to it could not be created.
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/" + std::string(250, 'n')), "long");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/readme.txt"), "hello");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/data/levels/one.lvl").size(), 300000u);
  struct stat st {};
  ASSERT_EQ(stat((tree.Save() + "out/bin/tool").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // an unpacked program still runs
  EXPECT_FALSE(fs::exists(tree.Save() + "out/empty.txt"));
  EXPECT_EQ(CountFiles(tree.Save() + "out"), 4u);  // no temporaries left
}

TEST_F(ZipTest, SetIdBitsAreDroppedAndForeignArchivesGetPlainFiles) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "m.zip", {{"suid", "x", 0104755}, {"sgid", "x", 0102750},
                                                   {"plain", "x"}}));
  EXPECT_EQ(Unzip("m.zip", "out"), 3);
  // Permission bits survive and set-id bits go: 0104755 gives 0755 and 0102750 gives 0750. An
  // entry without a Unix mode gets 0644.
  const std::pair<const char*, mode_t> expected[] = {{"suid", 0755}, {"sgid", 0750}, {"plain", 0644}};
  for (const auto& [name, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(stat((tree.Save() + "out/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

TEST_F(ZipTest, HostileEntryNamesAreSkippedAndTheRestWritten) {
  // Both separators and mixtures of them are tried, along with absolute and drive-letter names.
  // "a/../evil.txt" would end up inside the destination and is refused all the same: a ".." part
  // is enough, wherever the path leads.
  const char* hostile[] = {
      "../evil.txt",         "..\\evil.txt",        "a/../../evil.txt", "a\\..\\..\\evil.txt",
      "a/..\\..\\evil.txt",  "./../evil.txt",       "a/b/..",           "..",
      "/tmp/vdk_abs_evil",   "\\tmp\\vdk_abs_evil", "C:evil.txt",       "c:/evil.txt",
      "D:\\evil.txt",        "a/../evil.txt",
  };
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(MakeArchive(tree.Save() + "h.zip", {{name, "pwned"}, {"good.txt", "fine"}}));
    // The destination lies one folder below "inner", so a name that climbs one step would land in
    // "inner" and raise the count there from 1 to 2.
    EXPECT_EQ(Unzip("h.zip", "inner/out"), -1);  // a refused entry fails the unpacking
    EXPECT_EQ(SandboxTree::Read(tree.Save() + "inner/out/good.txt"), "fine");
    EXPECT_EQ(CountFiles(tree.Save() + "inner"), 1u);
    EXPECT_EQ(CountFiles(tree.root + "/game"), 0u);
    EXPECT_EQ(CountFiles(tree.Elsewhere()), 0u);
    EXPECT_FALSE(fs::exists("/tmp/vdk_abs_evil"));
    // Starts the next name from an empty tree; otherwise an old good.txt could pass for a new one.
    fs::remove_all(tree.Save() + "inner");
  }
}

TEST_F(ZipTest, LinksAreNeitherMadeNorFollowed) {
  // A link entry is refused, so a later entry cannot climb through it.
  ASSERT_TRUE(MakeArchive(tree.Save() + "l.zip",
                          {{"ln", tree.Elsewhere(), 0120777}, {"ln/evil.txt", "pwned"}, {"ok.txt", "ok"}}));
  // Mode 0120777 carries the file type of a symbolic link, and the entry's data is the link's
  // target. Had the link been made, "ln/evil.txt" would have been written into the outside folder.
  EXPECT_EQ(Unzip("l.zip", "out"), -1);
  EXPECT_FALSE(fs::is_symlink(tree.Save() + "out/ln"));
  EXPECT_EQ(CountFiles(tree.Elsewhere()), 0u);

  // Links already in the destination: a folder link is not entered, a file
  // link is replaced, and what they point at stays untouched.
  fs::create_directories(tree.Save() + "pre");
  // Must come after the check above that the outside folder is empty.
  SandboxTree::Write(tree.Elsewhere() + "target.txt", "mine");
  fs::create_directory_symlink(tree.Elsewhere(), tree.Save() + "pre/dir");
  fs::create_symlink(tree.Elsewhere() + "target.txt", tree.Save() + "pre/file.txt");
  ASSERT_TRUE(MakeArchive(tree.Save() + "p.zip", {{"dir/evil.txt", "pwned"}, {"file.txt", "new"}}));
  Unzip("p.zip", "pre");
  EXPECT_FALSE(fs::exists(tree.Elsewhere() + "evil.txt"));
  EXPECT_EQ(SandboxTree::Read(tree.Elsewhere() + "target.txt"), "mine");
  // Writing through the link would have turned "mine" into "new" outside the destination. The link
  // itself has to give way to a regular file.
  EXPECT_FALSE(fs::is_symlink(tree.Save() + "pre/file.txt"));
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "pre/file.txt"), "new");
}

TEST_F(ZipTest, CapsStopAnArchiveThatExpandsTooFar) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "b.zip", {{"big.bin", std::string(5000, 'z')},
                                                   {"a.bin", std::string(600, 'a')},
                                                   {"b.bin", std::string(600, 'b')}}));
  // Both caps are 1000 bytes. big.bin (5000) breaks the entry cap and uses up none of the total,
  // so a.bin (600) still fits. b.bin would bring the total to 1200 and is refused.
  Zip_SetLimits(1000, 1000);
  bool failed = false;
  EXPECT_EQ(Zip_Unzip((tree.Save() + "b.zip").c_str(), (tree.Save() + "out").c_str(), &failed), -1);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(tree.Save() + "out/big.bin"));  // over the entry cap
  EXPECT_TRUE(fs::exists(tree.Save() + "out/a.bin"));
  EXPECT_FALSE(fs::exists(tree.Save() + "out/b.bin"));    // over the total cap
  EXPECT_EQ(CountFiles(tree.Save() + "out"), 1u);
}

TEST_F(ZipTest, ALyingDeclaredSizeWritesNothing) {
  const std::string path = tree.Save() + "lie.zip";
  ASSERT_TRUE(MakeArchive(path, {{"a.txt", "hello"}}));
  // Raise the central directory's uncompressed size far above the data.
  std::string bytes = SandboxTree::Read(path);
  // These four bytes open a central directory record. The archive has one entry, so the first
  // match is the record of a.txt.
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // Stays just below 0xFFFFFFFF, the value by which the zip format sends a reader to a Zip64 field
  // for the real size.
  const uint32_t huge = 0xFFFFFFF0u;
  // The uncompressed size is the four-byte field at offset 24 of a central record. The local
  // header and the five stored bytes stay as they were.
  std::memcpy(&bytes[central + 24], &huge, 4);
  SandboxTree::Write(path, bytes);
  bool failed = false;
  Zip_Unzip(path.c_str(), (tree.Save() + "out").c_str(), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(CountFiles(tree.Save() + "out"), 0u);
}

// A bomb that points many central records at one stored body: the entries
// claim more compressed bytes than the archive holds, so they overlap, and
// the archive is refused before anything is written.
TEST_F(ZipTest, EntriesSharingOneBodyAreRefusedWhole) {
  const std::string path = tree.Save() + "overlap.zip";
  ASSERT_TRUE(MakeArchive(path, {{"a.bin", std::string(4000, 'z')}}));
  std::string bytes = SandboxTree::Read(path);
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  const size_t end = bytes.find(std::string("PK\x05\x06", 4));
  ASSERT_NE(central, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // With a single entry, the bytes between the central signature and the end record are exactly
  // one central record.
  const std::string record = bytes.substr(central, end - central);
  const size_t name = record.find("a.bin");
  ASSERT_NE(name, std::string::npos);
  std::string directory = record;
  // Eight copies, 'b' to 'i', join the original. Each keeps the same local header offset and
  // changes one letter of the name, so the lengths in the record stay right. Together the nine
  // claim 36000 bytes where the file holds one body of 4000.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string copy = record;
    copy[name] = c;  // the same body under another name
    directory += copy;
  }
  std::string tail = bytes.substr(end);
  const uint16_t count = 9;
  const uint32_t size = static_cast<uint32_t>(directory.size());
  // The end record has to agree with the longer directory: entries on this disk at offset 8,
  // entries in total at 10, directory size in bytes at 12. The directory still starts at the same
  // place, so its offset needs no change.
  std::memcpy(&tail[8], &count, 2);
  std::memcpy(&tail[10], &count, 2);
  std::memcpy(&tail[12], &size, 4);
  SandboxTree::Write(path, bytes.substr(0, central) + directory + tail);

  bool failed = false;
  EXPECT_EQ(Zip_Unzip(path.c_str(), (tree.Save() + "out").c_str(), &failed), -1);
  EXPECT_TRUE(failed);
  EXPECT_EQ(CountFiles(tree.Save() + "out"), 0u);
}

TEST_F(ZipTest, FolderOnlyArchiveAndMissingArchive) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "f.zip", {{"a/", ""}, {"a/b/", ""}}));
  // Folder records count like files, though CountFiles sees nothing.
  EXPECT_EQ(Unzip("f.zip", "out"), 2);
  EXPECT_EQ(CountFiles(tree.Save() + "out"), 0u);
  // An archive that is missing or cannot be read as one gives 0, which keeps it apart from the -1
  // of an archive with a refused or failed entry.
  EXPECT_EQ(Unzip("missing.zip", "out"), 0);
  SandboxTree::Write(tree.Save() + "junk.zip", "not an archive at all");
  EXPECT_EQ(Unzip("junk.zip", "out"), 0);
}

// The count promises that everything is in place: a refused or failed entry
// makes the result -1 while the sound entries are still written.
TEST_F(ZipTest, TheCountMeansEveryEntryWasWritten) {
  // A stored entry whose data no longer matches its checksum.
  ASSERT_TRUE(MakeArchive(tree.Save() + "bad.zip", {{"ok.txt", "fine"}, {"hurt.txt", "payload-to-damage"}}));
  std::string bytes = SandboxTree::Read(tree.Save() + "bad.zip");
  const size_t at = bytes.find("payload-to-damage");
  ASSERT_NE(at, std::string::npos);
  // Turns the 'l' of "payload" into 'L'. The length stays the same, so the checksum alone gives
  // the damage away.
  bytes[at + 3] ^= 0x20;
  SandboxTree::Write(tree.Save() + "bad.zip", bytes);
  // An entry that yields more bytes than its header declares.
  ASSERT_TRUE(MakeArchive(tree.Save() + "lie.zip", {{"ok.txt", "fine"}, {"lie.txt", "longer than said"}}));
  bytes = SandboxTree::Read(tree.Save() + "lie.zip");
  // rfind takes the last central record, that of lie.txt; find would hit the record of ok.txt. The
  // record then declares 4 bytes for a body of 16.
  const size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  const uint32_t small = 4;
  std::memcpy(&bytes[central + 24], &small, 4);
  SandboxTree::Write(tree.Save() + "lie.zip", bytes);
  ASSERT_TRUE(MakeArchive(tree.Save() + "climb.zip", {{"../a.txt", "x"}, {"../../b.txt", "y"}, {"/abs", "z"}}));
  ASSERT_TRUE(MakeArchive(tree.Save() + "good.zip", {{"ok.txt", "fine"}, {"d/", ""}, {"d/e.txt", "e"}}));

  // The last field tells whether ok.txt should be there afterwards. climb.zip holds no such entry,
  // so "<missing>" is expected for it.
  const std::tuple<const char*, int32_t, bool> cases[] = {
      {"bad.zip", -1, true}, {"lie.zip", -1, true}, {"climb.zip", -1, false}, {"good.zip", 3, true}};
  for (const auto& [archive, expected, okWritten] : cases) {
    SCOPED_TRACE(archive);
    // Without this, the ok.txt of the previous archive would satisfy the check for the next.
    fs::remove_all(tree.Save() + "out");
    EXPECT_EQ(Unzip(archive, "out"), expected);
    EXPECT_EQ(SandboxTree::Read(tree.Save() + "out/ok.txt"), okWritten ? "fine" : "<missing>");
    EXPECT_FALSE(fs::exists(tree.Save() + "out/hurt.txt"));
    EXPECT_FALSE(fs::exists(tree.Save() + "out/lie.txt"));
    EXPECT_FALSE(fs::exists(tree.Save() + "a.txt"));
    // A file that climbed out of the save and game folders but stayed under the root would raise
    // the left side alone.
    EXPECT_EQ(CountFiles(tree.root), CountFiles(tree.Save()) + CountFiles(tree.Game()));
  }
  EXPECT_EQ(CountFiles(tree.Elsewhere()), 0u);

  // The asynchronous form reports the same failure as its status.
  const int32_t id = static_cast<int32_t>(
      Call("zip_unzip_async", {testvalues::Str("climb.zip"), testvalues::Str("async")}).real);
  ASSERT_GE(id, 0);
  // The deadline keeps a lost event from hanging the run; the size check after the loop then fails
  // instead.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (iotest::Fired().empty() && std::chrono::steady_clock::now() < end) {
    Async_Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(iotest::Fired().size(), 1u);
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "status"), "-1");
}

TEST_F(ZipTest, LinksOnTheWayToTheDestinationOrArchiveAreNotFollowed) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "g.zip", {{"a.txt", "pwned"}, {"d/", ""}}));
  ASSERT_EQ(symlink(tree.Elsewhere().c_str(), (tree.Save() + "dest").c_str()), 0);
  // A link is refused both as the destination itself and as a folder on the way to it.
  EXPECT_EQ(Unzip("g.zip", "dest"), -1);
  EXPECT_EQ(Unzip("g.zip", "dest/inner"), -1);
  EXPECT_EQ(CountFiles(tree.Elsewhere()), 0u);
  // Checked by name, since CountFiles does not count folders.
  EXPECT_FALSE(fs::exists(tree.Elsewhere() + "d"));
  EXPECT_FALSE(fs::exists(tree.Elsewhere() + "inner"));

  // An archive reached through a link is not read.
  ASSERT_TRUE(MakeArchive(tree.Elsewhere() + "outside.zip", {{"b.txt", "outside"}}));
  ASSERT_EQ(symlink((tree.Elsewhere() + "outside.zip").c_str(), (tree.Save() + "in.zip").c_str()), 0);
  // Gives the same 0 as an archive that does not exist.
  EXPECT_EQ(Unzip("in.zip", "out"), 0);
  EXPECT_FALSE(fs::exists(tree.Save() + "out/b.txt"));
}

TEST_F(ZipTest, EntryPathCheck) {
  // The path must lie strictly below the destination: the destination itself fails, and so does
  // "/s/outer", which shares the letters but has no separator after them. A ".." part fails with
  // either separator.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/s/out", "/s/out/a.txt", true},
      {"/s/out/", "/s/out//a.txt", true},       // a trailing separator on the destination
      {"/s/Out", "/s/out/a.txt", true},         // the prefix ignores case
      {"/s/out", "/s/out", false},
      {"/s/out", "/s/outer/a.txt", false},
      {"/s/out", "/s/out/../a.txt", false},
      {"/s/out", "/s/out\\..\\a.txt", false},
      {"/s/out", "/t/out/a.txt", false},
  };
  for (const auto& [destination, path, safe] : cases) {
    EXPECT_EQ(Zip_IsEntryPathSafe(destination, path), safe) << destination << " " << path;
  }
  std::vector<std::string> parts;
  bool folder = false;
  // Both separators split the name, "." and empty parts drop out, and the separator at the end
  // marks a folder.
  ASSERT_TRUE(Zip_NormaliseEntryName("a\\.\\b//c/", &parts, &folder));
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(folder);
  // The explicit length keeps the zero byte in the name; built from a plain C string it would be
  // just "a".
  EXPECT_FALSE(Zip_NormaliseEntryName(std::string("a\0b", 3), &parts, &folder));
  EXPECT_TRUE(Zip_NormaliseEntryName("..a/b..", &parts, &folder));  // dots inside a name are fine
}

// Pumps until the save/load events have come (or a few seconds passed).
void PumpForEvents(size_t count) {
  // Running out of time is not reported here, so callers must check the number of events
  // themselves.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (iotest::Fired().size() < count && std::chrono::steady_clock::now() < end) {
    Async_Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Extra rounds give a duplicate event the chance to appear before the caller checks for exactly
  // one.
  for (int i = 0; i < 5; ++i) Async_Pump();  // nothing further may come
}

TEST_F(ZipTest, AsyncUnpackingPostsOneEvent) {
  ASSERT_TRUE(MakeArchive(tree.Save() + "g.zip", {{"x/y.txt", "why"}, {"run", "#!", 0100700}}));
  const int32_t id = static_cast<int32_t>(
      Call("zip_unzip_async", {testvalues::Str("g.zip"), testvalues::Str("async")}).real);
  ASSERT_GE(id, 0);
  PumpForEvents(1);
  ASSERT_EQ(iotest::Fired().size(), 1u);
  EXPECT_EQ(iotest::Fired()[0].subtype, 72);
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "id"), std::to_string(id));
  // The status is 0 on success, not the number of entries, which is 2 here.
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "status"), "0");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "async/x/y.txt"), "why");
  struct stat st {};
  ASSERT_EQ(stat((tree.Save() + "async/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ZipTest, AsyncMissingArchiveGivesOneFailedEvent) {
  const int32_t id = static_cast<int32_t>(
      Call("zip_unzip_async", {testvalues::Str("nowhere.zip"), testvalues::Str("async")}).real);
  // A missing archive still gets a request id; the failure arrives later as status -1, where the
  // synchronous form returns 0.
  ASSERT_GE(id, 0);
  PumpForEvents(1);
  ASSERT_EQ(iotest::Fired().size(), 1u);
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "id"), std::to_string(id));
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "status"), "-1");
}

}  // namespace
