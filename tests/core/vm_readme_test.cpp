// The examples of the assembler's README assemble, run and print what the
// README says they print.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vm_fixture.h"
#include "support/build_paths.h"

namespace {

class VmReadme : public vmtest::VmTest {};

TEST_F(VmReadme, ExamplesPrintWhatTheTextSays) {
  std::ifstream in(VMASM_README);
  ASSERT_TRUE(in) << VMASM_README;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> programs;
  size_t at = 0;
  // Only a bare fence directly followed by .script counts as a program; other code blocks in the
  // text are passed over.
  while ((at = text.find("```\n.script", at)) != std::string::npos) {
    // The 4 skips the opening fence and its newline, so the search cannot take the opening fence
    // for the closing one.
    const size_t end = text.find("```", at + 4);
    programs.push_back(text.substr(at + 4, end - at - 4));
    at = end + 3;
  }
  const std::vector<std::vector<std::string>> expected = {
      {"hello\n", "42.50\n"}, {"6765\n"}, {"45\n"}, {"caught boom\n"}};
  // Programs and expected outputs are paired by position, so a new example needs its entry at the
  // same place in the list.
  ASSERT_EQ(programs.size(), expected.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(programs[i]);
    Load(programs[i]);
    Run("main");
    EXPECT_TRUE(Errors().empty()) << FirstError();
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(debug.lines, expected[i]);
  }
}

}  // namespace
