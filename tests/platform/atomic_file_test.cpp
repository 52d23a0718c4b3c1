// Whole-or-nothing writes, link-free folder walks, and the PNG frame writer
// that stands on them.
#include "platform/os/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_size_limit.h"
#include "platform/gpu/gpu_present.h"
#include "platform/os/folder_walk.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own. The root ends in a slash so that tests can append a
// bare name to it.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vdk_atomic_test.XXXXXX";
    root = mkdtemp(pattern);
    root += "/";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // A file that can't be opened reads as "<missing>", which keeps it distinct from an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Makes the parent folders first. The stream is a temporary that closes at the end of its
  // statement, so the bytes are readable on return.
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Sorted because directory iteration has no fixed order. Dot names are listed too, so a leftover
  // temporary would show up in the comparisons.
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string root;
};

TEST_F(AtomicFileTest, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  const std::string target = root + "save.dat";
  Write(target, "previous");
  const std::string big(64 * 1024, 'x');
  bool written = true;
  {
    // 64 KiB against a 4096-byte limit fails part way. The scope ends before the checks, so the
    // limit covers nothing but this write.
    platformtest::FileSizeLimit limit(4096);
    written = os::AtomicFile_WritePath(target.c_str(), big.data(), big.size());
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(Read(target), "previous");
  EXPECT_EQ(Names(root), std::vector<std::string>{"save.dat"});
  // An abandoned file is removed with its object.
  {
    os::AtomicFile file;
    ASSERT_TRUE(file.BeginPath(target.c_str()));
    ASSERT_TRUE(file.Write("half", 4));
  }
  EXPECT_EQ(Read(target), "previous");
  EXPECT_EQ(Names(root), std::vector<std::string>{"save.dat"});
}

TEST_F(AtomicFileTest, LongestNamesAndLinksAtTheTarget) {
  // 255 bytes is the usual limit for one name, so a temporary named by adding a suffix to the
  // target could not be created.
  const std::string longest(255, 'L');
  ASSERT_TRUE(os::AtomicFile_WritePath((root + longest).c_str(), "one", 3));
  ASSERT_TRUE(os::AtomicFile_WritePath((root + longest).c_str(), "two", 3));
  EXPECT_EQ(Read(root + longest), "two");
  // A link at the target name is replaced; what it pointed at is untouched.
  Write(root + "outside/target.txt", "theirs");
  ASSERT_EQ(symlink((root + "outside/target.txt").c_str(), (root + "link.txt").c_str()), 0);
  ASSERT_TRUE(os::AtomicFile_WritePath((root + "link.txt").c_str(), "ours", 4));
  EXPECT_FALSE(fs::is_symlink(root + "link.txt"));
  EXPECT_EQ(Read(root + "link.txt"), "ours");
  EXPECT_EQ(Read(root + "outside/target.txt"), "theirs");
  // Uppercase 'L' sorts before lowercase 'l', which puts the long name first.
  EXPECT_EQ(Names(root), (std::vector<std::string>{longest, "link.txt", "outside"}));
}

TEST_F(AtomicFileTest, TemporaryNamesAreShortAndRecognised) {
  os::AtomicFile file;
  ASSERT_TRUE(file.BeginPath((root + std::string(255, 'n')).c_str()));
  // Looks while the write is still open: the one entry is the temporary, and the target's name is
  // not there yet.
  const std::vector<std::string> names = Names(root);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), os::kAtomicTempNameBytes);
  EXPECT_TRUE(os::AtomicFile_IsTempName(names[0].c_str()));
  // Near misses: empty, prefix alone, a 'g' in the last place, no leading dot, and one digit too
  // many.
  for (const char* other : {"", ".vdk", ".vdk0123456g", "vdk012345678", ".vdk012345678"}) {
    EXPECT_FALSE(os::AtomicFile_IsTempName(other)) << other;
  }
  file.Discard();
  EXPECT_TRUE(Names(root).empty());
}

TEST_F(AtomicFileTest, FolderWalkNeverEntersALink) {
  Write(root + "outside/x.txt", "x");
  fs::create_directories(root + "top/real");
  ASSERT_EQ(symlink((root + "outside").c_str(), (root + "top/real/link").c_str()), 0);
  // The cases share one tree and run in order. A missing folder fails without create, and a link
  // or a dot component fails either way.
  struct Case {
    const char* relative;
    bool create;
    bool opens;
  } cases[] = {
      {"", false, true},
      {"real", false, true},
      {"real//", false, true},
      {"real/link", false, false},
      {"real/link/sub", true, false},
      {"real/missing", false, false},
      {"real/made/deeper", true, true},
      {"real/../real", false, false},
      {"./real", false, false},
  };
  for (const Case& c : cases) {
    os::UniqueFd fd = os::FolderWalk_OpenBelow(root + "top", c.relative, c.create);
    EXPECT_EQ(fd.Valid(), c.opens) << c.relative;
  }
  EXPECT_TRUE(fs::is_directory(root + "top/real/made/deeper"));
  // "real/link/sub" asked for creation through the link, so a "sub" here would mean the walk had
  // followed it.
  EXPECT_EQ(Names(root + "outside"), std::vector<std::string>{"x.txt"});
  // The root itself is trusted and may be made.
  EXPECT_TRUE(os::FolderWalk_OpenBelow(root + "new/root", "a", true).Valid());
  EXPECT_TRUE(fs::is_directory(root + "new/root/a"));
}

TEST_F(AtomicFileTest, FramesAreWrittenWholeOrNotAtAll) {
  const int w = 256, h = 256;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  // Noise keeps the PNG far above the 8192-byte limit; a flat picture could compress below it and
  // the cut would not happen.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 2654435761u >> 13);  // little to compress
  const std::string frame = root + "frame_000001.png";
  bool written = true;
  {
    platformtest::FileSizeLimit limit(8192);
    written = Gpu_WritePngRgba(frame.c_str(), rgba.data(), w, h, w * 4);
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(Names(root).empty()) << "a cut frame or its temporary was left";
  ASSERT_TRUE(Gpu_WritePngRgba(frame.c_str(), rgba.data(), w, h, w * 4));
  const std::string png = Read(frame);
  // Shows that the limit above really was smaller than the whole frame.
  ASSERT_GT(png.size(), 8192u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A PNG ends with a 4-byte type and a 4-byte checksum, so the last chunk's type starts 8 bytes
  // from the end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

}  // namespace
