// The file module registers its built-ins in the one documented order, which
// fixes their function ids.
#include "io/file_module.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/function_table.h"

namespace {

// Registers the whole file module into an empty function table and compares it, entry by entry,
// with a fixed list of names and argument counts. A function's id is its position in that table,
// so adding or moving one entry shifts the ids of all that follow: a new entry before
// file_bin_close would change its id from 2 to 3. The check runs both ways, from id to name and
// from name back to id.
TEST(FileModule, RegistersItsBuiltinsInOrder) {
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"file_bin_open", 2}, {"file_bin_rewrite", 1}, {"file_bin_close", 1}, {"file_bin_position", 1},
      {"file_bin_size", 1}, {"file_bin_seek", 2}, {"file_bin_read_byte", 1}, {"file_bin_write_byte", 2},
      {"file_text_open_from_string", 1}, {"file_text_open_read", 1}, {"file_text_open_write", 1},
      {"file_text_open_append", 1}, {"file_text_close", 1}, {"file_text_read_string", 1},
      {"file_text_read_real", 1}, {"file_text_readln", 1}, {"file_text_eof", 1}, {"file_text_eoln", 1},
      {"file_text_write_string", 2}, {"file_text_write_real", 2}, {"file_text_writeln", 1},
      {"file_exists", 1}, {"file_delete", 1}, {"file_rename", 2}, {"file_copy", 2}, {"directory_exists", 1},
      {"directory_create", 1}, {"directory_destroy", 1}, {"file_find_first", 2}, {"file_find_next", 0},
      {"file_find_close", 0}, {"file_attributes", 2}, {"filename_name", 1}, {"filename_path", 1},
      {"filename_dir", 1}, {"filename_drive", 1}, {"filename_ext", 1}, {"filename_change_ext", 2},
      {"parameter_count", 0}, {"parameter_string", 1}, {"environment_get_variable", 1},
      {"ini_open_from_string", 1}, {"ini_open", 1}, {"ini_close", 0}, {"ini_read_string", 3},
      {"ini_read_real", 3}, {"ini_write_string", 3}, {"ini_write_real", 3}, {"ini_key_exists", 2},
      {"ini_section_exists", 1}, {"ini_key_delete", 2}, {"ini_section_delete", 1},
      {"http_post_string", 2}, {"http_get", 1}, {"http_get_file", 2}, {"http_request", 4},
      {"http_get_request_crossorigin", 0}, {"http_set_request_crossorigin", 1},
      {"http_get_connect_timeout", 0}, {"http_set_connect_timeout", 1},
      {"json_encode", -1}, {"json_decode", 1}, {"json_stringify", -1}, {"json_parse", 1},
      {"zip_unzip", 2}, {"zip_unzip_async", 2}, {"zip_create", -1}, {"zip_add_file", 3}, {"zip_save", 2},
      {"load_csv", 1},
  };
  Function_FreeTable();  // later suites register what they need again
  FileModule_RegisterBuiltins();
  // Stops the test on a mismatch, because the loop uses the table's count to index the expected
  // list.
  ASSERT_EQ(g_BuiltinFunctionCount, static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = nullptr;
    // Starts at -2 because -1 is a real count in the list, as for json_encode; an unset result
    // therefore cannot pass.
    int32_t count = -2;
    Function_GetInfo(i, &name, nullptr, &count);
    EXPECT_EQ(name, expected[i].first) << i;
    EXPECT_EQ(count, expected[i].second) << name;
    // No position is -1, so a lookup that leaves the id unset fails the comparison too.
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(expected[i].first.c_str(), &id));
    EXPECT_EQ(id, i);
  }
}

}  // namespace
