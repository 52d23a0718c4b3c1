/*
 * Checks that a directory is cut at the last slash or backslash, kept only on request, and is
 * empty for a bare name or null.
 */
#include "base/path_util.h"

#include <gtest/gtest.h>

TEST(PathUtil, DirectoryOfAPath) {
  EXPECT_EQ(Path_GetDirectory("dir/file.txt", false), "dir");
  EXPECT_EQ(Path_GetDirectory("dir/file.txt", true), "dir/");
  EXPECT_EQ(Path_GetDirectory("a\\b/c\\d.txt", false), "a\\b/c");
  EXPECT_EQ(Path_GetDirectory("file.txt", true), "");
  EXPECT_EQ(Path_GetDirectory("/file.txt", false), "");  // would be empty
  EXPECT_EQ(Path_GetDirectory("/file.txt", true), "/");
  EXPECT_EQ(Path_GetDirectory(nullptr, true), "");
}
