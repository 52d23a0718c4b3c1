// The INI parser's edge cases, its byte-exact output, and the ini_* built-ins
// over the sandbox.
#include "io/ini_file.h"

#include <gtest/gtest.h>

#include <iterator>

#include "io_fixture.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::Num;
using testvalues::RaisedDuring;
using testvalues::Str;

std::string Parsed(const char* text) {
  IniFile ini;
  ini.LoadFromString(text);
  return ini.WriteText();
}

TEST(IniParse, EdgeCases) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"", ""},
      {"key=1\n", ""},                                   // no section: nothing stored
      {"junk=1\n[s]\na=1\n", "[s]\r\na=\"1\"\r\n"},      // before the first '[' ignored
      {"[s]\r\na = 1 \r\nb=2\r\n", "[s]\r\na=\"1\"\r\nb=\"2\"\r\n"},
      {"[s]\na=1 ; note\nb=x#y\n", "[s]\r\na=\"1\"\r\nb=\"x\"\r\n"},
      {"# top\n[s] ; c\n; only comment\na=1\n", "[s]\r\na=\"1\"\r\n"},
      {"[s]\na=\" spaced ; kept \" trailing\nb='q'\n", "[s]\r\na=\" spaced ; kept \"\r\nb=\"q\"\r\n"},
      {"[s]\na=\"open\nb=2\n", "[s]\r\na=\"open\"\r\nb=\"2\"\r\n"},  // unterminated quote ends at the line
      {"[s]\na=1\na=2\n", "[s]\r\na=\"1\"\r\n"},         // the first key wins
      {"[s]\na=1\n[s]\nb=2\n", "[s]\r\na=\"1\"\r\n"},    // a repeated header's keys are lost
      {"[s]\na=\nb=2\n", "[s]\r\nb=\"2\"\r\n"},          // an empty value drops the key
      {"[s]\na= ;c\nb=2\n", "[s]\r\nb=\"2\"\r\n"},       // only a comment: dropped
      {"[s]\nloose\nb=2\n", "[s]\r\nb=\"2\"\r\n"},  // a line without '=' is skipped alone
      {"[s]\nloose\n[t]\nb=2\n", "[s]\r\n[t]\r\nb=\"2\"\r\n"},  // ... and never swallows a header
      {"[s]\na=1\n[bad\nc=3\n[t]\nd=4\n", "[s]\r\na=\"1\"\r\n[t]\r\nd=\"4\"\r\n"},  // an open header's keys go
      {"[s]\n=v\n", "[s]\r\n=\"v\"\r\n"},                // empty key
      {"\xEF\xBB\xBF[bom]\nk=v\n", "[bom]\r\nk=\"v\"\r\n"},
      {"[b]\nz=1\n[a]\ny=2\n", "[b]\r\nz=\"1\"\r\n[a]\r\ny=\"2\"\r\n"},  // creation order
      {"[ spaced ]\nk=v", "[ spaced ]\r\nk=\"v\"\r\n"},  // names are not trimmed; value at the end
      {"[s]\nk=v\n[broken\nm=1\n", "[s]\r\nk=\"v\"\r\n"},
      {"[s", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.written) << c.text;
}

// Whatever a script writes, the file reads back the same value, and no value
// can add keys or sections of its own.
TEST(IniParse, HostileValuesRoundTrip) {
  const std::string values[] = {
      "plain",
      "",
      "  padded  ",
      "line\nbreak",
      "cr\rlf\r\nend\n",
      "\n[evil]\nkey=1",
      "say \"hi\"",
      "it's",
      "both ' and \"",
      "\"\"\"triple\"\"\"",
      "\"",
      "'",
      "a=b=c",
      "; not a comment",
      "# nor this",
      "[section]",
      "back\\slash\\n and \\q",
      "\\",
      "trailing backslash \\",
      "\xEF\xBB\xBF bytes \xC3\xA9",
  };
  IniFile written;
  for (size_t i = 0; i < std::size(values); ++i) {
    written.SetValue("S", ("k" + std::to_string(i)).c_str(), values[i].c_str());
  }
  written.SetValue("T", "last", "end");
  const std::string text = written.WriteText();
  IniFile read;
  read.LoadFromString(text.c_str());
  for (size_t i = 0; i < std::size(values); ++i) {
    const IniEntry* entry = read.GetKeyValue("S", ("k" + std::to_string(i)).c_str());
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->value, values[i]) << i;
  }
  EXPECT_EQ(read.FindSection("S")->keys.size(), std::size(values));
  EXPECT_EQ(read.Sections().size(), 2u);
  ASSERT_NE(read.GetKeyValue("T", "last"), nullptr);
  EXPECT_EQ(read.WriteText(), text);  // and writes back byte for byte
  // Values without quotes or line ends keep the plain quoted form.
  EXPECT_NE(text.find("k0=\"plain\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("k6='say \"hi\"'\r\n"), std::string::npos);
}

// A key or section is stored only when the written file gives it back as it
// was: any other is refused, leaving the file as it was, so no write can make
// a file that reads back other keys or sections.
TEST(IniParse, KeysAndSectionsEitherRoundTripOrAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    bool stored;
  } cases[] = {
      {"S", "a=b", false},        // would read as key "a"
      {"S", "=lead", false},
      {"S", "two\nlines", false},
      {"S", "cr\rkey", false},
      {"S", "[T]", false},        // would open a section
      {"S", " lead", false},      // blanks and comment characters at the ends go
      {"S", "trail ", false},
      {"S", "\ttab", false},
      {"S", ";lead", false},
      {"S", "#lead", false},
      {"S", "trail;", false},
      {"S", "trail#", false},
      {"a]b", "k", false},        // the header would end at the first ']'
      {"S]", "k", false},
      {"two\nlines", "k", false},
      {"S", "a]b", true},
      {"S", "mid;dle#x", true},
      {"S", "in side", true},
      {"S", "x[y]", true},
      {"S", "", true},
      {"[a", "k", true},
      {" padded ", "k", true},
      {"a=b;#", "k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.section << "] " << c.key);
    IniFile ini;
    ini.LoadFromString("[S]\nold=1\n");
    const std::string before = ini.WriteText();
    EXPECT_EQ(ini.SetValue(c.section, c.key, "v"), c.stored);
    const std::string text = ini.WriteText();
    IniFile read;
    read.LoadFromString(text.c_str());
    if (!c.stored) {
      EXPECT_EQ(text, before);
      continue;
    }
    const IniEntry* entry = read.GetKeyValue(c.section, c.key);
    ASSERT_NE(entry, nullptr) << text;
    EXPECT_EQ(entry->value, "v");
    EXPECT_EQ(read.GetKeyValue("S", "old")->value, "1");
    size_t keys = 0;
    for (const auto& [name, section] : read.Sections()) keys += section->keys.size();
    EXPECT_EQ(keys, 2u) << text;
    EXPECT_EQ(read.WriteText(), text);
  }
}

TEST(IniParse, LookupsAndChanges) {
  IniFile ini;
  ini.LoadFromString("[S]\nk=v\n");
  EXPECT_EQ(ini.GetKeyValue("S", "k")->value, "v");
  EXPECT_EQ(ini.GetKeyValue("s", "k"), nullptr);  // case-sensitive
  EXPECT_FALSE(ini.Dirty());
  EXPECT_TRUE(ini.SetValue("S", "k", "w"));
  EXPECT_TRUE(ini.SetValue("T", "a", nullptr));
  EXPECT_TRUE(ini.SetValue("S", "b", "2"));
  EXPECT_TRUE(ini.SetValue("SYSTEM_COMMAND", "anything", "x"));
  EXPECT_FALSE(ini.SetValue(nullptr, "a", "b"));
  EXPECT_EQ(ini.WriteText(), "[S]\r\nk=\"w\"\r\nb=\"2\"\r\n[T]\r\na=\"\"\r\n");
  EXPECT_TRUE(ini.DeleteKey("S", "k"));
  EXPECT_FALSE(ini.DeleteKey("S", "k"));
  EXPECT_TRUE(ini.DeleteSection("T"));
  EXPECT_FALSE(ini.DeleteSection("T"));
  EXPECT_TRUE(ini.SetValue("S", "c", "3"));  // numbered after every key ever added
  EXPECT_EQ(ini.WriteText(), "[S]\r\nb=\"2\"\r\nc=\"3\"\r\n");
  EXPECT_EQ(ini.GetKeyValue("S", "c")->index, 2);
}

class IniBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Ini_RegisterBuiltins();
    Ini_Reset();
  }
  void TearDown() override {
    Ini_Reset();
    Function_FreeTable();
  }
  static std::string Text(RValue v) {
    std::string s = RValue_GetStringOrEmpty(&v);
    RValue_FreeIfCounted(&v);
    return s;
  }
  SandboxTree tree;
};

TEST_F(IniBuiltinsTest, ReadsTheSavedCopyFirstAndWritesIntoTheSaveArea) {
  SandboxTree::Write(tree.Game() + "opts.ini", "[g]\nlevel=3\nname=shipped\n");
  Call("ini_open", {Str("opts.ini")});
  EXPECT_EQ(Call("ini_read_real", {Str("g"), Str("level"), Num(0)}).real, 3);
  EXPECT_EQ(Text(Call("ini_read_string", {Str("g"), Str("missing"), Num(7)})), "7");
  EXPECT_EQ(Call("ini_key_exists", {Str("g"), Str("name")}).real, 1);
  EXPECT_EQ(Call("ini_section_exists", {Str("h")}).real, 0);
  Call("ini_write_real", {Str("g"), Str("level"), Num(4.5)});
  EXPECT_EQ(Text(Call("ini_close", {})), "[g]\r\nlevel=\"4.500000\"\r\nname=\"shipped\"\r\n");
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "opts.ini"), "[g]\r\nlevel=\"4.500000\"\r\nname=\"shipped\"\r\n");
  EXPECT_EQ(SandboxTree::Read(tree.Game() + "opts.ini"), "[g]\nlevel=3\nname=shipped\n");

  Call("ini_open", {Str("opts.ini")});  // now the save area's copy
  EXPECT_EQ(Text(Call("ini_read_string", {Str("g"), Str("level"), Str("")})), "4.500000");
  Call("ini_close", {});
}

TEST_F(IniBuiltinsTest, AnIniOnlyReadIsNeverWrittenAndStringsNeverAre) {
  SandboxTree::Write(tree.Game() + "ro.ini", "[a]\nb=c\n");
  Call("ini_open", {Str("ro.ini")});
  Call("ini_close", {});
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "ro.ini"), "<missing>");
  Call("ini_open_from_string", {Str("[x]\ny=1\n")});
  Call("ini_write_string", {Str("x"), Str("y"), Str("2")});
  EXPECT_EQ(Text(Call("ini_close", {})), "[x]\r\ny=\"2\"\r\n");
  EXPECT_EQ(Text(Call("ini_close", {})), "");
}

TEST_F(IniBuiltinsTest, FlushCommandWritesAtOnce) {
  Call("ini_open", {Str("flush.ini")});
  Call("ini_write_string", {Str("a"), Str("b"), Str("c")});
  Call("ini_write_string", {Str("SYSTEM_COMMAND"), Str("INI_FILE_FLUSH"), Str("NOW")});
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "flush.ini"), "[a]\r\nb=\"c\"\r\n");
  Call("ini_close", {});
}

TEST_F(IniBuiltinsTest, ErrorsWithoutAnOpenIni) {
  std::vector<std::string> raised = RaisedDuring([] {
    EXPECT_EQ(Call("ini_read_real", {Str("a"), Str("b"), Num(9)}).real, 9);
    Call("ini_write_string", {Str("a"), Str("b"), Str("c")});
    Call("ini_key_delete", {Str("a"), Str("b")});
  });
  EXPECT_EQ(raised, (std::vector<std::string>{"Trying to read from undefined INI file",
                                               "Trying to write to undefined INI file",
                                               "Trying to change undefined INI file"}));
}

TEST_F(IniBuiltinsTest, OptionsFileReadsOnlyTheBundle) {
  SandboxTree::Write(tree.Game() + "options.ini", "[Launcher]\nGamePort=8443\n");
  SandboxTree::Write(tree.Save() + "options.ini", "[Launcher]\nGamePort=1\n");
  IniFile options("options.ini", true, true);
  ASSERT_NE(options.GetKeyValue("Launcher", "GamePort"), nullptr);
  EXPECT_EQ(options.GetKeyValue("Launcher", "GamePort")->value, "8443");
}

}  // namespace
