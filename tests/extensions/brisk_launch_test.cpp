// The shell-launch library, loaded as the runner loads it: an executable is
// started directly with its arguments intact, in its own session, with no
// inherited descriptors, and leaves no child behind in the caller; documents
// and URLs go to xdg-open (a recording stand-in first on PATH) as one
// argument; unknown verbs, missing files, over-long texts and programs that
// may not run are refused. The library needs no C++ run-time library.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "support/build_paths.h"

namespace {

namespace fs = std::filesystem;
using LaunchFn = double (*)(const char*, const char*, const char*, double);

std::string WaitForFile(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<no file>";
}

class BriskLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(BRISK_LAUNCH_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    launch_ = reinterpret_cast<LaunchFn>(dlsym(library_, "brisk_launch_raw"));
    ASSERT_NE(launch_, nullptr);
    folder_ = fs::temp_directory_path() / ("brisk_test_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    out_ = folder_ / "out.txt";
    record_ = folder_ / "xdg.txt";
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string stand_in = fs::path(RECORDING_XDG_OPEN).parent_path().string();
    setenv("PATH", (stand_in + ":" + savedPath_).c_str(), 1);
    setenv("LAUNCH_TARGET_OUT", out_.c_str(), 1);
    setenv("XDG_OPEN_RECORD", record_.c_str(), 1);
    savedCwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(folder_);
    if (library_) dlclose(library_);
  }

  void* library_ = nullptr;
  LaunchFn launch_ = nullptr;
  fs::path folder_, out_, record_, savedCwd_;
  std::string savedPath_;
};

TEST_F(BriskLaunch, ExportsOnlyTheOneFunction) {
  EXPECT_EQ(dlsym(library_, "SplitParameters"), nullptr);
  EXPECT_NE(dlsym(library_, "brisk_launch_raw"), nullptr);
}

TEST_F(BriskLaunch, ExecutableWithSpacesInItsNameStartsWithItsArgumentsIntact) {
  fs::path program = folder_ / "Morvath \"Online\" game";
  fs::copy_file(LAUNCH_TARGET, program);
  fs::current_path(folder_);
  // Relative to the current directory; one argument holds spaces and quotes.
  double ok = launch_(program.filename().c_str(), "-fast \"my save \\\"one\\\".dat\" ; rm -rf x", "open", 5.9);
  EXPECT_EQ(ok, 1.0);
  EXPECT_EQ(WaitForFile(out_),
            "argc=7\n"
            "arg=-fast\n"
            "arg=my save \"one\".dat\n"
            "arg=;\n"
            "arg=rm\n"
            "arg=-rf\n"
            "arg=x\n"
            "own_session=1\n"
            "extra_fds=0\n");
}

TEST_F(BriskLaunch, DocumentsFoldersAndUrlsGoToXdgOpenAsOneArgument) {
  fs::path document = folder_ / "read me; $(touch pwned).txt";
  std::ofstream(document) << "notes";
  EXPECT_EQ(launch_(document.c_str(), "ignored args", "", 5), 1.0);
  EXPECT_EQ(WaitForFile(record_), "argc=1\narg=" + document.string() + "\n");
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));

  fs::remove(record_);
  EXPECT_EQ(launch_("https://morvath.example/news?a=1&b=2", "", "open", 5), 1.0);
  EXPECT_EQ(WaitForFile(record_), "argc=1\narg=https://morvath.example/news?a=1&b=2\n");

  fs::remove(record_);
  EXPECT_EQ(launch_(folder_.c_str(), "", "explore", 5), 1.0);
  EXPECT_EQ(WaitForFile(record_), "argc=1\narg=" + folder_.string() + "\n");
}

TEST_F(BriskLaunch, RefusalsAnswerZeroAndStartNothing) {
  fs::path program = folder_ / "game";
  fs::copy_file(LAUNCH_TARGET, program);
  std::ofstream(folder_ / "notes.txt") << "notes";
  std::string longText(1023, 'a');  // with its terminator one unit too many
  std::string longUnicode;
  for (int i = 0; i < 511; ++i) longUnicode += "\xF0\x9F\x98\x80";  // 1022 units + terminator
  const struct {
    const char* what;
    std::string file, params, verb;
  } cases[] = {
      {"missing file", (folder_ / "absent").string(), "", "open"},
      {"unknown verb", program.string(), "", "print"},
      {"empty file", "", "", "open"},
      // No URL: its scheme would start with a dash, and xdg-open read it as an option.
      {"option-like name", "--manual:x", "", "open"},
      {"scheme starting with a digit", "1x:y", "", "open"},
      {"over-long parameters", program.string(), longText, "open"},
      {"over-long file name", std::string(1100, 'b'), "", "open"},
      {"over-long in UTF-16 units", program.string(), longUnicode + "x", "open"},
      // Bytes that start no character each stand for one replacement unit.
      {"over-long in stray continuation bytes", program.string(), std::string(1100, '\x80'), "open"},
      {"over-long in cut sequences", program.string(), std::string(600, '\xE2') + std::string(600, 'a'), "open"},
      // Exploring opens a folder: a program, document or URL is not handed on.
      {"explore of a program", program.string(), "", "explore"},
      {"explore of a document", (folder_ / "notes.txt").string(), "", "explore"},
      {"explore of a URL", "https://morvath.example/", "", "explore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launch_(c.file.c_str(), c.params.c_str(), c.verb.c_str(), 5), 0.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(record_));
  // Just inside the limit it runs.
  EXPECT_EQ(launch_(program.c_str(), std::string(1022, 'a').c_str(), "open", 5), 1.0);
  EXPECT_NE(WaitForFile(out_), "<no file>");
}

TEST_F(BriskLaunch, AStartLeavesNoChildBehind) {
  fs::path program = folder_ / "game";
  fs::copy_file(LAUNCH_TARGET, program);
  ASSERT_EQ(launch_(program.c_str(), "", "open", 5), 1.0);
  ASSERT_NE(WaitForFile(out_), "<no file>");
  // The started program is no child of the caller, so nothing is left to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(BriskLaunch, AProgramThatMayNotRunIsRefusedNotOpenedAsADocument) {
  // A game unpacked from an archive that kept no permission bits.
  const struct {
    const char* what;
    fs::path file;
  } cases[] = {{"native program", folder_ / "Morvath Online.exe"}, {"script", folder_ / "start.sh"}};
  fs::copy_file(LAUNCH_TARGET, cases[0].file);
  std::ofstream(cases[1].file) << "#!/bin/sh\necho hello\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(c.file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(launch_(c.file.c_str(), "", "open", 5), 0.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(record_));
  // An image the system cannot run answers 0 as well.
  fs::path broken = folder_ / "broken";
  std::ofstream(broken) << "\x7F" << "ELF but nothing more";
  fs::permissions(broken, fs::perms::owner_all);
  EXPECT_EQ(launch_(broken.c_str(), "", "open", 5), 0.0);
}

// The shared objects the library names as needed, from its dynamic section.
// An empty or relative entry of PATH names whatever folder the game happens
// to be in: an opener lying there (say, unpacked from a download) is not run.
TEST_F(BriskLaunch, TheOpenerIsSoughtOnlyInAbsoluteFoldersOfThePath) {
  fs::path document = folder_ / "notes.txt";
  std::ofstream(document) << "notes";
  fs::create_directories(folder_ / "bin");
  fs::copy_file(RECORDING_XDG_OPEN, folder_ / "xdg-open");
  fs::copy_file(RECORDING_XDG_OPEN, folder_ / "bin" / "xdg-open");
  fs::current_path(folder_);
  for (const char* path : {":/nonexistent", "/nonexistent::", ".", "bin"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    EXPECT_EQ(launch_(document.c_str(), "", "open", 5), 0.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record_));
}

// A game started with its standard streams closed: the start's own pipe must
// not land on those numbers, where the started side's /dev/null would replace
// it and a failed start would read as a success.
TEST_F(BriskLaunch, AFailedStartIsSeenWhenTheCallersStandardStreamsAreClosed) {
  fs::path broken = folder_ / "broken";
  std::ofstream(broken) << "\x7F" << "ELF but nothing more";
  fs::permissions(broken, fs::perms::owner_all);
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  const double result = launch_(broken.c_str(), "", "open", 5);
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  EXPECT_EQ(result, 0.0);
}

std::vector<std::string> NeededLibraries(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> needed;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return needed;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, bytes.data() + header.e_shoff + size_t(i) * header.e_shentsize, sizeof section);
    if (section.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strings;
    std::memcpy(&strings, bytes.data() + header.e_shoff + size_t(section.sh_link) * header.e_shentsize,
                sizeof strings);
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + section.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NEEDED) needed.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

TEST(BriskLaunchLibrary, NeedsNoCxxRuntimeLibrary) {
  const std::vector<std::string> needed = NeededLibraries(BRISK_LAUNCH_LIB);
  EXPECT_FALSE(needed.empty());
  for (const std::string& name : needed) {
    EXPECT_EQ(name.find("libstdc++"), std::string::npos) << name;
    EXPECT_EQ(name.find("libgcc_s"), std::string::npos) << name;
  }
}

}  // namespace
