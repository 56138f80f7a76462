/*
 * Checks that a path is split into parent and name at its last slash, and that trailing slashes
 * are dropped, down to empty and slash-only paths.
 */
#include "fs/client/path.h"

#include <gtest/gtest.h>

namespace tovi::fs::test {
namespace {

TEST(Path, SplitsAtTheLastSlash) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
    bool hasSlash;
    // False where the name is empty, "." or "..", as these name no entry in the parent. "..." is
    // an ordinary name.
    bool namesAnEntry;
  } cases[] = {
      {"/a/b/c", "/a/b", "c", true, true}, {"/a", "", "a", true, true},
      {"a", "", "a", false, true},         {"/a//b", "/a/", "b", true, true},
      {"/a/...", "/a", "...", true, true}, {"/a/", "/a", "", true, false},
      {"/", "", "", true, false},          {"", "", "", false, false},
      {"/a/.", "/a", ".", true, false},    {"..", "", "..", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PathSplit split = SplitPath(c.path);
    EXPECT_EQ(split.parent, c.parent);
    EXPECT_EQ(split.name, c.name);
    EXPECT_EQ(split.hasSlash, c.hasSlash);
    EXPECT_EQ(split.NamesAnEntry(), c.namesAnEntry);
  }
}

TEST(Path, LosesTrailingSlashesButNotTheRoot) {
  EXPECT_EQ(StripTrailingSlashes("/a//"), "/a");
  // A path of slashes alone keeps one, so the root does not turn into an empty path.
  EXPECT_EQ(StripTrailingSlashes("///"), "/");
  EXPECT_EQ(StripTrailingSlashes(""), "");
}

}  // namespace
}  // namespace tovi::fs::test
